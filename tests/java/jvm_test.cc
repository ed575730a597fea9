// Tests that run a virtual machine in this process: one per process, so
// every test here shares the one the first test starts.

#include <errno.h>
#include <jni.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dir/directoryspi.h"
#include "dir/runtimestart.h"
#include "java/classcache.h"
#include "java/helperthread.h"
#include "java/hostentry.h"
#include "java/jnienv.h"
#include "java/jvmstart.h"
#include "java/natives.h"
#include "platform/hostrt/vantrel_rt.h"
#include "runtime/direrror.h"
#include "runtime/log.h"
#include "runtime/properties.h"
#include "runtime/thr.h"
#include "tests/java/jnicheckenv.h"
#include "tests/support/tmpdir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// One log per process: ctest runs the tests of this file side by side.
const std::string gLog = testtmp::path("jvmtest-" + std::to_string(getpid()) + ".log");
// Points into gLog's buffer, which holds still because gLog is const. The order of the two lines
// matters: gLog has to be constructed before its c_str() is taken.
const char* const kLog = gLog.c_str();

// Given to the start as its source of memory figures, so the heap options are worked out from
// these fixed numbers and not from the computer that runs the tests. HeapIsTheComputedSize depends
// on them.
MemoryInfo smallMachine() {
    MemoryInfo m;
    m.pageSize = 4096;
    // Evaluated left to right: 2048 / 4 is 512, times 1024 is 524288 pages, and at 4096 bytes a
    // page that is 2 GiB.
    m.physPages = 2048 / 4 * 1024;  // 2048 MB
    return m;
}

// The temporary stream opens the file with trunc and closes it again at the end of the statement.
// Tests call this when they compare the whole log, or when a text from an earlier test could be
// taken for their own.
void truncateLog() {
    std::ofstream(kLog, std::ios::trunc);
}

// Reads the whole file afresh on each call. A log that cannot be opened gives an empty string,
// just as an empty one does, so a check for "" does not prove that the file exists.
std::string readLog() {
    std::ifstream in(kLog);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts the machine on the first call and returns the same pointer afterwards. The static keeps a
// failed start too: the null is remembered and no second start is tried. A JNIEnv belongs to one
// thread, so the result is for the thread that made the first call; other threads have to attach
// and use their own.
JNIEnv* env() {
    static JNIEnv* e = [] {
        std::string log = std::string(kLog);
        // An earlier process may have had the same process id and left a log of this name, whose
        // lines would satisfy the searches made here.
        unlink(kLog);
        // The handler is registered after gLog was constructed, so at exit it runs before gLog is
        // destroyed and kLog can still be read.
        atexit([] { unlink(kLog); });
        setLog(log.c_str());
        JvmStartInput in;
        in.installRoot = VANTREL_INSTALL_ROOT;
        in.memory = smallMachine;
        in.hostUid = geteuid();
        in.ignoreMarkAndSweep = true;
        // Has to come before startJavaVM: both the checking and the vfprintf hook are options of
        // the machine's creation and cannot be added to one that runs.
        jnicheck::addTo(in);
        int rc = startJavaVM(in);
        return rc == 0 ? _initialEnv : nullptr;
    }();
    return e;
}

// Base of the tests that talk to the machine. Helpers that return a jobject hand out a local
// reference, which callers wrap in LocalRef so that it does not outlive its use. Most helpers call
// expectNoException before their own JNI calls, because an argument is evaluated first and may
// have left an exception pending, under which those calls are not allowed.
class JvmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        e_ = env();
        ASSERT_NE(e_, nullptr) << "the virtual machine did not start; see " << kLog;
        // The count covers the whole process, so a test compares it with its own starting value.
        // It is read after env(), so warnings from the machine's start are not charged to the
        // first test; NoWarningsAtEnd still sees them.
        warnings_ = jnicheck::warnings().load();
    }
    void TearDown() override {
        ASSERT_FALSE(e_->ExceptionCheck());
        // Compares with the value from SetUp, not with zero. A test that provokes warnings on
        // purpose has to subtract them again, as EveryKindOfCheckReportIsCounted does.
        EXPECT_EQ(jnicheck::warnings().load(), warnings_)
            << "-Xcheck:jni warned (its text and the native stack are on standard error)";
    }

    // Fails the test on an exception that the last call into Java left
    // pending, and takes it. Helpers call it first: their argument is mostly
    // what that call gave.
    void expectNoException() {
        // ExceptionOccurred returns a new local reference and leaves the exception pending. It has
        // to be cleared before GetObjectClass and CallObjectMethod, which may not be called while
        // one is pending; the reference keeps the throwable alive after that.
        jthrowable t = e_->ExceptionOccurred();
        if (!t) return;
        e_->ExceptionClear();
        LocalRef c(e_, e_->GetObjectClass(t));
        LocalRef s(e_, e_->CallObjectMethod(c.get(), _getClassNameMethod));
        // getName could itself throw. Clearing that here keeps str(), which calls this method
        // again, from reporting a second exception from inside the first report; with nothing
        // pending the nested call returns at once.
        if (e_->ExceptionCheck()) e_->ExceptionClear();
        ADD_FAILURE() << "a Java exception: " << str(s.get());
        e_->DeleteLocalRef(t);
    }
    // Turns null into "(null)", so a test can compare a missing Java text like any other value.
    // The characters are copied into a std::string before they are released. JNI gives them in
    // modified UTF-8, which equals standard UTF-8 for the plain ASCII texts compared here.
    std::string str(jobject s) {
        expectNoException();
        if (!s) return "(null)";
        const char* c = e_->GetStringUTFChars(static_cast<jstring>(s), nullptr);
        std::string r = c;
        e_->ReleaseStringUTFChars(static_cast<jstring>(s), c);
        return r;
    }
    std::string className(jobject o) {
        expectNoException();
        LocalRef c(e_, e_->GetObjectClass(o));
        // The temporary LocalRef lives until the end of the full expression, so the name is still
        // referenced while str() copies it.
        return str(LocalRef(e_, e_->CallObjectMethod(c.get(), _getClassNameMethod)).get());
    }
    // Calls a method that takes no arguments and returns an object, looked up on the object's own
    // runtime class. A null result can be a real Java null or a failure; in the second case the
    // test has already been marked as failed.
    jobject call(jobject o, const char* name, const char* sig) {
        expectNoException();
        LocalRef c(e_, e_->GetObjectClass(o));
        jmethodID m = e_->GetMethodID(c.as<jclass>(), name, sig);
        // A method that is not found leaves a NoSuchMethodError pending. The call is then skipped,
        // and the check on the next line reports the error.
        jobject r = m ? e_->CallObjectMethod(o, m) : nullptr;
        expectNoException();
        return r;
    }
    std::string message(jobject t) {
        LocalRef m(e_, call(t, "getMessage", "()Ljava/lang/String;"));
        return str(m.get());
    }
    // A proxy of `iface` whose every method calls `target.action()`, made by
    // java.beans.EventHandler, so the tests need no Java classes of their own.
    jobject proxy(const char* iface, jobject target, const char* action) {
        // Returns with no check of its own, so an exception from create stays pending until the
        // next helper call or an explicit expectNoException. What the action returns becomes the
        // result of the interface method, which the identify tests use.
        expectNoException();
        LocalRef eh(e_, e_->FindClass("java/beans/EventHandler"));
        jmethodID create = e_->GetStaticMethodID(
            eh.as<jclass>(), "create",
            "(Ljava/lang/Class;Ljava/lang/Object;Ljava/lang/String;)Ljava/lang/Object;");
        LocalRef ic(e_, e_->FindClass(iface));
        LocalRef a(e_, e_->NewStringUTF(action));
        return e_->CallStaticObjectMethod(eh.as<jclass>(), create, ic.get(), target, a.get());
    }
    // No arguments are passed on to NewObject, so `sig` has to name a constructor without
    // parameters.
    jobject newObject(const char* cls, const char* sig = "()V") {
        expectNoException();
        LocalRef c(e_, e_->FindClass(cls));
        return e_->NewObject(c.as<jclass>(), e_->GetMethodID(c.as<jclass>(), "<init>", sig));
    }
    // The check after the call is needed as well: -Xcheck:jni warns when another JNI call follows
    // one into Java with no exception check between them, and the result means nothing if the
    // method threw.
    jint callInt(jobject o, jmethodID m) {
        expectNoException();
        jint n = e_->CallIntMethod(o, m);
        expectNoException();
        return n;
    }
    // Reads an AtomicInteger that a proxy counts in. The increments may come from the helper
    // thread, so tests poll this until the expected number is reached.
    int atomicGet(jobject ai) {
        expectNoException();
        LocalRef c(e_, e_->GetObjectClass(ai));
        int n = e_->CallIntMethod(ai, e_->GetMethodID(c.as<jclass>(), "get", "()I"));
        expectNoException();
        return n;
    }

    // Belongs to the thread that runs the tests. Code on another thread has to get its own, as
    // AttachingThread does with velJniAttach.
    JNIEnv* e_ = nullptr;
    // The process-wide warning count as it stood when SetUp ran.
    int warnings_ = 0;
};

