// Java alert listeners and the alert, monitor, pattern and property natives:
// the order and thread of the callbacks, the copies a queued callback keeps,
// a throwing listener, the getters of the alert view, the monitor's alerts
// through a recording alert manager, patterns and properties in tables, and
// a whole Java program that logs in to the test login server and hears the
// alerts its peer pushes.

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "dir/directory.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "java/alertnatives.h"
#include "java/javaalertlistener.h"
#include "object/acl.h"
#include "object/alert.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "runtime/properties.h"
#include "tests/java/jvmfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/loginserver.h"
#include "tests/support/tmpdir.h"
#include "xpl/quenpattern.h"

namespace {

using jvmtest::str;
using jvmtest::takeException;

// This text goes into an Acl and is later compared, character for character, with what the Acl and
// the Java view give back, so it must be in the form the Acl itself writes.
const char kEveryone[] = "u`````A,everyone@builtin/g,Read";

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The needle must not be empty,
// since the search would then find the same position again and never end.
int count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

// An alert about agent a1's root volume that everyone may read.
Alert* makeAlert(const char* id, long time = 1700000000) {
    // The caller gets a raw pointer and owns the alert until it hands it to a listener or a view,
    // or wraps it in a unique_ptr.
    auto* a = new Alert(DirName::createFromString("/asset:id=a1", nullptr),
                        DirName::createFromString("/asset:id=a1/volume:name=root", nullptr), false);
    // The argument list is variadic and ends at the null pointer, so this alert has one argument.
    // The first update takes the generation from 0 to 1. Level is 3, error code 17, and the time
    // is in seconds.
    a->update(3, 17, time, id, new Any("92%"), nullptr);
    // The Acl is a local that dies on return, so this relies on setAcl storing a copy and not the
    // address.
    Acl everyone(kEveryone);
    a->setAcl(&everyone);
    return a;
}

// An object no Java class stands for: it cannot cross.
class Uncrossable : public Translatable {
  public:
    int getObjectID() const override { return 777123; }
};

// What the host's alert manager hears.
class RecordingManager : public AlertManager {
  public:
    int alertUpdated(Alert* a) override {
        // A first update at level 3 with code 17 is recorded as "updated:1:3:17:disk.full". A
        // missing id is written as "null", because a std::string must not be built from a null
        // pointer.
        add("updated:" + std::to_string(a->getGeneration()) + ":" + std::to_string(a->getLevel()) +
            ":" + std::to_string(a->getErrorCode()) + ":" + (a->getId() ? a->getId() : "null"));
        return 0;
    }
    int alertDestroyed(Alert* a) override {
        // The guid is kept as text, so a test can still compare it after the alert itself is gone.
        add(std::string("destroyed:") + a->getGuid());
        return 0;
    }
    // Hands over the events and leaves the list empty, so each check covers just what happened
    // since the previous take. An event that a test did not expect therefore shows up in the next
    // comparison.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m);
        return std::exchange(events, {});
    }

  private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(e);
    }
    std::mutex m;
    std::vector<std::string> events;
};

// Drives the Java helper classes through their static methods. The journal is static Java state
// that the recorders write to and the tests wait on and read back as one line of text, with events
// separated by spaces.
class AlertsTest : public jvmtest::JvmFixture {
  protected:
    void SetUp() override {
        JvmFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function alone. Without this check
        // the code below would go on with an environment that may not be there.
        if (HasFatalFailure()) return;
        for (auto [slot, name] : {std::pair{&journal_, "jtest.alerts.Journal"},
                                  std::pair{&recorder_, "jtest.alerts.Recorder"},
                                  std::pair{&views_, "jtest.alerts.Views"},
                                  std::pair{&programs_, "jtest.alerts.Programs"}}) {
            *slot = jvmtest::loadClass(e_, name);
            // Leaving SetUp with a fatal failure makes the test framework skip the test body, so
            // the tests may use these classes without checking them.
            ASSERT_NE(*slot, nullptr) << name << ": " << takeException(e_);
        }
        // Events left in the journal by an earlier test in the same process would otherwise upset
        // both the counts given to await and the compared texts.
        journalVoid("reset");
    }
    void TearDown() override {
        // A test points this global at a factory on its own stack. Clearing it here also covers a
        // test that an ASSERT ended early, and the test that expects no factory depends on it.
        _serverAlertFactory = nullptr;
        setDirTimeScale(1);
        JvmFixture::TearDown();
    }

    // A new Recorder as a global reference (usable on any thread).
    jobject recorder(const char* name, bool throwOnUpdate, bool gate) {
        jmethodID init = e_->GetMethodID(recorder_, "<init>", "(Ljava/lang/String;ZZ)V");
        jobject local =
            e_->NewObject(recorder_, init, newJString(e_, name),
                          throwOnUpdate ? JNI_TRUE : JNI_FALSE, gate ? JNI_TRUE : JNI_FALSE);
        // A non-fatal check, because ASSERT cannot be used in a function that returns a value.
        EXPECT_NE(local, nullptr) << takeException(e_);
        // A local reference is valid only on the thread that created it, while the listeners use
        // the recorder from other threads.
        return e_->NewGlobalRef(local);
    }

