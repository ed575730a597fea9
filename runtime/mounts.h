#pragma once

// The list of mounted file systems of interest.
//
// s_getfsstat reads the kernel's mount table ("/proc/self/mounts"), keeps the
// entries whose type passes s_fsOk and fills in their sizes with statvfs. A
// network mount whose server hangs would block statvfs for good, so for those
// types the size query runs on a helper thread and is given up after a short
// wait; the entry is then listed with zero sizes, and no new query is started
// for that mount point until the hung one returns. The list belongs to the
// caller, who frees it with s_free_fsstat. Any thread may call these.

#include <stdio.h>
#include <sys/statvfs.h>

// One mounted file system; twelve 64-bit fields. The three texts are heap
// copies owned by the entry. Sizes are in kilobytes.
struct VelFsEntry {
    char* source;  // device or remote name
    char* mountPoint;
    char* reservedText;  // not filled (null)
    char* type;          // file-system type name
    long long totalKB;
    long long freeKB;
    long long availKB;  // available to unprivileged users
    long long files;    // total file nodes
    long long freeFiles;
    long long availFiles;  // the free count again
    long long reserved;    // not filled (0)
    VelFsEntry* next;
};
static_assert(sizeof(VelFsEntry) == 12 * 8, "twelve 64-bit fields");

// A new list of the mounted file systems of interest, in the kernel's order;
// null when there is none, or when the mount table cannot be read (logged).
VelFsEntry* s_getfsstat();

// Frees a list from s_getfsstat with all its texts; null is fine.
void s_free_fsstat(VelFsEntry* list);

// The size query used for one mount point: statvfs's contract.
using VelStatFn = int (*)(const char* path, struct statvfs* st);

// The parser behind s_getfsstat, over any mount table in the format of
// "/proc/self/mounts" (fields escaped as \ooo octal), with the size query
// given. Entries whose query fails are kept with zero sizes. Null when no
// entry is of interest.
VelFsEntry* s_parse_mounts(FILE* table, VelStatFn stat);

// The bounded size query used for network mounts: s_statvfs_bounded's contract.
using VelBoundedStatFn = int (*)(const char* path, struct statvfs* st, int timeoutMs,
                                 VelStatFn stat);

// The same parser with the bounded query given too (s_statvfs_bounded above),
// so that the text path can run without a thread per network mount.
VelFsEntry* s_parse_mounts(FILE* table, VelStatFn stat, VelBoundedStatFn bounded);

// statvfs on a helper thread, given up after `timeoutMs`: -1 with ETIMEDOUT
// then, or at once with EBUSY while an earlier query of the same path has not
// returned. `stat` must stay callable for as long as it may block.
int s_statvfs_bounded(const char* path, struct statvfs* st, int timeoutMs, VelStatFn stat);