// The size is checked twice: in the machine itself through Runtime.maxMemory, and in the option
// line that the start wrote to the log. That line is there only until a test calls truncateLog, so
// this test has to stay ahead of those that do.
TEST_F(JvmTest, HeapIsTheComputedSize) {
    // 2048 MB, factor 1: X = 556, DH 111, SH 445, Xmx = 756 MB.
    LocalRef rt(e_, e_->FindClass("java/lang/Runtime"));
    LocalRef r(e_, e_->CallStaticObjectMethod(rt.as<jclass>(),
                                              e_->GetStaticMethodID(rt.as<jclass>(), "getRuntime",
                                                                    "()Ljava/lang/Runtime;")));
    expectNoException();
    jlong max = e_->CallLongMethod(r.get(), e_->GetMethodID(rt.as<jclass>(), "maxMemory", "()J"));
    // A range and not one value, because a collector may leave part of the heap out of maxMemory.
    // The shift turns megabytes into bytes: 756 << 20 is 792723456.
    EXPECT_LE(max, 756LL << 20);
    EXPECT_GE(max, 700LL << 20);
    EXPECT_THAT(readLog(), HasSubstr("    -Xmx756m"));
}

// The runtime started after the machine (VelLibrary.start) leaves the
// machine's SIGPIPE handler in place, and a write to a peer that is gone
// still costs only an EPIPE.
TEST_F(JvmTest, TheRuntimeStartKeepsTheMachinesSigpipeHandler) {
    // The test compares the handler before and after vantrel_init, which tells nothing once the
    // runtime has been started. In a run of the whole program an earlier test may have done that.
    if (_vantrelInitCalled) GTEST_SKIP() << "the runtime started earlier in this process";
    struct sigaction before {}, after {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
    // Without this condition the comparison below would also hold if no handler had ever been
    // installed, and it would prove nothing.
    ASSERT_NE(before.sa_handler, SIG_DFL) << "the machine installed no SIGPIPE handler";
    vantrel_init();
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_EQ(reinterpret_cast<void*>(after.sa_sigaction),
              reinterpret_cast<void*>(before.sa_sigaction));
    EXPECT_EQ(after.sa_flags, before.sa_flags);
    int fds[2];
    // A connected pair with one end closed stands for a peer that is gone. Writing to the other
    // end raises SIGPIPE: under the default action the process would die here, while with a
    // handler in place write returns -1.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    EXPECT_EQ(write(fds[0], "x", 1), -1);
    // Read before the close that follows, which may change errno.
    EXPECT_EQ(errno, EPIPE);
    close(fds[0]);
}

// Each kind of -Xcheck:jni report, made on purpose, reaches the count that
// fails a test; the count is then given back.
TEST_F(JvmTest, EveryKindOfCheckReportIsCounted) {
    // Each entry commits one fault and tidies up after itself, because TearDown still requires
    // that no exception is pending. The lambdas capture nothing, which is what lets them convert
    // to plain function pointers.
    struct Fault {
        const char* what;
        void (*commit)(JNIEnv*);
    } faults[] = {
        {"a call with an exception pending",
         [](JNIEnv* e) {
             jclass c = e->FindClass("java/lang/IllegalStateException");
             e->ThrowNew(c, "on purpose");
             // FindClass is the offending call, made while the exception from ThrowNew is pending.
             // DeleteLocalRef and ExceptionClear are among the calls JNI allows in that state.
             e->DeleteLocalRef(e->FindClass("java/lang/Object"));
             e->ExceptionClear();
             e->DeleteLocalRef(c);
         }},
        {"a call after one into Java without a check",
         [](JNIEnv* e) {
             jstring s = e->NewStringUTF("x");
             jclass c = e->GetObjectClass(s);
             jmethodID m = e->GetMethodID(c, "toString", "()Ljava/lang/String;");
             e->DeleteLocalRef(e->CallObjectMethod(s, m));
             // GetObjectClass follows the call to toString with no exception check between them,
             // and that is the fault. The ExceptionCheck after it settles the matter, so the
             // cleanup below adds nothing further.
             e->DeleteLocalRef(e->GetObjectClass(s));
             e->ExceptionCheck();
             e->DeleteLocalRef(c);
             e->DeleteLocalRef(s);
         }},
        {"a call inside a critical region",
         [](JNIEnv* e) {
             jintArray a = e->NewIntArray(4);
             // Between this call and its release no other JNI call may be made; the GetArrayLength
             // in the middle breaks that rule. JNI_ABORT drops the buffer without copying back, as
             // nothing was written to it.
             void* p = e->GetPrimitiveArrayCritical(a, nullptr);
             (void)e->GetArrayLength(a);
             e->ReleasePrimitiveArrayCritical(a, p, JNI_ABORT);
             e->DeleteLocalRef(a);
         }},
        {"more local references than the frame's room",
         [](JNIEnv* e) {
             // The check allows 32 over the room asked for.
             if (e->PushLocalFrame(2) != 0) return;
             // The frame asked for 2, so with the allowance 34 references pass and 64 are well
             // beyond. They are not deleted one by one, since popping the frame frees them all.
             for (int i = 0; i < 64; ++i) e->NewStringUTF("x");
             e->PopLocalFrame(nullptr);
         }},
    };
    for (const Fault& f : faults) {
        int before = jnicheck::warnings().load();
        f.commit(e_);
        int made = jnicheck::warnings().load() - before;
        // At least one and not exactly one, since a single fault may be reported more than once.
        EXPECT_GE(made, 1) << f.what << " was not counted";
        // Subtracts what was measured instead of storing `before` again, so a warning that another
        // thread makes after the measurement is kept and still fails the test.
        jnicheck::warnings().fetch_sub(made);
    }
}

TEST_F(JvmTest, ClassCacheHoldsEveryEntry) {
// Applied to each name in the cached class, method and field lists. The semicolon is part of the
// macro because the lists are written without one after each use, and #n puts the name of the
// empty entry into the failure text.
#define VEL_EXPECT_SET(n) EXPECT_NE(n, nullptr) << #n;
    VEL_CACHED_CLASSES(VEL_EXPECT_SET)
    VEL_CACHED_METHODS(VEL_EXPECT_SET)
    VEL_CACHED_FIELDS(VEL_EXPECT_SET)
#undef VEL_EXPECT_SET
    EXPECT_NE(_AclEncodedAclField, nullptr);
    EXPECT_NE(_LogInstance, nullptr);
    // These are the values of java.lang.reflect.Modifier: STATIC is 0x8, FINAL 0x10 and TRANSIENT
    // 0x80.
    EXPECT_EQ(_staticModifier, 8);
    EXPECT_EQ(_finalModifier, 16);
    EXPECT_EQ(_transientModifier, 128);
    ASSERT_NE(findDecodeClass(4000), nullptr);
    LocalRef name(e_, e_->CallObjectMethod(findDecodeClass(4000), _getClassNameMethod));
    EXPECT_EQ(str(name.get()), "com.quen.vantrel.AssetData");
    // The name tells the primitive type from its wrapper: Double.TYPE answers "double", while the
    // class Double would answer "java.lang.Double".
    LocalRef prim(e_, e_->CallObjectMethod(_DoublePrimClass, _getClassNameMethod));
    EXPECT_EQ(str(prim.get()), "double");
    EXPECT_NE(_helperThread, nullptr);
    EXPECT_NE(_workerEnv, nullptr);
}

// The JNI descriptor of a reflected class.
std::string descriptor(JNIEnv* e, jclass c) {
    // Works from Class.getName, which has three forms: "int" for a primitive, "java.lang.String"
    // for a class and "[Ljava.lang.String;" for an array. They become "I", "Ljava/lang/String;"
    // and "[Ljava/lang/String;".
    LocalRef n(e, e->CallObjectMethod(c, _getClassNameMethod));
    // A free function, so the fixture's expectNoException is out of reach. The exception is
    // printed and cleared by ExceptionDescribe, and "?" goes into the signature so that it matches
    // no entry.
    if (e->ExceptionCheck()) {
        e->ExceptionDescribe();
        ADD_FAILURE() << "getName threw";
        return "?";
    }
    const char* s = e->GetStringUTFChars(n.as<jstring>(), nullptr);
    std::string name = s;
    e->ReleaseStringUTFChars(n.as<jstring>(), s);
    static const std::map<std::string, std::string> prim = {
        {"int", "I"},   {"long", "J"},  {"boolean", "Z"}, {"byte", "B"}, {"char", "C"},
        {"short", "S"}, {"float", "F"}, {"double", "D"},  {"void", "V"}};
    // Primitives have to be settled first; the general rule below would make "Lint;" out of "int".
    if (auto it = prim.find(name); it != prim.end()) return it->second;
    for (char& ch : name)
        if (ch == '.') ch = '/';
    // An array's name is already a descriptor once its dots are slashes, "[I" included, so only
    // plain classes get the L and the semicolon.
    return name[0] == '[' ? name : "L" + name + ";";
}

// Builds three sets of lines of the form "class method signature" and compares them in both
// directions. Together the checks require that every declared native is in exactly one of the
// registered and pending sets, and that neither set names one that is not declared. The spelling
// has to agree to the character, with slashes in the class name.
TEST_F(JvmTest, RegisteredNativesAreBoundAndDeclaredOnesRegisteredOrPending) {
    // What the module registers.
    std::set<std::string> registered;
    for (auto* tables : {&agentHelperTables(), &bridgeTables(), &exportedNameTables()})
        for (const NativeTable& t : *tables)
            for (const JNINativeMethod& m : t.rows)
                registered.insert(std::string(t.className) + " " + m.name + " " + m.signature);
    // What is pending, from the one list beside the Java classes.
    std::set<std::string> pending;
    std::string data = VANTREL_TEST_DATA;  // <source>/tests/java/data
    // Cuts the known ending off the data directory to get the source root. If the directory did
    // not end that way the path would be wrong, and the ASSERT on the opened list would stop the
    // test.
    std::string source = data.substr(0, data.size() - strlen("/tests/java/data"));
    std::ifstream pf(source + "/platform/java/pending-natives.txt");
    ASSERT_TRUE(pf) << "no pending-natives list";
    // Blank lines and lines that start with # are skipped. The others go in as they are, so a
    // trailing space would keep an entry from matching.
    for (std::string line; std::getline(pf, line);)
        if (!line.empty() && line[0] != '#') pending.insert(line);
    // What the jars declare, by reflection over every class in them.
    std::set<std::string> declared;
    LocalRef jarCls(e_, e_->FindClass("java/util/jar/JarFile"));
    LocalRef modCls(e_, e_->FindClass("java/lang/reflect/Modifier"));
    jmethodID isNative = e_->GetStaticMethodID(modCls.as<jclass>(), "isNative", "(I)Z");
    LocalRef classCls(e_, e_->FindClass("java/lang/Class"));
    // The form with three arguments is used so that the class loader is named outright and
    // initialization can be turned off: running static initializers of every class in the jars
    // would have effects this test does not want.
    jmethodID forName =
        e_->GetStaticMethodID(classCls.as<jclass>(), "forName",
                              "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;");
    LocalRef loaderCls(e_, e_->FindClass("java/lang/ClassLoader"));
    LocalRef loader(e_, e_->CallStaticObjectMethod(
                            loaderCls.as<jclass>(),
                            e_->GetStaticMethodID(loaderCls.as<jclass>(), "getSystemClassLoader",
                                                  "()Ljava/lang/ClassLoader;")));
    for (const char* jar : {"bin/vantrel.jar", "bin/velagent.jar"}) {
        std::string path = std::string(VANTREL_INSTALL_ROOT) + "/" + jar;
        expectNoException();
        LocalRef p(e_, e_->NewStringUTF(path.c_str()));
        LocalRef jf(e_, e_->NewObject(
                            jarCls.as<jclass>(),
                            e_->GetMethodID(jarCls.as<jclass>(), "<init>", "(Ljava/lang/String;)V"),
                            p.get()));
        ASSERT_NE(jf.get(), nullptr) << path;
        LocalRef entries(e_, call(jf.get(), "entries", "()Ljava/util/Enumeration;"));
        LocalRef enumCls(e_, e_->GetObjectClass(entries.get()));
        jmethodID more = e_->GetMethodID(enumCls.as<jclass>(), "hasMoreElements", "()Z");
        jmethodID next =
            e_->GetMethodID(enumCls.as<jclass>(), "nextElement", "()Ljava/lang/Object;");
        // The condition itself calls into Java, so the first line of the body checks for an
        // exception. The last call, which ends the loop, is covered by the check after it.
        while (e_->CallBooleanMethod(entries.get(), more)) {
            expectNoException();
            LocalRef entry(e_, e_->CallObjectMethod(entries.get(), next));
            std::string n =
                str(LocalRef(e_, call(entry.get(), "getName", "()Ljava/lang/String;")).get());
            // ".class" has six characters, so a name needs at least seven to hold anything before
            // it. This also drops directories and the manifest.
            if (n.size() < 7 || n.compare(n.size() - 6, 6, ".class") != 0) continue;
            // Both spellings are kept. "com/quen/vantrel/AssetData.class" gives
            // "com/quen/vantrel/AssetData" for the set and "com.quen.vantrel.AssetData" for
            // Class.forName, which takes dots.
            std::string slash = n.substr(0, n.size() - 6), dotted = slash;
            for (char& ch : dotted)
                if (ch == '/') ch = '.';
            LocalRef dn(e_, e_->NewStringUTF(dotted.c_str()));
            LocalRef cls(e_, e_->CallStaticObjectMethod(classCls.as<jclass>(), forName, dn.get(),
                                                        JNI_FALSE, loader.get()));
            ASSERT_NE(cls.get(), nullptr) << dotted;
            // getDeclaredMethods leaves out inherited methods, so a native is listed only under
            // the class that declares it, and private ones are included.
            LocalRef methods(
                e_, call(cls.get(), "getDeclaredMethods", "()[Ljava/lang/reflect/Method;"));
            jsize count = e_->GetArrayLength(methods.as<jobjectArray>());
            for (jsize i = 0; i < count; ++i) {
                // The references made here are released on each turn. Kept until the end, they
                // would add up over all the methods of all the classes and bring the -Xcheck:jni
                // warning about too many local references.
                LocalRef m(e_, e_->GetObjectArrayElement(methods.as<jobjectArray>(), i));
                LocalRef mc(e_, e_->GetObjectClass(m.get()));
                jint mods = e_->CallIntMethod(
                    m.get(), e_->GetMethodID(mc.as<jclass>(), "getModifiers", "()I"));
                expectNoException();
                bool native = e_->CallStaticBooleanMethod(modCls.as<jclass>(), isNative, mods);
                expectNoException();
                if (!native) continue;
                // The signature is put together as JNI writes it: the parameter types in order
                // inside the parentheses, then the return type. A method (Object) returning String
                // gives "(Ljava/lang/Object;)Ljava/lang/String;".
                std::string sig = "(";
                LocalRef params(e_, call(m.get(), "getParameterTypes", "()[Ljava/lang/Class;"));
                for (jsize k = 0; k < e_->GetArrayLength(params.as<jobjectArray>()); ++k) {
                    LocalRef pc(e_, e_->GetObjectArrayElement(params.as<jobjectArray>(), k));
                    sig += descriptor(e_, pc.as<jclass>());
                }
                LocalRef rt(e_, call(m.get(), "getReturnType", "()Ljava/lang/Class;"));
                sig += ")" + descriptor(e_, rt.as<jclass>());
                std::string mname =
                    str(LocalRef(e_, call(m.get(), "getName", "()Ljava/lang/String;")).get());
                declared.insert(slash + " " + mname + " " + sig);
            }
        }
        expectNoException();
    }
    // With nothing declared, the loop over the declared set would pass without having compared
    // anything.
    ASSERT_FALSE(declared.empty());
    for (const std::string& r : registered) {
        EXPECT_TRUE(declared.count(r)) << "registered but not declared: " << r;
        EXPECT_FALSE(pending.count(r)) << "registered and still on the pending list: " << r;
    }
    for (const std::string& d : declared)
        EXPECT_TRUE(registered.count(d) || pending.count(d))
            << "neither registered nor pending: " << d;
    for (const std::string& p : pending)
        EXPECT_TRUE(declared.count(p)) << "pending but not declared: " << p;
    // A registered native is bound: calling it reaches this module.
    LocalRef v(e_, e_->FindClass("com/quen/vantrel/Vantrel"));
    jmethodID gip = e_->GetStaticMethodID(v.as<jclass>(), "getInstallPath",
                                          "(Ljava/lang/Object;)Ljava/lang/String;");
    // With a null argument the native is expected to return null and throw nothing. One that was
    // not bound would throw UnsatisfiedLinkError instead.
    LocalRef r(e_, e_->CallStaticObjectMethod(v.as<jclass>(), gip, nullptr));
    EXPECT_FALSE(e_->ExceptionCheck());
    EXPECT_EQ(r.get(), nullptr);
}

TEST_F(JvmTest, UnregisteredNativeThrowsUnsatisfiedLinkError) {
    // Every product native is registered, so the probe is a test-jar class
    // whose native nothing binds.
    LocalRef fileCls(e_, e_->FindClass("java/io/File"));
    // The jar is reached through a loader of its own, made in steps: File, then URI, then URL,
    // then a URLClassLoader over an array of one. Going through the URI escapes characters in the
    // path that a URL may not hold.
    LocalRef path(e_, e_->NewStringUTF(VANTREL_TEST_JAR));
    LocalRef file(e_, e_->NewObject(fileCls.as<jclass>(),
                                    e_->GetMethodID(fileCls.as<jclass>(), "<init>",
                                                    "(Ljava/lang/String;)V"),
                                    path.get()));
    LocalRef uri(e_, e_->CallObjectMethod(
                         file.get(), e_->GetMethodID(fileCls.as<jclass>(), "toURI",
                                                     "()Ljava/net/URI;")));
    expectNoException();
    LocalRef uriCls(e_, e_->FindClass("java/net/URI"));
    LocalRef url(e_, e_->CallObjectMethod(
                         uri.get(), e_->GetMethodID(uriCls.as<jclass>(), "toURL",
                                                    "()Ljava/net/URL;")));
    expectNoException();
    LocalRef urlCls(e_, e_->FindClass("java/net/URL"));
    // The array is created with the URL as the initial value of its single element, so no separate
    // store is needed.
    LocalRef urls(e_, e_->NewObjectArray(1, urlCls.as<jclass>(), url.get()));
    LocalRef loaderCls(e_, e_->FindClass("java/net/URLClassLoader"));
    LocalRef loader(e_, e_->NewObject(loaderCls.as<jclass>(),
                                      e_->GetMethodID(loaderCls.as<jclass>(), "<init>",
                                                      "([Ljava/net/URL;)V"),
                                      urls.get()));
    ASSERT_NE(loader.get(), nullptr);
    LocalRef name(e_, e_->NewStringUTF("jtest.jvm.Unbound"));
    LocalRef c(e_, e_->CallObjectMethod(
                       loader.get(),
                       e_->GetMethodID(loaderCls.as<jclass>(), "loadClass",
                                       "(Ljava/lang/String;)Ljava/lang/Class;"),
                       name.get()));
    // Loading has to succeed although the native is unbound. The machine looks for a native
    // method's code when it is first called, not when its class is loaded.
    ASSERT_NE(c.get(), nullptr);
    expectNoException();
    jmethodID m = e_->GetStaticMethodID(c.as<jclass>(), "probe",
                                        "(Ljava/lang/String;)Ljava/lang/String;");
    ASSERT_NE(m, nullptr);
    e_->CallStaticObjectMethod(c.as<jclass>(), m, nullptr);
    // The reference is taken before the exception is cleared, and it is cleared before className,
    // which would otherwise report it as a failure.
    LocalRef t(e_, e_->ExceptionOccurred());
    e_->ExceptionClear();
    ASSERT_NE(t.get(), nullptr);
    EXPECT_EQ(className(t.get()), "java.lang.UnsatisfiedLinkError");
}

// What one status must turn into: the class, and how its message is formed. kMessageOrDescription
// takes the given message unless it is null; kMessageIfAny takes it unless it is null or empty,
// and then expects null; kFixed ignores it for `fixed`; kDescription always takes the description;
// kNone leaves the message unchecked.
struct Expect {
    const char* cls;
    enum Text { kNone, kMessageOrDescription, kMessageIfAny, kFixed, kDescription } text;
    // Read for kFixed only, where null means that the exception must have no message. The default
    // lets the other entries be written with two values.
    const char* fixed = nullptr;
};

// A table kept apart from the module's own mapping, so a changed mapping has to be changed here as
// well. Codes without a case, such as 0, 3 or the negative ones, fall to the plain
// DirectoryException with the description as its message.
Expect expectedFor(int code) {
    using E = Expect;
    switch (code) {
        case 1:
        case 2:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 10:
        case 12:
            return {"com.quen.vantrel.NameFormatException", E::kMessageOrDescription};
        case 13:
        case 19:
            return {"com.quen.vantrel.TimeoutException", E::kNone};
        case 14:
        case 16:
        case 17:
        case 18:
        case 22:
        case 28:
            return {"com.quen.vantrel.DirectoryIOException", E::kMessageOrDescription};
        case 15:
            return {"com.quen.vantrel.NotFoundException", E::kMessageIfAny};
        case 20:
            return {"com.quen.vantrel.LoginException", E::kNone};
        case 21:
            return {"com.quen.vantrel.NotImplementedException", E::kNone};
        case 23:
            return {"com.quen.vantrel.PermissionDeniedException", E::kNone};
        case 25:
            return {"com.quen.vantrel.UnexpectedJavaException", E::kNone};
        case 29:
            return {"com.quen.vantrel.NotFoundException", E::kFixed, "No such asset"};
        case 33:
            return {"com.quen.vantrel.AlreadyExistsException", E::kMessageIfAny};
        case 43:
            // The null is intended: for 43 the exception carries neither the caller's message nor
            // the description.
            return {"com.quen.vantrel.DirectoryException", E::kFixed, nullptr};
        case 58:
            return {"com.quen.vantrel.NotManualTriggerException", E::kNone};
        case 70:
            return {"com.quen.vantrel.WorkflowConfirmationException", E::kNone};
        case 71:
            return {"com.quen.vantrel.BusyException", E::kNone};
        case 72:
            return {"com.quen.vantrel.IntegrityException", E::kNone};
        case 96:
            return {"com.quen.vantrel.NoLoginException", E::kNone};
        case 102:
            return {"com.quen.vantrel.wf.WorkflowException", E::kNone};
        case 103:
            return {"com.quen.vantrel.EndpointException", E::kNone};
        case 112:
            return {"com.quen.vantrel.grouping.exceptions.GroupException", E::kNone};
        default:
            return {"com.quen.vantrel.DirectoryException", E::kDescription};
    }
}

TEST_F(JvmTest, EveryStatusMapsToItsExceptionClassAndMessage) {
    // Looked up on DirectoryException, so it may be called only on instances of that class. The
    // switch below asks for the code just in the kinds where it is checked.
    jmethodID getCode = e_->GetMethodID(_DirectoryExceptionClass, "getErrorCode", "()I");
    // Runs past the listed codes on both sides, so the default case is tried with negative and
    // high values as well.
    for (int code = -23; code <= 124; ++code) {
        // Null, empty and real text are three separate inputs because the rules differ on the
        // empty one: code 12 keeps "" as the message, while code 15 turns it into null. The cast
        // gives the list one element type; a bare nullptr beside string literals would not
        // compile.
        for (const char* msg : {static_cast<const char*>(nullptr), "", "custom text"}) {
            SCOPED_TRACE(testing::Message()
                         << "code " << code << " message " << (msg ? msg : "(null)"));
            const char* desc = DirError::getErrorDescription(code);
            LocalRef ex(e_, makeExtDirectoryException(e_, code, msg, desc, 0, nullptr));
            ASSERT_NE(ex.get(), nullptr);
            ASSERT_FALSE(e_->ExceptionCheck());
            Expect x = expectedFor(code);
            EXPECT_EQ(className(ex.get()), x.cls);
            std::string m = message(ex.get());
            switch (x.text) {
                case Expect::kMessageOrDescription:
                    // Only null falls back to the description, so for an empty message the
                    // expected text is "" and not the description.
                    EXPECT_EQ(m, msg ? msg : desc);
                    EXPECT_EQ(callInt(ex.get(), getCode), code);
                    break;
                case Expect::kMessageIfAny:
                    EXPECT_EQ(m, msg && *msg ? msg : "(null)");
                    break;
                case Expect::kFixed:
                    EXPECT_EQ(m, x.fixed ? x.fixed : "(null)");
                    // "No such asset" is a NotFoundException, which carries 15.
                    EXPECT_EQ(callInt(ex.get(), getCode), code == 29 ? 15 : code);
                    break;
                case Expect::kDescription:
                    EXPECT_EQ(m, desc);
                    EXPECT_EQ(callInt(ex.get(), getCode), code);
                    break;
                case Expect::kNone:
                    break;
            }
        }
    }
    // makeDirectoryException passes "error" as the message.
    LocalRef nf(e_, makeDirectoryException(e_, 12, "ignored"));
    // Code 12 shows the message it is given, which makes it suited to prove which text was passed:
    // the third argument does not appear.
    EXPECT_EQ(message(nf.get()), "error");
}

// Status 25 carries a serialized Java throwable. serialize() plays the peer that wrote it,
// decode() passes the bytes to makeExtDirectoryException, and expectDecodeFailure() checks the
// exception that stands in when the bytes do not give a usable throwable.
class Status25Test : public JvmTest {
  protected:
    // The Java serialization of `o`.
    std::vector<char> serialize(jobject o) {
        LocalRef bos(e_, newObject("java/io/ByteArrayOutputStream"));
        LocalRef oosCls(e_, e_->FindClass("java/io/ObjectOutputStream"));
        LocalRef oos(e_, e_->NewObject(oosCls.as<jclass>(),
                                       e_->GetMethodID(oosCls.as<jclass>(), "<init>",
                                                       "(Ljava/io/OutputStream;)V"),
                                       bos.get()));
        e_->CallVoidMethod(
            oos.get(), e_->GetMethodID(oosCls.as<jclass>(), "writeObject", "(Ljava/lang/Object;)V"),
            o);
        expectNoException();
        // ObjectOutputStream buffers what it writes, so without the flush toByteArray could return
        // a stream that is cut short.
        e_->CallVoidMethod(oos.get(), e_->GetMethodID(oosCls.as<jclass>(), "flush", "()V"));
        LocalRef arr(e_, call(bos.get(), "toByteArray", "()[B"));
        // Sized from the Java array first; GetByteArrayRegion then copies exactly that many bytes
        // into it.
        std::vector<char> b(e_->GetArrayLength(arr.as<jbyteArray>()));
        e_->GetByteArrayRegion(arr.as<jbyteArray>(), 0, b.size(),
                               reinterpret_cast<jbyte*>(b.data()));
        return b;
    }
    jobject decode(const std::vector<char>& b) {
        return makeExtDirectoryException(e_, 25, "error", "Unexpected Java Exception", b.size(),
                                         b.data());
    }
    void expectDecodeFailure(jobject ex) {
        // An ASSERT in a helper leaves only the helper. The test that called it goes on to its
        // next case, with the failure recorded.
        ASSERT_NE(ex, nullptr);
        EXPECT_FALSE(e_->ExceptionCheck());
        // Not one: its code cannot be asked for.
        ASSERT_EQ(className(ex), "com.quen.vantrel.DirectoryIOException");
        jmethodID getCode = e_->GetMethodID(_DirectoryExceptionClass, "getErrorCode", "()I");
        // The class is one that other codes use as well, but the code stays 25, so a caller can
        // still tell that the peer reported a Java exception.
        EXPECT_EQ(callInt(ex, getCode), 25);
        // The fixed text, then the reader's reason when its filter refused.
        EXPECT_THAT(message(ex),
                    ::testing::StartsWith("Exception thrown while decoding the returned exception.  "
                                          "Either this class was not found or it is not public."));
    }
};

TEST_F(Status25Test, PeerThrowableIsReadBack) {
    LocalRef text(e_, e_->NewStringUTF("far side failed"));
    LocalRef c(e_, e_->FindClass("java/lang/IllegalStateException"));
    LocalRef thrown(
        e_, e_->NewObject(c.as<jclass>(),
                          e_->GetMethodID(c.as<jclass>(), "<init>", "(Ljava/lang/String;)V"),
                          text.get()));
    // When decoding works, the result is the peer's own exception with its class and text, not a
    // DirectoryException around it.
    LocalRef ex(e_, decode(serialize(thrown.get())));
    ASSERT_NE(ex.get(), nullptr);
    EXPECT_EQ(className(ex.get()), "java.lang.IllegalStateException");
    EXPECT_EQ(message(ex.get()), "far side failed");
}

TEST_F(Status25Test, UnloadableRefusedAndNonThrowableBytesGiveDirectoryIOException) {
    LocalRef c(e_, e_->FindClass("java/lang/IllegalStateException"));
    LocalRef text(e_, e_->NewStringUTF("x"));
    LocalRef thrown(
        e_, e_->NewObject(c.as<jclass>(),
                          e_->GetMethodID(c.as<jclass>(), "<init>", "(Ljava/lang/String;)V"),
                          text.get()));
    std::vector<char> b = serialize(thrown.get());
    // The same bytes naming a class no loader has.
    std::string from = "java.lang.IllegalStateException", to = "java.lang.IllegalStateExceptioQ";
    // The class name stands in the stream as plain text with its length before it. The replacement
    // is equally long, 31 characters, so only the name changes and the stream stays well formed.
    auto at = std::search(b.begin(), b.end(), from.begin(), from.end());
    // Has to stop the test: copying to b.end() would write past the vector.
    ASSERT_NE(at, b.end());
    std::copy(to.begin(), to.end(), at);
    LocalRef unloadable(e_, decode(b));
    expectDecodeFailure(unloadable.get());
    // A class the filter does not admit.
    LocalRef map(e_, newObject("java/util/HashMap"));
    // HashMap is serializable and every loader finds it, so it is the filter and not a missing
    // class that turns it down.
    LocalRef refused(e_, decode(serialize(map.get())));
    expectDecodeFailure(refused.get());
    // An admitted value that is not a throwable cannot stand for the failure.
    LocalRef s(e_, e_->NewStringUTF("just text"));
    LocalRef notThrowable(e_, decode(serialize(s.get())));
    expectDecodeFailure(notThrowable.get());
    // Garbage, and more than the filter allows.
    LocalRef garbage(e_, decode(std::vector<char>(64, 'z')));
    expectDecodeFailure(garbage.get());
    LocalRef huge(e_, decode(std::vector<char>((1 << 20) + 1, 0)));
    expectDecodeFailure(huge.get());
}

TEST_F(Status25Test, TheFilterBoundsDepthAndReferences) {
    LocalRef rte(e_, e_->FindClass("java/lang/RuntimeException"));
    jmethodID withCause =
        e_->GetMethodID(rte.as<jclass>(), "<init>", "(Ljava/lang/String;Ljava/lang/Throwable;)V");
    // A chain of `n` causes.
    auto chain = [&](int n) {
        // Built from the inside out: "level 0" has no cause and each new exception wraps the one
        // before. The one returned is the outermost, "level 2" for n = 3, and null for n = 0.
        jobject t = nullptr;
        for (int i = 0; i < n; ++i) {
            LocalRef msg(e_, e_->NewStringUTF(("level " + std::to_string(i)).c_str()));
            jobject next = e_->NewObject(rte.as<jclass>(), withCause, msg.get(), t);
            // The new exception now holds the old one as its cause, so the local reference can go.
            // Otherwise a chain of 30 would keep 30 of them.
            if (t) e_->DeleteLocalRef(t);
            t = next;
        }
        return t;
    };
    // A throwable whose stack trace has `n` elements of their own texts.
    LocalRef steCls(e_, e_->FindClass("java/lang/StackTraceElement"));
    jmethodID steInit =
        e_->GetMethodID(steCls.as<jclass>(), "<init>",
                        "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)V");
    // Each element gets three strings of its own, such as "C7", "m7" and "F7". Serialization
    // writes a repeated string object as a short back reference, so sharing them would not load
    // the stream in the same way.
    auto withTrace = [&](int n) {
        LocalRef arr(e_, e_->NewObjectArray(n, steCls.as<jclass>(), nullptr));
        for (int i = 0; i < n; ++i) {
            std::string k = std::to_string(i);
            LocalRef c(e_, e_->NewStringUTF(("C" + k).c_str()));
            LocalRef m(e_, e_->NewStringUTF(("m" + k).c_str()));
            LocalRef f(e_, e_->NewStringUTF(("F" + k).c_str()));
            LocalRef el(e_, e_->NewObject(steCls.as<jclass>(), steInit, c.get(), m.get(), f.get(),
                                          static_cast<jint>(i)));
            e_->SetObjectArrayElement(arr.as<jobjectArray>(), i, el.get());
        }
        jobject t = chain(1);
        LocalRef tc(e_, e_->GetObjectClass(t));
        e_->CallVoidMethod(
            t,
            e_->GetMethodID(tc.as<jclass>(), "setStackTrace", "([Ljava/lang/StackTraceElement;)V"),
            arr.get());
        return t;
    };
    {
        LocalRef shallow(e_, chain(3));
        LocalRef ex(e_, decode(serialize(shallow.get())));
        EXPECT_EQ(className(ex.get()), "java.lang.RuntimeException");
        // chain(3) ends with "level 2" outermost, so this shows that the outer exception came back
        // and not one of its causes.
        EXPECT_EQ(message(ex.get()), "level 2");
    }
    {
        LocalRef deep(e_, chain(30));
        LocalRef ex(e_, decode(serialize(deep.get())));
        expectDecodeFailure(ex.get());
    }
    {
        // At four references an element, 500 elements make about 2000, far below the limit that
        // the larger case goes over.
        LocalRef some(e_, withTrace(500));
        LocalRef ex(e_, decode(serialize(some.get())));
        EXPECT_EQ(className(ex.get()), "java.lang.RuntimeException");
    }
    {
        // About four references an element: past 10,000, well within 1 MiB.
        LocalRef many(e_, withTrace(3000));
        std::vector<char> b = serialize(many.get());
        // Makes sure that the refusal below is not owed to the limit on bytes: 3000 elements at
        // four references are about 12000, while the size stays under 1048576.
        EXPECT_LT(b.size(), size_t{1} << 20);
        LocalRef ex(e_, decode(b));
        expectDecodeFailure(ex.get());
    }
}

TEST_F(JvmTest, TestExceptionGivesTheStatusAndClearsIt) {
    // The next check wants the log to be empty, which holds only if lines from the start and from
    // earlier tests are gone.
    truncateLog();
    EXPECT_EQ(VEL_TEST_EXCEPTION(e_), 0);
    EXPECT_EQ(readLog(), "");
    LocalRef npe(e_, e_->FindClass("java/lang/NullPointerException"));
    e_->ThrowNew(npe.as<jclass>(), "npe here");
    // A throwable that is not a DirectoryException has no status of its own and gives 25, the code
    // for an unexpected Java exception. It is also cleared, so JNI calls may follow.
    EXPECT_EQ(VEL_TEST_EXCEPTION(e_), 25);
    EXPECT_FALSE(e_->ExceptionCheck());
    // Made with code 15 and no message. The object is thrown twice in this test, which works
    // because the local reference outlives each clearing.
    LocalRef de(e_, e_->NewObject(_DirectoryExceptionClass,
                                  e_->GetMethodID(_DirectoryExceptionClass, "<init>",
                                                  "(ILjava/lang/String;)V"),
                                  15, nullptr));
    e_->Throw(de.as<jthrowable>());
    // Called directly with a made-up place, so the line looked for in the log does not depend on
    // where this call stands in the source.
    EXPECT_EQ(velTestException(e_, "here.cc", 7), 15);
    EXPECT_FALSE(e_->ExceptionCheck());
    std::string l = readLog();
    EXPECT_THAT(l, HasSubstr("Unexpected Java exception at here.cc, line 7"));
    EXPECT_THAT(l, HasSubstr("    Error is: 15"));
    EXPECT_THAT(l, HasSubstr("Stack trace is:\njava.lang.NullPointerException: npe here"));
    // testException reports to the Java logger and gives the status too.
    e_->Throw(de.as<jthrowable>());
    EXPECT_EQ(testException(e_, "through the Java logger"), 15);
    EXPECT_FALSE(e_->ExceptionCheck());
}

// A DaemonThread that attaches itself twice and records what it saw.
class AttachingThread : public DaemonThread {
  public:
    // Leaves an exception pending between the two attaches, so the second one has to return the
    // same JNIEnv and also clear what was left. The rest reads the Java thread's name, with a
    // check after each call into Java, since nothing from the fixture is at hand on this thread.
    void run() override {
        JNIEnv* a = velJniAttach();
        if (a) {
            LocalRef npe(a, a->FindClass("java/lang/NullPointerException"));
            a->ThrowNew(npe.as<jclass>(), "left pending");
        }
        JNIEnv* b = velJniAttach();
        // The test for null matters: two failed attaches would otherwise compare equal and count
        // as the same.
        same = a && a == b;
        cleared = b && !b->ExceptionCheck();
        if (b) {
            LocalRef tc(b, b->FindClass("java/lang/Thread"));
            LocalRef cur(
                b, b->CallStaticObjectMethod(tc.as<jclass>(),
                                             b->GetStaticMethodID(tc.as<jclass>(), "currentThread",
                                                                  "()Ljava/lang/Thread;")));
            // A failed call leaves javaName empty, which the test sees.
            jthrowable t = b->ExceptionOccurred();
            LocalRef n(b,
                       t ? nullptr
                         : b->CallObjectMethod(cur.get(), b->GetMethodID(tc.as<jclass>(), "getName",
                                                                         "()Ljava/lang/String;")));
            if (t || b->ExceptionCheck() || !n) {
                b->ExceptionClear();
                if (t) b->DeleteLocalRef(t);
                // The early way out has to call this as well, just as the end of run does.
                setInitialized();
                return;
            }
            const char* s = b->GetStringUTFChars(n.as<jstring>(), nullptr);
            javaName = s;
            b->ReleaseStringUTFChars(n.as<jstring>(), s);
        }
        setInitialized();
    }
    // Written by the thread and read by the test after join(), which orders the two, so no lock is
    // needed.
    bool same = false, cleared = false;
    std::string javaName;
};

TEST_F(JvmTest, AttachingTwiceAttachesOnceAndDetachesAtThreadExit) {
    auto* t = new AttachingThread;
    // The test reads the results after the thread has ended and deletes the object itself, so the
    // thread must not do it.
    t->_deleteOnExit = false;
    t->start();
    t->join();
    EXPECT_TRUE(t->same);
    EXPECT_TRUE(t->cleared);
    char want[48];
    // The Java name contains the address of the thread object, so it is formatted while the object
    // exists. The text in `want` is still needed after the delete, for the search through the live
    // threads.
    snprintf(want, sizeof want, "DaemonThread-%p", static_cast<void*>(t));
    EXPECT_EQ(t->javaName, want);
    delete t;
    // The ended thread is no longer one of the machine's threads.
    LocalRef tc(e_, e_->FindClass("java/lang/Thread"));
    // getAllStackTraces has one key for each live thread. A thread that ended without detaching
    // would still be listed there by name.
    LocalRef all(
        e_, e_->CallStaticObjectMethod(
                tc.as<jclass>(),
                e_->GetStaticMethodID(tc.as<jclass>(), "getAllStackTraces", "()Ljava/util/Map;")));
    LocalRef keys(e_, call(all.get(), "keySet", "()Ljava/util/Set;"));
    LocalRef text(e_, call(keys.get(), "toString", "()Ljava/lang/String;"));
    EXPECT_THAT(str(text.get()), Not(HasSubstr(want)));
    // A thread that is neither a DaemonThread nor recorded gets nothing.
    JNIEnv* other = reinterpret_cast<JNIEnv*>(1);
    std::thread([&] { other = velJniAttach(); }).join();
    EXPECT_EQ(other, nullptr);
    EXPECT_THAT(readLog(), HasSubstr("Caller to velJniAttach() is not a daemon thread"));
}

TEST_F(JvmTest, HelperThreadDeliversAndReleasesOnItsOwnThread) {
    LocalRef counter(e_, newObject("java/util/concurrent/atomic/AtomicInteger"));
    LocalRef listener(e_, proxy("com/quen/vantrel/agent/VantrelPropertiesListener", counter.get(),
                                "incrementAndGet"));
    ASSERT_NE(listener.get(), nullptr);
    expectNoException();
    // The listener is used on the helper thread, and a local reference is valid only on the thread
    // that made it.
    jobject g = e_->NewGlobalRef(listener.get());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(queueEventToJavaWorker(g), 0);
    // Polls for at most 3000 times 10 ms, about 30 seconds, and leaves as soon as the count is
    // reached. The comparison after it makes the decision, so a timeout shows as a wrong count.
    for (int i = 0; i < 3000 && atomicGet(counter.get()) < 3; ++i) usleep(10000);
    EXPECT_EQ(atomicGet(counter.get()), 3);
    // The deliveries are done with it: release it on the helper thread.
    vel_DeleteObjectRef(g);
    // A listener that throws is cleared there and the next one still runs.
    LocalRef list(e_, newObject("java/util/ArrayList"));
    // The list is empty, so next() on its iterator throws each time. That makes a listener that
    // always fails, with no Java class written for it.
    LocalRef it(e_, call(list.get(), "iterator", "()Ljava/util/Iterator;"));
    LocalRef bad(e_, proxy("com/quen/vantrel/agent/VantrelPropertiesListener", it.get(), "next"));
    expectNoException();
    jobject gb = e_->NewGlobalRef(bad.get());
    jobject g2 = e_->NewGlobalRef(listener.get());
    // The failing listener is queued ahead of the good one. The count going from 3 to 4 therefore
    // shows that the helper thread got past the exception.
    ASSERT_EQ(queueEventToJavaWorker(gb), 0);
    ASSERT_EQ(queueEventToJavaWorker(g2), 0);
    for (int i = 0; i < 3000 && atomicGet(counter.get()) < 4; ++i) usleep(10000);
    EXPECT_EQ(atomicGet(counter.get()), 4);
    vel_DeleteObjectRef(gb);
    vel_DeleteObjectRef(g2);
}

TEST_F(JvmTest, HelperThreadReportsAThrowingListenerToTheJavaLogger) {
    // The Java logger, replaced by one that counts what it is given.
    LocalRef logged(e_, newObject("java/util/concurrent/atomic/AtomicInteger"));
    LocalRef logProxy(e_, proxy("org/apache/commons/logging/Log", logged.get(), "incrementAndGet"));
    ASSERT_NE(logProxy.get(), nullptr);
    // Swapped while the helper thread may report: as the module reads it.
    jobject savedLog = _LogInstance;
    expectNoException();
    // The release store publishes the new global reference to the helper thread, which may read
    // _LogInstance at the same moment. savedLog keeps the old one to put back.
    __atomic_store_n(&_LogInstance, e_->NewGlobalRef(logProxy.get()), __ATOMIC_RELEASE);
    LocalRef counter(e_, newObject("java/util/concurrent/atomic/AtomicInteger"));
    LocalRef good(e_, proxy("com/quen/vantrel/agent/VantrelPropertiesListener", counter.get(),
                            "incrementAndGet"));
    LocalRef list(e_, newObject("java/util/ArrayList"));
    LocalRef it(e_, call(list.get(), "iterator", "()Ljava/util/Iterator;"));
    LocalRef bad(e_, proxy("com/quen/vantrel/agent/VantrelPropertiesListener", it.get(), "next"));
    expectNoException();
    jobject gb = e_->NewGlobalRef(bad.get()), gg = e_->NewGlobalRef(good.get());
    ASSERT_EQ(queueEventToJavaWorker(gb), 0);
    ASSERT_EQ(queueEventToJavaWorker(gg), 0);
    // Waits for the listener that was queued second. By the time it has run, the report on the
    // first is expected to have been made, so the logger's count can be read without a wait of its
    // own.
    for (int i = 0; i < 3000 && atomicGet(counter.get()) < 1; ++i) usleep(10000);
    EXPECT_EQ(atomicGet(counter.get()), 1);
    // Once, for the listener that threw, and not for the one that did not.
    EXPECT_EQ(atomicGet(logged.get()), 1);
    // The order matters: the saved logger goes back first and only then is the test's own
    // reference given up, so _LogInstance does not name a deleted reference.
    jobject ours = _LogInstance;
    __atomic_store_n(&_LogInstance, savedLog, __ATOMIC_RELEASE);
    vel_DeleteObjectRef(ours);
    vel_DeleteObjectRef(gb);
    vel_DeleteObjectRef(gg);
}

TEST_F(JvmTest, IdentifyPassesTheCodeAndTheNineTextsInOrder) {
    // An IdentifyHelper whose answer is Objects.hash of its arguments.
    LocalRef mhs(e_, e_->FindClass("java/lang/invoke/MethodHandles"));
    // The helper is built from method handles, with no Java class written for it: find
    // Objects.hash, let it take ten separate arguments, then wrap it as an IdentifyHelper.
    // Objects.hash multiplies by 31 at each step, so the result depends on the place of each
    // argument, and two texts that change places are expected to change it.
    LocalRef lookup(e_, e_->CallStaticObjectMethod(
                            mhs.as<jclass>(),
                            e_->GetStaticMethodID(mhs.as<jclass>(), "publicLookup",
                                                  "()Ljava/lang/invoke/MethodHandles$Lookup;")));
    expectNoException();
    LocalRef intCls(e_, e_->FindClass("java/lang/Integer"));
    // FindClass cannot find primitive types; Integer.TYPE is the class object for int, which the
    // method type needs as its return type.
    LocalRef intType(e_, e_->GetStaticObjectField(intCls.as<jclass>(),
                                                  e_->GetStaticFieldID(intCls.as<jclass>(), "TYPE",
                                                                       "Ljava/lang/Class;")));
    LocalRef objArr(e_, e_->FindClass("[Ljava/lang/Object;"));
    LocalRef mtCls(e_, e_->FindClass("java/lang/invoke/MethodType"));
    LocalRef mt(e_, e_->CallStaticObjectMethod(
                        mtCls.as<jclass>(),
                        e_->GetStaticMethodID(
                            mtCls.as<jclass>(), "methodType",
                            "(Ljava/lang/Class;Ljava/lang/Class;)Ljava/lang/invoke/MethodType;"),
                        intType.get(), objArr.get()));
    expectNoException();
    LocalRef objects(e_, e_->FindClass("java/util/Objects"));
    LocalRef hashName(e_, e_->NewStringUTF("hash"));
    LocalRef lc(e_, e_->GetObjectClass(lookup.get()));
    LocalRef mh(e_, e_->CallObjectMethod(
                        lookup.get(),
                        e_->GetMethodID(lc.as<jclass>(), "findStatic",
                                        "(Ljava/lang/Class;Ljava/lang/String;Ljava/lang/invoke/"
                                        "MethodType;)Ljava/lang/invoke/MethodHandle;"),
                        objects.get(), hashName.get(), mt.get()));
    ASSERT_NE(mh.get(), nullptr);
    expectNoException();
    LocalRef mhc(e_, e_->FindClass("java/lang/invoke/MethodHandle"));
    // Objects.hash takes a single Object array, while the interface method passes its arguments
    // one by one. The collector packs ten of them, the code and nine texts, into that array.
    LocalRef collect(e_, e_->CallObjectMethod(
                             mh.get(),
                             e_->GetMethodID(mhc.as<jclass>(), "asCollector",
                                             "(Ljava/lang/Class;I)Ljava/lang/invoke/MethodHandle;"),
                             objArr.get(), 10));
    expectNoException();
    LocalRef mhp(e_, e_->FindClass("java/lang/invoke/MethodHandleProxies"));
    LocalRef ih(e_, e_->FindClass("com/quen/vantrel/agent/IdentifyHelper"));
    LocalRef helper(e_, e_->CallStaticObjectMethod(
                            mhp.as<jclass>(),
                            e_->GetStaticMethodID(mhp.as<jclass>(), "asInterfaceInstance",
                                                  "(Ljava/lang/Class;Ljava/lang/invoke/"
                                                  "MethodHandle;)Ljava/lang/Object;"),
                            ih.get(), collect.get()));
    ASSERT_NE(helper.get(), nullptr);
    ASSERT_FALSE(e_->ExceptionCheck());
    // Texts and nulls are mixed, so a text that moves to another place, or a null that is passed
    // as an empty string, has to show. A null counts as 0 in the hash.
    const char* texts[9] = {"one",   nullptr, "three", nullptr, "five",
                            nullptr, nullptr, "eight", nullptr};
    // What Objects.hash gives for the arguments in their order.
    LocalRef args(e_, e_->NewObjectArray(10, _ObjectClass, nullptr));
    // The array holds objects, so the code is boxed. Its hash is the number itself, the same as
    // for the int that the proxy boxes.
    LocalRef code(
        e_,
        e_->CallStaticObjectMethod(
            intCls.as<jclass>(),
            e_->GetStaticMethodID(intCls.as<jclass>(), "valueOf", "(I)Ljava/lang/Integer;"), 7));
    expectNoException();
    e_->SetObjectArrayElement(args.as<jobjectArray>(), 0, code.get());
    for (int i = 0; i < 9; ++i) {
        // Shifted by one, as element 0 is the code.
        LocalRef t(e_, mkString(e_, texts[i]));
        e_->SetObjectArrayElement(args.as<jobjectArray>(), i + 1, t.get());
    }
    jint want = e_->CallStaticIntMethod(
        objects.as<jclass>(),
        e_->GetStaticMethodID(objects.as<jclass>(), "hash", "([Ljava/lang/Object;)I"), args.get());
    expectNoException();
    // A global reference, since the variable outlives this frame's local ones. It is deleted and
    // set to null again below, because HooksClearAndLogWhatJavaThrows begins by expecting that no
    // helper is registered.
    _identifyHelper = e_->NewGlobalRef(helper.get());
    int got = handleIdentify(7, texts[0], texts[1], texts[2], texts[3], texts[4], texts[5],
                             texts[6], texts[7], texts[8]);
    e_->DeleteGlobalRef(_identifyHelper);
    _identifyHelper = nullptr;
    EXPECT_EQ(got, want);
}

// A provider with nothing behind it: the hook only registers it.
class IdleProvider : public DirectorySPI {
  public:
    // Every operation here answers 21, the status that expectedFor pairs with
    // NotImplementedException. The test calls none of them itself; they exist so that the class
    // can be instantiated.
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, DirNameEntry*,
                DirectoryObject*&) override {
        return 21;
    }
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, DirNameEntry*,
               const char*, DirectoryEnumeration*) override {
        return 21;
    }
    int execute(const Principal*, DirectoryObject*, const char*, Any**, FutureResult*) override {
        return 21;
    }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*&) override { return 21; }
    int getAcl(const Principal*, DirectoryObject*, Acl*&) override { return 21; }
};

