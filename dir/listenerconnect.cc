// Registration and (re)connection of session listeners: the resolution of the
// listened name and the provider's listen, kept off every service thread and
// outside `_listenerCb`.

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/listenerentry.h"
#include "dir/resolvecontext.h"
#include "object/dirname.h"
#include "runtime/log.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

namespace {

// The session a reconnect is resolving through right now (it reads the
// session's provider, root and settings), so that the session's destructor
// can wait for it instead of freeing it underneath.
// Never destroyed: the reconnection thread may still be in a connect while
// the process exits.
CondBlock& _inFlight = *new CondBlock;
const Directory* _inFlightSession = nullptr;

void setInFlight(const Directory* session) {
    _inFlight.lock();
    _inFlightSession = session;
    if (session == nullptr) _inFlight.broadcast();
    _inFlight.unlock();
}

// Runs queued reconnects, one after the other; it may block in a connect for
// as long as a provider takes, which is why no service thread does this.
class ReconnectThread : public DaemonThread {
  public:
    ReconnectThread() {
        // vantrel_close joins and deletes it.
        _deleteOnExit = false;
    }

    void run() override {
        setInitialized();
        for (;;) {
            ListenerEntry::Target t;
            _queue.lock();
            while (_targets.empty() && !_stop) _queue.wait();
            if (_stop) {
                _queue.unlock();
                break;
            }
            t = std::move(_targets.front());
            _targets.pop_front();
            _queue.unlock();
            reconnect(t);
        }
        // Entries whose reconnect never ran may be queued again.
        _queue.lock();
        std::deque<ListenerEntry::Target> left = std::move(_targets);
        _queue.unlock();
        for (const ListenerEntry::Target& t : left) finished(t.id);
    }

    void requestStop() override {
        _queue.lock();
        _stop = true;
        _queue.broadcast();
        _queue.unlock();
    }

    // False once the thread was asked to stop.
    bool add(std::vector<ListenerEntry::Target>& targets) {
        _queue.lock();
        bool taken = !_stop;
        if (taken) {
            for (ListenerEntry::Target& t : targets) _targets.push_back(std::move(t));
            _queue.broadcast();
        }
        _queue.unlock();
        return taken;
    }

  private:
    static void finished(int id) {
        CriticalBlockGuard g(_listenerCb);
        if (ListenerEntry* e = ListenerEntry::findById(id)) e->_reconnecting = false;
    }

    static void reconnect(const ListenerEntry::Target& t) {
        bool still;
        {
            // Removed, or confirmed by an earlier listen, since it was queued.
            CriticalBlockGuard g(_listenerCb);
            ListenerEntry* e = ListenerEntry::findById(t.id);
            still = e != nullptr && !e->_connected;
            // Marked under the same hold that found the entry: a session that
            // unlinks its entries after this sees the mark and waits.
            if (still) setInFlight(t.session);
        }
        if (still) {
            ListenerEntry::connect(t);
            setInFlight(nullptr);
        }
        finished(t.id);
    }

    CondBlock _queue;
    std::deque<ListenerEntry::Target> _targets;
    bool _stop = false;
};

// Guards the thread pointer. Held across the thread's start, which waits only
// for the new thread's handshake; never while it is stopped or joined.
constinit NoDestroy<CriticalBlock> _reconnectLockStore;
CriticalBlock& _reconnectLock = _reconnectLockStore.value;
ReconnectThread* _reconnectThread = nullptr;

// Exit stage (DaemonThread::stopAtExit): after the exec-dir thread, which
// queues reconnects, before the threads a connect waits for.
constexpr int kExitStage = 20;

// The thread stays named, so that later queued reconnects are refused.
void stopReconnectAtExit() {
    CriticalBlockGuard g(_reconnectLock);
    DaemonThread::stopForExit(_reconnectThread);
}

}  // namespace

int ListenerEntry::connect() {
    Target t;
    {
        CriticalBlockGuard g(_listenerCb);
        t = target();
    }
    return connect(t);
}

