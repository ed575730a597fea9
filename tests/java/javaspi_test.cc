// A directory provider written in Java, called natively: resolve, execute,
// search and the attribute and access-list queries, with the provider's
// answers, its exceptions and its class loader.

#include "java/javaspi.h"

#include <jni.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/exechelper.h"
#include "dir/futureresult.h"
#include "dir/searchhelper.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "runtime/thr.h"
#include "tests/java/jvmfixture.h"
#include "tests/support/certfixture.h"

namespace {

using jvmtest::JvmFixture;

// Drives a provider object written in Java through the native DirectorySPI interface and checks
// what crosses the border in both directions. Arguments go to Java as converted values; the answer
// or exception comes back as a status code plus an object or a FutureResult. The first fixture
// calls the provider directly on the test's thread, and some tests repeat this on a native thread.
// The last fixture puts a Directory session on top, so the same provider runs on the exec-dir
// thread and results must be polled for. The provider counts its calls, which shows whether a
// refused request ever got as far as Java.
struct ResultDeleter {
    // A FutureResult is given up through its own destroy, so a plain unique_ptr, which would use
    // delete, does not fit.
    void operator()(FutureResult* fr) const { FutureResult::destroy(fr); }
};
using Result = std::unique_ptr<FutureResult, ResultDeleter>;

// Gives "null" both for a missing object and for one without text. The string from toString
// belongs to the caller and is released with free, not delete.
std::string textOf(Translatable* t) {
    if (!t) return "null";
    char* s = t->toString(nullptr);
    std::string out = s ? s : "null";
    free(s);
    return out;
}

class JavaSPITest : public JvmFixture {
  protected:
    void SetUp() override {
        JvmFixture::SetUp();
        if (HasFatalFailure()) return;
        makeProvider(nullptr);
    }
    void TearDown() override {
        // The native wrapper goes first, while the base fixture's Java environment is still there
        // for it.
        spi_.reset();
        JvmFixture::TearDown();
    }
    // The provider, of a class loaded through `loader` (the test jar's own
    // when null).
    void makeProvider(jobject loader) {
        spi_.reset();
        jclass c = jvmtest::loadClass(e_, "jtest.spi.TestProvider", loader);
        ASSERT_NE(c, nullptr) << jvmtest::takeException(e_);
        jobject p = e_->NewObject(c, e_->GetMethodID(c, "<init>", "()V"));
        ASSERT_NE(p, nullptr);
        // Must follow the loader: a class of the same name from another loader is a different
        // class, and field ids taken from it would not fit this provider.
        cls_ = c;
        spi_.reset(newJavaFederatedSPI(e_, p));
        ASSERT_NE(spi_, nullptr);
        // Compared with IsSameObject because two JNI references to one object may differ as
        // pointers.
        EXPECT_TRUE(e_->IsSameObject(static_cast<JavaFederatedSPI*>(spi_.get())->provider(), p));
        provider_ = p;
    }
    // Read from the Java object at each use, so it counts the calls that really reached the
    // provider.
    int calls() { return e_->GetIntField(provider_, e_->GetFieldID(cls_, "calls", "I")); }
    jobject field(const char* name, const char* sig) {
        jvmtest::expectNoException(e_);
        return e_->GetObjectField(provider_, e_->GetFieldID(cls_, name, sig));
    }
    Result newResult() { return Result(new FutureResult(nullptr)); }
    // Calls the provider on an object "Dtest" whose id is `id`. The object and its id live on this
    // stack frame, so they are gone once the call returns; the status is the return value and the
    // rest is in `r`.
    int execute(FutureResult* r, const char* op, Any** args = nullptr, const char* id = "obj") {
        Any idValue(id);
        DirectoryObject object("Dtest", &idValue);
        return spi_->execute(&principal_, &object, op, args, r);
    }

