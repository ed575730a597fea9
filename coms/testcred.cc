// The child side of the credentials helper: one request on standard input,
// one answer on standard output. This is the only code of the module that
// calls NSS and PAM, and it runs only in the helper child.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "coms/creds.h"
#include "runtime/log.h"

namespace {

constexpr char kTraceFile[] = "/tmp/vantrel-testcred.out";
// getgrouplist may report more groups than this many; they are fetched in
// full (up to the bound) and the first kCredMaxGroups kept.
constexpr int kMaxGroupListing = 65536;

FILE* _trace = nullptr;

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
    if (!_trace) return;
    va_list args;
    va_start(args, format);
    vfprintf(_trace, format, args);
    va_end(args);
    fflush(_trace);
}

// The trace file has a fixed name in a shared directory: never follow a link
// there, and write only into a regular file of our own.
FILE* openTrace() {
    int fd = open(kTraceFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "a");
    if (!f) close(fd);
    return f;
}

bool readAll(int fd, void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

[[noreturn]] void shortRequest() {
    _exit(11);
}

bool readInt(int fd, int32_t& v) {
    return readAll(fd, &v, sizeof v);
}

// A request text; the parent sends at most kCredMaxText bytes.
bool readText(int fd, std::vector<char>& s) {
    int32_t n;
    if (!readInt(fd, n) || n < 0 || n > kCredMaxText) return false;
    s.assign(size_t(n) + 1, 0);
    return readAll(fd, s.data(), size_t(n));
}

// The reply is gathered and written at the end, so a failed write is seen
// in one place.
class Reply {
  public:
    void int32(int32_t v) { bytes(&v, sizeof v); }
    void byte(uint8_t v) { bytes(&v, 1); }
    void text(const char* s) {
        size_t n = s ? strlen(s) : 0;
        if (n > size_t(kCredMaxText)) n = kCredMaxText;
        int32(int32_t(n));
        bytes(s, n);
    }
    void bytes(const void* p, size_t n) {
        auto* c = static_cast<const char*>(p);
        _out.insert(_out.end(), c, c + n);
        // Full lists stream out instead of growing without end.
        if (_out.size() >= 65536) flush();
    }
    void flush() {
        const char* p = _out.data();
        size_t n = _out.size();
        while (n) {
            ssize_t w = write(1, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) _exit(1);
            p += w;
            n -= size_t(w);
        }
        _out.clear();
    }

  private:
    std::vector<char> _out;
};

[[noreturn]] void failure(Reply& reply, int32_t status) {
    reply.int32(status);
    reply.flush();
    _exit(0);
}

size_t bufferSize(int name) {
    int configured = credsSettings().bufferSize;
    if (configured > 0) return size_t(configured);
    long suggested = sysconf(name);
    return suggested > 0 ? size_t(suggested) : 4096;
}

struct PamData {
    const char* password;
    const char* name;
};

int _pam_fn(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* answers = static_cast<pam_response*>(calloc(size_t(count), sizeof(pam_response)));
    if (!answers) return PAM_BUF_ERR;
    auto* pd = static_cast<PamData*>(data);
    for (int i = 0; i < count; i++) {
        const pam_message* m = messages[i];
        if (m->msg_style == PAM_ERROR_MSG) {
            trace("PAM replies with an error: %s\n", m->msg);
        } else if (m->msg_style == PAM_PROMPT_ECHO_OFF) {
            trace("PAM asks, '%s'\n", m->msg);
            if (m->msg && strncmp(m->msg, "Passw", 5) == 0) answers[i].resp = strdup(pd->password);
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

void userReply(Reply& reply, const passwd& pw) {
    reply.int32(0);
    reply.int32(int32_t(pw.pw_uid));
    reply.int32(int32_t(pw.pw_gid));
    reply.text(pw.pw_name);
    reply.text(pw.pw_dir);
    int ng = kCredMaxGroups;
    std::vector<gid_t> groups(static_cast<size_t>(ng));
    errno = 0;
    int rv = getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &ng);
    trace("getgrouplist returns %d, ng = %d, errno = %d.\n", rv, ng, errno);
    if (rv < 0 && ng > kCredMaxGroups && ng <= kMaxGroupListing) {
        // Linux reports the overflow with the full count and may leave the
        // buffer unfilled: ask again with room for all.
        groups.resize(size_t(ng));
        rv = getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &ng);
        trace("getgrouplist returns %d, ng = %d, errno = %d.\n", rv, ng, errno);
    }
    if (rv < 0) {
        reply.int32(0);
        return;
    }
    int n = ng < kCredMaxGroups ? ng : kCredMaxGroups;
    reply.int32(n);
    for (int i = 0; i < n; i++) reply.int32(int32_t(groups[size_t(i)]));
}

// The system's suggested size is a hint (glibc suggests 1024 bytes): a
// record that does not fit is asked again with room to spare, up to this.
constexpr size_t kMaxRecordBuffer = 1 << 20;

// Whether a *_r call said its buffer is too small; some interposed
// implementations say it as -1 with errno set.
bool tooSmall(int rv) {
    return rv == ERANGE || (rv == -1 && errno == ERANGE);
}

bool growForRetry(std::vector<char>& buffer) {
    if (buffer.size() >= kMaxRecordBuffer) return false;
    buffer.resize(buffer.size() * 2 < kMaxRecordBuffer ? buffer.size() * 2 : kMaxRecordBuffer);
    return true;
}

void lookUpUser(Reply& reply, const char* name, int32_t id, bool byName) {
    std::vector<char> buffer(bufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd pw{}, *result = nullptr;
    int rv;
    do {
        errno = 0;
        rv = byName ? getpwnam_r(name, &pw, buffer.data(), buffer.size(), &result)
                    : getpwuid_r(uid_t(id), &pw, buffer.data(), buffer.size(), &result);
    } while (tooSmall(rv) && growForRetry(buffer));
    if (rv != 0 || !result) {
        trace("getpwX failed.\n");
        failure(reply, 1);
    }
    trace("getpwX OK.\n");
    userReply(reply, pw);
}

void lookUpGroup(Reply& reply, const char* name, int32_t id, bool byName) {
    std::vector<char> buffer(bufferSize(_SC_GETGR_R_SIZE_MAX));
    group gr{}, *result = nullptr;
    bool workaround = !byName && credsSettings().nssWorkaround;
    bool found;
    for (;;) {
        errno = 0;
        int rv = byName ? getgrnam_r(name, &gr, buffer.data(), buffer.size(), &result)
                        : getgrgid_r(gid_t(id), &gr, buffer.data(), buffer.size(), &result);
        found = rv == 0 && result;
        if (workaround) {
            trace("rv = %d, result = %p, group.gr_gid = %d\n", rv, static_cast<void*>(result),
                  int(gr.gr_gid));
            // Some NSS modules fail with ERANGE after filling the record; its
            // name is only usable when it was stored.
            if (tooSmall(rv) && gr.gr_gid == gid_t(id) && gr.gr_name) found = true;
        }
        if (found || !tooSmall(rv) || !growForRetry(buffer)) break;
        gr = group{};
    }
    if (!found) {
        trace("getgrX failed.\n");
        failure(reply, 1);
    }
    trace("getgrX OK.\n");
    reply.int32(0);
    reply.int32(int32_t(gr.gr_gid));
    reply.text(gr.gr_name);
}

}  // namespace

bool readCredRequest(int fd, CredRequest& out) {
    out = CredRequest{};
    if (!readInt(fd, out.operation)) return false;
    switch (out.operation) {
        case OP_PAM_LOGIN:
            return readText(fd, out.name) && readText(fd, out.password) &&
                   readText(fd, out.service);
        case OP_GET_USER_BY_NAME:
        case OP_GET_GROUP_BY_NAME:
        case OP_GET_HOST_BY_NAME:
            return readText(fd, out.name);
        case OP_GET_USER_BY_UID:
        case OP_GET_GROUP_BY_GID:
            return readInt(fd, out.id);
        case OP_GET_ALL_GROUPS:
        case OP_GET_ALL_USERS:
            return true;
    }
    // Not a request this helper knows: a broken one.
    return false;
}

int testcred() {
    CredsSettings settings = credsSettings();
    if (_debug_creds == 1) {
        _trace = openTrace();
        trace("----\nSession started\n");
        if (settings.nssWorkaround) trace("lib-nss workaround is on\n");
        trace("creds_buffer_size is: %d\n", settings.bufferSize);
    }
    Reply reply;
    CredRequest request;
    if (!readCredRequest(0, request)) {
        // An empty vector has no storage to wipe (and a null data()).
        if (!request.password.empty())
            explicit_bzero(request.password.data(), request.password.size());
        shortRequest();
    }
    int32_t operation = request.operation;
    trace("Operation: %d\n", operation);
    switch (operation) {
        case OP_PAM_LOGIN: {
            std::vector<char>& name = request.name;
            std::vector<char>& password = request.password;
            std::vector<char>& service = request.service;
            trace("Name: %s\n", name.data());
            trace("Service: %s\n", service.data());
            trace("Starting PAM conversation\n");
            PamData data{password.data(), name.data()};
            pam_conv conv{_pam_fn, &data};
            pam_handle_t* handle = nullptr;
            int rv = pam_start(service.data(), name.data(), &conv, &handle);
            if (rv != PAM_SUCCESS || !handle) {
                explicit_bzero(password.data(), password.size());
                if (handle) {
                    trace("PAM start failed: '%s'\n", pam_strerror(handle, rv));
                    pam_end(handle, rv);
                } else {
                    trace("PAM start failed. No handle returned\n");
                }
                failure(reply, 99);
            }
            // An empty password never logs anyone in.
            rv = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
            if (rv == PAM_SUCCESS) rv = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
            explicit_bzero(password.data(), password.size());
            if (rv != PAM_SUCCESS) {
                trace("PAM session failed: '%s'\n", pam_strerror(handle, rv));
                pam_end(handle, rv);
                failure(reply, 2);
            }
            pam_end(handle, PAM_SUCCESS);
            lookUpUser(reply, name.data(), 0, true);
            break;
        }
        case OP_GET_USER_BY_UID:
        case OP_GET_USER_BY_NAME: {
            if (operation == OP_GET_USER_BY_NAME)
                trace("Name: %s\n", request.name.data());
            else
                trace("Id: %d\n", request.id);
            lookUpUser(reply, request.name.empty() ? nullptr : request.name.data(), request.id,
                       operation == OP_GET_USER_BY_NAME);
            break;
        }
        case OP_GET_GROUP_BY_GID:
        case OP_GET_GROUP_BY_NAME: {
            if (operation == OP_GET_GROUP_BY_NAME)
                trace("Name: %s\n", request.name.data());
            else
                trace("Id: %d\n", request.id);
            lookUpGroup(reply, request.name.empty() ? nullptr : request.name.data(), request.id,
                        operation == OP_GET_GROUP_BY_NAME);
            break;
        }
        case OP_GET_ALL_GROUPS: {
            trace("OP_GET_ALL_GROUPS collecting all groups.\n");
            setgrent();
            while (group* gr = getgrent()) {
                reply.byte(1);
                reply.int32(int32_t(gr->gr_gid));
                reply.text(gr->gr_name);
            }
            trace("Sending close byte\n");
            reply.byte(0);
            endgrent();
            break;
        }
        case OP_GET_ALL_USERS: {
            setpwent();
            while (passwd* pw = getpwent()) {
                trace("%d -> %s\n", int(pw->pw_uid), pw->pw_name);
                reply.byte(1);
                reply.int32(int32_t(pw->pw_uid));
                reply.int32(int32_t(pw->pw_gid));
                reply.text(pw->pw_name);
            }
            trace("Sending close byte\n");
            reply.byte(0);
            endpwent();
            break;
        }
        case OP_GET_HOST_BY_NAME: {
            trace("Name: %s\n", request.name.data());
            hostent* h = gethostbyname(request.name.data());
            trace("gethostname_r returns %p\n", static_cast<void*>(h));
            trace("gethostname error is %d (should be zero)\n", h_errno);
            if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list[0])
                failure(reply, 1);
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof text);
            trace("address is: %s\n", text);
            reply.int32(0);
            reply.bytes(h->h_addr_list[0], 4);
            break;
        }
        default:
            // readCredRequest knows every operation.
            shortRequest();
    }
    reply.flush();
    if (_trace) fclose(_trace);
    _trace = nullptr;
    return 0;
}
