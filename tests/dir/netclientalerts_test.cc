// The network provider's alert listeners, its managed-connection listener and
// the messages a peer sends of its own accord (alert marks and alerts,
// events, security-object and certificate requests), against the test peer
// over loopback TLS. The directory's times run at a twentieth of real time;
// every wait is bounded.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coms/message.h"
#include "coms/principal.h"
#include "coms/velevent.h"
#include "dir/alertlistener.h"
#include "dir/asset.h"
#include "dir/assetmapper.h"
#include "dir/directory.h"
#include "dir/dirmessages.h"
#include "dir/futureresult.h"
#include "dir/managedconnection.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "object/acl.h"
#include "object/alert.h"
#include "object/any.h"
#include "object/dirname.h"
#include "object/rule.h"
#include "object/securityobject.h"
#include "tests/coms/connfixture.h"
#include "tests/dir/netclientfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"

namespace {

using namespace netfix;

// Registering during static initialization puts the environment in place before the tests start.
// GoogleTest takes ownership of the object, so nothing here may delete it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new netfix::Env);

// What the listeners heard, in order, with the thread each call came on.
struct Journal {
    // Guards the three vectors below, which are written on the provider's threads and read on the
    // test's. events and threads grow together in add(), so the same index in both belongs to one
    // call.
    std::mutex m;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    std::vector<const Alert*> alerts;  // kept by the listeners below
    void add(const std::string& e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(e);
        threads.push_back(std::this_thread::get_id());
    }
    // Hands out a copy, so a caller can loop over it while listeners go on adding. Code that reads
    // threads or alerts directly has to hold m itself.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
    // Takes m through snapshot(), so it must not be called with m held: a std::mutex is not
    // recursive. Only entries that match in full count.
    size_t count(const std::string& e) {
        size_t n = 0;
        for (const std::string& s : snapshot()) n += s == e;
        return n;
    }
};

// Writes each call to the journal under its own name, so that several listeners can share one
// journal. It frees its alerts when it goes, so the pointers in Journal::alerts are good only as
// long as the listener lives, and the journal must outlive the listener.
class RecordingAlertListener : public AlertListener {
  public:
    RecordingAlertListener(Journal& j, std::string name) : _j(j), _name(std::move(name)) {}
    ~RecordingAlertListener() {
        for (Alert* a : _owned) delete a;
    }
    void alertUpdated(Alert* alert) override {
        // No lock covers this vector: it relies on the listener calls coming one at a time and on
        // none running during the destructor.
        _owned.push_back(alert);
        {
            // The inner block gives the mutex back before add() takes it again; holding it across
            // the call would deadlock. Storing the alert first also means that whoever sees the
            // update entry finds its alert.
            std::lock_guard<std::mutex> g(_j.m);
            _j.alerts.push_back(alert);
        }
        // The entry reads name:update:guid:id, such as "first:update:<guid>:m1". A missing guid or
        // id leaves its part empty.
        _j.add(_name + ":update:" + (alert->getGuid() ? alert->getGuid() : "") + ":" +
               (alert->getId() ? alert->getId() : ""));
    }
    void alertDestroyed(const char* id) override { _j.add(_name + ":clear:" + id); }
    void onAlertListenerConnected() override { _j.add(_name + ":connected"); }
    void onAlertListenerDisconnected() override { _j.add(_name + ":disconnected"); }
    void onStartSync() override { _j.add(_name + ":start"); }
    void onEndSync() override { _j.add(_name + ":end"); }

