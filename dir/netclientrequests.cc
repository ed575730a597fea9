// The network provider's requests and the dispatch of what its peer sends.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/dirmessages.h"
#include "dir/execdirthread.h"
#include "dir/executeupdate.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "ft/input.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "runtime/log.h"

namespace {

// Levels passed to log(). The domain attributes case also compares kDebug with _debug_netclient
// itself, so a threshold of 2 or lower is what turns the debug text on.
constexpr int kDebug = 2;
constexpr int kError = 5;
// Milliseconds before dirScaledMs. The wait for a connection and the wait for an answer each get
// this much, so one request that goes through both can take about 80000 before scaling.
constexpr int kRequestWaitMs = 40000;

// Whole seconds, rounded down: 12999 ms gives 12. lastUse is kept in this unit.
long long nowSeconds() {
    return dirNowMs() / 1000;
}

// Ids of two objects that exist only on this side. resolve hands them out for components of class
// "connection" and "this", and getAttributes recognises them by the same text and answers without
// sending anything, so both methods must use the same constants.
const char* kConnectionValue = "____connection";
const char* kThisValue = "____this";

// A missing object, id or id string counts as no match, which sends the caller on to the ordinary
// request.
bool isPseudo(const DirectoryObject* object, const char* value) {
    return object != nullptr && object->id != nullptr && object->id->getString() != nullptr &&
           strcmp(object->id->getString(), value) == 0;
}

// The array must end with a null pointer: {a, b, nullptr} gives 2. A null array gives 0.
int argumentCount(Any** arguments) {
    int n = 0;
    while (arguments != nullptr && arguments[n] != nullptr) n++;
    return n;
}

// With the waiter found by lockById: its result is already set.
bool answered(DelayedEvent* w) {
    // The caller still has its hold from lockById at this point, so lock() has to work within that
    // hold. The matching release() stays with the caller.
    w->lock();
    bool set = w->_set;
    w->unlock();
    return set;
}

// Carries a caller's arguments through the void* of request(), whose builder is a plain function
// pointer and so cannot capture. It lives on the caller's stack and only borrows its pointers,
// which is enough because request() runs the builder before it returns. Only objectAsk reads code;
// resolve and search leave it 0.
struct Ask {
    const Endpoint* endpoint;
    const Principal* principal;
    const DirectoryObject* object;
    const DirNameEntry* component;
    const char* attributeList;
    int code;
};

}  // namespace

// Null unless the session has both a parent and an asset. The message builders take the result as
// their first routing argument.
const char* NetClientSPI::relayAsset() const {
    return parent != nullptr && asset != nullptr ? asset->id : nullptr;
}

// Records which connection a request goes out on and what was asked, so that answeredBy can judge
// the answer. A second call with the same id replaces the first record.
void NetClientSPI::track(long long id, Connection* conn, int request) {
    std::lock_guard<std::mutex> g(_trackLock);
    _sent[id] = Sent{conn, request};
}

// Erasing an id that is already gone does nothing, so the receiving side and the requester may
// both call this for one request.
void NetClientSPI::untrack(long long id) {
    std::lock_guard<std::mutex> g(_trackLock);
    _sent.erase(id);
}

// Looks at the connection alone, not at the kind of answer. onReceive uses it to tell a mismatched
// answer, which it logs, from one that belongs to no request here.
bool NetClientSPI::sentOn(long long id, Connection* conn) {
    std::lock_guard<std::mutex> g(_trackLock);
    auto it = _sent.find(id);
    return it != _sent.end() && it->second.conn == conn;
}

// An answer counts only if its id is on record, it came on the connection the request used, and
// its code fits the request. A recorded request code of 0 skips the last test.
bool NetClientSPI::answeredBy(long long id, Connection* conn, int answer) {
    std::lock_guard<std::mutex> g(_trackLock);
    auto it = _sent.find(id);
    if (it == _sent.end() || it->second.conn != conn) return false;
    return it->second.request == 0 || DirProtocol::fits(it->second.request, answer);
}

const char* const NetClientSPI::kLostText = "Lost connection";

// Tells a loss reported by abandonSent from an error sent by the peer. The text is compared as
// well as the status, because the status of an error answer is read from the message and could
// equal kLostStatus by itself.
bool NetClientSPI::isLostAnswer(DelayedEvent* event) {
    if (event == nullptr) return false;
    event->lock();
    bool lost = event->_set && event->_error && event->_errorCode == kLostStatus &&
                event->_errorText != nullptr && strcmp(event->_errorText, kLostText) == 0;
    event->unlock();
    return lost;
}