    void journalVoid(const char* name) {
        e_->CallStaticVoidMethod(journal_, e_->GetStaticMethodID(journal_, name, "()V"));
        // The ASSERT ends this helper and not the calling test, which carries on with the failure
        // recorded.
        ASSERT_EQ(takeException(e_), "") << name;
    }
    std::string journalText(const char* name) {
        // Most JNI calls are not allowed while an exception is pending, so one left by an earlier
        // step is reported here before the next call is made.
        jvmtest::expectNoException(e_);
        jobject s = e_->CallStaticObjectMethod(
            journal_, e_->GetStaticMethodID(journal_, name, "()Ljava/lang/String;"));
        return str(e_, s);
    }
    std::string events() { return journalText("events"); }
    std::string threads() { return journalText("threads"); }
    // Waits until the journal holds n events or the time is up, and gives false on timeout. The
    // callbacks run on another thread, so a test has to wait here before it compares events().
    bool await(int n, int ms = 20000) {
        jmethodID m = e_->GetStaticMethodID(journal_, "await", "(IJ)Z");
        // The arguments travel through C varargs, where nothing converts them to the Java
        // signature. A plain int in the place of a Java long would be misread, hence the cast.
        return e_->CallStaticBooleanMethod(journal_, m, n, static_cast<jlong>(ms));
    }
    bool awaitEvent(const std::string& ev, int ms = 20000) {
        jvmtest::expectNoException(e_);
        // Waits for one particular event text, for use where the number of events so far is not
        // what matters.
        jmethodID m = e_->GetStaticMethodID(journal_, "awaitEvent", "(Ljava/lang/String;J)Z");
        return e_->CallStaticBooleanMethod(journal_, m, newJString(e_, ev.c_str()),
                                           static_cast<jlong>(ms));
    }

    // A static method of `cls` returning an object; exceptions as text.
    template <class... A>
    jobject callObject(jclass cls, const char* name, const char* sig, std::string* thrown,
                       A... args) {
        // A failed lookup returns null and leaves a Java exception pending. takeException turns it
        // into text and clears it, so the calls that follow are legal again.
        jmethodID m = e_->GetStaticMethodID(cls, name, sig);
        if (!m) {
            *thrown = "no method " + std::string(name) + ": " + takeException(e_);
            return nullptr;
        }
        // A null result is not an error by itself: the Java method may have returned null. Callers
        // tell the two apart by whether thrown is empty. The arguments must already have the JNI
        // types that sig names.
        jobject r = e_->CallStaticObjectMethod(cls, m, args...);
        *thrown = takeException(e_);
        return r;
    }
    template <class... A>
    std::string callText(jclass cls, const char* name, const char* sig, A... args) {
        // An exception comes back as part of the text, so a plain comparison with the expected
        // answer fails and shows the reason. A null reference reads as "(null)".
        std::string thrown;
        jobject r = callObject(cls, name, sig, &thrown, args...);
        return thrown.empty() ? str(e_, r) : "exception: " + thrown;
    }
    template <class... A>
    std::string callVoid(jclass cls, const char* name, const char* sig, A... args) {
        // The empty string means that the method was found and returned without throwing.
        jmethodID m = e_->GetStaticMethodID(cls, name, sig);
        if (!m) return "no method " + std::string(name) + ": " + takeException(e_);
        e_->CallStaticVoidMethod(cls, m, args...);
        return takeException(e_);
    }

    // The Java view over `alert`, owning it, described by Views.describe.
    std::string describe(Alert* alert) {
        // The address crosses to Java as a long. The view's close releases the alert, so the
        // caller must read what it needs, such as the guid, before calling describe.
        jmethodID init = e_->GetMethodID(_AlertClass, "<init>", "(JZ)V");
        jobject view = e_->NewObject(
            _AlertClass, init, static_cast<jlong>(reinterpret_cast<intptr_t>(alert)), JNI_FALSE);
        // The description is copied into a C++ string before the view is closed, so it does not
        // depend on the alert any more.
        std::string d = callText(views_, "describe",
                                 "(Lcom/quen/vantrel/alert/Alert;)Ljava/lang/String;", view);
        e_->CallVoidMethod(view, e_->GetMethodID(_AlertClass, "close", "()V"));
        EXPECT_EQ(takeException(e_), "");
        return d;
    }

    jclass journal_ = nullptr, recorder_ = nullptr, views_ = nullptr, programs_ = nullptr;
};

