// The file reader of the tagged encoding: every registered object id and a
// run of plain readers over arbitrary bytes held in a file, read through
// FileMessage (buffers refilled from the file and freed behind the reader).
// Each object's outcome and what it decodes to must match the in-memory
// message over the same bytes.
// Input: a selector byte, then the bytes to decode. Run with -max_len=65536
// (fuzz/filemesg_fuzz.options), so that even selectors' bytes cross the
// reader's 32 KiB first buffer too.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "coms/filemessage.h"
#include "dir/directory.h"
#include "fuzz/decoded.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "runtime/log.h"
#include "runtime/unixvfs.h"
#include "tests/coms/testrec.h"

namespace {

std::string encode(int id, Translatable* t) {
    std::string out;
    Message m(0);
    m.writeObject(id, t);
    for (auto* b = m._firstBuffer; b; b = b->_next) out.append(b->_data, b->_used);
    return out;
}

struct Outcome {
    int result[2];
    int error[2];
    std::string encoded;
    bool operator==(const Outcome& o) const {
        return memcmp(result, o.result, sizeof result) == 0 &&
               memcmp(error, o.error, sizeof error) == 0 && encoded == o.encoded;
    }
};

Outcome decode(MessageBase* in, int id) {
    Outcome o{};
    Translatable* t = nullptr;
    o.result[0] = in->readObject(id, &t);
    o.error[0] = in->getError();
    // The test list translator writes a record's children but reads a list.
    if (t && id != kKidsId) o.encoded = encode(id, t);
    freeDecoded(id, t);
    in->recover();
    t = nullptr;
    o.result[1] = in->readContainer(id, &t);
    o.error[1] = in->getError();
    freeDecoded(id, t);
    return o;
}

void readPlain(MessageBase* m, uint8_t selector) {
    for (int step = 0; step < 48; step++) {
        int i;
        long long l;
        double d;
        char* s = nullptr;
        char** a = nullptr;
        size_t n;
        switch ((selector + step * 5) % 8) {
            case 0:
                m->readInt32(i);
                break;
            case 1:
                m->readInt64(l);
                break;
            case 2:
                m->readDouble(d);
                break;
            case 3:
                m->readString(s);
                MessageBase::freeString(s);
                break;
            case 4:
                m->readBytes(n, s);
                MessageBase::freeBytes(s);
                break;
            case 5:
                m->readStringArray(a);
                MessageBase::freeStringArray(a);
                break;
            case 6:
                m->skipObject();
                break;
            case 7:
                m->skipToCmd();
                break;
        }
        if (m->getError() && !m->hasNext()) return;
        if (step % 3 == 0) m->recover();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::set<int> ids = [] {
        // No assertion may be reachable from a file's bytes.
        _vantrel_assert_enabled = true;
        Directory::init();
        registerTestXlators();
        std::set<int> all;
        for (auto* e = MessageBase::_xlators; e; e = e->_next) all.insert(e->_id);
        return all;
    }();
    static UnixVfs vfs;
    if (size < 1) return 0;
    uint8_t selector = data[0];
    data++;
    size--;

    // Odd selectors put a string value first that ends near the end of the
    // reader's first buffer (32768 bytes), so that the fuzzed values straddle
    // the refill.
    std::string file;
    if (selector & 1) {
        uint32_t pad = 32640 + (selector >> 1) - 5;
        file.assign(5 + pad, 'p');
        file[0] = 6;
        for (int k = 0; k < 4; k++) file[1 + k] = static_cast<char>(pad >> (24 - 8 * k));
    }
    size_t prefix = file.size();
    file.append(reinterpret_cast<const char*>(data), size);

    int fd = memfd_create("filemesg_fuzz", 0);
    if (fd < 0) __builtin_trap();
    if (!file.empty() && write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
        __builtin_trap();
    UnixFile f(&vfs, fd, true, false);

    auto openAt0 = [&](FileMessage& m) {
        if (f.seek(0) != 0) __builtin_trap();
        if (prefix) {
            char* s = nullptr;
            if (m.readString(s) != 0) __builtin_trap();
            MessageBase::freeString(s);
        }
    };
    for (int id : ids) {
        Message mem(reinterpret_cast<const char*>(data), size);
        if (f.seek(0) != 0) __builtin_trap();
        FileMessage fm(&f, 2);
        openAt0(fm);
        if (!(decode(&mem, id) == decode(&fm, id))) __builtin_trap();
    }
    {
        FileMessage fm(&f, 2);
        openAt0(fm);
        readPlain(&fm, selector);
    }
    return 0;
}
