// Registering alert listeners and monitoring managed agents: the session's
// entry points, which find the provider of a name's domain, and the network
// provider's side, which asks its peer for the alert synchronisation and
// announces the managed listener to the agent.
//
// A registration and a connection's completion may meet: the completion takes
// one snapshot of the listeners under the state lock and marks the connection
// (`syncedOn`); a registration made after the mark asks the peer itself, one
// made before it is covered by the completion. Either way each listener is
// announced once and causes one request.

#include <memory>

#include "coms/connection.h"
#include "coms/principal.h"
#include "dir/alertlistener.h"
#include "dir/asset.h"
#include "dir/assetcache.h"
#include "dir/directory.h"
#include "dir/directoryspi.h"
#include "dir/dirmessages.h"
#include "dir/managedconnection.h"
#include "dir/netclientspi.h"
#include "dir/resolvecontext.h"
#include "object/dirname.h"
#include "runtime/log.h"

void (*addLocalAlertListener)(AlertListener* listener) = nullptr;

namespace {

constexpr int kDebug = 2;
constexpr int kIllegalArgument = 24;

Principal* copyOf(const Principal* p) {
    if (p == nullptr) return nullptr;
    return new Principal(p->getPrincipalString(), p->getDomain(), p->getSig(), p->getSesn());
}

void setStatus(int* status, int code) {
    if (status != nullptr) *status = code;
}

}  // namespace

NetClientSPI::AlertListenerEntry::~AlertListenerEntry() {
    delete principal;
}

bool NetClientSPI::syncCovered() const {
    return _c != nullptr && syncedOn == _c && !connectBad && !closed;
}

void NetClientSPI::addAlertListener(AlertListener* listener, const Principal* principal) {
    if (listener == nullptr) return;
    auto* entry = new AlertListenerEntry{listener, nullptr, copyOf(principal)};
    stateBlock.lock();
    delete alertPrincipal;
    alertPrincipal = copyOf(principal);
    entry->next = alertListeners;
    alertListeners = entry;
    if (syncCovered()) {
        // Posted before the request goes out, so the listener hears of the
        // connection before the marks its sync brings.
        postOp([listener]() { listener->onAlertListenerConnected(); });
        _c->send(DirMessages::alertViewerSync(relayAsset(), alertPrincipal));
    }
    stateBlock.unlock();
}

void NetClientSPI::setManagedConnection(ManagedConnectionListener* listener) {
    stateBlock.lock();
    ManagedConnectionListener* old = managed;
    log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: now (un)managed, new = %p, old = %p",
        label, static_cast<void*>(listener), static_cast<void*>(old));
    managed = listener;
    bool becoming = listener != nullptr && old == nullptr;
    bool leaving = listener == nullptr && old != nullptr;
    // Only a completed connection, whose peer passed its checks: before that
    // the completion does the announcing, and nothing goes to a peer not yet
    // verified.
    Connection* conn = (becoming || leaving) && syncCovered() ? _c : nullptr;
    if (conn != nullptr) conn->addLock();
    stateBlock.unlock();

    if (becoming && conn != nullptr) {
        if (certRequired) {
            listener->agentConnected(assetId());
            sendRuleSets(conn);
            log(_debug_netclient, kDebug, 0, 0,
                "NetClientSPI %s: initiating viewer resync to agent, sending "
                "M_INITIATE_ALERT_SERVER_SYNC",
                label);
            conn->send(DirMessages::alertServerSync(relayAsset(), domain, assetId()));
        } else {
            listener->agentReady(asset ? asset->name : nullptr, assetId(), conn->getName());
        }
    }
    if (leaving) {
        if (conn != nullptr) {
            log(_debug_netclient, kDebug, 0, 0, "NetClientSPI %s: sending M_NOTIFY_UNMANAGED to agent",
                label);
            conn->send(DirMessages::notifyUnmanaged(relayAsset(), domain, assetId()));
        }
        old->agentRemoved(assetId());
        // Every cached record of the agent, not only the newest.
        if (assetId() != nullptr)
            while (AssetCache::forceRemove(assetId())) {
            }
    }
    if (conn != nullptr) conn->removeLock();
}

namespace {

// The network provider a resolved domain is served by, or null; the context
// keeps it locked while the caller uses it.
NetClientSPI* networkProvider(ResolveContext& rc) {
    if (rc._spi == nullptr || !rc._spi->isNetworkSPI()) return nullptr;
    return static_cast<NetClientSPI*>(rc._spi);
}

}  // namespace

void Directory::addAlertListener(const DirName* name, AlertListener* listener, int* status) {
    if (listener == nullptr) return setStatus(status, kIllegalArgument);
    ResolveContext rc(this, name, findPrincipal());
    int rv = resolveToDomain(&rc, nullptr, nullptr);
    setStatus(status, rv);
    if (rv != 0) return;
    if (NetClientSPI* net = networkProvider(rc)) {
        net->addAlertListener(listener, rc._principal);
        return;
    }
    if (addLocalAlertListener != nullptr) addLocalAlertListener(listener);
}

void Directory::startAssetMonitor(const DirName* name, ManagedConnectionListener* listener,
                                  int* status) {
    if (listener == nullptr) return setStatus(status, kIllegalArgument);
    ResolveContext rc(this, name, findPrincipal());
    int rv = resolveToDomain(&rc, nullptr, nullptr);
    setStatus(status, rv);
    if (rv != 0) return;
    if (NetClientSPI* net = networkProvider(rc)) net->setManagedConnection(listener);
}

void Directory::stopAssetMonitor(const DirName* name, int* status) {
    ResolveContext rc(this, name, findPrincipal());
    int rv = resolveToDomain(&rc, nullptr, nullptr);
    setStatus(status, rv);
    if (rv != 0) return;
    if (NetClientSPI* net = networkProvider(rc)) net->setManagedConnection(nullptr);
}
