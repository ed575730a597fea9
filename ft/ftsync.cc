// Append and block synchronisation of one changed file (sending thread).

#include <math.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>

#include "coms/streammessage.h"
#include "ft/blocksum.h"
#include "ft/ftcopyutil.h"
#include "ft/ftprotocol.h"
#include "ft/ftrecords.h"
#include "ft/ftsession.h"
#include "runtime/log.h"
#include "runtime/sysutil.h"
#include "runtime/vfs.h"

namespace {

constexpr int kDigestPrefix = 4096;
constexpr int kDigestWaitMs = 90000;
constexpr int kWaitSliceMs = 100;  // failures elsewhere do not wake md5Block

// The destination's copy is newer by a second or more, or larger than the
// source: its bytes are no base to build on.
bool grosslyChanged(const struct stat* st, long long indexSize, long long indexTime) {
    long long localTime = s_fixFileTime(&st->st_mtim);
    return indexTime - localTime >= 1001 || static_cast<long long>(st->st_size) < indexSize;
}

const char* kGross = "FT: remote mod time is greater than local mod time; assuming gross changes";

// Opens the file for a synchronisation; on failure the transfer fails (or,
// for a file tolerated to have changed, only a warning), FT_SYNC_END ends
// the entry and null is returned.
VfsFile* openForSync(FtTransaction* t, FtSession* session, Vfs* fs, const char* path,
                     const char* name, const char* shown, struct stat* st) {
    VfsFile* raw = nullptr;
    // The walk's paths already carry the chroot prefix: adjusting them again
    // would name another file.
    int rc = ftOpenEntry(fs, path, name == nullptr, st, &raw);
    if (rc == 0) return raw;
    if (rc == -1) {
        session->transcriptf("Error: %s\n    Unable to open file\n", shown);
        session->setErrorFromFs(fs);
        session->fail("Unable to open file: %s", path);
        session->reportError(t);
    } else {
        session->transcriptf("Warning: %s\n    File changed while being transferred.\n", shown);
        if (!t->tolerateChanges) {
            session->transcriptf("Error: %s\n    File changed while being transferred.\n", shown);
            session->fail("File changed during copy: %s", shown);
            session->reportError(t);
        }
    }
    session->out->writeCmd(FT_SYNC_END);
    return nullptr;
}

}  // namespace

