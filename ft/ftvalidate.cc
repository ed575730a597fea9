// Validation of a modified-only transaction: after its tree has gone out, the
// receiver's digests of the files the walk looked up are compared with the
// local ones, and each file that differs goes again, for up to five rounds.
//
// The reader files the digests of an FT_MD5_SUMS reply into `validating`'s
// retry entries while the sender waits for md5SumsReady; the sender changes
// the list (drops entries) only after that wait, and clears `validating`
// right after it, so that a reply that comes later finds no list. (That
// holds only while the reader files a reply whole under replyBlock.)

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>

#include "coms/streammessage.h"
#include "ft/blocksum.h"
#include "ft/ftprotocol.h"
#include "ft/ftrecords.h"
#include "ft/ftsession.h"
#include "object/textcopy.h"
#include "runtime/log.h"
#include "runtime/vfs.h"

namespace {

constexpr int kRounds = 5;
constexpr int kPauseMs = 10000;
constexpr char kChangedAfterRetries[] = "One or more files were changed after 5 retries";

void freeRetry(FtTransaction::RetryEntry* r) {
    free(r->path);
    free(r->name);
    delete r;
}

// The MD5 text of the file's first `size` bytes. VfsFile::md5sum counts in
// int; a larger file is summed here through its reads, so that it is checked
// as well instead of being dropped. 0, or -1.
int fileDigest(VfsFile* file, long long size, char* out) {
    if (size <= INT_MAX) return file->md5sum(static_cast<int>(size), out);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return -1;
    std::unique_ptr<char[]> buffer(new char[FT_FRAME_SIZE]);
    long long left = size;
    while (left > 0) {
        int n = file->read(buffer.get(), static_cast<int>(std::min<long long>(left, FT_FRAME_SIZE)));
        if (n < 0) return -1;
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n));
        left -= n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 16) return -1;
    md5_digestToString(digest, out);
    return 0;
}

// The pause before a round; a failure ends it early (the round is skipped
// then anyway).
void pause(FtSession* session) {
    struct timespec deadline = CondBlock::deadlineIn(ftScaledMs(kPauseMs));
    session->replyBlock.lock();
    while (!session->isFailed() && !session->readerEnded.load() &&
           !session->ft->canceled.load()) {
        // Slices, so a cancel ends the pause promptly.
        struct timespec slice = CondBlock::deadlineIn(100);
        bool sliceFirst = slice.tv_sec < deadline.tv_sec ||
                          (slice.tv_sec == deadline.tv_sec && slice.tv_nsec < deadline.tv_nsec);
        if (!session->replyBlock.waitUntil(sliceFirst ? slice : deadline)) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > deadline.tv_sec ||
                (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
                break;
        }
    }
    session->replyBlock.unlock();
}

}  // namespace

void FtTransaction::addRetry(const char* path, const char* name, int algorithm) {
    auto* r = new RetryEntry();
    r->path = copyText(path);
    r->name = copyText(name);
    r->algorithm = algorithm;
    if (retriesLast != nullptr)
        retriesLast->next = r;
    else
        retries = r;
    retriesLast = r;
}

void FtTransaction::requestRetryCksums(FtSession* session, Ft*, Vfs*) {
    int asked = 0;
    for (RetryEntry* r = retries; r != nullptr; r = r->next) asked++;
    // Set before the request leaves: the answer may come at once.
    session->replyBlock.lock();
    session->md5SumsAsked = asked;
    session->replyBlock.unlock();
    session->out->writeInt32(FT_GET_MD5_SUMS);
    for (RetryEntry* r = retries; r != nullptr; r = r->next) session->out->writeString(r->name);
    session->out->writeString(nullptr);
}

void FtTransaction::addRemoteCksum(char* name, char* digest) {
    if (name != nullptr) {
        for (RetryEntry* r = retries; r != nullptr; r = r->next) {
            if (r->name != nullptr && strcmp(r->name, name) == 0)
                snprintf(r->remoteDigest, sizeof r->remoteDigest, "%s",
                         digest != nullptr ? digest : "");
        }
    }
    free(name);
    free(digest);
}

void FtTransaction::runRetries(FtSession* session, Ft* ft, Vfs* fs) {
    // Files sent again go without index lookup and register nothing new; the
    // rest of the transaction sees both options off.
    validate = false;
    modifiedOnly = false;
    if (session->isFailed()) return;

    RetryEntry* prev = nullptr;
    for (RetryEntry* r = retries; r != nullptr && !ft->canceled.load();) {
        bool keep = false;
        struct stat st;
        // The path was adjusted for the chroot when the walk built it, so it
        // is opened as it is: adjusting it again would name another file.
        if (fs->stat(r->path, &st, false) == 0 && S_ISREG(st.st_mode)) {
            VfsFile* raw = nullptr;
            if (fs->open(r->path, &raw, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, false) == 0) {
                std::unique_ptr<VfsFile> file(raw);
                if (fileDigest(file.get(), st.st_size, r->localDigest) == 0) {
                    const char* shown = r->name != nullptr ? r->name : "";
                    if (memcmp(r->localDigest, r->remoteDigest, sizeof r->localDigest) != 0) {
                        session->transcriptf("src: %s dst: %s %s (invalid MD5)\n", r->localDigest,
                                             r->remoteDigest, shown);
                        copyFile(session, ft, fs, r->path, r->name, &st, r->algorithm);
                        keep = true;
                    } else {
                        session->transcriptf("src: %s dst: %s %s (OK)\n", r->localDigest,
                                             r->remoteDigest, shown);
                    }
                }
                file->close();
            }
        }
        // A file that vanished or cannot be read or summed leaves the list
        // without a word, as one that matched does.
        RetryEntry* next = r->next;
        if (keep) {
            prev = r;
        } else {
            if (prev != nullptr)
                prev->next = next;
            else
                retries = next;
            if (retriesLast == r) retriesLast = prev;
            freeRetry(r);
        }
        r = next;
        if (session->isFailed()) break;
    }
}

void FtTransaction::runValidation(FtSession* session, Ft* ft, Vfs* fs) {
    for (int round = 0; !session->isFailed() && round < kRounds && retries != nullptr; round++) {
        session->flushTranscript();
        session->transcriptf("\nWaiting 10 seconds before validation...\n");
        session->flushTranscript();
        pause(session);
        if (!ft->canceled.load() && !session->isFailed()) {
            session->replyBlock.lock();
            session->validating = this;
            session->replyBlock.unlock();
            session->transcriptf("Requesting MD5 sums from remote...\n");
            session->flushTranscript();
            requestRetryCksums(session, ft, fs);
            session->waitForReply(&session->md5SumsReady);
            // A reply that comes after this one (a receiver that answers
            // twice) must not reach the list while entries are dropped.
            session->replyBlock.lock();
            session->validating = nullptr;
            session->replyBlock.unlock();
            session->transcriptf("Validating files list...\n");
            session->flushTranscript();
            runRetries(session, ft, fs);
        }
        if (ft->canceled.load()) break;
    }
    if (!ft->canceled.load() && !session->isFailed() && retries != nullptr) {
        session->replyBlock.lock();
        session->detail[0] = '\0';
        session->replyBlock.unlock();
        session->fail("%s", kChangedAfterRetries);
    }
}