// Both listeners on one worker, in the order the callbacks were made, across
// listeners; the cleared id is the job's own copy (the worker is held at the
// gate until the caller's text has been overwritten and freed); a listener
// that throws on an update still hears the next update and its end mark.
TEST_F(AlertsTest, TwoListenersAreToldInOrderOnOneWorkerWhatEverTheyThrow) {
    // The log is emptied first, so that the count at the end sees this test's throws alone.
    jvmtest::truncateLog();
    // The gate must be closed before the first callback is queued. Recorder "one" waits at it and
    // also gets the first job, so everything queued behind that job stays undone until openGate.
    journalVoid("closeGate");
    auto* one = new JavaAlertListener(e_, recorder("one", false, true));
    auto* two = new JavaAlertListener(e_, recorder("two", true, false));
    // A plain C++ thread that is not attached to the JVM makes the calls, so a listener has to
    // accept callbacks from a thread without a Java environment.
    std::thread reporter([&] {
        one->onAlertListenerConnected();
        two->onAlertListenerConnected();
        one->onStartSync();
        two->onStartSync();
        Alert* full = makeAlert("disk.full");
        // Each listener takes over the alert it is given. The copy has to be made before the
        // original goes to the second listener, after which the original may not be touched.
        one->alertUpdated(new Alert(*full));
        two->alertUpdated(full);
        char* id = strdup("guid-1");
        one->alertDestroyed(id);
        two->alertDestroyed(id);
        // Overwriting before freeing makes a kept pointer visible: a job that had stored the
        // address would report x's, whereas freed memory might by chance still hold the old guid.
        memset(id, 'x', strlen(id));
        free(id);
        two->alertUpdated(makeAlert("disk.ok"));
        one->onEndSync();
        two->onEndSync();
        one->onAlertListenerDisconnected();
        two->onAlertListenerDisconnected();
    });
    // The join comes before the gate opens, so the text is already gone when the first clear is
    // delivered. It also shows that the callbacks do not wait for Java, since the join would
    // otherwise hang at the closed gate.
    reporter.join();
    journalVoid("openGate");
    // Thirteen events: connected, start, the first update, clear, end and disconnected for each of
    // two listeners make 12, and the "disk.ok" update for the second makes one more.
    ASSERT_TRUE(await(13)) << events();
    EXPECT_EQ(events(),
              "one:connected two:connected one:start two:start one:update:disk.full "
              "two:update:disk.full one:clear:guid-1 two:clear:guid-1 two:update:disk.ok "
              "one:end two:end one:disconnected two:disconnected");
    std::string t = threads();
    // A search back from position 0 can match only at the start, so this tests the prefix. The
    // thread names are separated by spaces, so a text without a space names a single thread.
    EXPECT_EQ(t.rfind("DaemonThread-", 0), 0u) << t;
    EXPECT_EQ(t.find(' '), std::string::npos) << "more than one thread: " << t;
    // Each throw was logged with its trace and cleared before the next job.
    EXPECT_EQ(count(jvmtest::readLog(), "alert listener fails on purpose"), 2)
        << jvmtest::readLog();
}

// Listeners made on several Java threads at once share the one pool: every
// callback still comes on one thread.
TEST_F(AlertsTest, ListenersMadeOnManyThreadsAtOnceShareOneWorker) {
    constexpr int kThreads = 6;
    // The recorders are made here as global references, because the threads below each use one
    // that they did not create.
    std::vector<jobject> recorders;
    for (int i = 0; i < kThreads; i++)
        recorders.push_back(recorder(("r" + std::to_string(i)).c_str(), false, false));
    JavaVM* vm = nullptr;
    ASSERT_EQ(e_->GetJavaVM(&vm), JNI_OK);
    std::atomic<int> ready{0};
    std::vector<std::thread> makers;
    for (int i = 0; i < kThreads; i++) {
        makers.emplace_back([&, i] {
            JNIEnv* env = nullptr;
            // A JNIEnv belongs to one thread, so each maker attaches itself and builds its
            // listener with its own.
            if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
            // Each thread waits until all six are attached, so the constructors run as close
            // together as possible and compete to create the shared pool.
            ready++;
            while (ready.load() < kThreads) std::this_thread::yield();
            auto* l = new JavaAlertListener(env, recorders[i]);
            l->onStartSync();
            // JNI requires a thread that attached itself to detach before it exits.
            vm->DetachCurrentThread();
        });
    }
    for (auto& t : makers) t.join();
    ASSERT_EQ(ready.load(), kThreads);
    // Each listener makes one callback, so six events mean that all of them were delivered.
    ASSERT_TRUE(await(kThreads)) << events();
    std::string t = threads();
    EXPECT_EQ(t.find(' '), std::string::npos) << "more than one worker: " << t;
    ASSERT_NE(_alertThreadPool, nullptr);
}

