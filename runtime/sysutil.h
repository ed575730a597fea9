#pragma once

// System-call wrappers and the chroot path.
//
// The runtime can manage a file tree that lives below one directory of the
// machine, the chroot path, as if that directory were the root. The host sets
// it once at start-up (usually from "<home>/security/chroot.conf", see
// s_getchroot), before other threads run; it is not locked afterwards. When it
// is set, every wrapper below marked "chroot" puts it in front of an absolute
// path. The absolute path is first normalised lexically ("." and empty
// components dropped, ".." taken back one component but never above "/"), so
// a path from a peer cannot climb out of the tree by text. A prefixed path
// that does not fit its buffer (4096 bytes inside the wrappers) is refused
// with ENAMETOOLONG rather than cut, since a cut path names another file.
// Relative paths are used as given. Symbolic links inside the tree are still
// followed by the kernel, as they would be under a real chroot.
//
// Every wrapper returns what its system call returns (0, or -1 with errno);
// only the recursive operations (s_chown_recursively, s_remove_path) return
// status codes of the program's table (runtime/direrror.h).
//
// The same family holds small portable helpers: resolver lookups into
// caller-owned storage, the host name, a temporary file, number formatting,
// file times, a string hash, and facts about the machine. None of them keeps
// state between calls except the chroot path.

#include <dirent.h>
#include <netdb.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include "runtime/mounts.h"

// ---- Chroot path ----------------------------------------------------------

// Sets the chroot path (null or "" clears it). A path longer than 4095
// characters is refused: -1 with ENAMETOOLONG, and from then on every
// absolute path given to a chroot wrapper fails with ENAMETOOLONG until a
// usable path (or none) is set, so that the tree is never silently widened.
// Start-up only: not safe against concurrent wrapper calls.
int s_set_chroot_path(const char* path);

// The chroot path, or null when none is set.
const char* s_get_chroot_path();

// The path a chroot wrapper would use: `path` itself when no chroot path is
// set or `path` is relative, else `buf` holding the chroot path followed by
// the normalised path. Null with errno ENAMETOOLONG when that does not fit
// `len` bytes with its NUL (nothing is cut), or EFAULT for a null path.
const char* s_adjust_path(char* buf, size_t len, const char* path);

// The building block of s_adjust_path with an explicit root: writes `root`
// followed by the lexically normalised absolute `path` into `buf`. Returns
// `buf`, or null with errno ENAMETOOLONG when it does not fit `len` bytes,
// or EINVAL when `path` is not absolute. The result never holds a ".."
// component, so it always stays below `root`.
const char* s_chroot_join(char* buf, size_t len, const char* root, const char* path);

// Reads "<home>/security/chroot.conf": lines "name: path", blank lines and
// lines starting (after blanks) with "#" or "/" skipped. Copies the path of
// the first line whose name equals `name` into `buf` and returns 0; -1 when
// the file is missing, no line matches, or the path does not fit `len` bytes
// (ENAMETOOLONG: it is not cut). Lines longer than 1023 characters are skipped
// whole. The file itself is read without the chroot prefix.
int s_getchroot(char* buf, size_t len, const char* home, const char* name);

// ---- File wrappers (chroot: always, or when `adjust` is true) -------------

int s_access(const char* path, int mode);
int s_mkdir(const char* path, int mode);          // mode's low 16 bits
int s_chmod(const char* path, int mode);          // mode's low 16 bits
int s_chown(const char* path, int uid, int gid);  // follows a symbolic link
int s_rename(const char* from, const char* to);   // each path on its own
int s_unlink(const char* path);
int s_lstat(const char* path, struct stat* st, bool adjust);
int s_stat(const char* path, struct stat* st, bool adjust);
DIR* s_opendir(const char* path, bool adjust);  // null on failure
int s_open(const char* path, int flags, int mode, bool adjust);
FILE* s_fopen(const char* path, const char* mode);

// The next entry of `dir` copied into `entry`. Clears *result first; 0 with
// *result == entry for an entry, 0 with *result null at the end, or an error
// number. No chroot. The copy makes it safe to keep `entry` across calls.
int s_readdir_r(DIR* dir, struct dirent* entry, struct dirent** result);

// Changes the owner of `path` and, for a directory, of everything below it.
// Never follows a symbolic link: a link is changed itself (also when `path`
// names one with a trailing slash), so a link planted in the tree cannot hand
// over a file outside it. Returns 0 or a status code:
// 23 permission denied, 15 not found, 81 name too long, 24 for a null path,
// 34 anything else.
// Failures inside the tree are logged; the first one ends the walk.
int s_chown_recursively(const char* path, int uid, int gid);

