#include "dir/runtimestart.h"

#include <openssl/ssl.h>
#include <signal.h>

#include "coms/comsthread.h"
#include "dir/asset.h"
#include "dir/listenerentry.h"
#include "dir/netclientspi.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "runtime/log.h"
#include "runtime/perf.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

bool _vantrelInitCalled = false;

namespace {

// Long enough for a reactor loop woken by requestStop() to finish the pass
// it is in.
constexpr int kStopTimeoutMs = 5000;

// Never destroyed: Java can start the library while the process exits.
constinit NoDestroy<CriticalBlock> _initLockStore;
CriticalBlock& _initLock = _initLockStore.value;

}  // namespace

void vantrel_init() {
    CriticalBlockGuard g(_initLock);
    if (_vantrelInitCalled) return;
    if (!OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                          nullptr)) {
        log(0, "Error: the TLS library failed to initialise");
    }
    _vantrelInitCalled = true;
    registerNetClientFactories();
    // A peer that goes away mid-write must cost an EPIPE, not the process.
    // A handler already there (the Java machine's) ignores it too and is
    // kept: the machine reports one replaced under it.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);
    s_bindPerfCounters();
    // Java code can read asset records before any directory service has
    // registered the full set of translators.
    MessageBase::registerObjectXlator(kIdAsset, AssetXlator);
}

bool s_stopServiceThread(DaemonThread*& thread, int timeoutMs) {
    std::atomic<DaemonThread*> slot{thread};
    bool stopped = s_stopServiceThread(slot, timeoutMs);
    thread = slot.load(std::memory_order_relaxed);
    return stopped;
}

bool s_stopServiceThread(std::atomic<DaemonThread*>& thread, int timeoutMs) {
    DaemonThread* t = thread.load(std::memory_order_acquire);
    if (!t) return true;
    t->requestStop();
    // The global stays set until the thread has ended: work it runs on its
    // way out (a connection's deferred destroy) still reaches it through it.
    if (t->joinFor(timeoutMs)) {
        thread = nullptr;
        delete t;
        return true;
    }
    log(0, "Thread did not stop within %d ms: cancelling it", timeoutMs);
    // A cancelled thread may have died holding its own locks: its object is
    // left as it is rather than destroyed over them.
    t->cancelAndJoin();
    thread = nullptr;
    return false;
}

void vantrel_close() {
    // First: a reconnect it runs may be waiting on the connection thread.
    DaemonThread* listeners = ListenerEntry::takeReconnectThread();
    if (!s_stopServiceThread(listeners, kStopTimeoutMs)) ListenerEntry::reconnectThreadCancelled();
    s_stopServiceThread(_comsThread, kStopTimeoutMs);
    s_stopServiceThread(NetClientSPI::_dirThread, kStopTimeoutMs);
}
