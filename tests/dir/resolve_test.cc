// Name resolution: where "//", "/" and relative names start, the walk through
// providers (synchronous and, as on the exec-dir thread, asynchronous), the
// provider switch by "D" + a registered name, the error codes, and the lock
// a resolution keeps on its current provider against the idle sweep.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/endpoint.h"
#include "dir/resolvecontext.h"
#include "object/any.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/registry.h"
#include "runtime/sem.h"
#include "tests/dir/fakenet.h"

namespace {

using fakenet::FakeNetProvider;
using fakenet::listKeys;
using fakenet::LocalProvider;
using fakenet::lockCount;

// Parses text into a name the caller owns. A parse failure is recorded with its error number, but
// the test carries on and gets an empty pointer back.
std::unique_ptr<DirName> name(const char* text) {
    int error = 0;
    DirName* n = DirName::createFromString(text, &error);
    EXPECT_NE(n, nullptr) << text << ": " << error;
    return std::unique_ptr<DirName>(n);
}

// Reads the flag under the provider's own lock; the guard holds it until the return value has been
// read.
bool marked(DirectorySPI* p) {
    CriticalBlockGuard g(p->_lock);
    return p->_markedForDeletion;
}

// A network provider that answers resolves synchronously (as off the
// exec-dir thread) with an object named after the component's class.
class SyncNet : public FakeNetProvider {
  public:
    // The resolve below completes inside the call: it returns 0 with the object already set, so a
    // walk through this provider needs no AsyncResolveHelper and no event to wait on.
    SyncNet() : FakeNetProvider("Hsync") {}
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, DirNameEntry* component,
                DirectoryObject*& result) override {
        calls++;
        // The object takes its name from the component, so a test picks the answer through the
        // name it resolves: "Dother:/b:" yields an object named "Dother" and then one named "b".
        result = new DirectoryObject(component->getClassName(), nullptr);
        return 0;
    }
    int calls = 0;
};

// Resolves each component to an object named after its class, recording the
// parent it was asked from.
struct Recording : LocalProvider {
    // The handler captures this, so a Recording has to stay where it was built. A test that
    // assigns its own onResolve also switches off the recording into asked.
    Recording() {
        onResolve = [this](const Endpoint*, DirectoryObject* parent, DirNameEntry* c,
                           DirectoryObject*& out) {
            // An entry reads parent name, id, component class. Resolving "a" from the session's
            // root with id 7 gives "Droot|7>a"; a parent without an id gives "Droot|none>a".
            std::string id = parent->id ? spifix::text(parent->id) : "none";
            asked.push_back(std::string(parent->name ? parent->name : "null") + "|" + id + ">" +
                            c->getClassName());
            // Success without an object is how a provider says there is nothing by that name; the
            // walk turns it into 15. The refusal on the next line is a provider's own code, which
            // the walk hands on as 21.
            if (strcmp(c->getClassName(), "missing") == 0) return 0;
            if (strcmp(c->getClassName(), "refused") == 0) return 21;
            // Made without an id, which is why each entry after a first step shows "none" for its
            // parent's id.
            out = new DirectoryObject(c->getClassName(), nullptr);
            return 0;
        };
    }
    std::vector<std::string> asked;
};

class ResolveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Directory::init();
        session = new Directory();
        // The session's own root is replaced by one with a known name and id, so the recorded
        // entries can tell it from a root object that carries no id. The old one is freed first
        // because the pointer is overwritten.
        delete session->_root;
        Any id(7);
        session->_root = new DirectoryObject("Droot", &id);
        // The session borrows this fixture member. Tests that point it at a provider on their
        // stack put &root back at the end, because the session is deleted later, in TearDown, when
        // that provider is gone.
        session->_provider = &root;
    }
    void TearDown() override {
        delete session;
        // Whatever the test opened goes now.
        fakenet::drainProviders();
        // The registry outlives the fixture, so an entry left behind would point at a destroyed
        // member. This runs after tests that registered nothing as well.
        Registry::unregisterObject(&other);
    }

    fakenet::Factories factories;
    Recording root;
    Recording other;
    Directory* session = nullptr;
};

