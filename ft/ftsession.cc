/*
 * Carries on one push transfer's conversation with its receiver: the sending thread writes
 * commands to `out` and sleeps in waitForReply or waitForIndex, while runReadThread decodes reply
 * codes from `in`, stores their values and sets the flag being waited for. The threads meet under
 * replyBlock, and for append digests under md5Block; the two blocks are taken one after the other,
 * not nested. sendOpening must come before any other command, because it chooses `protocol`, which
 * writeCode and the end-of-stream rule depend on. sendQuit comes last and settles with the reader
 * which thread answers the receiver's FT_QUIT_ACK. Failures from either thread end in `failed`,
 * which every wait tests.
 */
#include "ft/ftsession.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "coms/principal.h"
#include "coms/streamconn.h"
#include "coms/streammessage.h"
#include "dir/asset.h"
#include "dir/endpoint.h"
#include "dir/timescale.h"
#include "ft/fmatch.h"
#include "ft/ftprotocol.h"
#include "object/textcopy.h"
#include "runtime/log.h"
#include "runtime/sysutil.h"
#include "runtime/vfs.h"

int ftScaledMs(int ms) { return static_cast<int>(dirScaledMs(ms)); }

namespace {

// The transcript lists what was sent where: never written through a link
// planted at its path, and not readable by everyone.
FILE* openTranscript(const char* path) {
    if (path == nullptr) return nullptr;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        log(_debug_ft, 4, errno, 0, "FT: cannot open transcript %s", path);
        return nullptr;
    }
    FILE* f = fdopen(fd, "w");
    // The descriptor passes to the stream only when fdopen succeeds, and fclose then closes both.
    // On failure it still belongs to this function and is closed here.
    if (f == nullptr) {
        log(_debug_ft, 4, errno, 0, "FT: cannot open transcript %s", path);
        ::close(fd);
    }
    return f;
}

// The text after the last "/", else after the last "\\", else all of it.
const char* baseName(const char* source) {
    // The slash is tried first over the whole text, so "a/b\c" gives "b\c" and "d\e" gives "e". A
    // source ending in "/" gives an empty name, not null.
    if (source == nullptr) return nullptr;
    const char* slash = strrchr(source, '/');
    if (slash != nullptr) return slash + 1;
    const char* back = strrchr(source, '\\');
    return back != nullptr ? back + 1 : source;
}

// The result is cut to size - 1 characters and ends in a NUL; a null text becomes an empty one.
void copyCut(char* field, size_t size, const char* text) {
    snprintf(field, size, "%s", text != nullptr ? text : "");
}

}  // namespace

// The streams, connection and listener start out null. `in` must be set before the reader thread
// starts, as runReadThread uses it at once.
FtSession::FtSession(Ft* job, const char* transcriptPath)
    : ft(job), transcript(openTranscript(transcriptPath)), startTime(time(nullptr)) {}

// No lock is taken here, so the reader thread must have ended before: it writes to the transcript,
// the index and these texts.
FtSession::~FtSession() {
    if (transcript != nullptr) fclose(transcript);
    freeIndex();
    free(md5ReplyText);
    free(errorSource);
    free(errorDestination);
}

// Leaves `detail` and the error paths as they are, so a detail set by setErrorFromFs stays beside
// the new message. The text is formatted under replyBlock because the other thread may be copying
// or writing it.
void FtSession::fail(const char* format, ...) {
    replyBlock.lock();
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    failed.store(true, std::memory_order_release);
    replyBlock.broadcast();
    replyBlock.unlock();
}

void FtSession::failFromPeer(const char* text, const char* detailText, const char* source,
                             const char* destination) {
    replyBlock.lock();
    // Testing and filling under one lock makes the first failure win. When FT_ERROR is followed by
    // the end of the stream, the receiver's own reason stays and the stream error is dropped.
    if (!failed.load(std::memory_order_acquire)) {
        copyCut(message, sizeof message, text);
        copyCut(detail, sizeof detail, detailText);
        free(errorSource);
        free(errorDestination);
        errorSource = copyText(source);
        errorDestination = copyText(destination);
        failed.store(true, std::memory_order_release);
    }
    replyBlock.broadcast();
    replyBlock.unlock();
}