TEST_F(JvmTest, TheStartInstallsTheFederationHookWhichRegistersWithTheHost) {
    ASSERT_EQ(_federateProc, &JavaModuleFederateProc);
    IdleProvider a, b;
    const char* guid = _federateProc(&a, "fed.test", true);
    ASSERT_NE(guid, nullptr);
    EXPECT_EQ(guid, a.getDomainGuid());
    EXPECT_EQ(guid[0], 'G');
    // Starts as the opposite of what is expected, so the check shows that findProvider wrote it.
    // The second lookup uses it again for the same purpose, going from true to false.
    bool flag = false;
    EXPECT_EQ(HostSPI::findProvider("fed.test", &flag), &a);
    EXPECT_TRUE(flag);
    // A second provider of the name replaces the first, with its own flag.
    EXPECT_STREQ(_federateProc(&b, "fed.test", false), b.getDomainGuid());
    EXPECT_EQ(HostSPI::findProvider("fed.test", &flag), &b);
    EXPECT_FALSE(flag);
}

TEST_F(JvmTest, StartJavaModuleDescribesJavaFailuresAndReturnsZero) {
    Properties p;
    p.setProperty("k", "v", 1);
    // No such class exists, so the failure arises in Java. It is not visible in the result, which
    // is 0, nor as a pending exception; the log is where it can be seen.
    EXPECT_EQ(startJavaModule("no.such.Module", &p), 0);
    EXPECT_FALSE(e_->ExceptionCheck());
    EXPECT_THAT(readLog(), HasSubstr("Start java module: no.such.Module"));
}

