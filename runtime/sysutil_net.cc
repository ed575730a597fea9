// Resolver lookups, the host name and descriptor helpers.

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime/sysutil.h"

// Host and service lookups use the reentrant resolver calls, so the entries and their strings live
// in the caller's buffer, which must outlast them. Both report an error and a plain miss alike as
// -1 with *result null, and copy the return code to errno only when it is non-zero. The other
// helpers work directly on a caller's buffer or descriptor and share no state.
int s_gethostbyname(const char* name, struct hostent* out, char* buf, size_t buflen,
                    struct hostent** result, int* error) {
    *result = nullptr;
    int herr = 0;
    int rc = gethostbyname_r(name, out, buf, buflen, result, &herr);
    if (error != nullptr) *error = herr;
    if (rc != 0 || *result == nullptr) {
        *result = nullptr;
        if (rc != 0) errno = rc;
        return -1;
    }
    return 0;
}

int s_getservbyname(const char* name, const char* proto, struct servent* out, char* buf,
                    size_t buflen, struct servent** result) {
    *result = nullptr;
    // The services database names its protocols in lower case; callers say
    // "TCP" as often as "tcp".
    char lower[32];
    // Stays null when the caller names no protocol, which matches a service under any protocol.
    const char* p = nullptr;
    if (proto != nullptr) {
        size_t n = strlen(proto);
        if (n >= sizeof lower) {
            errno = EINVAL;
            return -1;
        }
        // Running to i == n copies the NUL too: "TCP" takes four rounds.
        for (size_t i = 0; i <= n; i++)
            lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(proto[i])));
        p = lower;
    }
    int rc = getservbyname_r(name, p, out, buf, buflen, result);
    if (rc != 0 || *result == nullptr) {
        *result = nullptr;
        if (rc != 0) errno = rc;
        return -1;
    }
    return 0;
}

int s_gethostname(char* buf, size_t len) {
    if (len == 0) {
        errno = EINVAL;
        return -1;
    }
    if (gethostname(buf, len) != 0) return -1;
    // A truncated name may arrive without a NUL, and the loop below needs one to stop.
    buf[len - 1] = '\0';
    for (char* c = buf; *c; c++) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    return 0;
}

int s_inet_ntoa(char* buf, size_t len, unsigned int addr) {
    // Network byte order: the first octet is the first byte in memory.
    unsigned char b[4];
    memcpy(b, &addr, 4);
    snprintf(buf, len, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return 0;
}

int s_getSocketErrno() {
    return errno;
}

int s_setnonblocking(int fd) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int s_mkstemp(char* buf) {
    // 13 characters of prefix, 8 X and the NUL make 22; mkstemp rewrites the last six X in place.
    memcpy(buf, "/tmp/vantrel.XXXXXXXX", 22);
    return mkstemp(buf);
}