TEST_F(ResolveTest, DomainNameOpensOrReusesItsProviderAndResolvesTheRestThroughIt) {
    auto n = name("//domain:name=x/a:k=1/b:k=2");
    // The first round opens the provider and the second must find it again. The fake's lists of
    // providers made and resolves sent carry on across rounds, so the expected counts depend on
    // round.
    for (int round = 0; round < 2; round++) {
        auto rc = std::make_unique<ResolveContext>(session, n.get(), nullptr);
        AsyncResolveHelper async(nullptr);
        FutureResult* lookup = nullptr;
        // The domain component is settled without a round trip; 31 comes back because the request
        // for "a" has gone out and its answer is outstanding.
        ASSERT_EQ(Directory::resolveToObject(rc.get(), &lookup, nullptr, &async), 31);
        auto made = fakenet::madeSoFar();
        ASSERT_EQ(made.size(), 1u) << "the second resolution reuses the provider";
        FakeNetProvider* dx = made[0].provider;
        EXPECT_FALSE(made[0].assetForm);
        EXPECT_EQ(made[0].domain, "x");
        EXPECT_EQ(made[0].host, "vel-x");
        EXPECT_EQ(made[0].port, "14000");
        EXPECT_EQ(made[0].key, "Dx");
        EXPECT_EQ(listKeys(), std::vector<std::string>{"Dx"});
        EXPECT_EQ(rc->_spi, dx);
        EXPECT_EQ(lockCount(dx), 1);
        EXPECT_EQ(lockCount(&root), 0) << "the session's provider is no longer current";

        // One round trip per component, each from the object before it.
        auto sent = dx->sentResolves();
        // Each round sends two resolves, so the totals run 1 and 2 in the first round, 3 and 4 in
        // the second.
        ASSERT_EQ(sent.size(), static_cast<size_t>(2 * round + 1));
        EXPECT_EQ(sent.back().parent, "Dx");
        EXPECT_EQ(sent.back().component, "a:k=\"1\"");
        // The answer is only stored with the event here. It takes the next resolveToObject call to
        // pick it up, make "A" the current object and send the request for "b".
        ASSERT_TRUE(FakeNetProvider::answerResolve(sent.back().eventId, "A"));
        ASSERT_EQ(Directory::resolveToObject(rc.get(), &lookup, nullptr, &async), 31);
        sent = dx->sentResolves();
        ASSERT_EQ(sent.size(), static_cast<size_t>(2 * round + 2));
        EXPECT_EQ(sent.back().parent, "A");
        EXPECT_EQ(sent.back().component, "b:k=\"2\"");
        ASSERT_TRUE(FakeNetProvider::answerResolve(sent.back().eventId, "B"));
        ASSERT_EQ(Directory::resolveToObject(rc.get(), &lookup, nullptr, &async), 0);
        EXPECT_STREQ(rc->_current->name, "B");
        // The position counts the domain component too: domain, a and b make 3.
        EXPECT_EQ(rc->_position, 3);
        EXPECT_EQ(lookup, nullptr);
        // Destroying the context gives back its lock on the provider. The provider itself stays
        // open with a count of 0, which is what lets the second round reuse it.
        rc.reset();
        EXPECT_EQ(lockCount(dx), 0);
    }
}

TEST_F(ResolveTest, AbsoluteAndRelativeNamesStartAtTheSessionsRootAndProvider) {
    struct Case {
        const char* text;
        const char* firstAsked;  // parent name|id > component
    };
    // Both forms start at an object named "Droot", so the id tells them apart: the absolute name
    // starts from one without an id, the relative one from the session's own root with id 7.
    const Case cases[] = {
        {"/a:/b:", "Droot|none>a"},
        {"a:/b:", "Droot|7>a"},
    };
    for (const Case& c : cases) {
        root.asked.clear();
        auto n = name(c.text);
        ResolveContext rc(session, n.get(), nullptr);
        // Start from elsewhere: the walk must come back to the session's.
        rc.setSPI(&other);
        rc.setCurrent(new DirectoryObject("elsewhere", nullptr));
        EXPECT_EQ(Directory::resolveToObject(&rc, nullptr, nullptr, nullptr), 0) << c.text;
        EXPECT_EQ(root.asked, (std::vector<std::string>{c.firstAsked, "a|none>b"})) << c.text;
        EXPECT_TRUE(other.asked.empty());
        EXPECT_STREQ(rc._current->name, "b");
        EXPECT_EQ(rc._position, 2);
        // The lock has moved with the walk: setSPI had put the context on other, and coming back
        // to the session's provider released that one and took root.
        EXPECT_EQ(lockCount(&root), 1);
        EXPECT_EQ(lockCount(&other), 0);
    }
    EXPECT_EQ(lockCount(&root), 0);
}

