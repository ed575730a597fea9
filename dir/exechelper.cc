#include "dir/exechelper.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/execdirthread.h"
#include "dir/executeupdate.h"
#include "dir/netclientspi.h"
#include "dir/resolvecontext.h"
#include "dir/timescale.h"
#include "object/any.h"
#include "object/dirname.h"
#include "runtime/log.h"

ExecHelper* ExecHelper::_execList = nullptr;
bool ExecHelper::timerSet = false;
std::atomic<int> ExecHelper::_execHelpers{0};

namespace {

// A send that found the connection dropped between the check and the write:
// nothing went out, so it is tried again like an unconnected provider.
constexpr int kSendDropped = -10;
// Passes slower than this are logged.
constexpr long long kSlowPassMs = 2000;
// Status of the executes whose session was disposed while they ran.
constexpr int kSessionGone = 39;

const char* orNull(const char* text) {
    return text ? text : "null";
}

// The running helpers by id, beside `_execList`; the exec-dir thread's.
std::unordered_map<long long, ExecHelper*>& byId() {
    static auto* index = new std::unordered_map<long long, ExecHelper*>();
    return *index;
}

// The helpers by the id of the result they wait on (an asset lookup or a
// local provider's result); the exec-dir thread's.
std::unordered_map<long long, ExecHelper*>& byAwaited() {
    static auto* index = new std::unordered_map<long long, ExecHelper*>();
    return *index;
}

long long nowSeconds() {
    return dirNowMs() / 1000;
}

long long deadlineAfter(long long seconds) {
    return (dirNowMs() + dirScaledMs(seconds * 1000)) / 1000;
}

bool onExecDirThread(int line) {
    if (ExecDirThread::isCurrent()) return true;
    _vantrel_assert("_execDirThread->isSameThread()", "exechelper", line);
    return false;
}

// Told when an asset lookup's result completes, on the completing thread.
// Process-wide and stateless, so a lookup that outlives its helper never
// calls into a freed object: only the lookup's id travels to the thread.
class LookupListener : public FutureResultListener {
  public:
    void onComplete(FutureResult* lookup) override {
        ExecDirThread::postLookupComplete(lookup->_id, lookup);
    }
    void onUpdate(FutureResult*, ExecuteUpdate*) override {}
};
LookupListener lookupListener;

// The same for the results handed to local providers.
class LocalListener : public FutureResultListener {
  public:
    void onComplete(FutureResult* local) override { ExecDirThread::postLocalComplete(local->_id); }
    void onUpdate(FutureResult*, ExecuteUpdate*) override {}
};
LocalListener localListener;

Any** copyArguments(Any** arguments) {
    size_t n = 0;
    while (arguments != nullptr && arguments[n] != nullptr) n++;
    auto** copy = static_cast<Any**>(calloc(n + 1, sizeof(Any*)));
    for (size_t i = 0; i < n; i++) copy[i] = new Any(*arguments[i]);
    return copy;
}

void freeArguments(Any** arguments) {
    if (arguments == nullptr) return;
    for (Any** a = arguments; *a != nullptr; a++) delete *a;
    free(arguments);
}

bool isInternalLookup(const char* operation) {
    return operation != nullptr &&
           (strcmp(operation, "getAsset") == 0 || strcmp(operation, "getEndpointData") == 0);
}

// With `fr` held through lockById: whether an answer from `from` completes
// (or, not final, updates) `fr` on the thread it arrived on. Only a result
// whose waiters alone are woken, or whose listener only hands it on, and only
// from the connection its request went out on; a final answer ends the claim,
// so whatever follows takes the queue to the helper, as before.
bool answersHere(FutureResult* fr, const Connection* from, bool final) {
    fr->_waitBlock.lock();
    bool here = from != nullptr && fr->_answerOn == from && !fr->_complete &&
                (fr->_listener == nullptr || fr->_listener->handsOn());
    if (here && final) fr->setAnswerOn(nullptr);
    fr->_waitBlock.unlock();
    return here;
}

// The result of `id` found and locked as lockById does, unless no result at
// all may be answered where its answer arrives: then no lock is taken and the
// answer goes to the thread, as one that came before its send was recorded.
FutureResult* mayAnswerHere(long long id) {
    if (FutureResult::_answersOpen.load() == 0) return nullptr;
    return FutureResult::lockById(id);
}

void discard(ResultUpdate* u) {
    if (u->reply != nullptr) FutureResult::destroy(u->reply);
    delete u->update;
    delete u;
}

}  // namespace

