/*
 * Does file work below one root folder through directory descriptors, so that a path from the wire
 * is resolved one component at a time. A path goes first through splitWirePath; its components
 * then go to openDir or openParent, which hand back a folder descriptor that the caller must
 * close. The static methods take such a descriptor and a leaf name. New files and links get a
 * temporary name and are then renamed over the final one, so makeTemp comes before install.
 */
#include "tests/support/ftreceiverfs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace ftrecv {

namespace {

// O_NOFOLLOW guards just the last component of a name, which is enough because openat gets one
// component per call here.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper trees than this are not indexed further (a bound on recursion).
constexpr int kMaxDepth = 256;

std::atomic<unsigned> tempCounter{0};

// The process id keeps processes apart and the atomic counter keeps threads apart: process 812
// gets ".ftrecv-812-0", then ".ftrecv-812-1".
std::string tempName() {
    char name[64];
    snprintf(name, sizeof name, "%s%d-%u", kTempPrefix, static_cast<int>(getpid()),
             tempCounter.fetch_add(1));
    return name;
}

}  // namespace

// An empty list with true means the root itself: "a//./b/" gives a and b, "" gives nothing. When
// ".." is refused, parts may already hold the components before it, so it must not be used after
// false.
bool splitWirePath(const std::string& path, std::vector<std::string>& parts, std::string& why) {
    parts.clear();
    if (path.size() > 4095) {
        why = "path too long";
        return false;
    }
    // A std::string can hold a NUL, but the system calls get c_str() and would stop there, so the
    // name checked and the name opened would differ.
    if (memchr(path.data(), 0, path.size())) {
        why = "NUL in path";
        return false;
    }
    if (!path.empty() && path[0] == '/') {
        why = "absolute path";
        return false;
    }
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(at, slash - at);
        if (part == "..") {
            why = "\"..\" in path";
            return false;
        }
        if (!part.empty() && part != ".") parts.push_back(part);
        at = slash + 1;
    }
    return true;
}

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

RootFs::RootFs(const std::string& root) {
    _root = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

RootFs::~RootFs() {
    if (_root >= 0) ::close(_root);
}

// Starts from a duplicate so that the walk does not close _root and the caller owns the result
// even for empty parts. A failed step leaves fd at -1, which the next round or the final return
// passes on.
int RootFs::openDir(const std::vector<std::string>& parts, bool create) {
    int fd = ::dup(_root);
    for (const std::string& part : parts) {
        if (fd < 0) return -1;
        int next = ::openat(fd, part.c_str(), kDirFlags);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is no failure: another session may have made the folder since the openat
            // above.
            if (::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
                int e = errno;
                ::close(fd);
                errno = e;
                return -1;
            }
            // Whatever stands there now is opened without following it.
            next = ::openat(fd, part.c_str(), kDirFlags);
        }
        int e = errno;
        ::close(fd);
        errno = e;
        fd = next;
    }
    return fd;
}

// The leaf is neither opened nor checked, so the caller decides what a missing entry or a link
// there means.
int RootFs::openParent(const std::vector<std::string>& parts, bool create, std::string& leaf) {
    if (parts.empty()) {
        errno = EINVAL;
        return -1;
    }
    leaf = parts.back();
    std::vector<std::string> up(parts.begin(), parts.end() - 1);
    return openDir(up, create);
}

