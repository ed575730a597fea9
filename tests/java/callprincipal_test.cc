// The principals the bridge copies for a call into Java (a provider call, a
// script's member call) are the bridge's: none is left behind, whether or
// not the Java side closes it, and one that Java kept past its call answers
// as a closed principal. Counted by the live principals of the process.

#include <jni.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "coms/principal.h"
#include "dir/directoryobject.h"
#include "dir/futureresult.h"
#include "java/javaspi.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "tests/java/jvmfixture.h"

namespace {

using jvmtest::JvmFixture;

constexpr int kCalls = 100000;

class CallPrincipalTest : public JvmFixture {
  protected:
    // A jtest.leaks.KeepingProvider and, when asked, the provider over it.
    void makeKeeper(jclass* c, jobject* p, std::unique_ptr<DirectorySPI>* spi = nullptr) {
        *c = jvmtest::loadClass(e_, "jtest.leaks.KeepingProvider");
        ASSERT_NE(*c, nullptr) << jvmtest::takeException(e_);
        *p = e_->NewObject(*c, e_->GetMethodID(*c, "<init>", "()V"));
        ASSERT_NE(*p, nullptr) << jvmtest::takeException(e_);
        if (spi == nullptr) return;
        spi->reset(newJavaFederatedSPI(e_, *p));
        ASSERT_NE(*spi, nullptr);
    }

