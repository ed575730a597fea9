// The local index file of a modified-only push, as the next run reads it: the
// bytes are the file, read through a file message in chunks of arbitrary
// sizes, then the walk's placement of new entries runs over what was read and
// the index is written back and read again. Whatever the file holds, the
// read ends, the list stays within its bounds and consistent with its side
// tables, every name in it is one the walk could have made (no "..", no
// empty component), and what is written back reads back whole.
// Input: a byte choosing the chunk sizes, then the file's bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "coms/filemessage.h"
#include "ft/ftprotocol.h"
#include "ft/ftrecords.h"
#include "ft/ftsession.h"
#include "runtime/log.h"
#include "runtime/vfs.h"

namespace {

// A read-only file over the input, handing out chunks as a file system may.
class BytesFile : public VfsFile {
  public:
    BytesFile(const uint8_t* bytes, size_t size, uint8_t seed) : _bytes(bytes), _size(size) {
        static const size_t kMax[] = {1, 3, 64, 4096, 1 << 20};
        _max = kMax[seed % 5];
    }
    int read(char* buf, int len) override {
        if (len <= 0 || _at >= _size) return 0;
        size_t n = static_cast<size_t>(len);
        if (n > _max) n = _max;
        if (n > _size - _at) n = _size - _at;
        memcpy(buf, _bytes + _at, n);
        _at += n;
        return static_cast<int>(n);
    }
    int write(const void*, int) override { return -1; }
    int close() override { return 0; }
    int md5sum(int, char*) override { return -1; }
    int seek(long long) override { return -1; }
    int getFd() const override { return -1; }

  private:
    const uint8_t* _bytes;
    size_t _size;
    size_t _max;
    size_t _at = 0;
};

// Collects what the index writer would put in the file.
class SinkFile : public VfsFile {
  public:
    SinkFile() = default;
    int read(char* buf, int len) override {
        if (len <= 0 || _at >= bytes.size()) return 0;
        size_t n = std::min(static_cast<size_t>(len), bytes.size() - _at);
        memcpy(buf, bytes.data() + _at, n);
        _at += n;
        return static_cast<int>(n);
    }
    int write(const void* buf, int len) override {
        if (len < 0) return -1;
        bytes.append(static_cast<const char*>(buf), static_cast<size_t>(len));
        return len;
    }
    int close() override { return 0; }
    int md5sum(int, char*) override { return -1; }
    int seek(long long) override { return -1; }
    int getFd() const override { return -1; }
    std::string bytes;

  private:
    size_t _at = 0;
};

bool walkName(const char* name) {
    if (name == nullptr || *name == '\0' || *name == '/') return false;
    const char* p = name;
    while (*p != '\0') {
        const char* start = p;
        while (*p != '\0' && *p != '/') p++;
        size_t n = static_cast<size_t>(p - start);
        if (n == 0 || (n == 1 && start[0] == '.') || (n == 2 && start[0] == '.' && start[1] == '.'))
            return false;
        if (*p == '/') {
            p++;
            if (*p == '\0') return false;
        }
    }
    return true;
}

// The list against its tables: every entry findable by its name (the first
// of that name), links both ways, the count bounded.
void checkList(FtSession& s) {
    size_t n = 0;
    _IndexEntry* prev = nullptr;
    for (_IndexEntry* e = s.index; e != nullptr; e = e->next) {
        if (e->prev != prev) __builtin_trap();
        if (!walkName(e->name)) __builtin_trap();
        if (e->size < 0) __builtin_trap();
        _IndexEntry* found = s.findIndexEntry(e->name);
        if (found == nullptr || strcmp(found->name, e->name) != 0) __builtin_trap();
        prev = e;
        n++;
    }
    if (s.indexLast != prev) __builtin_trap();
    if (n != s.indexByHash.size()) __builtin_trap();
    if (static_cast<long long>(n) > kFtMaxIndexEntries + 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        // No assertion may be reachable from a file's bytes.
        _vantrel_assert_enabled = true;
        // Bounds small enough that inputs reach them.
        FtSession::_maxIndexBytes = 64 * 1024;
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    Ft ft;
    FtSession s(&ft, nullptr);
    {
        BytesFile file(data + 1, size - 1, data[0]);
        FileMessage m(&file, 2);
        s.readLocalIndex(&m, "idx");
    }
    checkList(s);
    if (s.indexBytes > FtSession::_maxIndexBytes + 8 * 1024 * 1024) __builtin_trap();

    // The walk finds some of them again and adds new ones beside them.
    int i = 0;
    for (_IndexEntry* e = s.index; e != nullptr; e = e->next)
        if (i++ % 2 == 0) e->seen = true;
    const char* added[] = {"new", "a/new", "a/b/new"};
    for (const char* name : added)
        if (s.findIndexEntry(name) == nullptr) s.insertIndexEntry(name, FT_INDEX_FILE, nullptr, "");
    checkList(s);

    // Written back (the seen entries, as the writer does) and read again:
    // whole, and the same names in the same order.
    std::string names;
    SinkFile sink;
    {
        FileMessage w(&sink, 1);
        for (_IndexEntry* e = s.index; e != nullptr; e = e->next) {
            if (!e->seen) continue;
            names += e->name;
            names += '\n';
            w.writeInt32(e->type);
            w.writeString(e->name);
            w.writeInt64(e->mtime);
            w.writeInt64(e->size);
            if (e->type == FT_INDEX_LINK) w.writeString(e->target);
            if (e->type == FT_INDEX_FILE) w.writeString(e->digest);
        }
        w.writeInt32(FT_INDEX_END);
    }
    s.freeIndex();
    if (s.indexBytes != 0) __builtin_trap();
    {
        FileMessage m(&sink, 2);
        if (!s.readLocalIndex(&m, "idx") && s.indexBytes <= FtSession::_maxIndexBytes)
            __builtin_trap();
    }
    if (s.indexBytes <= FtSession::_maxIndexBytes) {
        std::string again;
        for (_IndexEntry* e = s.index; e != nullptr; e = e->next) {
            again += e->name;
            again += '\n';
        }
        if (again != names) __builtin_trap();
    }
    return 0;
}