bool RootFs::lstat(const std::vector<std::string>& parts, struct stat* st) {
    if (parts.empty()) return ::fstat(_root, st) == 0;
    std::string leaf;
    int dir = openParent(parts, false, leaf);
    if (dir < 0) return false;
    bool ok = ::fstatat(dir, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
    int e = errno;
    ::close(dir);
    errno = e;
    return ok;
}

int RootFs::makeTemp(int dirFd, std::string& name) {
    for (int i = 0; i < 100; i++) {
        name = tempName();
        int fd = ::openat(dirFd, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The temporary is removed on both failure paths, so the caller has nothing to tidy up. errno is
// set after unlinkat because that call may overwrite it.
bool RootFs::install(int dirFd, const std::string& temp, const std::string& leaf) {
    struct stat st;
    if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        ::unlinkat(dirFd, temp.c_str(), 0);
        errno = EISDIR;
        return false;
    }
    if (::renameat(dirFd, temp.c_str(), dirFd, leaf.c_str()) != 0) {
        int e = errno;
        ::unlinkat(dirFd, temp.c_str(), 0);
        errno = e;
        return false;
    }
    return true;
}

bool RootFs::makeDir(int dirFd, const std::string& leaf, mode_t mode, long long mtimeMs) {
    struct stat st;
    if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        ::unlinkat(dirFd, leaf.c_str(), 0);
    // The umask can cut mkdirat's mode, so the wanted bits are set by fchmod below; a sent 0555
    // becomes 0755. An existing folder passes through EEXIST and keeps its contents.
    if (::mkdirat(dirFd, leaf.c_str(), 0700) != 0 && errno != EEXIST) return false;
    int fd = ::openat(dirFd, leaf.c_str(), kDirFlags);
    if (fd < 0) return false;
    // Owner access stays, or the receiver could not fill the folder.
    ::fchmod(fd, (mode & 01777) | 0700);
    if (mtimeMs) setTimes(fd, mtimeMs);
    ::close(fd);
    return true;
}

bool RootFs::makeLink(int dirFd, const std::string& leaf, const std::string& target,
                      long long mtimeMs) {
    struct stat st;
    if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // symlinkat cannot replace an entry, so the link is made beside it and renamed over it. Its
    // time is set before the rename, with AT_SYMLINK_NOFOLLOW so that it lands on the link and not
    // on the target.
    std::string temp;
    bool made = false;
    for (int i = 0; i < 100 && !made; i++) {
        temp = tempName();
        if (::symlinkat(target.c_str(), dirFd, temp.c_str()) == 0)
            made = true;
        else if (errno != EEXIST)
            return false;
    }
    if (!made) return false;
    if (mtimeMs) {
        struct timespec t[2];
        t[0].tv_sec = t[1].tv_sec = mtimeMs / 1000;
        t[0].tv_nsec = t[1].tv_nsec = (mtimeMs % 1000) * 1000000;
        ::utimensat(dirFd, temp.c_str(), t, AT_SYMLINK_NOFOLLOW);
    }
    if (::renameat(dirFd, temp.c_str(), dirFd, leaf.c_str()) != 0) {
        int e = errno;
        ::unlinkat(dirFd, temp.c_str(), 0);
        errno = e;
        return false;
    }
    return true;
}

bool RootFs::removeTree(int dirFd, const std::string& leaf) {
    struct stat st;
    if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, leaf.c_str(), 0) == 0;
    int fd = ::openat(dirFd, leaf.c_str(), kDirFlags);
    if (fd < 0) return false;
    // From here on the stream owns fd and closedir closes it; the direct close is for a failed
    // fdopendir.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    // Names are collected first because removing entries during a readdir loop leaves it
    // unspecified what is returned next.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    bool ok = true;
    // The call stands left of && so that one failure does not keep the siblings from being
    // removed.
    for (const std::string& n : names) ok = removeTree(::dirfd(d), n) && ok;
    ::closedir(d);
    return ::unlinkat(dirFd, leaf.c_str(), AT_REMOVEDIR) == 0 && ok;
}

bool RootFs::md5Of(int dirFd, const std::string& leaf, long long length, std::string& hex) {
    int fd = ::openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (length >= 0 && st.st_size < length)) {
        ::close(fd);
        return false;
    }
    // Exactly this many bytes are hashed: data appended after fstat is ignored, and a file cut
    // short meanwhile makes read return 0 and the call fail.
    long long left = length < 0 ? st.st_size : length;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    char buffer[65536];
    while (ok && left > 0) {
        ssize_t r = ::read(fd, buffer, static_cast<size_t>(std::min<long long>(left, sizeof buffer)));
        if (r <= 0) {
            ok = false;
            break;
        }
        EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(r));
        left -= r;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &n) == 1;
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    if (!ok) return false;
    hex.clear();
    char two[3];
    for (unsigned i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return true;
}

// Digits below a millisecond are cut off: 1 s and 500999999 ns give 1500, which setTimes turns
// into 1 s and 500000000 ns.
long long RootFs::mtimeMs(const struct stat& st) {
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

void RootFs::setTimes(int fd, long long mtimeMs) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = mtimeMs / 1000;
    t[0].tv_nsec = t[1].tv_nsec = (mtimeMs % 1000) * 1000000;
    ::futimens(fd, t);
}

void RootFs::index(int dirFd, const std::string& prefix, bool withDigests,
                   std::vector<IndexRecord>& out, int depth) {
    // closedir closes what it is given, and dirFd stays the caller's, hence the duplicate.
    // Duplicates share one read position, so rewinddir is needed in case dirFd was listed before.
    int fd = ::dup(dirFd);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) ::close(fd);
        IndexRecord r;
        r.type = 3;
        r.name = prefix.empty() ? "." : prefix;
        r.errorCode = errno;
        r.errorText = strerror(errno);
        out.push_back(r);
        return;
    }
    ::rewinddir(d);
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (!strncmp(e->d_name, kTempPrefix, strlen(kTempPrefix))) continue;
        names.push_back(e->d_name);
    }
    // Sorting is per folder and a folder's contents follow its own record, so the order is a, a/x,
    // a-b, although sorting full paths would put a-b before a/x.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        struct stat st;
        std::string name = prefix.empty() ? n : prefix + "/" + n;
        IndexRecord r;
        r.name = name;
        if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            r.type = 3;
            r.errorCode = errno;
            r.errorText = strerror(errno);
            out.push_back(r);
            continue;
        }
        r.mtimeMs = mtimeMs(st);
        r.size = st.st_size;
        if (S_ISDIR(st.st_mode)) {
            r.type = 1;
            out.push_back(r);
            if (depth >= kMaxDepth) continue;
            int sub = ::openat(::dirfd(d), n.c_str(), kDirFlags);
            // The folder was recorded before this, so one that cannot be opened appears twice
            // under the same name: as type 1, then as type 3.
            if (sub < 0) {
                IndexRecord e;
                e.type = 3;
                e.name = name;
                e.errorCode = errno;
                e.errorText = strerror(errno);
                out.push_back(e);
                continue;
            }
            index(sub, name, withDigests, out, depth + 1);
            ::close(sub);
        } else if (S_ISLNK(st.st_mode)) {
            r.type = 5;
            char target[4096];
            ssize_t len = ::readlinkat(::dirfd(d), n.c_str(), target, sizeof target - 1);
            if (len >= 0) r.target.assign(target, static_cast<size_t>(len));
            out.push_back(r);
        } else if (S_ISREG(st.st_mode)) {
            r.type = 2;
            // A file that cannot be hashed is still listed, with the same empty digest as when
            // none was asked for.
            if (withDigests && !md5Of(::dirfd(d), n, -1, r.digest)) r.digest.clear();
            out.push_back(r);
        } else {
            r.type = 4;
            out.push_back(r);
        }
    }
    ::closedir(d);
}

}  // namespace ftrecv
