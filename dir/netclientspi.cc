/*
 * Keeps a provider's directory connection up: a timer tick on one shared directory-provider thread
 * dials, the connection's callbacks record how the attempt ended, and a later tick clears away
 * what failed and dials again. A completed dial passes a key or certificate check and, for a
 * domain server of version 2 or later, a request for its attributes, before completeConnect marks
 * the provider usable and tells its listeners. Ticks, callbacks and callers share the connection
 * pointer and its flags under stateBlock, while outcomeBlock counts ended attempts for
 * forceReset2. Teardown works backwards, silencing each source of calls before freeing what those
 * calls use.
 */
#include "dir/netclientspi.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <unistd.h>

#include "coms/comserror.h"
#include "coms/principal.h"
#include "dir/alertlistener.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/dirmessages.h"
#include "dir/executeupdate.h"
#include "dir/futureresult.h"
#include "dir/managedconnection.h"
#include "dir/providerfactory.h"
#include "dir/timescale.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "object/jsonbuilder.h"
#include "runtime/log.h"
#include "runtime/properties.h"

// Null until the first provider that dials is built. From then on it points to one DirThread,
// which is why the static casts to DirThread below hold.
DaemonThread* NetClientSPI::_dirThread = nullptr;
// The value 1, together with an asset whose masq is set, turns a provider into a reversed one that
// waits for its peer instead of dialling.
constinit RelaxedSetting<int> NetClientSPI::_mode = 0;

namespace {

constexpr int kTrace = 1;
constexpr int kDebug = 2;
constexpr int kInfo = 3;
constexpr int kError = 5;
// Longest wait of forceReset2 for an attempt to end, before dirScaledMs is applied.
constexpr int kRequestWaitMs = 40000;

// Whole seconds, rounded down: 1999 ms gives 1. The idle limits are compared in this unit.
long long nowSeconds() {
    return dirNowMs() / 1000;
}

// Null stays null. The copy comes from strdup, so it is released with free(), not delete.
char* dup(const char* s) {
    return s ? strdup(s) : nullptr;
}

// Work handed to the directory-provider thread; runs there in posting order.
using DirOp = NetClientSPI::DirOp;

// The downcast in execute holds because post() and requestStop(), which queue the work, hand over
// nothing but DirOps.
class DirOpTarget : public AsyncOpTarget {
  public:
    int64_t execute(DeferredOp* op) override {
        static_cast<DirOp*>(op)->run();
        return 0;
    }
};

// Holds the callable by value, so captured values live as long as the op. Captured pointers, such
// as a provider's this, must stay valid until it has run.
template <class F>
class LambdaOp : public DirOp {
  public:
    explicit LambdaOp(F f) : _f(std::move(f)) {}
    void run() override { _f(); }

  private:
    F _f;
};

// Serves posted work until told to stop, then detaches its target under _targetLock and drains it.
// Because post() takes the same lock, an op either enters the queue before the drain or is
// refused; it cannot be queued and then forgotten.
class DirThread : public DaemonThread {
  public:
    // _dirThread goes on pointing to this object after run() returns, so the object must not
    // delete itself.
    DirThread() { _deleteOnExit = false; }
    void run() override {
        _self = pthread_self();
        _target = new DirOpTarget();
        _tc.store(ThreadContext::get());
        _initialised = true;
        // Comes after the target and the thread id are stored, so they are in place when the
        // thread is announced as running.
        setInitialized();
        // Slices of the 15 s pass, so that a stop request is seen within
        // 500 ms; the idle sweep runs after each whole pass.
        int64_t passStart = dirNowMs();
        while (!_stop.load()) {
            Reactor::run(500);
            if (_stop.load()) break;
            // Measured by the clock rather than by counting 30 slices of 500 ms, so that slices
            // ended early do not shorten the pass.
            if (dirNowMs() - passStart >= 15000) {
                Directory::testIdleProviders();
                passStart = dirNowMs();
            }
        }
        DirOpTarget* target;
        {
            // Once the target is swapped out, post() finds null and refuses. The queue is then
            // drained without the lock, so an op that tries to post gets false instead of adding
            // to a queue about to be deleted.
            CriticalBlockGuard g(_targetLock);
            target = _target;
            _target = nullptr;
        }
        // Posts taken before the stop run: a poster may wait for its own
        // (runOnDirThread). Later posts are refused.
        target->processQueue();
        delete target;
    }
    void requestStop() override {
        // Set before the lock is taken: post() refuses from here on, even while the target is
        // still attached.
        _stop.store(true);
        // Work posted to the loop wakes it from its 15 s wait.
        struct Wake : DirOp {
            void run() override {}
        };
        CriticalBlockGuard g(_targetLock);
        if (_target != nullptr) _target->doExecute(new Wake());
    }
    // Posts `op` (taken); false when the thread does not serve.
    bool post(DirOp* op) {
        CriticalBlockGuard g(_targetLock);
        if (_stop.load() || _target == nullptr) {
            // The op was handed over, so it is freed here, unrun. runOnDirThread relies on this:
            // after false, its body will not touch the Done record again.
            delete op;
            return false;
        }
        _target->doExecute(op);
        return true;
    }

    // The _initialised test comes first because _self holds no thread id until run() has stored
    // one.
    bool onThread() const { return _initialised && pthread_equal(_self, pthread_self()); }