ResultUpdate::~ResultUpdate() {
    if (endsAnswers) FutureResult::answersEndTaken();
}

void execHelperDeleteFn(void* helper) {
    delete static_cast<ExecHelper*>(helper);
}

ExecHelper::ExecHelper(FutureResult* result, const char* operation, Any** arguments,
                       ResolveContext* context)
    : _id(result->_id),
      _arguments(copyArguments(arguments)),
      _operation(operation ? strdup(operation) : nullptr),
      _resolution(context),
      _asyncResolve(new AsyncResolveHelper(this)) {
    _execHelpers++;
    _answersWhereArrived = result->_listener == nullptr || result->_listener->handsOn();
    result->_waitBlock.lock();
    int timeout = result->_timeout;
    _deadline = deadlineAfter(timeout);
    result->_deadline = _deadline;
    result->_waitBlock.unlock();
    if (_spi_debug) log(0, "execute: id: %lld, %s, timeout: %d", _id, orNull(_operation), timeout);
}

ExecHelper::~ExecHelper() {
    freeArguments(_arguments);
    free(_operation);
    delete _resolution;
    delete _asyncResolve;
    if (_local != nullptr) FutureResult::destroy(_local);
    _execHelpers--;
}

void ExecHelper::link() {
    if (!onExecDirThread(__LINE__)) return;
    _prev = nullptr;
    _next = _execList;
    if (_execList != nullptr) _execList->_prev = this;
    _execList = this;
    byId()[_id] = this;
    _linked = true;
    ExecDirThread::current()->updatedExecList();
}

void ExecHelper::run() {
    if (!ExecDirThread::isCurrent()) {
        log(0, "Exec operation run() called from non-exec-dir thread");
        _vantrel_assert("_execDirThread->isSameThread()", "exechelper", __LINE__);
        return;
    }
    gettimeofday(&_passStart, nullptr);
    timeval start = _passStart;
    // The pass may retire the helper; its deletion waits for the thread's
    // next round of deferred deletions, but nothing of it is read below.
    dorun();
    timeval end;
    gettimeofday(&end, nullptr);
    long long ms = (end.tv_sec - start.tv_sec) * 1000LL + (end.tv_usec - start.tv_usec) / 1000;
    if (ms > kSlowPassMs) log(0, "ExecDir::run(): %d", static_cast<int>(ms));
}

void ExecHelper::dorun() {
    _wake = false;
    if (_detached) {
        setFutureResultError(kSessionGone);
        return;
    }
    long long now = nowSeconds();
    if (_spi_debug)
        log(0, "execute: id: %lld run(), timeout-in = %d, assetLookupOutstanding: %d", _id,
            static_cast<int>(_deadline - now), _assetLookupOutstanding ? 1 : 0);
    bool timedOut = now > _deadline;
    if (!timedOut) {
        if (_step == 1) {
            if (!_sent) sendRequest();
            return;
        }
        if (_step != 0) return;
        timedOut = hasResolverTimeout();
    }
    if (timedOut) {
        if (_assetLookupOutstanding) {
            if (_spi_debug)
                log(0,
                    "execute: id: %lld, call has timed but an outstanding asset lookup prevents "
                    "timeout",
                    _id);
            return;
        }
        if (_spi_debug) log(0, "execute: id: %lld, call has timed out", _id);
        setFutureResultError(13);
        return;
    }
    // The lookup's end runs the next pass; resolving again meanwhile would
    // start a second lookup.
    if (_assetLookupOutstanding) return;
    // A resolve whose connection was lost is over: asking again would send
    // it a second time.
    if (_asyncResolve->_pending && _asyncResolve->_event != nullptr &&
        NetClientSPI::isLostAnswer(_asyncResolve->_event)) {
        if (_spi_debug) log(0, "execute: id: %lld resolve lost with its connection", _id);
        setFutureResultError(NetClientSPI::kLostStatus);
        return;
    }
    if (_spi_debug) log(0, "execute: id: %lld, at step 0, calling resolve", _id);
    int rv = Directory::resolveToObject(_resolution, &_assetLookup, &lookupListener, _asyncResolve);
    switch (rv) {
        case 0:
            if (_spi_debug) log(0, "execute: id: %lld resolve OK", _id);
            _step = 1;
            sendRequest();
            return;
        case 11:
            if (_spi_debug) log(0, "execute: id: %lld try later -- not connected", _id);
            return;
        case 31:
            if (_spi_debug) log(0, "execute: id: %lld try later -- waiting on resolver", _id);
            return;
        case 62:
            awaitLookup(_assetLookup);
            if (_spi_debug) log(0, "execute: id: %lld try later -- waiting on asset lookup", _id);
            return;
        default:
            if (_spi_debug) log(0, "execute: id: %lld resolve failed, %d", _id, rv);
            setFutureResultError(rv);
            return;
    }
}