  private:
    Journal& _j;
    std::string _name;
    std::vector<Alert*> _owned;  // the listener's own
};

// Puts "m:" before every entry, so a test can tell these calls from those of the alert listeners
// in the same journal.
class RecordingManaged : public ManagedConnectionListener {
  public:
    explicit RecordingManaged(Journal& j) : _j(j) {}
    void alertUpdated(const char* id, Alert* alert, Asset*) override {
        _j.add(std::string("m:update:") + s(id) + ":" + s(alert->getGuid()));
    }
    void alertCleared(const char* id, const char* alertId, Asset*) override {
        _j.add(std::string("m:clear:") + s(id) + ":" + s(alertId));
    }
    void syncStarted(const char* id) override { _j.add(std::string("m:syncStarted:") + s(id)); }
    void agentReady(const char* name, const char* id, const char*) override {
        _j.add(std::string("m:ready:") + s(name) + ":" + s(id));
    }
    void agentConnected(const char* id) override { _j.add(std::string("m:connected:") + s(id)); }
    void agentDisconnected(const char* id) override {
        _j.add(std::string("m:disconnected:") + s(id));
    }
    void agentRemoved(const char* id) override { _j.add(std::string("m:removed:") + s(id)); }
    // The last part comes from the asset, not from the id argument: "m:failed:a1:Connection
    // Refused:a1" shows that the asset was passed along as well.
    void agentFailed(const char* id, const char* text, Asset* asset) override {
        _j.add(std::string("m:failed:") + s(id) + ":" + s(text) + ":" +
               s(asset ? asset->id : nullptr));
    }