    pthread_t _self{};
    DirOpTarget* _target = nullptr;
    std::atomic<ThreadContext*> _tc{nullptr};
    CriticalBlock _targetLock;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _initialised{false};
};

// Never destroyed: providers are still made and freed while the process
// exits.
constinit NoDestroy<CriticalBlock> _ncsStore;
CriticalBlock& _ncs = _ncsStore.value;

// Exit stage (DaemonThread::stopAtExit): after the exec-dir thread, which
// reaches providers, and before the coms thread, which it posts to.
constexpr int kExitStage = 30;

// The thread and its object are kept: providers destroyed later by exit find
// it stopped and their posts refused.
void stopDirThreadAtExit() {
    // Held so that the stop cannot overlap dirThread() creating and starting the thread.
    CriticalBlockGuard g(_ncs);
    DaemonThread::stopForExit(NetClientSPI::_dirThread);
}

// Creates and starts the thread on the first call and returns the same one afterwards. The exit
// hook is registered in the same branch, so it is added once however many providers are built.
DirThread* dirThread() {
    _ncs.enter();
    if (NetClientSPI::_dirThread == nullptr) {
        auto* t = new DirThread();
        NetClientSPI::_dirThread = t;
        t->start();
        DaemonThread::stopAtExit(kExitStage, stopDirThreadAtExit);
    }
    auto* t = static_cast<DirThread*>(NetClientSPI::_dirThread);
    _ncs.exit();
    return t;
}

// Unlike dirThread() this does not create the thread. It returns false, and drops `f` unrun, when
// no thread exists or the thread is stopping.
template <class F>
bool post(F f) {
    auto* t = static_cast<DirThread*>(NetClientSPI::_dirThread);
    if (t == nullptr) return false;
    return t->post(new LambdaOp<F>(std::move(f)));
}

// Runs `f` on the directory-provider thread and waits for it (bounded); at
// once when called there.
template <class F>
void runOnDirThread(F f) {
    auto* t = static_cast<DirThread*>(NetClientSPI::_dirThread);
    if (t == nullptr) return;
    // Waiting here from the directory-provider thread itself would be a deadlock: the thread would
    // wait for work that only it can run.
    if (t->onThread()) {
        f();
        return;
    }
    struct Done {
        CondBlock cb;
        bool done = false;
    };
    auto* d = new Done();
    // The caller stays blocked until `done` is set, so what `f` captured by pointer, such as a
    // provider under destruction, is still there while it runs.
    auto body = [f, d]() mutable {
        f();
        d->cb.lock();
        d->done = true;
        d->cb.broadcast();
        d->cb.unlock();
    };
    // A refusal means `f` has not run and will not run; the caller simply continues without its
    // effect.
    if (!t->post(new LambdaOp<decltype(body)>(std::move(body)))) {
        delete d;
        return;
    }
    // `done` is tested under the lock before each wait, so a broadcast sent before the waiting
    // began is not missed.
    d->cb.lock();
    while (!d->done) d->cb.wait(100);
    d->cb.unlock();
    delete d;
}

}  // namespace

// Returns a key the caller must free with EVP_PKEY_free, or null for null text, text that does not
// parse and keys that are not RSA. The general "BEGIN PUBLIC KEY" form is tried first.
EVP_PKEY* readPublicKeyPem(const char* text) {
    if (text == nullptr) return nullptr;
    BIO* b = BIO_new_mem_buf(text, -1);
    if (b == nullptr) return nullptr;
    EVP_PKEY* k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    if (k == nullptr) {
        // The PKCS#1 form ("BEGIN RSA PUBLIC KEY").
        BIO_free(b);
        // The first attempt has consumed the buffer's read position, so the text is opened afresh.
        b = BIO_new_mem_buf(text, -1);
        if (b == nullptr) return nullptr;
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(b, &name, &header, &data, &len) == 1 &&
            strcmp(name, "RSA PUBLIC KEY") == 0) {
            // d2i_PublicKey advances the pointer it is given. It gets a copy, so that `data` still
            // points to the start of the block when it is freed.
            const unsigned char* q = data;
            k = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &q, len);
        }
        // OPENSSL_free accepts null, so a failed PEM_read_bio can share this path with a
        // successful one.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    BIO_free(b);
    // The general form can hold other kinds of key, an EC key for example. Such a key has no
    // modulus and exponent to compare later, so it is dropped here.
    if (k != nullptr && EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
        EVP_PKEY_free(k);
        k = nullptr;
    }
    return k;
}

namespace {

// Modulus and exponent of an RSA key; false when either is missing.
bool rsaNumbers(const EVP_PKEY* k, BIGNUM** n, BIGNUM** e) {
    *n = nullptr;
    *e = nullptr;
    if (k == nullptr || EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return false;
    // Each successful call allocates a number that the caller frees. If only the modulus can be
    // read, it is freed and both pointers go back to null, so callers may call BN_free on both
    // whatever the result.
    if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, n) != 1 ||
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, e) != 1) {
        BN_free(*n);
        BN_free(*e);
        *n = *e = nullptr;
        return false;
    }
    return true;
}

// The domain server must be vouched for by the trust anchors or a pinned key
// when either is configured (the domain CA from enrolment): asset records and
// agent keys come from it. Without either there is nothing to check against.
// Verified: by the trust anchors or by a pinned key.
bool serverVerified(Connection* conn) {
    if (conn->peerVerified()) return true;
    // A peer without a certificate counts as not verified. X509_get0_pubkey only lends the key, so
    // there is nothing to free.
    X509* cert = conn->getPeerCertificate();
    return cert != nullptr && Principal::isPinnedKey(X509_get0_pubkey(cert));
}

// The domain server's connection when anchors or pinned keys are configured.
bool domainServerVouched(Connection* conn) {
    // With no anchors and one pinned key, a server showing a different key is turned down; with
    // neither configured, the certificate is not looked at.
    if (!conn->hasTrust() && !Principal::hasPinnedKeys()) return true;
    return serverVerified(conn);
}

}  // namespace

// Starts neither thread nor timer, so a provider made this way does not dial by itself.
NetClientSPI::NetClientSPI() {
    lastUse = nowSeconds();
}

// Takes `op` in every case: it is deleted here without a thread, deleted by post() on refusal, and
// otherwise queued.
bool NetClientSPI::postToDirThread(DirOp* op) {
    auto* t = static_cast<DirThread*>(_dirThread);
    if (t == nullptr) {
        delete op;
        return false;
    }
    return t->post(op);
}

// `dom` is copied, whereas the session is kept as a plain pointer that this class does not free.
void NetClientSPI::initCommon(Directory* session, const char* dom) {
    domain = dup(dom);
    directory = session;
    lastUse = nowSeconds();
}

