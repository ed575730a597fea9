// The network provider's less travelled paths: answers that must not count
// (another connection, a null value, a second answer), the wait of a search
// that arrives in parts over several periods, how fast a failed provider
// answers, the idle limits, and the local "connection" object without a
// connection. The directory's times run at a twentieth of real time (a
// request waits 2 s); every wait is bounded.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "coms/connection.h"
#include "coms/message.h"
#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/listenerentry.h"
#include "dir/dirmessages.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "runtime/event.h"
#include "runtime/log.h"
#include "tests/coms/connfixture.h"
#include "tests/dir/netclientfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"
#include "tests/support/dirpeerconn.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace netfix;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new netfix::Env);

constexpr int kPeriodMs = 2000;  // the 40 s request wait at this scale

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A received message of `code` holding what `fill` wrote, as the connection
// hands it over.
std::unique_ptr<Message> received(int code, const std::function<void(Message&)>& fill) {
    Message out(code);
    fill(out);
    std::string payload = dirpeer::wire::payloadOf(&out);
    auto in = std::make_unique<Message>(payload.data(), payload.size());
    in->_type = code;
    return in;
}

// A provider with neither thread nor connection; `_c` is set to stand-in
// pointers that onReceive only compares.
struct StandIn {
    NetClientSPI spi;
    // Never connected: what the provider answers on them is refused and freed.
    Connection* a = Connection::create("127.0.0.1", "1", nullptr, nullptr, 448);
    Connection* b = Connection::create("127.0.0.1", "1", nullptr, nullptr, 448);
    Connection* connA() { return a; }
    Connection* connB() { return b; }
    ~StandIn() {
        delete spi.asset;
        spi.asset = nullptr;
        spi._c = nullptr;
        Connection::destroy(a);
        Connection::destroy(b);
    }
};