  private:
    // Keeps std::string from being built from a null pointer, and lets a test tell a null argument
    // from an empty one.
    static std::string s(const char* t) { return t ? t : "null"; }
    Journal& _j;
};

// Registered without asking the peer, under the fixture certificate's
// principal.
void addAlertListener(NetClientSPI* spi, AlertListener* l) {
    // The provider is already running, so the list's head is replaced under its state lock. The
    // new entry points to the old head, which makes the listener added last the first in the list.
    spi->stateBlock.lock();
    spi->alertListeners =
        new NetClientSPI::AlertListenerEntry{l, spi->alertListeners, certificatePrincipal()};
    spi->stateBlock.unlock();
}

// A null listener detaches the current one, which a test needs when the listener dies before the
// provider.
void setManaged(NetClientSPI* spi, ManagedConnectionListener* l) {
    spi->stateBlock.lock();
    spi->managed = l;
    spi->stateBlock.unlock();
}

// An alert everyone may read; `guid` (when given) gets its guid.
Message* alertUpdate(const char* messageId, std::string* guid = nullptr) {
    auto* m = new Message(P::M_ALERT_UPDATE);
    Alert a(DirName::createFromString("/asset:id=a1", nullptr),
            DirName::createFromString("/asset:id=a1/disk", nullptr), false);
    // The message id and 17 come back on the receiving side as getId() and getErrorCode(), which
    // the first test checks.
    a.update(3, 17, messageId, nullptr);
    Acl everyone("u`````A,everyone@builtin/g,Read");
    a.setAcl(&everyone);
    // The caller needs the guid to name this same alert in a later clear message.
    if (guid != nullptr) *guid = a.getGuid();
    m->writeObject(Alert::kObjectId, &a);
    return m;
}

// The start and end marks have the same body, a single int32 of 0, so the code alone tells them
// apart.
Message* mark(int code) {
    auto* m = new Message(code);
    m->writeInt32(0);
    return m;
}

// The connection number of the peer's side of the last request of `wireCode`.
int connOf(Peer& peer, int wireCode) {
    // Later matches overwrite earlier ones, so the last request wins. 0 means that none was seen,
    // as the tests number connections from 1.
    int n = 0;
    for (const dirpeer::Seen& s : peer.seen())
        if (s.wireCode == wireCode) n = s.conn;
    return n;
}

// Sends a start mark, an alert, its clear, a second alert and an end mark over connection 1, then
// checks order, thread and content as the two listeners and the managed one recorded them.
TEST(NetClientAlertsTest, AlertMessagesReachEveryListenerInArrivalOrderOnOneThread) {
    Peer peer(peerOptions());
    Client c;
    c.spi = domainForm(c.dir, peer.port());
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
    Journal j;
    RecordingAlertListener first(j, "first"), second(j, "second");
    RecordingManaged managed(j);
    addAlertListener(c.spi, &first);
    addAlertListener(c.spi, &second);  // the list's head
    setManaged(c.spi, &managed);

    std::string gone;
    ASSERT_TRUE(peer.send(1, mark(P::M_MARK_START_ALERT_SYNC)));
    // Fills in gone, which the clear on the next line needs, so the two sends can't be swapped or
    // joined in one expression.
    ASSERT_TRUE(peer.send(1, alertUpdate("m1", &gone)));
    ASSERT_TRUE(peer.send(1, Peer::alertClear(gone.c_str())));
    ASSERT_TRUE(peer.send(1, alertUpdate("m2")));
    ASSERT_TRUE(peer.send(1, mark(P::M_MARK_END_ALERT_SYNC)));
    // The listener "first" is the tail of the list and hears the end mark after "second", so its
    // entry is the last one the alert listeners write.
    ASSERT_TRUE(waitFor([&] { return j.count("first:end") == 1; }, 5000));

    std::vector<std::string> listeners, told;
    // Splits the journal by prefix, each half keeping its own order. How the managed calls fall
    // between the listener calls is left open.
    for (const std::string& e : j.snapshot()) (e.rfind("m:", 0) == 0 ? told : listeners).push_back(e);
    std::vector<std::string> want = {"second:start", "first:start", "second:update", "first:update",
                                     "second:clear:" + gone, "first:clear:" + gone, "second:update",
                                     "first:update", "second:end", "first:end"};
    ASSERT_EQ(want.size(), listeners.size());
    // Compares only the beginning, because update entries go on with a guid and an id:
    // "second:update" matches "second:update:<guid>:m1". The two checks after the loop look at the
    // ids.
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(0u, listeners[i].rfind(want[i], 0)) << i << ": " << listeners[i];
    EXPECT_NE(std::string::npos, listeners[2].find(":m1")) << listeners[2];
    EXPECT_NE(std::string::npos, listeners[6].find(":m2")) << listeners[6];
    // The managed listener is told of each, with no asset in the domain form.
    ASSERT_EQ(5u, told.size());
    EXPECT_EQ("m:syncStarted:null", told[0]);
    EXPECT_EQ(0u, told[1].rfind("m:update:null:", 0)) << told[1];
    EXPECT_EQ("m:clear:null:" + gone, told[2]);
    EXPECT_EQ("m:ready:null:null", told[4]);

    // One thread, not the caller's, ran every listener call.
    {
        std::lock_guard<std::mutex> g(j.m);
        // A default-constructed id stands for no thread, so the first alert listener entry sets
        // the thread that the others are held to. Managed entries are skipped.
        std::thread::id dirThread;
        for (size_t i = 0; i < j.events.size(); i++) {
            if (j.events[i].rfind("m:", 0) == 0) continue;
            if (dirThread == std::thread::id()) dirThread = j.threads[i];
            EXPECT_EQ(dirThread, j.threads[i]) << j.events[i];
        }
        EXPECT_NE(std::this_thread::get_id(), dirThread);
        // Each listener got its own alert of the same content.
        ASSERT_EQ(4u, j.alerts.size());
        // Two listeners times two updates gives four alerts: 0 and 1 are m1 as "second" and
        // "first" got it, 2 and 3 are m2. Equal guids at different addresses show two objects for
        // one alert.
        EXPECT_NE(j.alerts[0], j.alerts[1]);
        EXPECT_STREQ(j.alerts[0]->getGuid(), j.alerts[1]->getGuid());
        EXPECT_STREQ("m1", j.alerts[1]->getId());
        EXPECT_EQ(17, j.alerts[1]->getErrorCode());
        EXPECT_EQ(j.alerts[0]->getErrorCode(), j.alerts[1]->getErrorCode());
    }
    // The managed listener was declared after the client and is destroyed before it, so the
    // provider has to let go of it here.
    setManaged(c.spi, nullptr);
}

TEST(NetClientAlertsTest, ListenersAddedBeforeTheConnectionAskForTheSyncWhenItCompletes) {
    Peer peer(peerOptions());
    // Keeps the first attempts from succeeding, so the listener is in place before any connection
    // stands. Once the fault is lifted a retry connects, hence the longer wait.
    peer.setFault(0, Fault::RefuseType);
    Client c;
    c.spi = domainForm(c.dir, peer.port());
    Journal j;
    RecordingAlertListener listener(j, "l");
    addAlertListener(c.spi, &listener);
    // The listener went in without the provider's own registration, so the principal is set by
    // hand, under the same lock as the list.
    c.spi->stateBlock.lock();
    c.spi->alertPrincipal = certificatePrincipal();
    c.spi->stateBlock.unlock();
    peer.setFault(0, Fault::None);
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 8000));
    // The peer answers the viewer sync with its two marks.
    ASSERT_TRUE(waitFor([&] { return j.count("l:end") == 1; }, 5000));
    EXPECT_EQ((std::vector<std::string>{"l:connected", "l:start", "l:end"}), j.snapshot());
    int syncs = 0;
    for (const dirpeer::Seen& s : peer.seen()) {
        if (s.wireCode != P::M_INITIATE_ALERT_VIEWER_SYNC) continue;
        syncs++;
        EXPECT_FALSE(s.refused) << "the listener's principal is the certificate's";
    }
    // One completed connection asks for one sync; a second request would also bring the marks
    // twice.
    EXPECT_EQ(1, syncs);
}