NetClientSPI::NetClientSPI(Directory* session, NetClientSPI* relay, const char* dom,
                           const Asset* record, const char* id, const Endpoint*) {
    parent = relay;
    snprintf(label, sizeof label, "[%s/%s]", dom ? dom : "",
             record && record->id ? record->id : "");
    log(_debug_netclient, kDebug, 0, 0,
        "NetClientSPI %s: created: domain = %s, asset = %s, id = %s", label, dom ? dom : "",
        record && record->name ? record->name : "", id ? id : "");
    // The provider gets its own copy, or an empty record, so `asset` is not null here. The domain
    // constructor leaves it null, and onConnectComplete uses that to tell an agent from a domain
    // server.
    asset = record ? new Asset(*record) : new Asset();
    initCommon(session, dom);
    // With a relay the dial goes to the relay's address, not to the asset's. The peer is then the
    // domain server, so the asset's key is not the one compared on connecting.
    if (relay != nullptr) {
        host = dup(relay->host);
        port = dup(relay->port);
    } else {
        host = dup(asset->hostname);
        char b[16];
        snprintf(b, sizeof b, "%d", asset->port);
        port = strdup(b);
    }
    log(_debug_netclient, kTrace, 0, 0, "NetClientSPI %s: key will be: %s", label,
        asset->key ? asset->key : "null");
    // An unreadable key does not stop creation. The key stays null and, as certRequired is set
    // below, checkPeerKey refuses direct connections for as long as no key is on file.
    key = readPublicKeyPem(asset->key);
    if (key == nullptr)
        log(_debug_netclient, kError, 0, 0,
            "NetClientSPI %s: the RSA key is in dommgr.xml is invalid", label);
    certRequired = true;
    if (id != nullptr) {
        free(_guid);
        _guid = strdup(id);
    }
    // An asset's attributes are made up from its record: an ftport of 15000 becomes the string
    // "15000". Ownership passes to setDomainAttributes.
    auto* attrs = new Attributes();
    char b[16];
    snprintf(b, sizeof b, "%d", asset->ftport);
    attrs->setAttribute("ftPort", b, 0);
    setDomainAttributes(attrs);
    // Must come last: the first tick can fire about a millisecond later on the other thread and
    // reads the fields set above.
    startOnThread();
}

NetClientSPI::NetClientSPI(Directory* session, const char* dom, const char* h, const char* p,
                           Attributes* attributes, const char* id, const EVP_PKEY* pinned) {
    snprintf(label, sizeof label, "[%s:%s:%s]", dom ? dom : "", h ? h : "", p ? p : "");
    if (session != nullptr) session->lockToSPI(this);
    log(_debug_netclient, kDebug, 0, 0,
        "NetClientSPI %s: created: domain = %s, host = %s, port = %s", label, dom ? dom : "",
        h ? h : "", p ? p : "");
    initCommon(session, dom);
    host = dup(h);
    port = dup(p);
    // The provider takes a reference of its own, released in the destructor, so the caller keeps
    // and frees the one it passed in.
    if (pinned != nullptr && EVP_PKEY_up_ref(const_cast<EVP_PKEY*>(pinned)) == 1) {
        key = const_cast<EVP_PKEY*>(pinned);
        certRequired = true;
    }
    if (id != nullptr) {
        free(_guid);
        _guid = strdup(id);
    }
    if (attributes != nullptr) setDomainAttributes(attributes);
    startOnThread();
}

// The timer is created on the thread that fires it and later deletes it. The call waits for
// start(), so the constructor does not return with that work still queued.
void NetClientSPI::startOnThread() {
    dirThread();
    runOnDirThread([this]() { start(); });
}

void NetClientSPI::start() {
    log(_debug_netclient, kTrace, 0, 0, "NetClientSPI %s: start()", label);
    timer = new TimerEvent(this);
    // Set directly, not through armTimer, so the first dial comes almost at once whatever the time
    // scale.
    timer->set(1);
}

namespace {
// The provider whose callback this thread is in, if any.
thread_local const NetClientSPI* t_inCallbackOf = nullptr;
}  // namespace

// The order matters: bar further dialling, delete the timer on its own thread, take and destroy
// the connection, wait for callbacks on other threads, flush posted work that captured this
// provider, and only then leave the directory and free the fields. The wait for running reloads is
// limited to 6000 polls of 10 ms, about 60 seconds.
NetClientSPI::~NetClientSPI() {
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: destroyed", label);
    // No tick dials any more; the timer belongs to the directory-provider
    // thread, which deletes it after any tick in progress.
    stateBlock.lock();
    closed = true;
    stateBlock.unlock();
    if (_dirThread != nullptr)
        runOnDirThread([this]() {
            delete timer;
            timer = nullptr;
        });
    // Whoever swaps a non-null _c out under stateBlock becomes the one to destroy it. Other places
    // that drop the connection follow the same rule, so it must be kept when adding one.
    stateBlock.lock();
    Connection* c = _c;
    _c = nullptr;
    stateBlock.unlock();
    if (c != nullptr) {
        log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: closing connection on destroy",
            label);
        c->close();
        Connection::destroy(c);
    }
    // Deleted from inside one of its own callbacks, it cannot wait for it.
    if (t_inCallbackOf != this) {
        // CallbackScope raises and lowers this count and broadcasts when a callback leaves.
        stateBlock.lock();
        while (_callbacks > 0) stateBlock.wait(100);
        stateBlock.unlock();
    }
    // Work the connection's callbacks posted for this provider runs first.
    if (_dirThread != nullptr) runOnDirThread([]() {});
    if (directory != nullptr) Directory::testDispose(directory, this);
    // Must precede the deletion of `asset`, from which the id is taken.
    if (ManagedConnectionListener* m = managedListener()) m->agentRemoved(assetId());
    // A reload still running calls onComplete on this provider: wait for it
    // (the idle check never deletes a provider with one outstanding).
    for (int i = 0; _reloadsPending.load() > 0 && i < 6000; i++) usleep(10000);
    while (alertListeners != nullptr) {
        AlertListenerEntry* e = alertListeners;
        alertListeners = e->next;
        delete e;
    }
    delete alertPrincipal;
    delete asset;
    free(domain);
    free(host);
    free(port);
    free(ftPort);
    EVP_PKEY_free(key);
    delete domainAttributes;
}

