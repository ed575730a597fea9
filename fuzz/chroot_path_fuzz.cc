// The chroot join over arbitrary paths: whatever the path, the result stays
// below the root, holds no "." or ".." component, and joins to itself again.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "runtime/sysutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = "/";
    for (size_t i = 0; i < size; i++) path += data[i] ? static_cast<char>(data[i]) : '/';
    static const char kRoot[] = "/jail";
    char buf[512];
    const char* out = s_chroot_join(buf, sizeof buf, kRoot, path.c_str());
    if (out == nullptr) return 0;  // did not fit: refused, never cut
    if (strncmp(out, "/jail/", 6) != 0) abort();
    std::string rest(out + 5);
    size_t start = 1;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        std::string comp = rest.substr(start, end - start);
        if (comp == "." || comp == "..") abort();
        if (comp.empty() && end != rest.size()) abort();  // no "//"
        start = end + 1;
    }
    char again[512];
    const char* twice = s_chroot_join(again, sizeof again, kRoot, rest.c_str());
    if (twice == nullptr || strcmp(twice, out) != 0) abort();
    return 0;
}
