// Recursive change of owner and recursive removal.
//
// Both walk the tree through directory descriptors (fstatat, openat,
// fchownat, unlinkat) and never follow a symbolic link: a link is changed or
// removed itself, and a directory is opened with O_NOFOLLOW, so a link planted
// in the tree, or swapped in while the walk runs, cannot make it touch a file
// outside. The full path is still built for the log lines and bounds the
// depth: a path that would exceed 4095 characters fails with 81 instead of
// being cut.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "runtime/log.h"
#include "runtime/sysutil.h"

namespace {

constexpr int kPermissionDenied = 23;
constexpr int kNotFound = 15;
constexpr int kSystemFailed = 34;
constexpr int kIllegalArgument = 24;
constexpr int kNameTooLong = 81;
constexpr size_t kMaxPath = 4095;

// EACCES is a refused permission as much as EPERM is (a directory that cannot
// be searched or written), so both give 23.
bool denied(int err) {
    return err == EPERM || err == EACCES;
}

int statusOf(int err, bool existIsNotFound) {
    if (denied(err)) return kPermissionDenied;
    if (err == ENOENT || (existIsNotFound && err == EEXIST)) return kNotFound;
    return kSystemFailed;
}

int dirStatus(int err) {
    return denied(err) ? kPermissionDenied : kSystemFailed;
}

// Runs `visit(parentFd, name, path)` for every entry of the open directory
// `fd` but "." and "..", stopping at the first non-zero result. Closes `fd`.
// `path` is the directory's path; it is extended for each entry and restored.
template <typename Visit>
int forEachEntry(int fd, std::string& path, Visit&& visit) {
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        int err = errno;
        close(fd);
        log(err, "Unable to open directory %s", path.c_str());
        return dirStatus(err);
    }
    size_t base = path.size();
    int rc = 0;
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(d);
        if (e == nullptr) {
            // A read error would otherwise end the walk early as a success.
            if (errno != 0) {
                log(errno, "Unable to open directory %s", path.c_str());
                rc = kSystemFailed;
            }
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        path.append("/").append(e->d_name);
        if (path.size() > kMaxPath) {
            log(ENAMETOOLONG, "Unable to open directory %s", path.c_str());
            rc = kNameTooLong;
        } else {
            rc = visit(dirfd(d), e->d_name, path);
        }
        path.resize(base);
        if (rc != 0) break;
    }
    closedir(d);
    return rc;
}

int chownAt(int parent, const char* name, std::string& path, uid_t uid, gid_t gid) {
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return statusOf(errno, true);
    if (!S_ISDIR(st.st_mode)) {
        if (fchownat(parent, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            log(err, "Unable to chown file: %s", path.c_str());
            return statusOf(err, false);
        }
        return 0;
    }
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        log(err, "Unable to open directory %s", path.c_str());
        return dirStatus(err);
    }
    // The directory's own owner is changed through the descriptor that was
    // walked, after its contents, as before.
    int self = dup(fd);
    if (self < 0) {
        int err = errno;
        close(fd);
        log(err, "Unable to open directory %s", path.c_str());
        return dirStatus(err);
    }
    int rc = forEachEntry(fd, path, [uid, gid](int dir, const char* entry, std::string& p) {
        return chownAt(dir, entry, p, uid, gid);
    });
    if (rc == 0 && fchown(self, uid, gid) != 0) {
        int err = errno;
        log(err, "Unable to chown directory: %s", path.c_str());
        rc = dirStatus(err);
    }
    close(self);
    return rc;
}

int removeAt(int parent, const char* name, std::string& path) {
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        log(err, "Unable to open directory %s", path.c_str());
        return statusOf(err, true);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(parent, name, 0) != 0) {
            int err = errno;
            log(err, "Unable to unlink (remove) file: %s", path.c_str());
            return statusOf(err, false);
        }
        return 0;
    }
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        log(err, "Unable to open directory %s", path.c_str());
        return dirStatus(err);
    }
    int rc = forEachEntry(fd, path, [](int dir, const char* entry, std::string& p) {
        return removeAt(dir, entry, p);
    });
    if (rc != 0) return rc;
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0) {
        int err = errno;
        log(err, "Unable to rmdir (remove) directory: %s", path.c_str());
        return dirStatus(err);
    }
    return 0;
}

}  // namespace

int s_chown_recursively(const char* path, int uid, int gid) {
    if (path == nullptr) return kIllegalArgument;
    char buf[kMaxPath + 1];
    const char* p = s_adjust_path(buf, sizeof buf, path);
    if (p == nullptr) return kNameTooLong;
    std::string walked(p);
    return chownAt(AT_FDCWD, p, walked, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

int s_remove_path(const char* path) {
    if (path == nullptr) return kIllegalArgument;
    char buf[kMaxPath + 1];
    const char* p = s_adjust_path(buf, sizeof buf, path);
    if (p == nullptr) return kNameTooLong;
    std::string walked(p);
    return removeAt(AT_FDCWD, p, walked);
}