// The getters of the Java view, by kind of alert; the time in milliseconds.
TEST_F(AlertsTest, TheViewReadsEveryFieldOfTheAlert) {
    struct Case {
        const char* what;
        // A function and not a ready alert, because describe uses up the alert it is given and
        // each row builds its own just before use.
        std::function<Alert*()> make;
        std::string expected;  // "<guid>" stands for the alert's guid
    };
    const std::vector<Case> cases = {
        {"raised, with arguments of four types, an exception, a list and an attribute",
         [] {
             auto* a = new Alert(
                 DirName::createFromString("/asset:id=a1", nullptr),
                 DirName::createFromString("/asset:id=a1/volume:name=root", nullptr), false);
             // The types are chosen for the crossing: 5000000000 is above 2147483647, so it must
             // arrive as a Long where 7 is an Integer. The emoji needs a surrogate pair in Java.
             // The null pointer ends the list.
             a->update(3, 17, 1700000000L, "disk.full", new Any("92% \xF0\x9F\x98\x80"), new Any(7),
                       new Any(5000000000LL), new Any(true), nullptr);
             a->setException("boom", "at x.y(z)");
             Acl everyone(kEveryone);
             a->setAcl(&everyone);
             a->addAttribute("mount", new Any("/var"), 0);
             return a;
         },
         "guid=<guid> gen=1 event=false level=3 code=17 time=1700000000000 id=disk.full "
         "args=[String:92% \xF0\x9F\x98\x80,Integer:7,Long:5000000000,Boolean:true] exc=boom "
         "trace=at x.y(z) acl=" +
             std::string(kEveryone) +
             " about=/asset:id=\"a1\"/volume:name=\"root\" by=/asset:id=\"a1\" attrs={mount=/var}"},
        {"an event never updated: no arguments at all",
         [] { return new Alert(nullptr, nullptr, true); },
         "guid=<guid> gen=0 event=true level=0 code=0 time=0 id=null args=[] exc=null "
         "trace=null acl=null about=null by=null attrs=null"},
        {"updated without arguments",
         [] {
             auto* a = new Alert(nullptr, nullptr, false);
             // The null pointer comes first, so the list is empty, which Java sees as [] and not
             // as null. The time 5 is in seconds and reads as 5000 in Java.
             a->update(2, 0, 5L, "x", nullptr);
             return a;
         },
         "guid=<guid> gen=1 event=false level=2 code=0 time=5000 id=x args=[] exc=null "
         "trace=null acl=null about=null by=null attrs=null"},
        {"an argument that cannot cross makes the whole list null",
         [] {
             auto* a = new Alert(nullptr, nullptr, false);
             // The first argument could cross by itself, yet the expected answer is null and not a
             // list with just the Integer, so Java never sees a shortened list with shifted
             // positions.
             a->update(2, 0, 5L, "x", new Any(1), new Any(new Uncrossable()), nullptr);
             return a;
         },
         "guid=<guid> gen=1 event=false level=2 code=0 time=5000 id=x args=null exc=null "
         "trace=null acl=null about=null by=null attrs=null"},
    };
    for (const Case& c : cases) {
        Alert* a = c.make();
        std::string expected = c.expected;
        // The guid differs for each alert, so it is filled in at run time, over the six characters
        // of "<guid>". This must come before describe, which releases the alert.
        expected.replace(expected.find("<guid>"), 6, a->getGuid());
        EXPECT_EQ(describe(a), expected) << c.what;
    }
    // Without a native alert every getter gives its default, and closing
    // touches nothing.
    EXPECT_EQ(callText(views_, "zero", "()Ljava/lang/String;"),
              "guid=null gen=0 event=false level=0 code=0 time=0 id=null args=null exc=null "
              "trace=null acl=null about=null by=null attrs=null");
}

// Relies on the global factory being null, which TearDown restores after the test that sets it. A
// plain alert and an event are both tried, and each must give null and one line in the log.
TEST_F(AlertsTest, WithoutTheServerFactoryNoAlertIsMadeAndEachCallWarns) {
    jvmtest::truncateLog();
    const char* sig = "(Ljava/lang/String;Z)Lcom/quen/vantrel/monitor/Alert;";
    EXPECT_EQ(callText(views_, "create", sig, newJString(e_, "/asset:id=a1"), JNI_FALSE), "(null)");
    EXPECT_EQ(callText(views_, "create", sig, newJString(e_, "/asset:id=a1"), JNI_TRUE), "(null)");
    EXPECT_EQ(count(jvmtest::readLog(), "WARNING: server AlertFactory has not be initialized"), 2);
}

