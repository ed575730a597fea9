#include "ft/filecopy.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <vector>

#include "coms/comserror.h"
#include "coms/principal.h"
#include "coms/streamconn.h"
#include "dir/timescale.h"
#include "ft/ftprotocol.h"
#include "ft/ftsession.h"
#include "ft/input.h"
#include "runtime/log.h"

namespace {

constexpr int kNotConnected = 11;
constexpr int kProtocolError = 14;
constexpr int kTrace = 1;
constexpr int kDebug = 2;
constexpr int kInfo = 3;
constexpr int kError = 5;
// The connection error whose text names a peer that failed its check.
constexpr int kAuthenticationFailure = -21;
// The tag of a bytes value and the size of its header (tag and length).
constexpr unsigned char kBytesTag = 14;
// Why a fetch broke off: the stream ended, or something else came where a
// size or a data frame belongs (the connection error texts).
const char* const kEndedText = "Unexpected end of file";
const char* const kDamagedText = "Invalid or unexpected type";
// A single-file peer that sends nothing, or reads nothing, for this long is
// gone: the wait of an input for the file's size.
constexpr int kSingleTimeoutMs = 40000;

char* dupText(const char* s) {
    return s ? strdup(s) : nullptr;
}

Principal* copyPrincipal(const Principal* p) {
    if (!p) return nullptr;
    return new Principal(p->getPrincipalString(), p->getDomain(), p->getSig(), p->getSesn());
}

// Reads one bytes value into the front of `out` (which only grows, and only
// with what arrives), refusing a length above `max` before any of its bytes
// are taken: 0 with `length` set, -1 when the value is missing or cut, -2
// when it is too long, -3 when another value stands there. The codec's own
// reader would take any 31-bit length.
int readBoundedBytes(MessageBase* m, std::vector<unsigned char>& out, size_t& length,
                     size_t max) {
    if (m->getError()) return -1;
    MessageBase::_BufferLocation* at = m->getLocation();
    if (!at) return -1;
    unsigned char head[5];
    if (m->readLocBytes(at, head, 1) != 0) return -1;
    if (head[0] != kBytesTag) {
        m->returnByte(head[0]);
        m->setError(-14);
        return -3;
    }
    if (m->readLocBytes(at, head + 1, 4) != 0) {
        m->setError(-12);
        return -1;
    }
    size_t announced = (static_cast<size_t>(head[1]) << 24) | (static_cast<size_t>(head[2]) << 16) |
                       (static_cast<size_t>(head[3]) << 8) | head[4];
    if (announced > max) {
        m->setError(-12);
        return -2;
    }
    size_t got = 0;
    while (got < announced) {
        size_t step = announced - got < 1u << 20 ? announced - got : 1u << 20;
        if (out.size() < got + step) out.resize(got + step);
        if (m->readLocBytes(at, out.data() + got, step) != 0) {
            m->setError(-12);
            return -1;
        }
        got += step;
    }
    length = announced;
    return 0;
}

}  // namespace

int ftConnectSingle(StreamConnection* connection, const Principal* principal, char* text,
                    size_t size) {
    int r = connection->connect();
    if (r == 0 && !connection->peerVerified()) r = kAuthenticationFailure;
    if (r != 0) {
        snprintf(text, size, "Unable to connect: %s", messageFromError(r));
        return kNotConnected;
    }
    // A peer that goes silent, or stops reading, costs a bounded time.
    int limit = static_cast<int>(dirScaledMs(kSingleTimeoutMs));
    connection->setTimeouts(limit, limit);
    StreamMessage* w = connection->getWriteMessage();
    w->writeInt32(1);
    w->writeString(principal ? principal->getDomain() : nullptr);
    w->writeString(principal ? principal->getPrincipalString() : nullptr);
    return 0;
}

// ---- FileCopy ----

FileCopy::FileCopy(const char* host_, const char* port_, const char* fileName_,
                   const Principal* principal_, X509* certificate_, EVP_PKEY* key_,
                   InputFeeder* feeder_)
    : logId(nextLogId()),
      feeder(feeder_),
      fileName(dupText(fileName_)),
      host(dupText(host_)),
      port(dupText(port_)),
      certificate(certificate_),
      key(key_),
      principal(copyPrincipal(principal_)) {
    log(_debug_ft, kDebug, 0, logId, "FileCopy: host = %s, file = %s", host ? host : "",
        fileName ? fileName : "");
}