TEST_F(ResolveTest, ErrorCodes) {
    struct Case {
        const char* text;  // null: a "//" name without components
        int code;
    };
    // The codes fall into groups: 6 for a "//" name whose first component is no usable start, 7
    // for a known class with incomplete properties (temp is refused with a hostname alone and with
    // a port alone), 15 for an object not found, and 21 passed through from the provider.
    const Case cases[] = {
        {nullptr, 6},
        {"//other:name=x/a:", 6},
        {"//domain:id=x/a:", 6},
        {"//domain:name=/a:", 6},  // an empty name is no name
        {"//host:name=h/a:", 7},
        {"//asset:x=1", 7},
        {"//endpoint:name=e", 7},
        {"//temp:hostname=h", 7},
        {"//temp:port=1", 7},
        {"/missing:", 15},
        {"a:/missing:/b:", 15},
        {"a:/refused:/b:", 21},
    };
    for (const Case& c : cases) {
        std::unique_ptr<DirName> n;
        if (c.text != nullptr) {
            n = name(c.text);
        } else {
            // This case is built by hand: a name flagged as "//" that holds no component at all.
            n = std::make_unique<DirName>();
            n->setDoubleSlash(true);
        }
        ResolveContext rc(session, n.get(), nullptr);
        EXPECT_EQ(Directory::resolveToObject(&rc, nullptr, nullptr, nullptr), c.code)
            << (c.text ? c.text : "//");
    }
    EXPECT_TRUE(fakenet::madeSoFar().empty()) << "no provider for a refused component";
    EXPECT_TRUE(listKeys().empty());

    // Only resolveToDomain checks the class; openProvider refuses others too.
    DirNameEntry bogus("bogus", "name", "x");
    auto n = name("//domain:name=x");
    ResolveContext rc(session, n.get(), nullptr);
    EXPECT_EQ(Directory::openProvider(&bogus, &rc, nullptr, nullptr), 12);
}

TEST_F(ResolveTest, AnAsynchronousStepAnsweredWithAnErrorEndsTheWalkWithIt) {
    FakeNetProvider net("Hnet");
    session->_provider = &net;
    // Two different codes show that the answer's code is returned as it came. 15 is also what a
    // walk yields for a missing object, so it alone would not prove that.
    const int answers[] = {15, 28};
    for (int code : answers) {
        auto n = name("a:/b:");
        ResolveContext rc(session, n.get(), nullptr);
        AsyncResolveHelper async(nullptr);
        ASSERT_EQ(Directory::resolveToObject(&rc, nullptr, nullptr, &async), 31);
        ASSERT_TRUE(
            FakeNetProvider::answerResolve(net.sentResolves().back().eventId, nullptr, code));
        EXPECT_EQ(Directory::resolveToObject(&rc, nullptr, nullptr, &async), code);
        // The helper must be back in its resting state after a failed step, with no event left, or
        // a later pass would go on waiting for an answer already used.
        EXPECT_FALSE(async._pending);
        EXPECT_EQ(async._event, nullptr);
    }
    // Not connected: the code comes back at once and nothing stays pending.
    net.connected = false;
    auto n = name("a:");
    ResolveContext rc(session, n.get(), nullptr);
    AsyncResolveHelper async(nullptr);
    EXPECT_EQ(Directory::resolveToObject(&rc, nullptr, nullptr, &async), 11);
    EXPECT_FALSE(async._pending);
    EXPECT_EQ(async._event, nullptr);
    session->_provider = &root;
}

TEST_F(ResolveTest, AStepRunAgainBeforeItsAnswerIsNotAskedAgain) {
    // A pass for another reason (a woken execute, the timer): the step that
    // went out keeps waiting for its answer instead of going out twice.
    FakeNetProvider net("Hnet");
    session->_provider = &net;
    auto n = name("a:");
    ResolveContext rc(session, n.get(), nullptr);
    AsyncResolveHelper async(nullptr);
    ASSERT_EQ(Directory::resolveToObject(&rc, nullptr, nullptr, &async), 31);
    // Nothing has been answered between the two calls. The second sees the pending step in the
    // helper and returns 31 again without sending, so the fake still lists one request.
    ASSERT_EQ(Directory::resolveToObject(&rc, nullptr, nullptr, &async), 31);
    auto sent = net.sentResolves();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(async._pending);
    ASSERT_TRUE(FakeNetProvider::answerResolve(sent[0].eventId, "A"));
    EXPECT_EQ(Directory::resolveToObject(&rc, nullptr, nullptr, &async), 0);
    EXPECT_STREQ(rc._current->name, "A");
    EXPECT_EQ(rc._position, 1);
    session->_provider = &root;
}

