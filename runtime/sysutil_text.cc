// Small text and number helpers of the wrapper family.

#include <stdint.h>
#include <string.h>

#include "runtime/sysutil.h"

namespace {

// Copies `text` into `buf`, cut to `len` - 1 characters, NUL-terminated.
void copyCut(char* buf, size_t len, const char* text) {
    if (len == 0) return;
    size_t n = strlen(text);
    if (n > len - 1) n = len - 1;
    memcpy(buf, text, n);
    buf[n] = '\0';
}

// strerror_r comes in two forms; either way the text ends up in `buf`.
[[maybe_unused]] void takeStrerror(int rc, char* buf, size_t len, int err) {
    if (rc != 0 && len > 0) snprintf(buf, len, "Unknown error %d", err);
}
[[maybe_unused]] void takeStrerror(const char* text, char* buf, size_t len, int) {
    if (text != buf) copyCut(buf, len, text);
}

}  // namespace

int s_getFileKind(char* buf, size_t len) {
    copyCut(buf, len, "text/text");
    return 0;
}

bool s_fsOk(const char* type) {
    if (type == nullptr) return false;
    return strncmp(type, "ext", 3) == 0 || strncmp(type, "hfs", 3) == 0 ||
           strcmp(type, "xfs") == 0 || strcmp(type, "btrfs") == 0 || strcmp(type, "nfs") == 0 ||
           strcmp(type, "nfs4") == 0;
}

char* s_strerror(int err, char* buf, size_t len) {
    if (len == 0) return buf;
    buf[0] = '\0';
    takeStrerror(strerror_r(err, buf, len), buf, len, err);
    buf[len - 1] = '\0';
    return buf;
}

char* s_format_number(char* buf, size_t len, long long value) {
    if (len == 0) return buf;
    // Built from the right in a scratch buffer, over the magnitude as unsigned
    // so that the most negative value has one too.
    char tmp[32];
    char* p = tmp + sizeof tmp;
    *--p = '\0';
    unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
    int digits = 0;
    do {
        if (digits > 0 && digits % 3 == 0) *--p = ',';
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
        digits++;
    } while (v != 0);
    if (value < 0) *--p = '-';
    copyCut(buf, len, p);
    return buf;
}

void trimNumeric(char* text) {
    char* dot = strchr(text, '.');
    if (dot == nullptr || dot[1] == '\0') return;
    char* end = text + strlen(text);
    // Keep the first character after the point.
    while (end > dot + 2 && end[-1] == '0') end--;
    *end = '\0';
}

long long getHashValue(const char* s) {
    if (s == nullptr) return 0;
    uint64_t h = 5381;
    for (; *s; s++)
        h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*s)));
    return static_cast<long long>(h);
}

void s_zeroPointer(void* p) {
    uint32_t pattern = 0xFE01FE02u;
    memcpy(p, &pattern, sizeof pattern);
}