size_t NetClientSPI::trackedRequests() {
    std::lock_guard<std::mutex> g(_trackLock);
    return _sent.size();
}

// Ends the wait of each tracked request that went out on this connection, so the requesters return
// at once instead of running into their time-out. The ids are collected and erased under
// _trackLock, and the waiters are locked only after it is released, so this method does not hold
// both locks together.
void NetClientSPI::abandonSent(Connection* conn) {
    if (conn == nullptr) return;
    std::vector<long long> ids;
    {
        std::lock_guard<std::mutex> g(_trackLock);
        for (auto it = _sent.begin(); it != _sent.end();) {
            if (it->second.conn == conn) {
                ids.push_back(it->first);
                // erase returns the next position, so the iterator is advanced by hand only in the
                // other branch.
                it = _sent.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (long long id : ids) {
        DelayedEvent* w = DelayedEvent::lockById(id);
        if (w == nullptr) continue;
        // An answer that arrived before the loss stands; only a waiter still without a result gets
        // the error.
        if (!answered(w)) w->setError(kLostText, kLostStatus);
        w->release();
    }
    // Called even if no tracked id was found, because execute and asyncExecute leave no record in
    // _sent.
    Directory::spiConnectionLost(conn, kLostStatus);
}

// Drops records whose waiter no longer exists. asyncResolve needs this: after a successful send it
// leaves its record behind, and if the event goes away unanswered nothing else in that method
// removes it. As in abandonSent, the ids are copied first so that lockById runs without
// _trackLock.
void NetClientSPI::purgeTracked() {
    std::vector<long long> ids;
    {
        std::lock_guard<std::mutex> g(_trackLock);
        ids.reserve(_sent.size());
        for (const auto& e : _sent) ids.push_back(e.first);
    }
    for (long long id : ids) {
        DelayedEvent* w = DelayedEvent::lockById(id);
        if (w != nullptr) {
            // The lookup was only a test that the waiter exists, but a successful lockById must
            // still be paired with release().
            w->release();
            continue;
        }
        untrack(id);
    }
}

// request() calls this with stateBlock held. It returns 0 when there is a connection to send on,
// otherwise an error code. Without mayWait, or when tryWait is off, it decides at once from the
// current state.
int NetClientSPI::waitConnected(bool mayWait) {
    // Connected without a connection: closeDirectory has detached it.
    if (connected) return _c != nullptr ? 0 : 11;
    if (mayWait && tryWait) {
        // The deadline is computed once, before the loop, so wake-ups that bring no connection do
        // not extend the total wait.
        struct timespec deadline =
            CondBlock::deadlineIn(static_cast<int>(dirScaledMs(kRequestWaitMs)));
        while (!connected && tryWait) {
            // The state is tested again after a failed wait, so a connection completed just as the
            // deadline passed is still used. Clearing tryWait and waking the block ends the wait
            // early.
            if (!stateBlock.waitUntil(deadline) && !connected) break;
        }
        if (connected) return _c != nullptr ? 0 : 11;
    }
    // The recorded cause wins over the general code: lastError 14 returns 14, lastError 0 returns
    // 11.
    return lastError != 0 ? lastError : 11;
}

// Sends one message and blocks until onReceive fills the event, the connection is lost or the time
// runs out. Returns 0, the peer's or the loss's error code, 11 when nothing could be sent, or 13
// on a time-out. *value is written only when the event carries something, so callers start it at
// null; what it receives belongs to the caller, since the event is deleted here.
int NetClientSPI::request(Message* (*build)(NetClientSPI*, long long, void*), void* ctx,
                          void** value, int code, const char* what) {
    stateBlock.lock();
    lastUse = nowSeconds();
    stateBlock.unlock();
    auto* event = new DelayedEvent(nullptr);
    // The event's id doubles as the request id in the message. It is the key for both _sent and
    // lockById when the answer arrives.
    long long id = event->_id;
    stateBlock.lock();
    // On the ExecDirThread the call does not wait for a connection; it fails immediately with
    // lastError or 11.
    int rc = waitConnected(!ExecDirThread::isCurrent());
    if (rc != 0) {
        stateBlock.unlock();
        delete event;
        return rc;
    }
    Message* m = build(this, id, ctx);
    // Attributes and list lines carry no id.
    if (strcmp(what, "M_GET_ATTRIBUTES") == 0 || strcmp(what, "M_LIST") == 0)
        log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: sending %s", label, what);
    else
        log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: sending %s: %lld", label, what, id);
    Connection* c = _c;
    // Recorded before the send, because the answer can arrive on another thread before send()
    // returns, and an answer whose id is not in _sent is dropped.
    track(id, c, code);
    int sent = c->send(m);
    stateBlock.unlock();
    if (sent != 0) {
        // The connection is going: no answer can come.
        untrack(id);
        delete event;
        return 11;
    }
    // stateBlock must be free by now: onReceive takes it to check the connection before it
    // delivers any answer, so waiting with it held would keep the answer out until the time-out.
    bool got = event->waitResult(static_cast<int>(dirScaledMs(kRequestWaitMs)));
    // After an answer the record is normally gone already. After a time-out this is what makes a
    // late answer fail answeredBy.
    untrack(id);
    int result;
    if (!got) {
        result = 13;
        // A partial search collected under the waiter is the waiter's to free.
    } else if (event->_error) {
        // An error answer with status 0 becomes 14, so that the caller does not mistake it for
        // success.
        result = event->_errorCode != 0 ? event->_errorCode : 14;
        if (event->_value != nullptr) *value = event->_value;
    } else {
        *value = event->_value;
        result = 0;
    }
    // Parts collected for a search that ended otherwise (a time-out, an
    // error, a whole answer that overtook them) are no one's result.
    if (event->partialResult != nullptr) {
        delete event->partialResult;
        event->partialResult = nullptr;
    }
    delete event;
    return result;
}

// Components of class "connection" and "this" are resolved here without a message, even while
// disconnected; the rest, including a null component, goes to the peer. result is set only when 0
// is returned, and the new object then belongs to the caller.
int NetClientSPI::resolve(const Endpoint* endpoint, const Principal* principal,
                          DirectoryObject* parentObject, DirNameEntry* component,
                          DirectoryObject*& result) {
    if (Connection::isComsThread()) {
        // It would wait for an answer that only this thread can deliver.
        log(0, "Coms thread cannot call directory service ops!");
        _vantrel_assert("!comsThread", "netclientspi.cpp", __LINE__);
        return 11;
    }
    const char* cls = component ? component->getClassName() : nullptr;
    if (cls != nullptr && (strcmp(cls, "connection") == 0 || strcmp(cls, "this") == 0)) {
        Any v(strcmp(cls, "connection") == 0 ? kConnectionValue : kThisValue);
        // The pseudo object takes its name from the parent and its id from the constant, and the
        // id is what isPseudo later looks at.
        result = new DirectoryObject(parentObject ? parentObject->name : nullptr, &v);
        return 0;
    }
    Ask a{endpoint, principal, parentObject, component, nullptr, 0};
    void* value = nullptr;
    int rc = request(
        [](NetClientSPI* self, long long id, void* ctx) {
            auto* q = static_cast<Ask*>(ctx);
            return DirMessages::resolve(self->relayAsset(), id, q->principal, q->object,
                                        q->component, q->endpoint);
        },
        &a, &value, DirProtocol::M_RESOLVE, "M_RESOLVE");
    // The cast has no check of its own. It relies on the answer code having been matched to
    // M_RESOLVE and on onReceive decoding that code as the expected object type.
    if (rc == 0) result = static_cast<DirectoryObject*>(value);
    return rc;
}

// The answer may come whole (code 3) or in parts (code 43); either way request() yields a single
// DirectoryEnumeration, so nothing here depends on which it was.
int NetClientSPI::search(const Endpoint* endpoint, const Principal* principal, SearchHelper*,
                         DirectoryObject* parentObject, DirNameEntry* last,
                         const char* attributeList, DirectoryEnumeration* result) {
    Ask a{endpoint, principal, parentObject, last, attributeList, 0};
    void* value = nullptr;
    int rc = request(
        [](NetClientSPI* self, long long id, void* ctx) {
            auto* q = static_cast<Ask*>(ctx);
            return DirMessages::search(self->relayAsset(), id, q->principal, q->object,
                                       q->component, q->attributeList, q->endpoint);
        },
        &a, &value, DirProtocol::M_SEARCH, "M_SEARCH");
    auto* got = static_cast<DirectoryEnumeration*>(value);
    // The contents go over to the caller's enumeration, and the one that carried them is freed on
    // success and failure alike. It is null after a time-out, which delete accepts.
    if (rc == 0 && got != nullptr && result != nullptr) result->takeContents(got);
    delete got;
    return rc;
}

// Shared builder for the requests that need only a principal and an object. Its callers differ
// just in q->code, and they pass the same code to request() so that the record in _sent agrees
// with the message sent.
static Message* objectAsk(NetClientSPI* self, long long id, void* ctx) {
    auto* q = static_cast<Ask*>(ctx);
    const char* relay = self->parent != nullptr && self->asset ? self->asset->id : nullptr;
    return DirMessages::objectRequest(q->code, relay, id, q->principal, q->object);
}

// Three sources: the connection pseudo object is described from this session's fields, the "this"
// object from domainAttributes, and any other object by asking the peer.
int NetClientSPI::getAttributes(const Principal* principal, DirectoryObject* object,
                                Attributes*& result) {
    if (isPseudo(object, kConnectionValue)) {
        auto* a = new Attributes();
        // Held over all the reads, so the attributes describe one moment and _c cannot be detached
        // between the null test and its use.
        stateBlock.lock();
        a->setAttribute("connected", connected, 0);
        a->setAttribute("domain", domain, 0);
        a->setAttribute("host", host, 0);
        a->setAttribute("port", port, 0);
        a->setAttribute("lastConnected", static_cast<int>(lastConnected), 0);
        a->setAttribute("lostConnection", static_cast<int>(lostConnection), 0);
        // Without a connection these four attributes are absent rather than zero, so a reader has
        // to allow for their not being there.
        if (_c != nullptr) {
            a->setAttribute("bytesSent", static_cast<long long>(_c->bytesSent()), 0);
            a->setAttribute("bytesReceived", static_cast<long long>(_c->bytesReceived()), 0);
            a->setAttribute("connectionVersion", static_cast<int>(_c->serverVersion()), 0);
            a->setAttribute("ipaddr", _c->getName(), 0);
        }
        stateBlock.unlock();
        result = a;
        return 0;
    }
    if (isPseudo(object, kThisValue)) {
        // The caller gets its own copy and may delete it without touching the session's. With no
        // domain attributes the call still returns 0 and leaves result as it was.
        if (domainAttributes != nullptr) result = new Attributes(*domainAttributes);
        return 0;
    }
    Ask a{nullptr, principal, object, nullptr, nullptr, DirProtocol::M_GET_ATTRIBUTES};
    void* value = nullptr;
    int rc = request(objectAsk, &a, &value, a.code, "M_GET_ATTRIBUTES");
    if (rc == 0) result = static_cast<Attributes*>(value);
    return rc;
}

int NetClientSPI::getAcl(const Principal* principal, DirectoryObject* object, Acl*& result) {
    Ask a{nullptr, principal, object, nullptr, nullptr, DirProtocol::M_GET_ACL};
    void* value = nullptr;
    int rc = request(objectAsk, &a, &value, a.code, "M_GETACL");
    if (rc == 0) result = static_cast<Acl*>(value);
    return rc;
}

// Same handling as search: the caller's enumeration takes over the contents, and the received one
// is freed whatever the outcome.
int NetClientSPI::list(const Principal* principal, DirectoryObject* object,
                       ClassEnumeration* result) {
    Ask a{nullptr, principal, object, nullptr, nullptr, DirProtocol::M_LIST};
    void* value = nullptr;
    int rc = request(objectAsk, &a, &value, a.code, "M_LIST");
    auto* got = static_cast<ClassEnumeration*>(value);
    if (rc == 0 && got != nullptr && result != nullptr) result->takeContents(got);
    delete got;
    return rc;
}

int NetClientSPI::openForWrite(const Principal* principal, DirectoryObject* object, Output*) {
    // Nothing here reads answer 21: the request ends with the code of an
    // error answer, or 13.
    Ask a{nullptr, principal, object, nullptr, nullptr, DirProtocol::M_WRITE_REMOTE_FILE};
    void* value = nullptr;
    return request(objectAsk, &a, &value, a.code, "M_WRITE_REMOTE_FILE");
}

int NetClientSPI::openForRead(const Principal*, DirectoryObject*, const char*, Input*) {
    stateBlock.lock();
    lastUse = nowSeconds();
    stateBlock.unlock();
    return 0;
}

// Sends and returns without waiting. The outcome arrives later in onReceive as code 7, 29 or 47
// and goes to Directory under the id sent here. A return of 0 therefore means the message was
// handed to the connection, not that the operation ran.
int NetClientSPI::execute(const Principal* principal, DirectoryObject* object,
                          const char* operation, Any** arguments, FutureResult* result) {
    long long id = result ? result->_id : 0;
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: initiating EXECUTE: %s, id: %lld", label,
        operation ? operation : "", id);
    stateBlock.lock();
    lastUse = nowSeconds();
    // Unlike request(), no wait for a connection: a session that is not connected fails at once
    // with 11.
    if (!connected || _c == nullptr) {
        stateBlock.unlock();
        return 11;
    }
    Message* m = DirMessages::execute(relayAsset(), id, principal, object, operation,
                                      argumentCount(arguments), arguments);
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: sending M_EXECUTE", label);
    int sent = _c->send(m);
    stateBlock.unlock();
    return sent == 0 ? 0 : 11;
}

// Like execute, but the caller supplies the id and can learn which connection carried the message.
// Later completions are reported to Directory with their connection, so the pair of id and
// connection identifies the call.
int NetClientSPI::asyncExecute(const Principal* principal, DirectoryObject* object,
                               const char* operation, Any** arguments, long long id,
                               Connection** sentOnOut) {
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: initiating EXECUTE (async): %s, id: %lld",
        label, operation ? operation : "", id);
    stateBlock.lock();
    lastUse = nowSeconds();
    if (!connected || _c == nullptr) {
        stateBlock.unlock();
        return 11;
    }
    Message* m = DirMessages::execute(relayAsset(), id, principal, object, operation,
                                      argumentCount(arguments), arguments);
    Connection* c = _c;
    int sent = c->send(m);
    // Set only after a successful send; on failure the caller's variable keeps its old value.
    if (sent == 0 && sentOnOut != nullptr) *sentOnOut = c;
    stateBlock.unlock();
    return sent == 0 ? 0 : 11;
}

// Starts a resolve whose answer onReceive puts into the caller's event. The event stays the
// caller's on each path, failures included. On success the record in _sent remains until an
// answer, abandonSent or purgeTracked removes it.
int NetClientSPI::asyncResolve(DelayedEvent* event, const Endpoint* endpoint,
                               const Principal* principal, DirectoryObject* parentObject,
                               DirNameEntry* component) {
    if (Connection::isComsThread()) {
        log(_debug_netclient, kError, 0, 0,
            "NetClientSPI %s: Coms thread cannot call directory service ops!", label);
        _vantrel_assert("!comsThread", "netclientspi.cpp", __LINE__);
        return 11;
    }
    stateBlock.lock();
    lastUse = nowSeconds();
    if (!connected || _c == nullptr || event == nullptr) {
        stateBlock.unlock();
        return 11;
    }
    Message* m = DirMessages::resolve(relayAsset(), event->_id, principal, parentObject, component,
                                      endpoint);
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: Client: sending M_RESOLVE: %lld", label,
        event->_id);
    Connection* c = _c;
    // Must come before the send, for the same reason as in request(): an early answer would
    // otherwise find no record.
    track(event->_id, c, DirProtocol::M_RESOLVE);
    int sent = c->send(m);
    stateBlock.unlock();
    if (sent != 0) {
        untrack(event->_id);
        return 11;
    }
    return 0;
}

