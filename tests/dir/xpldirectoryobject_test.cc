// The directory object scripts get for a search result: its name, the
// attributes and access list it hands out once before fetching them, and
// member calls that become executes on its name.

#include "dir/xpldirectoryobject.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/execdirthread.h"
#include "dir/futureresult.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "tests/dir/fakenet.h"
#include "tests/dir/spifixture.h"

namespace {

using fakenet::LocalProvider;
using spifix::text;

// Parses `t` into a name the caller owns. A failed parse is recorded with its status and still
// returns null, since an ASSERT cannot be used in a function that returns a value.
std::unique_ptr<DirName> nameOf(const char* t) {
    int status = 0;
    std::unique_ptr<DirName> name(DirName::createFromString(t, &status));
    EXPECT_NE(name, nullptr) << t << ": " << status;
    return name;
}

// A local provider whose objects are named by their components' name
// attribute.
struct NamingProvider : LocalProvider {
    // The resolved object carries the component's name attribute, so a callback can log which
    // object it was called for: the component host:name="h" gives an object named "h".
    NamingProvider() {
        onResolve = [](const Endpoint*, DirectoryObject*, DirNameEntry* component,
                       DirectoryObject*& out) {
            const char* n = component->getStringAttributeValue("name");
            // A component without a name attribute gives an object with an empty name instead of
            // handing a null pointer on.
            out = new DirectoryObject(n != nullptr ? n : "", nullptr);
            return 0;
        };
    }
};

struct Session {
    Directory d;
    // Puts the provider straight into the directory as a plain pointer. The tests declare the
    // provider before the session, so it is destroyed after it.
    explicit Session(DirectorySPI* provider) { d._provider = provider; }
};

TEST(XplDirectoryObjectTest, NameDropsTheLastTwoSearchedComponentsThenAddsTheEntry) {
    struct Case {
        const char* searched;
        const char* want;
    };
    // Three components a, b, c lose b and c and gain host, which gives a/host; four lose the last
    // two and keep a and b. A name with fewer than two components just becomes empty before the
    // entry is added. The start of the name (one slash, two, or none) survives the drop.
    const Case cases[] = {
        {"/a:name=\"1\"/b:name=\"2\"/c:name=\"3\"", "/a:name=\"1\"/host:name=\"h\""},
        {"//domain:name=\"d\"/b:name=\"2\"", "//host:name=\"h\""},
        {"/a:name=\"1\"", "/host:name=\"h\""},
        {"a:name=\"1\"/b:name=\"2\"/c:name=\"3\"/d:name=\"4\"",
         "a:name=\"1\"/b:name=\"2\"/host:name=\"h\""},
    };
    DirNameEntry entry("host", "name", "h");
    for (const Case& c : cases) {
        auto searched = nameOf(c.searched);
        // Building the name needs no directory, attributes or access list, so all three are null
        // here.
        XplDirectoryObject o(nullptr, searched.get(), &entry, nullptr, nullptr);
        EXPECT_EQ(text(o.getName()), c.want) << c.searched;
    }
    // The name form copies the name as it is.
    auto plain = nameOf("/a:name=\"1\"/b:name=\"2\"");
    XplDirectoryObject named(nullptr, plain.get());
    EXPECT_EQ(text(named.getName()), text(plain.get()));
    // Equal text at another address: the object holds its own copy, not the pointer it was given.
    EXPECT_NE(named.getName(), plain.get());
}

TEST(XplDirectoryObjectTest, AttributesAndAclAreHandedOutOnceThenFetched) {
    NamingProvider provider;
    std::vector<std::string> fetched;
    // Each callback logs the object it was asked about and gives a value that differs from the
    // held one, so the steps below can tell a handed-out copy from a fetch.
    provider.onGetAttributes = [&](DirectoryObject* o, Attributes*& out) {
        fetched.push_back(std::string("attributes ") + o->name);
        out = new Attributes();
        out->setAttribute("os", "fetched", 0);
        return 0;
    };
    provider.onGetAcl = [&](DirectoryObject* o, Acl*& out) {
        fetched.push_back(std::string("acl ") + o->name);
        out = new Acl("fetched`acl");
        return 0;
    };
    Session s(&provider);
    // The last two components, x and the host pattern, are dropped, which leaves g; with the entry
    // added the object's name is /g:name="g"/host:name="h".
    auto searched = nameOf("/g:name=\"g\"/x:name=\"x\"/host:name=<.*>");
    DirNameEntry entry("host", "name", "h");
    Attributes attributes;
    attributes.setAttribute("os", "held", 0);
    Acl acl("held`acl");
    XplDirectoryObject o(&s.d, searched.get(), &entry, &attributes, &acl);

    struct Step {
        const char* member;
        std::string want;
    };
    // The order matters: the first call for a member uses up the held value and the second has to
    // fetch. The third step still gets the held access list, so handing out the attributes does
    // not use up the list.
    const Step steps[] = {{"getAttributes", "held"},
                          {"getAttributes", "fetched"},
                          {"getAcl", "held`acl"},
                          {"getAcl", "fetched`acl"}};
    for (const Step& st : steps) {
        Any* result = nullptr;
        ASSERT_EQ(o.callMemberFn(nullptr, &result, &o, st.member, nullptr), 0) << st.member;
        // The caller owns the returned value; this frees it at the end of the step, also when a
        // check below leaves the test early.
        std::unique_ptr<Any> owned(result);
        ASSERT_NE(result, nullptr);
        ASSERT_EQ(result->getType(), Any::kReference);
        // A borrowed pointer to what the value refers to, used only while `owned` is alive.
        Translatable* t = result->getRef()->get();
        if (auto* a = dynamic_cast<Attributes*>(t))
            EXPECT_EQ(std::string(a->getStringAttribute("os")), st.want) << st.member;
        else if (auto* l = dynamic_cast<Acl*>(t))
            EXPECT_EQ(std::string(l->getText()), st.want) << st.member;
        else
            ADD_FAILURE() << st.member << " gave another object";
    }
    // Fetched for the object's own name: the searched name's first component
    // and the entry.
    EXPECT_EQ(fetched, (std::vector<std::string>{"attributes h", "acl h"}));
    // The originals were copied, not taken.
    EXPECT_STREQ(attributes.getStringAttribute("os"), "held");

    // A failed fetch is its status and no result.
    provider.onGetAttributes = [](DirectoryObject*, Attributes*& out) {
        // The provider fails although it has already set an object. That object must not reach the
        // caller, so both the member call and the direct getAttributes are checked for a null
        // result.
        out = new Attributes();
        return 23;
    };
    Any* result = nullptr;
    EXPECT_EQ(o.callMemberFn(nullptr, &result, &o, "getAttributes", nullptr), 23);
    EXPECT_EQ(result, nullptr);
    Attributes* direct = nullptr;
    EXPECT_EQ(o.getAttributes(&direct), 23);
    EXPECT_EQ(direct, nullptr);
}

// A member call waits for its execute to complete. Made on the exec-dir thread itself it returns
// 34 at once, gives no result and does not ask the provider.
TEST(XplDirectoryObjectTest, AMemberCallOnTheExecDirThreadIsRefused) {
    NamingProvider provider;
    int executes = 0;
    provider.onExecute = [&](DirectoryObject*, const char*, Any**, FutureResult*) {
        return ++executes, 0;
    };
    Session s(&provider);
    auto name = nameOf("/host:name=\"h\"");
    XplDirectoryObject o(&s.d, name.get());
    ExecDirThread::ensureStarted(false);

    // Carries a lambda to the exec-dir thread. The test hands the op over with post and does not
    // delete it.
    struct Call : ExecDirOp {
        std::function<void()> fn;
        void run() override { fn(); }
    };
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    int status = -1;
    Any* result = nullptr;
    auto* op = new Call;
    op->fn = [&] {
        // The call is made without holding `m`; its status is then published under the lock
        // together with `ran`, so the waiting test thread sees both or neither.
        int rv = o.callMemberFn(nullptr, &result, &o, "reboot", nullptr);
        std::lock_guard<std::mutex> g(m);
        status = rv;
        ran = true;
        cv.notify_all();
    };
    ASSERT_TRUE(ExecDirThread::post(&ExecDirThread::_executeOpTarget, op));
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return ran; }));
    }
    // Stopping the thread before the checks also ends the op's use of the locals it captured by
    // reference.
    ExecDirThread::stopAndJoin();
    EXPECT_EQ(status, 34);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(executes, 0);
}

