// The statistics readers over arbitrary bytes: a whole file (magic line and
// gzip member), a content form compressed here into a well-formed file (so
// that the fuzzed bytes reach the payload reader), the content form in memory,
// and a received raw buffer decoded in place. Whatever decodes must encode to
// a content form that reads back to the same encoding, and the file and memory
// readers must agree on the same content.
// Input: a selector byte, then the bytes.

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "coms/statsfile.h"
#include "runtime/log.h"

namespace {

std::string contentOf(const StatsFile& f) {
    char* bytes = nullptr;
    size_t length = 0;
    if (f.writeToBuffer(&bytes, &length) != 0) __builtin_trap();
    std::string out(bytes, length);
    free(bytes);
    return out;
}

// The encoding of `f`, checked to read back to itself.
std::string stableContent(const StatsFile& f) {
    std::string once = contentOf(f);
    std::unique_ptr<StatsFile> back(StatsFile::readFromBuffer(once.data(), once.size()));
    if (!back || contentOf(*back) != once) __builtin_trap();
    return once;
}

std::string gzip(const uint8_t* data, size_t size) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) abort();
    std::string out(deflateBound(&z, size), '\0');
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One in-memory file, rewritten per input and opened by path.
const char* fileWith(const std::string& bytes) {
    static int fd = memfd_create("statsfile_fuzz", 0);
    static char path[64];
    if (fd < 0) abort();
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        abort();
    return path;
}

void check(StatsFile* decoded) {
    static FILE* sink = fopen("/dev/null", "w");
    if (!decoded) return;
    std::unique_ptr<StatsFile> f(decoded);
    stableContent(*f);
    for (long long cls : {0LL, 1LL, -1LL}) f->findLatestContainingClsid(cls);
    f->dump(sink);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int selector = data[0] % 4;
    data++;
    size--;
    std::string bytes(reinterpret_cast<const char*>(data), size);

    switch (selector) {
        case 0:
            check(StatsFile::readFromFile(fileWith(bytes)));
            break;
        case 1: {
            std::string file = std::string(StatsFile::kMagic) + gzip(data, size);
            std::unique_ptr<StatsFile> fromFile(StatsFile::readFromFile(fileWith(file)));
            std::unique_ptr<StatsFile> fromMemory(StatsFile::readFromBuffer(bytes.data(), size));
            if (!fromFile != !fromMemory) __builtin_trap();
            if (fromFile && stableContent(*fromFile) != stableContent(*fromMemory))
                __builtin_trap();
            break;
        }
        case 2:
            check(StatsFile::readFromBuffer(bytes.data(), size));
            break;
        case 3: {
            char* raw = static_cast<char*>(malloc(size ? size : 1));
            if (size) memcpy(raw, data, size);
            auto* f = new StatsFile(raw, size);
            // An undecoded file forwards its bytes unchanged.
            if (contentOf(*f) != bytes) __builtin_trap();
            if (f->decode() == 0) {
                check(f);
            } else {
                if (f->_raw != raw) __builtin_trap();
                delete f;
            }
            break;
        }
    }
    return 0;
}
