#include "coms/statsfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "coms/message.h"
#include "runtime/log.h"
#include "runtime/sysutil.h"

namespace {

constexpr int kEntryStep = 20;
constexpr int kContentType = 0;
// The frame header a write-mode Message begins with: the byte 3, the length,
// the type. The content form is it without its first byte.
constexpr size_t kFrameHeader = 9;
// Message::read refuses a declared length from here on; a larger content
// could be written but never read back.
constexpr size_t kMaxDeclared = 0x50000000;
constexpr size_t kReadBlock = 4096;

// Encodes the payload into `m` and fills in the length field (payload + 1).
// The content's total size (the chain without its first byte), or 0 when it
// is too large to be read back.
size_t encodeContent(const StatsFile& f, Message& m) {
    f.writeToMessage(&m);
    size_t total = 0;
    for (auto* b = m._firstBuffer; b; b = b->_next) total += b->_used;
    if (total < kFrameHeader || total - 8 >= kMaxDeclared) return 0;
    uint32_t declared = static_cast<uint32_t>(total - 8);
    auto* h = reinterpret_cast<unsigned char*>(m._firstBuffer->_data);
    h[1] = static_cast<unsigned char>(declared >> 24);
    h[2] = static_cast<unsigned char>(declared >> 16);
    h[3] = static_cast<unsigned char>(declared >> 8);
    h[4] = static_cast<unsigned char>(declared);
    return total - 1;
}

int errnoOr(int fallback) {
    return errno ? errno : fallback;
}

int writeAll(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -errnoOr(EIO);
        p += k;
        n -= static_cast<size_t>(k);
    }
    return 0;
}

// Closes a gzip stream on every path; close() reports whether the member
// reached the descriptor whole.
class GzWriter {
  public:
    explicit GzWriter(gzFile gz) : _gz(gz) {}
    ~GzWriter() {
        if (_gz) gzclose(_gz);
    }
    int write(const void* p, size_t n) {
        errno = 0;
        if (n && gzwrite(_gz, p, static_cast<unsigned>(n)) != static_cast<int>(n))
            return -errnoOr(EIO);
        return 0;
    }
    int close() {
        errno = 0;
        int r = gzclose(_gz);
        _gz = nullptr;
        return r == Z_OK ? 0 : -errnoOr(EIO);
    }

  private:
    gzFile _gz;
};

void freeList(StatsFile* head) {
    while (head) {
        StatsFile* next = head->_next;
        delete head;
        head = next;
    }
}

}  // namespace

StatsFile::StatsFile() = default;

StatsFile::StatsFile(char* buffer, size_t length) : _version(0), _raw(buffer), _rawLength(length) {}

StatsFile::~StatsFile() {
    for (int k = 0; k < _count; k++) delete _entries[k];
    free(_entries);
    free(_path);
    free(_raw);
}

void StatsFile::append(StatEntry* entry) {
    growStatArray(_entries, _count, _capacity, kEntryStep);
    _entries[_count++] = entry;
}

void StatsFile::add(StatEntry* entry) {
    if (!entry) return;
    if (_start == 0) _start = entry->_time;
    if (entry->_time > _end) _end = entry->_time;
    append(entry);
}

// ---- Payload ------------------------------------------------------------------

void StatsFile::writeToMessage(MessageBase* m) const {
    m->writeInt32(_version);
    m->writeInt64(_start);
    m->writeInt64(_end);
    m->writeInt32(_count);
    for (int k = 0; k < _count; k++) _entries[k]->writeToMessage(m);
}

int StatsFile::readPayload(MessageBase* m) {
    int version = 0, n = 0;
    long long start = 0, end = 0;
    m->readInt32(version);
    m->readInt64(start);
    m->readInt64(end);
    m->readInt32(n);
    if (m->getError() != 0) return -1;
    _version = version;
    _start = start;
    _end = end;
    // Entries are added as they are read, never by the count: a count from the
    // file must not size anything.
    for (int k = 0; k < n && m->getError() == 0; k++) {
        StatEntry* e = StatEntry::readFromMessage(m);
        if (!e) break;
        append(e);
    }
    return 0;
}

StatsFile* StatsFile::readFromMessage(MessageBase* m) {
    auto f = std::make_unique<StatsFile>();
    if (f->readPayload(m) != 0) return nullptr;
    return f.release();
}

// ---- Content form -------------------------------------------------------------

int StatsFile::writeToBuffer(char** buffer, size_t* length) const {
    if (_raw) {
        char* p = static_cast<char*>(malloc(_rawLength ? _rawLength : 1));
        if (!p) abort();
        if (_rawLength) memcpy(p, _raw, _rawLength);
        *buffer = p;
        *length = _rawLength;
        return 0;
    }
    Message m(kContentType);
    size_t size = encodeContent(*this, m);
    if (size == 0) return -1;
    char* p = static_cast<char*>(malloc(size));
    if (!p) abort();
    size_t at = 0;
    for (auto* b = m._firstBuffer; b; b = b->_next) {
        size_t skip = b == m._firstBuffer ? 1 : 0;
        memcpy(p + at, b->_data + skip, b->_used - skip);
        at += b->_used - skip;
    }
    *buffer = p;
    *length = size;
    return 0;
}

