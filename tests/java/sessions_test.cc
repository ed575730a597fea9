// Java sessions over native ones: the session natives without a session, the
// arguments an execute hands the provider, search attribute lists, listener
// proxies and their deliveries on the helper thread, the future-result
// natives, the command runner, and a whole Java program that logs in to the
// test login server, executes remotely and is told on the helper thread.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "coms/message.h"
#include "coms/principal.h"
#include "coms/velevent.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/dirmessages.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "java/deliveries.h"
#include "java/hostentry.h"
#include "java/javaspi.h"
#include "java/sessions.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "object/registry.h"
#include "tests/java/jvmfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/loginserver.h"

namespace {

using jvmtest::str;
using jvmtest::takeException;

// Counts occurrences that do not overlap, because each search resumes after the whole match: "aa"
// is found twice in "aaaa". The needle must not be empty, since the step forward is its length and
// a step of zero would never end.
int count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

// One argument as the provider saw it: "<tag>:<value>".
std::string describe(const Any* a) {
    // A null pointer is not the same as an Any that holds null: the first gives "end", the second
    // "1:null". The tests depend on that difference to see whether a null argument kept its slot.
    if (a == nullptr) return "end";
    switch (a->getType()) {
        case Any::kNull:
            return "1:null";
        case Any::kInt32:
            return "3:" + std::to_string(a->getInt32());
        case Any::kInt64:
            return "4:" + std::to_string(a->getInt64());
        case Any::kString:
            // A string Any may hold a null pointer, which must not reach std::string's
            // constructor.
            return std::string("7:") + (a->getString() ? a->getString() : "(null)");
        default:
            // Other types show just their tag number, for example "9:?" for a type numbered 9, so
            // an unexpected type still shows up in a failed comparison.
            return std::to_string(a->getType()) + ":?";
    }
}

// A local provider that records what reaches it.
class RecordingProvider : public DirectorySPI {
  public:
    // Whatever the name, it resolves to a new object with status 0, so no lookup fails on the
    // provider's side.
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, DirNameEntry*,
                DirectoryObject*& result) override {
        result = new DirectoryObject("obj", nullptr);
        return 0;
    }
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, DirNameEntry*,
               const char* attributeList, DirectoryEnumeration*) override {
        std::lock_guard<std::mutex> g(mutex);
        // A null list is written down as "(null)" and an empty one as "", so the search test can
        // tell which of the two arrived.
        searches.push_back(attributeList ? attributeList : "(null)");
        return 0;
    }
    int execute(const Principal* principal, DirectoryObject*, const char* operation,
                Any** arguments, FutureResult* result) override {
        std::string op = operation;
        // Answers with the principal the call was made under, which is how the substitution test
        // sees whom the calling thread acts as.
        if (op == "who") {
            const char* s = principal ? principal->getPrincipalString() : nullptr;
            result->_result = new Any(s ? s : "(none)");
            result->makeComplete();
            return 0;
        }
        // Leaves the execute running: the result is handed back with status 0 but never completed
        // here, so a deadline can expire on it.
        if (op == "hold") {
            // The extra lock is taken before the pointer is published in held, so a test that sees
            // the pointer knows the result cannot be freed under it. TearDown gives this lock
            // back.
            result->addLock();
            held = result;
            return 0;
        }
        std::string seen;
        int n = 0;
        // The arguments end at the first null pointer, so a Java null has to arrive as an Any of
        // type kNull. With (1, null, 3) the loop runs three times and builds "3:1 1:null 3:3"; a
        // bare null pointer in the middle would stop it after one.
        for (; arguments && arguments[n]; ++n) seen += (n ? " " : "") + describe(arguments[n]);
        {
            // The call is recorded before the result completes below. A caller that has been told
            // the result can therefore take the record at once, without waiting. The inner scope
            // drops the mutex before makeComplete runs.
            std::lock_guard<std::mutex> g(mutex);
            executes.push_back(op + "(" + seen + ")");
        }
        // The answer is the number of arguments seen, which Java reports as "value:3" for three of
        // them.
        result->_result = new Any(n);
        result->makeComplete();
        return 0;
    }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*& result) override {
        result = nullptr;
        // Null with status 0 means "no attributes" and is not an error; Java gets null for it, not
        // an exception.
        if (!withData) return 0;
        result = new Attributes();
        result->setAttribute("first", "1", 0);
        result->setAttribute("second", "2", 0);
        return 0;
    }
    int getAcl(const Principal*, DirectoryObject*, Acl*& result) override {
        // Without data the status is 23, which the Java caller receives as
        // PermissionDeniedException.
        result = withData ? new Acl("acl-text") : nullptr;
        return withData ? 0 : 23;
    }
    bool isIdle() override { return false; }

    // Takes the records and empties the list under one lock, so every case of a table test sees
    // what its own call caused and nothing from the case before.
    std::vector<std::string> takeExecutes() {
        std::lock_guard<std::mutex> g(mutex);
        return std::exchange(executes, {});
    }
    std::vector<std::string> takeSearches() {
        std::lock_guard<std::mutex> g(mutex);
        return std::exchange(searches, {});
    }

    std::mutex mutex;
    std::vector<std::string> executes, searches;
    // Written on the thread that runs the execute and polled by the test thread, hence atomic.
    // TearDown exchanges it for null so that the lock behind it is given back once.
    std::atomic<FutureResult*> held{nullptr};
    // Chooses between the empty and the filled answers of getAttributes and getAcl. It is a plain
    // bool: tests set it between calls, not while one is running.
    bool withData = false;
};

// Fixture for tests that drive the Java session classes through JNI. Several helpers first check
// that no exception is pending, because most JNI functions may not be called while one is. An
// exception thrown by the method they call is left pending, and the test then reads it with
// takeException or fails on it in the next helper.
class SessionsTest : public jvmtest::JvmFixture {
  protected:
    void SetUp() override {
        JvmFixture::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so it has to be
        // looked for here before the virtual machine is used.
        if (HasFatalFailure()) return;
        jvmtest::ignoreSigpipe();
        Directory::init();
        programs_ = jvmtest::loadClass(e_, "jtest.sessions.Programs");
        ASSERT_NE(programs_, nullptr) << takeException(e_);
    }
    void TearDown() override {
        // Gives back the lock that a "hold" execute took, also when the test stopped early. The
        // exchange leaves null behind, so it cannot be given back twice.
        if (FutureResult* h = provider_.held.exchange(nullptr)) h->removeLock();
        // Clock offset and time scale are not members of the fixture, so a changed value would
        // last into the tests that follow. They are put back after every test, whether or not it
        // touched them.
        setDirClockOffsetMs(0);
        setDirTimeScale(1);
        JvmFixture::TearDown();
    }

    // A Java session over the server's own session of provider_.
    jobject serverSession() {
        static std::atomic<bool> made{false};
        // The exchange returns the old value, so the principal factory is installed by the first
        // call in the process and left alone by later ones.
        if (!made.exchange(true))
            _makeServerPrincipal = [] { return new Principal("1,`server,t`server@prod,t`", "d", "s", 0); };
        const certs::Pair& leaf = certs::get().leaf;
        // Adds one reference each to the certificate and the key for the service, on top of those
        // the shared fixture pair holds.
        X509_up_ref(leaf.cert);
        EVP_PKEY_up_ref(leaf.key);
        int status = 0;
        Directory* d =
            Directory::startServerDirectoryService(&provider_, leaf.cert, leaf.key, nullptr, &status);
        EXPECT_NE(d, nullptr) << status;
        // Wraps only a session that was really started. With no session the result is null, and
        // the callers' ASSERT_NE ends the test there.
        jobject o = d ? wrapSession(e_, d) : nullptr;
        EXPECT_NE(o, nullptr) << takeException(e_);
        return o;
    }

