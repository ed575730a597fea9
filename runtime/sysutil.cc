// The chroot path, the path wrappers that honour it, links, file times and
// the permission test.

#include "runtime/sysutil.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "runtime/log.h"

namespace {

// Wrappers build prefixed paths in buffers of this size: at most 4095
// characters, as the system's own path limit.
constexpr size_t kPathBuf = 4096;

char _chrootPath[kPathBuf];
// Set when the host asked for a chroot path that could not be stored; absolute
// paths then fail instead of escaping to the real root.
bool _chrootRefused = false;

bool isSlash(char c) {
    return c == '/';
}

}  // namespace

int s_set_chroot_path(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        _chrootPath[0] = '\0';
        _chrootRefused = false;
        return 0;
    }
    size_t n = strlen(path);
    if (n >= kPathBuf) {
        _chrootPath[0] = '\0';
        _chrootRefused = true;
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(_chrootPath, path, n + 1);
    _chrootRefused = false;
    return 0;
}

const char* s_get_chroot_path() {
    return _chrootPath[0] ? _chrootPath : nullptr;
}

const char* s_chroot_join(char* buf, size_t len, const char* root, const char* path) {
    if (path == nullptr || path[0] != '/') {
        errno = EINVAL;
        return nullptr;
    }
    size_t rootLen = strlen(root);
    while (rootLen > 0 && isSlash(root[rootLen - 1]))
        rootLen--;  // "/srv/root/" joins as "/srv/root"

    // Walk the components from the end, so that each ".." cancels the nearest
    // kept component to its left without a stack; ".." beyond the first
    // component has nothing left to cancel and is dropped, which pins the
    // result below the root. Pass one measures, pass two writes back to front.
    size_t pathLen = strlen(path);
    bool trailingSlash = pathLen > 1 && isSlash(path[pathLen - 1]);
    auto walk = [&](auto&& keep) {
        size_t skip = 0;
        size_t end = pathLen;
        while (end > 0) {
            size_t start = end;
            while (start > 0 && !isSlash(path[start - 1])) start--;
            size_t n = end - start;
            const char* comp = path + start;
            if (n == 2 && comp[0] == '.' && comp[1] == '.') {
                skip++;
            } else if (n == 0 || (n == 1 && comp[0] == '.')) {
                // empty ("//") or "." component: nothing
            } else if (skip > 0) {
                skip--;
            } else {
                keep(comp, n);
            }
            end = start > 0 ? start - 1 : 0;
        }
    };
    size_t total = 0;
    walk([&](const char*, size_t n) { total += n + 1; });
    if (total == 0) {
        total = 1;  // the root itself: "/"
        trailingSlash = false;
    }
    if (trailingSlash) total++;
    if (rootLen + total + 1 > len) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memmove(buf, root, rootLen);
    size_t pos = rootLen + total;
    buf[pos] = '\0';
    if (trailingSlash) buf[--pos] = '/';
    walk([&](const char* comp, size_t n) {
        pos -= n;
        memcpy(buf + pos, comp, n);
        buf[--pos] = '/';
    });
    if (pos > rootLen) buf[--pos] = '/';  // nothing kept: the root's own "/"
    return buf;
}

const char* s_adjust_path(char* buf, size_t len, const char* path) {
    if (path == nullptr) {
        errno = EFAULT;  // what the system call would have said
        return nullptr;
    }
    if (path[0] != '/') return path;
    if (_chrootRefused) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (_chrootPath[0] == '\0') return path;
    return s_chroot_join(buf, len, _chrootPath, path);
}