    Principal principal_{"1`alice,t`valice,t,Admins`", "corp", "PV", 4};
    std::unique_ptr<DirectorySPI> spi_;
    // This and cls_ are JNI local references, valid on the test's own thread alone; code run on
    // another thread must go through spi_.
    jobject provider_ = nullptr;
    jclass cls_ = nullptr;
};

TEST_F(JavaSPITest, Resolve) {
    struct Case {
        const char* parentId;
        // 15 covers both a provider that finds nothing and one that throws, so the caller cannot
        // tell them apart by status.
        int status;
        const char* name;  // of the result; "(none)" when it is not set
        // The type number of the returned id: 3 is read with getInt32, 7 with getString.
        int idType;        // 0: no id
    } cases[] = {
        {"missing", 15, "(none)", 0}, {"throw", 15, "(none)", 0},  // a throwing resolve finds
                                                                   // nothing
        {"int", 0, "child", 3},       {"nodomain", 0, "(null)", 7}, {nullptr, 0, "child", 0},
    };
    DirNameEntry component("host", "name", "a");
    for (const Case& c : cases) {
        // The last row has no parent id, so the parent gets a null pointer; the provider then
        // answers a child that has no id either.
        std::unique_ptr<Any> id(c.parentId ? new Any(c.parentId) : nullptr);
        DirectoryObject parent("Dparent", id.get());
        DirectoryObject* result = nullptr;
        EXPECT_EQ(spi_->resolve(nullptr, &principal_, &parent, &component, result), c.status)
            << (c.parentId ? c.parentId : "none");
        EXPECT_FALSE(e_->ExceptionCheck());
        // The caller owns the resolved object. For the two rows with status 15 the pointer stays
        // null, which is checked against "(none)".
        std::unique_ptr<DirectoryObject> owned(result);
        if (!result) {
            EXPECT_STREQ(c.name, "(none)");
            continue;
        }
        EXPECT_EQ(std::string(result->name ? result->name : "(null)"), c.name);
        if (c.idType == 0) {
            EXPECT_EQ(result->id, nullptr);
        } else {
            ASSERT_NE(result->id, nullptr);
            EXPECT_EQ(result->id->getType(), c.idType);
        }
    }
    // One call for each of the five rows: the failing ones reached Java as well.
    EXPECT_EQ(calls(), 5);
}

// The same calls: no call into Java is left unchecked for an exception,
// whether the provider answers or throws (-Xcheck:jni warns, which fails
// the test).
class JavaSPIStrictTest : public JavaSPITest {};

TEST_F(JavaSPIStrictTest, ResolveChecksForTheProvidersException) {
    DirNameEntry component("host", "name", "a");
    // One id makes the provider answer, the other makes it throw, so both ways out of the call are
    // run.
    for (const char* parentId : {"int", "throw"}) {
        Any id(parentId);
        DirectoryObject parent("Dparent", &id);
        DirectoryObject* result = nullptr;
        EXPECT_EQ(spi_->resolve(nullptr, &principal_, &parent, &component, result),
                  std::string(parentId) == "int" ? 0 : 15)
            << parentId;
        delete result;
        // The provider's exception has been turned into the status and must not stay pending for
        // the next JNI call.
        EXPECT_FALSE(e_->ExceptionCheck());
    }
}

TEST_F(JavaSPITest, ResolvedIdsKeepTheirValue) {
    Any id("int");
    DirectoryObject parent("Dparent", &id);
    DirectoryObject* result = nullptr;
    // The component may be null; the provider still answers.
    ASSERT_EQ(spi_->resolve(nullptr, &principal_, &parent, nullptr, result), 0);
    std::unique_ptr<DirectoryObject> owned(result);
    ASSERT_NE(result->id, nullptr);
    EXPECT_EQ(result->id->getInt32(), 42);
    Any id2("nodomain");
    DirectoryObject parent2("Dparent", &id2);
    ASSERT_EQ(spi_->resolve(nullptr, &principal_, &parent2, nullptr, result), 0);
    // The second resolve has overwritten `result`, so until here `owned` is what keeps the first
    // object from leaking; reset frees it and takes the second.
    owned.reset(result);
    EXPECT_STREQ(result->id->getString(), "abc");
}

TEST_F(JavaSPITest, ExecuteCompletesTheResultWithTheValue) {
    Result r = newResult();
    ASSERT_EQ(execute(r.get(), "int"), 0);
    // Status 0 is not enough: the result must also be marked complete, as a waiting caller looks
    // at the result and not at the status.
    EXPECT_TRUE(r->_complete);
    EXPECT_FALSE(r->_isError);
    ASSERT_NE(r->_result, nullptr);
    EXPECT_EQ(r->_result->getType(), 3);
    EXPECT_EQ(r->_result->getInt32(), 42);

    // The arguments go up to the first null; the principal and the object
    // reach Java as copies.
    Any a("first"), b("second");
    // The fourth entry lies behind the null and must be ignored: "count" answers 2, not 3. A null
    // array counts as no arguments.
    Any* args[] = {&a, &b, nullptr, &a};
    struct Case {
        const char* op;
        Any** args;
        std::function<void(const Any*)> check;
    } cases[] = {
        {"echo", args, [](const Any* v) { EXPECT_STREQ(v->getString(), "first"); }},
        {"count", args, [](const Any* v) { EXPECT_EQ(v->getInt32(), 2); }},
        {"count", nullptr, [](const Any* v) { EXPECT_EQ(v->getInt32(), 0); }},
        {"user", nullptr, [](const Any* v) { EXPECT_STREQ(v->getString(), "alice"); }},
        {"object", nullptr, [](const Any* v) { EXPECT_STREQ(v->getString(), "Dtest/obj"); }},
    };
    for (const Case& c : cases) {
        Result q = newResult();
        ASSERT_EQ(execute(q.get(), c.op, c.args), 0) << c.op;
        EXPECT_TRUE(q->_complete) << c.op;
        ASSERT_NE(q->_result, nullptr) << c.op;
        c.check(q->_result);
    }
}

// A DirectoryException is carried over in parts: code, text, message key and user objects. The
// code comes back twice, as the status and in the result.
TEST_F(JavaSPITest, ExecuteDirectoryExceptionGivesItsCodeAndTexts) {
    Result r = newResult();
    EXPECT_EQ(execute(r.get(), "dirEx"), 23);
    EXPECT_FALSE(e_->ExceptionCheck());
    EXPECT_TRUE(r->_complete);
    EXPECT_TRUE(r->_isError);
    EXPECT_EQ(r->_errorCode, 23);
    EXPECT_STREQ(r->_errorText, "m");
    EXPECT_STREQ(r->_userMessageKey, "key.m");
    // No serialized bytes here; those are for exceptions of other classes.
    EXPECT_EQ(r->_exceptionData, nullptr);
    // The user objects form an array ended by null: the integer 7, the text "seven", then the end.
    ASSERT_NE(r->_userObjects, nullptr);
    ASSERT_NE(r->_userObjects[0], nullptr);
    EXPECT_EQ(r->_userObjects[0]->getType(), 3);
    EXPECT_EQ(r->_userObjects[0]->getInt32(), 7);
    ASSERT_NE(r->_userObjects[1], nullptr);
    EXPECT_STREQ(r->_userObjects[1]->getString(), "seven");
    EXPECT_EQ(r->_userObjects[2], nullptr);
}

// An exception that is no DirectoryException gives the general code 25 and is carried as
// serialized bytes, so a Java caller can get the same class and message back.
TEST_F(JavaSPITest, ExecuteOtherExceptionComesBackAsItself) {
    Result r = newResult();
    EXPECT_EQ(execute(r.get(), "illegal"), 25);
    EXPECT_FALSE(e_->ExceptionCheck());
    ASSERT_TRUE(r->_isError);
    EXPECT_EQ(r->_errorCode, 25);
    ASSERT_NE(r->_exceptionData, nullptr);
    ASSERT_GT(r->_exceptionLength, 0u);
    // The caller's side rebuilds the very exception from the bytes.
    jobject t =
        makeExtDirectoryException(e_, 25, nullptr, nullptr, r->_exceptionLength, r->_exceptionData);
    ASSERT_NE(t, nullptr);
    jclass ise = e_->FindClass("java/lang/IllegalStateException");
    EXPECT_TRUE(e_->IsInstanceOf(t, ise));
    jobject msg =
        e_->CallObjectMethod(t, e_->GetMethodID(ise, "getMessage", "()Ljava/lang/String;"));
    EXPECT_EQ(jvmtest::str(e_, msg), "bad state");

    // One that cannot be serialized still gives 25, without bytes.
    Result u = newResult();
    EXPECT_EQ(execute(u.get(), "unserializable"), 25);
    EXPECT_FALSE(e_->ExceptionCheck());
    EXPECT_EQ(u->_errorCode, 25);
    // Pointer and length agree when there are no bytes, so a reader may test either of them.
    EXPECT_EQ(u->_exceptionData, nullptr);
    EXPECT_EQ(u->_exceptionLength, 0u);
}

// The first error set on a result wins. Later executes still return their own status, here 23, 25
// and 0, but change nothing in the result, not even when they succeed.
TEST_F(JavaSPITest, ExecuteKeepsAFirstError) {
    Result r = newResult();
    ASSERT_TRUE(r->setError(5));
    EXPECT_EQ(execute(r.get(), "dirEx"), 23);
    EXPECT_EQ(r->_errorCode, 5);
    EXPECT_EQ(r->_errorText, nullptr);
    EXPECT_EQ(r->_userMessageKey, nullptr);
    EXPECT_EQ(execute(r.get(), "illegal"), 25);
    EXPECT_EQ(r->_errorCode, 5);
    EXPECT_EQ(r->_exceptionData, nullptr);
    EXPECT_EQ(execute(r.get(), "int"), 0);
    EXPECT_EQ(r->_result, nullptr);

    // An error not yet completed is kept as well.
    Result q = newResult();
    // Set by hand instead of through setError, so the result is in error without being complete;
    // the error flag alone has to protect it.
    q->_errorCode = 9;
    q->_isError = true;
    EXPECT_EQ(execute(q.get(), "dirEx"), 23);
    EXPECT_EQ(q->_errorCode, 9);
    EXPECT_EQ(q->_errorText, nullptr);
}

// The provider has answered, but the answer has no native form. The result is then completed with
// an error, so that nobody waits for it forever; which code is used is left open, but status and
// result must agree.
TEST_F(JavaSPITest, ExecuteWithAnUnconvertibleAnswerFailsTheResult) {
    Result r = newResult();
    int status = execute(r.get(), "unconvertible");
    EXPECT_NE(status, 0);
    EXPECT_TRUE(r->_complete);
    EXPECT_EQ(r->_errorCode, status);
    EXPECT_EQ(r->_result, nullptr);
    EXPECT_FALSE(e_->ExceptionCheck());
}

TEST_F(JavaSPITest, ExecuteWithAnUnconvertibleArgumentLeavesTheResultToTheCaller) {
    Any plain("x");
    // A held native object has no Java form. It comes second, so the first argument is already
    // converted when the call gives up.
    Any held(Any::Held{}, new DirectoryObject("Dx", nullptr));
    Any* args[] = {&plain, &held, nullptr};
    Result r = newResult();
    EXPECT_NE(execute(r.get(), "count", args), 0);
    // Contrast with the unconvertible answer: a failure before Java is entered leaves the result
    // open, and completing it is up to whoever called execute.
    EXPECT_FALSE(r->_complete);
    EXPECT_EQ(calls(), 0);
    EXPECT_FALSE(e_->ExceptionCheck());
}

TEST_F(JavaSPITest, SearchFillsTheEnumerationThroughTheHelpersFilters) {
    SearchHelper helper;
    std::unique_ptr<DirNameEntry> last(
        DirNameEntry::createFromString("host:os=\"linux\"", nullptr));
    // The helper filters on class host with os=linux and is limited to the attribute "os".
    ASSERT_EQ(helper.set(last.get(), "os"), 0);
    DirectoryEnumeration results;
    Any id("obj");
    DirectoryObject object("Dtest", &id);
    ASSERT_EQ(spi_->search(nullptr, &principal_, &helper, &object, last.get(), "os", &results), 0);
    // What the provider noted while the search was running, when its Java helper still answered
    // from the native one.
    EXPECT_EQ(jvmtest::str(e_, field("searchSaw", "Ljava/lang/String;")),
              "class=true attrs=true component=host");
    // b runs Windows: the filter keeps it out.
    std::vector<std::string> got;
    while (results.next())
        got.push_back(textOf(results.getName()) + " " + textOf(results.getAcl()));
    EXPECT_EQ(got, (std::vector<std::string>{"host:name=\"a\" u`a", "host:name=\"c\" u`c"}));
    // The helper belongs to the caller and may be gone before the enumeration is, so a pointer
    // left behind would dangle.
    EXPECT_EQ(results.getFilter(), nullptr) << "the enumeration keeps no pointer to the helper";
    // What the provider kept of the search is empty now.
    jobject kept = field("keptHelper", "Lcom/quen/vantrel/SearchHelper;");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(e_->GetLongField(kept, e_->GetFieldID(_SearchHelperClass, "nativePtr", "J")), 0);
    jmethodID classMatches =
        e_->GetMethodID(_SearchHelperClass, "classMatches", "(Ljava/lang/String;)Z");
    // The filter's class is host, so a helper still attached would say true; false shows that the
    // kept object no longer asks the native one.
    EXPECT_FALSE(e_->CallBooleanMethod(kept, classMatches, newJString(e_, "host")));
    jobject keptResults = field("keptResults", "Lcom/quen/vantrel/DirectoryEnumeration;");
    ASSERT_NE(keptResults, nullptr);
    // The kept enumeration is detached in the same way, as `results` is on this test's stack.
    EXPECT_EQ(e_->GetLongField(keptResults,
                               e_->GetFieldID(_DirectoryEnumerationClass, "_nativePtr", "J")),
              0);

    Any throwing("throw");
    DirectoryObject failing("Dtest", &throwing);
    // A provider that throws from search gives 28, which differs from the codes its other calls
    // give below and above.
    EXPECT_EQ(spi_->search(nullptr, &principal_, &helper, &failing, last.get(), nullptr, &results),
              28);
    EXPECT_FALSE(e_->ExceptionCheck());
}

TEST_F(JavaSPITest, AttributesAndAcl) {
    Any id("obj"), throwing("throw");
    DirectoryObject object("Dtest", &id), failing("Dtest", &throwing);
    Attributes* attributes = nullptr;
    ASSERT_EQ(spi_->getAttributes(&principal_, &object, attributes), 0);
    // The caller owns what getAttributes and getAcl hand out. Taking it over at once also matters
    // further down, where the same variables are used again.
    std::unique_ptr<Attributes> ownedAttributes(attributes);
    ASSERT_NE(attributes, nullptr);
    ASSERT_NE(attributes->getAttribute("name"), nullptr);
    EXPECT_STREQ(attributes->getAttribute("name")->getString(), "obj");
    Acl* acl = nullptr;
    ASSERT_EQ(spi_->getAcl(&principal_, &object, acl), 0);
    std::unique_ptr<Acl> ownedAcl(acl);
    EXPECT_EQ(textOf(acl), "u`obj");

    EXPECT_EQ(spi_->getAttributes(&principal_, &failing, attributes), 25);
    // On failure the output is set to null even though it held a pointer from the earlier call, so
    // a caller cannot mistake the old object for an answer.
    EXPECT_EQ(attributes, nullptr);
    EXPECT_EQ(spi_->getAcl(&principal_, &failing, acl), 23);
    EXPECT_EQ(acl, nullptr);
    EXPECT_FALSE(e_->ExceptionCheck());
}

// Each call leaves out one argument in turn: results, principal, helper, object, component. The
// attribute list is null throughout and the first argument too, so neither counts as required.
TEST_F(JavaSPITest, SearchWithoutARequiredArgumentIsRefusedBeforeJava) {
    SearchHelper helper;
    DirectoryEnumeration results;
    DirectoryObject object("Dtest", nullptr);
    DirNameEntry component("host");
    EXPECT_EQ(spi_->search(nullptr, &principal_, &helper, &object, &component, nullptr, nullptr),
              24);
    EXPECT_EQ(spi_->search(nullptr, nullptr, &helper, &object, &component, nullptr, &results), 24);
    EXPECT_EQ(spi_->search(nullptr, &principal_, nullptr, &object, &component, nullptr, &results),
              24);
    EXPECT_EQ(spi_->search(nullptr, &principal_, &helper, nullptr, &component, nullptr, &results),
              24);
    EXPECT_EQ(spi_->search(nullptr, &principal_, &helper, &object, nullptr, nullptr, &results), 24);
    EXPECT_EQ(calls(), 0);
}

TEST_F(JavaSPITest, QueriesWithoutPrincipalOrObjectGive24) {
    DirectoryObject object("Dtest", nullptr);
    // A pointer that is not null and is never followed: finding null afterwards proves that the
    // call itself wrote the output before refusing.
    Attributes* attributes = reinterpret_cast<Attributes*>(1);
    Acl* acl = reinterpret_cast<Acl*>(1);
    EXPECT_EQ(spi_->getAttributes(nullptr, &object, attributes), 24);
    EXPECT_EQ(attributes, nullptr);
    EXPECT_EQ(spi_->getAcl(&principal_, nullptr, acl), 24);
    EXPECT_EQ(acl, nullptr);
    EXPECT_EQ(calls(), 0);
}

TEST_F(JavaSPITest, ProviderInItsOwnLoaderIsItsThreadsContextLoader) {
    jobject loader = jvmtest::newJarLoader(e_, VANTREL_TEST_JAR);
    ASSERT_NE(loader, nullptr);
    // Replaces the provider made in SetUp by one whose class comes from this loader, so it differs
    // from the loader the thread already has.
    makeProvider(loader);
    jclass threadCls = e_->FindClass("java/lang/Thread");
    jobject thread = e_->CallStaticObjectMethod(
        threadCls, e_->GetStaticMethodID(threadCls, "currentThread", "()Ljava/lang/Thread;"));
    jvmtest::expectNoException(e_);
    jmethodID getLoader =
        e_->GetMethodID(threadCls, "getContextClassLoader", "()Ljava/lang/ClassLoader;");
    jobject before = e_->CallObjectMethod(thread, getLoader);
    Result r = newResult();
    ASSERT_EQ(execute(r.get(), "loader"), 0);
    ASSERT_NE(r->_result, nullptr);
    EXPECT_STREQ(r->_result->getString(), "own loader");
    // The calling thread keeps its own loader afterwards.
    jobject after = e_->CallObjectMethod(thread, getLoader);
    // The loader is exchanged just for the length of the call; otherwise Java code run later on
    // this thread would look up its classes in the provider's jar.
    EXPECT_TRUE(e_->IsSameObject(before, after));
    // fixThread alone sets it for good.
    jvmtest::expectNoException(e_);
    static_cast<JavaFederatedSPI*>(spi_.get())->fixThread(e_);
    jobject fixed = e_->CallObjectMethod(thread, getLoader);
    EXPECT_TRUE(e_->IsSameObject(fixed, loader));
    jvmtest::expectNoException(e_);
    jmethodID setLoader =
        e_->GetMethodID(threadCls, "setContextClassLoader", "(Ljava/lang/ClassLoader;)V");
    // fixThread restores nothing, so the test puts the old loader back itself.
    e_->CallVoidMethod(thread, setLoader, before);
}

// A native thread that never entered from Java, as the exec-dir thread.
class Runner : public DaemonThread {
  public:
    // The tests keep a Runner on the stack, so the thread must not delete it when it ends.
    explicit Runner(std::function<void()> body) : _body(std::move(body)) { _deleteOnExit = false; }
    void run() override {
        setInitialized();
        _body();
    }