    // A static method of Programs returning a String.
    template <class... A>
    std::string call(const char* name, const char* sig, A... args) {
        jmethodID m = e_->GetStaticMethodID(programs_, name, sig);
        // A failed lookup leaves NoSuchMethodError pending. Taking it here clears it, so the next
        // JNI call is allowed, and puts the reason into the compared text.
        if (!m) return "no method " + std::string(name) + ": " + takeException(e_);
        jobject r = e_->CallStaticObjectMethod(programs_, m, args...);
        // The exception is taken before the returned reference is used, because reading the string
        // needs further JNI calls. It comes back as text, so a failed comparison shows what was
        // thrown.
        std::string pending = takeException(e_);
        if (!pending.empty()) return "exception: " + pending;
        return str(e_, r);
    }

    // The product's Java log lines from now on (the deliveries report there).
    void captureJavaLog() {
        jvmtest::expectNoException(e_);
        e_->CallStaticVoidMethod(programs_, e_->GetStaticMethodID(programs_, "captureLog", "()V"));
        ASSERT_EQ(takeException(e_), "");
    }
    int javaLogged(const char* text) {
        jmethodID m = e_->GetStaticMethodID(programs_, "logged", "(Ljava/lang/String;)I");
        return e_->CallStaticIntMethod(programs_, m, newJString(e_, text));
    }

    // The arguments pass through C varargs, where nothing converts them to the Java parameter
    // types. A Java long must therefore be given as a jlong, as the tests do with static_cast.
    // What the method throws stays pending for the caller to check.
    void callVoid(jobject o, const char* name, const char* sig, ...) {
        jvmtest::expectNoException(e_);
        jclass c = e_->GetObjectClass(o);
        jmethodID m = e_->GetMethodID(c, name, sig);
        // This ASSERT returns from the helper only; the calling test goes on with the failure
        // recorded.
        ASSERT_NE(m, nullptr) << name;
        va_list ap;
        va_start(ap, sig);
        e_->CallVoidMethodV(o, m, ap);
        va_end(ap);
    }

    jobjectArray strings(std::initializer_list<const char*> texts) {
        jclass sc = e_->FindClass("java/lang/String");
        jobjectArray a = e_->NewObjectArray(static_cast<jsize>(texts.size()), sc, nullptr);
        jsize i = 0;
        // A null text becomes a null element rather than an empty string, which is what the "a
        // null element" search case needs.
        for (const char* t : texts) e_->SetObjectArrayElement(a, i++, t ? newJString(e_, t) : nullptr);
        return a;
    }

    jobject boxed(int v) {
        jvmtest::expectNoException(e_);
        jclass c = e_->FindClass("java/lang/Integer");
        // Boxes through Integer.valueOf, since a Java Object[] cannot hold a plain int.
        jobject r = e_->CallStaticObjectMethod(
            c, e_->GetStaticMethodID(c, "valueOf", "(I)Ljava/lang/Integer;"), v);
        jvmtest::expectNoException(e_);
        return r;
    }
    jobject boxedLong(long long v) {
        jclass c = e_->FindClass("java/lang/Long");
        jobject r = e_->CallStaticObjectMethod(
            c, e_->GetStaticMethodID(c, "valueOf", "(J)Ljava/lang/Long;"), static_cast<jlong>(v));
        jvmtest::expectNoException(e_);
        return r;
    }
    // Null items are stored as null elements and keep their index, so {1, null, 3} makes an array
    // of length three.
    jobjectArray objects(std::initializer_list<jobject> items) {
        jvmtest::expectNoException(e_);
        jclass oc = e_->FindClass("java/lang/Object");
        jobjectArray a = e_->NewObjectArray(static_cast<jsize>(items.size()), oc, nullptr);
        jsize i = 0;
        for (jobject o : items) e_->SetObjectArrayElement(a, i++, o);
        return a;
    }

    // For methods without parameters that return a reference. The signature must be the full JNI
    // one, because the lookup matches the return type as well as the name.
    jobject object(jobject o, const char* name, const char* sig) {
        jvmtest::expectNoException(e_);
        return e_->CallObjectMethod(o, e_->GetMethodID(e_->GetObjectClass(o), name, sig));
    }
    bool flag(jobject o, const char* name) {
        jvmtest::expectNoException(e_);
        return e_->CallBooleanMethod(o, e_->GetMethodID(e_->GetObjectClass(o), name, "()Z"));
    }
    std::string className(jobject o) {
        if (!o) return "(null)";
        jvmtest::expectNoException(e_);
        // The object's class is itself a Java object, whose getName gives the dotted name, such as
        // "java.lang.Integer".
        jobject c = e_->GetObjectClass(o);
        return str(e_, object(c, "getName", "()Ljava/lang/String;"));
    }

    // Outlives every session and helper of the process: the exec-dir thread
    // still reaches a provider after its execute's test has ended.
    RecordingProvider& provider_ = *new RecordingProvider;
    jclass programs_ = nullptr;
};

constexpr const char* kExecuteSig =
    "(Lcom/quen/vantrel/DirectoryImpl;Ljava/lang/String;[Ljava/lang/Object;)Ljava/lang/String;";

TEST_F(SessionsTest, WithoutASessionTheSessionNativesThrowNoLogin) {
    // The log is emptied first so that the counts below belong to this test alone.
    jvmtest::truncateLog();
    EXPECT_EQ(call("noLogin", "()Ljava/lang/String;"),
              "search=NoLoginException searchNullName=NoLoginException "
              "getAttributes=NoLoginException execute=NoLoginException getAcl=NoLoginException "
              "addListener=NoLoginException substituteUser=NoLoginException "
              "revertUser=NoLoginException list=NoLoginException relogin=NoLoginException "
              "getLoginPrincipal=null removeListener=ok logout=ok");
    std::string log = jvmtest::readLog();
    // Ten of the calls above end in NoLoginException, and each of them logs its status 96 once.
    // The remaining three, getLoginPrincipal, removeListener and logout, answer without an
    // exception and so add no such line.
    EXPECT_EQ(count(log, "Java: makeDirectoryException: Error code: 96"), 10) << log;
    // A logout is logged even when there is no session to end.
    EXPECT_EQ(count(log, "Directory.logout"), 1) << log;
}

TEST_F(SessionsTest, LogoutDetachesTheSessionAndASecondLogoutOnlyLogs) {
    jobject d = serverSession();
    ASSERT_NE(d, nullptr);
    jvmtest::truncateLog();
    callVoid(d, "logout", "()V");
    jvmtest::expectNoException(e_);
    // The first logout has already cleared the link from the Java object to its native session, so
    // the second finds nothing to end.
    EXPECT_EQ(sessionOf(e_, d), nullptr);
    callVoid(d, "logout", "()V");
    EXPECT_EQ(takeException(e_), "");
    EXPECT_EQ(count(jvmtest::readLog(), "Directory.logout"), 2);
    // The Java object now takes the no-session path.
    EXPECT_EQ(call("execute", kExecuteSig, d, newJString(e_, "op"), nullptr),
              "threw:NoLoginException");
    // The refusal comes before the provider: the execute was turned down without being handed on.
    EXPECT_TRUE(provider_.takeExecutes().empty());
}

