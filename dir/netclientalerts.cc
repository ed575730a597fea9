// The network provider's alert listeners, its managed-connection listener,
// the asset reload, the rule-set push and the messages a peer sends on its
// own (alert sync marks, alerts, events, statistics, configuration-item
// updates, security-object and certificate requests).

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coms/message.h"
#include "coms/principal.h"
#include "coms/statsfile.h"
#include "coms/velevent.h"
#include "dir/alertlistener.h"
#include "dir/asset.h"
#include "dir/assetmapper.h"
#include "dir/directory.h"
#include "dir/dirmessages.h"
#include "dir/managedconnection.h"
#include "dir/netclientspi.h"
#include "dir/openlistenerhelper.h"
#include "object/acl.h"
#include "object/alert.h"
#include "object/attributes.h"
#include "object/ci.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/rule.h"
#include "object/securityobject.h"
#include "runtime/log.h"

void (*eventDispatcher)(VelEvent* event) = nullptr;
void (*statDispatcher)(const char* first, const char* second, StatsFile* stats) = nullptr;
RuleSet** (*_ruleHelperFn)(const char* assetId) = nullptr;
AuthHelperSlot _authHelper[4] = {nullptr, nullptr, nullptr, nullptr};

namespace {

constexpr int kDebug = 2;
constexpr int kInfo = 3;

bool same(const char* a, const char* b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

bool empty(const char* s) {
    return s == nullptr || *s == 0;
}

// Read access as the directory's change notifications decide it: an access
// list's "Read", and administrators alone for an alert without one.
bool mayReadAlert(const Principal* principal, const Alert* alert) {
    if (principal == nullptr) return false;
    if (alert->getAcl() == nullptr) return principal->containsVantrelGroup("Administrators");
    return Acl::hasPermission(principal, alert->getAcl(), "Read", nullptr);
}

// The alert hand-overs that own what they carry (the marks and the
// connection's completion go as closures). They share the thread's one queue
// with every other hand-over, which keeps the peer's order across kinds.
class UpdateAlertOp : public NetClientSPI::DirOp {
  public:
    UpdateAlertOp(NetClientSPI* p, Alert* a) : _p(p), _a(a) {}
    ~UpdateAlertOp() override { delete _a; }
    void run() override {
        Alert* a = _a;
        _a = nullptr;
        _p->doUpdateAlert(a);
    }

  private:
    NetClientSPI* _p;
    Alert* _a;
};

class DeleteAlertOp : public NetClientSPI::DirOp {
  public:
    DeleteAlertOp(NetClientSPI* p, char* id) : _p(p), _id(id) {}
    ~DeleteAlertOp() override { MessageBase::freeString(_id); }
    void run() override {
        char* id = _id;
        _id = nullptr;
        _p->doDeleteAlert(id);
    }

  private:
    NetClientSPI* _p;
    char* _id;
};

// The reloaded record applied on the directory-provider thread, where the
// timer reads host and port when it dials.
// Not run (the thread stopped), it still lowers the lock count.
class ApplyAssetOp : public NetClientSPI::DirOp {
  public:
    ApplyAssetOp(NetClientSPI* p, Asset* a) : _p(p), _a(a) {}
    ~ApplyAssetOp() override {
        if (!_done) finish();
        delete _a;
    }
    void run() override;

  private:
    void finish();
    NetClientSPI* _p;
    Asset* _a;
    bool _done = false;
};

// The PEM public-key text of the certificate in `pem` (not terminated), or
// "" when the bytes hold no certificate or its key cannot be written.
std::string certificateKeyPem(const char* pem, size_t length) {
    std::string out;
    if (pem == nullptr || length == 0 || length > 0x7FFFFFFF) return out;
    BIO* in = BIO_new_mem_buf(pem, static_cast<int>(length));
    if (in == nullptr) return out;
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
    BIO* b = key ? BIO_new(BIO_s_mem()) : nullptr;
    if (b != nullptr && PEM_write_bio_PUBKEY(b, key) == 1) {
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        if (n > 0) out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(b);
    X509_free(cert);
    return out;
}

}  // namespace

ManagedConnectionListener* NetClientSPI::managedListener() {
    stateBlock.lock();
    ManagedConnectionListener* m = managed;
    stateBlock.unlock();
    return m;
}

NetClientSPI::AlertListenerEntry* NetClientSPI::alertListenerHead() {
    stateBlock.lock();
    AlertListenerEntry* e = alertListeners;
    stateBlock.unlock();
    return e;
}

const char* NetClientSPI::assetId() const {
    return asset != nullptr ? asset->id : nullptr;
}

void NetClientSPI::managedFailed(const char* text) {
    if (ManagedConnectionListener* m = managedListener()) m->agentFailed(assetId(), text, asset);
}

void NetClientSPI::notifyAlertConnected(AlertListenerEntry* head) {
    // Alert listeners are only ever called on the directory-provider thread,
    // one call at a time: the connection's completion is handed over there,
    // ahead of the marks and alerts the sync it asked for brings.
    if (head != nullptr) postOp([head]() {
        for (auto* e = head; e != nullptr; e = e->next) e->listener->onAlertListenerConnected();
    });
}

void NetClientSPI::doStartSync() {
    for (AlertListenerEntry* e = alertListenerHead(); e != nullptr; e = e->next)
        e->listener->onStartSync();
}

void NetClientSPI::doEndSync() {
    for (AlertListenerEntry* e = alertListenerHead(); e != nullptr; e = e->next)
        e->listener->onEndSync();
}

void NetClientSPI::doUpdateAlert(Alert* alert) {
    // Only the listeners whose principal may read the alert: a provider is
    // shared by sessions of different principals, and the peer filtered by
    // one of them at most.
    std::vector<AlertListenerEntry*> readers;
    for (AlertListenerEntry* e = alertListenerHead(); e != nullptr; e = e->next)
        if (mayReadAlert(e->principal, alert)) readers.push_back(e);
    if (readers.empty()) {
        delete alert;
        return;
    }
    const std::string guid = alert->getGuid() ? alert->getGuid() : "";
    // Each listener owns what it gets: copies for all but the last.
    for (size_t i = 0; i < readers.size(); i++) {
        if (!guid.empty()) readers[i]->given.insert(guid);
        readers[i]->listener->alertUpdated(i + 1 < readers.size() ? new Alert(*alert) : alert);
    }
}

void NetClientSPI::doDeleteAlert(char* alertId) {
    // A clearance goes only where the alert went.
    if (alertId != nullptr) {
        for (AlertListenerEntry* e = alertListenerHead(); e != nullptr; e = e->next)
            if (e->given.erase(alertId) > 0) e->listener->alertDestroyed(alertId);
    }
    MessageBase::freeString(alertId);
}

void NetClientSPI::sendRuleSets(Connection* conn) {
    if (_ruleHelperFn == nullptr || conn == nullptr) return;
    RuleSet** sets = _ruleHelperFn(assetId());
    int count = 0;
    while (sets != nullptr && sets[count] != nullptr) count++;
    Message* m = DirMessages::updateRuleSets(relayAsset(), domain, assetId(), count, sets);
    for (int i = 0; i < count; i++) delete sets[i];
    free(sets);
    conn->send(m);
}

void NetClientSPI::reloadAsset() {
    if (directory == nullptr || asset == nullptr) return;
    // Built entry by entry, never parsed: an id holding a quote stays one
    // attribute value.
    std::unique_ptr<DirName> name(new DirName());
    name->setAbsolute(true);
    auto* e = new DirNameEntry("asset");
    e->setAttribute("id", asset->id ? asset->id : "");
    name->append(e);
    _lock.enter();
    int locks = ++_lockCount;
    _lock.exit();
    _reloadsPending++;
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: reloadAsset: lock count incremented to: %d",
        label, locks);
    // The result is released in onComplete, which may run before this
    // returns: nothing of it is touched here.
    directory->execute(name.get(), this, "getAsset", nullptr);
}

void NetClientSPI::onUpdate(FutureResult*, ExecuteUpdate*) {}

void NetClientSPI::onComplete(FutureResult* fr) {
    fr->_waitBlock.lock();
    bool failed = fr->_isError;
    fr->_waitBlock.unlock();
    Asset* record = failed ? nullptr : lookupAsset(fr);
    FutureResult::destroy(fr);
    if (failed)
        log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: unable to reload asset", label);
    if (_dirThread == nullptr) {
        // No thread serves: applied here (nothing dials meanwhile).
        ApplyAssetOp op(this, record);
        op.run();
        return;
    }
    postToDirThread(new ApplyAssetOp(this, record));
}

void ApplyAssetOp::run() {
    NetClientSPI* p = _p;
    if (_a != nullptr) {
        EVP_PKEY* k = readPublicKeyPem(_a->key);
        auto* attrs = new Attributes();
        char b[16];
        snprintf(b, sizeof b, "%d", _a->ftport);
        attrs->setAttribute("ftPort", b, 0);
        p->stateBlock.lock();
        // A relayed provider dials its parent, whatever the agent's address.
        if (p->parent == nullptr) {
            free(p->host);
            p->host = _a->hostname ? strdup(_a->hostname) : nullptr;
            snprintf(b, sizeof b, "%d", _a->port);
            free(p->port);
            p->port = strdup(b);
        }
        EVP_PKEY_free(p->key);
        p->key = k;
        if (p->asset != nullptr) {
            free(p->asset->key);
            p->asset->key = _a->key ? strdup(_a->key) : nullptr;
        }
        p->setDomainAttributes(attrs);
        p->stateBlock.unlock();
    }
    finish();
}

void ApplyAssetOp::finish() {
    _done = true;
    NetClientSPI* p = _p;
    p->_lock.enter();
    int locks = --p->_lockCount;
    p->_lock.exit();
    if (locks < 0) _vantrel_assert("_locks >= 0", __FILE__, __LINE__);
    log(_debug_netclient, kDebug, 0, 0,
        "NetClientSPI %s: remove lock count decremented to: %d", p->label, locks);
    p->_reloadsPending--;
}

void NetClientSPI::receiveHostCode(Connection* conn, int code, long long id, Message* m) {
    switch (code) {
        case DirProtocol::M_MARK_START_ALERT_SYNC:
            if (ManagedConnectionListener* l = managedListener()) l->syncStarted(assetId());
            postOp([this]() { doStartSync(); });
            break;
        case DirProtocol::M_MARK_END_ALERT_SYNC:
            if (ManagedConnectionListener* l = managedListener())
                l->agentReady(asset ? asset->name : nullptr, assetId(), conn->getName());
            postOp([this]() { doEndSync(); });
            break;
        case DirProtocol::M_ALERT_UPDATE: {
            Translatable* t = nullptr;
            if (DirMessages::readObjectReply(m, Alert::kObjectId, &t) != 0 || t == nullptr) break;
            auto* alert = static_cast<Alert*>(t);
            if (_debug_netclient <= kDebug) {
                char* text = alert->toString(nullptr);
                log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: M_ALERT_UPDATE: %s", label,
                    text ? text : "");
                free(text);
            }
            // The managed listener's alert lives for its call; the listeners
            // on the directory-provider thread get one of their own.
            ManagedConnectionListener* l = managedListener();
            Alert* handed = alert;
            if (l != nullptr) {
                handed = new Alert(*alert);
                l->alertUpdated(assetId(), alert, asset);
                delete alert;
            }
            postToDirThread(new UpdateAlertOp(this, handed));
            break;
        }
        case DirProtocol::M_ALERT_CLEAR: {
            char* alertId = nullptr;
            if (DirMessages::readAlertClear(m, &alertId) != 0 || alertId == nullptr) break;
            if (ManagedConnectionListener* l = managedListener())
                l->alertCleared(assetId(), alertId, asset);
            postToDirThread(new DeleteAlertOp(this, alertId));
            break;
        }
        case DirProtocol::M_EVENT_DISPATCH: {
            Translatable* t = nullptr;
            if (DirMessages::readObjectReply(m, 4987, &t) != 0 || t == nullptr) break;
            std::unique_ptr<VelEvent> event(static_cast<VelEvent*>(t));
            // Only the peer's own records: an agent's name its asset; the
            // domain server's own name none.
            bool own = asset != nullptr ? same(event->asset, asset->id) : empty(event->asset);
            if (!own) {
                log(_debug_netclient, kInfo, 0, 0,
                    "NetClientSPI %s: M_EVENT_DISPATCH for asset %s dropped", label,
                    event->asset ? event->asset : "null");
                break;
            }
            conn->send(DirMessages::eventAck(event->domain, event->asset, event->guid));
            if (eventDispatcher != nullptr) eventDispatcher(event.release());
            break;
        }
        case DirProtocol::M_STATS_UPLOAD: {
            char* first = nullptr;
            char* second = nullptr;
            Translatable* stats = nullptr;
            if (DirMessages::readStatsUpload(m, &first, &second, &stats) != 0) break;
            if (statDispatcher != nullptr && stats != nullptr)
                statDispatcher(first, second, static_cast<StatsFile*>(stats));
            else
                delete stats;
            MessageBase::freeString(first);
            MessageBase::freeString(second);
            break;
        }
        case DirProtocol::M_CI_UPDATE: {
            Translatable* t = nullptr;
            if (DirMessages::readObjectReply(m, CiUpdate::kObjectId, &t) != 0 || t == nullptr)
                break;
            std::unique_ptr<CiUpdate> update(static_cast<CiUpdate*>(t));
            conn->send(DirMessages::ciAck(update->_text4, update->_text3, update->_text1));
            break;
        }
        case DirProtocol::M_GET_SECURITYOBJECT: {
            int kind = 0;
            char* first = nullptr;
            char* second = nullptr;
            if (DirMessages::readSecurityObjectRequest(m, kind, &first, &second) != 0) break;
            // A secret goes only to a peer whose key matched the key on file
            // on this very connection.
            stateBlock.lock();
            bool checked = keyPassedOn == conn;
            stateBlock.unlock();
            auto helper = reinterpret_cast<SecurityObjectHelper>(_authHelper[3]);
            if (checked && asset != nullptr && asset->id != nullptr && helper != nullptr) {
                SecurityObject* so = nullptr;
                if (helper(asset, kind, first, second, &so) != 0) {
                    log(_debug_netclient, kDebug, 0, 0,
                        "NetClientSPI %s: reply M_GET_SECURITYOBJECT_REPLY, so = %p", label,
                        static_cast<void*>(so));
                    conn->send(DirMessages::securityObjectReply(so));
                }
                delete so;
            }
            MessageBase::freeString(first);
            MessageBase::freeString(second);
            break;
        }
        case DirProtocol::M_VERIFY_CERT: {
            size_t length = 0;
            char* pem = nullptr;
            if (DirMessages::readVerifyCert(m, length, &pem) != 0) break;
            bool valid = false;
            if (assetMapper != nullptr) {
                std::string key = certificateKeyPem(pem, length);
                log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: M_VERIFY_CERT: pubkey is: '%s'",
                    label, key.c_str());
                valid = !key.empty() && assetMapper->isValidAgentByKey(key.c_str());
                if (!valid)
                    log(_debug_netclient, kDebug, 0, 0,
                        "NetClientSPI %s: M_VERIFY_CERT: key was not found", label);
            }
            log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: reply M_VERIFY_CERT_REPLY", label);
            conn->send(DirMessages::verifyCertReply(id, valid));
            MessageBase::freeBytes(pem);
            break;
        }
        default:
            break;
    }
}