TEST_F(JvmTest, HooksClearAndLogWhatJavaThrows) {
    // Clears the log first, so that the message looked for next must come from the call made here.
    truncateLog();
    // No identify helper yet: a failure, not a call.
    EXPECT_EQ(
        handleIdentify(1, "a", nullptr, "c", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        -1);
    EXPECT_THAT(readLog(), HasSubstr("no identify helper is registered"));
    LocalRef counter(e_, newObject("java/util/concurrent/atomic/AtomicInteger"));
    // incrementAndGet returns the new count, and the proxy hands it back as the answer of the
    // interface method. The first call therefore gives 1 and the second 2, whatever arguments are
    // passed.
    LocalRef helper(
        e_, proxy("com/quen/vantrel/agent/IdentifyHelper", counter.get(), "incrementAndGet"));
    expectNoException();
    _identifyHelper = e_->NewGlobalRef(helper.get());
    EXPECT_EQ(
        handleIdentify(1, "a", nullptr, "c", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        1);
    EXPECT_EQ(handleIdentify(2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              2);
    // One that throws: cleared, logged, a failure.
    LocalRef list(e_, newObject("java/util/ArrayList"));
    LocalRef it(e_, call(list.get(), "iterator", "()Ljava/util/Iterator;"));
    LocalRef throwing(e_, proxy("com/quen/vantrel/agent/IdentifyHelper", it.get(), "next"));
    e_->DeleteGlobalRef(_identifyHelper);
    expectNoException();
    _identifyHelper = e_->NewGlobalRef(throwing.get());
    EXPECT_EQ(handleIdentify(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              -1);
    EXPECT_FALSE(e_->ExceptionCheck());
    e_->DeleteGlobalRef(_identifyHelper);
    _identifyHelper = nullptr;
    // A shutdown handler that throws leaves nothing pending either.
    LocalRef sh(e_, proxy("com/quen/vantrel/agent/ShutdownHandler", it.get(), "next"));
    expectNoException();
    JShutdownHandler h(e_->NewGlobalRef(sh.get()));
    h.shutdown();
    EXPECT_FALSE(e_->ExceptionCheck());
    LocalRef shOk(
        e_, proxy("com/quen/vantrel/agent/ShutdownHandler", counter.get(), "incrementAndGet"));
    expectNoException();
    JShutdownHandler ok(e_->NewGlobalRef(shOk.get()));
    ok.shutdown();
    // Two identify calls and one shutdown went to this counter. The calls that threw went to the
    // iterator and add nothing.
    EXPECT_EQ(atomicGet(counter.get()), 3);
}

TEST_F(JvmTest, LibraryNativesMoveTheLogAndTheThreadDumpRuns) {
    // A second file beside the process's own log; the process id in gLog keeps it apart from other
    // test processes.
    std::string other = gLog + ".other";
    LocalRef lib(e_, e_->FindClass("com/quen/vantrel/VelLibrary"));
    jmethodID setLogM = e_->GetStaticMethodID(lib.as<jclass>(), "setLog", "(Ljava/lang/String;)V");
    ASSERT_NE(setLogM, nullptr);
    LocalRef p(e_, e_->NewStringUTF(other.c_str()));
    // Goes through the Java method, so the native has to be bound and has to convert the path as
    // well as switch the log.
    e_->CallStaticVoidMethod(lib.as<jclass>(), setLogM, p.get());
    ASSERT_FALSE(e_->ExceptionCheck());
    log(0, "a line for the other log");
    // The log is switched back before anything is checked, since later tests search the file
    // behind kLog.
    LocalRef back(e_, e_->NewStringUTF(kLog));
    e_->CallStaticVoidMethod(lib.as<jclass>(), setLogM, back.get());
    std::ifstream in(other);
    std::stringstream text;
    text << in.rdbuf();
    // Removed before the check on its contents, so the file is gone whatever the outcome.
    unlink(other.c_str());
    EXPECT_THAT(text.str(), HasSubstr("a line for the other log"));
    // The host's thread-dump hook, on a thread that entered through Java.
    GetStackTraceHandler h;
    h.handleEvent(nullptr);
    EXPECT_FALSE(e_->ExceptionCheck());
}

TEST_F(JvmTest, MakePropertiesKeepsListOrderAndIsEmptyForNone) {
    Properties p;
    p.setProperty("a", "1", 1);
    p.setProperty("b", "2", 2);
    p.setProperty("a", "3", 3);  // newest first: the older "a" comes later and wins
    // The list runs a=3, b=2, a=1 from newest to oldest. Copied in that order into Java
    // Properties, the later put of "a" replaces the earlier one and leaves "1".
    LocalRef jp(e_, makeProperties(e_, &p));
    LocalRef text(e_, call(jp.get(), "toString", "()Ljava/lang/String;"));
    LocalRef k(e_, e_->NewStringUTF("a"));
    LocalRef pc(e_, e_->GetObjectClass(jp.get()));
    LocalRef a(e_, e_->CallObjectMethod(jp.get(),
                                        e_->GetMethodID(pc.as<jclass>(), "getProperty",
                                                        "(Ljava/lang/String;)Ljava/lang/String;"),
                                        k.get()));
    EXPECT_EQ(str(a.get()), "1");
    // A null list gives an empty Properties object and not null, so Java code can use the result
    // without a check.
    LocalRef empty(e_, makeProperties(e_, nullptr));
    EXPECT_EQ(e_->CallIntMethod(empty.get(), e_->GetMethodID(pc.as<jclass>(), "size", "()I")), 0);
}

}  // namespace