// The event hook is a plain function and can't capture a test's locals, so what it collects goes
// into globals under this lock.
std::mutex gEventsLock;
std::vector<std::unique_ptr<VelEvent>> gEvents;

// Takes ownership of the event, which lives until gEvents is cleared.
void collectEvent(VelEvent* e) {
    std::lock_guard<std::mutex> g(gEventsLock);
    gEvents.emplace_back(e);
}

Message* eventDispatch(const char* assetId, const char* guid) {
    VelEvent e("dom", assetId, "disk-full");
    // Replaces the event's own guid with a known one, so the acknowledgement can be matched. The
    // field is a C string, hence free and strdup. A null assetId makes an event that names no
    // asset.
    free(e.guid);
    e.guid = strdup(guid);
    auto* m = new Message(P::M_EVENT_DISPATCH);
    m->writeObject(4987, &e);
    return m;
}

TEST(NetClientAlertsTest, EventsOfTheAgentAreAcknowledgedAndHandedOverOthersDropped) {
    Peer peer(peerOptions());
    std::mutex acksLock;
    std::vector<std::string> acks;
    // Expects domain, asset id and guid in that order. A failed read stops the chain and leaves
    // "undecodable", which then shows up in the comparison. The lock is needed because the handler
    // runs outside the test's thread.
    peer.setHandler(P::M_EVENT_ACK, [&](Peer&, dirpeer::Request& r) {
        char *d = nullptr, *a = nullptr, *g = nullptr;
        std::string text = "undecodable";
        if (r.message->readString(d) == 0 && r.message->readString(a) == 0 &&
            r.message->readString(g) == 0)
            text = std::string(d ? d : "null") + "/" + (a ? a : "null") + "/" + (g ? g : "null");
        MessageBase::freeString(d);
        MessageBase::freeString(a);
        MessageBase::freeString(g);
        std::lock_guard<std::mutex> l(acksLock);
        acks.push_back(text);
    });
    Client c;
    c.spi = assetForm(c.dir, agentRecord(peer.port(), peer.keyOnFilePem()));
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
    eventDispatcher = collectEvent;
    ASSERT_TRUE(peer.send(1, eventDispatch("a2", "g-other")));
    ASSERT_TRUE(peer.send(1, eventDispatch(nullptr, "g-none")));
    ASSERT_TRUE(peer.send(1, eventDispatch("a1", "g-own")));
    // The records before the agent's own were handled before it.
    ASSERT_TRUE(waitFor(
        [&] {
            // This is the one place that holds both locks; the handler and the collector each take
            // just their own, so the order here can't deadlock with them.
            std::lock_guard<std::mutex> l(acksLock), g(gEventsLock);
            return !acks.empty() && !gEvents.empty();
        },
        5000));
    {
        std::lock_guard<std::mutex> l(acksLock);
        // A full comparison: an acknowledgement for a2's event or for the one without an asset
        // would make the list longer.
        EXPECT_EQ((std::vector<std::string>{"dom/a1/g-own"}), acks);
    }
    // The hook is global, so it is taken out before another test's events could reach it.
    eventDispatcher = nullptr;
    std::lock_guard<std::mutex> g(gEventsLock);
    ASSERT_EQ(1u, gEvents.size());
    EXPECT_STREQ("g-own", gEvents[0]->guid);
    EXPECT_STREQ("disk-full", gEvents[0]->cls);
    gEvents.clear();
}