// The monitor's alerts through the server factory: what the native alert
// holds after each call, and what its manager is told.
TEST_F(AlertsTest, TheMonitorRaisesAndUpdatesAlertsThroughTheServerFactory) {
    // The manager is declared before the factory that points to it, so it is destroyed after it.
    // It must also outlive the alerts, because closing one of them calls the manager.
    RecordingManager manager;
    AlertFactory factory;
    factory.setAlertManager(&manager);
    _serverAlertFactory = &factory;
    const char* createSig = "(Ljava/lang/String;Z)Lcom/quen/vantrel/monitor/Alert;";
    // Reads the address that the Java object keeps in its long field. Null means that the object
    // was closed or never had an alert.
    auto nativeOf = [&](jobject m) {
        jvmtest::expectNoException(e_);
        return reinterpret_cast<Alert*>(static_cast<intptr_t>(e_->GetLongField(m, _alertNative)));
    };
    std::string thrown;

    jobject event = callObject(views_, "create", createSig, &thrown,
                               newJString(e_, "/asset:id=a1/volume:name=root"), JNI_TRUE);
    ASSERT_EQ(thrown, "");
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(nativeOf(event)->isEvent());
    // A null name is accepted and gives an alert about nothing, not an exception.
    jobject aboutNothing = callObject(views_, "create", createSig, &thrown, nullptr, JNI_FALSE);
    ASSERT_NE(aboutNothing, nullptr) << thrown;
    EXPECT_EQ(nativeOf(aboutNothing)->getCreatedAbout(), nullptr);

    jobject m = callObject(views_, "create", createSig, &thrown,
                           newJString(e_, "/asset:id=a1/volume:name=root"), JNI_FALSE);
    ASSERT_NE(m, nullptr) << thrown;
    Alert* a = nativeOf(m);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->isEvent());
    EXPECT_EQ(a->getManager(), &manager);
    ASSERT_NE(a->getCreatedAbout(), nullptr);
    // The text returned by toString is allocated for the caller, who must free it. Names come back
    // with quoted values: id=a1 is written as id="a1".
    char* about = const_cast<DirName*>(a->getCreatedAbout())->toString(nullptr);
    EXPECT_STREQ(about, "/asset:id=\"a1\"/volume:name=\"root\"");
    free(about);
    // Copied now because close will free the alert, and the guid is needed afterwards to recognise
    // the "destroyed" event.
    const std::string guid = a->getGuid();

    // update: the manager is told; a null element keeps its place.
    const char* mon = "(Lcom/quen/vantrel/monitor/Alert;";
    EXPECT_EQ(callVoid(views_, "update", (std::string(mon) + "Ljava/lang/String;)V").c_str(), m,
                       newJString(e_, "disk.full")),
              "");
    // A single entry also shows that creating the three alerts told the manager nothing. The
    // update made generation 1, with level 3 and code 17.
    EXPECT_EQ(manager.take(), std::vector<std::string>{"updated:1:3:17:disk.full"});
    ASSERT_EQ(a->getArgumentCount(), 3);
    EXPECT_STREQ(a->getArguments()[0]->getString(), "92%");
    // The null stays as an element of null type in the middle. If it were dropped, the count would
    // be 2 and the 7 would move to index 1.
    EXPECT_EQ(a->getArguments()[1]->getType(), Any::kNull);
    EXPECT_EQ(a->getArguments()[2]->getInt32(), 7);

    // setException: the throwable's message, never a trace.
    struct ExceptionCase {
        const char* message;
        bool noThrowable;
        const char* expected;
    };
    // Three cases: a throwable with a message, one whose message is null, and no throwable at all.
    // The last two must both leave the alert without a message.
    for (const ExceptionCase& c :
         {ExceptionCase{"boom", false, "boom"}, ExceptionCase{nullptr, false, nullptr},
          ExceptionCase{"boom", true, nullptr}}) {
        // Old values are put in first, so a null found afterwards means that the call cleared them
        // and not that they were never set.
        a->setException("old", "old trace");
        EXPECT_EQ(
            callVoid(views_, "exception", (std::string(mon) + "Ljava/lang/String;Z)V").c_str(), m,
                     c.message ? newJString(e_, c.message) : nullptr,
                     c.noThrowable ? JNI_TRUE : JNI_FALSE),
            "");
        EXPECT_EQ(a->getExceptionMesg() ? std::string(a->getExceptionMesg()) : "null",
                  c.expected ? c.expected : "null")
            << (c.message ? c.message : "no message") << " " << c.noThrowable;
        EXPECT_EQ(a->getExceptionTrace(), nullptr);
    }

    // setAcl keeps a copy; a null list clears it.
    const std::string aclSig = std::string(mon) + "Ljava/lang/String;)V";
    EXPECT_EQ(callVoid(views_, "acl", aclSig.c_str(), m, newJString(e_, kEveryone)), "");
    ASSERT_NE(a->getAcl(), nullptr);
    EXPECT_STREQ(a->getAcl()->getText(), kEveryone);
    EXPECT_EQ(callVoid(views_, "acl", aclSig.c_str(), m, nullptr), "");
    EXPECT_EQ(a->getAcl(), nullptr);

    // setAttributes twice keeps only the second set; addAttribute adds to it
    // and ignores a null value or name.
    const std::string pairSig = std::string(mon) + "Ljava/lang/String;Ljava/lang/String;)V";
    EXPECT_EQ(callVoid(views_, "attributes", pairSig.c_str(), m, newJString(e_, "first"),
                       newJString(e_, "1")),
              "");
    EXPECT_EQ(callVoid(views_, "attributes", pairSig.c_str(), m, newJString(e_, "second"),
                       newJString(e_, "2")),
              "");
    ASSERT_NE(a->getAttributes(), nullptr);
    // Size 1 proves that the second call replaced the first set. A merge would have given 2.
    EXPECT_EQ(a->getAttributes()->size(), 1);
    EXPECT_STREQ(a->getAttributes()->getStringAttribute("second"), "2");
    EXPECT_EQ(callVoid(views_, "addAttribute", pairSig.c_str(), m, newJString(e_, "mount"),
                       newJString(e_, "/var")),
              "");
    EXPECT_EQ(
        callVoid(views_, "addAttribute", pairSig.c_str(), m, newJString(e_, "nothing"), nullptr),
        "");
    EXPECT_EQ(callVoid(views_, "addAttribute", pairSig.c_str(), m, nullptr, newJString(e_, "x")),
              "");
    // One attribute from before plus "mount" makes 2. The calls with a null value and a null name
    // added nothing and threw nothing.
    EXPECT_EQ(a->getAttributes()->size(), 2);
    EXPECT_STREQ(a->getAttributes()->getStringAttribute("mount"), "/var");
    EXPECT_STREQ(a->getAttributes()->getStringAttribute("second"), "2");
    // An added attribute has no display hint.
    int hint = -1;
    // Walks the linked list to reach the stored hint. The start value -1 would remain if "mount"
    // were not found, so that case cannot pass for a hint of 0.
    for (auto* l = a->getAttributes()->first(); l; l = l->_next)
        if (strcmp(l->_name, "mount") == 0) hint = l->_hint;
    EXPECT_EQ(hint, 0);

    // close releases the alert once (its manager hears it), then touches
    // nothing; a close naming an address the object does not hold frees
    // nothing.
    jclass monitorCls = _monitorAlert;
    jmethodID closeWith = e_->GetMethodID(monitorCls, "close", "(J)V");
    jmethodID close = e_->GetMethodID(monitorCls, "close", "()V");
    Alert* eventAlert = nativeOf(event);
    // One object is asked to close the address held by the other. Since it does not match its own
    // field, both objects must keep their alerts.
    e_->CallVoidMethod(m, closeWith, static_cast<jlong>(reinterpret_cast<intptr_t>(eventAlert)));
    EXPECT_EQ(nativeOf(event), eventAlert);
    EXPECT_EQ(nativeOf(m), a);
    // The first close sets the field to null, and the second one finds nothing to release, so the
    // manager hears a single "destroyed".
    e_->CallVoidMethod(m, close);
    EXPECT_EQ(nativeOf(m), nullptr);
    e_->CallVoidMethod(m, close);
    // Nothing has been taken since the update, so this exact list also shows that setting the
    // exception, the Acl and the attributes does not report an update to the manager.
    EXPECT_EQ(manager.take(), std::vector<std::string>{"destroyed:" + guid});
    jvmtest::expectNoException(e_);
    e_->CallVoidMethod(event, close);  // events are not reported
    jvmtest::expectNoException(e_);
    e_->CallVoidMethod(aboutNothing, close);
    // The one entry comes from the alert about nothing, as the event's close leaves no entry.
    EXPECT_EQ(manager.take().size(), 1u);
    EXPECT_EQ(takeException(e_), "");

    // Every monitor call on an object without an alert does nothing.
    EXPECT_EQ(callVoid(views_, "zeroMonitor", "()V"), "");

    // makeJavaAlert: a monitor object over a native alert, which it owns.
    Alert* raised = factory.createAlert(nullptr);
    const std::string raisedGuid = raised->getGuid();
    jobject wrapped = makeJavaAlert(e_, raised);
    ASSERT_NE(wrapped, nullptr) << takeException(e_);
    // The wrapper holds the very same alert, not a copy, so closing it ends the native alert and
    // the manager is told.
    EXPECT_EQ(nativeOf(wrapped), raised);
    e_->CallVoidMethod(wrapped, close);
    EXPECT_EQ(manager.take(), std::vector<std::string>{"destroyed:" + raisedGuid});
}

