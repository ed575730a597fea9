#pragma once

// The local file system: Vfs, VfsFile and VfsDirectory over POSIX calls.
//
// A UnixVfs may be shared by any number of threads. Its error state is kept
// per thread (each thread reads back its own last failure), so concurrent
// failures never touch one another's text. The chroot prefix is set at
// start-up, before other threads use the file system, and not guarded.
//
// The chroot prefix of a UnixVfs is its own: it is applied with the same
// normalisation as the process-wide chroot path of the s_ wrappers
// (s_chroot_join), but the two are independent, and the calls here go to the
// system directly, never through a wrapper that would add the other prefix.
//
// A UnixFile belongs to its opener, who deletes it; deletion closes a
// descriptor still open. It records failures into the UnixVfs that opened it.

#include <dirent.h>

#include <cstdint>

#include "runtime/vfs.h"

class UnixVfs : public Vfs {
  public:
    UnixVfs();
    ~UnixVfs() override;

    int expandSpecialDirectory(const char* in, char* out, size_t size) override;
    int lstat(const char* path, struct stat* st, bool chrootFlag) override;
    int stat(const char* path, struct stat* st, bool chrootFlag) override;
    int opendir(const char* path, VfsDirectory** out, bool chrootFlag) override;
    int readLink(const char* path, char* buf, size_t size, bool chrootFlag) override;
    int realPath(char* out, size_t outSize, const char* base, const char* link,
                 bool chrootFlag) override;
    int isSameFileSystem(const char* a, const char* b, bool chrootFlag) override;
    int open(const char* path, VfsFile** out, int flags, int mode, bool chrootFlag) override;
    int chroot(const char* prefix) override;
    const char* getChroot() const override { return _chroot; }
    int getLastError() const override;
    int getVantrelError() const override;
    const char* getErrorString() const override;
    Acl* getAcl(const char* path, struct stat* st, bool chrootFlag) override;
    int removePath(const char* path, bool chrootFlag) override;
    bool supportsSeek() override { return true; }
    bool supportsChangeOwner() override { return true; }
    bool supportsLinks() override { return true; }
    bool supportsMd5() override { return true; }
    int mkdir(const char* path, int mode, bool chrootFlag, bool existOk) override;
    int mkdirPath(const char* path, int mode, bool chrootFlag) override;
    int unlink(const char* path, bool chrootFlag) override;
    int symlink(const char* target, const char* linkPath, bool chrootFlag) override;
    int rename(const char* from, const char* to, bool chrootFlag) override;
    int chown(const char* path, int uid, int gid, bool chrootFlag) override;
    int chmod(const char* path, int mode, bool chrootFlag) override;
    int access(const char* path, int mode, bool chrootFlag) override;
    int setTLM(const char* path, long long milliseconds, bool chrootFlag) override;
    const char* adjustForChroot(char* buf, size_t size, const char* path) override;

    // Records a failure for the calling thread: `errnum`, its status code
    // (DirError::fromPosix when `code` is -1) and its text.
    void setError(int errnum, int code);

  private:
    // Records errno (as setError(errno, -1)) and gives -1.
    int fail();

    // Distinguishes this file system's per-thread error state from that of any
    // other, including one later made at the same address.
    const uint64_t _serial;
    char* _chroot = nullptr;
};

class UnixFile : public VfsFile {
  public:
    // Takes the open descriptor `fd`.
    UnixFile(UnixVfs* fs, int fd, bool readable, bool writable);
    ~UnixFile() override;

    int read(char* buf, int len) override;
    // Writes all of `len`, going on after partial writes and interruptions.
    // A failure (EPERM is reported as ENOSPC) or a write that takes nothing
    // (reported as EIO) gives -1.
    int write(const void* buf, int len) override;
    int close() override;
    int md5sum(int len, char* out) override;
    int seek(long long offset) override;
    int getFd() const override { return _fd; }

  private:
    int _fd;
    bool _writable;
    bool _readable;
    UnixVfs* _fs;
};

class UnixDirectory : public VfsDirectory {
  public:
    // Takes the open stream `dir`.
    explicit UnixDirectory(DIR* dir) : _dir(dir) {}
    ~UnixDirectory() override;

    const char* readNext() override;

  private:
    DIR* _dir;
    struct dirent _entry;
    struct dirent* _last = nullptr;
};