// A null argument is a null value in its slot: the arguments after it reach
// the provider too.
TEST_F(SessionsTest, ExecuteHandsEveryArgumentOnInItsSlot) {
    jobject d = serverSession();
    ASSERT_NE(d, nullptr);
    struct Case {
        const char* what;
        // A function rather than a ready array, so each array is built just before its own call.
        // The conversion case runs JNI lookups of its own that belong to that case alone.
        std::function<jobjectArray()> args;
        std::string outcome, seen;
    };
    // The outcome "value:N" is the provider's own count, and seen is its record in describe's
    // form. For (1, null, 3) both must agree: "value:3" and three entries. If the null ended the
    // list, the outcome would be "value:1" and the 3 would be lost. An empty seen means that the
    // provider must not be called.
    std::vector<Case> cases = {
        {"no array", [] { return nullptr; }, "value:0", "op()"},
        {"(1, null, 3)", [&] { return objects({boxed(1), nullptr, boxed(3)}); }, "value:3",
         "op(3:1 1:null 3:3)"},
        {"a trailing null", [&] { return objects({boxed(1), nullptr}); }, "value:2",
         "op(3:1 1:null)"},
        {"text and int64", [&] { return objects({newJString(e_, "x"), boxedLong(1LL << 40)}); },
         "value:2", "op(7:x 4:1099511627776)"},
        {"an unconvertible object",
         [&] {
             jclass t = e_->FindClass("java/lang/Thread");
             jvmtest::expectNoException(e_);
             // The first argument converts and the second does not. One bad argument therefore
             // fails the whole call, rather than sending a shorter list.
             return objects({boxed(1), e_->AllocObject(t)});
         },
         "threw:DirectoryIOException", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call("execute", kExecuteSig, d, newJString(e_, "op"), c.args()), c.outcome)
            << c.what;
        // Needs no wait: the call above returns the result's value, and the provider records the
        // arguments before it completes that result.
        std::vector<std::string> seen = provider_.takeExecutes();
        if (c.seen.empty())
            EXPECT_TRUE(seen.empty()) << c.what << ": " << (seen.empty() ? "" : seen[0]);
        else
            EXPECT_EQ(seen, std::vector<std::string>{c.seen}) << c.what;
    }
    callVoid(d, "logout", "()V");
}

TEST_F(SessionsTest, SearchAsksForTheNamesJoinedByCommas) {
    jobject d = serverSession();
    ASSERT_NE(d, nullptr);
    // One name of 4000 bytes fits within the 4095 limit by itself. The last case joins 4000 + 1 +
    // 1 + 1 + 4000 = 8003 bytes, so it is the joined length that goes over.
    std::string longName(4000, 'n');
    struct Case {
        const char* what;
        jobjectArray attributes;
        bool nullName;
        // For asked, "-" means that the provider must not be reached, while "" means that it was
        // reached with an empty list.
        std::string outcome, asked;
    };
    // An empty array and no array at all both reach the provider as "", not as a null list. The
    // last three cases are refused before the provider sees anything, which includes the null
    // element that follows a good name: "a" is not searched for alone.
    std::vector<Case> cases = {
        {"two names", strings({"alpha", "beta"}), false, "ok", "alpha,beta"},
        {"one name", strings({"x"}), false, "ok", "x"},
        {"an empty array", strings({}), false, "ok", ""},
        {"no array", nullptr, false, "ok", ""},
        {"a null name", strings({"a"}), true,
         "NotFoundException:Empty search or null directory name", "-"},
        {"a null element", strings({"a", nullptr}), false, "DirectoryException:Illegal Argument",
         "-"},
        {"past 4095 bytes", strings({longName.c_str(), "b", longName.c_str()}), false,
         "DirectoryException:Illegal Argument", "-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call("search", "(Lcom/quen/vantrel/DirectoryImpl;[Ljava/lang/String;Z)Ljava/lang/String;",
                       d, c.attributes, static_cast<jboolean>(c.nullName)),
                  c.outcome)
            << c.what;
        std::vector<std::string> asked = provider_.takeSearches();
        if (c.asked == "-")
            EXPECT_TRUE(asked.empty()) << c.what;
        else
            EXPECT_EQ(asked, std::vector<std::string>{c.asked}) << c.what;
    }
    callVoid(d, "logout", "()V");
}

TEST_F(SessionsTest, QueriesGiveJavaObjectsOrTheStatusException) {
    jobject d = serverSession();
    ASSERT_NE(d, nullptr);
    const char* sig = "(Lcom/quen/vantrel/DirectoryImpl;)Ljava/lang/String;";
    // No attributes and status 0 is null; no access list is the status's
    // exception; an empty list is still an enumeration.
    EXPECT_EQ(call("queries", sig, d),
              "attributes=null acl=PermissionDeniedException list=ok");
    // The same three queries again, now with data. The session is unchanged, so the difference in
    // the answers comes from the provider alone.
    provider_.withData = true;
    EXPECT_EQ(call("queries", sig, d),
              "attributes=first,second acl=acl-text list=ok");
    callVoid(d, "logout", "()V");
}

// substituteUser makes the calling thread act as the Java principal's
// native one until revertUser; a null principal changes nothing.
TEST_F(SessionsTest, SubstituteUserActsAsTheJavaPrincipalUntilReverted) {
    jobject d = serverSession();
    ASSERT_NE(d, nullptr);
    Principal other("1,`bob,t`bob@prod,t`", "d", "s", 3);
    jobject jp = makePrincipalShadow(e_, &other);
    ASSERT_NE(jp, nullptr) << takeException(e_);
    // Runs an execute whose answer is the principal string the provider was handed, so it shows
    // the identity in force on this thread at the moment of the call.
    auto who = [&] {
        jvmtest::expectNoException(e_);
        return call("execute", kExecuteSig, d, newJString(e_, "who"), nullptr);
    };
    // The session's own identity, kept as the value to return to after the null substitution and
    // after the revert.
    std::string server = who();
    EXPECT_NE(server.find("server"), std::string::npos) << server;
    const char* sig = "(Lcom/quen/vantrel/Principal;)V";
    callVoid(d, "substituteUser", sig, nullptr);
    EXPECT_EQ(who(), server);
    callVoid(d, "substituteUser", sig, jp);
    EXPECT_EQ(who(), "value:1,`bob,t`bob@prod,t`");
    callVoid(d, "revertUser", "()V");
    // The same text as before the substitution: the revert brings back the session's own identity
    // and does not leave the thread without one.
    EXPECT_EQ(who(), server);
    // The login principal is the session's own, never the substitute.
    callVoid(d, "substituteUser", sig, jp);
    // Asked for while bob is substituted on this thread, which is the moment when the two
    // identities differ.
    jobject own = object(d, "getLoginPrincipal", "()Lcom/quen/vantrel/Principal;");
    ASSERT_NE(own, nullptr);
    char user[256] = {};
    jvmtest::expectNoException(e_);
    // Reads the login user from the native session directly, so the Java answer is compared with
    // the source and not with a copy of the test's own expectation.
    ASSERT_EQ(sessionOf(e_, d)->_principal.load()->getLoginUser(user, sizeof user), 0);
    EXPECT_EQ(str(e_, object(own, "getLoginUserS", "()Ljava/lang/String;")), user);
    EXPECT_NE(std::string(user), "bob");
    callVoid(d, "revertUser", "()V");
    EXPECT_EQ(takeException(e_), "");
    callVoid(d, "logout", "()V");
}