// Registers interest under listenerId, the number that Directory receives again with each change
// for this listener. It does not wait for confirmation; that comes as code 26.
int NetClientSPI::listen(const Principal* principal, DirectoryObject* object, DirNameEntry* entry,
                         int listenerId) {
    stateBlock.lock();
    lastUse = nowSeconds();
    if (!connected || _c == nullptr) {
        int rc = lastError != 0 ? lastError : 11;
        stateBlock.unlock();
        return rc;
    }
    // The last argument is true for a peer of version 1 or later and false for version 0, so the
    // message has to be built while _c is known to be set.
    Message* m = DirMessages::openListener(relayAsset(), listenerId, principal, object, entry,
                                           _c->serverVersion() >= 1);
    if (_spi_debug) {
        // toString returns a malloc'ed string or null, hence free() and not delete. The text is
        // built only when debugging is on.
        char* dn = entry ? entry->toString(nullptr) : nullptr;
        log(0, "NetClientSPI %s: sending M_LISTEN: id = %d, dn = %s", label, listenerId,
            dn ? dn : "null");
        free(dn);
    }
    int sent = _c->send(m);
    stateBlock.unlock();
    return sent == 0 ? 0 : 11;
}

// Collects one part of a search. With three parts, the first creates the enumeration and is
// acknowledged, the second is appended and acknowledged, and the third, marked last, hands the
// whole to the waiter without an acknowledgement. The record in _sent stays until the end, since
// later parts must still pass answeredBy. Each path after a successful lookup releases the waiter.
void NetClientSPI::receivePartial(Connection* conn, long long id, Message* m) {
    DelayedEvent* w = DelayedEvent::lockById(id);
    if (w == nullptr) {
        log(_debug_netclient, kDebug, 0, 0,
            "NetClientSPI %s: no prior search context. Search fails", label);
        // The requester has gone, so with the record removed any further parts are turned away
        // before they get here.
        untrack(id);
        return;
    }
    if (answered(w)) {
        // A part after the search ended: its waiter owns the result now.
        w->release();
        untrack(id);
        return;
    }
    // Appended under the waiter's lock, so the requester's time-out cannot
    // free the partial result meanwhile.
    if (w->partialResult == nullptr) w->partialResult = new DirectoryEnumeration();
    bool last = false;
    int rc = DirMessages::readSearchPartialReply(m, w->partialResult, last);
    if (rc != 0) {
        // The parts gathered so far stay on the event; request() frees them once the error wakes
        // it.
        w->setError("Protocol Error", 14);
        w->release();
        untrack(id);
        return;
    }
    if (last) {
        DirectoryEnumeration* all = w->partialResult;
        // Cleared before the value is set, because request() deletes whatever partialResult still
        // holds and would otherwise free the enumeration it is about to return.
        w->partialResult = nullptr;
        w->setValue(all);
        w->release();
        untrack(id);
        return;
    }
    w->moreTime();
    w->release();
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: sending ACK for partial reply", label);
    // Sent after the waiter is released, so a slow send does not hold up the requester.
    conn->send(DirMessages::partialReplyOk(relayAsset(), id));
}