// Fills only `detail` and does not mark the transfer failed; that takes a separate call. The error
// number is fetched first, before other work could change it.
void FtSession::setErrorFromFs(Vfs* fs) {
    int err = fs->getLastError();
    char text[132];
    s_strerror(err, text, sizeof text);
    replyBlock.lock();
    snprintf(detail, sizeof detail, "(%d) %s", err, text);
    replyBlock.unlock();
}

// The texts are copied under the lock and the listener is called after it is released, so a slow
// listener does not hold up the reader, and one that calls back into the session does not meet a
// held lock.
void FtSession::reportError(const FtTransaction* transaction) {
    if (listener == nullptr) return;
    char m[kMessageSize];
    char d[kDetailSize];
    replyBlock.lock();
    memcpy(m, message, sizeof m);
    memcpy(d, detail, sizeof d);
    replyBlock.unlock();
    listener->error(transaction != nullptr ? transaction->source : nullptr,
                    transaction != nullptr ? transaction->destination : nullptr, m, d);
}

void FtSession::failureTexts(std::string& messageText, std::string& detailText) {
    replyBlock.lock();
    messageText = message;
    detailText = detail;
    replyBlock.unlock();
}

void FtSession::clearDetail() {
    replyBlock.lock();
    detail[0] = 0;
    replyBlock.unlock();
}

// The reader changes the count at FT_ACK_COMPLETE and FT_UPDATE, so it is read under the same
// lock.
long long FtSession::currentBytesDone() {
    replyBlock.lock();
    long long done = bytesDone;
    replyBlock.unlock();
    return done;
}

void FtSession::writeCode(int code) {
    if (protocol == 2)
        out->writeCmd(code);
    else
        out->writeInt32(code);
}

// The caller must hold md5Block and has lost it on return, so it must lock again before it looks
// at the reply fields. Clearing md5ReplyReady here keeps the next file from taking this answer for
// its own.
void FtSession::unblockReply() {
    md5ReplyStatus = -1;
    md5ReplyReady = false;
    free(md5ReplyText);
    md5ReplyText = nullptr;
    md5Block.unlock();
}

void FtSession::transcriptf(const char* format, ...) {
    if (transcript == nullptr) return;
    va_list args;
    va_start(args, format);
    // One call per line: the stream's own lock keeps the two threads' lines whole.
    vfprintf(transcript, format, args);
    va_end(args);
}

void FtSession::flushTranscript() {
    if (transcript != nullptr) fflush(transcript);
}

// --- steps of the run (sending thread)

int FtSession::sendOpening(const Principal* principal, const Asset* asset,
                           const Endpoint* endpoint) {
    // A null asset, or one below FT_PROTOCOL2_MIN_VERSION, gets the first form. Each branch sets
    // `protocol` before it writes, and later commands follow that choice.
    if (asset != nullptr && asset->getVantrelVersion() >= FT_PROTOCOL2_MIN_VERSION) {
        protocol = 2;
        out->writeInt32(2);
        out->writeObject(97, principal);
        out->writeInt32(1);
        out->writeObject(Endpoint::kObjectId, endpoint);
    } else {
        protocol = 1;
        out->writeInt32(1);
        // With no principal, null strings are still written, so the receiver finds the same number
        // of values in the stream.
        out->writeString(principal != nullptr ? principal->getDomain() : nullptr);
        out->writeString(principal != nullptr ? principal->getPrincipalString() : nullptr);
    }
    return protocol;
}