    Principal principal_{"1`alice,t`valice,t,Admins`", "corp", "PV", 4};
};

TEST_F(CallPrincipalTest, ProviderCallsLeaveNoPrincipalBehind) {
    jclass c = nullptr;
    jobject p = nullptr;
    std::unique_ptr<DirectorySPI> spi;
    ASSERT_NO_FATAL_FAILURE(makeKeeper(&c, &p, &spi));
    Any id("obj");
    DirectoryObject object("Dtest", &id);

    long before = Principal::liveCount();
    for (int i = 0; i < kCalls; i++) {
        auto* r = new FutureResult(nullptr);
        ASSERT_EQ(spi->execute(&principal_, &object, "op", nullptr, r), 0);
        FutureResult::destroy(r);
    }
    Attributes* attributes = nullptr;
    EXPECT_EQ(spi->getAttributes(&principal_, &object, attributes), 0);
    delete attributes;
    EXPECT_EQ(Principal::liveCount(), before) << "principal copies left behind by " << kCalls
                                              << " provider calls";

    // Java saw the caller's identity during the call; the one it kept is empty.
    jobject during =
        e_->GetObjectField(p, e_->GetFieldID(c, "userDuringCall", "Ljava/lang/String;"));
    EXPECT_EQ(jvmtest::str(e_, during), "alice");
    jobject kept = e_->CallObjectMethod(
        p, e_->GetMethodID(c, "keptUser", "()Ljava/lang/String;"));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    EXPECT_EQ(jvmtest::str(e_, kept), "(null)");
}

// Outside an execute, whose frame is popped whole, each call deletes its
// principal's reference itself: a thread that never returns to Java (the
// exec-dir thread) makes call after call, and a reference left per call
// outgrows its frame, which -Xcheck:jni reports.
TEST_F(CallPrincipalTest, QueriesLeaveNoPrincipalReferenceInTheCallersFrame) {
    jclass c = nullptr;
    jobject p = nullptr;
    std::unique_ptr<DirectorySPI> spi;
    ASSERT_NO_FATAL_FAILURE(makeKeeper(&c, &p, &spi));
    Any id("obj");
    DirectoryObject object("Dtest", &id);
    DirNameEntry component("host", "name", "a");
    // The fixture's frame has room for 256.
    for (int i = 0; i < 1000; i++) {
        Attributes* attributes = nullptr;
        ASSERT_EQ(spi->getAttributes(&principal_, &object, attributes), 0);
        delete attributes;
        Acl* acl = nullptr;
        ASSERT_EQ(spi->getAcl(&principal_, &object, acl), 0);
        delete acl;
        DirectoryObject* resolved = nullptr;
        spi->resolve(nullptr, &principal_, &object, &component, resolved);
        delete resolved;
        ASSERT_FALSE(e_->ExceptionCheck());
    }
}

// A principal Java kept past its call, read on another Java thread while
// later calls end and free their copies, answers as the caller or as a
// closed principal, never from a freed copy (which the address sanitizer
// reports): the bridge empties it under the lock its natives read it under.
TEST_F(CallPrincipalTest, AKeptPrincipalReadOnAnotherThreadWhileCallsEndIsNeverAFreedOne) {
    jclass c = nullptr;
    jobject p = nullptr;
    std::unique_ptr<DirectorySPI> spi;
    ASSERT_NO_FATAL_FAILURE(makeKeeper(&c, &p, &spi));
    jmethodID reads = e_->GetMethodID(c, "reads", "()I");
    jmethodID stop = e_->GetMethodID(c, "stopReader", "()I");
    e_->CallVoidMethod(p, e_->GetMethodID(c, "startReader", "()V"));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    Any id("obj");
    DirectoryObject object("Dtest", &id);
    long before = Principal::liveCount();
    // Calls go on until the reader has overlapped many of them.
    constexpr int kReads = 50000;
    int seen = 0;
    for (int calls = 0; calls < 2000000 && (calls < 1000 || seen < kReads); ++calls) {
        auto* r = new FutureResult(nullptr);
        ASSERT_EQ(spi->execute(&principal_, &object, "op", nullptr, r), 0);
        FutureResult::destroy(r);
        seen = e_->CallIntMethod(p, reads);
        ASSERT_EQ(jvmtest::takeException(e_), "");
    }
    jint wrong = e_->CallIntMethod(p, stop);
    ASSERT_EQ(jvmtest::takeException(e_), "");
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(seen, kReads);
    EXPECT_EQ(Principal::liveCount(), before);
}

// One lock guards every principal of the process: Java threads that read
// principals of their own without pause must not hold off the end of each
// provider call (which empties its principal holding the lock exclusively).
// With readers preferred the calls below did not end in minutes; the
// readers' deadline only keeps a failing run from hanging.
TEST_F(CallPrincipalTest, ProviderCallsGoOnWhileJavaThreadsKeepReadingPrincipals) {
    jclass c = nullptr;
    jobject p = nullptr;
    std::unique_ptr<DirectorySPI> spi;
    ASSERT_NO_FATAL_FAILURE(makeKeeper(&c, &p, &spi));
    jclass rc = jvmtest::loadClass(e_, "jtest.leaks.PrincipalReaders");
    ASSERT_NE(rc, nullptr) << jvmtest::takeException(e_);
    jobject readers = e_->NewObject(rc, e_->GetMethodID(rc, "<init>", "()V"));
    ASSERT_NE(readers, nullptr) << jvmtest::takeException(e_);
    int n = static_cast<int>(std::thread::hardware_concurrency());
    e_->CallVoidMethod(readers, e_->GetMethodID(rc, "start", "(IJ)V"), n < 4 ? 4 : n,
                       static_cast<jlong>(120000));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    Any id("obj");
    DirectoryObject object("Dtest", &id);
    for (int i = 0; i < 200; i++) {
        auto* r = new FutureResult(nullptr);
        EXPECT_EQ(spi->execute(&principal_, &object, "op", nullptr, r), 0);
        FutureResult::destroy(r);
    }
    jboolean stopped = e_->CallBooleanMethod(readers, e_->GetMethodID(rc, "stop", "()Z"));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    EXPECT_TRUE(stopped) << "the calls waited out the readers' deadline";
}

// A principal Java owns, closed by Java while another Java thread reads it:
// close frees the native copy under the lock the readers hold, so a read
// answers as the principal or as a closed one, never from freed memory.
TEST_F(CallPrincipalTest, AnOwnedPrincipalClosedWhileAnotherThreadReadsItIsNeverReadFreed) {
    jclass c = nullptr;
    jobject p = nullptr;
    ASSERT_NO_FATAL_FAILURE(makeKeeper(&c, &p));
    jfieldID kept = e_->GetFieldID(c, "kept", "Lcom/quen/vantrel/Principal;");
    jmethodID reads = e_->GetMethodID(c, "reads", "()I");
    jclass pc = e_->FindClass("com/quen/vantrel/Principal");
    ASSERT_NE(pc, nullptr) << jvmtest::takeException(e_);
    jmethodID close = e_->GetMethodID(pc, "close", "()V");
    e_->CallVoidMethod(p, e_->GetMethodID(c, "startReader", "()V"));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    long before = Principal::liveCount();
    auto readsNow = [&] {
        jint n = e_->CallIntMethod(p, reads);
        return e_->ExceptionCheck() ? (e_->ExceptionClear(), -1) : n;
    };
    for (int i = 0; i < 5000; ++i) {
        jobject owned = makePrincipalShadow(e_, &principal_);
        ASSERT_NE(owned, nullptr);
        int seen = readsNow();
        e_->SetObjectField(p, kept, owned);
        // Closed once the reader has had it, so that reads and the close overlap.
        for (int spin = 0; spin < 1000000 && readsNow() == seen; ++spin) {
        }
        e_->CallVoidMethod(owned, close);
        ASSERT_EQ(jvmtest::takeException(e_), "");
        e_->DeleteLocalRef(owned);
    }
    jint wrong = e_->CallIntMethod(p, e_->GetMethodID(c, "stopReader", "()I"));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(Principal::liveCount(), before);
}

TEST_F(CallPrincipalTest, ScriptMemberCallsUnderAPrincipalLeaveNoPrincipalBehind) {
    jclass loops = jvmtest::loadClass(e_, "jtest.leaks.ScriptLoops");
    ASSERT_NE(loops, nullptr) << jvmtest::takeException(e_);
    e_->CallStaticVoidMethod(loops, e_->GetStaticMethodID(loops, "register", "()V"));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    jobject shadow = makePrincipalShadow(e_, &principal_);
    ASSERT_NE(shadow, nullptr);
    jmethodID run = e_->GetStaticMethodID(
        loops, "runUnder", "(Lcom/quen/vantrel/Principal;Ljava/lang/String;)Ljava/lang/String;");
    ASSERT_NE(run, nullptr);

    long before = Principal::liveCount();
    std::string code = "let i = 0; let n = 0; while (i < " + std::to_string(kCalls) +
                       ") { n = c.next(); i = i + 1; } console.print(n);";
    jobject out = e_->CallStaticObjectMethod(loops, run, shadow, newJString(e_, code.c_str()));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    EXPECT_EQ(jvmtest::str(e_, out), "ok " + std::to_string(kCalls));
    EXPECT_EQ(Principal::liveCount(), before)
        << "principal copies left behind by " << kCalls << " member calls";

    e_->CallVoidMethod(shadow, e_->GetMethodID(_PrincipalClass, "close", "()V"));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    EXPECT_EQ(Principal::liveCount(), before - 1);
}

// A script started under a call's principal on another thread outlives the
// call: it runs under a principal of its own, not the call's freed copy.
TEST_F(CallPrincipalTest, AScriptStartedUnderACallsPrincipalOutlivesTheCall) {
    jclass c = jvmtest::loadClass(e_, "jtest.leaks.ThreadedKeeper");
    ASSERT_NE(c, nullptr) << jvmtest::takeException(e_);
    auto keeper = static_cast<jclass>(e_->NewGlobalRef(c));
    jobject p = e_->NewObject(c, e_->GetMethodID(c, "<init>", "()V"));
    ASSERT_NE(p, nullptr) << jvmtest::takeException(e_);
    std::unique_ptr<DirectorySPI> spi(newJavaFederatedSPI(e_, p));
    ASSERT_NE(spi, nullptr);

    // The script's thread, as a program's own would be: entered from Java.
    std::string outcome;
    JavaVM* vm = nullptr;
    ASSERT_EQ(e_->GetJavaVM(&vm), JNI_OK);
    std::thread runner([vm, keeper, &outcome] {
        JNIEnv* env = nullptr;
        if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
        velSetEnv(env);
        jobject out = env->CallStaticObjectMethod(
            keeper, env->GetStaticMethodID(keeper, "runScript", "()Ljava/lang/String;"));
        outcome = env->ExceptionCheck() ? jvmtest::takeException(env) : jvmtest::str(env, out);
        velSetEnv(nullptr);
        vm->DetachCurrentThread();
    });
    Any id("obj");
    DirectoryObject object("Dtest", &id);
    long before = Principal::liveCount();
    auto* r = new FutureResult(nullptr);
    EXPECT_EQ(spi->execute(&principal_, &object, "op", nullptr, r), 0);
    FutureResult::destroy(r);
    e_->CallStaticVoidMethod(keeper, e_->GetStaticMethodID(keeper, "callReturned", "()V"));
    runner.join();
    ASSERT_EQ(jvmtest::takeException(e_), "");
    EXPECT_EQ(outcome, "ok 5");
    EXPECT_EQ(Principal::liveCount(), before);
    e_->DeleteGlobalRef(keeper);
}

}  // namespace
