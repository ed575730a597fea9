// The alert roles of the test peer: the domain server a viewer syncs with and
// the agent a managing server syncs with. Both hold a set of alerts, answer a
// sync with the marks around them and push later changes to every connection
// that synced; the agent also records what a managing server tells it.

#include <memory>
#include <set>

#include "coms/message.h"
#include "object/alert.h"
#include "object/registry.h"
#include "tests/support/dirpeer.h"
#include "tests/support/dirpeerconn.h"

namespace dirpeer {

using namespace wire;

struct Peer::Alerts {
    std::mutex m;  // guards everything below; taken before Peer::_mutex
    std::vector<std::unique_ptr<Alert>> held;  // in the order raised
    std::set<int> synced;                      // connection numbers
    bool bursting = false;
    std::map<int, std::string> gathered;  // by connection number
    std::vector<Notice> ruleSets, unmanaged;
};

namespace {

std::string frameOf(Message* m) {
    std::string payload = payloadOf(m);
    return frame(m->getType(), payload, static_cast<uint32_t>(payload.size()));
}

Message* mark(int code) {
    // The marks carry no field a receiver reads, but a frame needs one.
    auto* m = new Message(code);
    m->writeInt32(0);
    return m;
}

Message* update(const Alert& a) {
    auto* m = new Message(P::M_ALERT_UPDATE);
    m->writeObject(Alert::kObjectId, &a);
    return m;
}

// The domain and asset id that 41 and 46 begin with.
bool readTarget(Message* m, Peer::Notice& n) {
    char* domain = nullptr;
    char* asset = nullptr;
    bool ok = m->readString(domain) == 0 && m->readString(asset) == 0;
    n.domain = text(domain);
    n.asset = text(asset);
    MessageBase::freeString(domain);
    MessageBase::freeString(asset);
    return ok;
}

}  // namespace

void Peer::installAlertRoles() {
    _alerts = std::make_shared<Alerts>();
    auto sync = [](Peer& p, Request& r) {
        std::lock_guard<std::mutex> g(p._alerts->m);
        p._alerts->synced.insert(r.conn->number);
        p.reply(r, mark(P::M_MARK_START_ALERT_SYNC));
        for (auto& a : p._alerts->held) p.reply(r, update(*a));
        p.reply(r, mark(P::M_MARK_END_ALERT_SYNC));
    };
    auto ruleSets = [](Peer& p, Request& r) {
        Notice n;
        n.conn = r.conn->number;
        int count = -2;
        if (readTarget(r.message, n) && r.message->readInt32(count) == 0 && count >= 0) {
            // Each announced rule set must be there and decode.
            for (int i = 0; i < count; i++) {
                Translatable* t = nullptr;
                if (r.message->readObject(kIdRuleSet, &t) != 0 || t == nullptr) count = -2;
                delete t;
                if (count < 0) break;
            }
        }
        n.ruleSets = count;
        std::lock_guard<std::mutex> g(p._alerts->m);
        p._alerts->ruleSets.push_back(n);
    };
    auto unmanaged = [](Peer& p, Request& r) {
        Notice n;
        n.conn = r.conn->number;
        if (!readTarget(r.message, n)) n.domain = "undecodable";
        std::lock_guard<std::mutex> g(p._alerts->m);
        p._alerts->unmanaged.push_back(n);
    };
    _handlers[P::M_INITIATE_ALERT_SERVER_SYNC] = sync;
    _handlers[P::M_INITIATE_ALERT_VIEWER_SYNC] = sync;
    _handlers[P::M_UPDATE_RULESETS] = ruleSets;
    _handlers[P::M_NOTIFY_UNMANAGED] = unmanaged;
}

// With _alerts->m held.
int Peer::pushToSynced(const std::string& bytes) {
    std::vector<Conn*> targets;
    {
        std::lock_guard<std::mutex> g(_mutex);
        for (auto& c : _conns)
            if (!c->done && _alerts->synced.count(c->number) > 0) targets.push_back(c.get());
    }
    for (Conn* c : targets) {
        if (_alerts->bursting)
            _alerts->gathered[c->number] += bytes;
        else
            queue(c, bytes, 0, 0);
    }
    return static_cast<int>(targets.size());
}

int Peer::raiseAlert(const Alert& alert) {
    std::lock_guard<std::mutex> g(_alerts->m);
    auto& held = _alerts->held;
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (text((*it)->getGuid()) == text(alert.getGuid())) {
            held.erase(it);
            break;
        }
    }
    held.push_back(std::make_unique<Alert>(alert));
    std::unique_ptr<Message> m(update(alert));
    return pushToSynced(frameOf(m.get()));
}

int Peer::clearAlert(const std::string& guid) {
    std::lock_guard<std::mutex> g(_alerts->m);
    auto& held = _alerts->held;
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (text((*it)->getGuid()) == guid) {
            held.erase(it);
            break;
        }
    }
    std::unique_ptr<Message> m(alertClear(guid.c_str()));
    return pushToSynced(frameOf(m.get()));
}

void Peer::beginBurst() {
    std::lock_guard<std::mutex> g(_alerts->m);
    _alerts->bursting = true;
}

void Peer::endBurst() {
    std::lock_guard<std::mutex> g(_alerts->m);
    _alerts->bursting = false;
    std::map<int, std::string> gathered;
    gathered.swap(_alerts->gathered);
    std::lock_guard<std::mutex> c(_mutex);
    for (auto& conn : _conns) {
        auto it = gathered.find(conn->number);
        if (it != gathered.end() && !conn->done) queue(conn.get(), it->second, 0, 0);
    }
}

std::vector<Peer::Notice> Peer::ruleSetPushes() {
    std::lock_guard<std::mutex> g(_alerts->m);
    return _alerts->ruleSets;
}

std::vector<Peer::Notice> Peer::unmanagedNotices() {
    std::lock_guard<std::mutex> g(_alerts->m);
    return _alerts->unmanaged;
}

}  // namespace dirpeer
