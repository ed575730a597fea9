// The chroot.conf reader of s_getchroot over arbitrary files. Input: one byte
// choosing the buffer size and the name looked up, then the file. A path found
// is copied whole and terminated inside the buffer, never cut, and is the text
// after the colon of one of the file's lines.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/sysutil.h"

namespace {

// Made once, never destroyed, so the clean-up at exit can still read it.
const std::string& home() {
    static const std::string* dir = [] {
        // Memory-backed where there is one: a file is written per input.
        std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        tmpl += "/chrootconf_fuzzXXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) abort();
        auto* d = new std::string(tmpl);
        if (mkdir((*d + "/security").c_str(), 0700) != 0) abort();
        return d;
    }();
    return *dir;
}

void removeHome() {
    unlink((home() + "/security/chroot.conf").c_str());
    rmdir((home() + "/security").c_str());
    rmdir(home().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool cleaned = atexit(removeHome) == 0;
    (void)cleaned;
    if (size < 1 || size > 16384) return 0;
    std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string path = home() + "/security/chroot.conf";
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) abort();
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);

    static const char* const kNames[] = {"vantrel", "a", "", "agent"};
    const char* name = kNames[data[0] & 3];
    size_t len = (data[0] >> 2) == 63 ? 0 : static_cast<size_t>(data[0] >> 2) * 4 + 1;
    char buf[260];
    memset(buf, 0x5A, sizeof buf);
    int rc = s_getchroot(buf + 2, len, home().c_str(), name);
    if (buf[0] != 0x5A || buf[1] != 0x5A || buf[2 + len] != 0x5A) abort();
    if (rc == 0) {
        size_t n = strnlen(buf + 2, len);
        if (n >= len) abort();
        if (file.find(std::string(buf + 2, n)) == std::string::npos) abort();
        if (n > 0 && (buf[2] == ' ' || buf[2] == '\t')) abort();
    } else if (rc != -1) {
        abort();
    }
    return 0;
}