TEST(NetClientReviewTest, DomainAttributesCompleteOnlyFromTheCurrentConnection) {
    Attributes attrs;
    attrs.setAttribute("ftPort", "14001", 0);
    struct Case {
        const char* what;
        bool fromCurrent;
        bool withAttributes;
        bool completes;
    } cases[] = {
        {"another connection", false, true, false},
        {"null attributes", true, false, false},
        {"the current connection", true, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        StandIn s;
        s.spi._c = s.connA();
        auto m = received(P::M_DOMAIN_ATTRIBUTES, [&](Message& out) {
            out.writeObject(1001, k.withAttributes ? &attrs : nullptr);
        });
        EXPECT_EQ(0, s.spi.onReceive(k.fromCurrent ? s.connA() : s.connB(), m.get()));
        EXPECT_EQ(k.completes, s.spi.isConnected());
    }
}

// Marked connected while the connection is already gone (closeDirectory
// detaches it before the close is reported): a request gets 11, not a crash.
TEST(NetClientReviewTest, RequestWithoutConnectionIsRefused) {
    StandIn s;
    s.spi.connected = true;
    DirectoryObject root("root", nullptr);
    DirNameEntry asset("asset");
    DirectoryObject* found = nullptr;
    EXPECT_EQ(11, s.spi.resolve(nullptr, nullptr, &root, &asset, found));
    EXPECT_EQ(nullptr, found);
    Attributes* a = nullptr;
    EXPECT_EQ(11, s.spi.getAttributes(nullptr, &root, a));
}

TEST(NetClientReviewTest, ConnectionObjectWithoutConnectionHasOnlyTheProviderKeys) {
    StandIn s;
    DirectoryObject parent("x", nullptr);
    DirNameEntry conn("connection");
    DirectoryObject* object = nullptr;
    ASSERT_EQ(0, s.spi.resolve(nullptr, nullptr, &parent, &conn, object));
    std::unique_ptr<DirectoryObject> owned(object);
    Attributes* a = nullptr;
    ASSERT_EQ(0, s.spi.getAttributes(nullptr, object, a));
    std::unique_ptr<Attributes> attrs(a);
    ASSERT_TRUE(a);
    for (const char* k : {"connected", "domain", "host", "port", "lastConnected", "lostConnection"})
        EXPECT_TRUE(a->getAttribute(k)) << k;
    for (const char* k : {"bytesSent", "bytesReceived", "connectionVersion", "ipaddr"})
        EXPECT_FALSE(a->getAttribute(k)) << k;
}

TEST(NetClientReviewTest, IdleLimitsAreStrict) {
    struct Case {
        const char* what;
        bool reversed, temporary;
        int unusedSeconds;
        bool idle;
    } cases[] = {
        {"reversed, 5 s", true, false, 5, false},   {"reversed, 6 s", true, false, 6, true},
        {"temporary, 30 s", false, true, 30, false}, {"temporary, 31 s", false, true, 31, true},
        {"other, 180 s", false, false, 180, false}, {"other, 181 s", false, false, 181, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        StandIn s;
        s.spi.asset = new Asset();
        s.spi.asset->masq = k.reversed;
        s.spi._temporary = k.temporary;
        NetClientSPI::setMode(k.reversed ? 1 : 0);
        bool idle = false;
        // Read within one second of the clock, so the difference is exact.
        for (int tries = 0; tries < 5; tries++) {
            long long now = dirNowMs() / 1000;
            s.spi.lastUse = now - k.unusedSeconds;
            idle = s.spi.isIdle();
            if (dirNowMs() / 1000 == now) break;
        }
        NetClientSPI::setMode(0);
        EXPECT_EQ(k.idle, idle);
    }
}

// A failed attempt ends a request's wait for the connection at once, and
// later requests do not wait at all: the last error, well inside one period.
// A refused dial skips the next two ticks.
TEST(NetClientReviewTest, RefusedDialAnswersWaitingAndLaterRequestsAtOnce) {
    Client c(connfix::freePort());
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject root("root", nullptr);
    DirNameEntry asset("asset");
    DirectoryObject* found = nullptr;
    auto start = Clock::now();
    // Made while the first dial is under way: it waits for its outcome.
    EXPECT_EQ(40, c.spi->resolve(nullptr, me.get(), &root, &asset, found));
    EXPECT_LT(msSince(start), kPeriodMs / 2);
    EXPECT_GE(c.spi->getReconnectPass(), 1);
    start = Clock::now();
    DirectoryEnumeration e;
    EXPECT_EQ(40, c.spi->search(nullptr, me.get(), nullptr, &root, &asset, "*", &e));
    EXPECT_LT(msSince(start), kPeriodMs / 2);
}

// Nothing to dial ends the attempt as well: forceReset2 is not left waiting.
TEST(NetClientReviewTest, AttemptWithNothingToDialIsAnOutcome) {
    Client c(0, nullptr);
    ASSERT_TRUE(waitFor([&] { return c.spi->getLastError() == 28; }, 5000));
    c.spi->outcomeBlock.lock();
    int outcomes = c.spi->outcomes;
    c.spi->outcomeBlock.unlock();
    EXPECT_GE(outcomes, 1);
}

// Each part, arriving well inside a period but all three spread over more than
// one, buys another period: the search completes with every entry.
TEST(NetClientReviewTest, PartialPartsOverSeveralPeriodsEachExtendTheWait) {
    Peer peer(peerOptions());
    peer.setHandler(P::M_SEARCH, [](Peer& p, dirpeer::Request& r) {
        const int gap = kPeriodMs * 3 / 4;
        for (int part = 0; part < 3; part++) {
            p.setFault(P::M_SEARCH, Fault::Late, part * gap);
            p.reply(r, Peer::partialReply(r.id, part * 2, 2, part == 2));
        }
        p.setFault(P::M_SEARCH, Fault::None);
    });
    Client c(peer.port());
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject root("root", nullptr);
    DirNameEntry asset("asset");
    DirectoryEnumeration all;
    ASSERT_EQ(0, c.spi->search(nullptr, me.get(), nullptr, &root, &asset, "*", &all));
    EXPECT_EQ(6, all.getCount());
}

// A peer that answers one request several times: the first answer is the
// result, the others are dropped (none overwrites it or leaks).
TEST(NetClientReviewTest, RepeatedAnswersAreDropped) {
    Peer peer(peerOptions());
    peer.setHandler(P::M_RESOLVE, [](Peer& p, dirpeer::Request& r) {
        p.reply(r, Peer::resolveReply(r.id, "first", "v"));
        for (int i = 0; i < 20; i++) p.reply(r, Peer::resolveReply(r.id, "again", "v"));
    });
    Client c(peer.port());
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject root("root", nullptr);
    DirNameEntry asset("asset");
    for (int i = 0; i < 5; i++) {
        DirectoryObject* found = nullptr;
        ASSERT_EQ(0, c.spi->resolve(nullptr, me.get(), &root, &asset, found));
        std::unique_ptr<DirectoryObject> owned(found);
        ASSERT_TRUE(found && found->name);
        EXPECT_STREQ("first", found->name);
    }
}

// The request lines name what was sent; the attributes and list lines carry
// no id, and an execute says it is one (not the asynchronous form).
TEST(NetClientReviewTest, RequestLogLines) {
    Peer peer(peerOptions());
    peer.setHandler(P::M_EXECUTE, [](Peer&, dirpeer::Request&) {});
    Client c(peer.port());
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject root("root", nullptr);
    std::string path = testing::TempDir() + "netclientreview_requests.log";
    remove(path.c_str());
    ASSERT_EQ(0, setLog(path.c_str()));
    int level = _debug_netclient;
    _debug_netclient = 2;
    Attributes* a = nullptr;
    EXPECT_EQ(0, c.spi->getAttributes(me.get(), &root, a));
    delete a;
    ClassEnumeration classes;
    EXPECT_EQ(0, c.spi->list(me.get(), &root, &classes));
    EXPECT_EQ(0, c.spi->execute(me.get(), &root, "op", nullptr, nullptr));
    _debug_netclient = level;
    setLog(nullptr);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    for (const char* line : {": sending M_GET_ATTRIBUTES\n", ": sending M_LIST\n",
                             ": initiating EXECUTE: op, id: 0\n", ": sending M_EXECUTE\n"})
        EXPECT_NE(std::string::npos, log.find(line)) << line << log;
    EXPECT_EQ(std::string::npos, log.find("EXECUTE (async)")) << log;
}

// A reversed provider's tick reports its state and never dials.
TEST(NetClientReviewTest, ReversedTickLogsAndDoesNotDial) {
    StandIn s;
    s.spi.asset = new Asset();
    s.spi.asset->masq = true;
    NetClientSPI::setMode(1);
    std::string path = testing::TempDir() + "netclientreview_reversed.log";
    remove(path.c_str());
    ASSERT_EQ(0, setLog(path.c_str()));
    int level = _debug_netclient;
    _debug_netclient = 1;
    s.spi.handleEvent(nullptr);
    _debug_netclient = level;
    setLog(nullptr);
    NetClientSPI::setMode(0);
    EXPECT_EQ(nullptr, s.spi.currentConnection());
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    for (const char* line : {": handleEvent2: connectBad = 0, c = (nil), \n",
                             ": Masq so will not try and connect\n"})
        EXPECT_NE(std::string::npos, log.find(line)) << line << log;
}

// What one tick re-arms its timer for. The timer belongs to this thread,
// whose reactor never runs, so it only records the delay.
TEST(NetClientReviewTest, TickRearmsForTheStatesDelay) {
    static int listener;  // a managed listener stands in; never called here
    auto* managed = reinterpret_cast<ManagedConnectionListener*>(&listener);
    struct Case {
        const char* what;
        int reconnectPass;
        bool withConnection;
        int connectErrors;
        bool isManaged, reversed, closed;
        int delayMs;  // unscaled; 0: not re-armed
        bool late = false;  // the attempt is past its deadline
    } cases[] = {
        {"skipped tick", 2, true, 0, false, false, false, 3000},
        {"connected", 0, true, 0, false, false, false, 3000},
        {"managed, 4 failures", 0, true, 4, true, false, false, 3000},
        {"managed, 5 failures", 0, true, 5, true, false, false, 45000},
        {"unmanaged, 5 failures", 0, true, 5, false, false, false, 3000},
        {"reversed", 0, false, 0, false, true, false, 6000},
        {"closed", 0, true, 0, false, false, true, 0},
        // Closed, and the next tick dials: the managed back-off does not apply.
        {"attempt past its deadline", 0, true, 5, true, false, false, 3000, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        StandIn s;
        s.spi.timer = new TimerEvent(&s.spi);
        s.spi.timer->_delay = -1;
        s.spi.reconnectPass = k.reconnectPass;
        // A late attempt's connection is the tick's to destroy.
        if (k.withConnection)
            s.spi._c = k.late ? Connection::create("127.0.0.1", "1", nullptr, nullptr, 448)
                              : s.connA();
        s.spi._attemptSinceMs =
            k.late ? dirNowMs() - dirScaledMs(NetClientSPI::kAttemptWaitMs) - 1 : dirNowMs();
        s.spi.connectErrors = k.connectErrors;
        s.spi.managed = k.isManaged ? managed : nullptr;
        s.spi.closed = k.closed;
        s.spi.asset = new Asset();
        s.spi.asset->masq = k.reversed;
        NetClientSPI::setMode(k.reversed ? 1 : 0);
        s.spi.handleEvent(nullptr);
        NetClientSPI::setMode(0);
        EXPECT_EQ(k.delayMs ? dirScaledMs(k.delayMs) : -1, s.spi.timer->_delay);
        if (k.late) {
            EXPECT_EQ(nullptr, s.spi.currentConnection());
            EXPECT_EQ(41, s.spi.getLastError());
        }
        if (k.reconnectPass > 0) {
            EXPECT_EQ(k.reconnectPass - 1, s.spi.getReconnectPass());
        }
        delete s.spi.timer;
        s.spi.timer = nullptr;
        s.spi.managed = nullptr;
    }
}

struct CountingListener : DirectoryListener {
    std::vector<std::string> added;
    void onObjectAdded(const DirNameEntry* entry, const Attributes*, const Acl*) override {
        added.push_back(entry && entry->getClassName() ? entry->getClassName() : "");
    }
    void onObjectDeleted(const DirNameEntry*, const Attributes*) override {}
    void onObjectModified(const DirNameEntry*, const Attributes*, const Acl*) override {}
    void onLostConnection() override {}
    void onConnected() override {}
};

// A batch is taken up to its first entry that does not decode, whatever its
// count claims; what follows is not read as entries. A reader that went on
// would try the claimed count of entries: a watchdog ends the test then.
TEST(NetClientReviewTest, BatchStopsAtTheFirstUndecodableEntry) {
    CountingListener l;
    ListenerEntry* entry = ListenerEntry::registerListener(nullptr, nullptr, &l, nullptr);
    int id = entry->_id;
    StandIn s;
    s.spi._c = s.connA();
    {
        // Confirmed by this provider: only then does its peer reach it.
        CriticalBlockGuard g(_listenerCb);
        entry->_listenSentTo = &s.spi;
    }
    Directory::listenComplete(id, &s.spi);
    Attributes attrs;
    auto change = [&](Message& out, const char* cls) {
        DirNameEntry e(cls);
        out.writeObject(1004, &e);
        out.writeObject(1001, &attrs);
        out.writeObject(1014, nullptr);
    };
    auto m = received(P::M_LISTENER_UPDATE2, [&](Message& out) {
        out.writeInt64(0);
        out.writeInt32(id);
        out.writeInt32(0);
        out.writeInt32(0x7FFFFFFF);
        change(out, "first");
        out.writeString("not an entry");
        change(out, "third");
    });
    auto done = std::async(std::launch::async, [&] { return s.spi.onReceive(s.connA(), m.get()); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the batch is still being read";
        std::_Exit(1);
    }
    EXPECT_EQ(0, done.get());
    ListenerEntry::unregisterListener(&l);
    ASSERT_EQ(1u, l.added.size());
    EXPECT_EQ("first", l.added[0]);
}

}  // namespace

namespace {

// The coms thread delivers every answer: a resolve or asynchronous resolve
// started there would wait for itself. It is a failed assertion instead.
TEST(NetClientReviewDeathTest, ResolveOnTheComsThreadIsAnAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DirectoryObject root("root", nullptr);
    DirNameEntry component("asset");
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "asyncResolve" : "resolve");
        EXPECT_EXIT(
            {
                s_comsAdoptCurrentThread();
                _vantrel_assert_enabled = true;
                NetClientSPI spi;
                DelayedEvent event(nullptr);
                DirectoryObject* found = nullptr;
                if (async)
                    spi.asyncResolve(&event, nullptr, nullptr, &root, &component);
                else
                    spi.resolve(nullptr, nullptr, &root, &component, found);
                _exit(0);
            },
            testing::ExitedWithCode(55), "");
    }
}

}  // namespace

namespace {

// Nothing here reads answer 21: a write request ends with the peer's error
// answer (the default peer answers 5 with "not implemented"), or in 13.
TEST(NetClientReviewTest, WriteRequestEndsWithThePeersErrorAnswer) {
    Peer peer(peerOptions());
    Client c(peer.port());
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject root("root", nullptr);
    EXPECT_EQ(21, c.spi->openForWrite(me.get(), &root, nullptr));
    EXPECT_TRUE(peer.waitCode(P::M_WRITE_REMOTE_FILE, 10000));
    peer.setFault(P::M_WRITE_REMOTE_FILE, dirpeer::Fault::Silent, 0);
    EXPECT_EQ(13, c.spi->openForWrite(me.get(), &root, nullptr));
}

}  // namespace
