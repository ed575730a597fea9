// The relay side of the network provider: requests another peer's requester
// sent for an asset this process reaches, the answers handed back to it, the
// lookup of the asset's provider, key resets, and agents' call-home
// connections.
//
// Ids: a relayed request goes out under an id of this provider's own, and the
// requester's id is written back into the answer. The id spaces of waiting
// requests, executes and listeners overlap, so an answer is forwarded only
// when it came on the connection the request went out on and its code fits
// the request.
//
// Answers that come before the one ending a relayed request (an execute's
// progress, a search's parts) go to the requester as they come, each giving
// the relay's wait one more period; the requester's acknowledgement of a part
// goes to the peer under the relay's id, which is what makes the next part
// come.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coms/connection.h"
#include "coms/message.h"
#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/dirmessages.h"
#include "dir/execdirthread.h"
#include "dir/netclientspi.h"
#include "dir/resolvecontext.h"
#include "dir/timescale.h"
#include "object/acl.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "runtime/log.h"

namespace {

constexpr int kDebug = 2;
constexpr int kError = 5;
constexpr int kRequestWaitMs = 40000;
constexpr char kRead[] = "Read";
constexpr char kAdministrators[] = "Administrators";

using P = DirProtocol;

// Relayed requests nothing answers by id: sent, not awaited.
bool hasNoAnswer(int code) {
    return code == P::M_INITIATE_ALERT_SERVER_SYNC || code == P::M_INITIATE_ALERT_VIEWER_SYNC ||
           code == P::M_UPDATE_RULESETS || code == P::M_SEARCH_PARTIAL_REPLY_OK ||
           code == P::M_NOTIFY_UNMANAGED;
}

// Codes whose layout carries the requester's principal.
bool carriesPrincipal(int code) {
    switch (code) {
        case P::M_RESOLVE:
        case P::M_SEARCH:
        case P::M_EXECUTE:
        case P::M_GET_ATTRIBUTES:
        case P::M_WRITE_REMOTE_FILE:
        case P::M_GET_ACL:
        case P::M_OPEN_LISTENER:
        case P::M_LIST:
        case P::M_INITIATE_ALERT_VIEWER_SYNC:
        case P::M_RESOLVE_ENDPOINT:
        case P::M_SEARCH_ENDPOINT:
        case P::M_SEARCH_NO_PARTIAL:
        case P::M_OPEN_LISTENER2:
            return true;
        default:
            return false;
    }
}

bool sameText(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}

bool samePrincipal(const Principal* a, const Principal* b) {
    return sameText(a->getPrincipalString(), b->getPrincipalString()) &&
           sameText(a->getDomain(), b->getDomain()) && a->getSesn() == b->getSesn() &&
           sameText(a->getSig(), b->getSig());
}

// The encoded bytes of `m` from its read position to its end; `m` is left at
// its end.
std::string restOf(Message* m) {
    Message copy(0);
    copy.appendProxy(m);
    std::string bytes;
    for (auto* b = copy._firstBuffer; b != nullptr; b = b->_next)
        bytes.append(b->_data, b->_used);
    // The frame header the copy began with.
    return bytes.size() > 9 ? bytes.substr(9) : std::string();
}

Message* errorAnswer(int code, long long id, int status) {
    Message* m = DirMessages::begin(
        code == P::M_EXECUTE ? P::M_EXEC_ERROR_REPLY : P::M_ERROR_REPLY, nullptr, id);
    m->writeInt32(status);
    return m;
}

}  // namespace

Connection* NetClientSPI::relayRequester(long long id) {
    std::lock_guard<std::mutex> g(_relayLock);
    auto it = _relays.find(id);
    if (it == _relays.end()) return nullptr;
    it->second.requester->addLock();
    return it->second.requester;
}

