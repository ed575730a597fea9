// The TLS side of a connection: the connect steps, the events, the
// classification of TLS and socket failures, the handshake callbacks and the
// session description.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "coms/connection.h"
#include "coms/principal.h"
#include "coms/tlsutil.h"
#include "runtime/log.h"
#include "runtime/sysutil.h"

namespace {

// The port as a number taken to 16 bits, else a "tcp" service; 0 when none.
int portNumber(const char* text) {
    // "443" gives 443 directly, while "https" parses as 0 and goes on to the service lookup.
    // Larger numbers wrap: "65616" becomes 80, and "65536" becomes 0 and is looked up as a name.
    int port = static_cast<int>(strtol(text, nullptr, 10)) & 0xFFFF;
    if (port != 0) return port;
    struct servent entry;
    struct servent* result = nullptr;
    char buffer[1024];
    // The entry's strings live in the local buffer, so only the numeric port may leave this
    // function. A lookup that succeeds without a match leaves result null, hence both tests.
    if (s_getservbyname(text, "tcp", &entry, buffer, sizeof buffer, &result) != 0 || !result)
        return 0;
    return ntohs(static_cast<uint16_t>(result->s_port));
}

// Holds a client's session to the server checks of credential-sending types:
// the purpose and the host dialled join the chain's verification, whose result
// the handshake keeps (SSL_get_verify_result).
bool requireServerIdentity(SSL* ssl, const char* host) {
    // The parameters belong to the session and are changed in place, so there is nothing to free
    // here.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER) != 1) return false;
    // With this flag a certificate for "f*.example.com" matches no host, while "*.example.com"
    // still matches one label.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    unsigned char ip[16];
    // Parsing serves only to tell an address from a name; the bytes are not used. Sixteen bytes
    // are enough for either family.
    bool literal = inet_pton(AF_INET, host, ip) == 1 || inet_pton(AF_INET6, host, ip) == 1;
    // An address is matched against the certificate's IP entries only; a name
    // against its DNS entries, or its common name when it has none.
    return literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1
                   : X509_VERIFY_PARAM_set1_host(param, host, 0) == 1;
}

}  // namespace

// Consulted by serverVouchedFor only when there are neither trust anchors nor pinned keys; it
// cannot override a failed verification.
RelaxedSetting<bool> Connection::_allowUnverifiedCredentials{false};

int s_portNumber(const char* text) {
    return portNumber(text);
}