TEST_F(ResolveTest, AnAnswerNobodyTakesIsFreedWhenTheStepIsReleased) {
    // Tells when it is freed.
    struct Tracked : DirectoryObject {
        // The flag belongs to the test and must outlive the object, since the destructor writes
        // through the pointer.
        explicit Tracked(bool* gone) : DirectoryObject("A", nullptr), gone(gone) {}
        ~Tracked() override { *gone = true; }
        bool* gone;
    };
    FakeNetProvider net("Hnet");
    session->_provider = &net;
    auto n = name("a:/b:");
    ResolveContext rc(session, n.get(), nullptr);
    AsyncResolveHelper async(nullptr);
    ASSERT_EQ(Directory::resolveToObject(&rc, nullptr, nullptr, &async), 31);
    long long eventId = net.sentResolves().back().eventId;
    bool gone = false;
    // The answer is stored by hand rather than with answerResolve, because that makes its own
    // object from a name and could not deliver a Tracked one. The release below pairs with this
    // lookup.
    DelayedEvent* e = DelayedEvent::lockById(eventId);
    ASSERT_NE(e, nullptr);
    e->setValue(new Tracked(&gone));
    e->release();
    // The execute retires (timed out, say) before its next pass.
    async.release();
    EXPECT_TRUE(gone) << "the answer leaked with its event";
    EXPECT_EQ(DelayedEvent::lockById(eventId), nullptr) << "a later answer could still be stored";
    session->_provider = &root;
}

TEST_F(ResolveTest, TheTraceNamesEachStepsObjectByNameAndId) {
    connfix::LogCapture capture(-1);
    // The flag is shared by all sessions, so it is switched off again before the checks to keep
    // later tests from tracing.
    Directory::_debug = true;
    {
        auto n = name("a:/b:");
        ResolveContext rc(session, n.get(), nullptr);
        EXPECT_EQ(Directory::resolveToObject(&rc, nullptr, nullptr, nullptr), 0);
    }
    Directory::_debug = false;
    // Each line is looked up separately in the captured log, so the test pins the wording but not
    // the order.
    const char* lines[] = {
        "Dir::resolveToDomain(), starting from:",
        "    This is a relative reference (no /).",
        "                 Name: a:/b:",
        "            resolving: 1 of 2",
        "    resolves to: a|(nil)",  // the id, not the object's address
        "    resolves to: b|(nil)",
    };
    for (const char* line : lines) EXPECT_TRUE(capture.contains(line)) << line;
}

TEST_F(ResolveTest, ResolveForSearchStopsBeforeTheLastComponent) {
    // With a single component there is nothing before the last one: no provider is asked, the
    // position stays 0 and the current object is the starting root.
    auto one = name("a:");
    ResolveContext rc1(session, one.get(), nullptr);
    EXPECT_EQ(Directory::resolveForSearch(&rc1, nullptr, nullptr), 0);
    EXPECT_TRUE(root.asked.empty());
    EXPECT_EQ(rc1._position, 0);
    EXPECT_STREQ(rc1._current->name, "Droot");

    // Of three components a and b are resolved and c is left for the search, so the walk ends at
    // position 2 on "b".
    auto three = name("/a:/b:/c:");
    ResolveContext rc3(session, three.get(), nullptr);
    EXPECT_EQ(Directory::resolveForSearch(&rc3, nullptr, nullptr), 0);
    EXPECT_EQ(root.asked, (std::vector<std::string>{"Droot|none>a", "a|none>b"}));
    EXPECT_EQ(rc3._position, 2);
    EXPECT_STREQ(rc3._current->name, "b");

    // A component before the last still has to exist, so the failed step ends the search walk with
    // 15.
    auto gone = name("missing:/c:");
    ResolveContext rcm(session, gone.get(), nullptr);
    EXPECT_EQ(Directory::resolveForSearch(&rcm, nullptr, nullptr), 15);
}