// Counts a callback in progress and notes the provider for this thread, so that the destructor can
// wait for callbacks on other threads without waiting for the one it is called from. The previous
// value is kept for nesting: when a callback of A triggers one of B, leaving B's restores A.
NetClientSPI::CallbackScope::CallbackScope(NetClientSPI* spi) : p(spi), outer(t_inCallbackOf) {
    t_inCallbackOf = spi;
    p->stateBlock.lock();
    p->_callbacks++;
    p->stateBlock.unlock();
}

NetClientSPI::CallbackScope::~CallbackScope() {
    p->stateBlock.lock();
    p->_callbacks--;
    p->stateBlock.broadcast();
    p->stateBlock.unlock();
    t_inCallbackOf = outer;
}

// Takes ownership of `attributes`. The previous set is deleted first, so the set already held must
// not be passed in again.
void NetClientSPI::setDomainAttributes(Attributes* attributes) {
    delete domainAttributes;
    free(ftPort);
    ftPort = nullptr;
    domainAttributes = attributes;
    const Any* v = attributes ? attributes->getAttribute("ftPort") : nullptr;
    // Null attributes or a missing entry give the default "14001". An entry that is present but
    // has no string value leaves ftPort null.
    if (v == nullptr)
        ftPort = strdup("14001");
    else if (attributes->getStringAttribute("ftPort") != nullptr)
        ftPort = strdup(attributes->getStringAttribute("ftPort"));
}

// A provider without an asset, such as one for a domain server, is not reversed even in mode 1.
bool NetClientSPI::isReversed() {
    bool r = _mode == 1 && asset != nullptr && asset->masq;
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: isReversed() called, will return %s",
        label, r ? "true" : "false");
    return r;
}

// stateBlock pairs with checkPeerKey, which takes its own reference under the same lock, so a
// comparison in progress keeps its key. With certRequired set, the next direct connection is
// refused unless a key has been put back.
void NetClientSPI::resetKeys() {
    stateBlock.lock();
    EVP_PKEY_free(key);
    key = nullptr;
    stateBlock.unlock();
}

// Turns a connection-layer code into the status kept in lastError. Code -8 gives 40; -7 and -2
// share 39 but differ in text; a code outside the table, say -99, gives 28. The text is static and
// must not be freed, and `text` may be null.
int NetClientSPI::mapErrorCode(int code, const char** text) {
    struct Row {
        int code, status;
        const char* text;
    };
    static const Row rows[] = {
        {-23, 60, "No route to host or host down"},
        {-22, 61, "No route to network or network is down"},
        {-21, 42, "Authentication failure"},
        {-20, 41, "Timeout"},
        {-8, 40, "Connection Refused"},
        {-7, 39, "Unable to connect"},
        {-3, 38, "Unable to lookup hostname"},
        {-2, 39, "Resource not available"},
    };
    for (const Row& r : rows) {
        if (r.code == code) {
            if (text) *text = r.text;
            return r.status;
        }
    }
    if (text) *text = "Unexpected IO Error";
    return 28;
}

// Wakes forceReset2: an attempt has ended.
static void attemptEnded(NetClientSPI* spi) {
    spi->outcomeBlock.lock();
    // A running count rather than a flag, so forceReset2 can tell a new outcome from an earlier
    // one: it noted 4 and waits until the count differs.
    spi->outcomes++;
    spi->outcomeBlock.broadcast();
    spi->outcomeBlock.unlock();
}

// Failures that are unlikely to clear within seconds: refused, unable to connect, and name not
// found. They set reconnectPass to 2, which makes the next two ticks pass without dialling.
static bool skipsTicks(int code) {
    return code == -8 || code == -7 || code == -3;
}

// Scales the delay like the directory's other times. Does nothing once the timer has been deleted.
void NetClientSPI::armTimer(int ms) {
    if (timer != nullptr) timer->set(static_cast<int>(dirScaledMs(ms)));
}