// Patterns from Java: whole-text matches, the flags, texts outside the
// Basic Multilingual Plane, compile errors as objects, null arguments, and a
// pathological pattern that ends at the retry limits as no match.
TEST_F(AlertsTest, PatternsFromJavaMatchWholeTextsAndReportCompileErrors) {
    jvmtest::truncateLog();
    jclass cls = e_->FindClass("com/quen/vantrel/regex/QuenPattern");
    ASSERT_NE(cls, nullptr);
    jmethodID create = e_->GetStaticMethodID(
        cls, "createPattern", "(Ljava/lang/String;I)Lcom/quen/vantrel/regex/QuenPattern;");
    jmethodID isError = e_->GetMethodID(cls, "isError", "()Z");
    jmethodID matches = e_->GetMethodID(cls, "matches", "(Ljava/lang/String;)Z");
    jmethodID message = e_->GetMethodID(cls, "getErrorMessage", "()Ljava/lang/String;");
    jmethodID close = e_->GetMethodID(cls, "close", "()V");
    // Asks the three questions in a fixed order and joins the answers, so each row checks them
    // together. A null text is passed on to Java as null.
    auto run = [&](jobject p, const char* text) {
        jvmtest::expectNoException(e_);
        std::string r =
            std::string("error=") + (e_->CallBooleanMethod(p, isError) ? "true" : "false");
        jvmtest::expectNoException(e_);
        r += std::string(" matches=") +
             (e_->CallBooleanMethod(p, matches, text ? newJString(e_, text) : nullptr) ? "true"
                                                                                       : "false");
        jvmtest::expectNoException(e_);
        r += " message=" + str(e_, e_->CallObjectMethod(p, message));
        return r;
    };
    // The expected message is taken from the native pattern class, so the test does not depend on
    // the exact wording of the compile error.
    const std::string openParen = QuenPattern("(", 0).getErrorMessage();
    // The 40 a's can be split into pieces of one and two in 165580141 ways, and the final "c"
    // makes each of them fail, so plain backtracking would take far too long. The string must
    // outlive the table, which keeps a pointer into it.
    const std::string longRun = std::string(40, 'a') + "c";
    struct Case {
        const char* expression;
        int flags;
        const char* text;
        std::string expected;
    };
    // Flag 1 ignores case and flag 2 lets the dot match a newline. "aaabc" fails because the match
    // must cover the whole text. In the emoji row the plus must repeat the whole character, not
    // its last code unit.
    const std::vector<Case> cases = {
        {"a+b", 0, "aaab", "error=false matches=true message=(null)"},
        {"a+b", 0, "aaabc", "error=false matches=false message=(null)"},
        {"ABC", 1, "abc", "error=false matches=true message=(null)"},
        {"ABC", 0, "abc", "error=false matches=false message=(null)"},
        {"a.b", 2, "a\nb", "error=false matches=true message=(null)"},
        {"a.b", 0, "a\nb", "error=false matches=false message=(null)"},
        {"\xF0\x9F\x98\x80+", 0, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
         "error=false matches=true message=(null)"},
        {"(", 0, "(", "error=true matches=false message=" + openParen},
        {nullptr, 0, "x", "error=true matches=false message=no pattern"},
        {"a", 0, nullptr, "error=false matches=false message=(null)"},
        {"(a|aa)+$", 0, longRun.c_str(), "error=false matches=false message=(null)"},
    };
    for (const Case& c : cases) {
        jobject p = e_->CallStaticObjectMethod(
            cls, create, c.expression ? newJString(e_, c.expression) : nullptr, c.flags);
        ASSERT_NE(p, nullptr) << takeException(e_);
        EXPECT_EQ(run(p, c.text), c.expected) << (c.expression ? c.expression : "null");
        e_->CallVoidMethod(p, close);
        jvmtest::expectNoException(e_);
        // A second close must do no harm. A closed pattern then answers like an erroneous one,
        // except that it has no message.
        e_->CallVoidMethod(p, close);
        EXPECT_EQ(run(p, "a"), "error=true matches=false message=(null)") << "after close";
        EXPECT_EQ(takeException(e_), "");
    }
    // The pathological case gave up at the limits rather than ran for ever.
    EXPECT_NE(jvmtest::readLog().find("gave up"), std::string::npos) << jvmtest::readLog();
}