bool NetClientSPI::forwardRelayed(Connection* conn, int code, long long id, Message* m) {
    // An id this provider did not send on this connection is not its relay's.
    if (!sentOn(id, conn)) return false;
    DelayedEvent* w = DelayedEvent::lockById(id);
    if (w == nullptr) return false;
    if (w->origId == 0) {
        w->release();
        return false;
    }
    int request = static_cast<int>(w->userWord);
    long long origId = w->origId;
    P::AnswerRole role = P::kEnds;
    w->lock();
    bool done = w->_set;
    w->unlock();
    if (!P::roleOf(request, code, &role) || done) {
        log(_debug_netclient, kDebug, 0, 0,
            "NetClientSPI %s: Received %d, id = %lld, does not answer relayed %d; dropped", label,
            code, id, request);
        w->release();
        return true;
    }
    std::string rest = restOf(m);
    bool ends = role == P::kEnds;
    if (role == P::kPart) {
        // Only the part with its last flag set ends the search.
        Message peek(rest.data(), rest.size());
        DirectoryEnumeration entries;
        bool last = false;
        if (DirMessages::readSearchPartialReply(&peek, &entries, last) != 0) {
            w->setError("Protocol Error", 14);
            w->release();
            return true;
        }
        ends = last;
    }
    auto addressed = [&] {
        auto* forward = new Message(code);
        forward->writeInt64(origId);
        Message source(rest.data(), rest.size());
        forward->appendProxy(&source);
        return forward;
    };
    if (!ends) {
        Connection* to = relayRequester(id);
        if (to != nullptr || role == P::kInterim) {
            w->moreTime();
            w->release();
            if (to != nullptr) {
                log(_debug_netclient, kDebug, 0, 0,
                    "NetClientSPI %s: Received %d, id = %lld, orig id: %lld, forwarding interim "
                    "proxy reply",
                    label, code, id, origId);
                to->send(addressed());
                to->removeLock();
            }
            return true;
        }
        // Nobody to hand a part to: it is the answer.
    }
    log(_debug_netclient, kDebug, 0, 0,
        "NetClientSPI %s: Received %d, id = %lld, orig id: %lld, forwarding proxy reply", label,
        code, id, origId);
    w->setValue(addressed());
    w->release();
    return true;
}

int NetClientSPI::proxy(int type, long long origId, Message* request, Message** out,
                        Connection* requester) {
    log(_debug_netclient, kDebug, 0, 0,
        "NetClientSPI %s: proxying request, messageType = %d, origId = %lld", label, type, origId);
    bool answered = !hasNoAnswer(type);
    long long sendId = origId;
    if (type == P::M_SEARCH_PARTIAL_REPLY_OK && requester != nullptr && origId != 0) {
        // The requester acknowledges a part under its id; the peer knows ours.
        sendId = 0;
        std::lock_guard<std::mutex> g(_relayLock);
        for (auto& [own, route] : _relays)
            if (route.requester == requester && route.origId == origId &&
                P::fits(route.type, P::M_SEARCH_PARTIAL_REPLY))
                sendId = own;
        if (sendId == 0) {
            log(_debug_netclient, kDebug, 0, 0,
                "NetClientSPI %s: proxying request, no relayed search %lld to acknowledge", label,
                origId);
            return 0;
        }
    }
    DelayedEvent* event = answered ? new DelayedEvent(nullptr) : nullptr;
    stateBlock.lock();
    lastUse = dirNowMs() / 1000;
    int rc = waitConnected(!ExecDirThread::isCurrent());
    if (rc != 0) {
        int last = lastError;
        stateBlock.unlock();
        delete event;
        if (last == 0)
            log(_debug_netclient, kDebug, 0, 0,
                "NetClientSPI %s: proxying request, will return E_NOT_CONNECTED", label);
        else
            log(_debug_netclient, kDebug, 0, 0,
                "NetClientSPI %s: proxying request, connect error %d", label, last);
        return rc;
    }
    auto* m = new Message(type);
    // Nothing waits for an unanswered code: the requester's id goes as it is.
    if (origId != 0) m->writeInt64(answered ? event->_id : sendId);
    if (request != nullptr) m->appendProxy(request);
    Connection* c = _c;
    bool routed = event != nullptr && requester != nullptr && origId != 0;
    if (event != nullptr) {
        // Set before the send: the answer may arrive at once.
        event->origId = origId;
        event->userWord = type;
        track(event->_id, c);
        if (routed) {
            std::lock_guard<std::mutex> g(_relayLock);
            _relays[event->_id] = RelayRoute{requester, origId, type};
        }
    }
    auto unroute = [&] {
        untrack(event->_id);
        if (!routed) return;
        std::lock_guard<std::mutex> g(_relayLock);
        _relays.erase(event->_id);
    };
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: proxying request, doing send", label);
    int sent = c->send(m);
    stateBlock.unlock();
    if (event == nullptr) return sent == 0 ? 0 : 11;
    if (sent != 0) {
        unroute();
        delete event;
        return 11;
    }
    bool got = event->waitResult(static_cast<int>(dirScaledMs(kRequestWaitMs)));
    unroute();
    int result = 0;
    if (!got) {
        log(_debug_netclient, kDebug, 0, 0,
            "NetClientSPI %s: proxying request, timeout waiting for peer reply", label);
        result = 13;
    } else if (event->_error) {
        result = event->_errorCode != 0 ? event->_errorCode : 14;
        log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: proxying request retuned error %d",
            label, result);
        delete static_cast<Message*>(event->_value);
    } else {
        log(_debug_netclient, kDebug, 0, 0,
            "NetClientSPI %s: proxying request returning message", label);
        if (out != nullptr)
            *out = static_cast<Message*>(event->_value);
        else
            delete static_cast<Message*>(event->_value);
    }
    delete event;
    return result;
}