// One tick: it clears a bad connection, waits, gives up a silent attempt, or dials, and then
// re-arms the timer. A closed or marked provider returns without re-arming, which ends the chain
// of ticks.
void NetClientSPI::handleEvent(Event*) {
    log(_debug_netclient, kTrace, 0, 0, "NetClientSPI %s: handleEvent called", label);
    stateBlock.lock();
    bool isClosed = closed;
    stateBlock.unlock();
    if (isClosed) return;
    // A reversed provider only tidies up here; its connection arrives from the peer through
    // onConnectComplete.
    if (isReversed()) {
        stateBlock.lock();
        bool bad = connectBad;
        log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: handleEvent2: connectBad = %d, c = %p, ",
            label, bad, static_cast<void*>(_c));
        Connection* c = bad ? _c : nullptr;
        if (bad) _c = nullptr;
        stateBlock.unlock();
        if (bad) {
            log(_debug_netclient, kTrace, 0, 0, "NetClientSPI %s: destroying connection", label);
            if (c != nullptr) Connection::destroy(c);
            stateBlock.lock();
            connectBad = false;
            connected = false;
            stateBlock.broadcast();
            stateBlock.unlock();
        }
        stateBlock.lock();
        ManagedConnectionListener* m = managed;
        // disconnectNotified keeps this to one notice per loss, although the tick repeats while no
        // peer is connected. onConnectComplete clears it when the peer returns.
        bool tell = _c == nullptr && m != nullptr && !disconnectNotified;
        if (tell) disconnectNotified = true;
        stateBlock.unlock();
        if (tell) m->agentDisconnected(assetId());
        log(_debug_netclient, kTrace, 0, 0, "NetClientSPI %s: Masq so will not try and connect",
            label);
        armTimer(6000);
        return;
    }
    stateBlock.lock();
    bool bad = connectBad;
    Connection* c = _c;
    int pass = reconnectPass;
    // The value before the decrement decides. After a refused dial, reconnectPass is 2: the tick 6
    // s later sees 2, the next sees 1 after 3 s, and the third sees 0 after another 3 s and may
    // dial, so about 12 s pass before scaling.
    if (pass > 0) reconnectPass--;
    int errors = connectErrors;
    ManagedConnectionListener* mgd = managed;
    stateBlock.unlock();
    log(_debug_netclient, kTrace, 0, 0,
        "NetClientSPI %s: Not reversed so will ponder connecting now, asset = %s, "
        "reconnectPass = %d, _c = %p, bad = %d",
        label, asset && asset->id ? asset->id : "null", pass, static_cast<void*>(c), bad);
    // Stands before the clean-up below, so a bad connection also stays in _c until the passes are
    // used up.
    if (pass > 0) {
        armTimer(3000);
        return;
    }
    if (bad && c != nullptr) {
        stateBlock.lock();
        // Read again because another thread, in closeDirectory for instance, may have taken the
        // connection since the snapshot. It is then null and not ours to destroy.
        Connection* old = _c;
        _c = nullptr;
        connected = false;
        connectBad = false;
        stateBlock.broadcast();
        stateBlock.unlock();
        if (old != nullptr) Connection::destroy(old);
        for (AlertListenerEntry* e = alertListenerHead(); e != nullptr; e = e->next)
            e->listener->onAlertListenerDisconnected();
        if (mgd != nullptr) mgd->agentDisconnected(assetId());
    }
    if (c != nullptr && !bad) {
        purgeTracked();
        // All conditions are tested again under the lock, since the connection may have been
        // replaced, completed or marked bad since the snapshot. Only one still pending after
        // kAttemptWaitMs counts as late.
        stateBlock.lock();
        bool late = _c == c && !connected && !connectBad &&
                    dirNowMs() - _attemptSinceMs > dirScaledMs(kAttemptWaitMs);
        stateBlock.unlock();
        if (late) {
            // A peer that took the connection and went silent (message 40
            // unanswered) would hold the provider for good.
            abandonAttempt(c);
            armTimer(3000);
            return;
        }
    }
    // `c` is the snapshot, so it is still set when the bad connection has just been destroyed
    // above. This tick then only arms the timer, and the new dial comes with the next one.
    if (c != nullptr) {
        log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: managed = %d, connectErrors = %d",
            label, mgd != nullptr, errors);
        // A managed provider with 5 or more errors in a row is looked at every 45 s; with 4
        // errors, or without a managed listener, every 3 s.
        armTimer(mgd != nullptr && errors >= 5 ? 45000 : 3000);
        return;
    }
    _lock.enter();
    bool marked = _markedForDeletion;
    _lock.exit();
    if (marked) {
        log(_debug_netclient, kInfo, 0, 0, "NetClientSPI %s: marked for deletion. Will not connect",
            label);
        return;
    }
    log(_debug_netclient, kInfo, 0, 0,
        "NetClientSPI %s: Directory service: Connecting to %s:%s (ver 2)", label, host ? host : "",
        port ? port : "");
    Connection* conn = Connection::create(host, port, directory ? directory->_cert : nullptr,
                                          directory ? directory->_key : nullptr, 448);
    if (conn == nullptr) {
        // Nothing to dial (no host) or the coms thread cannot serve.
        stateBlock.lock();
        // The same status mapErrorCode gives for unknown codes. Though nothing was dialled, the
        // attempt is reported as ended below, or forceReset2 would wait out its whole deadline.
        lastError = 28;
        connected = false;
        tryWait = false;
        stateBlock.broadcast();
        stateBlock.unlock();
        attemptEnded(this);
        armTimer(6000);
        return;
    }
    // The listener must be in place before connect(), since the callbacks can come as soon as the
    // dial is under way.
    conn->_listener.store(this);
    conn->_typeVer.store(2);
    conn->_typeV2 = true;
    if (mgd != nullptr) {
        // Lost time-out and heartbeat of a managed agent, scaled like the
        // directory's other times.
        conn->setTiming(
            static_cast<int>(dirScaledMs(s_getIntProperty("nc_managed_timeout", 45000))),
            static_cast<int>(dirScaledMs(s_getIntProperty("nc_managed_hb_rate", 10000))));
    }
    stateBlock.lock();
    if (closed) {
        // closeDirectory ran during this tick: the provider dials no more.
        stateBlock.unlock();
        Connection::destroy(conn);
        return;
    }
    // Stored before connect() so that a quick completion finds its own connection in _c;
    // completeConnect ignores any other.
    _c = conn;
    // These marks name a connection by its address. They are cleared because a new connection
    // could be given the address of a destroyed one and inherit its marks.
    keyPassedOn = nullptr;
    syncedOn = nullptr;
    lastConnected = nowSeconds();
    // The deadline tested by later ticks counts from here.
    _attemptSinceMs = dirNowMs();
    stateBlock.unlock();
    // A negative result is a failure known at once and is handled here. Otherwise the outcome
    // arrives through the callbacks, and the tick armed below watches over it.
    int rc = conn->connect();
    if (rc < 0) {
        const char* text = nullptr;
        int status = mapErrorCode(rc, &text);
        log(_debug_netclient, kError, 0, 0,
            "NetClientSPI %s: Unable to connect directory service: %s:%s. (%d) %s", label, host,
            port, rc, text);
        stateBlock.lock();
        if (skipsTicks(rc)) reconnectPass = 2;
        lastError = status;
        connected = false;
        tryWait = false;
        _c = nullptr;
        stateBlock.broadcast();
        stateBlock.unlock();
        Connection::destroy(conn);
        attemptEnded(this);
    }
    armTimer(6000);
}

// Gives up a silent attempt. The test and the removal from _c share one locked section, so if the
// connection has already been taken elsewhere, nothing is done. With _c null, the tick armed by
// the caller can dial afresh.
void NetClientSPI::abandonAttempt(Connection* conn) {
    log(_debug_netclient, kError, 0, 0,
        "NetClientSPI %s: the connection did not become usable in time; closing it", label);
    stateBlock.lock();
    bool current = _c == conn;
    if (current) {
        _c = nullptr;
        connected = false;
        connectBad = false;
        tryWait = false;
        // "Connect timeout": what waiting requests and later ones are told.
        lastError = 41;
        // Counts towards the 5 errors after which a managed provider is checked less often.
        connectErrors++;
        if (keyPassedOn == conn) keyPassedOn = nullptr;
        if (syncedOn == conn) syncedOn = nullptr;
        stateBlock.broadcast();
    }
    stateBlock.unlock();
    if (!current) return;
    abandonSent(conn);
    conn->close();
    Connection::destroy(conn);
    attemptEnded(this);
    Directory::processDisconnect(this);
}