// A provider registered by name gives a change helper over itself; an
// unknown name or a null one gives null.
TEST_F(SessionsTest, GetChangeHelperWrapsTheNamedProvidersHelper) {
    jobject d = serverSession();
    ASSERT_NE(d, nullptr);
    Registry::registerObject("sessions-test-provider", &provider_);
    const char* sig = "(Ljava/lang/String;)Lcom/quen/vantrel/DirectoryChangeHelper;";
    jmethodID m = e_->GetMethodID(e_->GetObjectClass(d), "getChangeHelper", sig);
    jobject h = e_->CallObjectMethod(d, m, newJString(e_, "sessions-test-provider"));
    EXPECT_EQ(className(h), "com.quen.vantrel.DirectoryChangeHelper");
    // An unknown name gives null without an exception: the check on the next line would fail if
    // one were pending.
    EXPECT_EQ(e_->CallObjectMethod(d, m, newJString(e_, "no-such-provider")), nullptr);
    jvmtest::expectNoException(e_);
    EXPECT_EQ(e_->CallObjectMethod(d, m, nullptr), nullptr);
    // Taken out again, so that the name does not stay known to later tests in this process.
    Registry::unregisterObject(&provider_);
    EXPECT_EQ(takeException(e_), "");
    callVoid(d, "logout", "()V");
}

struct Federated {
    DirectorySPI* provider = nullptr;
    std::string name;
    bool flag = false;
};
// Lives at namespace scope because the hook is a plain function and can carry no state of its own.
Federated federated;
// The returned text is a string literal, so nobody has to free it. The name is copied into a
// std::string, and so may go away after the call.
const char* recordFederate(DirectorySPI* provider, const char* name, bool flag) {
    federated = {provider, name ? name : "(null)", flag};
    return "guid-of-provider";
}

TEST_F(SessionsTest, FederateHandsAJavaProviderToTheHook) {
    jobject d = serverSession();
    ASSERT_NE(d, nullptr);
    jclass pc = jvmtest::loadClass(e_, "jtest.spi.TestProvider");
    ASSERT_NE(pc, nullptr) << takeException(e_);
    jobject provider = e_->NewObject(pc, e_->GetMethodID(pc, "<init>", "()V"));
    ASSERT_NE(provider, nullptr) << takeException(e_);
    jmethodID fed = e_->GetMethodID(
        e_->GetObjectClass(d), "federate",
        "(Lcom/quen/vantrel/DirectorySPI;Ljava/lang/String;Z)Ljava/lang/String;");
    // The hook is a global, so its value is kept and put back once the calls are done.
    FederateProc saved = _federateProc;
    _federateProc = nullptr;
    // With no hook installed the answer is null, and the check two lines down shows that no
    // exception comes with it.
    EXPECT_EQ(e_->CallObjectMethod(d, fed, provider, newJString(e_, "p"), JNI_TRUE), nullptr);
    _federateProc = recordFederate;
    jvmtest::expectNoException(e_);
    // The hook is installed now, yet a null provider still gives null instead of the hook's text,
    // so the hook was not asked.
    EXPECT_EQ(e_->CallObjectMethod(d, fed, nullptr, newJString(e_, "p"), JNI_TRUE), nullptr);
    EXPECT_EQ(federated.provider, nullptr);
    jvmtest::expectNoException(e_);
    EXPECT_EQ(str(e_, e_->CallObjectMethod(d, fed, provider, newJString(e_, "p1"), JNI_TRUE)),
              "guid-of-provider");
    // Restored before the remaining checks, which read only what the hook recorded.
    _federateProc = saved;
    // What the hook received is a native DirectorySPI standing for the Java provider, so native
    // code can call it like any other.
    EXPECT_NE(federated.provider, nullptr);
    EXPECT_EQ(federated.name, "p1");
    EXPECT_TRUE(federated.flag);
    EXPECT_EQ(takeException(e_), "");
    callVoid(d, "logout", "()V");
}

// "__force_reset" completes at once, often before execute has bound its Java
// future: the delivery waits for the binding, so every listener is told,
// exactly once, on the helper thread.
TEST_F(SessionsTest, ACompletionBeforeTheBindingIsDeliveredAfterIt) {
    jobject d = serverSession();
    ASSERT_NE(d, nullptr);
    // Repeated 200 times because the order of completion and binding can change from one execute
    // to the next. All 200 have to be told, all on the helper thread, with none told twice.
    EXPECT_EQ(call("immediateCompletions", "(Lcom/quen/vantrel/DirectoryImpl;I)Ljava/lang/String;",
                   d, 200),
              "told=200 helper=200 extra=0");
    callVoid(d, "logout", "()V");
}

// Nothing native keeps a Java object reachable once it is done with it: a
// future closed while its execute still runs (never delivered, so its
// binding goes with the close) and a listener that was removed.
TEST_F(SessionsTest, ClosedFuturesAndRemovedListenersAreReleased) {
    jobject d = serverSession();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(call("closedBeforeCompletion", "(Lcom/quen/vantrel/DirectoryImpl;)Ljava/lang/String;",
                   d),
              "collected");
    EXPECT_EQ(call("removedListenerReleased", "(Lcom/quen/vantrel/DirectoryImpl;)Ljava/lang/String;",
                   d),
              "collected");
    callVoid(d, "logout", "()V");
}

// A result that completes while execute still holds the block (its Java
// future not yet bound) is told only once the binding is there.
TEST_F(SessionsTest, ADeliveryWaitsUnderTheBlockForTheBinding) {
    jclass rc = jvmtest::loadClass(e_, "jtest.sessions.Recorder");
    ASSERT_NE(rc, nullptr) << takeException(e_);
    jobject recorder = e_->NewObject(rc, e_->GetMethodID(rc, "<init>", "(Z)V"), JNI_FALSE);
    // Built with &_frw, as are the results in the next test, because the completion has to lead to
    // a delivery. The natives tests further down pass nullptr and only look at the state.
    auto* fr = new FutureResult(&_frw);
    jclass fc = e_->FindClass("com/quen/vantrel/FutureResult");
    jobject f = e_->NewObject(fc, e_->GetMethodID(fc, "<init>", "(J)V"),
                              static_cast<jlong>(reinterpret_cast<intptr_t>(fr)));
    callVoid(f, "setListener", "(Lcom/quen/vantrel/FutureResultListener;)V", recorder);
    // Held from before the completion until the binding is set, as an execute would hold it. If
    // the block were entered after makeComplete, the helper thread could get in first and the wait
    // under test might not happen.
    frBlock().enter();
    fr->_result = new Any(1);
    ASSERT_TRUE(fr->makeComplete());
    // Time for the helper thread to reach the binding.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    jvmtest::expectNoException(e_);
    // A global reference, because a local one is valid only on the thread that made it and the
    // delivery runs on another. It is written while the block is still held, so the helper thread
    // cannot see the block free and the binding missing.
    fr->_javaObject = e_->NewGlobalRef(f);
    frBlock().exit();
    jmethodID await = e_->GetMethodID(rc, "await", "(IJ)Z");
    // Waits for one delivery, for at most 20 seconds, so a lost delivery fails the test instead of
    // hanging it.
    EXPECT_TRUE(e_->CallBooleanMethod(recorder, await, 1, static_cast<jlong>(20000)));
    callVoid(f, "close", "()V");
    EXPECT_EQ(takeException(e_), "");
}

