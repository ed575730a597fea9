// The control protocol inside a connection's TLS session: the event handler,
// the read pass and what it makes of each control code, and the write path.

#include <errno.h>
#include <openssl/err.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "coms/connection.h"
#include "coms/connector.h"
#include "runtime/blockcache.h"
#include "runtime/log.h"

// Four heartbeats fit into one lost time-out at these defaults (4 x 4500 = 18000), so a late one
// does not end the connection.
int Connection::_defaultLost = 20000;
int Connection::_defaultHeartbeat = 4500;

namespace {

// Reads the most significant byte first on any machine: 00 00 01 02 gives 258. The casts come
// before the shifts because p[0] << 24 could overflow an int.
uint32_t get32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The reverse of get32. Signed values pass through both as their bit pattern: -1 travels as ff ff
// ff ff and comes back as -1 after the int32_t cast.
void put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Allocation unit of the write queue.
constexpr size_t kQueueChunk = 4096;

// Smaller rests of a payload come through the receive buffer with what
// follows them.
constexpr size_t kDirectReadMin = 512;
// Keeps the length within the int that ioRead is given.
constexpr size_t kMaxDirectRead = 1 << 30;

int clampInt(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// Measures how long handlers take, so it uses the monotonic clock, which setting the system time
// does not move. The stamps sent to the peer come from gettimeofday instead.
long long nowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

// Read and write events go through runMode, which picks the action from _mode; each timer has its
// own handler. A heartbeat may end in destroy(this), so nothing after these branches may touch the
// object.
void Connection::handleEvent(Event* event) {
    if (_deleted) _vantrel_assert("!_deleted", "coms", __LINE__);
    if (!event->isEnabled()) _vantrel_assert("event->isEnabled()", "coms", __LINE__);
    if (event == _readEvent) {
        log(_debug_coms, 1, 0, 0, "%s: read event: mode = %d", _name, _mode);
        runMode(false);
    } else if (event == _writeEvent) {
        log(_debug_coms, 1, 0, 0, "%s: write event", _name);
        // Switched off before the work, not after it: a write that falls short again may need the
        // event back on, and a later switch-off would undo that.
        _writeEvent->enabled(false);
        runMode(true);
    } else if (event == _heartbeatTimer) {
        onHeartbeat();
    } else if (event == _lostTimer) {
        onLostTimer();
    } else if (event == _resumeTimer) {
        // Modes 3 and 4 are still in the handshake, which runMode has to finish before there is a
        // read pass to resume.
        if (_mode == 1 || _mode == 2) doReadEvent();
    } else if (event == _typeTimer) {
        onTypeDeadline();
    }
}

// _mode says what the connection waits for: 1 is reading, 2 has output waiting, 3 is inside
// SSL_accept and 4 inside SSL_connect. The argument tells a write event from a read event, which
// matters in mode 2 and for the log text.
void Connection::runMode(bool writeEvent) {
    switch (_mode) {
        case 1:
            doReadEvent();
            break;
        case 2:
            processWriteQueue();
            // Reading goes on while bytes wait: two peers that both write would
            // otherwise wait on each other, and the lost timer must see the
            // peer's heartbeats.
            if (!writeEvent && !_cleanupCalled) doReadEvent();
            break;
        case 3:
        case 4: {
            if (!_ssl) return;
            // OpenSSL judges a failed call by the thread's error queue, and errno explains a
            // socket failure. Leftovers of an earlier call in either would be blamed on this
            // handshake step.
            ERR_clear_error();
            errno = 0;
            int r = _mode == 3 ? SSL_accept(_ssl) : SSL_connect(_ssl);
            _ioErrno = errno;
            if (r == 1) {
                onHandshakeComplete();
                // The peer's first bytes may have come with its last handshake
                // record, already read out of the socket.
                if (!_cleanupCalled) doReadEvent();
            } else {
                handleSSLError(r, _mode);
            }
            break;
        }
        default:
            if (writeEvent)
                log(_debug_coms, 5, 0, 0, "%s: Logic error in handleEvent (2)", _name);
            else
                log(_debug_coms, 5, 0, 0, "%s: Logic error in handleEvent: mode %d", _name, _mode);
            break;
    }
}

void Connection::onHeartbeat() {
    if (_latentDestroy) {
        _latentWait = false;
        log(_debug_coms, 2, 0, 0, "%p: processing latent destroy", static_cast<void*>(this));
        destroy(this);
        return;
    }
    // Armed again before the test of _complete, so the timer keeps running during the handshake
    // and heartbeats begin by themselves once the connection is complete.
    armHeartbeat();
    if (!_complete) return;
    // The latency query takes the place of the heartbeat: both are bytes that show the peer we are
    // alive, and the query also brings back an answer to measure.
    if (_typeV2 && _latencyEnabled) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        log(_debug_coms, 2, 0, 0, "%s: sending C_GET_LD (%d.%06d)", _name,
            static_cast<int>(now.tv_sec), static_cast<int>(now.tv_usec));
        unsigned char body[9];
        body[0] = C_GET_LD;
        put32(body + 1, static_cast<uint32_t>(now.tv_sec));
        put32(body + 5, static_cast<uint32_t>(now.tv_usec));
        // Set before the write, because consume throws away the body of a C_LD_REPLY that arrives
        // while this is false.
        _ldOutstanding = true;
        writeBytes(reinterpret_cast<char*>(body), sizeof body);
    } else {
        log(_debug_coms, 2, 0, 0, "%s: sending C_HB", _name);
        sendControl(C_HB);
    }
}

// Ends a connection on which nothing was heard in time. An outgoing connection that never
// completed hears onNoConnect, any other onLost. The listener is told first, then _complete is
// cleared, and cleanup comes last, after leaveHandler, when the callback is over.
void Connection::onLostTimer() {
    log(_debug_coms, 2, 0, 0, "%s: lost timer.  Connection lost", _name);
    ConnectionListener* l = enterHandler();
    if (l) {
        if (!_connector && !_complete) {
            l->onNoConnect(this, -20);
        } else {
            bool timed = _debug_coms <= 2;
            long long start = timed ? nowMs() : 0;
            l->onLost(this);
            if (timed) {
                int t = static_cast<int>(nowMs() - start);
                if (t >= 1001) log(0, "%s: LONG onLost, %d", _name, t);
            }
        }
    }
    _complete = false;
    leaveHandler();
    cleanup();
}

// Runs one read pass. Bytes left over from a hold go first; then the loop reads until TLS holds
// nothing more, the pass has had its share, the output is full or the connection ends. Every way
// out of the loop calls processWriteQueue, so that answers queued meanwhile get their chance to go
// out.
void Connection::doReadEvent() {
    if (_cleanupCalled) {
        processWriteQueue();
        return;
    }
    if (_readHeld) return;
    if (_heldEnd > _heldPos) {
        // What was read before reading was held comes first.
        size_t pos = _heldPos, end = _heldEnd;
        // Cleared before consume runs, because consume may hold reading again and store a new
        // position here. Clearing afterwards would lose those bytes.
        _heldPos = _heldEnd = 0;
        if (!consume(pos, end) || _cleanupCalled) {
            processWriteQueue();
            return;
        }
    }
    size_t passBytes = 0;
    for (;;) {
        if (outputFull()) {
            holdReading();
            processWriteQueue();
            return;
        }
        armLost();
        _lastRead = time(nullptr);
        // A frame whose header is in takes the rest of its payload straight
        // into its own buffer: no copy through the receive buffer.
        unsigned char* into = _readBuffer;
        size_t want = _readBufferSize;
        size_t room = 0;
        unsigned char* payload = _incoming ? _incoming->payloadRoom(room) : nullptr;
        // A rest of 600 bytes is read straight into the message, one of 100 goes through
        // _readBuffer. Below, a non-null payload also tells which way this read went, which is why
        // the other branch sets it to null.
        if (payload && room >= kDirectReadMin) {
            into = payload;
            want = room < kMaxDirectRead ? room : kMaxDirectRead;
        } else {
            payload = nullptr;
        }
        int r = ioRead(into, static_cast<int>(want));
        log(_debug_coms, 1, 0, 0, "%s: ssl_read: bufferSize = %d, bytes read = %d", _name,
            static_cast<int>(want), r);
        if (r < 0) {
            handleSSLError(r, 1);
            processWriteQueue();
            return;
        }
        // The stream ended without a C_CLOSE, so the listener hears onLost and not onClosed.
        if (r == 0) {
            ERR_clear_error();
            log(_debug_coms, 2, 0, 0, "%s: Zero byte successful read.  SSL connection closed.",
                _name);
            ConnectionListener* l = enterHandler();
            if (l) {
                long long start = nowMs();
                l->onLost(this);
                int t = static_cast<int>(nowMs() - start);
                if (t > 100) log(0, "%s: LONG onLost: (t = %d)", _name, t);
            }
            _complete = false;
            leaveHandler();
            cleanup();
            processWriteQueue();
            return;
        }
        _bytesReceived += r;
        if (payload) {
            log(_debug_coms, 2, 0, 0, "%s: Processing payload of %d bytes", _name, r);
            // A result of 1 means the payload is whole and the message can be handed on. When
            // deliverIncoming returns false, the connection is being cleaned up and no further
            // read may follow.
            if (_incoming->payloadAdded(static_cast<size_t>(r)) == 1 && !deliverIncoming()) {
                processWriteQueue();
                return;
            }
        } else if (!consume(0, static_cast<size_t>(r)) || _cleanupCalled) {
            processWriteQueue();
            return;
        }
        passBytes += static_cast<size_t>(r);
        // TLS holds nothing more: the socket's own readiness says when there
        // is, so the pass ends without a read that would only fail.
        if (!_noTLS && _ssl && !SSL_has_pending(_ssl)) {
            processWriteQueue();
            return;
        }
        // Connections without TLS never take the exit above, so this limit is what ends the pass
        // when such a peer sends without a break.
        if (passBytes >= kReadPassBytes) {
            // Let the other connections have their turn; bytes TLS already
            // holds would not wake the socket, so come back for them.
            if (_ssl && SSL_has_pending(_ssl) && _resumeTimer) _resumeTimer->set(0);
            processWriteQueue();
            return;
        }
    }
}

// Takes up to `want` bytes into a fixed body; true when it is complete.
static bool takeBody(unsigned char* body, int32_t& count, int want, const unsigned char* in,
                     size_t& pos, size_t end) {
    while (count < want && pos < end) body[count++] = in[pos++];
    // The count lives in the caller's member, so a body may be split over reads at any byte. With
    // 8 wanted and 3 at hand this returns false with count at 3, and the next 5 bytes complete it.
    return count == want;
}

// The two counters are loaded one after the other, not as a pair, so their sum is only a close
// estimate while they change; anything below zero counts as 0.
size_t Connection::outputBytes() const {
    int64_t n = _queuedBytes.load() + _sendBytes.load();
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool Connection::outputFull() const {
    // A limit of 0 means no limit. Exactly at the limit is not full yet.
    return _outputLimit != 0 && outputBytes() > _outputLimit;
}

void Connection::afterOutputProgress() {
    // Reading resumes only at half the limit. With 262144 bytes it stops above that figure and
    // starts again at 131072, so it does not switch on and off with each small write.
    if (_readHeld && outputBytes() <= _outputLimit / 2) resumeReading();
}

// Both the flag and the event are needed: the resume timer can still call doReadEvent while the
// read event is off, and the flag makes it return at once.
void Connection::holdReading() {
    if (_readHeld) return;
    _readHeld = true;
    ++_holds;
    log(_debug_coms, 2, 0, 0, "%s: %d bytes wait to be written: reading held", _name,
        static_cast<int>(outputBytes()));
    if (_readEvent) _readEvent->enabled(false);
}

void Connection::resumeReading() {
    // Reading restarts from the timer and not by a direct call, since this can run inside
    // processWriteQueue, which doReadEvent itself calls.
    _readHeld = false;
    log(_debug_coms, 2, 0, 0, "%s: output down to %d bytes: reading resumed", _name,
        static_cast<int>(outputBytes()));
    if (_readEvent) _readEvent->enabled(true);
    // Bytes already read, or held by TLS, would not wake the socket.
    if (_resumeTimer) _resumeTimer->set(0);
}

// Parses _readBuffer from pos up to count, which is an end position here and not a length. Each
// turn takes one unit: a piece of the message in progress, a piece of a fixed body, or a control
// code that sets up what follows. That progress is kept in members, so a unit can be cut anywhere
// between two reads. False tells the caller to stop, because reading is held or the connection is
// on its way out.
bool Connection::consume(size_t pos, size_t count) {
    while (pos < count) {
        // An answer that failed to go out cleans up, and with it the buffer.
        if (_cleanupCalled) return false;
        // Each unit may be answered: none is taken while the answers wait.
        if (outputFull()) {
            // The rest stays in _readBuffer. No read overwrites it while reading is held, and
            // doReadEvent takes these bytes before it reads anything new.
            _heldPos = pos;
            _heldEnd = count;
            holdReading();
            return false;
        }
        if (_incoming) {
            int taken = processMessage(static_cast<int>(pos), count - pos);
            if (taken < 0) return false;
            pos += static_cast<size_t>(taken);
            if (_destroyInHandler) {
                cleanup();
                return false;
            }
            if (_cleanupCalled) return false;
            continue;
        }
        // A counter of -1 means that no such body is under way; from 0 up it counts the bytes
        // collected. At most one is active, because the next code is read only when all four are
        // at -1. Each is set back before its handler runs, so the byte after the body is taken as
        // a code.
        if (_ldCount != -1) {
            // Kind 1 is a query with one time of 8 bytes. Kind 2 is a reply with two: our own time
            // sent back and the peer's.
            if (takeBody(_ldBytes, _ldCount, _ldKind == 1 ? 8 : 16, _readBuffer, pos, count)) {
                _ldCount = -1;
                onLdBody();
            }
            continue;
        }
        if (_complete2Count != -1) {
            if (takeBody(_complete2Bytes, _complete2Count, 4, _readBuffer, pos, count)) {
                _complete2Count = -1;
                onComplete2Body();
            }
            continue;
        }
        if (_timingCount != -1) {
            if (takeBody(_timingBytes, _timingCount, 8, _readBuffer, pos, count)) {
                _timingCount = -1;
                onTimingBody();
            }
            continue;
        }
        if (_typeCount != -1) {
            if (takeBody(_typeBytes, _typeCount, _typeBodyLength, _readBuffer, pos, count)) {
                _typeCount = -1;
                if (!onTypeBody()) return false;
            }
            continue;
        }
        unsigned char code = _readBuffer[pos++];
        // Each handshake code counts only on the side that expects it, once;
        // a body sent where none is expected is read and dropped.
        bool server = _connector != nullptr;
        switch (code) {
            case C_HB:
                log(_debug_coms, 2, 0, 0, "%s: received C_HB", _name);
                break;
            case C_TYPE:
            case C_TYPE2:
                // Four bytes of type and one flag byte; C_TYPE2 adds a version of four bytes.
                _typeBodyLength = code == C_TYPE2 ? 9 : 5;
                _bodyIgnored = !server || _typeReceived;
                if (!_bodyIgnored && code == C_TYPE2) _typeV2 = true;
                _typeCount = 0;
                break;
            case C_MESG:
                log(_debug_coms, 1, 0, 0, "%s: received C_MESG", _name);
                // The accepting side tests _dispatched because _complete is already set there
                // while the listener is being asked. Only a listener that said yes may be given
                // messages.
                if (!(server ? _dispatched : _complete.load())) {
                    dropConnection("message before the connection was complete");
                    return false;
                }
                _incoming = new Message();
                break;
            case C_CLOSE: {
                log(_debug_coms, 1, 0, 0, "%s: received C_CLOSE", _name);
                // An orderly end, so the listener hears onClosed. Whatever follows the code in the
                // buffer is dropped, since consume returns false.
                if (ConnectionListener* l = enterHandler()) l->onClosed(this);
                leaveHandler();
                _complete = false;
                cleanup();
                return false;
            }
            case C_COMPLETE:
                if (server || _handshakeAnswered) break;
                log(_debug_coms, 1, 0, 0, "%s: received C_COMPLETE", _name);
                _handshakeAnswered = true;
                // C_COMPLETE carries no version; the peer's version is known only from a
                // C_COMPLETE2.
                _serverVersion = 0;
                _complete = true;
                if (ConnectionListener* l = enterHandler()) l->onConnectComplete(this);
                leaveHandler();
                break;
            case C_AUTHFAIL:
                if (server || _handshakeAnswered) break;
                log(_debug_coms, 1, 0, 0, "%s: received C_AUTHFAIL", _name);
                _handshakeAnswered = true;
                notifyNoConnect(-21);
                _complete = false;
                break;
            case C_ENABLE_TIMING:
                // Acted on once. The accepting side sends the code back and the connecting side
                // answers with its timing, so without the flag each repeat would draw another
                // answer.
                if (_timingEchoed) break;
                log(_debug_coms, 1, 0, 0, "%s: received C_ENABLE_TIMING", _name);
                _timingEchoed = true;
                _timingEnabled = true;
                if (server)
                    sendControl(C_ENABLE_TIMING);
                else
                    setTiming(_t_lost, _t_heartbeat);
                break;
            case C_SET_TIMING:
                // Timing flows one way: the accepting side takes it from the connecting side, and
                // only after C_ENABLE_TIMING was received.
                _bodyIgnored = !server || !_timingEnabled;
                _timingCount = 0;
                break;
            case C_COMPLETE2:
                _bodyIgnored = server || _handshakeAnswered;
                _complete2Count = 0;
                break;
            case C_GET_LD:
                _bodyIgnored = !_complete;
                _ldKind = 1;
                _ldCount = 0;
                break;
            case C_LD_REPLY:
                // A reply that nobody asked for must not change _latency and _drift.
                _bodyIgnored = !_ldOutstanding;
                _ldKind = 2;
                _ldCount = 0;
                break;
            default:
                break;  // unknown codes are read and skipped
        }
        // A handler called from the switch may have ended the connection, even when this was the
        // last byte and the loop is over.
        if (_cleanupCalled) return false;
    }
    return true;
}

// Ends the type exchange on the accepting side, where the listener decides. A yes stops the type
// timer, gives back the pending slot and sends the completion code. A no sends C_AUTHFAIL and
// returns false, so that nothing more from this peer is parsed.
bool Connection::onTypeBody() {
    if (_bodyIgnored) return true;
    _typeReceived = true;
    _type = static_cast<int32_t>(get32(_typeBytes));
    _typeFlag = _typeBytes[4] != 0;
    if (_typeBodyLength == 9) {
        _typeVer = static_cast<int32_t>(get32(_typeBytes + 5));
        log(_debug_coms, 2, 0, 0, "%s: received C_TYPE2 (type = %d, typeVer = %d)", _name,
            _type.load(), _typeVer.load());
    } else {
        _typeVer = 0;
        log(_debug_coms, 2, 0, 0, "%s: received C_TYPE (type = %d)", _name, _type.load());
    }
    // Set before the question, so that the listener may send at once.
    _complete = true;
    log(_debug_coms, 2, 0, 0, "%s: Dispatching new connection", _name);
    bool ok = _connector ? _connector->newConnection(this, _type) : false;
    log(_debug_coms, 2, 0, 0, "%s: New connection returns %d", _name, ok);
    if (!ok) {
        log(_debug_coms, 2, 0, 0, "%s: authorization failed. Sending C_AUTHFAIL", _name);
        _complete = false;
        // Set ahead of the send, so that it holds whether the byte goes out at once or from the
        // queue.
        _closeAfterSend = true;
        sendControl(C_AUTHFAIL);
        // The type timer and the pending slot are left as they are: a refused connection keeps
        // counting against the limit until it is gone.
        return false;
    }
    _dispatched = true;
    if (_typeTimer) _typeTimer->enabled(false);
    leavePending();
    // Peers that sent the plain C_TYPE have version 0 from above, so they get the answer without a
    // version body.
    if (_typeVer < 1) {
        log(_debug_coms, 2, 0, 0, "%s: sending C_COMPLETE", _name);
        sendControl(C_COMPLETE);
    } else {
        log(_debug_coms, 2, 0, 0, "%s: sending C_COMPLETE2 (serverVersion = %d)", _name,
            _serverVersion.load());
        unsigned char body[5];
        body[0] = C_COMPLETE2;
        put32(body + 1, static_cast<uint32_t>(_serverVersion));
        writeBytes(reinterpret_cast<char*>(body), sizeof body);
    }
    return true;
}

void Connection::onTimingBody() {
    if (_bodyIgnored) return;
    // The order is the one setTiming writes, lost first and heartbeat second. A value with the top
    // bit set turns negative in the cast, and the clamp below lifts it to the minimum.
    int lost = static_cast<int32_t>(get32(_timingBytes));
    int heartbeat = static_cast<int32_t>(get32(_timingBytes + 4));
    // The peer's values decide how long we keep a silent connection and how
    // often we write: held to sane bounds.
    _t_lost = clampInt(lost, kMinLostTimeout, kMaxLostTimeout);
    _t_heartbeat = clampInt(heartbeat, kMinHeartbeat, kMaxHeartbeat);
    log(_debug_coms, 2, 0, 0, "%s: received C_SETTIMING (_t_lost = %d, _t_heartbeat = %d)", _name,
        _t_lost.load(), _t_heartbeat.load());
}

// Does for C_COMPLETE2 what consume does directly for C_COMPLETE. The version and _complete are
// set before the callback, so the listener finds both in place.
void Connection::onComplete2Body() {
    if (_bodyIgnored) return;
    _handshakeAnswered = true;
    _serverVersion = static_cast<int32_t>(get32(_complete2Bytes));
    _complete = true;
    if (ConnectionListener* l = enterHandler()) l->onConnectComplete(this);
    leaveHandler();
    log(_debug_coms, 2, 0, 0, "%s: received C_COMPLETE2 (serverVersion = %d)", _name,
        _serverVersion.load());
}

// Handles both halves of the latency exchange: a query is answered with its own stamp and our
// time, and a reply to our query updates _latency and _drift.
void Connection::onLdBody() {
    if (_bodyIgnored) return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (_ldKind == 1) {
        // One answer owed at a time: a peer that asks without reading must
        // not make the write queue grow.
        if (_bytesSent < _ldReplyEnd) {
            log(_debug_coms, 2, 0, 0, "%s: got C_GET_LD while the last reply waits: not answered",
                _name);
            return;
        }
        log(_debug_coms, 2, 0, 0, "%s: got C_GET_LD, replying with C_LD_REPLY", _name);
        unsigned char body[17];
        body[0] = C_LD_REPLY;
        // The peer's stamp goes back unread, so the peer compares its own clock with itself and
        // the round trip does not depend on the two clocks agreeing.
        memcpy(body + 1, _ldBytes, 8);
        put32(body + 9, static_cast<uint32_t>(now.tv_sec));
        put32(body + 13, static_cast<uint32_t>(now.tv_usec));
        writeBytes(reinterpret_cast<char*>(body), sizeof body);
        // The point in the sent stream at which this reply is out. With 1000 bytes sent and 500
        // queued, the reply included, it is 1500, and queries go unanswered until _bytesSent gets
        // there. A reply written at once leaves nothing to wait for.
        _ldReplyEnd = _bytesSent + _queuedBytes;
        return;
    }
    _ldOutstanding = false;
    uint32_t s1 = get32(_ldBytes), u1 = get32(_ldBytes + 4);
    uint32_t s2 = get32(_ldBytes + 8), u2 = get32(_ldBytes + 12);
    if (u1 >= 1000000 || u2 >= 1000000) {
        log(_debug_coms, 2, 0, 0, "%s: C_LD_REPLY with impossible times ignored", _name);
        return;
    }
    // Seconds travel as 32 bits: compare within that width.
    struct timeval n32, t1, t2;
    n32.tv_sec = static_cast<time_t>(static_cast<uint32_t>(now.tv_sec));
    n32.tv_usec = now.tv_usec;
    t1.tv_sec = static_cast<time_t>(s1);
    t1.tv_usec = static_cast<suseconds_t>(u1);
    t2.tv_sec = static_cast<time_t>(s2);
    t2.tv_usec = static_cast<suseconds_t>(u2);
    int roundTrip = tvdiff(&n32, &t1);
    if (roundTrip < 0) {
        // Our own send time, echoed: one from the future was not ours.
        log(_debug_coms, 2, 0, 0, "%s: C_LD_REPLY from the future ignored", _name);
        return;
    }
    int latency = roundTrip / 2;
    int offset = tvdiff(&n32, &t2);
    _latency = latency;
    // The peer's stamp is about one latency old, and the offset includes that age. A round trip of
    // 80 and an offset of 100 give a latency of 40 and a drift of 60. If the difference is not
    // above zero, the plain offset is kept: 30 stays 30.
    _drift = offset - latency > 0 ? offset - latency : offset;
    log(_debug_coms, 2, 0, 0,
        "%s: received C_GET_LD reply (t1 = %d.%06d, t2 = %d.%06d, _latency = %d, _drift = %d)",
        _name, static_cast<int>(s1), static_cast<int>(u1), static_cast<int>(s2),
        static_cast<int>(u2), latency, _drift.load());
}

// Feeds buffered bytes to the message in progress. Message::read leaves in n what it did not use,
// so with 100 bytes offered and 30 left over this returns 70, and consume reads those 30 as the
// next codes. It returns -1 only when the header was refused and the connection dropped.
int Connection::processMessage(int offset, size_t count) {
    log(_debug_coms, 2, 0, 0, "%s: Processing payload of %d bytes", _name, static_cast<int>(count));
    size_t n = count;
    int r = _incoming->read(_readBuffer + offset, n);
    int taken = static_cast<int>(count - n);
    if (r < 0) {
        // Deleted and cleared before the drop, so that neither the callback nor cleanup meets a
        // half-read message.
        delete _incoming;
        _incoming = nullptr;
        dropConnection("refused frame header");
        return -1;
    }
    if (r == 0) return taken;
    // The result can be ignored, because consume tests _destroyInHandler and _cleanupCalled itself
    // after this returns.
    deliverIncoming();
    return taken;
}

bool Connection::deliverIncoming() {
    Message* m = _incoming;
    // The message is detached before the callback: the next byte then starts a new unit, and a
    // cleanup during the callback does not find a message the listener is using.
    _incoming = nullptr;
    int rc = 0;
    ConnectionListener* l = enterHandler();
    if (l) {
        bool timed = _debug_coms <= 2;
        long long start = timed ? nowMs() : 0;
        rc = l->onReceive(this, m);
        if (timed) {
            int t = static_cast<int>(nowMs() - start);
            if (t >= 1001)
                log(0, "%s: LONG onReceive: t = %d, type = %d", _name, t, m ? m->getType() : -1);
        }
    }
    leaveHandler();
    // The listener's result settles ownership. With 0, also the value when there is no listener,
    // the message is deleted here; with 1 the listener has taken it. Any other value is logged and
    // the message is not deleted.
    if (rc == 0)
        delete m;
    else if (rc != 1)
        log(0, "WARNING: unexpected return from onReceive");
    // Acted on only after leaveHandler, when the listener's callback is no longer on the stack.
    if (_destroyInHandler) {
        cleanup();
        return false;
    }
    return !_cleanupCalled;
}

// Ends a connection whose peer broke the protocol. A complete one reports onLost, and an outgoing
// one still connecting reports onNoConnect. An accepted one that is not complete tells nobody.
// Callers must stop parsing afterwards, since cleanup has run.
void Connection::dropConnection(const char* why) {
    log(0, "%s: %s: connection dropped", _name, why);
    ConnectionListener* l = enterHandler();
    if (l) {
        if (_complete)
            l->onLost(this);
        else if (!_connector)
            l->onNoConnect(this, -10);
    }
    _complete = false;
    leaveHandler();
    cleanup();
}

// The address of a parameter is enough here: what cannot be written at once is copied, as
// queueBytes copies anything below 4096 bytes.
void Connection::sendControl(unsigned char code) {
    writeBytes(reinterpret_cast<char*>(&code), 1);
}

// The values are stored in any case but sent only on the coms thread and once timing is enabled.
// Values set earlier are not lost: when C_ENABLE_TIMING arrives on the connecting side, consume
// calls this again with the stored ones.
void Connection::setTiming(int lost, int heartbeat) {
    _t_lost = lost;
    _t_heartbeat = heartbeat;
    if (_timingEnabled && onComsThread()) {
        log(_debug_coms, 2, 0, 0, "%s: setTiming() sending C_SET_TIMING. lost = %d, hb = %d", _name,
            lost, heartbeat);
        unsigned char body[9];
        body[0] = C_SET_TIMING;
        put32(body + 1, static_cast<uint32_t>(lost));
        put32(body + 5, static_cast<uint32_t>(heartbeat));
        writeBytes(reinterpret_cast<char*>(body), sizeof body);
    }
}

// Writes at once what it can and queues the rest. The result is not about success: true means that
// the queue now points into data, which must stay in place until its entry is freed. False means
// the queue does not need data any more, because it was sent or copied or the connection was
// cleaned up.
bool Connection::writeBytes(const char* data, size_t n, bool lend) {
    if (_cleanupCalled) return false;
    // Joined frames were asked for first.
    flushBatch();
    // Bytes already queued come earlier in the stream, so a direct write now would overtake them.
    if (_writeHead) {
        log(_debug_coms, 1, 0, 0, "%s: there is a write queue.  Saved: %d", _name,
            static_cast<int>(n));
        return queueBytes(data, n, lend);
    }
    size_t done = 0;
    while (done < n) {
        int s = ioWrite(data + done, static_cast<int>(n - done));
        log(_debug_coms, 1, 0, 0, "%s: ssl_write: s = %d, n = %d", _name, s,
            static_cast<int>(n - done));
        if (s <= 0) {
            // The rest is queued before the error is handled. It becomes the head of an empty
            // queue, so the next write offers the same bytes that were just turned down.
            bool lent = queueBytes(data + done, n - done, lend);
            if (done > 0)
                log(_debug_coms, 1, 0, 0,
                    "%s: not all bytes were written: %d were saved on the queue (mode = write)",
                    _name, static_cast<int>(n - done));
            if (_deferWriteErrors) {
                // The queue's next write, from the write event, meets the
                // same condition and handles it outside the caller.
                _mode = 2;
                if (_writeEvent) _writeEvent->enabled(true);
                return lent;
            }
            handleSSLError(s, 2);
            return lent && !_cleanupCalled;
        }
        _bytesSent += s;
        done += static_cast<size_t>(s);
    }
    return false;
}

// Writes from the head until the queue is empty, a write falls short or the connection is cleaned
// up. An entry may take several writes; its offset remembers how far it got.
void Connection::processWriteQueue() {
    while (_writeHead && !_cleanupCalled) {
        log(_debug_coms, 1, 0, 0, "%s: process write queue", _name);
        WriteEntry* e = _writeHead;
        int want = static_cast<int>(e->length - static_cast<size_t>(e->offset));
        int s = ioWrite(e->bytes + e->offset, want);
        log(_debug_coms, 1, 0, 0, "%s: ssl_write2: s = %d, n = %d", _name, s, want);
        if (s <= 0) {
            handleSSLError(s, 2);
            return;
        }
        _queuedBytes -= s;
        _bytesSent += s;
        e->offset += s;
        // A peer that takes our bytes is alive, though we do not read it.
        if (_readHeld) armLost();
        // This may turn reading back on but does not read, so e is still the head afterwards.
        afterOutputProgress();
        if (static_cast<size_t>(e->offset) == e->length) {
            // No entry is partly written at this point, so runMode may treat the connection as
            // reading again.
            _mode = 1;
            _writeHead = e->next;
            if (!_writeHead) _writeTail = nullptr;
            freeEntry(e);
        }
    }
}

// Lent bytes did not come from s_blockTake and must not be given back to that store. Others go
// back with the capacity they were taken with, not with the length in use.
void Connection::freeEntry(WriteEntry* e) {
    if (!e->lent) s_blockGive(e->bytes, e->capacity);
    delete e->owner;
    delete e;
}

// Lending pays only for larger pieces: below 4096 bytes the data is copied even when the caller
// offers to lend it. The result tells which happened, and true obliges the caller to keep the
// bytes alive.
bool Connection::queueBytes(const char* data, size_t n, bool lend) {
    if (!lend || n < kQueueChunk) {
        saveWriteQueue(data, n);
        return false;
    }
    // No room: nothing joins an entry whose bytes are not its own.
    auto* e = new WriteEntry{const_cast<char*>(data), n, 0, nullptr, n};
    e->lent = true;
    if (_writeTail)
        _writeTail->next = e;
    else
        _writeHead = e;
    _writeTail = e;
    _lastLent = e;
    _queuedBytes += static_cast<int64_t>(n);
    if (_queuedBytes > _queuedPeak) _queuedPeak = _queuedBytes.load();
    return true;
}

// Copies bytes to the end of the queue. A reserve asks for spare room so that later bytes can join
// the same entry: 100 bytes take a block of 4096, 100 with a reserve of 10000 take 10000, and 5000
// without one take exactly 5000.
void Connection::saveWriteQueue(const char* data, size_t n, size_t reserve) {
    // The head is being written (TLS may retry it as it stands); any later
    // entry with room takes the bytes.
    WriteEntry* t = _writeTail;
    // An entry is used only if the whole reserve still fits in it, not just these bytes. A lent
    // entry has its capacity equal to its length and so offers no room.
    if (t && t != _writeHead && t->capacity - t->length >= (reserve > n ? reserve : n)) {
        memcpy(t->bytes + t->length, data, n);
        t->length += n;
    } else {
        size_t capacity = n < kQueueChunk ? kQueueChunk : n;
        if (reserve > capacity) capacity = reserve;
        auto* bytes = static_cast<char*>(s_blockTake(capacity));
        // There is no way to go on without the block: dropping bytes from the middle of the stream
        // would leave the peer reading the following ones as something else.
        if (!bytes) abort();
        auto* e = new WriteEntry{bytes, n, 0, nullptr, capacity};
        memcpy(e->bytes, data, n);
        if (_writeTail)
            _writeTail->next = e;
        else
            _writeHead = e;
        _writeTail = e;
    }
    _queuedBytes += static_cast<int64_t>(n);
    if (_queuedBytes > _queuedPeak) _queuedPeak = _queuedBytes.load();
}
