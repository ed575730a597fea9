#pragma once

// The receiving end of the file-transfer protocol, for tests and benchmarks.
// The receiver is a peer's service and not part of this system, so the tests
// need one; it reads the protocol from the receiver's side and writes what it
// receives under a root folder.
//
// It listens on 127.0.0.1 (by default on a port the kernel picks), accepts stream
// connections of type 100 over TLS with the given certificate, and serves each
// on a thread of its own: both openings (protocol 1: domain and principal
// string; protocol 2: principal object, endpoint), the push transfer's
// commands and entries, delta synchronisation, indexes of its tree (with and
// without digests), digest lists, removal, transaction sync, completion, the
// quit handshake, and the single-file fetch and write.
//
// Identity: a client must present a certificate that verifies against the
// receiver's CA, and the principal it claims in the opening must be the one
// that certificate carries (its principal string and the issuer's name as the
// domain); otherwise the session is refused with FT_FAIL.
//
// Safety: every path from the wire is confined under the root. Absolute
// paths, ".." components and embedded NUL bytes are refused; every component
// is opened with O_NOFOLLOW relative to the root's descriptor, so no link on
// the receiver (one it was sent included) is ever followed. Modes lose setuid,
// setgid and the type bits (folders keep their owner's access, or they could
// not be filled); only directories, links and regular files are made. What a
// file or a stretch inflates to is bounded.
//
// Record: every value read from each session, in order, is kept for the
// tests' assertions (Value::text gives a compact form such as "cmd 24",
// "i32 3", "str a/b", "str null", "bytes 45").
//
// Threads: the accept thread and one thread per session; the record and the
// counters are guarded by one mutex. The destructor wakes and joins all.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ftrecv {

struct Value {
    enum Kind { Int32, Int64, Cmd, Bool, Double, String, NullString, Bytes, Object };
    Kind kind = Int32;
    long long number = 0;  // int32, int64, cmd, bool; bytes: the length; object: its id
    double real = 0;
    std::string text;  // strings; bytes: the data when small (<= 64 bytes)
    std::string str() const;
};

enum class FaultKind {
    None,
    Error,         // FT_ERROR with `message` before handling step N
    Fail,          // FT_FAIL with `message` before handling step N
    Close,         // the connection is closed at step N, nothing answered
    Damage,        // FT_ERROR whose first value is an int32 (undecodable) at step N
    UnknownReply,  // int32 4242 (no payload) at step N, then the step as usual
    Slow,          // every reply waits `delayMs` first
    Stall,         // from step N (or the first value with `code`, or the entry `name`) on,
                   // nothing more is read or answered until the receiver is destroyed
    StallAtClose,  // a single-file write is answered at its opening, never at its close
    RefuseFile,    // the entry `name` is answered with FT_ERROR and not installed
};

struct Fault {
    FaultKind kind = FaultKind::None;
    // The value of the session that triggers it: 1 is the first command or
    // entry after the opening.
    int step = 0;
    std::string message = "Injected failure";
    int delayMs = 0;
    int code = -1;     // Stall: the code that triggers it, instead of a step
    std::string name;  // Stall, RefuseFile: the entry's name
};

struct Options {
    std::string root;                 // must exist
    X509* cert = nullptr;             // null: the fixture's CA-signed leaf
    EVP_PKEY* key = nullptr;
    X509* ca = nullptr;               // client certificates verify against it; null: fixture CA
    long long maxFileBytes = 1LL << 30;  // bound of one file's inflated data
    Fault fault;
    bool record = true;
    int port = 0;  // the loopback port to listen on; 0: one the kernel picks
    // Called on the session's thread when a Stall begins (the helper program
    // tells its parent through it).
    std::function<void()> onStall;
    int backlog = SOMAXCONN;  // listen queue: agents of a fleet push at once
};

// What one session did, for assertions.
struct SessionRecord {
    std::vector<Value> values;
    std::vector<std::string> notes;  // refusals and errors, in order
    int protocol = 0;
    bool quitHandshake = false;  // FT_QUIT answered and the client's FT_QUIT_ACK read
    bool ended = false;
};

class Receiver {
  public:
    explicit Receiver(Options options);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Listens and starts the accept thread: the port, or -1.
    int start();
    int port() const { return _port; }
    std::string portText() const { return std::to_string(_port); }
    const std::string& root() const { return _options.root; }

    // The fault for sessions accepted from now on.
    void setFault(const Fault& fault);

    // Waits until `n` sessions have ended (at most `ms`): true when they have.
    bool waitSessionsEnded(int n, int ms = 30000);
    int sessionCount();
    // Waits until a session has stalled (at most `ms`): true when one has.
    bool waitStalled(int ms = 30000);
    // A copy of session i's record (accept order).
    SessionRecord session(int i);
    // The values of session i as texts, one per value.
    std::vector<std::string> texts(int i);

  private:
    void acceptLoop();
    void serve(int socket, int index);

    Options _options;
    int _listen = -1;
    int _port = -1;
    std::atomic<bool> _stopping{false};
    std::thread _acceptThread;
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<std::shared_ptr<SessionRecord>> _sessions;
    std::vector<std::thread> _threads;
    std::set<int> _liveSockets;  // sockets of running sessions, woken by the destructor
    Fault _fault;
    int _ended = 0;
    int _stalled = 0;

    friend class Session;
};

}  // namespace ftrecv
