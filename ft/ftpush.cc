/*
 * Runs one file-transfer session from the sending side. A first pass expands every source path and
 * adds up the bytes to send; the session refuses to start until that pass has succeeded. The
 * calling thread then connects and writes each transaction to the stream, while a reader thread
 * takes in the receiver's replies, and the two meet in the session object. Local indexes are put
 * in place and moved sources deleted only after the receiver has acknowledged the quit, so an
 * interrupted session can be run again.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>

#include "coms/comserror.h"
#include "coms/principal.h"
#include "coms/streamconn.h"
#include "dir/asset.h"
#include "dir/endpoint.h"
#include "ft/fmatch.h"
#include "ft/ftprotocol.h"
#include "ft/ftrecords.h"
#include "ft/ftsession.h"
#include "object/textcopy.h"
#include "runtime/log.h"
#include "runtime/sysutil.h"
#include "runtime/vfs.h"

namespace {

// Size of the stack buffers for expanded and jail-adjusted paths.
constexpr int kPathSize = 4096;

bool isDirectory(const struct stat& st) { return S_ISDIR(st.st_mode); }

}  // namespace

// --- measuring

void Ft::setErrorFromFs(Vfs* fs) {
    // The error number is fetched before anything else is called, then shown as "(number) text" in
    // detail; message is left to the caller.
    int err = fs->getLastError();
    char text[132];
    s_strerror(err, text, sizeof text);
    // The field is shorter than the longest text: it is cut to fit.
    if (snprintf(detail, sizeof detail, "(%d) %s", err, text) >= static_cast<int>(sizeof detail))
        detail[sizeof detail - 1] = 0;
}

// Measures all transactions and stops at the first failure, leaving its reason in message and
// detail. totalSize is added to and not reset here. The listener may be null; on success it gets 0
// bytes done out of totalSize.
void Ft::preCopy(FtListener* listener) {
    for (FtTransaction* t = transactions; t != nullptr && !preCopyFailed; t = t->next) {
        char expanded[kPathSize];
        if (t->source == nullptr ||
            fileSystem->expandSpecialDirectory(t->source, expanded, sizeof expanded) != 0) {
            snprintf(message, sizeof message, "Unable to expand special src");
            preCopyFailed = true;
            break;
        }
        // The expanded text sits in a local array, so the old string can be freed before the copy
        // is made. From here on the transaction holds the expanded path, which the later copy and
        // the removal of moved sources use.
        free(t->source);
        t->source = copyText(expanded);
        char adjusted[kPathSize];
        // Only the file system calls use the adjusted path; t->source keeps the path as seen
        // without the jail.
        const char* path = fileSystem->adjustForChroot(adjusted, sizeof adjusted, t->source);
        if (path == nullptr) {
            // A path that does not fit under the jail is not measured cut short.
            snprintf(message, sizeof message, "Unable to stat: %s [1]", t->source);
            setErrorFromFs(fileSystem);
            preCopyFailed = true;
            break;
        }
        // The root has the empty name, so its children are matched as "/a" and "/sub/b", relative
        // to the source and with a leading slash.
        preview(t, "", path);
    }
    if (!preCopyFailed) {
        preCopyDone = true;
        if (listener != nullptr) listener->done(nullptr, nullptr, 0, totalSize);
    } else if (listener != nullptr) {
        listener->error(nullptr, nullptr, message, detail);
    }
}

// Adds the size of path, and of everything below it, to totalSize by recursion. For a directory
// holding a (100 bytes) and sub/b (50 bytes) it adds 150. Failure is passed up through
// preCopyFailed, which ends the loops of all outer levels.
void Ft::preview(FtTransaction* transaction, const char* name, const char* path) {
    log(_debug_ft, 2, 0, 0, "preview: %s, (%s)", name, path);
    struct stat st;
    if (fileSystem->lstat(path, &st, false) != 0) {
        snprintf(message, sizeof message, "Unable to stat: %s [1]", path);
        setErrorFromFs(fileSystem);
        preCopyFailed = true;
        return;
    }
    // The filters are asked before a directory is opened, so an excluded directory drops its whole
    // subtree from the total.
    if (fmatch(name, isDirectory(st), transaction->filters) == PAT_EXCLUDE) {
        log(_debug_ft, 2, 0, 0, "Excluded: %s", path);
        return;
    }
    // The entry was examined with lstat, so a symbolic link is neither a regular file nor a
    // directory here: it adds nothing and is not followed.
    if (S_ISREG(st.st_mode)) totalSize += st.st_size;
    if (!S_ISDIR(st.st_mode)) return;
    VfsDirectory* dir = nullptr;
    if (fileSystem->opendir(path, &dir, false) != 0 || dir == nullptr) {
        snprintf(message, sizeof message, "Unable to open directory: %s", path);
        setErrorFromFs(fileSystem);
        preCopyFailed = true;
        return;
    }
    // Closes the listing on every way out. One listing stays open per level while the recursion
    // goes down.
    std::unique_ptr<VfsDirectory> listing(dir);
    const char* entry;
    // Cancel is looked at before each entry, so a large tree can be abandoned midway without being
    // marked as failed.
    while (!canceled.load() && !preCopyFailed && (entry = listing->readNext()) != nullptr) {
        if (strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0) continue;
        std::string childName = std::string(name) + "/" + entry;
        std::string childPath = std::string(path) + "/" + entry;
        preview(transaction, childName.c_str(), childPath.c_str());
    }
}

// --- the run

void Ft::copyTo(const Principal* principal, const char* host, const char* port, X509* certificate,
                EVP_PKEY* key, FtListener* listener, const char* transcriptPath) {
    // No asset and no endpoint: the host and port given are used as they stand, and no fallback
    // argument is passed on.
    _copyTo(principal, nullptr, nullptr, host, port, certificate, key, nullptr, listener,
            transcriptPath);
}

// Host and port are passed as null because _copyTo takes them from the asset.
void Ft::copyTo(const Principal* principal, const Asset* asset, const Endpoint* endpoint,
                X509* certificate, EVP_PKEY* key, const char* fallbackArg, FtListener* listener,
                const char* transcriptPath) {
    _copyTo(principal, asset, endpoint, nullptr, nullptr, certificate, key, fallbackArg, listener,
            transcriptPath);
}

namespace {

// Removes the sources of moved transactions; the count of failures.
int removeMovedSources(FtSession* session, Ft* ft) {
    Vfs* fs = ft->fileSystem;
    int failures = 0;
    bool first = true;
    char errText[132];
    // Removes one path and writes the result to the transcript. A failure is counted and the work
    // goes on, so one stubborn file does not keep the others from being removed.
    auto removeOne = [&](const std::string& path) {
        if (fs->removePath(path.c_str(), true) == 0) {
            session->transcriptf("    %s\n", path.c_str());
            return;
        }
        int err = fs->getLastError();
        session->transcriptf("Error: Unable to remove: %s\n", path.c_str());
        session->transcriptf("(%d) %s\n", err, s_strerror(err, errText, sizeof errText));
        failures++;
    };
    for (FtTransaction* t = ft->transactions; t != nullptr; t = t->next) {
        if (!t->move || t->source == nullptr) continue;
        if (first) {
            session->transcriptf("\nMove selected.  Removing source files.\n");
            first = false;
        }
        struct stat st;
        // lstat: a source that is a link is removed as the link, never its target.
        if (fs->lstat(t->source, &st, true) != 0) {
            session->transcriptf("Error: unable to remove %s.  Unable to stat file.\n", t->source);
            failures++;
            continue;
        }
        // With contentsOnly the directory itself stays and only its entries go: for /data holding
        // a and b, /data/a and /data/b are removed and /data remains.
        if (t->contentsOnly && S_ISDIR(st.st_mode)) {
            VfsDirectory* dir = nullptr;
            if (fs->opendir(t->source, &dir, true) != 0 || dir == nullptr) continue;
            std::unique_ptr<VfsDirectory> listing(dir);
            const char* entry;
            while ((entry = listing->readNext()) != nullptr) {
                if (strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0) continue;
                removeOne(std::string(t->source) + "/" + entry);
            }
        } else {
            removeOne(t->source);
        }
    }
    session->flushTranscript();
    return failures;
}

}  // namespace

// Runs the whole session on the caller's thread and returns nothing: the outcome reaches the
// caller through the listener, and is also written to the transcript. s, s->connection and
// s->listener are borrowed pointers; the session and connection are owned by the locals here and
// must outlive the reader thread.
void Ft::_copyTo(const Principal* principal, const Asset* asset, const Endpoint* endpoint,
                 const char* host, const char* port, X509* certificate, EVP_PKEY* key,
                 const char* fallbackArg, FtListener* listener, const char* transcriptPath) {
    // 1.
    auto session = std::make_unique<FtSession>(this, transcriptPath);
    FtSession* s = session.get();
    s->listener = listener;

    // 2.
    if (!preCopyDone) {
        // Tells a measuring pass that failed from one that was never made. Nothing has been
        // connected yet, so there is nothing to close.
        if (listener != nullptr)
            listener->error(nullptr, nullptr,
                            preCopyFailed ? "preCopy failed" : "preCopy must be called first", "");
        return;
    }

    // 3.
    char user[256] = {};
    // The user name is forced to empty when it cannot be had; that does not stop the transfer.
    if (principal == nullptr || principal->getVantrelUser(user, sizeof user) != 0) user[0] = 0;
    std::string portText;
    if (asset != nullptr) {
        // An asset overrides the host and port arguments. portText is declared outside this block
        // because port points into it until the connection has been made.
        host = asset->hostname;
        portText = std::to_string(asset->ftport);
        port = portText.c_str();
        s->targetName = asset->name != nullptr ? asset->name : "";
    } else {
        s->targetName = host != nullptr ? host : "";
    }
    log(_debug_ft, 2, 0, 0, "Starting file transfer to host: %s, as vantrel user: %s",
        s->targetName.c_str(), user);
    if (asset != nullptr)
        s->transcriptf("Starting file transfer.\nConnecting to %s (%s.%s)\n", s->targetName.c_str(),
                       host ? host : "", port);
    else
        s->transcriptf("Starting file transfer.\nConnecting to %s.%s\n", host ? host : "",
                       port ? port : "");

    // 4. The receiver gets the files and answers for them: it must prove who it is.
    auto connection =
        std::make_unique<StreamConnection>(host, port, certificate, key, FT_CONNECTION_TYPE);
    int rc = connection->connect();
    // A connection that succeeded but whose peer is not verified is turned into error -21, so it
    // takes the same way out as a failed connect, before any data is sent.
    if (rc == 0 && !connection->peerVerified()) rc = -21;
    if (rc != 0) {
        const char* why = messageFromError(rc);
        s->transcriptf("\nError: Unable to connect: %s\n", why);
        s->fail("Unable to connect: %s", why);
        s->reportError(transactions);
        s->flushTranscript();
        return;
    }

    // A receiver that stops reading costs a bounded time, and a cancel ends
    // a write it holds up; the reader's reads are ended by the sender.
    connection->setTimeouts(-1, ftScaledMs(kFtReplyTimeoutMs));
    // -1 leaves the reads without a time limit, since the reader may have to wait long for a
    // reply; the writes are bounded by the timeout, the minimum rate and the cancel flag.
    connection->setMinimumRates(0, kFtMinimumRate);
    connection->setWriteCancel(&canceled);
    s->connection = connection.get();

    // 5.
    log(_debug_ft, 2, 0, 0, "Connect OK");
    s->transcriptf("Connected OK\n");
    s->out = connection->getWriteMessage();
    s->in = connection->getReadMessage();

    // 6.
    s->sendOpening(principal, asset, endpoint);
    // The opening is finished before the reader starts, and s->protocol must be settled by now: it
    // decides how codes are written and which steps below take place.
    s->transcriptf("Negotiated protocol: %d\n", s->protocol);

    // 7.
    auto reader = std::make_unique<FtSessionReadThread>(s);
    reader->start();

    // A write that failed fails the transfer: lost bytes are never taken for sent.
    auto checkWriter = [&]() {
        // A failure already recorded is kept, as it is nearer the cause. A write timeout after a
        // cancel records nothing, because the cancel is what ended the write.
        if (connection->writeError() == 0 || s->isFailed()) return;
        if (connection->timedOut() && !canceled.load())
            s->fail("Timed out writing to the receiver");
        else if (!connection->timedOut())
            s->fail("Unexpected protocol error writing to stream");
    };
    // The session counts as delivered only once the receiver has answered
    // its last completion mark and then its quit.
    bool lastAckCame = false;

    // 8.
    for (FtTransaction* t = transactions; t != nullptr && !s->isFailed(); t = t->next) {
        // The variable only has to exist, whatever its value, to turn MD5 indexes on for every
        // transaction.
        if (getenv("INDEX_MD5") != nullptr) t->md5Index = true;
        if (t->algorithm != 0) s->transcriptf("Using algorithm: %d\n", t->algorithm);
        s->transactionCount++;

        // Unit 1 takes the figure as it is, 2 multiplies it by a thousand, 3 by a million: 5 with
        // unit 2 gives 5000. Any other unit gives 0.
        double rate = 0;
        switch (t->bandwidthUnit) {
            case 1: rate = t->bandwidth; break;
            case 2: rate = t->bandwidth * 1000.0; break;
            case 3: rate = t->bandwidth * 1000.0 * 1000.0; break;
            default: rate = 0; break;
        }
        // Set for each transaction, even to 0, so that the limit of an earlier transaction does
        // not carry over to this one.
        s->out->setFlowLimit(rate);
        if (rate != 0) {
            log(_debug_ft, 2, 0, 0, "FT: send FT_SET_BANDWIDTH");
            s->writeCode(FT_SET_BANDWIDTH);
            s->out->writeDouble(rate);
            s->transcriptf("\nBandwidth will be limited to: %f kbps\n", rate);
        }

        if (!t->modifiedOnly) {
            log(_debug_ft, 2, 0, 0, "FT: send FT_NO_KEEP_BACKUPS");
            if (s->protocol == 2 && t->noBackups) s->out->writeCmd(FT_NO_KEEP_BACKUPS);
        } else {
            s->transcriptf("\nSending modified files only.\n");
            s->runIndexPhase(t);
            if (s->isFailed()) {
                s->transcriptf("Index operation failed\n");
                // This ends the loop, since its condition tests isFailed, and no FT_RECV_END is
                // written for a transaction that was never started.
                continue;
            }
            // Cancelled while the index came: the reader may still be filling
            // the list, which nothing may touch now; nothing of this
            // transaction has gone out yet.
            if (canceled.load() && !s->indexComplete.load()) break;
            if (s->indexComplete.load()) s->transcriptf("Index received OK.\n");
        }

        if (s->protocol == 2 && t->tolerateChanges) s->out->writeCmd(FT_TOLERATE_CHANGES);

        if (t->createDestination) {
            s->transcriptf("\nCreating destination, if it does not exist: %s\n",
                           t->destination ? t->destination : "");
            log(_debug_ft, 2, 0, 0, "FT: send FT_CREATE_DEST");
            s->writeCode(FT_CREATE_DEST);
            s->out->writeString(t->destination);
        }

        if (keepFallbacks) {
            log(_debug_ft, 2, 0, 0, "FT: send FT_KEEP_FALLBACKS");
            // The stream has no frames, so the receiver knows these values by position alone: two
            // strings, then two int32. Their order and types must not change.
            s->writeCode(FT_KEEP_FALLBACKS);
            s->out->writeString(fallbackArg);
            s->out->writeString(fallbackText);
            s->out->writeInt32(fallbackValue1);
            s->out->writeInt32(fallbackValue2);
        }

        struct stat st;
        // A source that cannot be examined is announced as a directory.
        bool directory = fileSystem->stat(t->source, &st, true) != 0 || isDirectory(st);
        s->transcriptf("\nStarting file transfer transaction: %s\n    -> %s\n", t->source,
                       t->destination ? t->destination : "");
        s->flushTranscript();
        s->sendRecvStart(t, directory);

        char adjusted[kPathSize];
        const char* path = fileSystem->adjustForChroot(adjusted, sizeof adjusted, t->source);
        if (path == nullptr) {
            s->fail("Unable to stat: %s [1]", t->source);
            s->setErrorFromFs(fileSystem);
            s->reportError(t);
        } else {
            t->copyPart(s, this, fileSystem, path, nullptr);
        }

        if (!canceled.load()) t->runValidation(s, this, fileSystem);

        // Written after a failure or a cancel too, because the started transaction has to be
        // closed before another command can follow. Inside it the value 3 means FT_RECV_PART,
        // outside it FT_QUIT.
        s->out->writeInt32(FT_RECV_END);

        checkWriter();
        if (t->modifiedOnly) {
            if (t->removeNotOnSource && !s->isFailed() && !canceled.load())
                s->removeNotOnSource(t);
            // Written aside; put in place only once the session is confirmed.
            if (!s->isFailed() && !canceled.load()) s->writeLocalIndex(t);
        }

        checkWriter();
        if (s->protocol == 2 && !s->isFailed() && !canceled.load()) {
            log(_debug_ft, 2, 0, 0, "FT: send FT_TRANSACTION_SYNC");
            // In protocol 2 the sender waits here for the receiver's answer, so the listener hears
            // of a finished transaction only after that. Protocol 1 has no such command and goes
            // straight on.
            s->out->writeCmd(FT_TRANSACTION_SYNC);
            s->waitForReply(&s->transactionSynced);
        }

        if (listener != nullptr && !s->isFailed())
            listener->done(t->source, t->destination, s->currentBytesDone(), totalSize);

        if (canceled.load()) break;
    }

    // 9.
    log(_debug_ft, 2, 0, 0, "FT: send Transaction loop complete.  canceled = %d, error = %d",
        canceled.load() ? 1 : 0, s->isFailed() ? 1 : 0);

    // 10.
    if (canceled.load() && !s->isFailed()) {
        s->transcriptf("File transfer operation canceled.\n");
        log(_debug_ft, 2, 0, 0, "File transfer canceled");
        // Sent only when nothing has failed; a failed session goes directly to the quit.
        s->out->writeInt32(FT_CANCEL);
    }

    // 11.
    checkWriter();
    if (!canceled.load() && !s->isFailed()) {
        log(_debug_ft, 2, 0, 0, "FT: send FT_MARK_COMPLETE");
        s->writeCode(FT_MARK_COMPLETE);
        // The install is asked for only after the receiver has acknowledged the data. The second
        // mark asks about the install itself; protocol 1 gets no answer to it, so lastAckCame is
        // simply set and the quit's answer decides.
        bool acked = s->waitForReply(&s->ackComplete);
        if (acked && !s->isFailed() && !canceled.load()) {
            log(_debug_ft, 2, 0, 0, "FT: send FT_INSTALL_FILE");
            s->writeCode(FT_INSTALL_FILE);
            log(_debug_ft, 2, 0, 0, "FT: send FT_MARK_COMPLETE");
            s->writeCode(FT_MARK_COMPLETE);
            lastAckCame = s->protocol == 2 ? s->waitForReply(&s->ackComplete) : true;
        }
        // A cancel that comes after the last acknowledgement sends no FT_CANCEL, since the
        // receiver has already confirmed the install.
        if (canceled.load() && !s->isFailed() && !lastAckCame) {
            // Cancelled while the receiver was waited for: as a cancel before.
            s->transcriptf("File transfer operation canceled.\n");
            log(_debug_ft, 2, 0, 0, "File transfer canceled");
            s->out->writeInt32(FT_CANCEL);
        }
        checkWriter();
    }

    // 12.
    if (s->isFailed()) {
        std::string msg, det;
        s->failureTexts(msg, det);
        s->transcriptf("\nFile transfer failed.\n");
        s->transcriptf("%s\n", msg.c_str());
        if (!det.empty()) s->transcriptf("    (%d) %s\n", 1, det.c_str());
    } else {
        s->transcriptf("\nFile transfer complete.\n");
    }
    s->flushTranscript();

    // 13.
    log(_debug_ft, 2, 0, 0, "FT: send Send complete.  Negotiating close.");
    // Reached after success, failure and cancel alike, so each session that connected ends with a
    // quit.
    s->sendQuit();
    log(_debug_ft, 2, 0, 0, "Waiting for read thread to exit");
    // A receiver that keeps the stream open without answering: the close
    // notification asks it to end the stream, then the socket is shut down.
    // After a cancel or a receiver already found unresponsive the wait is
    // short.
    auto joinWithin = [&](int ms) {
        // Waits up to ms for the reader to end, in slices of at most 100 ms so that a cancel or
        // timeout is noticed meanwhile. If a cancel is seen 2000 ms into a 60000 ms wait, the end
        // moves to about 2500 ms. Each call shortens its own wait afresh.
        struct timespec end = CondBlock::deadlineIn(ms);
        bool shortened = false;
        for (;;) {
            if (!shortened && (canceled.load() || connection->timedOut())) {
                struct timespec soon = CondBlock::deadlineIn(500);
                // The deadline is only ever moved forward in time: with 200 ms left it stays as it
                // is.
                if (soon.tv_sec < end.tv_sec ||
                    (soon.tv_sec == end.tv_sec && soon.tv_nsec < end.tv_nsec))
                    end = soon;
                shortened = true;
            }
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative and corrects the seconds: from 9.9 s to 10.2 s
            // gives 1000 - 700 = 300 ms.
            long long left =
                (end.tv_sec - now.tv_sec) * 1000LL + (end.tv_nsec - now.tv_nsec) / 1000000;
            if (left <= 0) return reader->joinFor(0);
            if (reader->joinFor(static_cast<int>(std::min(left, 100LL)))) return true;
        }
    };
    if (!joinWithin(ftScaledMs(60000))) {
        log(_debug_ft, 4, 0, 0, "FT: no FT_QUIT_ACK, closing the stream");
        connection->shutdownWrite();
        if (!joinWithin(ftScaledMs(10000))) {
            log(_debug_ft, 4, 0, 0, "FT: the receiver keeps the stream open, shutting it down");
            connection->shutdownSocket();
            // This join has no limit; it relies on the socket shutdown to end a read that is still
            // blocked.
            reader->join();
        }
    }
    // The reader uses the session and the connection, so it must be gone before either is
    // destroyed.
    reader.reset();

    // The local indexes go in place only for a session the receiver has
    // confirmed whole; otherwise the previous ones stay, and every file not
    // confirmed goes again next time.
    bool quitAcked = false;
    // The reader sets the reply flags from its own thread, so they are read under the lock.
    s->replyBlock.lock();
    quitAcked = s->quitAcknowledged;
    s->replyBlock.unlock();
    // In the first form nothing answers the last completion mark: the quit's
    // answer is the one sign that the receiver went on past the install. A
    // receiver that stopped before it has not confirmed the transfer.
    if (!quitAcked && !s->isFailed() && !canceled.load()) {
        s->failFromPeer("Unexpected protocol error reading from stream", nullptr, nullptr, nullptr);
        s->transcriptf("\nFile transfer failed.\n%s\n", s->message);
        s->flushTranscript();
    }
    // Called in either case, with false when any sign of confirmation is lacking.
    s->commitLocalIndexes(lastAckCame && quitAcked && !s->isFailed() && !canceled.load() &&
                          connection->writeError() == 0);

    // 14. and 15.
    if (s->protocol == 2 && !s->isFailed() && !canceled.load()) {
        // A missing quit answer has been turned into a failure above, so sources are deleted only
        // after the receiver has confirmed the session. In protocol 1 they stay where they are.
        s->removeFailures = removeMovedSources(s, this);
        // The files have arrived, so the indexes committed above stand even though the session now
        // counts as failed.
        if (s->removeFailures > 0) {
            s->fail("One or more files could not be removed on the source after they were copied");
            s->clearDetail();
            if (listener != nullptr) listener->error(nullptr, nullptr, s->message, "");
        }
    }

    // 16.
    if (listener != nullptr) {
        // Removal failures have already been reported above; the test of removeFailures keeps the
        // listener from hearing of them twice.
        if (s->isFailed() && s->removeFailures == 0) {
            std::string msg, det;
            s->failureTexts(msg, det);
            listener->error(s->errorSource, s->errorDestination, msg.c_str(), det.c_str());
        } else if (!s->isFailed()) {
            // Null paths mark the end of the whole session; the calls in the loop name their
            // transaction's source and destination.
            listener->done(nullptr, nullptr, s->currentBytesDone(), totalSize);
        }
    }

    // 17.
    s->writeSummary(static_cast<long long>(time(nullptr) - s->startTime));

    // 18.
    connection.reset();
    // s->connection dangles once the connection has been reset, so destroying the session must not
    // touch it.
    session.reset();
}