bool NetClientSPI::attachCallHome(Connection* conn) {
    if (conn == nullptr) return false;
    if (!isReversed()) {
        log(_debug_netclient, kError, 0, 0,
            "NetClientSPI %s: call-home refused: this provider dials its agent", label);
        return false;
    }
    const char* refusal = nullptr;
    if (!checkPeerKey(conn, &refusal)) {
        log(_debug_netclient, kError, 0, 0, "NetClientSPI %s: call-home refused: %s", label,
            refusal);
        return false;
    }
    conn->addLock();
    // Alive until the hand-over has run, whatever the idle sweep thinks.
    lockSPI(this);
    bool posted = postOp([this, conn]() {
        stateBlock.lock();
        bool isClosed = closed;
        Connection* old = isClosed ? nullptr : _c;
        if (!isClosed) {
            _c = nullptr;
            // Its key matched the key on file above: it may be given secrets.
            keyPassedOn = conn;
        }
        stateBlock.unlock();
        if (isClosed) {
            conn->close();
            conn->removeLock();
            Connection::destroy(conn);
        } else {
            if (old != nullptr && old != conn) {
                old->close();
                Connection::destroy(old);
            }
            onConnectComplete(conn);
            conn->removeLock();
        }
        unlockSPI(this);
    });
    if (!posted) {
        conn->removeLock();
        unlockSPI(this);
        return false;
    }
    return true;
}

NetClientSPI* Directory::findProxy(const char* assetId) {
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI: find proxy for agent id = %s",
        assetId ? assetId : "null");
    if (assetId != nullptr) {
        CriticalBlockGuard g(_providerCb);
        for (ProviderEntry* e = _providerList; e != nullptr; e = e->next) {
            if (!e->provider->isNetworkSPI()) continue;
            auto* net = static_cast<NetClientSPI*>(e->provider);
            CriticalBlockGuard pg(net->_lock);
            if (net->_markedForDeletion || net->asset == nullptr || net->asset->id == nullptr ||
                strcmp(net->asset->id, assetId) != 0)
                continue;
            net->_lockCount++;
            return net;
        }
    }
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI: no matching proxy");
    return nullptr;
}

void Directory::resetMasqProvider(const char* assetId) {
    log(0, "Reset masq provider %s", assetId ? assetId : "null");
    if (assetId == nullptr) return;
    // The key is guarded by the provider's state lock, which is not taken
    // under the list lock: the matches are held by their lock count instead.
    std::vector<NetClientSPI*> matched;
    {
        CriticalBlockGuard g(_providerCb);
        for (ProviderEntry* e = _providerList; e != nullptr; e = e->next) {
            if (!e->provider->isNetworkSPI()) continue;
            auto* net = static_cast<NetClientSPI*>(e->provider);
            CriticalBlockGuard pg(net->_lock);
            if (net->asset != nullptr && net->asset->id != nullptr &&
                strcmp(net->asset->id, assetId) == 0) {
                net->_lockCount++;
                matched.push_back(net);
            }
        }
    }
    for (NetClientSPI* net : matched) {
        net->resetKeys();
        unlockSPI(net);
    }
}