int FtTransaction::syncFileAlg1(FtSession* session, Ft* ft, Vfs* fs, const char* path,
                                const char* name, const char* shortName, struct stat* st, int,
                                long long indexSize, long long indexTime) {
    const char* shown = name != nullptr ? name : shortName;
    StreamMessage* out = session->out;
    if (grosslyChanged(st, indexSize, indexTime)) {
        log(_debug_ft, 2, 0, 0, "%s", kGross);
        out->writeCmd(FT_SYNC_END);
        return -2;
    }
    FilePtr file(openForSync(this, session, fs, path, name, shown, st));
    if (!file) return 0;

    const long long size = static_cast<long long>(st->st_size);
    const int length = size < kDigestPrefix ? static_cast<int>(size) : kDigestPrefix;
    log(_debug_ft, 2, 0, 0, "FT: send FT_SYNC_FIND_MD5 (ofs = %lld, len = %d)", 0LL, length);
    out->writeCmd(FT_SYNC_FIND_MD5);
    out->writeInt64(0);
    out->writeInt32(length);
    // The reply is awaited on another thread's word: the request must be out.
    out->flush();

    char local[33];
    if (file->md5sum(length, local) != 0) {
        // The reply is not wanted: one already held is let go, one still to
        // come is dropped by the reader; either way the next file's request
        // never takes it for its answer.
        session->md5Block.lock();
        if (session->md5ReplyReady) {
            session->unblockReply();
        } else {
            session->md5Abandoned++;
            session->md5Block.unlock();
        }
        out->writeCmd(FT_SYNC_END);
        return -2;
    }

    log(_debug_ft, 2, 0, 0, "FT: waiting for FT_SYNC_FIND_MD5_COMPLETE");
    session->md5Block.lock();
    struct timespec deadline = CondBlock::deadlineIn(ftScaledMs(kDigestWaitMs));
    while (!session->md5ReplyReady && !session->isFailed() && !session->readerEnded.load() &&
           !ft->canceled.load()) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left =
            (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000LL;
        if (left <= 0) break;
        session->md5Block.wait(static_cast<int>(left < kWaitSliceMs ? left : kWaitSliceMs));
    }
    bool haveReply = session->md5ReplyReady;
    int status = session->md5ReplyStatus;
    std::string remote = session->md5ReplyText != nullptr ? session->md5ReplyText : "";
    bool remoteHasText = session->md5ReplyText != nullptr;
    // A reply that has not come by now belongs to nobody: counted, so the
    // reader drops it when it arrives.
    if (!haveReply) session->md5Abandoned++;
    session->unblockReply();
    log(_debug_ft, 2, 0, 0, "FT: -waiting for FT_SYNC_FIND_MD5_COMPLETE");

    if (!haveReply || status != 0) {
        out->writeCmd(FT_SYNC_END);
        return -2;
    }
    log(_debug_ft, 2, 0, 0, "FT: remote md(%s); local md(%s)",
        remoteHasText ? remote.c_str() : "null", local);
    if (!remoteHasText || remote != local) {
        out->writeCmd(FT_SYNC_END);
        log(_debug_ft, 2, 0, 0, "FT: too many changes; doing full xfer");
        return -2;
    }

    log(_debug_ft, 2, 0, 0, "FT: MD ok; continuing with sync");
    if (size > indexSize) {
        // Without the new stretch the destination keeps its old copy: a seek
        // or a stretch that fails is no copy (a whole file follows instead).
        if (indexSize < 0 || file->seek(indexSize) != 0) {
            out->writeCmd(FT_SYNC_END);
            return -2;
        }
        ft->totalSize -= indexSize;
        if (deflateOut(session, ft, fs, file.get(), indexSize, size - indexSize, path, name,
                       shortName) != 0) {
            out->writeCmd(FT_SYNC_END);
            file.reset();
            if (session->isFailed()) return 0;
            return -2;
        }
    }
    log(_debug_ft, 2, 0, 0, "FT: sending command zero to terminate sync");
    out->writeCmd(FT_SYNC_END);
    file.reset();

    if (ft->canceled.load()) {
        session->transcriptf("Error: %s\n    File was not completed due to cancel\n", shown);
        session->fail("File not copied due to cancel: %s", shown);
        session->reportError(this);
        return 0;
    }
    char when[64], sizeText[32];
    ftFileTime(st->st_mtime, when, sizeof when);
    s_format_number(sizeText, sizeof sizeText, size);
    session->transcriptf("%s %19s %s\n", when, sizeText, shown);
    session->filesCopied++;
    return 0;
}

int ftBlockSize(long long size) {
    long long root = size > 0 ? static_cast<long long>(sqrtl(static_cast<long double>(size))) : 0;
    // The floating root may be one off either way for large sizes.
    while (root > 0 && root * root > size) root--;
    while ((root + 1) * (root + 1) <= size) root++;
    if (root < 1024) return 1024;
    if (root > 262144) return 262144;
    return static_cast<int>((root + 63) / 64 * 64);
}

int FtTransaction::syncFileAlg2(FtSession* session, Ft*, Vfs* fs, const char* path,
                                const char* name, const char* shortName, struct stat* st, int,
                                long long indexSize, long long indexTime) {
    const char* shown = name != nullptr ? name : shortName;
    StreamMessage* out = session->out;
    if (grosslyChanged(st, indexSize, indexTime)) {
        if (_debug_ft != 0) log(0, "%s", kGross);
        out->writeCmd(FT_SYNC_END);
        return -2;
    }
    FilePtr file(openForSync(this, session, fs, path, name, shown, st));
    if (!file) return 0;

    int blockSize = ftBlockSize(static_cast<long long>(st->st_size));
    if (_debug_ft != 0) log(0, "FT: Computed blocksize = %d", blockSize);
    // Nothing on this side would carry the block exchange past its opening
    // request, and a receiver left with that request keeps its stale copy:
    // the synchronisation gives up here and the whole file follows.
    log(_debug_ft, 2, 0, 0, "FT: block synchronisation not carried on; doing full xfer");
    out->writeCmd(FT_SYNC_END);
    return -2;
}