// A future closed after its result completed, while its delivery still
// waits behind another on the helper thread, is told nothing: its owner let
// it go. The delivery in progress meanwhile is told as ever.
TEST_F(SessionsTest, AFutureClosedBeforeItsQueuedDeliveryIsToldNothing) {
    jclass bc = jvmtest::loadClass(e_, "jtest.sessions.Blocker");
    ASSERT_NE(bc, nullptr) << takeException(e_);
    jclass rc = jvmtest::loadClass(e_, "jtest.sessions.Recorder");
    ASSERT_NE(rc, nullptr) << takeException(e_);
    // A listener that stays inside its callback until open is called, which keeps the helper
    // thread busy for as long as the test needs.
    jobject blocker = e_->NewObject(bc, e_->GetMethodID(bc, "<init>", "()V"));
    jobject recorder = e_->NewObject(rc, e_->GetMethodID(rc, "<init>", "(Z)V"), JNI_FALSE);
    jclass fc = e_->FindClass("com/quen/vantrel/FutureResult");
    // The number of native results alive before this test makes its two. Coming back to it later
    // shows that both have been freed.
    int baseline = FutureResult::_futureResults.load();
    // As DirectoryImpl.execute binds a future to its native result.
    auto bind = [&](FutureResult* fr, jobject listener) {
        jobject f = e_->NewObject(fc, e_->GetMethodID(fc, "<init>", "(J)V"),
                                  static_cast<jlong>(reinterpret_cast<intptr_t>(fr)));
        // The listener is set before the binding, so whenever a delivery finds the Java future,
        // its listener is already there.
        callVoid(f, "setListener", "(Lcom/quen/vantrel/FutureResultListener;)V", listener);
        jvmtest::expectNoException(e_);
        frBlock().enter();
        fr->_javaObject = e_->NewGlobalRef(f);
        frBlock().exit();
        return f;
    };
    auto* busy = new FutureResult(&_frw);
    jobject busyFuture = bind(busy, blocker);
    auto* closed = new FutureResult(&_frw);
    jobject closedFuture = bind(closed, recorder);

    busy->_result = new Any(1);
    ASSERT_TRUE(busy->makeComplete());
    // Waits until the helper thread is inside the blocker. Only from then on is it certain that
    // the second delivery queues behind the first and does not run at once.
    EXPECT_TRUE(e_->CallBooleanMethod(blocker, e_->GetMethodID(bc, "awaitEntered", "(J)Z"),
                                      static_cast<jlong>(20000)));
    jvmtest::expectNoException(e_);
    closed->_result = new Any(2);
    ASSERT_TRUE(closed->makeComplete());
    // The order matters: the future is closed while its delivery is still queued, and the blocker
    // is opened afterwards. Opened first, the helper thread could reach the recorder before the
    // close.
    callVoid(closedFuture, "close", "()V");
    callVoid(blocker, "open", "()V");
    callVoid(busyFuture, "close", "()V");
    jvmtest::expectNoException(e_);
    // Each delivery holds its result until it has run: both are freed once
    // both have.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (FutureResult::_futureResults.load() != baseline && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(FutureResult::_futureResults.load(), baseline);
    // Checked after both results are gone, when no delivery is left to run. A zero read any
    // earlier might only mean that the delivery had not happened yet.
    EXPECT_EQ(e_->CallIntMethod(recorder, e_->GetMethodID(rc, "calls", "()I")), 0);
    EXPECT_EQ(takeException(e_), "");
}

TEST_F(SessionsTest, AThrowingListenerIsReportedOnceAndTheNextResultStillArrives) {
    jobject d = serverSession();
    ASSERT_NE(d, nullptr);
    // Capturing has to start before the listener throws, because the report is looked for among
    // the captured lines.
    captureJavaLog();
    EXPECT_EQ(call("throwingListener", "(Lcom/quen/vantrel/DirectoryImpl;)Ljava/lang/String;", d),
              "true/1 true/1");
    // The count is exact: the failure may be neither swallowed nor reported a second time.
    EXPECT_EQ(javaLogged("FutureResultListener threw unexpected exception on (onComplete)"), 1);
    callVoid(d, "logout", "()V");
}

// Changes posted before the removal still reach the Java listener, on the
// helper thread; an unknown listener's removal does nothing.
TEST_F(SessionsTest, ListenerProxiesPostChangesAndRemovalUnlinksThem) {
    jobject d = serverSession();
    ASSERT_NE(d, nullptr);
    jclass rc = jvmtest::loadClass(e_, "jtest.sessions.ChangeRecorder");
    ASSERT_NE(rc, nullptr);
    jmethodID init = e_->GetMethodID(rc, "<init>", "()V");
    jobject listener = e_->NewObject(rc, init);
    // Never added, so its removal must leave the list as it is. It is of the same class as the
    // listener, so the class alone cannot be what tells them apart.
    jobject stranger = e_->NewObject(rc, init);
    jclass dnc = e_->FindClass("com/quen/vantrel/DirName");
    jobject name = e_->NewObject(dnc, e_->GetMethodID(dnc, "<init>", "()V"));
    const char* addSig = "(Lcom/quen/vantrel/DirName;Lcom/quen/vantrel/DirectoryListener;)V";
    const char* removeSig = "(Lcom/quen/vantrel/DirectoryListener;)V";
    callVoid(d, "addListener", addSig, name, listener);
    ASSERT_EQ(takeException(e_), "");
    // The proxy that addListener has just linked in. It is the only one, since the list is empty
    // again once it is removed.
    ListenerProxy* proxy = _proxyList;
    ASSERT_NE(proxy, nullptr);
    EXPECT_TRUE(e_->IsSameObject(proxy->_listener, listener));

    callVoid(d, "removeListener", removeSig, stranger);
    EXPECT_EQ(_proxyList, proxy);

    captureJavaLog();
    // From a thread that has never seen Java, as the directory's are.
    std::thread poster([proxy] {
        // These three live on the poster's stack and are gone after the join, while the deliveries
        // may run later. The events can therefore not lean on them once the posting calls have
        // returned.
        DirNameEntry entry("host", "id", "h1");
        Attributes attributes;
        attributes.setAttribute("k", "v", 0);
        Acl acl("acl-text");
        proxy->onObjectAdded(&entry, &attributes, &acl);
        // Each null here must come through as a missing part: the recorder shows
        // "deleted(true,false)" and, for the modification without an access list,
        // "modified(true,true,false)".
        proxy->onObjectDeleted(&entry, nullptr);
        proxy->onObjectModified(&entry, &attributes, nullptr);
        proxy->onConnected();
        proxy->onLostConnection();
    });
    poster.join();
    // Follows the join at once, so deliveries may still be waiting when the listener is unlinked.
    // All five are expected regardless.
    callVoid(d, "removeListener", removeSig, listener);
    EXPECT_EQ(_proxyList, nullptr);
    // A second removal of the same listener finds nothing and does nothing, not even throw.
    callVoid(d, "removeListener", removeSig, listener);
    EXPECT_EQ(takeException(e_), "");

    jmethodID await = e_->GetMethodID(rc, "await", "(IJ)Ljava/lang/String;");
    std::string events = str(e_, e_->CallObjectMethod(listener, await, 5, static_cast<jlong>(20000)));
    std::string t = "@DaemonThread-";
    // The text before the first '@' is the first event delivered, which has to be the addition,
    // because it was posted first.
    EXPECT_EQ(events.substr(0, events.find('@')), "added(true,true,true)") << events;
    // Each event ends with the name of the thread it came in on, so five matches mean that all
    // five ran on the helper thread.
    EXPECT_EQ(count(events, t), 5) << events;
    EXPECT_NE(events.find("deleted(true,false)"), std::string::npos) << events;
    EXPECT_NE(events.find("modified(true,true,false)"), std::string::npos) << events;
    EXPECT_NE(events.find("connected@"), std::string::npos) << events;
    EXPECT_NE(events.find("lost@"), std::string::npos) << events;
    // The exception thrown for the modification is logged once. The connected and lost events were
    // posted after it and still arrived, so it did not stop the thread.
    EXPECT_EQ(javaLogged("DirectoryListener threw unexpected exception on (onObjectModified)"), 1);
    // The helper thread never returns to the virtual machine: what a delivery
    // made for its listener must not stay referenced after it.
    jvmtest::expectNoException(e_);
    jmethodID released =
        e_->GetMethodID(rc, "addedAttributesReleased", "()Ljava/lang/String;");
    EXPECT_EQ(str(e_, e_->CallObjectMethod(listener, released)), "collected");
    callVoid(d, "logout", "()V");
}