FileCopy::~FileCopy() {
    if (thread) {
        cancel();
        // A sender that neither stops nor closes would keep the fetch thread
        // in its read for ever: the session goes, which wakes it.
        block.lock();
        if (connection) connection->cleanup();
        block.unlock();
        thread->join();
        delete thread;
        thread = nullptr;
    }
    free(fileName);
    free(host);
    free(port);
    delete principal;
    log(_debug_ft, kDebug, 0, logId, "FileCopy: destroyed");
}

int FileCopy::start() {
    thread = new FileCopyThread(this);
    thread->start();
    return 0;
}

void FileCopy::cancel() {
    log(_debug_ft, kDebug, 0, logId, "FileCopy: cancel() called");
    block.lock();
    if (!stopped && connection) {
        StreamMessage* w = connection->getWriteMessage();
        w->writeInt32(0);
        w->flush();
    }
    stopped = true;
    block.broadcast();
    block.unlock();
}

void FileCopy::failUnlessStopped(int status, const char* text) {
    block.lock();
    bool cancelled = stopped;
    stopped = true;
    block.unlock();
    if (!cancelled) feeder->handleError(status, text);
}

void FileCopy::runCopy() {
    log(_debug_ft, kInfo, 0, logId, "Starting file get from host: %s:%s, filename = %s",
        host ? host : "", port ? port : "", fileName ? fileName : "");
    auto* c = new StreamConnection(host, port, certificate, key, FT_CONNECTION_TYPE);
    char text[512];
    // The connection is published only once connected: a cancel meanwhile
    // must not write to it, nor the destructor tear it down under connect().
    if (ftConnectSingle(c, principal, text, sizeof text) != 0) {
        log(_debug_ft, kError, 0, logId, "%s", text);
        failUnlessStopped(kNotConnected, text);
        delete c;
        return;
    }
    // The file streams in: a sender that trickles it is gone too.
    c->setMinimumRates(kFtMinimumRate, 0);
    log(_debug_ft, kDebug, 0, logId, "Connect OK - file get");
    block.lock();
    connection = c;
    StreamMessage* w = c->getWriteMessage();
    log(_debug_ft, kDebug, 0, logId, "FileCopy: send FT_GET_FILE, %s", fileName ? fileName : "");
    w->writeInt32(FT_GET_FILE);
    w->writeString(fileName);
    w->flush();
    block.unlock();
    log(_debug_ft, kDebug, 0, logId, "FileCopy: Connect OK - auth");
    receive(c->getReadMessage());
    log(_debug_ft, kDebug, 0, logId, "FileCopy: loop exits");
    block.lock();
    stopped = true;
    connection = nullptr;
    delete c;
    block.unlock();
}

