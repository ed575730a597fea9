#pragma once

// The other side of the directory protocol, for tests: a domain server, an
// agent or a relay that a client provider dials over mutually authenticated
// TLS. Nothing of the system serves this protocol, so the tests need one.
//
// It is written apart from Connection on purpose: its TLS set-up, control
// bytes and framing are its own (blocking OpenSSL on a plain socket), so a
// misreading of the wire is not shared by both ends. It reuses the message
// encoding and the directory codecs, which have byte-exact fixtures of their
// own.
//
// Threads: one accept thread, and one thread per accepted connection that
// alone touches that connection's TLS session: it reads, answers, sends the
// heartbeats and writes what other threads queued for it (late answers,
// listener pushes, messages a test sends). Every wait is bounded: sockets
// have time-outs, loops poll at most 100 ms and re-test the stop flag. The
// destructor stops and joins every thread.
//
// Identity: the peer demands a client certificate and verifies it against the
// given CA; the principal of that certificate is read once per connection and
// compared with the principal inside every request that carries one, as a
// sound server does. A request whose principal differs is refused with 23
// ("Permission Denied") and never reaches its handler.
//
// Handlers: one std::function per plain request code, replaceable by a test
// at any time (they run on the connection's thread, under no lock of the
// peer). Defaults answer resolve, search (whole or in partial parts), execute
// (progress, then a result), attributes, access list, list, listen, alert
// sync and domain attributes; every other code is recorded and left
// unanswered unless a test sets a handler.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Alert;
class Message;
class Principal;
class Translatable;

namespace dirpeer {

enum class Role {
    DomainServer,  // answers plain and relayed requests, and domain attributes
    Agent,         // answers plain requests; relayed ones are refused (29)
    Relay,         // forwards relayed requests to the agent of their asset
                   // (addUpstream); without one it answers them itself
};

// The certificate the peer presents.
enum class Identity {
    KeyOnFile,      // RSA, the key keyOnFilePem() gives
    OtherExponent,  // RSA, the same modulus as the key on file, another exponent
    Ec,             // EC P-256
    None,           // no certificate at all (anonymous ciphers only)
};

enum class Fault {
    None,
    RefuseType,   // answers the connection type with C_AUTHFAIL
    Silent,       // reads the request and answers nothing (heartbeats go on)
    Close,        // answers with C_CLOSE and ends the session
    Reset,        // ends the TCP connection with a reset (SO_LINGER 0)
    Late,         // answers after delayMs
    ForeignIds,   // sends the answer on another connection of the peer
    Undecodable,  // the answer's fields after the request id do not decode
    HugeCount,    // listener batches claim 0x7FFFFFFF changes; other answers
                  // announce a frame of 0x4FFFFFFF bytes and send a few
};

struct Conn;

// One received request as a handler sees it. The message is positioned after
// the fields the dispatcher read: the relayed asset id, the request id and,
// for the codes whose layout begins with one, the principal.
struct Request {
    Conn* conn = nullptr;
    int wireCode = 0;   // as received (a relayed request: code + 10000)
    int code = 0;       // the plain code
    std::string asset;  // the relayed target asset, empty for a direct request
    long long id = 0;   // 0 for codes without a request id
    Principal* principal = nullptr;  // decoded, owned by the dispatcher; may be null
    Message* message = nullptr;      // owned by the dispatcher
    // A login frame's payload as received (null for other requests).
    const std::string* payload = nullptr;
};

// What the peer saw, in arrival order, over every connection.
struct Seen {
    int conn = 0;  // the connection's number, from 1
    int wireCode = 0;
    long long id = 0;
    std::string asset;
    bool refused = false;  // principal missing, undecodable or not the certificate's
    std::string payload;   // the frame's bytes after its message type, as received
    int clientKeyBits = 0;  // of the certificate the client presented
};

class Peer;
using Handler = std::function<void(Peer&, Request&)>;

class Peer {
  public:
    struct Options {
        Role role = Role::DomainServer;
        Identity identity = Identity::KeyOnFile;
        // The CA that signs the peer's certificate and verifies the client's;
        // not owned, must outlive the peer.
        X509* caCert = nullptr;
        EVP_PKEY* caKey = nullptr;
        // Sent in C_COMPLETE2 to a client of type version 1 or more.
        int serverVersion = 1;
        // The connection type it accepts.
        int type = 448;
        // The key on file; null: one RSA 2048 key made once per process.
        // Not owned.
        EVP_PKEY* key = nullptr;
        // With Identity::KeyOnFile: presented as it is instead of one made
        // for the key on file (which must then be its key). Not owned.
        X509* cert = nullptr;
        // An agent behind a relay: a client whose verified certificate carries
        // no principal is a relay, and the principals its requests carry are
        // the requesters' (the relay compared them with its own clients'
        // certificates); they are decoded and handed on, not compared.
        bool trustRelays = false;
        // A second connection type whose frames are not the directory
        // protocol (a login server beside the domain server): each frame
        // goes whole to the login handler. Its clients may present any
        // certificate (logins present a self-signed one); only a verified
        // one gives a connection a principal.
        int loginType = 0;
        // Handlers in place of the defaults from the first connection on
        // (a peer on a port its clients redial serves them at once).
        std::map<int, std::function<void(Peer&, Request&)>> handlers;
        // The loopback port to listen on; 0: one the kernel picks. A peer
        // started again on the port of one that was killed takes it over.
        int port = 0;
        // Listen queue length: agents of a fleet connect at once.
        int backlog = SOMAXCONN;
    };