void ExecHelper::sendRequest() {
    // A local provider has the request already; its result completes it.
    if (_local != nullptr) return;
    if (_spi_debug) log(0, "execute: id: %lld step = 1, sending execute request...", _id);
    DirectorySPI* spi = _resolution->_spi;
    if (spi == nullptr) {
        setFutureResultError(9);
        return;
    }
    if (spi->isNetworkSPI()) {
        Connection* sentOn = nullptr;
        int rv = static_cast<NetClientSPI*>(spi)->asyncExecute(
            _resolution->_principal, _resolution->_current, _operation, _arguments, _id, &sentOn);
        if (rv == 0) {
            _connection = sentOn;
            _sent = true;
            // From now on its answer may complete the caller's result where
            // it arrives; one that came sooner is on its way here.
            // Not while a loss or restart is on its way here: it may be this
            // connection's, and this request must meet it on the thread.
            FutureResult* fr = _answersWhereArrived ? FutureResult::lockById(_id) : nullptr;
            if (fr != nullptr) {
                if (FutureResult::_answerEndsPending.load() == 0) {
                    fr->_waitBlock.lock();
                    fr->setAnswerOn(sentOn);
                    fr->_waitBlock.unlock();
                }
                FutureResult::release();
            }
            if (_spi_debug) log(0, "execute: id: %lld send ok", _id);
        } else if (rv == 11 || rv == kSendDropped) {
            if (_spi_debug) log(0, "execute: id: %lld send must try later", _id);
        } else {
            setFutureResultError(rv);
        }
        return;
    }
    auto* local = new FutureResult(&localListener);
    int rv =
        spi->execute(_resolution->_principal, _resolution->_current, _operation, _arguments, local);
    if (rv != 0) {
        // A provider that completed its result with the error it returns (a
        // Java provider: the exception's text, message key, user objects or
        // serialized throwable) hands that outcome on whole; only the bare
        // code would be left otherwise.
        local->_waitBlock.lock();
        bool carried = local->_complete && local->_isError;
        local->_waitBlock.unlock();
        if (carried) {
            assignFinalResult(local);
            return;
        }
        FutureResult::destroy(local);
        setFutureResultError(rv);
        return;
    }
    local->_waitBlock.lock();
    bool complete = local->_complete;
    local->_waitBlock.unlock();
    if (complete) {
        assignFinalResult(local);
        return;
    }
    log(0, "execute: id: %lld local future result did not complete", _id);
    // Taken when it completes (localComplete), released when the helper
    // retires first.
    _local = local;
    byAwaited()[local->_id] = this;
}