// One list for all sessions, guarded by _inputListLock. Code 11 adds an entry, code 12 looks
// entries up to feed their inputs, and cleanupInput takes them out.
NetClientSPI::InputEntry* NetClientSPI::_inputList = nullptr;

// Walks by the address of each link, so removing the head needs no special case: for A, B, C,
// removing B writes C into A's next. It frees the entries but not the input itself.
void NetClientSPI::cleanupInput(Input* input) {
    CriticalBlockGuard g(_inputListLock.value);
    InputEntry** at = &_inputList;
    while (*at != nullptr) {
        InputEntry* e = *at;
        if (e->input == input) {
            *at = e->next;
            delete e;
        } else {
            at = &e->next;
        }
    }
}

// Handed to each Input created for code 11. An entry that outlived its input would leave code 12
// appending through a dangling pointer.
void NetClientCleanupHandler(Input* input) {
    NetClientSPI::cleanupInput(input);
}

namespace {

// Hands one pushed change to the session's listener, then frees it.
void deliverChange(NetClientSPI* from, int listenerId, int kind, DirNameEntry* entry,
                   Attributes* attributes, Acl* acl) {
    // The three objects are deleted as soon as this returns, so the receiver must copy whatever it
    // wants to keep.
    Directory::processDirectoryUpdate(listenerId, kind, entry, attributes, acl, from);
    delete entry;
    delete attributes;
    delete acl;
}

}  // namespace