    explicit Peer(const Options& options);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The bound loopback port, 0 when the peer could not start.
    int port() const { return _port; }
    // The public key on file as PEM ("BEGIN PUBLIC KEY").
    std::string keyOnFilePem() const;
    // The certificate the peer presents (null with Identity::None).
    X509* certificate() const { return _cert; }

    // Replaces the handler of a plain code; an empty function removes it.
    void setHandler(int code, Handler handler);
    // The handler of every frame on a connection of Options::loginType; the
    // request's code is the frame's message type, its message the payload
    // from its start. A Silent fault (code 0) leaves frames unanswered.
    void setLoginHandler(Handler handler);
    // A fault for requests of a plain code (0: every code; RefuseType applies
    // to the connection type and ignores the code).
    void setFault(int code, Fault fault, int delayMs = 0);
    // Default search answers: this many entries, in this many partial parts
    // (0: one whole search reply).
    void setSearch(int entries, int parts);
    // Default execute answers: this many progress messages (47), `gapMs`
    // apart, then the result `gapMs` after the last (default: one, no gap).
    void setExecuteProgress(int updates, int gapMs);
    // Assets a relayed request may name; others are answered 29 ("No Such
    // Asset"). Empty: every asset.
    void addAsset(const std::string& assetId);
    // Relay: requests for `assetId` go to the agent peer on this loopback
    // port, over a connection the relay dials on first use with its own
    // certificate. The relay writes its own request id, remembers the
    // requester's, and gives it back in every answer that fits the request;
    // answers that do not fit, or that name no pending id, are dropped. When
    // the agent cannot be reached the requester gets 11.
    // Messages without a request id (listener updates, alert marks) are not
    // routed back.
    void addUpstream(const std::string& assetId, int port);
    // An agent's call-home: dials the domain server on this loopback port
    // with the peer's certificate, announces type 448 and then answers the
    // server's requests on that connection as on an accepted one (the server
    // speaks for its requesters: their principals are not compared with its
    // certificate). The connection's number, or 0 when the dial failed.
    int callHome(int port);
    // Call-home connections whose type the server took and that are still up.
    int callHomesTyped();

    // Sends `m` (taken) on the request's connection, as the request's faults
    // say: late, on another connection, undecodable, huge.
    void reply(Request& request, Message* m);
    // Sends `m` (taken) on connection `conn` (from 1) at once, from any
    // thread; false when there is no such live connection.
    bool send(int conn, Message* m);
    // Pushes one change to every connection that opened `listenerId` (25, or
    // 225 for a listener opened with 224); the number of connections told.
    int pushChange(int listenerId, int kind, const char* entryClass);

    // Observations; any thread.
    std::vector<Seen> seen();
    // True once at least `n` requests were seen, false after `ms`.
    bool waitSeen(size_t n, int ms);
    // True once a request of `wireCode` was seen, false after `ms`.
    bool waitCode(int wireCode, int ms);
    // Connections whose TLS handshake completed / was refused.
    int accepted();
    int handshakeFailures();

    // Builders of the peer's answers (each returns a new Message the caller
    // owns until it is sent).
    static Message* errorReply(long long id, int status);            // 5
    static Message* execError(long long id, int status);             // 29
    static Message* executeUpdate(long long id, int code, double progress,
                                  const char* text);                   // 47
    static Message* executeResult(long long id, const char* text);   // 7 with a text result
    static Message* resolveReply(long long id, const char* name, const char* value);  // 4
    // The operation named by an execute request (its target skipped), "" when
    // the request does not read as one.
    static std::string executeOperation(Request& r);
    // 3 of `n` entries, or 43 carrying entries [first, first+n) with its last flag.
    static Message* searchReply(long long id, int first, int n);
    static Message* partialReply(long long id, int first, int n, bool last);
    // Requests the peer makes of the client (sent with send()): 60, 62, and
    // the alert clear 36.
    static Message* securityObjectRequest(long long id, int kind, const char* first,
                                          const char* second);
    static Message* verifyCert(long long id, const std::string& pem);
    static Message* alertClear(const char* alertId);