TEST_F(ResolveTest, OnlyALocalProviderCanSwitchTheWalkIntoARegisteredProvider) {
    // Registered as "other", it is reached through an object named "Dother": the "D" is put in
    // front of the registered name.
    Registry::registerObject("other", &other);
    // A local provider hands the walk over.
    root.onResolve = [](const Endpoint*, DirectoryObject*, DirNameEntry*, DirectoryObject*& out) {
        out = new DirectoryObject("Dother", nullptr);
        return 0;
    };
    {
        auto n = name("a:/b:");
        ResolveContext rc(session, n.get(), nullptr);
        EXPECT_EQ(Directory::resolveToObject(&rc, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(other.asked, std::vector<std::string>{"Dother|none>b"});
        EXPECT_EQ(rc._spi, &other);
        // The switch moves the context's lock as well: other is held from here until the context
        // is destroyed, and root is let go.
        EXPECT_EQ(lockCount(&other), 1);
        EXPECT_EQ(lockCount(&root), 0);
    }
    EXPECT_EQ(lockCount(&other), 0);
    other.asked.clear();

    // A network provider's answer never does, asked either way.
    FakeNetProvider net("Hnet");
    session->_provider = &net;
    {
        auto n = name("a:/b:");
        ResolveContext rc(session, n.get(), nullptr);
        AsyncResolveHelper async(nullptr);
        ASSERT_EQ(Directory::resolveToObject(&rc, nullptr, nullptr, &async), 31);
        // The same answer that switched the walk above is now an ordinary object: the provider
        // stays net, and "b" is sent there with "Dother" as its parent.
        ASSERT_TRUE(FakeNetProvider::answerResolve(net.sentResolves().back().eventId, "Dother"));
        ASSERT_EQ(Directory::resolveToObject(&rc, nullptr, nullptr, &async), 31);
        EXPECT_EQ(rc._spi, &net);
        auto sent = net.sentResolves();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].parent, "Dother");
        ASSERT_TRUE(FakeNetProvider::answerResolve(sent[1].eventId, "B"));
        EXPECT_EQ(Directory::resolveToObject(&rc, nullptr, nullptr, &async), 0);
    }
    // Covers the synchronous path, where the object comes back from resolve itself instead of
    // through an event. Two calls mean both components were asked here.
    SyncNet sync;
    session->_provider = &sync;
    {
        auto n = name("Dother:/b:");
        ResolveContext rc(session, n.get(), nullptr);
        EXPECT_EQ(Directory::resolveToObject(&rc, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(sync.calls, 2);
        EXPECT_EQ(rc._spi, &sync);
    }
    EXPECT_TRUE(other.asked.empty()) << "the registered provider was never asked";
    session->_provider = &root;
}

TEST_F(ResolveTest, TheSweepNeverDeletesAProviderAResolutionHolds) {
    auto n = name("//domain:name=x");
    auto rc = std::make_unique<ResolveContext>(session, n.get(), nullptr);
    // A domain name with nothing after it needs no round trip, so this returns 0 without a helper,
    // and the context now holds the provider.
    ASSERT_EQ(Directory::resolveToObject(rc.get(), nullptr, nullptr, nullptr), 0);
    FakeNetProvider* dx = fakenet::madeSoFar().at(0).provider;
    dx->idle = true;
    // Deletion takes two sweeps, one to mark and a later one to delete. Running both while the
    // lock is held shows that the provider is not even marked.
    Directory::testIdleProviders();
    Directory::testIdleProviders();
    ASSERT_EQ(listKeys(), std::vector<std::string>{"Dx"});
    EXPECT_FALSE(marked(dx));
    EXPECT_EQ(lockCount(dx), 1);
    // Opening it again while it is in use takes it: it is not marked.
    {
        ResolveContext again(session, n.get(), nullptr);
        ASSERT_EQ(Directory::resolveToObject(&again, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(again._spi, dx);
        EXPECT_EQ(lockCount(dx), 2);
    }
    // With the last lock gone, the same idle provider is marked by the next sweep; it is still
    // open at that point, so dx can be read.
    rc.reset();
    EXPECT_EQ(lockCount(dx), 0);
    Directory::testIdleProviders();
    EXPECT_TRUE(marked(dx));
    // A marked provider is not taken again: a new one is opened beside it.
    {
        ResolveContext fresh(session, n.get(), nullptr);
        ASSERT_EQ(Directory::resolveToObject(&fresh, nullptr, nullptr, nullptr), 0);
        EXPECT_NE(fresh._spi, dx);
        EXPECT_EQ(fakenet::madeSoFar().size(), 2u);
        // This second sweep deletes the marked provider, so dx must not be used from here on. The
        // one key left belongs to the new provider, which fresh still holds.
        Directory::testIdleProviders();
        EXPECT_EQ(listKeys(), std::vector<std::string>{"Dx"}) << "the marked one went";
    }
}

}  // namespace