StatsFile* StatsFile::readFromBuffer(const char* buffer, size_t length) {
    Message m;
    size_t n = length;
    if (m.read(reinterpret_cast<unsigned char*>(const_cast<char*>(buffer)), n) < 0) return nullptr;
    return readFromMessage(&m);
}

int StatsFile::decode() {
    if (!_raw) return 0;
    Message m;
    size_t n = _rawLength;
    if (m.read(reinterpret_cast<unsigned char*>(_raw), n) < 0) return -1;
    if (readPayload(&m) != 0) return -1;
    free(_raw);
    _raw = nullptr;
    _rawLength = 0;
    return 0;
}

// ---- Files --------------------------------------------------------------------

int StatsFile::writeToFd(int fd, bool sync) const {
    int r = writeAll(fd, kMagic, kMagicLength);
    if (r) return r;

    // Encode first, so that a content too large to read back writes no member.
    std::unique_ptr<Message> m;
    size_t size = 0;
    if (!_raw) {
        m = std::make_unique<Message>(kContentType);
        size = encodeContent(*this, *m);
        if (size == 0) return -EFBIG;
    } else if (_rawLength > static_cast<size_t>(INT_MAX)) {
        return -EFBIG;
    }

    // The gzip stream closes its own descriptor; ours stays open for the sync.
    // Close-on-exec like every descriptor of ours: a fork elsewhere must not
    // inherit a half-written file.
    int gzfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (gzfd < 0) return -errnoOr(EMFILE);
    errno = 0;
    gzFile gz = gzdopen(gzfd, _raw ? "ab" : "ab9");
    if (!gz) {
        r = -errnoOr(ENOMEM);
        close(gzfd);
        return r;
    }
    GzWriter out(gz);
    if (_raw) {
        if ((r = out.write(_raw, _rawLength)) != 0) return r;
    } else {
        for (auto* b = m->_firstBuffer; b; b = b->_next) {
            size_t skip = b == m->_firstBuffer ? 1 : 0;
            if ((r = out.write(b->_data + skip, b->_used - skip)) != 0) return r;
        }
    }
    if ((r = out.close()) != 0) return r;
    if (sync && fsync(fd) != 0) return -errnoOr(EIO);
    return _raw ? 0 : static_cast<int>(size);
}

int StatsFile::writeToFile(const char* path) const {
    int fd = s_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, false);
    if (fd < 0) return -errnoOr(EIO);
    int r = writeToFd(fd, false);
    if (close(fd) != 0 && r >= 0) r = -errnoOr(EIO);
    return r;
}

StatsFile* StatsFile::readFile(const char* path, bool adjust, bool* whole) {
    *whole = false;
    int fd = s_open(path, O_RDONLY | O_CLOEXEC, 0, adjust);
    if (fd < 0) return nullptr;
    char magic[kMagicLength];
    size_t got = 0;
    while (got < kMagicLength) {
        ssize_t k = read(fd, magic + got, kMagicLength - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += static_cast<size_t>(k);
    }
    if (got < kMagicLength || memcmp(magic, kMagic, kMagicLength) != 0) {
        close(fd);
        return nullptr;
    }
    // The reader goes on from the descriptor's position, after the magic line,
    // and closes it.
    gzFile gz = gzdopen(fd, "rb");
    if (!gz) {
        close(fd);
        return nullptr;
    }
    Message m;
    bool broken = false;
    unsigned char block[kReadBlock];
    for (;;) {
        int k = gzread(gz, block, sizeof block);
        if (k <= 0) {
            // A member cut short ends like the file, with Z_BUF_ERROR kept.
            int err = Z_OK;
            gzerror(gz, &err);
            broken = k < 0 || err != Z_OK;
            break;
        }
        size_t n = static_cast<size_t>(k);
        // Stops at the declared length, or when the header is refused: nothing
        // past what the content declares is decompressed.
        if (m.read(block, n) != 0) break;
    }
    if (gzclose(gz) != Z_OK) broken = true;
    if (broken) return nullptr;
    StatsFile* f = readFromMessage(&m);
    *whole = f && m.getError() == 0;
    return f;
}

StatsFile* StatsFile::readFromFile(const char* path) {
    bool whole;
    return readFile(path, false, &whole);
}

// ---- Queries and dumps --------------------------------------------------------

StatEntry* StatsFile::findLatestContainingClsid(long long classId) const {
    StatEntry* best = nullptr;
    for (int k = 0; k < _count; k++) {
        StatEntry* e = _entries[k];
        if (e->_time <= 0 || (best && e->_time <= best->_time)) continue;
        for (int r = 0; r < e->_count; r++) {
            if (e->_rows[r]->_classId == classId) {
                best = e;
                break;
            }
        }
    }
    return best;
}

void StatsFile::dump(FILE* out) const {
    char from[128], to[128];
    formatStatTime(from, sizeof from, _start);
    formatStatTime(to, sizeof to, _end);
    fprintf(out, "%s - %s (%d)\n", from, to, _count);
    for (int k = 0; k < _count; k++) _entries[k]->dump(out);
}

// ---- Consolidation ------------------------------------------------------------

int StatsFile::writeReplacing(const char* directory, const char* target, const char* day) const {
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        // Never a candidate of any day: it begins with a dot and does not end
        // in ".stats".
        temp = std::string(directory) + "/." + day + "-000000.stats." + std::to_string(getpid()) +
               "." + std::to_string(attempt);
        fd = s_open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666, true);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return -errnoOr(EEXIST);
    int r = writeToFd(fd, true);
    if (close(fd) != 0 && r >= 0) r = -errnoOr(EIO);
    if (r >= 0 && s_rename(temp.c_str(), target) != 0) r = -errnoOr(EIO);
    if (r < 0) {
        s_unlink(temp.c_str());
        return r;
    }
    // The rename reaches the disk before any input is deleted.
    int dfd = s_open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, true);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return r;
}