void NetClientSPI::onNoConnect(Connection* conn, int code) {
    CallbackScope scope(this);
    const char* text = nullptr;
    int status = mapErrorCode(code, &text);
    log(_debug_netclient, kInfo, 0, 0, "NetClientSPI %s: failed to connect. %s", label, text);
    bool reversed = isReversed();
    stateBlock.lock();
    connectErrors++;
    lastError = status;
    if (skipsTicks(code)) reconnectPass = 2;
    // The connection is only marked, not destroyed, as this is its own callback. It stays in _c
    // until a tick takes it out.
    connectBad = true;
    connected = false;
    tryWait = false;
    stateBlock.broadcast();
    stateBlock.unlock();
    // The connection layer reports a reset of an established connection
    // here too: what went out on it ends now.
    abandonSent(conn);
    managedFailed(text);
    if (asset != nullptr) reloadAsset();
    // The attempt has ended once its failure is recorded.
    attemptEnded(this);
    // A reversed provider does not redial, so an early tick is enough to clear the connection and
    // tell the managed listener.
    if (reversed) armTimer(1000);
    Directory::processDisconnect(this);
}

void NetClientSPI::onLost(Connection* conn) {
    CallbackScope scope(this);
    log(_debug_netclient, kInfo, 0, 0, "NetClientSPI %s: Lost connection", label);
    attemptEnded(this);
    // Marked at once (so no request is sent on a dead connection), the rest
    // handed over without waiting.
    stateBlock.lock();
    connected = false;
    tryWait = true;
    connectBad = true;
    lostConnection = nowSeconds();
    stateBlock.broadcast();
    stateBlock.unlock();
    // Nothing is sent on it from here on: what went out before ends now.
    abandonSent(conn);
    // The destructor runs an empty op through this same queue before freeing anything, so `this`
    // is still valid when the posted work runs.
    post([this]() {
        log(_debug_netclient, kTrace, 0, 0, "NetClientSPI %s: doLost", label);
        Directory::processDisconnect(this);
    });
}

// Differs from onLost in two ways: tryWait is cleared, and the directory is told on the calling
// thread instead of through a post.
void NetClientSPI::onClosed(Connection* conn) {
    CallbackScope scope(this);
    log(_debug_netclient, kInfo, 0, 0, "NetClientSPI %s: client closed connection", label);
    attemptEnded(this);
    stateBlock.lock();
    connected = false;
    tryWait = false;
    connectBad = true;
    stateBlock.broadcast();
    stateBlock.unlock();
    abandonSent(conn);
    Directory::processDisconnect(this);
}

// On false the op has been dropped and will not run.
bool NetClientSPI::postOp(std::function<void()> op) {
    return post(std::move(op));
}

bool NetClientSPI::checkPeerKey(Connection* conn, const char** refusal) {
    // A reference of our own: the asset reload or a key reset may replace or
    // free the key on file meanwhile (under the state lock).
    stateBlock.lock();
    EVP_PKEY* onFile = key;
    // If no reference can be taken, the key is treated as missing, so the check fails instead of
    // passing unchecked.
    if (onFile != nullptr && EVP_PKEY_up_ref(onFile) != 1) onFile = nullptr;
    stateBlock.unlock();
    bool ok = checkPeerKeyWith(onFile, conn, refusal);
    EVP_PKEY_free(onFile);
    return ok;
}

// Passes only when the peer presents an RSA certificate whose modulus and exponent both equal
// those on file. On failure `refusal` gets a static text; on success it is left untouched.
bool NetClientSPI::checkPeerKeyWith(EVP_PKEY* onFile, Connection* conn, const char** refusal) {
    if (onFile == nullptr) {
        log(_debug_netclient, kError, 0, 0,
            "NetClientSPI %s: A certificate is required but no certificate is on file", label);
        *refusal = "No certificate was presented by the agent";
        return false;
    }
    X509* cert = conn->getPeerCertificate();
    EVP_PKEY* peer = cert ? X509_get0_pubkey(cert) : nullptr;
    if (peer == nullptr || EVP_PKEY_get_base_id(peer) != EVP_PKEY_RSA) {
        log(_debug_netclient, kError, 0, 0,
            "NetClientSPI %s: Peer, host = %s, port = %s, did not present a valid certificate",
            label, host, port);
        *refusal = "The certificate presented by the agent was invalid";
        return false;
    }
    BIGNUM *pn, *pe, *kn, *ke;
    // Both calls are made before either result is tested, so all four pointers are set, to a
    // number or to null, and can be freed together.
    bool ok1 = rsaNumbers(peer, &pn, &pe);
    bool ok2 = rsaNumbers(onFile, &kn, &ke);
    // Both numbers must agree: an equal modulus with exponent 3 on one side and 65537 on the other
    // is no match.
    bool match = ok1 && ok2 && BN_cmp(pn, kn) == 0 && BN_cmp(pe, ke) == 0;
    BN_free(pn);
    BN_free(pe);
    BN_free(kn);
    BN_free(ke);
    if (!ok1 || !ok2) {
        // Refused, not left half open.
        log(_debug_netclient, kError, 0, 0, "NetClientSPI %s: Unable to decode keys", label);
        *refusal =
            "The certificate presented by the agent did not match the certificate on file in the "
            "server.";
        return false;
    }
    if (!match) {
        log(_debug_netclient, kError, 0, 0,
            "NetClientSPI %s: Peer, host = %s, port = %s, presented a certificate that did not "
            "match "
            "the public key on file",
            label, host, port);
        log(0, "Possible \"man in the middle\" attack");
        *refusal =
            "The certificate presented by the agent did not match the certificate on file in the "
            "server.";
        return false;
    }
    return true;
}