// Never reset, so the test compares running totals: still 1 after the second client means that its
// request didn't reach the helper.
int gHelperCalls = 0;

// Stands in for the helper that supplies secrets. It checks the kind and first name sent by
// securityObjectRequest(), then sets the password using the asset's key. The key is released here,
// while the new object is left to the caller through out.
int makeSecurityObject(Asset* asset, int kind, const char* first, const char*,
                       SecurityObject** out) {
    gHelperCalls++;
    EXPECT_EQ(1, kind);
    EXPECT_STREQ("root", first);
    EVP_PKEY* k = SecurityObject::getFromAsset(asset);
    auto* so = new SecurityObject();
    so->setPassword(k, "secret");
    EVP_PKEY_free(k);
    *out = so;
    return 1;
}

// Kind 1 and "root" have to agree with what makeSecurityObject expects.
Message* securityObjectRequest() { return Peer::securityObjectRequest(5, 1, "root", "ssh"); }

// A verify-cert request sent behind another message is answered after it:
// the answer tells that the message before it has been handled.
bool fence(Peer& peer, int conn, long long id) {
    // Every call needs an id not used before, because seen() keeps old replies and a reused id
    // would match at once. The result is false if the send fails or no reply comes within 5
    // seconds.
    if (!peer.send(conn, Peer::verifyCert(id, "x"))) return false;
    return waitFor(
        [&] {
            for (const dirpeer::Seen& s : peer.seen())
                if (s.wireCode == P::M_VERIFY_CERT_REPLY && s.id == id) return true;
            return false;
        },
        5000);
}

TEST(NetClientAlertsTest, SecretsGoOnlyToAPeerThatPassedTheKeyCheck) {
    // The cast switches off type checking for this slot, so the function's signature has to be
    // kept in step with the slot's by hand.
    _authHelper[3] = reinterpret_cast<AuthHelperSlot>(makeSecurityObject);
    const certs::Fixture& fx = certs::get();
    Connection::setTrustFile(fx.caFile.c_str());
    Peer peer(peerOptions());
    // Gives the connection that carried the latest reply, not the number of replies; 0 means there
    // was none.
    auto answered = [&] { return connOf(peer, P::M_GET_SECURITYOBJECT_REPLY); };

    // An agent whose key matched the key on file.
    {
        Client c;
        c.spi = assetForm(c.dir, agentRecord(peer.port(), peer.keyOnFilePem()));
        ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
        ASSERT_TRUE(peer.send(1, securityObjectRequest()));
        ASSERT_TRUE(fence(peer, 1, 901));
        EXPECT_EQ(1, answered());
        EXPECT_EQ(1, gHelperCalls);
    }
    // The same agent reached through its domain server: the check is skipped,
    // so nothing is answered.
    {
        Client c;
        NetClientSPI* server = domainForm(c.dir, peer.port());
        ASSERT_TRUE(waitFor([&] { return server->isConnected(); }, 5000));
        // Port 0 will do in the record, as this provider reaches the agent through its parent and
        // not by the agent's own address.
        c.spi = assetForm(c.dir, agentRecord(0, peer.keyOnFilePem()), server);
        ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
        // The relayed connection is the newest one accepted, so the count is also its number.
        int relayConn = peer.accepted();
        ASSERT_TRUE(peer.send(relayConn, securityObjectRequest()));
        ASSERT_TRUE(fence(peer, relayConn, 902));
        // Still 1, the connection of the first block's reply: a reply to this request would have
        // changed it to relayConn.
        EXPECT_EQ(1, answered()) << "no answer on connection " << relayConn;
        EXPECT_EQ(1, gHelperCalls);
        // The relayed provider uses the server's as its parent, so it has to go first. c.spi then
        // names the one that is left.
        delete c.spi;
        c.spi = server;
    }
    // The trust file and the helper slot are process-wide and would otherwise carry over into
    // later tests.
    Connection::setTrustFile(nullptr);
    _authHelper[3] = nullptr;
}