// Takes a message through a fixed series of tests: read the id, offer it to relaying, check the
// code range, check the connection, then dispatch. Returns 0 on each path, so the caller cannot
// tell a dropped message from a handled one.
int NetClientSPI::onReceive(Connection* conn, Message* m) {
    CallbackScope scope(this);
    int code = m->getType();
    long long id = 0;
    // For these codes no id is read and id stays 0. Reading one anyway would consume the start of
    // the body, which the cases below decode from the current position.
    bool hasId = code != 33 && code != 34 && code != 35 && code != 36 && code != 40 && code != 45 &&
                 code != 48 && code != 50;
    if (hasId && DirMessages::readRequestId(m, id) != 0) return 0;
    // Comes before the check of the current connection, so a message that forwardRelayed takes is
    // not subject to it. An id of 0 is not offered for relaying.
    if (hasId && id != 0 && forwardRelayed(conn, code, id, m)) return 0;
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: Received %s, id = %lld", label,
        code >= 1 && code <= 225 ? DirProtocol::name(code) : "BAD-MESSAGE-ID", id);
    if (code < 3 || code > 225) return 0;
    stateBlock.lock();
    // Compared under stateBlock because _c can change on another thread. A message from a
    // connection that has since been replaced is dropped. The lock is released before dispatch, so
    // listeners are not called with it held.
    bool current = conn == _c;
    stateBlock.unlock();
    if (!current) return 0;
    // Answers to a waiter: only when the request went out on this connection.
    // The first answer counts: a repeated one would overwrite (and leak) the
    // value its waiter may be reading.
    // The record of the request ends with its answer.
    auto waiterAnswer = [&](auto fill) {
        // fill runs only if the answer fits a recorded request and its waiter exists without a
        // result. In the other cases the body is not decoded, so nothing is allocated that would
        // need freeing.
        if (!answeredBy(id, conn, code)) {
            if (sentOn(id, conn))
                log(_debug_netclient, kDebug, 0, 0,
                    "NetClientSPI %s: Received %d, id = %lld, does not answer the request; "
                    "dropped",
                    label, code, id);
            return;
        }
        // Removed before the waiter is looked up, so a second answer with this id already fails
        // answeredBy.
        untrack(id);
        DelayedEvent* w = DelayedEvent::lockById(id);
        if (w == nullptr) return;
        if (!answered(w)) fill(w);
        w->release();
    };
    switch (code) {
        case 3:
            waiterAnswer([&](DelayedEvent* w) {
                // Belongs to the waiter once setValue is called; if decoding fails it has to be
                // freed here.
                auto* e = new DirectoryEnumeration();
                if (DirMessages::readSearchReply(m, e) != 0) {
                    delete e;
                    w->setError("Protocol Error", 14);
                } else {
                    w->setValue(e);
                }
            });
            break;
        case 4:
        case 9:
        case 23:
        case 28: {
            // Each code goes with one object id, for example 9 with 1001 and 23 with 1014. The
            // requesters cast the value without checking it, so a new code added here needs its
            // matching id.
            int objectId = code == 4 ? 1013 : code == 9 ? 1001 : code == 23 ? 1014 : 1020;
            waiterAnswer([&](DelayedEvent* w) {
                Translatable* t = nullptr;
                if (DirMessages::readObjectReply(m, objectId, &t) != 0)
                    w->setError("Protocol Error", 14);
                else
                    w->setValue(t);
            });
            break;
        }
        case 5:
            waiterAnswer([&](DelayedEvent* w) {
                int status = 0;
                if (DirMessages::readStatus(m, status) != 0)
                    w->setError("Protocol Error", 14);
                else
                    w->setError(status);
            });
            break;
        case 43:
            // Tested directly and not through waiterAnswer, which would drop the record at the
            // first part and so shut out the rest.
            if (answeredBy(id, conn, code)) receivePartial(conn, id, m);
            break;
        case 11:
            waiterAnswer([&](DelayedEvent* w) {
                long long size = 0;
                if (m->readInt64(size) != 0) {
                    w->setError("Protocol Error", 14);
                    return;
                }
                auto* input = new Input(size, NetClientCleanupHandler, nullptr);
                {
                    // Entered in the list before setValue wakes the requester, so the input can
                    // already be found when it starts to be used or cleaned up.
                    CriticalBlockGuard g(_inputListLock.value);
                    _inputList = new InputEntry{id, input, conn, _inputList};
                }
                w->setValue(input);
            });
            break;
        case 12: {
            long long size = 0;
            size_t length = 0;
            char* data = nullptr;
            // A length above INT_MAX is refused because appendData takes an int, and the cast
            // would change the value.
            if (m->readInt64(size) != 0 || m->readBytes(length, data) != 0 ||
                length > static_cast<size_t>(INT_MAX)) {
                MessageBase::freeBytes(data);
                break;
            }
            {
                // Held across appendData, so cleanupInput cannot unlink and free an entry during
                // the walk.
                CriticalBlockGuard g(_inputListLock.value);
                for (InputEntry* e = _inputList; e != nullptr; e = e->next) {
                    // Only the connection the input's answer came on feeds it.
                    if (e->id == id && e->conn == conn)
                        e->input->appendData(reinterpret_cast<unsigned char*>(data), size,
                                             static_cast<int>(length));
                }
            }
            // Freed once the walk is over, so appendData must not keep the pointer.
            MessageBase::freeBytes(data);
            break;
        }
        case 7: {
            Translatable* t = nullptr;
            // A reply that cannot be decoded still completes the call, with a null result, so that
            // it does not stay open for lack of a report.
            if (DirMessages::readObjectReply(m, 1016, &t) != 0) t = nullptr;
            Directory::executeComplete(id, static_cast<FutureResult*>(t), conn);
            break;
        }
        case 29: {
            int status = 0;
            // An unreadable status is reported as 14, the code used for protocol errors elsewhere
            // in this dispatch.
            if (DirMessages::readStatus(m, status) != 0) status = 14;
            Directory::executeComplete(id, status, conn);
            break;
        }
        case 47: {
            Translatable* t = nullptr;
            if (DirMessages::readObjectReply(m, 1017, &t) != 0) t = nullptr;
            Directory::executeUpdated(id, static_cast<ExecuteUpdate*>(t), conn);
            break;
        }
        case 25: {
            int listenerId = 0, kind = 0;
            DirNameEntry* entry = nullptr;
            Attributes* attributes = nullptr;
            Acl* acl = nullptr;
            if (DirMessages::readListenerUpdate(m, listenerId, kind, &entry, &attributes, &acl) !=
                0) {
                log(_debug_netclient, kError, 0, 0,
                    "NetClientSPI %s: M_LISTENER_UPDATE, protocol error in update", label);
                break;
            }
            deliverChange(this, listenerId, kind, entry, attributes, acl);
            break;
        }
        case 225: {
            // The listener and the kind are read once and apply to all changes in the message.
            // With a count of 5 and only two changes present, two are delivered and the loop ends.
            int listenerId = 0, kind = 0, count = 0;
            if (DirMessages::readListenerUpdate2(m, listenerId, kind, count) != 0) {
                log(_debug_netclient, kError, 0, 0,
                    "NetClientSPI %s: M_LISTENER_UPDATE2, protocol error in update", label);
                break;
            }
            // Stops at the first entry that does not decode or at the end of
            // the message, whatever the count claims.
            for (int i = 0; i < count && m->hasNext(); i++) {
                DirNameEntry* entry = nullptr;
                Attributes* attributes = nullptr;
                Acl* acl = nullptr;
                if (DirMessages::readChange(m, &entry, &attributes, &acl) != 0) {
                    log(_debug_netclient, kError, 0, 0,
                        "NetClientSPI %s: M_LISTENER_UPDATE2, failed to connect", label);
                    // Leaves the loop only; the changes already delivered stand.
                    break;
                }
                deliverChange(this, listenerId, kind, entry, attributes, acl);
            }
            break;
        }
        case 26:
            // listen keeps no waiter and no record in _sent, so the confirmation goes straight to
            // Directory together with this session.
            Directory::listenComplete(id, this);
            break;
        case 40: {
            Translatable* t = nullptr;
            if (DirMessages::readObjectReply(m, 1001, &t) != 0 || t == nullptr) {
                // Dropped: the attempt's deadline closes the connection and
                // redials. Said once here, since nothing else shows why the
                // connection never became usable.
                log(_debug_netclient, kError, 0, 0,
                    "NetClientSPI %s: M_DOMAIN_ATTRIBUTES answer without attributes dropped",
                    label);
                delete t;
                break;
            }
            // Tested here as well as in log(), to avoid building the text when it would not be
            // printed.
            if (_debug_netclient <= kDebug) {
                char* text = t->toString(nullptr);
                log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: got domain attributes: %s",
                    label, text ? text : "");
                free(text);
            }
            delete t;
            completeConnect(conn);
            break;
        }
        default:
            // Receives the remaining codes from 3 to 225, including those for which no id was read
            // and id is 0.
            receiveHostCode(conn, code, id, m);
            break;
    }
    return 0;
}
