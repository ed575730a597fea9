// A process that ends while the module's threads work: TLS connections in
// their handshakes, echoing writes both ways with their timers armed, a
// thread pool that keeps opening connections, the exec-dir thread and the
// credentials watchdog running. After `delayMs` it ends the way it is told:
//   exit, return         exit(0) or a return from main
//   close-exit, close-return   the same after vantrel_close()
//   sigterm              the host's path: shutdown handlers, then _exit(0)
//   coms-exit            exit(0) called by the coms thread itself, from a
//                        listener's callback
//   fork-exit            a fork child registers a stop of its own and exits;
//                        it must not wait for its parent's threads (its log,
//                        on standard output, says when a stop timed out)
// Usage: exitmidwork_helper <end> <delayMs> <connections>. The status must be
// 0 and the sanitizer of the build silent.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "coms/connection.h"
#include "coms/connector.h"
#include "coms/creds.h"
#include "dir/execdirthread.h"
#include "dir/runtimestart.h"
#include "runtime/log.h"
#include "runtime/perf.h"
#include "runtime/thr.h"
#include "tests/coms/connfixture.h"

namespace {

// One small self-signed EC pair for both sides: the chain is never checked
// here, and an RSA key would cost each child more than its whole run.
struct Pair {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};

Pair makePair() {
    Pair p;
    p.key = EVP_EC_gen("P-256");
    p.cert = X509_new();
    X509_set_version(p.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(p.cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(p.cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(p.cert), 3600);
    X509_NAME* n = X509_get_subject_name(p.cert);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("exit"), -1, -1, 0);
    X509_set_issuer_name(p.cert, n);
    X509_set_pubkey(p.cert, p.key);
    X509_sign(p.cert, p.key, EVP_sha256());
    return p;
}

Message* payload(int size) {
    auto* m = new Message(3);
    std::string bytes(static_cast<size_t>(size), 'x');
    m->writeBytes(bytes.size(), bytes.data());
    return m;
}

// Set when the coms thread is to call exit() from its next callback.
std::atomic<bool> _exitOnComs{false};

void exitFromComs() {
    if (_exitOnComs.exchange(false)) exit(0);
}

void noStop() {}

// The fork child's heap holds what its parent's threads own, and those
// threads are not in the child: the leak check there would only see false
// leaks.
bool _inForkChild = false;

}  // namespace

extern "C" int __lsan_is_turned_off() {
    return _inForkChild ? 1 : 0;
}

namespace {

// The status of a fork child that registers a stop and exits: 0 when it ended
// by itself, 6 when it was still running long after (it waited for threads
// only its parent has).
int forkAndExit() {
    pid_t child = fork();
    if (child < 0) return 7;
    if (child == 0) {
        _inForkChild = true;
        // Its log goes to standard output, where the test looks for a stop
        // that waited for a thread of the parent's.
        setLog(nullptr);
        DaemonThread::stopAtExit(1, noStop);
        exit(0);
    }
    for (int i = 0; i < 60000; i++) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 8;
        usleep(1000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return 6;
}

// Every listener lives to the end of the process (never freed): the coms
// thread may call it at any moment until it stops.
class Echo : public ConnectionListener {
  public:
    int onReceive(Connection* c, Message* m) override {
        exitFromComs();
        // The server answers each message, so writes stay in flight both ways.
        if (server)
            c->send(payload(static_cast<int>(m->_firstBuffer ? m->_firstBuffer->_used : 8)));
        return 0;
    }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection*) override {}
    void onClosed(Connection*) override {}
    void onConnectComplete(Connection* c) override {
        exitFromComs();
        for (int i = 0; i < 4; i++) c->send(payload(1 << (10 + i * 2)));
    }
    bool server = false;
};

class Accept : public ConnectorListener {
  public:
    bool newConnection(Connection* c, int) override {
        c->_listener = &listener;
        return true;
    }
    Echo listener;
};

std::string _port;
Pair _pair;
Echo* _clients = new Echo();

// Opens a connection, sends to it, and queues itself again: the pool's
// workers are always somewhere in this when the process ends.
struct DialOp : DeferredOp {
    int round = 0;
};

std::atomic<bool> _dialing{true};
std::atomic<int> _dialsInFlight{0};

class DialPool : public ThreadPool {
  public:
    DialPool() : ThreadPool(2) {}
    void run(DeferredOp* op) override {
        // Counted before the flag is read, so that stopDialing() sees every
        // dial that may still be making a connection.
        _dialsInFlight++;
        if (_dialing) dial(static_cast<DialOp*>(op)->round);
        _dialsInFlight--;
    }