// Typed property reads: the value when it parses, else the default; a null
// key gives the default too.
TEST_F(AlertsTest, PropertiesFromJavaFallBackToTheirDefaults) {
    // The process id keeps test runs at the same time from sharing the file.
    std::string path = testtmp::path("alerts-props-" + std::to_string(getpid()));
    {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(
            "t_int: 42\nt_badint: 4x\nt_str: caf\xC3\xA9 \xF0\x9F\x98\x80\nt_bool: off\n"
            "t_level: WARNING\nt_double: 2.5\n",
            f);
        fclose(f);
    }
    // The path must be set before the load is requested. The file is removed straight after it, so
    // all the reads below are answered from what was loaded.
    s_setVantrelPropertiesPath(path.c_str());
    ASSERT_TRUE(s_testVantrelProperties(false, nullptr));
    unlink(path.c_str());
    jclass cls = e_->FindClass("com/quen/vantrel/VantrelProperties");
    ASSERT_NE(cls, nullptr);
    // Turns a C string into a Java one and passes null through. It serves for keys and for string
    // defaults alike.
    auto key = [&](const char* k) {
        jvmtest::expectNoException(e_);
        return k ? newJString(e_, k) : nullptr;
    };
    // The method name is a parameter because getLevelProperty has the same signature as
    // getIntProperty.
    auto intRead = [&](const char* method, const char* k, int def) {
        jvmtest::expectNoException(e_);
        return std::to_string(e_->CallStaticIntMethod(
            cls, e_->GetStaticMethodID(cls, method, "(Ljava/lang/String;I)I"), key(k), def));
    };
    auto stringRead = [&](const char* k, const char* def) {
        return str(e_, e_->CallStaticObjectMethod(
                           cls,
                           e_->GetStaticMethodID(
                               cls, "getStringProperty",
                               "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"),
                           key(k), key(def)));
    };
    auto boolRead = [&](const char* k, bool def) {
        jvmtest::expectNoException(e_);
        return std::string(
            e_->CallStaticBooleanMethod(
                cls, e_->GetStaticMethodID(cls, "getBooleanProperty", "(Ljava/lang/String;Z)Z"),
                key(k), def ? JNI_TRUE : JNI_FALSE)
                ? "true"
                : "false");
    };
    // Doubles are returned as text with six decimals, like the other reads, so 2.5 is compared as
    // "2.500000".
    auto doubleRead = [&](const char* k, double def) {
        return std::to_string(e_->CallStaticDoubleMethod(
            cls, e_->GetStaticMethodID(cls, "getDoubleProperty", "(Ljava/lang/String;D)D"), key(k),
            def));
    };
    struct Case {
        std::string got, expected;
    };
    // All the reads run while this table is built, before the first comparison. "4x" must give the
    // default 7 and not a partly parsed 4. The level name WARNING reads as 4, and a null default
    // for an absent key comes back as null.
    const std::vector<Case> cases = {
        {intRead("getIntProperty", "t_int", 7), "42"},
        {intRead("getIntProperty", "t_badint", 7), "7"},
        {intRead("getIntProperty", "t_absent", 7), "7"},
        {intRead("getIntProperty", nullptr, 7), "7"},
        {stringRead("t_str", "d"), "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {stringRead("t_absent", "d"), "d"},
        {stringRead("t_absent", nullptr), "(null)"},
        {stringRead(nullptr, "d"), "d"},
        {boolRead("t_absent", true), "true"},
        {boolRead("t_bool", true), "false"},
        {boolRead(nullptr, true), "true"},
        {intRead("getLevelProperty", "t_level", 1), "4"},
        {intRead("getLevelProperty", "t_absent", 6), "6"},
        {doubleRead("t_double", 0.5), std::to_string(2.5)},
        {doubleRead("t_absent", 0.5), std::to_string(0.5)},
    };
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(cases[i].got, cases[i].expected) << "row " << i;
    EXPECT_EQ(takeException(e_), "");
    // The properties path is shared by the whole process, so it is reset for the tests that
    // follow.
    s_setVantrelPropertiesPath(nullptr);
}

// The whole road from Java: log in to the test login server, add alert
// listeners for the session's domain, and hear the alert the server held (in
// each sync), one it pushes later and that one's clearance, all on the one
// worker.
TEST_F(AlertsTest, AJavaProgramLogsInAndHearsTheAlertsItsServerPushes) {
    // A write to a socket that the other side has closed raises SIGPIPE, which would by default
    // end the whole test process.
    jvmtest::ignoreSigpipe();
    Directory::init();
    registerNetClientFactories();
    setDirTimeScale(0.2);
    // The login server's certificate is made for the tests, so its issuer has to be trusted before
    // the login. The setting is global and is cleared at the end.
    Connection::setTrustFile(certs::get().caFile.c_str());
    loginsrv::LoginServer server;
    // The test keeps ownership here, as the server takes the alert by reference. It is raised
    // before the login, so the listener gets it between its start and end marks and not as a later
    // push.
    std::unique_ptr<Alert> held(makeAlert("disk.full"));
    server.peer().raiseAlert(*held);
    // The port makes the domain name differ from one server to the next. The address and port are
    // passed separately, so the name need not resolve.
    std::string domain = "alerts" + server.portText() + ".test";
    std::string thrown;
    jobject d = callObject(programs_, "login",
                           "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Lcom/quen/"
                           "vantrel/Directory;",
                           &thrown, newJString(e_, domain.c_str()), newJString(e_, "127.0.0.1"),
                           newJString(e_, server.portText().c_str()));
    ASSERT_NE(d, nullptr) << thrown;
    EXPECT_EQ(callVoid(programs_, "listen", "(Lcom/quen/vantrel/Directory;Ljava/lang/String;)V", d,
                       newJString(e_, "java")),
              "");
    // The end mark is the last event of the sync, so once it is there the whole line can be
    // compared.
    ASSERT_TRUE(awaitEvent("java:end")) << events();
    EXPECT_EQ(events(), "java:connected java:start java:update:disk.full java:end");

    // A second listener asks for its own sync, which both hear, the newer
    // first; then each hears every push and clearance, one after the other.
    const std::string synced =
        "java:connected java:start java:update:disk.full java:end second:connected "
        "second:start java:start second:update:disk.full java:update:disk.full second:end "
        "java:end";
    EXPECT_EQ(callVoid(programs_, "listen", "(Lcom/quen/vantrel/Directory;Ljava/lang/String;)V", d,
                       newJString(e_, "second")),
              "");
    // Eleven events: the 4 from the first listener's sync, then 7 more, which are the second
    // listener's connected mark and start, update and end for both listeners.
    ASSERT_TRUE(await(11)) << events();
    EXPECT_EQ(events(), synced);

    std::unique_ptr<Alert> pushed(makeAlert("disk.hot"));
    EXPECT_EQ(server.peer().raiseAlert(*pushed), 1);
    // The newer listener is told first, so when "java" has the update "second" already has it.
    // Waiting for "java" is therefore enough before the texts are compared, and the same holds for
    // the clearance.
    ASSERT_TRUE(awaitEvent("java:update:disk.hot")) << events();
    const std::string guid = pushed->getGuid();
    server.peer().clearAlert(guid);
    ASSERT_TRUE(awaitEvent("java:clear:" + guid)) << events();
    EXPECT_EQ(events(), synced + " second:update:disk.hot java:update:disk.hot second:clear:" +
                            guid + " java:clear:" + guid);
    std::string t = threads();
    EXPECT_EQ(t.rfind("DaemonThread-", 0), 0u) << t;
    EXPECT_EQ(t.find(' '), std::string::npos) << t;

    // The fourth answer fixes the order of the checks: without a session and without a name, the
    // missing name is what gets reported.
    EXPECT_EQ(
        callText(programs_, "refusals", "(Lcom/quen/vantrel/Directory;)Ljava/lang/String;", d),
        "nullName=NotFoundException(Null directory name) "
        "nullListener=DirectoryException(Illegal Argument) "
        "noSession=NoLoginException(null) "
        "noSessionNullName=NotFoundException(Null directory name) "
        "notADomain=NameFormatException(error)");
    jclass dc = e_->GetObjectClass(d);
    e_->CallVoidMethod(d, e_->GetMethodID(dc, "logout", "()V"));
    EXPECT_EQ(takeException(e_), "");
    // The trust file is a process-wide setting, so it is taken back before other tests make
    // connections.
    Connection::setTrustFile(nullptr);
}

}  // namespace