// The receiver reads these values by position: code, destination path, flag, the source's last
// name part, text. For the source "/data/a.txt" the name sent is "a.txt".
void FtSession::sendRecvStart(const FtTransaction* t, bool directory) {
    int code = t->contentsOnly && directory ? FT_RECV_START2 : FT_RECV_START;
    log(_debug_ft, 2, 0, 0, "%s",
        code == FT_RECV_START2 ? "FT: send FT_RECV_START2" : "FT: send FT_RECV_START");
    writeCode(code);
    out->writeString(t->destination);
    out->writeBool(t->recvStartFlag);
    out->writeString(baseName(t->source));
    out->writeString(t->recvStartText);
}

// Entries still unseen after the transaction's files were handled are the ones the source lacks,
// so this must run after the entries found on the source have been marked seen. A failure or a
// cancel stops it between two entries.
void FtSession::removeNotOnSource(FtTransaction* t) {
    transcriptf("\nRemoving files not found on source...\n");
    _IndexEntry* e = index;
    while (e != nullptr && !isFailed() && !ft->canceled.load()) {
        const char* name = e->name != nullptr ? e->name : "";
        if (e->seen || strcmp(name, "lost+found") == 0 ||
            fmatch(name, e->type == FT_INDEX_DIR, t->filters) == PAT_PROTECT) {
            e = e->next;
            continue;
        }
        log(_debug_ft, 2, 0, 0, "FT: send FT_REMOVE");
        // Index names are relative to the destination, so entry "old/a" under "/srv" is sent as
        // "/srv/old/a".
        std::string target = std::string(t->destination != nullptr ? t->destination : "") + "/" +
                             name;
        writeCode(FT_REMOVE);
        out->writeString(target.c_str());
        transcriptf("    %s\n", name);
        flushTranscript();
        _IndexEntry* next = e->next;
        if (e->type == FT_INDEX_DIR) {
            // The receiver removes the whole tree: its children are not sent.
            size_t len = strlen(name);
            // This relies on the list keeping a directory's descendants directly behind it. After
            // "old", the entries "old/a" and "old/b/c" are passed over, while "old-2" ends the
            // loop because its character at position 3 is "-" and not "/".
            while (next != nullptr && next->name != nullptr &&
                   strncmp(next->name, name, len) == 0 && next->name[len] == '/') {
                log(_debug_ft, 2, 0, 0, "%s in %s -- skipped", next->name, name);
                next = next->next;
            }
        }
        e = next;
    }
}

void FtSession::writeSummary(long long elapsed) {
    if (transcript == nullptr) return;
    flushTranscript();
    char n[32];
    transcriptf("\n-----\n");
    // The hours are not wrapped at a day: 3725 seconds print as 1:02:05 and 90000 as 25:00:00.
    transcriptf("            Elapsed Time: %d:%02d:%02d (seconds)\n",
                static_cast<int>(elapsed / 3600), static_cast<int>(elapsed / 60 % 60),
                static_cast<int>(elapsed % 60));
    transcriptf("            Transactions: %d\n", transactionCount);
    // The buffer `n` is shared by the lines below; this works because each call formats a single
    // number and prints it before the next one.
    transcriptf("      Total Files Copied: %s\n", s_format_number(n, sizeof n, filesCopied));
    if (removeFailures > 0)
        transcriptf("        Unable to Remove: %s\n", s_format_number(n, sizeof n, removeFailures));
    if (filesSkipped > 0) {
        // The sum is made in double so that large counts cannot overflow an int, and it is above
        // zero here. With 5 skipped and 15 copied the share is 25.00%.
        double share = 100.0 * filesSkipped / (static_cast<double>(filesSkipped) + filesCopied);
        transcriptf("     Total Files Skipped: %s (%3.2f%%)\n",
                    s_format_number(n, sizeof n, filesSkipped), share);
    }
    transcriptf("        Total Bytes Read: %s\n", s_format_number(n, sizeof n, bytesRead));
    transcriptf(" Total Bytes Transmitted: %s\n", s_format_number(n, sizeof n, bytesSent));
    // Data that grew in transit counts as no saving instead of a negative one. Reading 1000 bytes
    // and sending 250 gives 75.00%; the small addend in the divisor keeps a run that read nothing
    // at 0.00%.
    double saved = static_cast<double>(std::max(bytesRead - bytesSent, 0LL));
    transcriptf("             Compression: %3.2f%%\n", 100.0 * saved / (bytesRead + 0.0001));
    flushTranscript();
}