// Removes `path`, and for a directory everything below it. A symbolic link is
// removed, never followed. Status codes as s_chown_recursively; the first
// failure ends the walk and is logged.
int s_remove_path(const char* path);

// Makes `link` a symbolic link holding `target` as given. The target must
// exist: an absolute one under the chroot, a relative one relative to the
// link's directory (its ".." stopping at the chroot). 0, or -1 (logged).
int s_symlink(const char* target, const char* link);

// Makes `link` a hard link to `target`, both under the chroot. 0 or -1 (logged).
int s_link(const char* target, const char* link);

// Sets the modification time of `path` to `ms` / 1000 seconds and `ms` % 1000
// microseconds, keeping the access time; s_fixFileTime reads it back as `ms`.
// 0, or -1 when the file's status cannot be read or the call fails.
int s_setTLM(const char* path, long long ms);

// Whether a caller with `uid`, `gid` and the further groups `gids` (a list
// ended by 0, may be null) may use `path` for `mode` (bits 4 read, 2 write,
// 1 execute), by the file's permission bits: uid 0 asking for execute alone is
// granted; otherwise the first class that applies decides (owner, then group,
// then other), as the kernel does. False when the status cannot be read.
bool s_access(const char* path, int mode, int uid, int gid, const int* gids);

// ---- Host and network helpers ---------------------------------------------

// Looks a host up into caller-owned storage: `out` gets the entry, whose texts
// and lists live in `buf`. *result is `out` when found, else null. 0 when
// found; -1 when not found or `buf` is too small (errno ERANGE). `error`, when
// given, receives the resolver's h_errno code.
int s_gethostbyname(const char* name, struct hostent* out, char* buf, size_t buflen,
                    struct hostent** result, int* error = nullptr);

// The same for a service of protocol `proto` (compared in lower case, so "TCP"
// finds the "tcp" entries).
int s_getservbyname(const char* name, const char* proto, struct servent* out, char* buf,
                    size_t buflen, struct servent** result);

// The machine's host name in lower case, NUL-terminated within `len`; 0, or -1
// when the name cannot be read.
int s_gethostname(char* buf, size_t len);

// `addr` (network byte order) as "a.b.c.d"; 0.
int s_inet_ntoa(char* buf, size_t len, unsigned int addr);

int s_getSocketErrno();        // errno
int s_setnonblocking(int fd);  // the result of setting O_NONBLOCK

// Creates a unique file from "/tmp/vantrel.XXXXXXXX" written into `buf`
// (22 bytes); its descriptor or -1. The name stays in `buf`.
int s_mkstemp(char* buf);

// ---- Small helpers ---------------------------------------------------------

// seconds * 1000 + nanoseconds / 1000. The sub-second part is counted in
// microseconds on top of milliseconds; peers and index files compare these
// values, so the sum is kept exactly as it has always been computed.
long long s_fixFileTime(const struct timespec* t);

int s_getFileKind(char* buf, size_t len);  // "text/text"; 0

// True for the file-system types whose mounts are listed: ext*, hfs*, xfs,
// btrfs, nfs and nfs4.
bool s_fsOk(const char* type);

// Facts about the machine, each buffer at least 256 bytes but `model` (128):
// uname's system name, release, version and machine; *flag = 0; physical
// memory in bytes; seconds since boot; the hardware model; online processors.
void s_get_os_info(char* sysname, char* release, char* version, char* machine, char* flag,
                   long long* memsize, long long* uptime, char* model, int* ncpu);

// The system's text for `err`, cut to `len` - 1 characters and NUL-terminated;
// returns `buf`.
char* s_strerror(int err, char* buf, size_t len);

// `value` in decimal with "," between groups of three digits ("-1,234" for a
// negative value), cut to `len` - 1 characters; 27 bytes hold any value.
// Returns `buf`.
char* s_format_number(char* buf, size_t len, long long value);

// Removes trailing "0"s after a ".", keeping one digit after it
// ("1.500" -> "1.5", "2.000" -> "2.0"). Text without a "." is left alone.
void trimNumeric(char* text);

// djb2 over the bytes taken as signed chars, 64-bit wrapping; 0 for null.
long long getHashValue(const char* s);

// Stores the 32-bit pattern 0xFE01FE02 at `p` (marks freed memory).
void s_zeroPointer(void* p);