// With the bridge's log at TRACE a host event writes a line when posted, one
// when taken and one after its listener ran; at DEBUG none of them. Either
// way the event reaches its listener, as its own copy, on the helper thread.
TEST_F(SessionsTest, AHostEventReachesItsListenerOnTheHelperThread) {
    jclass rc = jvmtest::loadClass(e_, "jtest.sessions.EventRecorder");
    ASSERT_NE(rc, nullptr) << takeException(e_);
    // A global reference, because the listener is used on the helper thread as well as on this
    // one.
    jobject listener = e_->NewGlobalRef(e_->NewObject(rc, e_->GetMethodID(rc, "<init>", "()V")));
    jmethodID await = e_->GetMethodID(rc, "await", "(IJ)Ljava/lang/String;");
    // As the product's start does: events are read into their Java class.
    jclass vc = e_->FindClass("com/quen/vantrel/VantrelImpl");
    jobject v = e_->NewObject(vc, e_->GetMethodID(vc, "<init>", "()V"));
    // Ties the event's object id to the Java class that events of that kind are turned into.
    // Without a class for the id the conversion could not yield the VelEvent that the recorder
    // expects.
    callVoid(v, "registerClass", "(ILjava/lang/Class;)V", VelEvent::kObjectId,
             e_->FindClass("com/quen/vantrel/VelEvent"));
    int saved = _debug_java;
    // Level 1 is the one that writes the three lines, level 2 the one that does not. The same
    // number is also how many events the recorder has received in all by the end of the round, so
    // it can serve as the count to wait for.
    for (int level : {1, 2}) {
        jvmtest::truncateLog();
        _debug_java = level;
        ASSERT_EQ(queueEventToJavaWorker(listener, new VelEvent("dom", "asset-1", "cls-1")), 0);
        jvmtest::expectNoException(e_);
        std::string seen =
            str(e_, e_->CallObjectMethod(listener, await, level, static_cast<jlong>(20000)));
        // Its last line follows the Java call, which the wait above saw.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The wait for the last line applies at level 1 only; at level 2 the line never comes and
        // the loop would use up its ten seconds.
        while (level == 1 && count(jvmtest::readLog(), "- EVENT PROCESSED") == 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Put back before the checks, and before the next round sets its own level.
        _debug_java = saved;
        std::string log = jvmtest::readLog();
        // The recorder keeps what it got, so the second round sees both events, one from each
        // round.
        EXPECT_EQ(seen, level == 1 ? "VelEvent@helper;" : "VelEvent@helper;VelEvent@helper;");
        EXPECT_EQ(count(log, "QUEUE_EVENT: "), level == 1 ? 1 : 0) << log;
        EXPECT_EQ(count(log, "EVENT PROCESSED: "), level == 1 ? 1 : 0) << log;
        EXPECT_EQ(count(log, "- EVENT PROCESSED"), level == 1 ? 1 : 0) << log;
        EXPECT_EQ(count(log, "ERROR: unable to convert 'c' event to java"), 0) << log;
    }
    e_->DeleteGlobalRef(listener);
}

class FutureResultNativesTest : public SessionsTest {
  protected:
    // Wraps the native result in a Java future without setting _javaObject, which is enough for
    // the natives that read state through the handle. A null pointer becomes a handle of zero.
    jobject future(FutureResult* fr) {
        jclass c = e_->FindClass("com/quen/vantrel/FutureResult");
        return e_->NewObject(c, e_->GetMethodID(c, "<init>", "(J)V"),
                             static_cast<jlong>(reinterpret_cast<intptr_t>(fr)));
    }
};

TEST_F(FutureResultNativesTest, StateValueAndErrorAsJavaSees) {
    auto* fr = new FutureResult(nullptr);
    jobject f = future(fr);
    ASSERT_NE(f, nullptr);
    // Before completion the value and the exception are both null, so a null from getResult alone
    // does not tell whether there is an answer; isComplete does.
    EXPECT_FALSE(flag(f, "isComplete"));
    EXPECT_EQ(object(f, "getResult", "()Ljava/lang/Object;"), nullptr);
    EXPECT_EQ(object(f, "getException", "()Ljava/lang/Exception;"), nullptr);

    fr->_result = new Any(5);
    ASSERT_TRUE(fr->makeComplete());
    EXPECT_TRUE(flag(f, "isComplete"));
    EXPECT_FALSE(flag(f, "isError"));
    // A 32-bit Any comes back boxed as java.lang.Integer.
    jobject v = object(f, "getResult", "()Ljava/lang/Object;");
    EXPECT_EQ(className(v), "java.lang.Integer");
    EXPECT_EQ(str(e_, object(v, "toString", "()Ljava/lang/String;")), "5");
    EXPECT_EQ(object(f, "getException", "()Ljava/lang/Exception;"), nullptr);
    callVoid(f, "close", "()V");
    EXPECT_EQ(takeException(e_), "");
}

TEST_F(FutureResultNativesTest, ADirectoryExceptionCarriesTheUserKeyAndObjects) {
    auto* fr = new FutureResult(nullptr);
    fr->_userMessageKey = strdup("msg.key");
    // Room for three pointers for two objects: calloc zeroes the last one, which ends the list.
    // The Java array therefore has length two.
    fr->_userObjects = static_cast<Any**>(calloc(3, sizeof(Any*)));
    fr->_userObjects[0] = new Any("first");
    fr->_userObjects[1] = new Any(7);
    // A value beside the error is not the answer.
    fr->_result = new Any(5);
    // Status 15 is what the Java side turns into NotFoundException.
    ASSERT_TRUE(fr->setError(15));
    jobject f = future(fr);
    EXPECT_TRUE(flag(f, "isError"));
    EXPECT_EQ(object(f, "getResult", "()Ljava/lang/Object;"), nullptr);
    // The exception is built from three things set on the native result: the status picks the
    // class, and the message key and the objects are attached to it.
    jobject e = object(f, "getException", "()Ljava/lang/Exception;");
    EXPECT_EQ(className(e), "com.quen.vantrel.NotFoundException");
    EXPECT_EQ(str(e_, object(e, "getUserMessageKey", "()Ljava/lang/String;")), "msg.key");
    auto objs = static_cast<jobjectArray>(
        object(e, "getUserObjects", "()[Lcom/quen/vantrel/Attribute;"));
    ASSERT_NE(objs, nullptr);
    jvmtest::expectNoException(e_);
    ASSERT_EQ(e_->GetArrayLength(objs), 2);
    // The objects are wrapped as Attribute, so the text is read through getString and not by a
    // cast to String.
    jobject first = e_->GetObjectArrayElement(objs, 0);
    ASSERT_EQ(className(first), "com.quen.vantrel.Attribute");
    EXPECT_EQ(str(e_, object(first, "getString", "()Ljava/lang/String;")), "first");
    callVoid(f, "close", "()V");
}

// A throwable that came back serialized (status 25) is itself again: not a
// DirectoryException, so it carries neither key nor objects.
TEST_F(FutureResultNativesTest, AThrowableThatCameBackIsItself) {
    jclass ise = e_->FindClass("java/lang/IllegalStateException");
    jobject thrown = e_->NewObject(ise, e_->GetMethodID(ise, "<init>", "(Ljava/lang/String;)V"),
                                   newJString(e_, "peer side"));
    jmethodID ser = e_->GetStaticMethodID(programs_, "serialized", "(Ljava/lang/Throwable;)[B");
    auto bytes = static_cast<jbyteArray>(e_->CallStaticObjectMethod(programs_, ser, thrown));
    ASSERT_NE(bytes, nullptr) << takeException(e_);
    jvmtest::expectNoException(e_);
    jsize n = e_->GetArrayLength(bytes);
    auto* fr = new FutureResult(nullptr);
    // The length is kept beside the bytes because serialized data may contain zeros, so the end
    // cannot be found by looking for one.
    fr->_exceptionData = static_cast<char*>(malloc(n));
    fr->_exceptionLength = n;
    e_->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte*>(fr->_exceptionData));
    fr->_userMessageKey = strdup("ignored");
    // The status is set last, when the bytes, their length and the key are all in place, because
    // it completes the result.
    ASSERT_TRUE(fr->setError(25));
    jobject f = future(fr);
    jobject e = object(f, "getException", "()Ljava/lang/Exception;");
    EXPECT_EQ(className(e), "java.lang.IllegalStateException");
    EXPECT_EQ(str(e_, object(e, "getMessage", "()Ljava/lang/String;")), "peer side");
    callVoid(f, "close", "()V");
}