// --- waits (sending thread)

namespace {

const char kStreamError[] = "Unexpected protocol error reading from stream";
const char kIndexError[] = "Protocol error receiving index";
const char kWriteTimeoutError[] = "Timed out writing to the receiver";

}  // namespace

namespace {

const char kTimeoutError[] = "Timed out waiting for the receiver";
// Waits are cut in slices this long, so a cancel is seen promptly.
constexpr int kSliceMs = 100;

// The monotonic clock keeps a change of the system time from shortening or stretching a wait.
long long nowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

// Takes the starting values that waitSlice later subtracts from. A negative unsentBytes counts as
// nothing in flight, and drainedAt stays -1 until the first slice finds the queue empty.
FtSession::WaitClock FtSession::startWait() {
    WaitClock c;
    c.limit = ftScaledMs(kFtReplyTimeoutMs);
    c.windowStart = nowMs();
    c.queuedAtWindow = connection != nullptr ? std::max(0LL, connection->unsentBytes()) : 0;
    c.recordsAtWindow = indexRecords.load();
    c.digestedAtWindow = indexDigestedBytes.load();
    return c;
}

bool FtSession::waitSlice(WaitClock& c, bool forIndex) {
    long long now = nowMs();
    // Without a socket nothing is in flight any more.
    long long queued = connection != nullptr ? std::max(0LL, connection->unsentBytes()) : 0;
    // drainedAt keeps the moment the queue was first seen empty and is dropped as soon as bytes
    // are in flight again. The awaited reply's own time limit runs from that moment.
    if (queued > 0)
        c.drainedAt = -1;
    else if (c.drainedAt < 0)
        c.drainedAt = now;
    long long deadline = c.windowStart + c.limit;
    // For a reply wait the earlier limit counts: the end of the window, or the full limit after
    // the queue ran empty. The index wait has no such second limit, since records keep arriving.
    if (!forIndex && c.drainedAt >= 0) deadline = std::min(deadline, c.drainedAt + c.limit);
    if (now >= deadline) {
        // Once the queue has been empty for the whole limit, the reply is overdue and no new
        // window is granted. This also means a window renewed below has some time left in it.
        if (!forIndex && c.drainedAt >= 0 && now >= c.drainedAt + c.limit) return false;
        // The window is over: kept when the receiver took enough of what was
        // in flight (or all of it, and then it has the reply's own bound),
        // or sent enough of the index.
        long long taken = c.queuedAtWindow - queued;
        // Bytes times 1000 are compared with a rate per second times milliseconds, which avoids a
        // division. With a limit of 90000 ms the receiver must take 1024 * 90000 / 1000 = 92,160
        // bytes in the window. An index wait is also kept by 1000 records, or by 94,371,840
        // digested bytes.
        bool kept =
            (queued == 0 && !forIndex) || taken * 1000 >= kFtMinimumRate * c.limit ||
            (forIndex && (indexRecords.load() - c.recordsAtWindow >= kFtIndexMinimumRecords ||
                          indexDigestedBytes.load() - c.digestedAtWindow >=
                              kFtMinimumDigestRate * c.limit / 1000));
        if (!kept) return false;
        // The next window is measured from the present counts, so progress in one window earns
        // nothing for a later one.
        c.windowStart = now;
        c.queuedAtWindow = queued;
        c.recordsAtWindow = indexRecords.load();
        c.digestedAtWindow = indexDigestedBytes.load();
        deadline = now + c.limit;
        if (!forIndex && c.drainedAt >= 0) deadline = std::min(deadline, c.drainedAt + c.limit);
    }
    // True says only that time is left, not that anything arrived: the wait may end by a broadcast
    // or by the slice running out. The caller's loop tests its own conditions again.
    replyBlock.wait(static_cast<int>(std::min<long long>(deadline - now, kSliceMs)));
    return true;
}

void FtSession::heard() { lastHeardMs.store(nowMs(), std::memory_order_relaxed); }

// `flag` must be one of the session's flags guarded by replyBlock, and replyBlock must not be held
// on entry. The flag is tested before the first sleep, so a reply that came early is not missed.
bool FtSession::waitForReply(bool* flag) {
    // What was written is on its way before the receiver is waited for.
    if (out != nullptr) out->flush();
    WaitClock clock = startWait();
    bool timedOut = false;
    bool cancelled = false;
    replyBlock.lock();
    while (!*flag && !quitAcknowledged && !isFailed() && !readerEnded.load()) {
        if (ft != nullptr && ft->canceled.load()) {
            cancelled = true;
            break;
        }
        if (!waitSlice(clock, false)) {
            timedOut = true;
            break;
        }
    }
    // The flag itself decides, not the reason the loop ended: a reply that arrived together with a
    // failure or the reader's end still counts as received. It is cleared under the same lock, so
    // the next wait needs a new reply.
    bool got = *flag;
    // FT_QUIT_ACK answers FT_QUIT, which comes after every wait: one that
    // ends a wait means the receiver closed the session without the reply.
    bool lost = !got && !isFailed() && !cancelled;
    *flag = false;
    replyBlock.unlock();
    // failFromPeer takes replyBlock itself, hence the call after the unlock. It also keeps an
    // earlier failure that slipped in between.
    if (lost) failFromPeer(timedOut ? kTimeoutError : kStreamError, nullptr, nullptr, nullptr);
    return got;
}

// Unlike a reply flag, indexComplete is not cleared here; writeLocalIndex does that once the index
// has been used.
void FtSession::waitForIndex() {
    if (out != nullptr) out->flush();
    WaitClock clock = startWait();
    bool timedOut = false;
    replyBlock.lock();
    while (!indexComplete.load() && !isFailed() && !readerEnded.load()) {
        if (ft != nullptr && ft->canceled.load()) break;
        if (!waitSlice(clock, true)) {
            timedOut = true;
            break;
        }
    }
    replyBlock.unlock();
    // An index completed just before the reader ended or the time ran out is accepted, so
    // completion is tested again instead of trusting how the loop ended.
    if (!indexComplete.load() && !isFailed() && !(ft != nullptr && ft->canceled.load()))
        failFromPeer(timedOut ? kTimeoutError : kStreamError, nullptr, nullptr, nullptr);
}

// --- the reader (reader thread)

namespace {

// Sets a reply flag as the sender expects it: under replyBlock, with a wake-up.
void setFlag(CondBlock& block, bool& flag) {
    block.lock();
    flag = true;
    block.broadcast();
    block.unlock();
}

}  // namespace

// Each case must consume exactly the values its reply carries, or the next value would be taken
// for a code. A `break` inside a case leaves the switch alone, and every way out of this method
// goes through endReader, without which a sleeping sender would not learn that the reader is gone.
void FtSession::runReadThread() {
    int code = 0;
    while (in->readInt32(code) == 0) {
        heard();
        switch (code) {
            case FT_ACK_COMPLETE: {
                log(_debug_ft, 2, 0, 0, "FT: recv FT_ACK_COMPLETE");
                long long done = 0;
                // A damaged acknowledgement is no acknowledgement: the reader
                // ends next and the wait fails instead of taking it for one.
                if (in->readInt64(done) != 0) break;
                replyBlock.lock();
                bytesDone = done;
                // The count is stored before the flag and under the same lock, so a sender woken
                // by the acknowledgement reads the matching bytesDone.
                ackComplete = true;
                replyBlock.broadcast();
                replyBlock.unlock();
                break;
            }
            case FT_ERROR: {
                log(_debug_ft, 2, 0, 0, "FT: recv FT_ERROR");
                // The strings start out null because the chained reads stop at the first failure;
                // those not reached are then null when they are released below. On the wire the
                // destination comes before the source, while failFromPeer takes the source first.
                char* dst = nullptr;
                char* src = nullptr;
                char* unused = nullptr;
                char* text = nullptr;
                char* why = nullptr;
                int unusedCode = 0;
                const size_t n = kFtMaxReplyText;
                bool ok = ftReadString(in, dst, n) == 0 && ftReadString(in, src, n) == 0 &&
                          ftReadString(in, unused, n) == 0 && ftReadString(in, text, n) == 0 &&
                          in->readInt32(unusedCode) == 0 && ftReadString(in, why, n) == 0;
                if (ok) {
                    log(_debug_ft, 2, 0, 0, "FT: recv reason was: %s", text ? text : "");
                    failFromPeer(text, why, src, dst);
                }
                MessageBase::freeString(dst);
                MessageBase::freeString(src);
                MessageBase::freeString(unused);
                MessageBase::freeString(text);
                MessageBase::freeString(why);
                break;
            }
            case FT_UPDATE: {
                log(_debug_ft, 2, 0, 0, "FT: recv FT_UPDATE");
                char* dst = nullptr;
                char* src = nullptr;
                char* name = nullptr;
                long long done = 0, a = 0, b = 0;
                const size_t n = kFtMaxReplyText;
                bool ok = ftReadString(in, dst, n) == 0 && ftReadString(in, src, n) == 0 &&
                          ftReadString(in, name, n) == 0 && in->readInt64(done) == 0 &&
                          in->readInt64(a) == 0 && in->readInt64(b) == 0;
                if (ok) {
                    // No flag is set and nobody is woken: progress reports do not end or prolong a
                    // reply wait. The listener is called after the unlock, so its time is not
                    // spent under the lock.
                    replyBlock.lock();
                    bytesDone = done;
                    replyBlock.unlock();
                    if (listener != nullptr)
                        listener->progress(src, dst, name, done, ft->totalSize, a, b);
                }
                MessageBase::freeString(dst);
                MessageBase::freeString(src);
                MessageBase::freeString(name);
                break;
            }
            case FT_INDEX_MARK:
            case FT_INDEX_MARK_MD5:
                if (code == FT_INDEX_MARK_MD5)
                    transcriptf("Destination replied: FT_INDEX_MARK_MD5\n");
                log(_debug_ft, 2, 0, 0, "FT: recv FT_INDEX_MARK");
                // The exchange tests and uses up the request in one step, so one request admits
                // one index and a second mark needs a new request.
                if (!indexRequested.exchange(false)) {
                    // What follows are index records, not replies: the reader
                    // stops rather than misread them.
                    log(_debug_ft, 4, 0, 0, "FT: index not requested");
                    failFromPeer(kIndexError, nullptr, nullptr, nullptr);
                    endReader();
                    return;
                }
                getIndex(code == FT_INDEX_MARK_MD5);
                break;
            case FT_OUTPUT: {
                log(_debug_ft, 2, 0, 0, "FT: recv FT_OUTPUT");
                char* text = nullptr;
                if (ftReadString(in, text, kFtMaxReplyText) == 0 && text != nullptr &&
                    transcript != nullptr) {
                    log(_debug_ft, 2, 0, 0, "FT: output is: %s", text);
                    // The receiver's text goes through "%s", so a percent sign in it is printed
                    // and not taken for a conversion.
                    transcriptf("%s", text);
                }
                MessageBase::freeString(text);
                break;
            }
            case FT_QUIT_ACK: {
                log(_debug_ft, 2, 0, 0, "FT: recv FT_QUIT_ACK");
                // quitSent is read and quitAckOwed set under one lock, and sendQuit does the
                // reverse under the same lock. So exactly one thread answers, and the two do not
                // write to `out` together.
                replyBlock.lock();
                quitAcknowledged = true;
                // The answer goes out here only once the sender has sent its
                // last value; before that the sender answers after FT_QUIT.
                bool answer = quitSent;
                if (!answer) quitAckOwed = true;
                replyBlock.broadcast();
                replyBlock.unlock();
                if (answer) {
                    log(_debug_ft, 2, 0, 0, "FT: send FT_QUIT_ACK");
                    out->writeCmd(FT_QUIT_ACK);
                    out->flush();
                }
                log(_debug_ft, 2, 0, 0, "FT: recv thread exits");
                endReader();
                return;
            }
            case FT_TRANSACTION_SYNC:
                log(_debug_ft, 2, 0, 0, "FT: recv FT_TRANSACTION_SYNC");
                setFlag(replyBlock, transactionSynced);
                break;
            case FT_MD5_SUMS: {
                // The whole list is read first and filed under replyBlock: the
                // sender drops retry entries once its wait is over, and a second
                // list must not write into entries being freed.
                // It holds no more pairs than names were asked for (none
                // when nothing was): a longer list is refused where it
                // passes the bound, before it is stored.
                replyBlock.lock();
                int asked = md5SumsAsked;
                replyBlock.unlock();
                std::vector<std::pair<char*, char*>> pairs;
                bool flood = false;
                // A null name ends the list, and so does a name or digest that cannot be read.
                for (;;) {
                    char* name = nullptr;
                    char* digest = nullptr;
                    if (ftReadString(in, name, kFtMaxName) != 0 || name == nullptr) break;
                    // With 2 names asked for, the third name is refused; with md5SumsAsked at -1
                    // the first one already is.
                    if (static_cast<long long>(pairs.size()) >= asked) {
                        MessageBase::freeString(name);
                        flood = true;
                        break;
                    }
                    // The name belongs to this loop until the pair is stored, so it is released
                    // here; stored pairs are released after filing or on refusal.
                    if (ftReadString(in, digest, kFtMaxDigest) != 0) {
                        MessageBase::freeString(name);
                        break;
                    }
                    pairs.emplace_back(name, digest);
                }
                if (flood) {
                    for (auto& [name, digest] : pairs) {
                        MessageBase::freeString(name);
                        MessageBase::freeString(digest);
                    }
                    log(_debug_ft, 4, 0, 0, "FT: digest list longer than asked for (%d)", asked);
                    failFromPeer("Protocol error: digest list longer than asked for", nullptr,
                                 nullptr, nullptr);
                    endReader();
                    return;
                }
                replyBlock.lock();
                // Uses up the request: another list with names in it is refused until the sender
                // asks again.
                md5SumsAsked = -1;
                if (FtTransaction* t = validating) {
                    for (auto& [name, digest] : pairs) {
                        // The search does not stop at a match, so retry entries sharing a name all
                        // get the digest. Names without an entry are ignored, and a null digest is
                        // filed as an empty text.
                        for (FtTransaction::RetryEntry* r = t->retries; r != nullptr; r = r->next) {
                            if (r->name == nullptr || strcmp(r->name, name) != 0) continue;
                            snprintf(r->remoteDigest, sizeof r->remoteDigest, "%s",
                                     digest != nullptr ? digest : "");
                        }
                    }
                }
                // Set after the digests are in place, so the sender wakes to a filled list. It is
                // set even when no transaction is validating, in which case the list is dropped.
                md5SumsReady = true;
                replyBlock.broadcast();
                replyBlock.unlock();
                for (auto& [name, digest] : pairs) {
                    MessageBase::freeString(name);
                    MessageBase::freeString(digest);
                }
                break;
            }
            case FT_FAIL: {
                log(_debug_ft, 2, 0, 0, "FT: recv FT_FAIL");
                char* reason = nullptr;
                ftReadString(in, reason, kFtMaxReplyText);
                log(_debug_ft, 2, 0, 0, "FT: recv reason was: %s", reason ? reason : "");
                // The transfer fails even when the reason is null or could not be read; the
                // message is then empty.
                failFromPeer(reason, nullptr, nullptr, nullptr);
                MessageBase::freeString(reason);
                break;
            }
            case FT_SYNC_FIND_MD5_REPLY: {
                log(_debug_ft, 2, 0, 0, "FT: recv FT_SYNC_FIND_MD5_REPLY");
                int status = 0;
                char* text = nullptr;
                bool ok = in->readInt32(status) == 0 && ftReadString(in, text, kFtMaxDigest) == 0;
                md5Block.lock();
                // Answers are matched to requests by order alone. After two abandoned requests the
                // next two replies are dropped and the third is held for the sender.
                if (md5Abandoned > 0) {
                    // The answer to a request its sender gave up on: taking it
                    // for the next file's answer would join the wrong prefix.
                    md5Abandoned--;
                    log(_debug_ft, 2, 0, 0, "FT: late FT_SYNC_FIND_MD5_REPLY dropped");
                    MessageBase::freeString(text);
                } else {
                    // An answer not yet released is replaced. The new text then belongs to the
                    // session, which frees it in unblockReply or the destructor.
                    free(md5ReplyText);
                    md5ReplyText = text;
                    // A reply that could not be read whole is handed over with status 1, so the
                    // digest wait ends at once instead of running out its time.
                    md5ReplyStatus = ok ? status : 1;
                    md5ReplyReady = true;
                    md5Block.broadcast();
                }
                md5Block.unlock();
                break;
            }
            // Nothing further is read for an unknown code, so a new reply that carries values
            // needs its own case here.
            default:
                break;
        }
    }
    log(_debug_ft, 2, 0, 0, "FT: recv read thread reads EOF");
    // In the first form the end of the stream ends the session, but only
    // after FT_QUIT: before it the receiver is gone, and the sender must
    // stop now rather than read and send the rest of the tree for nobody.
    replyBlock.lock();
    bool early = !quitStarted;
    replyBlock.unlock();
    // In protocol 2 the normal end is FT_QUIT_ACK, which returns above, so reaching this point is
    // a failure there even after FT_QUIT.
    if (protocol == 2 || early) {
        log(_debug_ft, 2, 0, 0, "Ft: failed to read command from stream");
        // A write that ran out of time dropped the stream: that is the cause.
        bool stalled = connection != nullptr && connection->timedOut() &&
                       !(ft != nullptr && ft->canceled.load());
        // failFromPeer keeps earlier texts, so a reason the receiver gave before closing is not
        // replaced.
        failFromPeer(stalled ? kWriteTimeoutError : kStreamError, nullptr, nullptr, nullptr);
    }
    endReader();
}

// Each block is locked for the store and broadcast, so a waiter that has just tested readerEnded
// and is about to sleep on that block cannot miss the wake-up. Setting the flag twice does no
// harm.
void FtSession::endReader() {
    replyBlock.lock();
    readerEnded.store(true);
    replyBlock.broadcast();
    replyBlock.unlock();
    md5Block.lock();
    readerEnded.store(true);
    md5Block.broadcast();
    md5Block.unlock();
}

void FtSession::sendQuit() {
    log(_debug_ft, 2, 0, 0, "FT: send FT_QUIT");
    // Must come before the write: a first-form receiver may close as soon as it reads FT_QUIT, and
    // the reader would otherwise take that end for a lost receiver.
    replyBlock.lock();
    quitStarted = true;
    replyBlock.unlock();
    writeCode(FT_QUIT);
    out->flush();
    // quitSent is set after the flush, because from then on the reader may write to `out`. A debt
    // noted earlier is collected in the same locked step and paid below by this thread.
    replyBlock.lock();
    quitSent = true;
    bool owed = quitAckOwed;
    quitAckOwed = false;
    replyBlock.unlock();
    if (owed) {
        // The receiver's FT_QUIT_ACK came early; its answer follows FT_QUIT.
        log(_debug_ft, 2, 0, 0, "FT: send FT_QUIT_ACK");
        out->writeCmd(FT_QUIT_ACK);
        out->flush();
    }
}

// Initialization is signalled first because runReadThread does not return until the reading is
// over.
void FtSessionReadThread::run() {
    setInitialized();
    _session->runReadThread();
}