class KeyMapper : public AssetMapper {
  public:
    Asset* getAsset(const char*) override { return nullptr; }
    Endpoint* getEndpoint(const char*) override { return nullptr; }
    // Compares the key text exactly, so known must have the same PEM form as the key the provider
    // passes. A null key never matches.
    bool isValidAgentByKey(const char* key) override { return key != nullptr && known == key; }
    std::string known;
};

TEST(NetClientAlertsTest, VerifyCertAnswersWhetherTheCertificatesKeyBelongsToAnAgent) {
    Peer peer(peerOptions());
    std::mutex lock;
    std::map<long long, int> answers;
    peer.setHandler(P::M_VERIFY_CERT_REPLY, [&](Peer&, dirpeer::Request& r) {
        // The wanted answers are 0 and 1, so -2 for an unreadable reply can't pass for one of
        // them.
        int v = -1;
        if (r.message->readInt32(v) != 0) v = -2;
        std::lock_guard<std::mutex> g(lock);
        answers[r.id] = v;
    });
    Client c;
    c.spi = domainForm(c.dir, peer.port());
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
    KeyMapper mapper;
    mapper.known = peer.keyOnFilePem();
    // This certificate carries the key that the mapper knows, while the fixture's leaf has
    // another. That makes the key, not the certificate's validity, the difference between the
    // first two cases.
    std::string peerCert = certs::certPem(peer.certificate());
    std::string otherCert = certs::certPem(certs::get().leaf.cert);
    struct Case {
        const char* what;
        bool withMapper;
        std::string bytes;
        int want;
    } cases[] = {
        {"a known key", true, peerCert, 1},
        {"an unknown key", true, otherCert, 0},
        {"not PEM", true, "not a certificate", 0},
        {"no mapper", false, peerCert, 0},
    };
    long long id = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Swapped only between requests: each round waits for its answer, so no earlier request is
        // still open when the global changes.
        assetMapper = k.withMapper ? &mapper : nullptr;
        ++id;
        ASSERT_TRUE(peer.send(1, Peer::verifyCert(id, k.bytes)));
        ASSERT_TRUE(waitFor(
            [&] {
                std::lock_guard<std::mutex> g(lock);
                return answers.count(id) == 1;
            },
            5000));
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(k.want, answers[id]);
    }
    assetMapper = nullptr;
}

RuleSet** twoRuleSets(const char* assetId) {
    EXPECT_STREQ("a1", assetId);
    // Room for three pointers but only two sets: calloc leaves the last one null, and that null
    // ends the list, since the function returns no count.
    auto** sets = static_cast<RuleSet**>(calloc(3, sizeof(RuleSet*)));
    sets[0] = new RuleSet();
    sets[1] = new RuleSet();
    return sets;
}