TEST_F(FutureResultNativesTest, CloseOfZeroAndANullHandleTouchNothing) {
    // A handle of zero: each native has to notice it before it follows the pointer, and then
    // answer false, null or nothing.
    jobject f = future(nullptr);
    EXPECT_FALSE(flag(f, "isComplete"));
    EXPECT_FALSE(flag(f, "isError"));
    EXPECT_EQ(object(f, "getResult", "()Ljava/lang/Object;"), nullptr);
    EXPECT_EQ(object(f, "getException", "()Ljava/lang/Exception;"), nullptr);
    callVoid(f, "setTimeout", "(I)V", 5);
    // The overload that takes the handle as an argument, unlike the close without parameters that
    // the other tests use.
    callVoid(f, "close", "(J)V", static_cast<jlong>(0));
    // Without a result the lock and the wait do nothing.
    jvmtest::expectNoException(e_);
    jclass c = e_->GetObjectClass(f);
    // Called one by one with a check after each, so a failure names the method that threw.
    for (const char* m : {"lock", "internalWait", "unlock"}) {
        e_->CallVoidMethod(f, e_->GetMethodID(c, m, "()V"));
        EXPECT_EQ(takeException(e_), "") << m;
    }
}

// setTimeout moves the running execute's deadline: five seconds later (on
// the directory's clock) it fails with 13, which the Java wait sees.
TEST_F(FutureResultNativesTest, SetTimeoutMakesARunningExecuteTimeOut) {
    // TearDown sets the scale back to 1.
    setDirTimeScale(0.01);
    jobject d = serverSession();
    ASSERT_NE(d, nullptr);
    jmethodID exec = e_->GetMethodID(
        e_->GetObjectClass(d), "execute",
        "(Lcom/quen/vantrel/DirName;Lcom/quen/vantrel/FutureResultListener;Ljava/lang/String;[Ljava/"
        "lang/Object;)Lcom/quen/vantrel/FutureResult;");
    jclass dnc = e_->FindClass("com/quen/vantrel/DirName");
    jobject name = e_->NewObject(dnc, e_->GetMethodID(dnc, "<init>", "()V"));
    // The provider keeps this operation open and never completes it, so the deadline is the one
    // thing that can end it.
    jobject f = e_->CallObjectMethod(d, exec, name, nullptr, newJString(e_, "hold"), nullptr);
    ASSERT_NE(f, nullptr) << takeException(e_);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // setTimeout has to reach an execute that is already running, so the test waits until the
    // provider has it. The limit of ten seconds turns an execute that never arrives into a failure
    // at the ASSERT below.
    while (provider_.held.load() == nullptr && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(provider_.held.load(), nullptr);
    callVoid(f, "setTimeout", "(I)V", 5);
    jvmtest::expectNoException(e_);
    // Reads the handle out of the Java object to look at the native result behind it. JNI does not
    // enforce Java's access rules, so the field may be private.
    jfieldID ptr = e_->GetFieldID(e_->GetObjectClass(f), "_nativePtr", "J");
    auto* fr = reinterpret_cast<FutureResult*>(static_cast<intptr_t>(e_->GetLongField(f, ptr)));
    EXPECT_EQ(fr->_timeout, 5);
    // Past five seconds, short of the default thirty.
    setDirClockOffsetMs(8000);
    // Eight seconds have passed on the directory's clock: more than the new limit of five, less
    // than thirty. Had setTimeout changed nothing, the wait would not end with TimeoutException
    // yet.
    EXPECT_EQ(call("waitFor", "(Lcom/quen/vantrel/FutureResult;)Ljava/lang/String;", f),
              "error:TimeoutException");
    callVoid(f, "close", "()V");
    callVoid(d, "logout", "()V");
}

TEST_F(SessionsTest, ShellExecuteRunsTheOpenerWithTheTargetAsOneArgument) {
    char tmpl[] = "/tmp/shellexec.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, out = dir + "/args";
    {
        std::ofstream s(dir + "/xdg-open");
        s << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > " << out << "\n";
    }
    chmod((dir + "/xdg-open").c_str(), 0755);
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    // The directory goes in front of the old PATH, so this opener is found before an installed
    // one, while the script can still find the system's programs.
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);

    jclass vc = e_->FindClass("com/quen/vantrel/VantrelImpl");
    jobject v = e_->NewObject(vc, e_->GetMethodID(vc, "<init>", "()V"));
    const char* sig = "(Ljava/lang/String;Ljava/lang/String;)V";
    jvmtest::truncateLog();
    callVoid(v, "shellExecute", sig, newJString(e_, "print"), newJString(e_, "x"));
    // The script would have created the file, so its absence shows that nothing was started for an
    // operation other than "open".
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "print ran something";
    jvmtest::expectNoException(e_);
    callVoid(v, "shellExecute", sig, newJString(e_, "open"), newJString(e_, "-e x"));
    // A target that begins with a dash would be read by the opener as an option, so it is not run
    // at all.
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "an option-like target ran";
    jvmtest::expectNoException(e_);
    // Holds a space, a semicolon and a variable. A shell would split the text, run touch and
    // expand $HOME; the expected output has it unchanged within a single pair of brackets.
    callVoid(v, "shellExecute", sig, newJString(e_, "open"), newJString(e_, "a b;touch $HOME/x"));
    // Read straight after the call, so the test relies on shellExecute returning only when the
    // opener has finished.
    std::ifstream in(out);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "[a b;touch $HOME/x]");
    std::string log = jvmtest::readLog();
    EXPECT_NE(log.find("Will try running 'open a b;touch $HOME/x'"), std::string::npos) << log;

    // No opener at all: logged.
    setenv("PATH", dir.c_str(), 1);
    // PATH now names just this directory, and with the script deleted it holds no opener.
    unlink((dir + "/xdg-open").c_str());
    jvmtest::expectNoException(e_);
    callVoid(v, "shellExecute", sig, newJString(e_, "open"), newJString(e_, "t"));
    EXPECT_NE(jvmtest::readLog().find("Unable to run 'open t'"), std::string::npos);
    // The old PATH comes back for the rest of the process.
    setenv("PATH", oldPath.c_str(), 1);
    // The file has to go first, because rmdir removes only an empty directory.
    unlink(out.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(takeException(e_), "");
}