  private:
    void dial(int round) {
        if (Connection* c =
                Connection::create("127.0.0.1", _port.c_str(), _pair.cert, _pair.key, 448)) {
            c->_listener = _clients;
            c->_typeVer = 2;
            c->connect();
            // Every other one is torn down at once, mid-handshake.
            if (round % 2) Connection::destroy(c);
        }
        if (round < 200) {
            auto* next = new DialOp();
            next->round = round + 1;
            queue(next);
        }
        usleep(2000);
    }
};

// A host calls vantrel_close once its own users of connections are done:
// a dial after it would get a connection nobody can destroy any more. The
// connections made so far stay mid-handshake or mid-write.
void stopDialing() {
    _dialing = false;
    while (_dialsInFlight.load() != 0) usleep(1000);
}

struct Shutdown : ShutdownHandler {
    void shutdown() override {
        static const char kText[] = "shutdown handler ran\n";
        ssize_t rc = write(STDOUT_FILENO, kText, sizeof kText - 1);
        (void)rc;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr,
                "usage: %s exit|return|close-exit|close-return|sigterm|coms-exit|fork-exit delayMs "
                "connections\n",
                argv[0]);
        return 2;
    }
    // A failed check of the module ends the run with its own status (55).
    _vantrel_assert_enabled = true;
    std::string end = argv[1];
    int delayMs = atoi(argv[2]);
    int connections = atoi(argv[3]);
    // It starts no thread, so it may come first.
    vantrel_init();
    if (end == "sigterm") {
        // Before any other thread, as a host does: later threads inherit the
        // blocked SIGTERM and the signal thread takes it.
        s_addShutdownHandler(new Shutdown());
        if (DaemonThread::attachMainThread(nullptr, false) != 0) return 3;
    }
    _pair = makePair();
    auto* accept = new Accept();
    accept->listener.server = true;
    Connector* connector = Connector::create(accept, _pair.cert, _pair.key, 0);
    if (!connector) return 4;
    for (int i = 0; i < 5; i++) {
        _port = std::to_string(connfix::freePort());
        if (connector->bind(_port.c_str()) == 0) break;
    }

    // The exec-dir thread, persistent in every other run, with work queued.
    ExecDirThread::ensureStarted(delayMs % 2 == 0);
    for (int i = 0; i < 20; i++) ExecDirThread::postExecute(1000 + i);
    // The credentials watchdog starts with the first lock of the table.
    unlock(lockOrWait("exit", 1, 1));

    (new DialPool())->queue(new DialOp());
    for (int i = 0; i < connections; i++) {
        Connection* c = Connection::create("127.0.0.1", _port.c_str(), _pair.cert, _pair.key, 448);
        if (!c) return 5;
        c->_listener = _clients;
        c->_typeVer = 2;
        c->connect();
    }
    usleep(static_cast<useconds_t>(delayMs) * 1000);

    if (end == "sigterm") {
        kill(getpid(), SIGTERM);
        // The signal thread ends the process; the main thread waits like a
        // host's would.
        for (;;) pause();
    }
    if (end == "coms-exit") {
        _exitOnComs = true;
        for (;;) pause();
    }
    if (end == "fork-exit") {
        int rc = forkAndExit();
        if (rc != 0) return rc;
        exit(0);
    }
    if (end == "close-exit" || end == "close-return") {
        stopDialing();
        vantrel_close();
    }
    if (end == "exit" || end == "close-exit") exit(0);
    return 0;
}