// Ends a connection whose peer failed the check. It is removed from _c under the lock before it is
// destroyed, so requests cannot pick it up, and the caller must not use `conn` afterwards.
void NetClientSPI::refuse(Connection* conn, const char* text) {
    log(_debug_netclient, kError, 0, 0, "NetClientSPI %s: refused: %s", label, text);
    stateBlock.lock();
    connected = false;
    tryWait = false;
    connectBad = true;
    if (_c == conn) _c = nullptr;
    if (keyPassedOn == conn) keyPassedOn = nullptr;
    lastError = 37;
    // Leaves two ticks without a dial, which gives the asset reload below time to bring in a
    // changed key.
    reconnectPass = 2;
    stateBlock.broadcast();
    stateBlock.unlock();
    Connection::destroy(conn);
    Directory::processDisconnect(this);
    // A changed key on file is picked up by the next attempt.
    if (asset != nullptr) reloadAsset();
    managedFailed(text);
}

// Chooses the check by the kind of peer: a reversed peer is taken as it comes, a direct one that
// needs a key goes through checkPeerKey, a relayed one must be verified as a domain server, and a
// domain provider's server must be vouched for when anchors or pins exist. A failed check ends in
// refuse(); the rest go on to the attributes request or straight to completeConnect.
void NetClientSPI::onConnectComplete(Connection* conn) {
    CallbackScope scope(this);
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: onConnectComplete", label);
    bool reversed = isReversed();
    if (reversed) {
        // No tick dialled this connection, so it is put into _c here, and the provider counts as
        // connected at once.
        stateBlock.lock();
        disconnectNotified = false;
        conn->_listener.store(this);
        _c = conn;
        syncedOn = nullptr;
        lastConnected = nowSeconds();
        connectBad = false;
        connected = true;
        tryWait = true;
        stateBlock.broadcast();
        stateBlock.unlock();
    }
    attemptEnded(this);
    stateBlock.lock();
    // Reset before the peer is checked, because the dial itself succeeded. A refusal further down
    // sets lastError to 37 again but leaves connectErrors at 0.
    lastError = 0;
    connectErrors = 0;
    stateBlock.unlock();
    // A relayed provider's peer is the domain server: it is checked like one.
    if (!reversed && certRequired && parent == nullptr) {
        const char* refusal = nullptr;
        if (!checkPeerKey(conn, &refusal)) {
            refuse(conn, refusal);
            return;
        }
        stateBlock.lock();
        keyPassedOn = conn;
        stateBlock.unlock();
    } else if (!reversed && parent != nullptr && !serverVerified(conn)) {
        refuse(conn, "The certificate presented by the agent was invalid");
        return;
    } else if (!reversed && asset == nullptr && !domainServerVouched(conn)) {
        log(_debug_netclient, kError, 0, 0,
            "NetClientSPI %s: domain server %s:%s is neither verified by the trust anchors nor "
            "pinned",
            label, host ? host : "", port ? port : "");
        refuse(conn, "The certificate presented by the domain server could not be verified");
        return;
    }
    log(_debug_netclient, kError, 0, 0, "NetClientSPI %s: Directory service connected", label);
    // A server of version 1 completes at once. From version 2 on, this returns with `connected`
    // still false, and the provider is not usable until completeConnect runs.
    if (asset == nullptr && conn->serverVersion() >= 2) {
        // Its answer has the attempt's deadline from now on.
        stateBlock.lock();
        _attemptSinceMs = dirNowMs();
        stateBlock.unlock();
        Message* m = DirMessages::domainAttributesRequest();
        // A failed send only marks the connection; a tick then takes it out and destroys it.
        if (conn->send(m) != 0) {
            stateBlock.lock();
            connectBad = true;
            stateBlock.unlock();
        }
        return;
    }
    completeConnect(conn);
}

void NetClientSPI::completeConnect(Connection* on) {
    // One snapshot of the listeners, taken with the mark that makes later
    // registrations ask for themselves: each listener is covered exactly
    // once, by this completion or by its own registration.
    stateBlock.lock();
    Connection* conn = _c;
    // The attempt may have been abandoned (its deadline passed) while this
    // completion was on its way: it then completes nothing.
    if (conn != on) {
        stateBlock.unlock();
        return;
    }
    // Keeps the connection alive during the sends made without stateBlock. Every way out after
    // this point must give the lock back with removeLock.
    if (conn != nullptr) conn->addLock();
    ManagedConnectionListener* m = managed;
    AlertListenerEntry* heads = alertListeners;
    syncedOn = conn;
    if (heads != nullptr && conn != nullptr)
        conn->send(DirMessages::alertViewerSync(relayAsset(), alertPrincipal));
    stateBlock.unlock();
    // Rule sets go out before `connected` is set, ahead of requests that wait for that flag.
    if (conn != nullptr && certRequired && m != nullptr) sendRuleSets(conn);
    stateBlock.lock();
    // The connection may have been dropped while the rule sets were being sent. Marking the
    // provider connected then would announce a connection that is gone.
    if (_c != conn) {
        stateBlock.unlock();
        if (conn != nullptr) conn->removeLock();
        return;
    }
    connected = true;
    tryWait = true;
    lastUse = nowSeconds();
    stateBlock.broadcast();
    stateBlock.unlock();
    notifyAlertConnected(heads);
    if (m != nullptr) {
        // With a required key the managed listener hears agentConnected, and the alert sync
        // follows once that call has returned. Without one it hears agentReady and no such sync is
        // sent.
        if (certRequired)
            m->agentConnected(assetId());
        else
            m->agentReady(asset ? asset->name : nullptr, assetId(), conn ? conn->getName() : "");
    }
    if (conn != nullptr && certRequired && m != nullptr)
        conn->send(DirMessages::alertServerSync(relayAsset(), domain, assetId()));
    if (conn != nullptr) conn->removeLock();
    Directory::spiConnected(getDomainGuid());
}

// Raises a flag that isIdle counts as busy, so the idle sweep leaves the provider alone until
// forceReset2 lowers it again.
void NetClientSPI::forceReset1() {
    log(_debug_netclient, kInfo, 0, 0, "NetClientSPI %s: forceReset1", label);
    outcomeBlock.lock();
    forceReset = true;
    outcomeBlock.unlock();
}