TEST(NetClientAlertsTest, AManagedAgentGetsItsRuleSetsThenTheServerSyncOnConnecting) {
    Peer peer(peerOptions());
    // -1 means that no message came and -2 that its strings were not "dom" and "a1"; otherwise it
    // is the number of rule sets sent. Atomic because the handler and the test run on different
    // threads.
    std::atomic<int> ruleSetCount{-1};
    peer.setHandler(P::M_UPDATE_RULESETS, [&](Peer&, dirpeer::Request& r) {
        char *d = nullptr, *a = nullptr;
        int n = -2;
        if (r.message->readString(d) == 0 && r.message->readString(a) == 0 &&
            std::string(d ? d : "") == "dom" && std::string(a ? a : "") == "a1")
            r.message->readInt32(n);
        MessageBase::freeString(d);
        MessageBase::freeString(a);
        ruleSetCount = n;
    });
    // Refusing the first attempts gives the test time to set the managed listener before the
    // connection that counts.
    peer.setFault(0, Fault::RefuseType);
    _ruleHelperFn = twoRuleSets;
    Journal j;
    RecordingManaged managed(j);
    {
        Client c;
        c.spi = assetForm(c.dir, agentRecord(peer.port(), peer.keyOnFilePem()));
        setManaged(c.spi, &managed);
        peer.setFault(0, Fault::None);
        ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 8000));
        ASSERT_TRUE(waitFor([&] { return j.count("m:ready:agent one:a1") == 1; }, 5000));
        EXPECT_EQ(2, ruleSetCount.load());
        std::vector<int> order;
        for (const dirpeer::Seen& s : peer.seen())
            if (s.wireCode == P::M_UPDATE_RULESETS || s.wireCode == P::M_INITIATE_ALERT_SERVER_SYNC)
                order.push_back(s.wireCode);
        // Other codes were filtered out above, so this checks both the order and that each of the
        // two was sent once.
        EXPECT_EQ((std::vector<int>{P::M_UPDATE_RULESETS, P::M_INITIATE_ALERT_SERVER_SYNC}), order);
        std::vector<std::string> told = j.snapshot();
        // Counted from the end, because the refused attempts may have left entries before these:
        // the last three are connected, syncStarted and ready.
        ASSERT_GE(told.size(), 3u);
        EXPECT_EQ("m:connected:a1", told[told.size() - 3]);
        EXPECT_EQ("m:syncStarted:a1", told[told.size() - 2]);
    }
    // The provider's end removes the agent.
    EXPECT_EQ("m:removed:a1", j.snapshot().back());
    _ruleHelperFn = nullptr;
}

TEST(NetClientAlertsTest, AManagedAgentThatKeepsFailingIsToldWhyAndRetriedEvery45s) {
    // Shorter still: 45 s is 450 ms here, a plain retry 150 ms.
    setDirTimeScale(0.01);
    Journal j;
    RecordingManaged managed(j);
    std::vector<std::chrono::steady_clock::time_point> failures;
    {
        Client c;
        // Nothing listens on a free port, so each attempt is refused at once and the gaps between
        // failures come from the retry timer.
        c.spi = assetForm(c.dir, agentRecord(connfix::freePort(), "k"));
        setManaged(c.spi, &managed);
        auto failed = [&] { return j.count("m:failed:a1:Connection Refused:a1"); };
        for (size_t n = 1; n <= 7; n++) {
            ASSERT_TRUE(waitFor([&] { return failed() >= n; }, 10000)) << n;
            failures.push_back(std::chrono::steady_clock::now());
        }
    }
    setDirTimeScale(0.05);
    using ms = std::chrono::milliseconds;
    // The first failures may come before the listener was set: from the
    // fifth on the gap holds the 45 s re-arm.
    for (size_t i = 5; i < failures.size(); i++)
        EXPECT_GE(std::chrono::duration_cast<ms>(failures[i] - failures[i - 1]).count(), 400) << i;
}