TEST_F(SessionsTest, TheEntrysSmallServices) {
    jclass vc = e_->FindClass("com/quen/vantrel/VantrelImpl");
    jobject v = e_->NewObject(vc, e_->GetMethodID(vc, "<init>", "()V"));
    auto obj = [&](const char* name, const char* sig) {
        jvmtest::expectNoException(e_);
        return e_->CallObjectMethod(v, e_->GetMethodID(vc, name, sig));
    };
    std::string a = str(e_, obj("makeGUID", "()Ljava/lang/String;"));
    std::string b = str(e_, obj("makeGUID", "()Ljava/lang/String;"));
    EXPECT_FALSE(a.empty());
    EXPECT_NE(a, b);
    // Null is the answer here and not a failure: the next obj call checks that no exception is
    // pending.
    EXPECT_EQ(obj("createAnyArray", "()Lcom/quen/vantrel/AnyArray;"), nullptr);
    jobject attrs = obj("createAttributes", "()Lcom/quen/vantrel/Attributes;");
    EXPECT_EQ(className(attrs), "com.quen.vantrel.xpl.impl.XplMapCImpl");
    EXPECT_EQ(e_->CallIntMethod(v, e_->GetMethodID(vc, "getNetClientMode", "()I")),
              NetClientSPI::getMode());
    jvmtest::expectNoException(e_);
    jclass cls = e_->FindClass("java/util/ArrayList");
    callVoid(v, "registerClass", "(ILjava/lang/Class;)V", 777001, cls);
    // The class registered from Java is found again under the same id on the native side, which is
    // the table that decoding uses.
    EXPECT_TRUE(e_->IsSameObject(findDecodeClass(777001), cls));
    jvmtest::truncateLog();
    jvmtest::expectNoException(e_);
    // The last character lies outside the 16-bit range. JNI's modified UTF-8 would spell it as two
    // surrogates in six bytes, so finding these four bytes in the log shows that the text was
    // written as standard UTF-8.
    callVoid(v, "log", "(Ljava/lang/String;)V", newJString(e_, "a line from Java \xF0\x9F\x98\x80"));
    // A null line must not throw; the check at the end of the test covers it.
    callVoid(v, "log", "(Ljava/lang/String;)V", nullptr);
    EXPECT_NE(jvmtest::readLog().find("a line from Java \xF0\x9F\x98\x80"), std::string::npos);
    EXPECT_EQ(takeException(e_), "");
}

// The whole road from Java: authenticate against the login server, execute
// remotely with (1, null, 3), the result on the helper thread.
TEST_F(SessionsTest, AJavaProgramLogsInExecutesRemotelyAndIsToldOnTheHelperThread) {
    registerNetClientFactories();
    setDirTimeScale(0.2);
    // Makes the client accept the test server's certificate, which the fixture's own authority
    // issued. The setting is global and is cleared at the end of the test.
    Connection::setTrustFile(certs::get().caFile.c_str());
    loginsrv::LoginServer server;
    std::mutex m;
    std::string seenArgs;
    // Takes the request apart in the order in which it was written: the target object, the
    // operation, the number of arguments, then the arguments themselves.
    server.peer().setHandler(DirProtocol::M_EXECUTE, [&](dirpeer::Peer& p, dirpeer::Request& r) {
        Translatable* target = nullptr;
        char* operation = nullptr;
        int argc = 0;
        // The chain stops at the first read that fails. The count is read last, so after a failure
        // it is still 0 and no argument is read.
        bool ok = r.message->readObject(kIdDirectoryObject, &target) == 0 &&
                  r.message->readString(operation) == 0 && r.message->readInt32(argc) == 0;
        delete target;
        std::string op = operation ? operation : "";
        // The operation was copied into op just above, so the reader's buffer can be given back
        // here.
        MessageBase::freeString(operation);
        std::string args;
        // Ends early when an argument cannot be read. The text collected so far then differs from
        // the expected one, and the final comparison fails.
        for (int i = 0; ok && i < argc; i++) {
            Translatable* a = nullptr;
            ok = r.message->readObject(kIdAny, &a) == 0;
            // Uses the same form as the local provider, so the remote and the local test expect
            // the same text for the same three arguments.
            args += (i ? " " : "") + describe(static_cast<Any*>(a));
            delete a;
        }
        {
            // The handler and the test thread both touch seenArgs, so each does so under the
            // mutex.
            std::lock_guard<std::mutex> g(m);
            seenArgs = args;
        }
        // Answers with the operation and the count, "echo/3" for three arguments, so the program's
        // output shows that the reply belongs to this request.
        p.reply(r, dirpeer::Peer::executeResult(r.id, (op + "/" + std::to_string(argc)).c_str()));
    });
    // The port is part of the domain name, and the prefix differs from that of the next test, so
    // the two do not share a domain.
    std::string domain = "java" + server.portText() + ".test";
    std::string out = call("endToEnd",
                           "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
                           newJString(e_, domain.c_str()), newJString(e_, "127.0.0.1"),
                           newJString(e_, server.portText().c_str()));
    EXPECT_NE(out.find("login=Login successful "), std::string::npos) << out;
    EXPECT_NE(out.find(" result=value:echo/3 "), std::string::npos) << out;
    EXPECT_NE(out.find(" thread=DaemonThread-"), std::string::npos) << out;
    EXPECT_NE(out.find(" principal=alice"), std::string::npos) << out;
    {
        std::lock_guard<std::mutex> g(m);
        // The null kept its slot on the wire as well: three arguments arrived, with the 3 still
        // last.
        EXPECT_EQ(seenArgs, "3:1 1:null 3:3");
    }
    Connection::setTrustFile(nullptr);
}

// The progress listener's exception is what the Java caller gets; the
// session the login made is not left behind.
TEST_F(SessionsTest, AThrowingProgressListenerEndsTheLoginWithItsException) {
    registerNetClientFactories();
    setDirTimeScale(0.2);
    Connection::setTrustFile(certs::get().caFile.c_str());
    loginsrv::LoginServer server;
    std::string domain = "javathrow" + server.portText() + ".test";
    // The text is the listener's own exception, class and message. It has not been wrapped in a
    // directory exception or replaced by a login status.
    EXPECT_EQ(call("throwingProgress",
                   "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
                   newJString(e_, domain.c_str()), newJString(e_, "127.0.0.1"),
                   newJString(e_, server.portText().c_str())),
              "IllegalStateException:progress fails on purpose");
    // Cleared so that later tests do not go on using this test's trust file.
    Connection::setTrustFile(nullptr);
}

}  // namespace
