#include "runtime/unixvfs.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/direrror.h"
#include "runtime/log.h"
#include "runtime/sysutil.h"

namespace {

constexpr size_t kPathBuf = 4096;
constexpr int kMaxLinkPasses = 30;
constexpr size_t kNameBuf = 80;
// The checksum reads this much at a time.
constexpr int kMd5Chunk = 4096;

std::atomic<uint64_t> nextSerial{1};

// One thread's last failure in one file system.
struct ErrorState {
    uint64_t serial;
    int err;
    int code;
    std::string text;
    bool hasText;
};

// Few file systems exist at a time (one, usually), so a short list per thread;
// a list, so that a text handed out stays put while entries come and go.
struct ThreadErrors {
    std::list<ErrorState> list;
    ~ThreadErrors();
};

// Set once this thread's list is destroyed: a file system that outlives it (a
// static one, destroyed after the main thread's thread-locals, or a
// thread-local made before the list) must not touch the list again. Trivially
// destructible, so it stays readable to the thread's end.
thread_local bool threadErrorsGone = false;

ThreadErrors::~ThreadErrors() {
    threadErrorsGone = true;
}

thread_local ThreadErrors threadErrors;

const ErrorState* findError(uint64_t serial) {
    if (threadErrorsGone) return nullptr;
    for (const ErrorState& e : threadErrors.list)
        if (e.serial == serial) return &e;
    return nullptr;
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        if (end > at) parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// Removes `name` below `parent` and everything under it, never following a
// link (a directory is opened with O_NOFOLLOW, so one swapped in meanwhile is
// refused). `pathLength` is the length of the full path, which bounds the
// depth as a path would. Returns 0 or an errno value.
int removeAt(int parent, const char* name, size_t pathLength) {
    if (pathLength >= kPathBuf) return ENAMETOOLONG;
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name, 0) == 0 ? 0 : errno;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        int err = errno;
        ::close(fd);
        return err;
    }
    int rc = 0;
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(d);
        if (e == nullptr) {
            rc = errno;  // 0 at the end; a read error must not pass for it
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        rc = removeAt(dirfd(d), e->d_name, pathLength + 1 + strlen(e->d_name));
        if (rc != 0) break;
    }
    closedir(d);
    if (rc != 0) return rc;
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// A name lookup through a hook, or the decimal id when there is none or it
// fails.
void nameOf(int (*lookup)(int, char*, size_t), unsigned id, char* buffer) {
    if (lookup != nullptr && lookup(static_cast<int>(id), buffer, kNameBuf) == 0) {
        buffer[kNameBuf - 1] = '\0';
        return;
    }
    snprintf(buffer, kNameBuf, "%u", id);
}

}  // namespace