TEST(NetClientAlertsTest, AReversedAgentIsReportedDisconnectedOnce) {
    // The mode is process-wide, so it is set before the provider is made and put back only after
    // the client's block has ended it.
    NetClientSPI::setMode(1);
    Journal j;
    RecordingManaged managed(j);
    {
        Client c;
        c.spi = assetForm(c.dir, agentRecord(connfix::freePort(), "", true));
        setManaged(c.spi, &managed);
        ASSERT_TRUE(waitFor([&] { return j.count("m:disconnected:a1") == 1; }, 5000));
        // Several 6 s ticks (300 ms each here) later, still once.
        usleep(1000000);
        EXPECT_EQ(1u, j.count("m:disconnected:a1"));
        EXPECT_EQ(nullptr, c.spi->currentConnection()) << "a reversed provider never dials";
    }
    NetClientSPI::setMode(0);
}

// The record a reload brings replaces the key on file, the address and the
// file-transfer port; a relayed provider keeps dialling its parent. A failed
// reload changes nothing. Each case lowers the lock count the reload raised.
TEST(NetClientAlertsTest, AReloadedRecordReplacesKeyAndAddressButNotARelayedProvidersAddress) {
    // Reversed providers never dial, so no failure starts a reload of its own.
    NetClientSPI::setMode(1);
    Peer peer(peerOptions());
    const std::string keyText = peer.keyOnFilePem();
    Client server;
    // Nobody answers at this port. The relayed case only needs a parent whose host and port can be
    // compared.
    server.spi = domainForm(server.dir, connfix::freePort());
    const std::string serverPort = server.spi->port;
    struct Case {
        const char* what;
        bool relayed;
        bool failed;
    } cases[] = {{"direct", false, false}, {"relayed", true, false}, {"failed", false, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Client c;
        c.spi = assetForm(c.dir, agentRecord(1111, "", true), k.relayed ? server.spi : nullptr);
        // Built by hand in place of the answer to a real reload and completed before the provider
        // gets it, so no peer has to send the record.
        auto* fr = new FutureResult(nullptr);
        if (k.failed) {
            fr->_isError = true;
            fr->_errorCode = 15;
        } else {
            // Each field differs from the first record: port 2222 against 1111, a key against
            // none, another host and file-transfer port. A value read back therefore shows which
            // record it came from.
            Asset record = agentRecord(2222, keyText);
            free(record.hostname);
            record.hostname = strdup("10.1.2.3");
            record.ftport = 14009;
            fr->_result = new Any(Any::Held{}, new Asset(record));
        }
        fr->_complete = true;
        // As reloadAsset leaves it.
        c.spi->_lock.enter();
        c.spi->_lockCount++;
        c.spi->_lock.exit();
        c.spi->_reloadsPending++;
        c.spi->onComplete(fr);
        // The count was raised above, so reaching 0 shows that the reload has been handled; the
        // fields may be read only after that.
        ASSERT_TRUE(waitFor(
            [&] {
                CriticalBlockGuard g(c.spi->_lock);
                return c.spi->_lockCount == 0;
            },
            5000));
        // Copies everything out under the lock, so the checks below run without holding it.
        c.spi->stateBlock.lock();
        std::string host = c.spi->host ? c.spi->host : "null";
        std::string port = c.spi->port ? c.spi->port : "null";
        std::string ftPort = c.spi->ftPort ? c.spi->ftPort : "null";
        bool hasKey = c.spi->key != nullptr;
        std::string recordKey = c.spi->asset->key ? c.spi->asset->key : "null";
        c.spi->stateBlock.unlock();
        // The old values stay: port 1111, file-transfer port 14002 and no key, as the first record
        // had an empty one.
        if (k.failed) {
            EXPECT_FALSE(hasKey);
            EXPECT_EQ("1111", port);
            EXPECT_EQ("14002", ftPort);
            continue;
        }
        EXPECT_TRUE(hasKey);
        EXPECT_EQ(keyText, recordKey);
        EXPECT_EQ("14009", ftPort);
        EXPECT_EQ(k.relayed ? "127.0.0.1" : "10.1.2.3", host);
        EXPECT_EQ(k.relayed ? serverPort : "2222", port);
    }
    NetClientSPI::setMode(0);
}

}  // namespace