void ExecHelper::processUpdate(ResultUpdate* u) {
    if (u->connection != _connection) {
        log(0, "execute: id: %lld answer from another connection than the request's dropped", _id);
        discard(u);
        return;
    }
    // A final answer ends the request even when its result is gone already
    // (its owner let go of it): the helper retires now rather than hold its
    // provider until its deadline, and a restart still ends its connection's
    // other requests.
    bool done = u->kind == ResultUpdate::kResult || u->kind == ResultUpdate::kStatus;
    FutureResult* fr = FutureResult::lockById(_id);
    if (fr == nullptr && !done) {
        discard(u);
        return;
    }
    if (fr != nullptr) {
        switch (u->kind) {
            case ResultUpdate::kProgress:
                // The caller's result learns of it; this helper's deadline stays.
                fr->update(u->update);
                u->update = nullptr;
                break;
            case ResultUpdate::kResult:
                if (_spi_debug) log(0, "Assigning to type of id = %lld", _id);
                if (u->reply == nullptr) {
                    // The reply did not decode: the request is over all the same.
                    fr->setError(14);
                } else {
                    fr->assignFrom(u->reply);
                    // A final reply that calls itself incomplete would leave the
                    // caller waiting for ever once this helper is gone.
                    fr->makeComplete();
                }
                break;
            case ResultUpdate::kStatus:
                fr->setError(u->code);
                break;
            default:
                break;
        }
        FutureResult::release();
    }
    if (u->kind == ResultUpdate::kStatus && u->code == 43 && _connection != nullptr) {
        // The peer restarts: nothing else sent on this connection gets an
        // answer.
        for (ExecHelper* h = _execList; h != nullptr;) {
            if (h != this && h->_connection == _connection) {
                if (_spi_debug)
                    log(0,
                        "exechelper: failing transaction %lld due to MUST_RESTART from same "
                        "connection",
                        h->_id);
                h->setFutureResultError(43);
                h = _execList;
            } else {
                h = h->_next;
            }
        }
    }
    if (done) removeList();
    discard(u);
}

void ExecHelper::setFutureResultError(int code) {
    if (FutureResult* fr = FutureResult::lockById(_id)) {
        // The first outcome stays.
        fr->setError(code);
        FutureResult::release();
    }
    removeList();
}

void ExecHelper::assignFinalResult(FutureResult* local) {
    if (FutureResult* fr = FutureResult::lockById(_id)) {
        fr->assignFrom(local);
        FutureResult::release();
    }
    if (local == _local) _local = nullptr;
    FutureResult::destroy(local);
    removeList();
}

void ExecHelper::removeList() {
    if (_retired) return;
    if (!onExecDirThread(__LINE__)) return;
    _retired = true;
    if (_linked) {
        if (_prev != nullptr)
            _prev->_next = _next;
        else
            _execList = _next;
        if (_next != nullptr) _next->_prev = _prev;
        _prev = _next = nullptr;
        byId().erase(_id);
        _linked = false;
    }
    if (_local != nullptr) {
        byAwaited().erase(_local->_id);
        // The provider that completes it later holds a reference lock.
        FutureResult::destroy(_local);
        _local = nullptr;
    }
    if (_assetLookup != nullptr) {
        // Released when it completes (lookupComplete), which no longer finds
        // this helper.
        byAwaited().erase(_assetLookup->_id);
        _assetLookup = nullptr;
        _assetLookupOutstanding = false;
    }
    _asyncResolve->release();
    // Now, not at the deferred deletion: a host may free its provider as
    // soon as the session's dispose has returned.
    if (_resolution != nullptr) _resolution->releaseProviders();
    ExecDirThread::current()->deleteLater(this, execHelperDeleteFn);
}

bool ExecHelper::hasResolverTimeout() const {
    return _asyncResolve->_pending && nowSeconds() > _asyncResolve->_deadline;
}

void ExecHelper::awaitLookup(FutureResult* lookup) {
    // Without a lookup to wait for, the deadline applies as ever.
    if (lookup == nullptr || !onExecDirThread(__LINE__)) return;
    _assetLookup = lookup;
    _assetLookupOutstanding = true;
    byAwaited()[lookup->_id] = this;
}

void ExecHelper::onComplete(FutureResult* lookup) {
    lookupListener.onComplete(lookup);
}

ExecHelper* ExecHelper::findById(long long id) {
    if (!onExecDirThread(__LINE__)) return nullptr;
    auto it = byId().find(id);
    return it == byId().end() ? nullptr : it->second;
}