int s_getchroot(char* buf, size_t len, const char* home, const char* name) {
    if (buf == nullptr || home == nullptr || name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char file[kPathBuf];
    int n = snprintf(file, sizeof file, "%s/security/chroot.conf", home);
    if (n < 0 || static_cast<size_t>(n) >= sizeof file) {
        errno = ENAMETOOLONG;
        return -1;
    }
    FILE* f = fopen(file, "re");
    if (f == nullptr) return -1;

    int rc = -1;
    // Lines hold at most 1023 characters before their newline. An over-long
    // line is dropped whole: its tail must not be read as a line of its own,
    // nor its head as a cut path.
    char line[1025];
    bool inLongLine = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        size_t l = strlen(line);
        bool complete = l > 0 && line[l - 1] == '\n';
        if (complete) line[--l] = '\0';
        bool tooLong = inLongLine || l > 1023;
        inLongLine = !complete && l == sizeof line - 1;
        if (tooLong) continue;

        const char* p = line;
        while (*p == ' ' || *p == '\t') p++;
        if (*p == '\0' || *p == '#' || *p == '/') continue;
        const char* colon = strchr(line, ':');
        if (colon == nullptr) continue;

        char key[80];  // at most 79 characters of the name are compared
        size_t keyLen = static_cast<size_t>(colon - line);
        if (keyLen > sizeof key - 1) keyLen = sizeof key - 1;
        memcpy(key, line, keyLen);
        key[keyLen] = '\0';
        if (strncmp(key, name, sizeof key - 1) != 0) continue;

        const char* value = colon + 1;
        while (*value == ' ' || *value == '\t') value++;
        size_t vl = strlen(value);
        if (len == 0 || vl > len - 1) {
            errno = ENAMETOOLONG;  // a cut path would name another directory
        } else {
            memcpy(buf, value, vl + 1);
            rc = 0;
        }
        break;
    }
    fclose(f);
    return rc;
}

// ---- Path wrappers ----------------------------------------------------------