    // The alert sync of a domain server (viewer sync, 32) and of an agent
    // (server sync, 31), dirpeeralerts.cc: either is answered with the start
    // mark (33), every alert held (35) and the end mark (34), and the
    // connection then gets every later raise (35) and clearance (36).
    // Rule-set pushes (41) and unmanaged notices (46) are recorded.
    // Holds a copy of `alert` (replacing the one of its guid) and pushes it;
    // the number of connections told.
    int raiseAlert(const Alert& alert);
    // Forgets the alert of `guid` and pushes its clearance; the number told.
    int clearAlert(const std::string& guid);
    // Pushes made between the two go to each connection as one write.
    void beginBurst();
    void endBurst();
    struct Notice {
        int conn = 0;
        std::string domain, asset;
        int ruleSets = -1;  // the count a rule-set push announced; -1 for 46
    };
    std::vector<Notice> ruleSetPushes();
    std::vector<Notice> unmanagedNotices();

    // The agent's files (dirpeerfiles.cc): after serveFiles(), an execute
    // "readBytes" (path, int64 offset) is answered with a FileIo record: at
    // most `chunk` bytes of the file from the offset with the file's size,
    // no bytes at or past its end, the error set for the path, or (for a
    // path set with setFileNoRecord) a plain text result. An unknown path is
    // a FileIo error 15. Other operations get the default answer. A file set
    // again grows (or changes) from then on.
    void serveFiles(int chunk = 65536);
    void setFile(const std::string& path, const std::string& content);
    void setFileError(const std::string& path, int code, const std::string& text);
    void setFileNoRecord(const std::string& path);
    struct FileRead {
        std::string target;  // the execute's object name
        std::string path;
        long long offset = 0;
        long long atMs = 0;  // steady clock
    };
    std::vector<FileRead> fileReads();
    // True once `n` reads were seen, false after `ms`.
    bool waitFileReads(size_t n, int ms);
    // 7 with a result holding `f` (a FileIo, taken).
    static Message* fileIoResult(long long id, Translatable* f);

  private:
    friend struct Conn;
    struct Files;
    std::shared_ptr<Files> _files;
    struct Alerts;
    std::shared_ptr<Alerts> _alerts;
    void installAlertRoles();
    int pushToSynced(const std::string& bytes);
    void acceptLoop();
    void serve(Conn* c);
    void dispatch(Conn* c, int wireCode, const std::string& payload);
    void dispatchLogin(Conn* c, int type, const std::string& payload);
    void installDefaults();
    Fault faultFor(int code, int* delayMs);
    Conn* otherConn(Conn* c);
    Conn* upstreamFor(const std::string& asset, bool* configured);
    void forward(Conn* upstream, Request& r);
    void relayAnswer(Conn* upstream, int code, const std::string& payload);
    void record(const Seen& s);
    // reply() with the answer queued `afterMs` later than now.
    void replyAfter(Request& request, Message* m, int afterMs);
    void queue(Conn* c, std::string bytes, int delayMs, int after);
    bool makeIdentity();

    Options _options;
    EVP_PKEY* _keyOnFile = nullptr;  // referenced
    EVP_PKEY* _presentedKey = nullptr;
    X509* _cert = nullptr;
    struct ssl_ctx_st* _ctx = nullptr;
    struct ssl_ctx_st* _clientCtx = nullptr;  // the relay's connections to agents
    int _listenFd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _acceptThread;

    std::mutex _mutex;  // guards everything below
    std::condition_variable _cv;
    std::map<int, Handler> _handlers;
    Handler _loginHandler;
    struct FaultPlan {
        Fault fault = Fault::None;
        int delayMs = 0;
    };
    std::map<int, FaultPlan> _faults;
    std::vector<std::string> _assets;
    std::map<std::string, int> _upstreamPorts;
    std::map<std::string, Conn*> _upstreams;  // owned by _conns
    struct Pending {
        Conn* requester;
        long long origId;
        int code;
    };
    std::map<long long, Pending> _relayed;  // by the relay's own request id
    long long _nextRelayId = 1LL << 40;
    int _searchEntries = 3;
    int _searchParts = 0;
    int _executeUpdates = 1;
    int _executeGapMs = 0;
    std::vector<std::unique_ptr<Conn>> _conns;
    std::vector<Seen> _seen;
    int _accepted = 0;
    int _handshakeFailures = 0;
    int _nextConn = 1;
};

// Reads the principal extensions of a certificate the way a server does:
// "1.1.1.1" the principal string, "1.1.1.2" the signature ("PV" when absent),
// the issuer's common name, the serial's low 32 bits. False without "1.1.1.1".
struct CertPrincipal {
    std::string s, domain, sig;
    int sesn = 0;
};
bool readCertPrincipal(X509* cert, CertPrincipal& out);

// A key with the modulus of `rsa` and another public exponent (a new key the
// caller frees), or null.
EVP_PKEY* otherExponentKey(EVP_PKEY* rsa);

}  // namespace dirpeer