void FileCopy::receive(MessageBase* r) {
    block.lock();
    bool done = stopped;
    block.unlock();
    std::vector<unsigned char> frame;
    // What the sender announced last and what it has delivered: a stream that
    // ends in between is a protocol error, reported at once, not left to the
    // reader's time-out.
    long long announced = -1;
    long long delivered = 0;
    bool answered = false;  // an error frame or FT_FAIL was handed on
    const char* broken = kEndedText;
    while (!done) {
        long long size;
        if (r->readInt64(size) == 0) {
            if (size >= 0) {
                log(_debug_ft, kDebug, 0, logId, "FileCopy: sender says size = %lld", size);
                size_t length = 0;
                int got = readBoundedBytes(r, frame, length, kMaxFrameBytes);
                // Bytes past the size the sender announced, or a size that
                // changes under way, are never handed on.
                bool beyond = got == 0 && ((announced > 0 && size > 0 && size != announced) ||
                                           delivered + static_cast<long long>(length) >
                                               (size > 0 ? size : announced > 0 ? announced : 0) ||
                                           (size == 0 && length > 0));
                if (beyond) {
                    log(_debug_ft, kError, 0, logId,
                        "FileCopy: %zu bytes beyond the announced size %lld refused", length, size);
                    broken = kDamagedText;
                    break;
                }
                if (got == 0) {
                    int n = static_cast<int>(length);
                    log(_debug_ft, kDebug, 0, logId, "FileCopy: append %d bytes", n);
                    // As the input counts them: a frame of size 0 after data
                    // is the sender's end and carries nothing of the file.
                    if (size > 0) {
                        announced = size;
                        delivered += n;
                    } else if (announced < 0) {
                        announced = 0;
                    }
                    feeder->appendData(frame.data(), size, n);
                    log(_debug_ft, kDebug, 0, logId,
                        "FileCopy: appended %d bytes to input feeder", n);
                } else {
                    if (got == -2)
                        log(_debug_ft, kError, 0, logId,
                            "FileCopy: data frame longer than %zu bytes refused", kMaxFrameBytes);
                    if (got != -1) broken = kDamagedText;
                    break;
                }
            } else {
                log(_debug_ft, kDebug, 0, logId,
                    "FileCopy: size = -1 received to terminate the transfer");
                int status = 0;
                char* message = nullptr;
                // A cut error frame is a protocol error, never a status 0;
                // a text past the bound is refused before it is stored.
                int got =
                    r->readInt32(status) != 0 ? -1 : ftReadString(r, message, kFtMaxReplyText);
                if (got != 0) {
                    if (got == -2) broken = kDamagedText;
                    break;
                }
                answered = true;
                failUnlessStopped(status, message ? message : "");
                MessageBase::freeString(message);
                break;
            }
        } else {
            r->recover();
            int cmd;
            if (r->readInt32(cmd) == 0) {
                log(_debug_ft, kDebug, 0, logId,
                    "FileCopy: Received command instead of size, cmd = %d", cmd);
                char* reason = nullptr;
                int got = cmd == FT_FAIL ? ftReadString(r, reason, kFtMaxReplyText) : -1;
                if (got == 0) {
                    log(_debug_ft, kDebug, 0, logId,
                        "FileCopy: received FT_FAIL command, error = %s", reason ? reason : "");
                    answered = true;
                    failUnlessStopped(kProtocolError, reason ? reason : "");
                    MessageBase::freeString(reason);
                    break;
                }
                if (cmd != FT_FAIL || got == -2) broken = kDamagedText;
            } else if (r->getError() != -11 && r->getError() != -12) {
                broken = kDamagedText;
            }
            log(_debug_ft, kDebug, 0, logId,
                "FileCopy: INVALID data type received while waiting for file size");
            break;
        }
        block.lock();
        done = stopped;
        block.unlock();
        log(_debug_ft, kDebug, 0, logId, "FileCopy: loop: cancel = %d", done ? 1 : 0);
    }
    if (!answered && (announced < 0 || delivered != announced))
        failUnlessStopped(kProtocolError, broken);
}

void FileCopyThread::run() {
    setInitialized();
    _copy->runCopy();
}

// ---- RemoteWriter ----

namespace {

// When an answer of the receiver, status and text, must be in: a trickled
// one fails as a silent one does.
long long answerDeadline() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000 +
           dirScaledMs(kSingleTimeoutMs);
}

}  // namespace

RemoteWriter::RemoteWriter(const char* host_, const char* port_, const char* path_,
                           const Principal* principal_, X509* certificate_, EVP_PKEY* key_,
                           int mode_)
    : path(dupText(path_)),
      host(dupText(host_)),
      port(dupText(port_)),
      certificate(certificate_),
      key(key_),
      principal(copyPrincipal(principal_)),
      mode(mode_),
      logId(nextLogId()) {}

RemoteWriter::~RemoteWriter() {
    log(_debug_ft, kTrace, 0, logId, "FT: RemoteWriter: destroyed");
    free(path);
    free(host);
    free(port);
    free(pendingText);
    delete principal;
    delete connection;
}

void RemoteWriter::report(int status, const char* text) {
    if (output) {
        output->status = status;
        free(output->errorText);
        output->errorText = dupText(text);
        return;
    }
    pendingStatus = status;
    free(pendingText);
    pendingText = dupText(text);
}