void ExecHelper::notifyRestart(const char* guid) {
    if (guid == nullptr || !onExecDirThread(__LINE__)) return;
    for (ExecHelper* h = _execList; h != nullptr; h = h->_next) {
        // What went out waits for its answer; only what never left goes now.
        if (h->_sent) continue;
        DirectoryObject* current = h->_resolution ? h->_resolution->_current : nullptr;
        DirectorySPI* spi = h->_resolution ? h->_resolution->_spi : nullptr;
        const char* spiGuid = spi != nullptr ? spi->getDomainGuid() : nullptr;
        // The object a new provider made current carries its key; an execute
        // further down the name waits on the provider it has reached.
        if ((current != nullptr && current->name != nullptr && strcmp(current->name, guid) == 0) ||
            (spiGuid != nullptr && strcmp(spiGuid, guid) == 0))
            h->_wake = true;
    }
}

void ExecHelper::connectionLost(Connection* conn, int code) {
    if (conn == nullptr || !onExecDirThread(__LINE__)) return;
    for (ExecHelper* h = _execList; h != nullptr;) {
        if (h->_sent && h->_connection == conn) {
            if (_spi_debug)
                log(0, "execute: id: %lld, its connection was lost after the request went out",
                    h->_id);
            h->setFutureResultError(code);
            h = _execList;  // the list changed
        } else {
            h = h->_next;
        }
    }
}

void ExecHelper::notifyTimeout(long long id, int seconds) {
    if (ExecHelper* h = findById(id)) h->_deadline = deadlineAfter(seconds);
}

void ExecHelper::notifyAsyncResolveComplete(long long id) {
    if (_spi_debug) log(0, "notify async resolve complete: %lld", id);
    if (ExecHelper* h = findById(id)) h->run();
}

void ExecHelper::lookupComplete(long long lookupId, FutureResult* lookup) {
    if (!onExecDirThread(__LINE__)) return;
    ExecHelper* h = nullptr;
    auto it = byAwaited().find(lookupId);
    if (it != byAwaited().end() && it->second->_assetLookup == lookup) {
        h = it->second;
        byAwaited().erase(it);
        h->_assetLookup = nullptr;
        h->_assetLookupOutstanding = false;
    }
    if (h != nullptr) {
        lookup->_waitBlock.lock();
        bool failed = lookup->_isError;
        int code = lookup->_errorCode;
        lookup->_waitBlock.unlock();
        if (failed) {
            log(0, "asset lookup failed: %d", code);
            h->setFutureResultError(30);
        } else {
            log(0, "asset lookup succeeded: %d", code);
            // Not inline: the pass may open a provider, and it runs as any
            // other, from the thread's own queue.
            ExecDirThread::postExecute(h->_id);
        }
    }
    ExecDirThread::postFreeFr(lookup);
}

void ExecHelper::localComplete(long long localId) {
    if (!onExecDirThread(__LINE__)) return;
    auto it = byAwaited().find(localId);
    if (it == byAwaited().end()) return;
    ExecHelper* h = it->second;
    if (h->_local == nullptr || h->_local->_id != localId) return;
    byAwaited().erase(it);
    h->assignFinalResult(h->_local);
}

void ExecHelper::abandonAll(int code) {
    if (!onExecDirThread(__LINE__)) return;
    while (_execList != nullptr) {
        ExecHelper* h = _execList;
        h->setFutureResultError(code);
        if (_execList == h) break;  // not unlinked: do not spin
    }
}

void ExecHelper::detachSession(const Directory* session) {
    if (session == nullptr || !onExecDirThread(__LINE__)) return;
    for (ExecHelper* h = _execList; h != nullptr; h = h->_next) {
        if (h->_detached || h->_resolution == nullptr || h->_resolution->_session != session)
            continue;
        h->_resolution->releaseProviders();
        h->_detached = true;
        // Completed on a pass of its own: the caller may hold a result's
        // lock here.
        ExecDirThread::postAsyncResolve(h->_id);
    }
}