// Returns a negative code on failure. Zero means the connect was started, there was nothing to do,
// or the resolver has yet to answer, so callers cannot read it as "connected".
int Connection::doConnect() {
    if (_connector) return -1;
    if (_cleanupCalled || _socket >= 0) return 0;
    bool resolved;
    {
        // _resolved is read and _inDoConnect raised in one hold of the lock, before resolve() is
        // called, because the answer may come while that call is still running.
        CriticalBlockGuard g(_lockBlock);
        resolved = _resolved;
        if (!resolved) _inDoConnect = true;
    }
    if (!resolved) {
        resolver->resolve(_host, this);
        CriticalBlockGuard g(_lockBlock);
        // Lowering the flag and testing _resolved again share one hold of the lock. An answer
        // stored under that lock is either seen here or comes after the flag is down, so it is not
        // lost between the two.
        _inDoConnect = false;
        // Not answered yet: resolveComplete queues the connect again.
        if (!_resolved) return 0;
    }
    if (_resolveError) return _resolveError;
    log(_debug_coms, 2, 0, 0, "%s: doConnect RESOLVE complete", _name);

    _ctx = SSL_CTX_new(TLS_client_method());
    if (!_ctx) return -10;
    s_setupTLSContext(_ctx);
    SSL_CTX_set_msg_callback(_ctx, _mesg_callback_connection);
    SSL_CTX_set_msg_callback_arg(_ctx, this);
    // Never fatal: the chain's result is read back after the handshake.
    SSL_CTX_set_verify(_ctx, SSL_VERIFY_NONE, nullptr);

    _socket = socket(AF_INET, SOCK_STREAM, 0);
    if (_socket < 0) return -2;
    // Must come before connect(), which then returns EINPROGRESS instead of blocking the calling
    // thread.
    s_setnonblocking(_socket);
    int one = 1;
    // Small frames leave at once instead of waiting for earlier data to be acknowledged.
    setsockopt(_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    int port = portNumber(_port);
    if (port == 0) return -4;

    char text[32];
    s_inet_ntoa(text, sizeof text, _address);
    _peerAddress = strdup(text);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // _address is already in network byte order and is copied as it stands, unlike the port.
    sa.sin_addr.s_addr = _address;
    if (::connect(_socket, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 &&
        errno != EINPROGRESS) {
        // Linux reports some refusals at once; they mean what the TLS
        // connect would have reported a moment later.
        switch (errno) {
            // These errno values map to the same codes as in handleSSLError, so a listener sees
            // one meaning whether the failure shows up now or later.
            case ENETUNREACH:
            case ENETDOWN:
                return -22;
            case EHOSTUNREACH:
            case EHOSTDOWN:
                return -23;
            case ECONNREFUSED:
                return -8;
            default:
                return -7;
        }
    }

    _ssl = SSL_new(_ctx);
    if (!_ssl) return -10;
    SSL_set_fd(_ssl, _socket);
    // Records come in with as few reads as the socket allows (a burst of
    // small frames is one read, not two per record).
    SSL_set_read_ahead(_ssl, 1);
    SSL_set_info_callback(_ssl, _state_callback);
    // Ties the session back to this object, so that a callback handed only the SSL pointer can
    // find its connection.
    SSL_set_app_data(_ssl, this);
    // Only selects the client role. No handshake byte is sent here; that waits until the socket is
    // ready.
    SSL_set_connect_state(_ssl);
    // Has to be set before the handshake, since the purpose and host checks run as part of
    // verifying the server's chain.
    if (sendsCredentials(_type) && !requireServerIdentity(_ssl, _host)) {
        ERR_clear_error();
        return -10;
    }

    if (_cert) {
        int r = SSL_use_certificate(_ssl, _cert);
        if (r != 1) {
            log(_debug_coms, 3, 0, 0,
                "%s: SSL_use_certificate returned %d (failed).  Cannot use the certificate "
                "provided",
                _name, r);
            if (_debug_coms <= 1) {
                log(0, "Cert was...");
                dumpCert(_cert);
            }
            // OpenSSL's error queue belongs to the thread. An entry left here could make a later
            // SSL_get_error on another connection report a failure that is not its own.
            ERR_clear_error();
            cleanup();
            return -5;
        }
    }
    // A client without a key of its own presents a generated key and a certificate made for it, so
    // the handshake still has a key pair to use.
    if (!_key) {
        const char* message = nullptr;
        _anonKey = s_anonymousKey(&message);
        if (!_anonKey) {
            log(_debug_coms, 5, 0, 0, "%s", message);
            return -6;
        }
        _anonCert = s_makeAnonymousCert(_anonKey, &message);
        if (!_anonCert) {
            // message is still null when no reason was given for the missing certificate; the
            // other text is logged then.
            if (message)
                log(_debug_coms, 5, 0, 0, "%s", message);
            else
                log(_debug_coms, 5, 0, 0,
                    "%s: LoginRequest was unable to assign a certificate name", _name);
            return -6;
        }
        if (SSL_use_certificate(_ssl, _anonCert) != 1 || SSL_use_PrivateKey(_ssl, _anonKey) != 1) {
            ERR_clear_error();
            log(_debug_coms, 5, 0, 0, "Unable to generate certificate for anonymous connection");
            return -6;
        }
    } else if (SSL_use_PrivateKey(_ssl, _key) != 1) {
        ERR_clear_error();
        cleanup();
        return -6;
    }
    // Set before createEvents, which leaves the write event enabled only in mode 4. In the other
    // order the end of the connect would go unnoticed.
    _mode = 4;
    createEvents();
    return 0;
}

void Connection::createEvents() {
    if (_socket >= 0) {
        _readEvent = new FdEvent(this, _socket, 1);
        _writeEvent = new FdEvent(this, _socket, 2);
        // A connect in progress signals its end by writability.
        if (_mode != 4) _writeEvent->enabled(false);
    }
    // The timers are created even without a socket. Heartbeat and lost are armed at once; the
    // resume timer is left unarmed.
    _heartbeatTimer = new TimerEvent(this);
    _lostTimer = new TimerEvent(this);
    _resumeTimer = new TimerEvent(this);
    armHeartbeat();
    armLost();
}

void Connection::armHeartbeat() {
    if (!_heartbeatTimer) return;
    // Values in _t_heartbeat count only once timing is enabled; until then the default period
    // applies.
    int period = _timingEnabled ? _t_heartbeat.load() : _defaultHeartbeat;
    // Due times fall on a grid, so that one reactor pass serves the heartbeats
    // of many connections instead of one pass each.
    long long grid = period / 4 < 250 ? period / 4 : 250;
    // Periods under 8 ms give a grid of 0 or 1 and are used unrounded, which also avoids dividing
    // by zero below.
    if (grid > 1) {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        // The monotonic clock keeps the grid steady when the wall clock is set.
        long long now = static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
        long long due = now + period;
        // Rounds up, so a heartbeat may be late by less than one grid step but is not early. With
        // period 1000 and now 10130, the grid is 250, due 11130 becomes 11250, and the timer is
        // set to 1120.
        period = static_cast<int>((due + grid - 1) / grid * grid - now);
    }
    _heartbeatTimer->set(period);
}

void Connection::armLost() {
    // Not rounded to the grid, unlike the heartbeat. The null test allows a call before
    // createEvents has made the timer.
    if (_lostTimer) _lostTimer->set(_timingEnabled ? _t_lost.load() : _defaultLost);
}

int Connection::ioRead(void* buffer, int n) {
    int r;
    if (_noTLS) {
        r = static_cast<int>(recv(_socket, buffer, static_cast<size_t>(n), 0));
    } else {
        // SSL_get_error looks at the error queue as well as the result, so the queue must be empty
        // before the call. Zeroing errno keeps an old value from being taken for this read's
        // failure.
        ERR_clear_error();
        errno = 0;
        r = SSL_read(_ssl, buffer, n);
    }
    // Saved at once, because logging or any other call before handleSSLError may overwrite errno.
    _ioErrno = errno;
    return r;
}

int Connection::ioWrite(const void* buffer, int n) {
    int r;
    if (_noTLS) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could
        // end the process.
        r = static_cast<int>(::send(_socket, buffer, static_cast<size_t>(n), MSG_NOSIGNAL));
        // The byte stream has no "zero" result of its own.
        if (r == 0) r = -1;
    } else {
        ERR_clear_error();
        errno = 0;
        r = SSL_write(_ssl, buffer, n);
    }
    _ioErrno = errno;
    return r;
}

// Sorts a failed read, write or handshake step into "try again" or "over". The WANT cases keep the
// connection and at most enable an event; the fatal ones tell the listener, clear _complete and
// call cleanup(). It relies on _ioErrno from the same operation.
void Connection::handleSSLError(int result, int mode) {
    _mode = mode;
    int err;
    int sysErr = _ioErrno;
    if (_noTLS) {
        // Plain sockets are mapped onto the TLS codes so that one switch serves both. A recv of -1
        // with EAGAIN in mode 1 becomes WANT_READ, and a recv of 0 becomes ZERO_RETURN.
        if (result < 0 && (sysErr == EAGAIN || sysErr == EWOULDBLOCK))
            err = mode == 2 ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ;
        else
            err = result == 0 ? SSL_ERROR_ZERO_RETURN : SSL_ERROR_SYSCALL;
    } else if (_ssl) {
        // Must run on the thread that did the I/O, with no other OpenSSL call in between, or it
        // may judge the wrong error.
        err = SSL_get_error(_ssl, result);
        if (err == SSL_ERROR_SSL && s_isUnexpectedEOF()) {
            // OpenSSL 3 reports a peer that closed without close_notify as a
            // protocol error; it is a closed socket.
            ERR_clear_error();
            err = SSL_ERROR_SYSCALL;
            // A zero errno selects no code below, so a client gets onLost if the connection was
            // complete and onNoConnect with -10 otherwise.
            sysErr = 0;
        }
    } else {
        err = SSL_ERROR_SYSCALL;
    }
    switch (err) {
        case SSL_ERROR_SSL: {
            log(_debug_coms, 5, 0, 0, "%s: SSL error in connection", _name);
            // enterHandler may return null when there is no listener to call; leaveHandler is
            // still called to close the pair.
            ConnectionListener* l = enterHandler();
            if (l) {
                if (_complete)
                    l->onLost(this);
                else
                    l->onNoConnect(this, -10);
            }
            _complete = false;
            leaveHandler();
            char errors[1024];
            s_takeSSLErrors(errors, sizeof errors);
            log(_debug_coms, 5, 0, 0, "%s", errors);
            cleanup();
            break;
        }
        case SSL_ERROR_WANT_READ:
            log(_debug_coms, 1, 0, 0, "%s: WANT_READ %d", _name, mode);
            break;
        case SSL_ERROR_WANT_WRITE:
            log(_debug_coms, 1, 0, 0, "%s: WANT_WRITE %d", _name, mode);
            // The write event is normally off once connected, so without this the blocked
            // operation would not be resumed when the socket drains.
            if (_writeEvent) _writeEvent->enabled(true);
            break;
        case SSL_ERROR_WANT_X509_LOOKUP:
            log(_debug_coms, 1, 0, 0, "%s: WANT_X509_LOOKUP", _name);
            break;
        case SSL_ERROR_SYSCALL: {
            log(_debug_coms, 2, sysErr, 0,
                "%s: SSL error syscall: (ret = %d, ssl_error = %d, errno = %d)", _name, result, err,
                sysErr);
            ERR_clear_error();
            // An accepted connection has no connect attempt to report as failed. Its listener
            // hears onLost if the connection was complete, and nothing otherwise.
            if (_connector) {
                if (_readEvent) _readEvent->enabled(false);
                if (_writeEvent) _writeEvent->enabled(false);
                ConnectionListener* l = enterHandler();
                if (l && _complete) l->onLost(this);
                _complete = false;
                leaveHandler();
                cleanup();
                break;
            }
            int code = 0;
            switch (sysErr) {
                case EPIPE:
                case ECONNREFUSED:
                    code = -8;
                    break;
                case ENETDOWN:
                case ENETUNREACH:
                    code = -22;
                    break;
                case ECONNRESET:
                    code = -9;
                    break;
                case EHOSTDOWN:
                case EHOSTUNREACH:
                    code = -23;
                    break;
                case EAGAIN:
                    // Returns before the handler is entered: the socket is merely not ready, and
                    // the connection stays up.
                    return;
                default:
                    break;
            }
            ConnectionListener* l = enterHandler();
            // A code chosen above goes to onNoConnect without regard to _complete; only code 0 is
            // split by it.
            if (code != 0) {
                if (l) l->onNoConnect(this, code);
            } else if (_complete) {
                log(_debug_coms, 2, 0, 0, "%s: SSL error syscall: forcing lost connection", _name);
                if (l) l->onLost(this);
            } else if (l) {
                l->onNoConnect(this, -10);
            }
            _complete = false;
            leaveHandler();
            cleanup();
            break;
        }
        case SSL_ERROR_ZERO_RETURN:
            // Reached by an orderly TLS close, or by a zero-length recv on a plain socket.
            log(_debug_coms, 2, 0, 0, "%s: SSL reads EOF", _name);
            notifyNoConnect(-8);
            _complete = false;
            cleanup();
            break;
        case SSL_ERROR_WANT_CONNECT:
            if (_writeEvent) _writeEvent->enabled(true);
            [[fallthrough]];
        case SSL_ERROR_WANT_ACCEPT:
            log(_debug_coms, 1, 0, 0, "%s: WANT_CONNECT/WANT_ACCEPT %d", _name, mode);
            break;
        default:
            log(_debug_coms, 5, 0, 0,
                "%s: SSL unexpected failure: ret = %d, ssl_error = %d, errno = %d", _name, result,
                err, sysErr);
            break;
    }
}

// OpenSSL calls this during the handshake with a bit mask in where. It logs and sets one flag, and
// must not do I/O on the session.
void Connection::stateCallback(int where, int ret) {
    if (where & SSL_CB_LOOP) {
        const char* side = (where & SSL_ST_CONNECT)  ? "SSL_connect"
                           : (where & SSL_ST_ACCEPT) ? "SSL_accept"
                                                     : "Undefined";
        log(_debug_coms, 2, 0, 0, "%s: StateCallback: %s:%s", _name, side,
            _ssl ? SSL_state_string_long(_ssl) : "");
    } else if (where & SSL_CB_ALERT) {
        // For alerts ret holds the level in the high byte and the description in the low one:
        // 0x0228 is fatal (2), handshake failure (40).
        log(_debug_coms, 2, 0, 0, "%s: SSL alert %s:%s:%s", _name,
            (where & SSL_CB_READ) ? "read" : "write", SSL_alert_type_string_long(ret),
            SSL_alert_desc_string_long(ret));
    } else if ((where & SSL_CB_HANDSHAKE_DONE) && !(where & SSL_CB_EXIT)) {
        // Acted on once SSL_connect or SSL_accept has returned: writing from
        // inside the library's own callback is not safe.
        _handshakeDone = true;
    }
}

void Connection::onHandshakeComplete() {
    _mode = 1;
    if (_peerCert) return;  // renegotiation is off: one handshake per session
    // get1 takes a reference, so this object owns the certificate and has to release it.
    _peerCert = SSL_get1_peer_certificate(_ssl);
    // Only whether a trust file is set matters here; the copied path is freed straight away.
    char* trust = s_copyTrustFile();
    _hasTrust = trust != nullptr;
    free(trust);
    // All three tests are needed: OpenSSL also reports X509_V_OK when the peer sent no certificate
    // at all.
    _peerVerified = _peerCert && _hasTrust && SSL_get_verify_result(_ssl) == X509_V_OK;
    if (_debug_coms <= 2) {
        log(0, "%s: Handshake complete, peer certificate:", _name);
        if (_peerCert)
            dumpCert(_peerCert);
        else
            log(0, "    <no cert>");
    }
    verify();
    // The accepting side sends nothing first; the type message comes from the client.
    if (_connector) return;
    // Logins and enrolments send secrets: nothing goes out, not even the type,
    // to a server nobody vouches for.
    if (sendsCredentials(_type) && !serverVouchedFor()) {
        // Set before the listener is called, so that it can tell this refusal from other causes of
        // -5.
        _serverUnverified = true;
        notifyNoConnect(-5);
        _complete = false;
        cleanup();
        return;
    }
    if (_forceV0) _typeVer = 0;
    // Layout: message byte, type in four bytes with the highest first, flag, then the version in
    // four bytes for C_TYPE2 only. Type 258 is sent as 0, 0, 1, 2. The long form takes 10 bytes,
    // the short one 6.
    unsigned char body[10];
    body[1] = static_cast<unsigned char>(static_cast<uint32_t>(_type) >> 24);
    body[2] = static_cast<unsigned char>(static_cast<uint32_t>(_type) >> 16);
    body[3] = static_cast<unsigned char>(static_cast<uint32_t>(_type) >> 8);
    body[4] = static_cast<unsigned char>(_type);
    body[5] = _typeFlag ? 1 : 0;
    if (_typeVer != 0) {
        log(_debug_coms, 2, 0, 0, "%s: Sending C_TYPE2 (type = %d, typeVer = %d)", _name,
            _type.load(), _typeVer.load());
        body[0] = C_TYPE2;
        uint32_t v = static_cast<uint32_t>(_typeVer);
        body[6] = static_cast<unsigned char>(v >> 24);
        body[7] = static_cast<unsigned char>(v >> 16);
        body[8] = static_cast<unsigned char>(v >> 8);
        body[9] = static_cast<unsigned char>(v);
        writeBytes(reinterpret_cast<char*>(body), 10);
    } else {
        log(_debug_coms, 2, 0, 0, "%s: Sending C_TYPE (type = %d)", _name, _type.load());
        body[0] = C_TYPE;
        writeBytes(reinterpret_cast<char*>(body), 6);
    }
    log(_debug_coms, 2, 0, 0, "%s: Sending C_ENABLE_TIMING", _name);
    // Follows the type message, so the peer learns what kind of connection this is first.
    sendControl(C_ENABLE_TIMING);
}

// Decides in order: a pinned key is enough without a valid chain; otherwise, if anchors or pins
// exist, the chain must have verified. The setting is asked only when neither exists, so pins
// without a trust file accept pinned keys alone.
bool Connection::serverVouchedFor() {
    bool pins = Principal::hasPinnedKeys();
    // Possession of a pinned key was proven by the handshake itself.
    if (pins && _peerCert && Principal::isPinnedKey(X509_get0_pubkey(_peerCert))) return true;
    if (_hasTrust || pins) {
        if (_peerVerified) return true;
        long result = SSL_get_verify_result(_ssl);
        log(0, "%s: server certificate does not verify (%s) for host %s: not sending credentials",
            _name, _peerCert ? X509_verify_cert_error_string(result) : "no certificate",
            _host ? _host : "");
        return false;
    }
    if (_allowUnverifiedCredentials) {
        log(_debug_coms, 4, 0, 0,
            "%s: no trust anchors or pinned keys: sending credentials to an unverified server",
            _name);
        return true;
    }
    log(0, "%s: no trust anchors or pinned keys to verify the server: not sending credentials",
        _name);
    return false;
}

// Only logs: both paths return true and the caller ignores the result. The decision about the
// server is made in serverVouchedFor.
bool Connection::verify() {
    if (!_writeConnectMessages) return true;
    if (_peerCert) {
        char subject[512];
        char issuer[512];
        // Names longer than the buffer are cut short, which affects the log line only.
        X509_NAME_oneline(X509_get_subject_name(_peerCert), subject, sizeof subject);
        X509_NAME_oneline(X509_get_issuer_name(_peerCert), issuer, sizeof issuer);
        const char* cipher = _ssl ? SSL_get_cipher_name(_ssl) : "";
        log(_debug_coms, 3, 0, 0,
            _connector ? "%s: new connection from: %s, %s, %s" : "%s: connected to: %s, %s, %s",
            _name, _peerAddress ? _peerAddress : "UNKNOWN", subject, cipher);
        log(_debug_coms, 3, 0, 0, "    Issued by: %s", issuer);
    } else {
        log(_debug_coms, 3, 0, 0, "New Connection (no certificiate)");
    }
    return true;
}

const char* Connection::getConnectionInfo() {
    // Built once and then reused, so a call before the peer certificate is stored keeps "none" as
    // the signature. The string belongs to the connection; callers must not free it.
    if (_connectionInfo) return _connectionInfo;
    char text[256];
    int n = snprintf(text, sizeof text, "%s-%s, sig: ", _ssl ? SSL_get_version(_ssl) : "none",
                     _ssl ? SSL_get_cipher_name(_ssl) : "none");
    if (_peerCert) {
        EVP_PKEY* key = X509_get0_pubkey(_peerCert);
        // Gives text such as "sig: sha256WithRSAEncryption-2048". The algorithm is the one the
        // issuer signed with, while the bit count is that of the peer's own key.
        snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s-%d",
                 OBJ_nid2ln(X509_get_signature_nid(_peerCert)), key ? EVP_PKEY_get_bits(key) : 0);
    } else {
        snprintf(text + n, sizeof text - static_cast<size_t>(n), "none");
    }
    _connectionInfo = strdup(text);
    return _connectionInfo;
}

// Returns a minus b in milliseconds, negative when a is earlier. The int result holds differences
// up to about 24 days.
int tvdiff(const struct timeval* a, const struct timeval* b) {
    long long sec = static_cast<long long>(a->tv_sec) - b->tv_sec;
    long long usec = static_cast<long long>(a->tv_usec) - b->tv_usec;
    // Borrows a second so the microseconds are not negative. 5.1 s minus 3.9 s starts as 2 s and
    // -800000 us, becomes 1 s and 200000 us, and gives 1200. Fractions round down: a 500 us
    // deficit gives -1.
    if (usec < 0) {
        sec -= 1;
        usec += 1000000;
    }
    return static_cast<int>(sec * 1000 + usec / 1000);
}