bool Directory::attachConnection(Connection* conn, const char* agentId, const char*) {
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI: attach from agent id = %s",
        agentId ? agentId : "null");
    NetClientSPI* found = nullptr;
    if (agentId != nullptr) {
        CriticalBlockGuard g(_providerCb);
        for (ProviderEntry* e = _providerList; e != nullptr && found == nullptr; e = e->next) {
            if (!e->provider->isNetworkSPI()) continue;
            auto* net = static_cast<NetClientSPI*>(e->provider);
            if (net->asset == nullptr) continue;
            log(0, "comparing asset %s and incoming id %s",
                net->asset->agentId ? net->asset->agentId : "null", agentId);
            CriticalBlockGuard pg(net->_lock);
            if (net->_markedForDeletion || net->asset->agentId == nullptr ||
                strcmp(net->asset->agentId, agentId) != 0)
                continue;
            // Held past the list lock: no lock is held across the hand-over.
            net->_lockCount++;
            found = net;
        }
    }
    if (found == nullptr) {
        log(_debug_netclient, kError, 0, 0, "NetClientSPI: no matching client in attachConnection");
        return false;
    }
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: found client, connection = %p",
        found->label, static_cast<void*>(found->currentConnection()));
    bool taken = found->attachCallHome(conn);
    unlockSPI(found);
    return taken;
}

int Directory::relayRequest(Connection* from, int code, Message* m, Message** out) {
    if (out != nullptr) *out = nullptr;
    int plain = code - P::kRelayOffset;
    if (m == nullptr || plain <= 0 || P::relayedCode(plain) != code) {
        log(0, "relayRequest: %d is not a relayed request", code);
        return 14;
    }
    char* assetText = nullptr;
    if (m->readString(assetText) != 0 || assetText == nullptr) {
        MessageBase::freeString(assetText);
        log(0, "relayRequest: %d without an asset id", code);
        return 14;
    }
    std::string assetId(assetText);
    MessageBase::freeString(assetText);
    long long id = 0;
    if (P::sendsRequestId(plain) && m->readInt64(id) != 0) {
        log(0, "relayRequest: %d for %s without a request id", code, assetId.c_str());
        return 14;
    }
    // What the agent gets, unread; the checks read a copy.
    std::string rest = restOf(m);
    auto fail = [&](int status) {
        log(0, "relayRequest: %d for %s, id %lld, refused: %d", code, assetId.c_str(), id, status);
        if (out != nullptr && id != 0 && !hasNoAnswer(plain)) *out = errorAnswer(plain, id, status);
        return status;
    };
    // Who asks is the principal the requester's connection proved; a request
    // that names one must name that one.
    X509* cert = from != nullptr ? from->getVerifiedPeerCertificate() : nullptr;
    std::unique_ptr<Principal> asked(cert ? Principal::createFromCertificate(cert) : nullptr);
    if (asked == nullptr) return fail(23);
    if (carriesPrincipal(plain)) {
        Translatable* decoded = nullptr;
        Message probe(rest.data(), rest.size());
        if (probe.readObject(7, &decoded) != 0 || decoded == nullptr) {
            delete decoded;
            return fail(23);
        }
        std::unique_ptr<Principal> named(static_cast<Principal*>(decoded));
        if (!samePrincipal(named.get(), asked.get())) return fail(23);
    }
    // It may reach the asset when it may read the asset's object here.
    DirName name;
    name.setAbsolute(true);
    auto* entry = new DirNameEntry("asset");
    entry->setAttribute("id", assetId.c_str());
    name.append(entry);
    int status = 0;
    substituteUser(asked.get());
    Acl* acl = getAcl(&name, &status);
    revertUser();
    if (status != 0) {
        delete acl;
        return fail(status);
    }
    bool may = acl != nullptr ? Acl::hasPermission(asked.get(), acl, kRead, nullptr)
                              : asked->containsVantrelGroup(kAdministrators);
    delete acl;
    if (!may) return fail(23);
    NetClientSPI* provider = findProxy(assetId.c_str());
    if (provider == nullptr) return fail(29);
    Message request(rest.data(), rest.size());
    Message* answer = nullptr;
    int rv = provider->proxy(plain, id, &request, &answer, from);
    unlockSPI(provider);
    if (rv != 0) {
        delete answer;
        return fail(rv);
    }
    if (out != nullptr)
        *out = answer;
    else
        delete answer;
    return 0;
}