FutureResult* Directory::execute(const DirName* name, FutureResultListener* listener,
                                 const char* operation, Any** arguments) {
    // On the exec-dir thread only the provider opening's own lookups may
    // start: a caller there that waited for its result would wait for ever.
    if (ExecDirThread::isCurrent() && !isInternalLookup(operation)) {
        log(0, "Directory::execute called from exec-dir thread!");
        _vantrel_assert("!_execDirThread->isSameThread()", "exechelper", __LINE__);
    }
    auto* context = new ResolveContext(this, name, findPrincipal());
    auto* fr = new FutureResult(listener);
    if (_spi_debug) {
        char* text = name ? const_cast<DirName*>(name)->toString(nullptr) : nullptr;
        log(0,
            "DIRECTORY::EXECUTE on %s, operation: %s, future result id will be %lld, "
            "listener = %p",
            orNull(text), orNull(operation), fr->_id, static_cast<void*>(listener));
        free(text);
    }
    if (operation == nullptr) {
        delete context;
        fr->setError(24);
        return fr;
    }
    if (strcmp(operation, "__force_reset") == 0) {
        resetDomain(context, nullptr, nullptr);
        delete context;
        fr->_waitBlock.lock();
        delete fr->_result;
        fr->_result = new Any(0);
        fr->_waitBlock.unlock();
        fr->makeComplete();
        return fr;
    }
    auto* helper = new ExecHelper(fr, operation, arguments, context);
    // No thread to run it: the helper is gone with the refused post.
    if (!ExecDirThread::postNewExecute(helper)) fr->setError(39);
    return fr;
}

void Directory::executeComplete(long long id, int code, Connection* from) {
    if (code == 43) {
        // The peer restarts: every execute sent on `from` fails on the
        // thread, and no later answer from it may complete one here first.
        FutureResult::endAnswersOn(from);
    } else if (FutureResult* fr = mayAnswerHere(id)) {
        bool here = answersHere(fr, from, true);
        if (here) fr->setError(code);
        FutureResult::release();
        if (here) {
            ExecDirThread::postAnswered(id);
            return;
        }
    }
    auto* u = new ResultUpdate;
    u->kind = ResultUpdate::kStatus;
    u->id = id;
    u->code = code;
    u->connection = from;
    u->endsAnswers = code == 43;
    ExecDirThread::postResultUpdate(u);
}

void Directory::executeComplete(long long id, FutureResult* reply, Connection* from) {
    // A reply that did not decode ends the request on the thread (14).
    if (reply != nullptr) {
        if (FutureResult* fr = mayAnswerHere(id)) {
            bool here = answersHere(fr, from, true);
            if (here) {
                fr->assignFrom(reply);
                // As on the thread: a final reply completes, whatever it says.
                fr->makeComplete();
            }
            FutureResult::release();
            if (here) {
                FutureResult::destroy(reply);
                ExecDirThread::postAnswered(id);
                return;
            }
        }
    }
    auto* u = new ResultUpdate;
    u->kind = ResultUpdate::kResult;
    u->id = id;
    u->reply = reply;
    u->connection = from;
    ExecDirThread::postResultUpdate(u);
}

void Directory::executeUpdated(long long id, ExecuteUpdate* update, Connection* from) {
    // Where the final answer may go, the progress before it goes too, so it
    // is never taken after the result completed.
    if (update != nullptr) {
        if (FutureResult* fr = mayAnswerHere(id)) {
            bool here = answersHere(fr, from, false);
            if (here) fr->update(update);
            FutureResult::release();
            if (here) return;
        }
    }
    auto* u = new ResultUpdate;
    u->kind = ResultUpdate::kProgress;
    u->id = id;
    u->update = update;
    u->connection = from;
    ExecDirThread::postResultUpdate(u);
}

void Directory::spiConnected(const char* guid) {
    ExecDirThread::postRestart(guid);
}

void Directory::spiConnectionLost(Connection* conn, int code) {
    // No answer completes a result here once its connection is gone (a new
    // connection may come to the same address).
    FutureResult::endAnswersOn(conn);
    ExecDirThread::postConnectionLost(conn, code);
}