int ListenerEntry::connect(const Target& t) {
    if (t.session == nullptr) {
        log(0, "Listener failed to resolve: %d", 9);
        return 9;
    }
    ResolveContext rc(t.session, t.name.get(), t.principal.get());
    int rv = Directory::resolveForSearch(&rc, nullptr, nullptr);
    if (rv == 0 && rc._spi == nullptr) rv = 9;
    if (rv != 0) {
        log(0, "Listener failed to resolve: %d", rv);
        return rv;
    }
    DirectorySPI* spi = rc._spi;
    {
        // Recorded before the listen goes out: its confirmation may arrive
        // before listen() returns.
        CriticalBlockGuard g(_listenerCb);
        ListenerEntry* e = findById(t.id);
        if (e == nullptr) return 0;  // removed meanwhile: nothing to listen for
        e->_listenSentTo = spi;
    }
    if (_spi_debug) log(0, "Listener::connect: initiating connect: id = %d", t.id);
    DirNameEntry* last = rc._name->get(rc._name->size() - 1);
    int sent = spi->listen(rc._principal, rc._current, last, t.id);
    if (sent == 0 && !spi->isNetworkSPI()) {
        // A local provider attaches the registration at once and sends no
        // confirmation; left unconnected, every reconnect would attach it
        // again and each change would reach the listener once more.
        CriticalBlockGuard g(_listenerCb);
        ListenerEntry* e = findById(t.id);
        if (e != nullptr && e->_listenSentTo == spi) {
            e->_connected = true;
            e->_provider = spi;
        }
    }
    return 0;
}

void ListenerEntry::queueReconnect(std::vector<Target> targets) {
    if (targets.empty()) return;
    CriticalBlockGuard g(_reconnectLock);
    if (_reconnectThread == nullptr) {
        auto* t = new ReconnectThread();
        t->start();
        _reconnectThread = t;
        DaemonThread::stopAtExit(kExitStage, stopReconnectAtExit);
    }
    if (!_reconnectThread->add(targets)) {
        // Being stopped (only vantrel_close does that, after taking it).
        CriticalBlockGuard lg(_listenerCb);
        for (const Target& t : targets)
            if (ListenerEntry* e = findById(t.id)) e->_reconnecting = false;
    }
}

void ListenerEntry::awaitReconnectOf(const Directory* session) {
    // A service thread (the reconnection thread among them) may be what the
    // reconnect waits for (the coms thread's answer, the exec-dir thread's
    // lookup): it cannot wait here in turn.
    if (DaemonThread::getCurrentThread() != nullptr) return;
    _inFlight.lock();
    while (_inFlightSession == session) _inFlight.wait();
    _inFlight.unlock();
}

void ListenerEntry::reconnectThreadCancelled() {
    // Its connect never cleared the mark; nothing uses that session any more.
    setInFlight(nullptr);
}

DaemonThread* ListenerEntry::takeReconnectThread() {
    CriticalBlockGuard g(_reconnectLock);
    DaemonThread* t = _reconnectThread;
    _reconnectThread = nullptr;
    return t;
}

int Directory::addListener(const DirName* name, DirectoryListener* listener, int*) {
    ListenerEntry::Target t;
    {
        CriticalBlockGuard g(_listenerCb);
        ListenerEntry* e =
            ListenerEntry::registerListenerLocked(this, name, listener, findPrincipal());
        t = e->target();
    }
    int rv = ListenerEntry::connect(t);
    // By id: the same listener may hold a newer registration by now.
    if (rv != 0) ListenerEntry::unregisterId(t.id);
    return rv;
}

void Directory::retryListeners() {
    std::vector<ListenerEntry::Target> targets;
    {
        CriticalBlockGuard g(_listenerCb);
        for (ListenerEntry* e = _listeners; e != nullptr; e = e->_next) {
            if (e->_connected || e->_reconnecting) continue;
            e->_reconnecting = true;
            targets.push_back(e->target());
        }
    }
    ListenerEntry::queueReconnect(std::move(targets));
}