void NetClientSPI::forceReset2() {
    log(_debug_netclient, kInfo, 0, 0, "NetClientSPI %s: forceReset2", label);
    stateBlock.lock();
    bool wasConnected = connected;
    bool isClosed = closed;
    stateBlock.unlock();
    outcomeBlock.lock();
    // Nothing is waited for when the provider is connected, closed, without a timer, or reversed,
    // since no dial would follow. stateBlock is taken inside outcomeBlock here, so code holding
    // stateBlock must not take outcomeBlock.
    if (!wasConnected && !isClosed && timer != nullptr && !isReversed()) {
        stateBlock.lock();
        // Otherwise the tick forced below would only use up a pass and not dial.
        reconnectPass = 0;
        stateBlock.unlock();
        // Read before the timer is set and with outcomeBlock held until the wait, so even an
        // attempt that fails at once is noticed.
        int seen = outcomes;
        timer->set(1);
        struct timespec deadline =
            CondBlock::deadlineIn(static_cast<int>(dirScaledMs(kRequestWaitMs)));
        // Any change of the count ends the wait, success or failure alike. A wake-up without a
        // change goes round again, and the deadline ends the loop if no attempt finishes.
        while (outcomes == seen) {
            if (!outcomeBlock.waitUntil(deadline) && outcomes == seen) break;
        }
    }
    forceReset = false;
    outcomeBlock.unlock();
}

void NetClientSPI::closeDirectory() {
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: closeDirectory() called", label);
    stateBlock.lock();
    // Set in the same locked section that takes _c. A tick tests `closed` under this lock before
    // storing a new connection, so either this call receives the connection or the tick discards
    // it.
    closed = true;
    Connection* c = _c;
    _c = nullptr;
    if (c != nullptr) {
        // Not usable from here on: requests must not meet a null connection.
        connected = false;
        stateBlock.broadcast();
    }
    stateBlock.unlock();
    if (c != nullptr) {
        log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: closing client connection", label);
        c->close();
        Connection::destroy(c);
        onClosed(c);
    }
    _lock.enter();
    _markedForDeletion = true;
    _lock.exit();
}

bool NetClientSPI::isIdle() {
    char* text = toString();
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: isIdle: %s", label, text ? text : "");
    free(text);
    outcomeBlock.lock();
    bool resetting = forceReset;
    outcomeBlock.unlock();
    bool isManaged = managedListener() != nullptr;
    _lock.enter();
    // A reset in progress, an operation lock or a managed listener each keep the provider, however
    // long it has been unused.
    bool busy = resetting || _lockCount >= 1 || isManaged;
    bool temporary = _temporary;
    _lock.exit();
    if (busy || alertListenerHead() != nullptr) return false;
    // Seconds without use: 5 when reversed, 30 when temporary, otherwise 180. The comparison is
    // strict, so a temporary provider is kept at 30 and idle at 31.
    long long limit = isReversed() ? 5 : (temporary ? 30 : 180);
    stateBlock.lock();
    long long used = lastUse;
    stateBlock.unlock();
    return nowSeconds() - used > limit;
}

// The caller frees the result with free(). The three locks are taken one after another, so the
// fields may come from slightly different moments.
char* NetClientSPI::toString() {
    outcomeBlock.lock();
    int resetting = forceReset;
    outcomeBlock.unlock();
    _lock.enter();
    int locks = _lockCount;
    _lock.exit();
    stateBlock.lock();
    // The format has one letter per name and value, in order: one b, seven s, three b and one i. A
    // new field needs its letter at the matching place. "NULL" stands for no asset, an empty
    // string for an asset lacking that field.
    char* text =
        buildJSON("bsssssssbbbi", "connected", static_cast<int>(connected), "domain", domain,
                  "assetName", asset ? (asset->name ? asset->name : "") : "NULL", "assetId",
                  asset ? (asset->id ? asset->id : "") : "NULL", "agentId",
                  asset ? (asset->agentId ? asset->agentId : "") : "NULL", "host", host, "port",
                  port, "ftPort", ftPort, "tryWait", static_cast<int>(tryWait), "connectBad",
                  static_cast<int>(connectBad), "forceReset", resetting, "operationLocks", locks);
    stateBlock.unlock();
    return text;
}

// This and the getters below return a snapshot; the value may have changed by the time the caller
// uses it.
bool NetClientSPI::isConnected() {
    stateBlock.lock();
    bool r = connected;
    stateBlock.unlock();
    return r;
}
int NetClientSPI::getLastError() {
    stateBlock.lock();
    int r = lastError;
    stateBlock.unlock();
    return r;
}
int NetClientSPI::getReconnectPass() {
    stateBlock.lock();
    int r = reconnectPass;
    stateBlock.unlock();
    return r;
}
int NetClientSPI::getConnectErrors() {
    stateBlock.lock();
    int r = connectErrors;
    stateBlock.unlock();
    return r;
}
// The lock covers only the read. No addLock is taken on the connection for the caller.
Connection* NetClientSPI::currentConnection() {
    stateBlock.lock();
    Connection* r = _c;
    stateBlock.unlock();
    return r;
}

namespace {

DirectorySPI* makeDomainProvider(Directory* session, const char* dom, const char* h, const char* p,
                                 Attributes* attributes, const char* id, const RSA* rsaKey) {
    if (rsaKey != nullptr) {
        // A pinned key comes as EVP_PKEY through the constructor; an RSA one
        // cannot be honoured here, and ignoring it would dial unauthenticated.
        log(0, "NetClientSPI: a domain key given in the RSA form is not supported; no provider");
        // The provider would have taken ownership of the attributes, so they are freed on refusal
        // too, and the caller need not tell the two cases apart.
        delete attributes;
        return nullptr;
    }
    return new NetClientSPI(session, dom, h, p, attributes, id, nullptr);
}

NetClientSPI* makeAssetProvider(Directory* session, NetClientSPI* relay, const char* dom,
                                const Asset* record, const char* id, const Endpoint* endpoint) {
    return new NetClientSPI(session, relay, dom, record, id, endpoint);
}

}  // namespace

// A factory that is already set is kept, so calling this again changes nothing and one installed
// earlier takes precedence.
void registerNetClientFactories() {
    if (networkProviderFactory() == nullptr) setNetworkProviderFactory(makeDomainProvider);
    if (assetProviderFactory() == nullptr) setAssetProviderFactory(makeAssetProvider);
}