int StatsFile::consolidate(const char* directory, struct tm* day) {
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d", day->tm_year + 1900, day->tm_mon + 1,
             day->tm_mday);
    std::string prefix = std::string(stamp) + "-";
    std::string target = std::string(directory) + "/" + stamp + "-000000.stats";

    DIR* dir = s_opendir(directory, true);
    if (!dir) return 0;
    StatsFile* head = nullptr;
    StatsFile* tail = nullptr;
    bool targetIsInput = false;
    struct dirent entry;
    struct dirent* result;
    while (s_readdir_r(dir, &entry, &result) == 0 && result) {
        const char* name = entry.d_name;
        size_t len = strlen(name);
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (len <= 6 || strncmp(name, prefix.c_str(), prefix.size()) != 0 ||
            strcmp(name + len - 6, ".stats") != 0)
            continue;
        printf("Will consolidate: %s\n", name);
        std::string path = std::string(directory) + "/" + name;
        bool whole = false;
        StatsFile* f = readFile(path.c_str(), true, &whole);
        // A file not read whole stays: deleting it would lose what could not
        // be read.
        if (!f || !whole) {
            delete f;
            continue;
        }
        f->_path = strdup(path.c_str());
        if (!f->_path) abort();
        if (path == target) targetIsInput = true;
        // Ascending by start; a file goes after those of an equal start.
        StatsFile* after = tail;
        while (after && after->_start > f->_start) after = after->_previous;
        f->_previous = after;
        f->_next = after ? after->_next : head;
        if (f->_next)
            f->_next->_previous = f;
        else
            tail = f;
        if (after)
            after->_next = f;
        else
            head = f;
    }
    closedir(dir);
    if (!head) return 0;

    StatsFile merged;
    merged._version = head->_version;
    for (StatsFile* f = head; f; f = f->_next) {
        for (int k = 0; k < f->_count; k++) merged.append(f->_entries[k]);
        f->_count = 0;
        if (f->_start != 0 && (merged._start == 0 || f->_start < merged._start))
            merged._start = f->_start;
        if (f->_end > merged._end) merged._end = f->_end;
    }

    int r;
    struct stat st;
    if (!targetIsInput && s_lstat(target.c_str(), &st, true) == 0)
        r = -EEXIST;  // an unreadable file of that name would be lost
    else
        r = merged.writeReplacing(directory, target.c_str(), stamp);
    printf("write returns %d\n", r);
    if (r < 0) {
        log(-r, "Error: unable to write to file '%s'", target.c_str());
        freeList(head);
        return -1;
    }
    printf("Data consolidated in: %s\n", target.c_str());
    for (StatsFile* f = head; f; f = f->_next) {
        if (target == f->_path) continue;  // replaced by the merged file
        if (s_unlink(f->_path) != 0)
            log(errno, "Warning: Unable to delete data file: '%s'", f->_path);
    }
    freeList(head);
    return 0;
}

// ---- Translator ---------------------------------------------------------------

int StatsFileXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* f = static_cast<const StatsFile*>(*object);
        char* bytes = nullptr;
        size_t length = 0;
        if (f->writeToBuffer(&bytes, &length) != 0) return -1;
        m->writeBytesField(1, length, bytes);
        free(bytes);
        m->writeInt64Field(2, f->_start);
        return 0;
    }
    if (op != 2) return -1;
    char* bytes = nullptr;
    size_t length = 0;
    long long start = 0;
    m->readBytesField(1, length, bytes);
    m->readInt64Field(2, start);
    if (m->getError() != 0) {
        MessageBase::freeBytes(bytes);
        return -1;
    }
    auto* f = new StatsFile(bytes, length);
    f->_start = start;
    *object = f;
    return 0;
}