// The path a call uses: adjusted when the flag is set; a refused adjustment
// fails the operation with errno recorded.
#define ADJUST(var, path, flag)                                                      \
    char var##Buf[kPathBuf];                                                         \
    const char* var = (flag) ? adjustForChroot(var##Buf, kPathBuf, (path)) : (path); \
    if (var == nullptr) return fail()

UnixVfs::UnixVfs() : _serial(nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

UnixVfs::~UnixVfs() {
    free(_chroot);
    // Other threads' entries stay until they end; no later file system shares
    // the serial.
    if (!threadErrorsGone)
        threadErrors.list.remove_if([this](const ErrorState& e) { return e.serial == _serial; });
}

void UnixVfs::setError(int errnum, int code) {
    if (threadErrorsGone) return;  // the thread is ending: nobody reads it back
    ErrorState* e = nullptr;
    for (ErrorState& s : threadErrors.list)
        if (s.serial == _serial) e = &s;
    if (e == nullptr) {
        threadErrors.list.push_back(ErrorState{_serial, 0, 0, std::string(), false});
        e = &threadErrors.list.back();
    }
    e->err = errnum;
    e->code = code == -1 ? DirError::fromPosix(errnum) : code;
    e->hasText = errnum != 0;
    e->text.clear();
    if (errnum != 0) {
        char buf[256];
        e->text = s_strerror(errnum, buf, sizeof buf);
    }
}

int UnixVfs::fail() {
    setError(errno, -1);
    return -1;
}

int UnixVfs::getLastError() const {
    const ErrorState* e = findError(_serial);
    return e ? e->err : 0;
}

int UnixVfs::getVantrelError() const {
    const ErrorState* e = findError(_serial);
    return e ? e->code : 0;
}

const char* UnixVfs::getErrorString() const {
    const ErrorState* e = findError(_serial);
    return e && e->hasText ? e->text.c_str() : nullptr;
}

const char* UnixVfs::adjustForChroot(char* buf, size_t size, const char* path) {
    if (path == nullptr) {
        errno = EFAULT;
        return nullptr;
    }
    if (_chroot == nullptr || path[0] != '/') return path;
    return s_chroot_join(buf, size, _chroot, path);
}

int UnixVfs::chroot(const char* prefix) {
    free(_chroot);
    _chroot = prefix != nullptr && prefix[0] != '\0' ? strdup(prefix) : nullptr;
    return 0;
}

int UnixVfs::expandSpecialDirectory(const char* in, char* out, size_t size) {
    if (in == nullptr || out == nullptr || size == 0) {
        setError(EINVAL, -1);
        return -1;
    }
    static constexpr char kHome[] = "${HOME}/";
    int n;
    if (strncmp(in, kHome, sizeof kHome - 1) == 0) {
        long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
        struct passwd pw;
        struct passwd* found = nullptr;
        int rc;
        while ((rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
               buf.size() < (1u << 20))
            buf.resize(buf.size() * 2);
        if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) return -1;
        n = snprintf(out, size, "%s%s", pw.pw_dir, in + sizeof kHome - 2);
    } else {
        n = snprintf(out, size, "%s", in);
    }
    // A cut path names another file.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        setError(ENAMETOOLONG, -1);
        return -1;
    }
    return 0;
}

int UnixVfs::lstat(const char* path, struct stat* st, bool chrootFlag) {
    ADJUST(p, path, chrootFlag);
    return ::lstat(p, st) == 0 ? 0 : fail();
}

int UnixVfs::stat(const char* path, struct stat* st, bool chrootFlag) {
    ADJUST(p, path, chrootFlag);
    return ::stat(p, st) == 0 ? 0 : fail();
}

int UnixVfs::opendir(const char* path, VfsDirectory** out, bool chrootFlag) {
    ADJUST(p, path, chrootFlag);
    DIR* d = ::opendir(p);
    if (d == nullptr) return fail();
    *out = new UnixDirectory(d);
    return 0;
}

int UnixVfs::readLink(const char* path, char* buf, size_t size, bool chrootFlag) {
    if (buf == nullptr || size == 0) {
        setError(EINVAL, -1);
        return -1;
    }
    ADJUST(p, path, chrootFlag);
    ssize_t n = ::readlink(p, buf, size - 1);
    if (n < 0) return fail();
    buf[n] = '\0';
    return static_cast<int>(n);
}

int UnixVfs::realPath(char* out, size_t outSize, const char* base, const char* link, bool) {
    log(0, "link relpath: base = %s, link = %s", base ? base : "(null)", link ? link : "(null)");
    std::string current;
    if (link == nullptr) {
        if (base == nullptr) return -1;
        current = base;
    } else if (link[0] == '/') {
        current = link;
    } else {
        std::string_view b = base ? base : "";
        if (b.size() < 2) {
            current = std::string("/") + link;
        } else {
            size_t slash = b.rfind('/');
            if (slash != std::string_view::npos) current = b.substr(0, slash + 1);
            current += link;
        }
        log(0, "relative link = %s", current.c_str());
    }
    if (current.empty() || current[0] != '/') return -1;
    auto tooLong = [this]() {
        setError(ENAMETOOLONG, -1);
        return -1;
    };
    if (current.size() >= kPathBuf) return tooLong();

    // Each pass walks the current path until it meets a link, then starts over
    // on the path with that link replaced by its text.
    for (int pass = 1; pass <= kMaxLinkPasses; pass++) {
        std::vector<std::string_view> parts = components(current);
        std::string resolved;
        std::string next;
        bool metLink = false;
        for (size_t i = 0; i < parts.size() && !metLink; i++) {
            std::string_view part = parts[i];
            if (part == ".") continue;
            if (part == "..") {
                if (resolved.empty()) {
                    setError(ENOENT, -1);
                    return -1;
                }
                resolved.resize(resolved.rfind('/'));
                continue;
            }
            size_t parentLength = resolved.size();
            resolved.append("/").append(part);
            if (resolved.size() >= kPathBuf) return tooLong();
            struct stat st;
            if (lstat(resolved.c_str(), &st, true) != 0) return -1;
            if (!S_ISLNK(st.st_mode)) continue;
            if (pass == kMaxLinkPasses) {
                setError(ELOOP, -1);
                return -1;
            }
            char target[kPathBuf];
            int n = readLink(resolved.c_str(), target, sizeof target, true);
            if (n < 0) return -1;
            if (static_cast<size_t>(n) >= sizeof target - 1) return tooLong();
            if (target[0] == '/') {
                next = target;
            } else {
                next.assign(resolved, 0, parentLength);
                next.append("/").append(target);
            }
            for (size_t j = i + 1; j < parts.size(); j++) next.append("/").append(parts[j]);
            if (next.size() >= kPathBuf) return tooLong();
            metLink = true;
        }
        if (!metLink) {
            // A cut path names another file.
            if (outSize == 0 || resolved.size() >= outSize) return tooLong();
            memcpy(out, resolved.c_str(), resolved.size() + 1);
            return 0;
        }
        current.swap(next);
    }
    return -1;  // not reached: the last pass fails on its link
}

int UnixVfs::isSameFileSystem(const char* a, const char* b, bool chrootFlag) {
    ADJUST(pa, a, chrootFlag);
    ADJUST(pb, b, chrootFlag);
    struct stat sa, sb;
    if (::stat(pa, &sa) != 0 || ::stat(pb, &sb) != 0) return fail();
    return sa.st_dev == sb.st_dev ? 1 : 0;
}

int UnixVfs::open(const char* path, VfsFile** out, int flags, int mode, bool chrootFlag) {
    int accessMode = flags & O_ACCMODE;
    bool writable = accessMode == O_WRONLY || accessMode == O_RDWR;
    bool readable = accessMode == O_RDONLY || accessMode == O_RDWR;
    if (writable && (flags & O_CREAT) && mode == 0) {
        log(0, "Logic error: cannot open file with O_CREAT and no perms");
        return -1;
    }
    if (out == nullptr) {
        setError(EINVAL, -1);
        return -1;
    }
    ADJUST(p, path, chrootFlag);
    int fd = ::open(p, flags, static_cast<mode_t>(mode));
    if (fd < 0) return fail();
    *out = new UnixFile(this, fd, readable, writable);
    return 0;
}

Acl* UnixVfs::getAcl(const char* path, struct stat* st, bool chrootFlag) {
    struct stat own;
    if (st == nullptr) {
        if (lstat(path, &own, chrootFlag) != 0) return nullptr;
        st = &own;
    }
    if (VfsHooks::createUNIXAcl == nullptr) {
        setError(ENOSYS, -1);
        return nullptr;
    }
    char owner[kNameBuf], group[kNameBuf];
    nameOf(VfsHooks::getUserName, st->st_uid, owner);
    nameOf(VfsHooks::getGroupName, st->st_gid, group);
    return VfsHooks::createUNIXAcl(owner, group, static_cast<int>(st->st_mode));
}

int UnixVfs::removePath(const char* path, bool chrootFlag) {
    ADJUST(p, path, chrootFlag);
    std::string top(p);
    // "link/" would make the kernel follow the link; the link itself goes.
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    int rc = removeAt(AT_FDCWD, top.c_str(), top.size());
    if (rc == 0) return 0;
    setError(rc, -1);
    return -1;
}

int UnixVfs::mkdir(const char* path, int mode, bool chrootFlag, bool existOk) {
    ADJUST(p, path, chrootFlag);
    if (::mkdir(p, static_cast<mode_t>(mode & 0xffff)) == 0) return 0;
    if (existOk && errno == EEXIST) return 0;
    return fail();
}

int UnixVfs::mkdirPath(const char* path, int mode, bool chrootFlag) {
    ADJUST(p, path, chrootFlag);
    char buf[kPathBuf];
    size_t n = strlen(p);
    if (n >= sizeof buf) {
        setError(ENAMETOOLONG, -1);
        return -1;
    }
    memcpy(buf, p, n + 1);
    // From index 1: an absolute path's first slash has nothing before it, and a
    // relative path's one-letter first component must be made too.
    for (size_t i = 1; i < n; i++) {
        if (buf[i] != '/') continue;
        buf[i] = '\0';
        int rc = mkdir(buf, mode, false, true);
        buf[i] = '/';
        if (rc != 0) return -1;
    }
    return mkdir(buf, mode, false, true);
}

int UnixVfs::unlink(const char* path, bool chrootFlag) {
    ADJUST(p, path, chrootFlag);
    return ::unlink(p) == 0 ? 0 : fail();
}

int UnixVfs::symlink(const char* target, const char* linkPath, bool chrootFlag) {
    ADJUST(l, linkPath, chrootFlag);
    return ::symlink(target, l) == 0 ? 0 : fail();
}

int UnixVfs::rename(const char* from, const char* to, bool chrootFlag) {
    ADJUST(f, from, chrootFlag);
    ADJUST(t, to, chrootFlag);
    return ::rename(f, t) == 0 ? 0 : fail();
}

int UnixVfs::chown(const char* path, int uid, int gid, bool chrootFlag) {
    ADJUST(p, path, chrootFlag);
    return ::chown(p, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0 ? 0 : fail();
}

int UnixVfs::chmod(const char* path, int mode, bool chrootFlag) {
    ADJUST(p, path, chrootFlag);
    return ::chmod(p, static_cast<mode_t>(mode & 0xffff)) == 0 ? 0 : fail();
}

int UnixVfs::access(const char* path, int mode, bool chrootFlag) {
    ADJUST(p, path, chrootFlag);
    return ::access(p, mode) == 0 ? 0 : fail();
}

int UnixVfs::setTLM(const char* path, long long milliseconds, bool chrootFlag) {
    ADJUST(p, path, chrootFlag);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // the access time stays exactly as it is
    // The same arithmetic as s_setTLM, so that s_fixFileTime reads the value
    // back unchanged: peers and index files compare those values.
    times[1].tv_sec = static_cast<time_t>(milliseconds / 1000);
    times[1].tv_nsec = static_cast<long>(milliseconds % 1000) * 1000;
    return utimensat(AT_FDCWD, p, times, 0) == 0 ? 0 : fail();
}

// ---- UnixFile ----------------------------------------------------------------

UnixFile::UnixFile(UnixVfs* fs, int fd, bool readable, bool writable)
    : _fd(fd), _writable(writable), _readable(readable), _fs(fs) {}

UnixFile::~UnixFile() {
    if (_fd >= 0) ::close(_fd);
}

int UnixFile::read(char* buf, int len) {
    if (!_readable) log(0, "Logic error: reading from file not open for read");
    if (len < 0) {
        _fs->setError(EINVAL, -1);
        return -1;
    }
    ssize_t n;
    do {
        n = ::read(_fd, buf, static_cast<size_t>(len));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        _fs->setError(errno, -1);
        return -1;
    }
    return static_cast<int>(n);
}

int UnixFile::write(const void* buf, int len) {
    if (!_writable) log(0, "Logic error: writing to a file not open for write");
    if (len < 1) return 0;
    const char* p = static_cast<const char*>(buf);
    size_t left = static_cast<size_t>(len);
    while (left > 0) {
        ssize_t n = ::write(_fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            _fs->setError(errno == EPERM ? ENOSPC : errno, -1);
            return -1;
        }
        if (n == 0) {  // would loop for ever
            _fs->setError(EIO, -1);
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return len;
}

int UnixFile::close() {
    if (_fd < 0) return 0;
    int fd = _fd;
    // Linux releases the descriptor even when close reports an error, so it is
    // never closed a second time (it may already name another file).
    _fd = -1;
    if (::close(fd) != 0) {
        _fs->setError(errno, -1);
        return -1;
    }
    return 0;
}

int UnixFile::seek(long long offset) {
    if (lseek(_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        _fs->setError(errno, -1);
        return -1;
    }
    return 0;
}

int UnixFile::md5sum(int len, char* out) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        _fs->setError(ENOMEM, -1);
        return -1;
    }
    char buf[kMd5Chunk];
    int remaining = len > 0 ? len : 0;
    while (remaining > 0) {
        int want = remaining < kMd5Chunk ? remaining : kMd5Chunk;
        ssize_t n;
        do {
            n = ::read(_fd, buf, static_cast<size_t>(want));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            _fs->setError(errno, -1);
            return -1;
        }
        if (n > 0) EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
        remaining -= static_cast<int>(n);
        if (n < want) break;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
    static const char hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < 16; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = '\0';
    return 0;
}

// ---- UnixDirectory -------------------------------------------------------------

UnixDirectory::~UnixDirectory() {
    if (_dir != nullptr) closedir(_dir);
}

const char* UnixDirectory::readNext() {
    if (_dir == nullptr) return nullptr;
    if (s_readdir_r(_dir, &_entry, &_last) != 0 || _last == nullptr) return nullptr;
    return _entry.d_name;
}