  private:
    std::function<void()> _body;
};

TEST_F(JavaSPITest, ExecuteOnANativeThread) {
    Result r = newResult();
    // Still -1 at the end if the body never ran, which cannot pass for the expected 25.
    int status = -1;
    Runner t([&] {
        // Many calls: a local reference kept per call would overflow the
        // thread's table, which never returns to Java to empty it.
        for (int i = 0; i < 2000; ++i) {
            Result q = newResult();
            status = execute(q.get(), "int");
            // 99 marks a call that reported success but brought the wrong value.
            if (status == 0 && (!q->_result || q->_result->getInt32() != 42)) status = 99;
            if (status != 0) return;
        }
        // Runs only after 2000 good calls, so the final 25 stands for both: the loop went through,
        // and an exception is serialized on this thread as well.
        if (status == 0) status = execute(r.get(), "illegal");
    });
    t.start();
    // The thread writes `status` and `r` without a lock; they may be read only after join.
    t.join();
    EXPECT_EQ(status, 25);
    EXPECT_NE(r->_exceptionData, nullptr);
}

// An execute's references live in one local frame sized by its arguments:
// many and large arguments cross whole, with no JNI warning, and a failed
// argument leaves the frame as cleanly as an answer does.
TEST_F(JavaSPIStrictTest, ExecuteCarriesManyAndLargeArgumentsInItsFrame) {
    std::vector<std::unique_ptr<Any>> owned;
    std::vector<Any*> args;
    // Far above the 16 local references JNI guarantees without asking for more, so the frame has
    // to be sized by the argument count.
    const int n = 300;
    for (int i = 0; i < n; ++i) {
        // Odd positions hold integers and even ones text, 150 of each. `owned` frees the values;
        // `args` merely points at them.
        owned.push_back(i % 2 ? std::make_unique<Any>(i * 1000) : std::make_unique<Any>("text"));
        args.push_back(owned.back().get());
    }
    // The list has no length of its own, so this null is what stops the reading after 300 entries.
    args.push_back(nullptr);
    Result r = newResult();
    ASSERT_EQ(execute(r.get(), "count", args.data()), 0);
    ASSERT_NE(r->_result, nullptr);
    EXPECT_EQ(r->_result->getInt32(), n);

    std::string big(1 << 20, 'x');
    // A single different character in the middle, so a shifted or repeated block shows up even
    // where the length is right.
    big[12345] = 'y';
    Any large(big.c_str());
    Any* one[] = {&large, nullptr};
    Result echoed = newResult();
    ASSERT_EQ(execute(echoed.get(), "echo", one), 0);
    ASSERT_NE(echoed->_result, nullptr);
    EXPECT_EQ(std::string(echoed->_result->getString()), big);

    for (int i = 0; i < 3; ++i) {
        Result failed = newResult();
        EXPECT_EQ(execute(failed.get(), "illegal", args.data()), 25);
        EXPECT_FALSE(e_->ExceptionCheck());
    }
}

// On a native thread the provider's loader is set for each call, also after
// Java code gave the thread another loader between two calls (the thread's
// Java object is asked once, its loader every time).
TEST_F(JavaSPITest, ANativeThreadGetsTheProvidersLoaderBackAtEachCall) {
    std::vector<std::string> seen;
    bool reset = false;
    Runner t([&] {
        // A JNIEnv belongs to one thread, so e_ of the test's thread cannot be used in here.
        JNIEnv* env = velJniAttach();
        if (!env) return;
        for (int round = 0; round < 3; ++round) {
            Result q = newResult();
            // Leaving early keeps `seen` shorter than three, which the comparison at the end
            // reports; assertions would not stop the test from this thread.
            if (execute(q.get(), "loader") != 0 || !q->_result) return;
            seen.push_back(q->_result->getString());
            // Java code on this thread gives it the system loader.
            jclass lc = env->FindClass("java/lang/ClassLoader");
            jobject system = env->CallStaticObjectMethod(
                lc, env->GetStaticMethodID(lc, "getSystemClassLoader", "()Ljava/lang/ClassLoader;"));
            if (env->ExceptionCheck()) return;
            jclass tc = env->FindClass("java/lang/Thread");
            jobject me = env->CallStaticObjectMethod(
                tc, env->GetStaticMethodID(tc, "currentThread", "()Ljava/lang/Thread;"));
            if (env->ExceptionCheck()) return;
            env->CallVoidMethod(
                me, env->GetMethodID(tc, "setContextClassLoader", "(Ljava/lang/ClassLoader;)V"),
                system);
            if (env->ExceptionCheck()) return;
            jobject now = env->CallObjectMethod(
                me, env->GetMethodID(tc, "getContextClassLoader", "()Ljava/lang/ClassLoader;"));
            // Confirms that the system loader really took hold. Without that, "own loader" in the
            // next round could simply be left over from this one.
            reset = !env->ExceptionCheck() && env->IsSameObject(now, system);
            // These references must be dropped by hand, since this thread does not return to Java
            // between rounds.
            for (jobject o : {static_cast<jobject>(lc), system, static_cast<jobject>(tc), me, now})
                env->DeleteLocalRef(o);
            if (!reset) return;
        }
    });
    t.start();
    t.join();
    EXPECT_TRUE(reset);
    EXPECT_EQ(seen, std::vector<std::string>(3, "own loader"));
}

// The provider as the directory uses it: resolution and execution on the
// exec-dir thread, which attaches to the virtual machine on its first call.
class JavaProviderDirectoryTest : public JavaSPITest {
  protected:
    // Adds a running directory service on top of the provider that the base fixture made.
    void SetUp() override {
        JavaSPITest::SetUp();
        if (HasFatalFailure()) return;
        Directory::init();
        X509* cert = certs::get().principal.cert;
        EVP_PKEY* key = certs::get().principal.key;
        // The certificate and key are shared with other users of the fixture, so the service gets
        // a reference of its own to each.
        X509_up_ref(cert);
        EVP_PKEY_up_ref(key);
        int status = 0;
        // The session gets a bare pointer while spi_ keeps ownership, so the provider has to
        // outlive the session; TearDown follows that order.
        session_ = Directory::startServerDirectoryService(spi_.get(), cert, key, "srv", &status);
        ASSERT_NE(session_, nullptr) << status;
    }
    void TearDown() override {
        if (session_) Directory::dispose(session_);
        // A retired execute is freed later on the exec-dir thread, and its
        // resolution still locks the provider: the provider goes only after
        // the last of them (that thread also runs them down at exit).
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The limit keeps a helper that never ends from hanging the run; the check below then
        // reports it.
        while (ExecHelper::_execHelpers.load() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(ExecHelper::_execHelpers.load(), 0);
        JavaSPITest::TearDown();
    }
    // "int:<value>", "text:<value>", "error:<code>" or "incomplete" after 10 s.
    std::string run(const char* name, const char* operation) {
        int status = 0;
        // An empty name is built as an empty DirName rather than parsed, and executes on the
        // provider's top object.
        std::unique_ptr<DirName> dn(*name ? DirName::createFromString(name, &status)
                                          : new DirName());
        EXPECT_NE(dn, nullptr) << name;
        Result fr(session_->execute(dn.get(), nullptr, operation, nullptr));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // Another thread completes the result, so the flag and the fields that go with it are
            // read together under its lock.
            fr->_waitBlock.lock();
            bool complete = fr->_complete;
            std::string s = "incomplete";
            if (complete && fr->_isError)
                s = "error:" + std::to_string(fr->_errorCode);
            else if (complete && fr->_result && fr->_result->getType() == 3)
                s = "int:" + std::to_string(fr->_result->getInt32());
            else if (complete && fr->_result && fr->_result->getType() == 7)
                s = std::string("text:") + fr->_result->getString();
            else if (complete)
                s = "other";
            fr->_waitBlock.unlock();
            // The state was read before the clock is looked at, so a late result is still judged
            // by what was found and not thrown away.
            if (complete || std::chrono::steady_clock::now() > deadline) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The caller's result once complete (null after 10 s).
    Result finished(const char* operation) {
        std::unique_ptr<DirName> dn(new DirName());
        Result fr(session_->execute(dn.get(), nullptr, operation, nullptr));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            fr->_waitBlock.lock();
            bool complete = fr->_complete;
            fr->_waitBlock.unlock();
            if (complete) return fr;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return nullptr;
    }

    Directory* session_ = nullptr;
};

TEST_F(JavaProviderDirectoryTest, ExecuteAndResolveThroughTheDirectory) {
    EXPECT_EQ(run("", "int"), "int:42");
    // One component means one resolve: the starting object has no id, so the provider answers
    // "child" without an id, which "object" prints as child/none.
    EXPECT_EQ(run("host:name=\"a\"", "object"), "text:child/none");
    EXPECT_EQ(run("host:name=\"a\"/missing:", "int"), "error:15");
    EXPECT_EQ(run("", "dirEx"), "error:23");
    EXPECT_EQ(run("", "illegal"), "error:25");
}

// The provider's exceptions reach the directory's caller whole, not as a bare
// code: the text, key and user objects of a DirectoryException, and the bytes
// from which a Java caller's FutureResult rebuilds any other throwable.
TEST_F(JavaProviderDirectoryTest, ProviderExceptionsReachTheCallerWhole) {
    // The Java caller's view of a finished result (the Java object takes it).
    jclass frc = e_->FindClass("com/quen/vantrel/FutureResult");
    ASSERT_NE(frc, nullptr);
    // Takes the result by value and releases it into the Java object, which then owns it. The
    // close below frees the native part, so the pointer must not be used again on this side.
    auto javaException = [&](Result r) {
        jobject j = e_->NewObject(frc, e_->GetMethodID(frc, "<init>", "(J)V"),
                                  static_cast<jlong>(reinterpret_cast<intptr_t>(r.release())));
        jobject t = e_->CallObjectMethod(
            j, e_->GetMethodID(frc, "getException", "()Ljava/lang/Exception;"));
        jvmtest::expectNoException(e_);
        // The exception is a Java object of its own and stays valid after its FutureResult is
        // closed.
        e_->CallVoidMethod(j, e_->GetMethodID(frc, "close", "()V"));
        return t;
    };
    jclass dec = e_->FindClass("com/quen/vantrel/DirectoryException");
    jclass thc = e_->FindClass("java/lang/Throwable");
    auto text = [&](jobject o, jclass c, const char* m) {
        jvmtest::expectNoException(e_);
        return jvmtest::str(e_, e_->CallObjectMethod(o, e_->GetMethodID(c, m, "()Ljava/lang/String;")));
    };

    Result d = finished("dirEx");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->_isError);
    EXPECT_EQ(d->_errorCode, 23);
    EXPECT_STREQ(d->_errorText, "m");
    EXPECT_STREQ(d->_userMessageKey, "key.m");
    ASSERT_NE(d->_userObjects, nullptr);
    ASSERT_NE(d->_userObjects[0], nullptr);
    EXPECT_EQ(d->_userObjects[0]->getInt32(), 7);
    // `d` is empty after the move, so the native fields have to be checked above this line.
    jobject de = javaException(std::move(d));
    ASSERT_NE(de, nullptr) << jvmtest::takeException(e_);
    jvmtest::expectNoException(e_);
    ASSERT_TRUE(e_->IsInstanceOf(de, dec));
    EXPECT_EQ(e_->CallIntMethod(de, e_->GetMethodID(dec, "getErrorCode", "()I")), 23);
    // The key comes through the Java object this time, showing that the parts survive the second
    // crossing too.
    EXPECT_EQ(text(de, dec, "getUserMessageKey"), "key.m");

    Result i = finished("illegal");
    ASSERT_NE(i, nullptr);
    ASSERT_TRUE(i->_isError);
    EXPECT_EQ(i->_errorCode, 25);
    ASSERT_NE(i->_exceptionData, nullptr);
    ASSERT_GT(i->_exceptionLength, 0u);
    jobject t = javaException(std::move(i));
    ASSERT_NE(t, nullptr) << jvmtest::takeException(e_);
    jvmtest::expectNoException(e_);
    // The caller sees the provider's own exception class, not a DirectoryException wrapped around
    // code 25.
    EXPECT_TRUE(e_->IsInstanceOf(t, e_->FindClass("java/lang/IllegalStateException")));
    EXPECT_EQ(text(t, thc, "getMessage"), "bad state");
    EXPECT_FALSE(e_->ExceptionCheck());
}

}  // namespace
