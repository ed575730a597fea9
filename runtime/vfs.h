#pragma once

// The file-system abstraction. Code that reads and writes files (the file
// transfer, the script loader, the scripts' output capture) reaches them
// through three abstract classes: Vfs (a file system), VfsFile (an open file)
// and VfsDirectory (an open listing). UnixVfs (runtime/unixvfs.h) maps them
// onto POSIX calls; getNativeFileSystem() hands out the process's single one.
// MemoryFile keeps what is written to it in memory.
//
// Two rules run through every path operation. Its final bool, the chroot flag,
// makes an absolute path go through adjustForChroot when the file system has a
// chroot prefix. And a failure is not returned as a code: the operation gives
// -1 (or null) and records the error in the file system, where the caller
// reads it with getLastError, getVantrelError and getErrorString. UnixVfs keeps
// that error state per thread, so that a shared file system reports to each
// thread its own last failure.
//
// Ownership: a Vfs is reference-counted (addLock / Vfs::dispose); a VfsFile or
// VfsDirectory handed out by a Vfs belongs to the caller, who deletes it (or
// calls Vfs::dispose(VfsFile*)); a file records its failures into the file
// system that opened it, which must outlive it.
//
// The layers above supply two services the runtime cannot reach itself, the
// user and group names of ids and the access list made from UNIX permissions,
// through VfsHooks.

#include <stddef.h>
#include <sys/stat.h>

#include <atomic>

class Acl;
class StringBuilder;
class VfsDirectory;
class VfsFile;

// Services of the identity layer, filled in when it is linked in; a null hook
// means the service is absent. Set at start-up, before file systems are used.
struct VfsHooks {
    // The user name of `uid` copied into `buffer` (at most `size` bytes with the
    // NUL): 0, or -1 when it is unknown or the lookup failed (buffer untouched).
    static int (*getUserName)(int uid, char* buffer, size_t size);
    // The same for a group id.
    static int (*getGroupName)(int gid, char* buffer, size_t size);
    // A new access list, owned by the caller, for a UNIX owner, group and mode.
    static Acl* (*createUNIXAcl)(const char* owner, const char* group, int mode);
};

class Vfs {
  public:
    Vfs(const Vfs&) = delete;
    Vfs& operator=(const Vfs&) = delete;

    // A leading "${HOME}/" becomes the effective user's home directory; any
    // other text is copied. 0; -1 when the user has no entry (nothing recorded)
    // or the result does not fit `size` bytes (ENAMETOOLONG recorded).
    virtual int expandSpecialDirectory(const char* in, char* out, size_t size) = 0;
    virtual int lstat(const char* path, struct stat* st, bool chrootFlag) = 0;
    virtual int stat(const char* path, struct stat* st, bool chrootFlag) = 0;
    // A new listing through *out (the caller deletes it).
    virtual int opendir(const char* path, VfsDirectory** out, bool chrootFlag) = 0;
    // The link's text, NUL-terminated, at most size - 1 bytes kept; its length
    // kept, or -1.
    virtual int readLink(const char* path, char* buf, size_t size, bool chrootFlag) = 0;
    // Resolves the symbolic links of `link`, taken relative to the directory of
    // `base` when it is relative (`base` itself when `link` is null), into `out`.
    // Lookups always apply the chroot prefix. 0, or -1: ENOENT for ".." at the
    // root, ELOOP after 30 passes that each met a link, ENAMETOOLONG when the
    // result does not fit (it is never cut); a start path that is not absolute
    // fails with nothing recorded.
    virtual int realPath(char* out, size_t outSize, const char* base, const char* link,
                         bool chrootFlag) = 0;
    // 1 when both paths are on one device, 0 when not, -1 on failure.
    virtual int isSameFileSystem(const char* a, const char* b, bool chrootFlag) = 0;
    // A new open file through *out (the caller deletes it); *out untouched on
    // failure. Writing with O_CREAT and mode 0 is refused with a log line and
    // nothing recorded.
    virtual int open(const char* path, VfsFile** out, int flags, int mode, bool chrootFlag) = 0;
    // Sets (a copy of) the chroot prefix; null or "" clears it. Start-up only.
    virtual int chroot(const char* prefix) = 0;
    virtual const char* getChroot() const = 0;
    // The calling thread's last failure: errno value, status code, text (owned
    // by the file system, valid until this thread's next failure; null if none).
    virtual int getLastError() const = 0;
    virtual int getVantrelError() const = 0;
    virtual const char* getErrorString() const = 0;
    // A new access list (the caller owns it) for the owner, group and mode of
    // `st`, or of the path's lstat when `st` is null; null on failure. An owner
    // or group without a name is given by its decimal id.
    virtual Acl* getAcl(const char* path, struct stat* st, bool chrootFlag) = 0;
    // Removes a file, a link (never followed) or a whole tree.
    virtual int removePath(const char* path, bool chrootFlag) = 0;
    virtual bool supportsSeek() = 0;
    virtual bool supportsChangeOwner() = 0;
    virtual bool supportsLinks() = 0;
    virtual bool supportsMd5() = 0;
    // With `existOk`, EEXIST counts as success, whatever the existing entry is.
    virtual int mkdir(const char* path, int mode, bool chrootFlag, bool existOk) = 0;
    // Creates every missing directory along `path`.
    virtual int mkdirPath(const char* path, int mode, bool chrootFlag) = 0;
    virtual int unlink(const char* path, bool chrootFlag) = 0;
    // Only `linkPath` is adjusted; `target` is stored as given.
    virtual int symlink(const char* target, const char* linkPath, bool chrootFlag) = 0;
    virtual int rename(const char* from, const char* to, bool chrootFlag) = 0;
    virtual int chown(const char* path, int uid, int gid, bool chrootFlag) = 0;
    virtual int chmod(const char* path, int mode, bool chrootFlag) = 0;
    virtual int access(const char* path, int mode, bool chrootFlag) = 0;
    // Sets the modification time, keeping the access time; s_fixFileTime reads
    // `milliseconds` back (see s_setTLM).
    virtual int setTLM(const char* path, long long milliseconds, bool chrootFlag) = 0;
    // `path` itself when there is no prefix or it is relative, else `buf`
    // holding the prefix and the lexically normalised path ("//x" counts as
    // "/x", ".." never climbs above the prefix). Null with errno ENAMETOOLONG
    // when that does not fit `size` bytes: a cut path would name another file.
    virtual const char* adjustForChroot(char* buf, size_t size, const char* path) = 0;