#define ADJUST(var, path)                                        \
    char var##Buf[kPathBuf];                                     \
    const char* var = s_adjust_path(var##Buf, kPathBuf, (path)); \
    if (var == nullptr) return -1

#define ADJUST_IF(var, path, flag)                                                 \
    char var##Buf[kPathBuf];                                                       \
    const char* var = (flag) ? s_adjust_path(var##Buf, kPathBuf, (path)) : (path); \
    if (var == nullptr) return -1

int s_access(const char* path, int mode) {
    ADJUST(p, path);
    return access(p, mode);
}

int s_mkdir(const char* path, int mode) {
    ADJUST(p, path);
    return mkdir(p, static_cast<mode_t>(mode & 0xffff));
}

int s_chmod(const char* path, int mode) {
    ADJUST(p, path);
    return chmod(p, static_cast<mode_t>(mode & 0xffff));
}

int s_chown(const char* path, int uid, int gid) {
    ADJUST(p, path);
    return chown(p, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

int s_rename(const char* from, const char* to) {
    ADJUST(f, from);
    ADJUST(t, to);
    return rename(f, t);
}

int s_unlink(const char* path) {
    ADJUST(p, path);
    return unlink(p);
}

int s_lstat(const char* path, struct stat* st, bool adjust) {
    ADJUST_IF(p, path, adjust);
    return lstat(p, st);
}

int s_stat(const char* path, struct stat* st, bool adjust) {
    ADJUST_IF(p, path, adjust);
    return stat(p, st);
}

DIR* s_opendir(const char* path, bool adjust) {
    char buf[kPathBuf];
    const char* p = adjust ? s_adjust_path(buf, sizeof buf, path) : path;
    return p == nullptr ? nullptr : opendir(p);
}

int s_open(const char* path, int flags, int mode, bool adjust) {
    ADJUST_IF(p, path, adjust);
    return open(p, flags, mode);
}

FILE* s_fopen(const char* path, const char* mode) {
    char buf[kPathBuf];
    const char* p = s_adjust_path(buf, sizeof buf, path);
    return p == nullptr ? nullptr : fopen(p, mode);
}

int s_readdir_r(DIR* dir, struct dirent* entry, struct dirent** result) {
    *result = nullptr;
    errno = 0;
    struct dirent* d = readdir(dir);
    if (d == nullptr) return errno;
    // The stream's record may be shorter than a whole struct dirent: copy
    // only the header and the name.
    size_t n = offsetof(struct dirent, d_name) + strlen(d->d_name) + 1;
    memcpy(entry, d, n);
    *result = entry;
    return 0;
}

// ---- Links and times --------------------------------------------------------

int s_symlink(const char* target, const char* link) {
    if (target == nullptr) {
        errno = EFAULT;
        return -1;
    }
    ADJUST(l, link);
    char checkBuf[kPathBuf];
    const char* check;
    if (target[0] == '/') {
        check = s_adjust_path(checkBuf, sizeof checkBuf, target);
    } else if (link[0] == '/' && s_get_chroot_path() != nullptr) {
        // Under the chroot the target is checked as the jail would resolve
        // it: its ".." stops at the root instead of looking beside the tree.
        std::string joined(link, static_cast<size_t>(strrchr(link, '/') - link));
        joined.append("/").append(target);
        check = s_chroot_join(checkBuf, sizeof checkBuf, s_get_chroot_path(), joined.c_str());
    } else {
        // A relative link is resolved from the link's own directory, so that
        // is where its target has to exist.
        const char* slash = strrchr(l, '/');
        int n = slash == nullptr ? snprintf(checkBuf, sizeof checkBuf, "%s", target)
                                 : snprintf(checkBuf, sizeof checkBuf, "%.*s/%s",
                                            static_cast<int>(slash - l), l, target);
        if (n >= 0 && static_cast<size_t>(n) < sizeof checkBuf) {
            check = checkBuf;
        } else {
            errno = ENAMETOOLONG;
            check = nullptr;
        }
    }
    struct stat st;
    if (check == nullptr || stat(check, &st) != 0) {
        log(errno, "Unable to stat(%s) target for link", check ? check : target);
        return -1;
    }
    if (symlink(target, l) != 0) {
        log(errno, "Unable to create link target: %s link: %s", target, l);
        return -1;
    }
    return 0;
}

int s_link(const char* target, const char* link) {
    char tBuf[kPathBuf];
    const char* t = s_adjust_path(tBuf, sizeof tBuf, target);
    struct stat st;
    if (t == nullptr || stat(t, &st) != 0) {
        log(errno, "Unable to stat(%s) target for link", t ? t : target);
        return -1;
    }
    ADJUST(l, link);
    if (::link(t, l) != 0) {
        log(errno, "Unable to create link target: %s link: %s", t, l);
        return -1;
    }
    return 0;
}

long long s_fixFileTime(const struct timespec* t) {
    return static_cast<long long>(t->tv_sec) * 1000 + t->tv_nsec / 1000;
}

int s_setTLM(const char* path, long long ms) {
    struct stat st;
    if (s_stat(path, &st, true) != 0) return -1;
    ADJUST(p, path);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // the access time stays as it is
    // ms % 1000 counts microseconds, not milliseconds: s_fixFileTime then
    // reads the same value back, which is what peers and index files compare.
    times[1].tv_sec = static_cast<time_t>(ms / 1000);
    times[1].tv_nsec = static_cast<long>(ms % 1000) * 1000;
    return utimensat(AT_FDCWD, p, times, 0);
}

bool s_access(const char* path, int mode, int uid, int gid, const int* gids) {
    struct stat st;
    if (s_stat(path, &st, true) != 0) return false;
    if (uid == 0 && mode == 1) return true;
    auto holds = [mode](unsigned bits) { return (static_cast<int>(bits & 7) & mode) == mode; };
    if (st.st_uid == static_cast<uid_t>(uid)) return holds(st.st_mode >> 6);
    bool inGroup = st.st_gid == static_cast<gid_t>(gid);
    for (const int* g = gids; !inGroup && g != nullptr && *g != 0; g++) {
        inGroup = st.st_gid == static_cast<gid_t>(*g);
    }
    if (inGroup) return holds(st.st_mode >> 3);
    return holds(st.st_mode);
}
