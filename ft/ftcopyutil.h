#pragma once

// Helpers shared by the tree walk and the synchronisation (sending thread).
// Not part of the module's interface.

#include <stddef.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>

#include "runtime/vfs.h"

class FtSession;

// An open file that is closed and deleted with its owner.
struct FileCloser {
    void operator()(VfsFile* f) const {
        if (f != nullptr) {
            f->close();
            delete f;
        }
    }
};
using FilePtr = std::unique_ptr<VfsFile, FileCloser>;

// Opens an entry for reading and checks that the file opened is the one whose
// status `st` was read: same device, inode and type. Below the source links
// are never followed (O_NOFOLLOW); the source itself was stat'ed through its
// links, so it is opened through them too. Never blocks on a FIFO.
// 0 with *out set (and the open file's status in *opened when given); -1
// when the open failed (the error is in `fs`); -2 when another file stands
// at the path now (nothing left open).
int ftOpenEntry(Vfs* fs, const char* path, bool followLinks, const struct stat* st, VfsFile** out,
                struct stat* opened = nullptr);

// A modification time as "%x %X" in local time.
void ftFileTime(time_t t, char* out, size_t size);

// Writes "(%d) %s" for an error number into the session's detail.
void ftSetDetail(FtSession* session, int err);

// The transcript's size line of a file that changed while it was read.
void ftSizeLine(FtSession* session, long long size, long long bytesRead);

// The block size of a block synchronisation for a file of `size` bytes: its
// square root rounded up to a multiple of 64, within 1024 and 262144.
int ftBlockSize(long long size);

// Tests only: called after each block of a full copy has been read (the path
// and the bytes read so far), on the thread that reads it, so a test can
// change the file while it is read. Null normally.
extern void (*ftReadHook)(const char* path, long long bytesRead);

// Files of this size and more are read and compressed on a reader thread
// ahead of the sending thread (1 MiB; tests move it).
extern long long ftPipelineFrom;