TEST(XplDirectoryObjectTest, OtherMembersAreExecutedOnTheNameAndWaitedFor) {
    Directory::init();
    NamingProvider provider;
    std::vector<std::string> asked;
    std::vector<std::thread> later;
    provider.onExecute = [&](DirectoryObject* o, const char* op, Any** args, FutureResult* r) {
        std::string call = std::string(o->name) + "." + op;
        // The argument array ends with a null entry and may itself be null, as in the calls below
        // that pass no arguments. String arguments are logged with their quotes.
        for (Any** a = args; a && *a; a++) call += " " + text(*a);
        asked.push_back(call);
        if (strcmp(op, "load") == 0) {
            // Completed from another thread after the call has begun to wait.
            r->addLock();
            // The lock on `r` is taken before this thread exists and dropped as its last step, so
            // the thread can finish with `r` even if the waiting call returns first.
            later.emplace_back([r] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // The result is stored under the wait lock and before makeComplete, so a waiter
                // that is woken finds it in place.
                r->_waitBlock.lock();
                r->_result = new Any(7);
                r->_waitBlock.unlock();
                r->makeComplete();
                r->removeLock();
            });
            return 0;
        }
        if (strcmp(op, "uptime") != 0) return 53;  // a member this provider does not know
        // Completed before the provider returns, so this member covers a call whose result is
        // ready without a wait; "load" covers the one that has to wait.
        r->_result = new Any(42);
        r->makeComplete();
        return 0;
    };
    Session s(&provider);
    auto name = nameOf("/g:name=\"g\"/host:name=\"h\"");
    XplDirectoryObject o(&s.d, name.get());
    ExecDirThread::ensureStarted(false);

    Any* result = nullptr;
    // The provider's nonzero status becomes the return value of the call, and the result stays
    // null.
    EXPECT_EQ(o.callMemberFn(nullptr, &result, &o, "frobnicate", nullptr), 53);
    EXPECT_EQ(result, nullptr);

    Any arg("now");
    Any* args[] = {&arg, nullptr};
    ASSERT_EQ(o.callMemberFn(nullptr, &result, &o, "uptime", args), 0);
    std::unique_ptr<Any> owned(result);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->getType(), Any::kInt32);
    EXPECT_EQ(result->getInt32(), 42);

    Any* slow = nullptr;
    ASSERT_EQ(o.callMemberFn(nullptr, &slow, &o, "load", nullptr), 0);
    std::unique_ptr<Any> ownedSlow(slow);
    ASSERT_NE(slow, nullptr);
    ASSERT_EQ(slow->getType(), Any::kInt32);
    EXPECT_EQ(slow->getInt32(), 7);
    // A thread that is still joinable when the vector is destroyed would terminate the process.
    for (auto& t : later) t.join();
    EXPECT_EQ(asked, (std::vector<std::string>{"h.frobnicate", "h.uptime \"now\"", "h.load"}));
    ExecDirThread::stopAndJoin();
}

}  // namespace