    // One more reference.
    void addLock() { _refs.fetch_add(1, std::memory_order_relaxed); }
    // Gives a reference back; the last one deletes the file system.
    static void dispose(Vfs* fs);
    // Deletes the file (nothing for null).
    static void dispose(VfsFile* file);

  protected:
    Vfs() = default;
    virtual ~Vfs();

  private:
    std::atomic<int> _refs{0};
};

class VfsFile {
  public:
    VfsFile() = default;
    VfsFile(const VfsFile&) = delete;
    VfsFile& operator=(const VfsFile&) = delete;
    virtual ~VfsFile();

    // The count read, 0 at the end, -1 on failure.
    virtual int read(char* buf, int len) = 0;
    // The count written (all of `len`), 0 for a `len` below 1, -1 on failure.
    virtual int write(const void* buf, int len) = 0;
    virtual int close() = 0;
    // The MD5 of the next `len` bytes (fewer at the end of the file) as 32
    // lower-case hexadecimal digits and a NUL in `out` (33 bytes). 0, or -1
    // with `out` untouched.
    virtual int md5sum(int len, char* out) = 0;
    // To `offset` from the start. 0, or -1 on failure.
    virtual int seek(long long offset) = 0;
    virtual int getFd() const = 0;
};

class VfsDirectory {
  public:
    VfsDirectory() = default;
    VfsDirectory(const VfsDirectory&) = delete;
    VfsDirectory& operator=(const VfsDirectory&) = delete;
    virtual ~VfsDirectory();

    // The next entry's name ("." and ".." included), valid until the next call;
    // null at the end or on an error.
    virtual const char* readNext() = 0;
};

// A file that collects what is written to it: the standard and trace outputs
// of scripts run for the Java side. The builder is made on the first write and
// owned by the file; its owner reads the text with getBuilder()->get() or takes
// it with getBuilder()->take().
class MemoryFile : public VfsFile {
  public:
    MemoryFile() = default;
    ~MemoryFile() override;

    // Appends `len` bytes; a `len` of -1 appends the NUL-terminated text at
    // `buf`. Returns `len`; -1 when the text cannot grow or `len` is below -1.
    int write(const void* buf, int len) override;
    int read(char* buf, int len) override;    // -1: nothing can be read back
    int close() override;                     // 0
    int md5sum(int len, char* out) override;  // 0, nothing written
    int seek(long long offset) override;      // 0
    int getFd() const override;               // 0

    // The collected text's builder, null before the first write.
    StringBuilder* getBuilder() const { return _builder; }

  private:
    StringBuilder* _builder = nullptr;
};

// The process's single local file system, with one more reference that the
// caller gives back with Vfs::dispose. Any thread; it stays valid for the
// process's lifetime (the process keeps a reference of its own).
Vfs* getNativeFileSystem();