int RemoteWriter::start() {
    log(_debug_ft, kDebug, 0, logId, "Starting file write from host: %s:%s", host ? host : "",
        port ? port : "");
    delete connection;
    connection = new StreamConnection(host, port, certificate, key, FT_CONNECTION_TYPE);
    char text[512];
    if (ftConnectSingle(connection, principal, text, sizeof text) != 0) {
        log(_debug_ft, kDebug, 0, logId, "%s", text);
        report(kNotConnected, text);
        delete connection;
        connection = nullptr;
        return kNotConnected;
    }
    log(_debug_ft, kDebug, 0, logId, "Connect OK");
    // The writes stream out; each answer comes whole within the deadline.
    connection->setMinimumRates(0, kFtMinimumRate);
    StreamMessage* w = connection->getWriteMessage();
    log(_debug_ft, kTrace, 0, logId, "FT: RemoteWriter: sending FT_WRITE_FILE");
    w->writeInt32(FT_WRITE_FILE);
    w->writeString(path);
    w->writeInt32(mode);
    w->flush();
    int status = 0;
    connection->setReadDeadline(answerDeadline());
    bool read = readReply(connection->getReadMessage(), false, status);
    connection->setReadDeadline(-1);
    return read ? status : kProtocolError;
}

bool RemoteWriter::readReply(MessageBase* r, bool closing, int& status) {
    status = 0;
    if (r->readInt32(status) != 0) {
        if (closing)
            log(_debug_ft, kDebug, 0, logId,
                "FT: RemoteWriter: I/O error waiting on close handshake");
        else
            log(_debug_ft, kTrace, 0, logId,
                "FT: RemoteWriter: read if int32 failed, this will cause an I/O error");
        report(kProtocolError, "I/O Error writing bytes");
        return false;
    }
    if (status == 0) return true;
    if (!closing) log(_debug_ft, kTrace, 0, logId, "FT: RemoteWriter: open returns an error");
    char* message = nullptr;
    if (ftReadString(r, message, kFtMaxReplyText) == -2) {
        status = kProtocolError;
        report(status, kDamagedText);
        return true;
    }
    if (closing)
        log(_debug_ft, kDebug, 0, logId, "FT: RemoteWriter: close() returns an error: %s",
            message ? message : "");
    else
        log(_debug_ft, kTrace, 0, logId, "FT: error is '%s'", message ? message : "");
    report(status, message ? message : "");
    MessageBase::freeString(message);
    return true;
}

void RemoteWriter::setOutput(Output* out) {
    output = out;
    if (output && pendingStatus != 0) {
        log(_debug_ft, kDebug, 0, logId, "FT: RemoteWriter: remote sends error: %s",
            pendingText ? pendingText : "");
        output->status = pendingStatus;
        free(output->errorText);
        output->errorText = pendingText;
        pendingText = nullptr;
        pendingStatus = 0;
    }
}

int RemoteWriter::write(long long offset, unsigned char* bytes, int count) {
    log(_debug_ft, kDebug, 0, logId, "FT: RemoteWriter: sending %d bytes", count);
    // A lost stream is known here: the bytes would only vanish.
    if (!connection || count < 0 || connection->writeError() != 0) {
        report(kProtocolError, "I/O Error writing bytes");
        return -1;
    }
    StreamMessage* w = connection->getWriteMessage();
    w->writeInt64(offset);
    w->writeBytes(static_cast<size_t>(count), reinterpret_cast<const char*>(bytes));
    if (connection->writeError() != 0) {
        report(kProtocolError, "I/O Error writing bytes");
        return -1;
    }
    return count;
}

int RemoteWriter::close() {
    log(_debug_ft, kDebug, 0, logId,
        "FT: RemoteWriter: close() called, sending 'no more' marker");
    // A writer that never connected keeps the failure it reported.
    if (!connection) return -1;
    StreamMessage* w = connection->getWriteMessage();
    w->writeInt64(-1);
    w->flush();
    int status = 0;
    connection->setReadDeadline(answerDeadline());
    if (!readReply(connection->getReadMessage(), true, status)) status = -1;
    delete connection;
    connection = nullptr;
    return status;
}
