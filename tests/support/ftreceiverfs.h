#pragma once

// The test receiver's file work, confined under one root folder. Every path
// from the wire is split and checked here (relative, no "..", no NUL, no
// empty result where an entry is meant) and walked one component at a time
// with openat and O_NOFOLLOW from the root's descriptor, so a link (one the
// receiver made itself included) is never followed, and nothing outside the
// root can be named. Files are written to a temporary name in their folder and
// renamed into place, which replaces a link at the final name rather than
// writing through it.

#include <sys/stat.h>

#include <string>
#include <vector>

namespace ftrecv {

// Prefix of the receiver's temporary files; indexes skip them.
constexpr const char* kTempPrefix = ".ftrecv-";

// The permission bits a mode keeps: no setuid, setgid or type bits.
inline mode_t maskMode(int mode) {
    return static_cast<mode_t>(mode) & 01777;
}

// Splits a wire path into components ("." and empty ones dropped). False with
// a reason when it is absolute, holds "..", or is longer than 4095 bytes.
bool splitWirePath(const std::string& path, std::vector<std::string>& parts, std::string& why);
// A single component (a base name): not empty, no "/", not "." or "..".
bool isPlainName(const std::string& name);

struct IndexRecord {
    int type = 0;  // 1 directory, 2 file, 3 error, 4 other, 5 link
    std::string name;
    long long mtimeMs = 0;
    long long size = 0;
    std::string target;  // links
    std::string digest;  // files, when asked
    int errorCode = 0;   // type 3
    std::string errorText;
};

class RootFs {
  public:
    explicit RootFs(const std::string& root);
    ~RootFs();
    RootFs(const RootFs&) = delete;
    RootFs& operator=(const RootFs&) = delete;
    bool ok() const { return _root >= 0; }

    // The folder at parts (the root for none), each component opened with
    // O_NOFOLLOW; missing ones are made (0755) when `create`. A new
    // descriptor, or -1 with errno.
    int openDir(const std::vector<std::string>& parts, bool create);
    // The parent folder of the entry at parts (which must not be empty) and
    // its last component.
    int openParent(const std::vector<std::string>& parts, bool create, std::string& leaf);

    // Status of the entry at parts without following a link; false with errno.
    bool lstat(const std::vector<std::string>& parts, struct stat* st);

    // A new temporary file in `dirFd`, 0600: its descriptor and name.
    static int makeTemp(int dirFd, std::string& name);
    // Renames the temporary into place (a link or file there is replaced; a
    // folder there is refused with EISDIR). false with errno.
    static bool install(int dirFd, const std::string& temp, const std::string& leaf);
    // A folder at leaf with the given permissions (an entry of another kind
    // there is removed first).
    static bool makeDir(int dirFd, const std::string& leaf, mode_t mode, long long mtimeMs);
    // A link at leaf (made under a temporary name, then renamed into place).
    static bool makeLink(int dirFd, const std::string& leaf, const std::string& target,
                         long long mtimeMs);
    // Removes the entry at leaf, a folder with everything below it; links are
    // removed, never followed. false with errno.
    static bool removeTree(int dirFd, const std::string& leaf);
    // The MD5 of the first `length` bytes of the regular file at leaf (-1:
    // all of it) as 32 hexadecimal digits; false when it cannot be read or is
    // shorter.
    static bool md5Of(int dirFd, const std::string& leaf, long long length, std::string& hex);
    // Index records of the tree below `dirFd`, depth first, names joined by
    // "/" below `prefix`, in name order.
    static void index(int dirFd, const std::string& prefix, bool withDigests,
                      std::vector<IndexRecord>& out, int depth = 0);
    static long long mtimeMs(const struct stat& st);
    static void setTimes(int fd, long long mtimeMs);

  private:
    int _root = -1;
};

}  // namespace ftrecv
