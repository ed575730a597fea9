// Logins answered by a Java AuthHelper: the answers, null answers, Java
// exceptions and the missing helper.

#include "java/logincallbacks.h"

#include <jni.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "coms/principal.h"
#include "java/classcache.h"
#include "object/challenge.h"
#include "runtime/thr.h"
#include "tests/java/jvmfixture.h"

namespace {

using jvmtest::JvmFixture;

// The native answer as a text; "(null)" for null. Frees it.
std::string answer(char* text) {
    std::string out = text ? text : "(null)";
    // The copy above has to come first, since out is built from the buffer released here. A null
    // answer needs no branch, because free accepts null.
    free(text);
    return out;
}

// Builds one Java helper object for each test and publishes it through the global jah, which the
// native login calls consult. With jah null they answer null, as the last test shows.
class LoginCallbacksTest : public JvmFixture {
  protected:
    void SetUp() override {
        JvmFixture::SetUp();
        jclass c = jvmtest::loadClass(e_, "jtest.spi.TestAuthHelper");
        ASSERT_NE(c, nullptr) << jvmtest::takeException(e_);
        jobject h = e_->NewObject(c, e_->GetMethodID(c, "<init>", "()V"));
        ASSERT_NE(h, nullptr);
        // A local reference is valid only on the thread that made it. The global one also serves
        // the login made from HostThread.
        jah = e_->NewGlobalRef(h);
    }
    void TearDown() override {
        // A test may already have deleted the reference and set jah to null; the check keeps it
        // from being deleted twice.
        if (jah) e_->DeleteGlobalRef(jah);
        jah = nullptr;
        JvmFixture::TearDown();
    }
};

TEST_F(LoginCallbacksTest, LoginUser) {
    EXPECT_EQ(answer(javaLoginUser("alice", "pw", "svc")), "user:alice|pw|svc");
    // These four bytes are one character outside the 16-bit range. Java holds it as a surrogate
    // pair, which JNI's modified UTF-8 writes as six bytes, so getting the same four back needs a
    // real conversion in both directions.
    EXPECT_EQ(answer(javaLoginUser("alice", nullptr, "\xF0\x9F\x98\x80")),
              "user:alice|null|\xF0\x9F\x98\x80");
    EXPECT_EQ(answer(javaLoginUser("null", "pw", "svc")), "(null)");
    // A throwing helper: null, and nothing left pending for the caller.
    EXPECT_EQ(answer(javaLoginUser("throw", "pw", "svc")), "(null)");
    EXPECT_FALSE(e_->ExceptionCheck());
}

TEST_F(LoginCallbacksTest, LoginService) {
    Principal p("1`alice,t`v,t,G`", "corp", "PV", 1);
    // No expected status is -1, so a changed value means that the call wrote to the slot.
    int status = -1;
    // A null environment is accepted; the call then finds one for the current thread itself.
    EXPECT_EQ(answer(javaLoginService(nullptr, &p, "web", &status)), "service:alice|web");
    EXPECT_EQ(status, -1);  // untouched on success
    EXPECT_EQ(answer(javaLoginService(e_, nullptr, "web", &status)), "service:nobody|web");
    // A null answer alone is no failure: the status stays -1 here, while the two throwing services
    // below set 28 and 25.
    EXPECT_EQ(answer(javaLoginService(e_, &p, "none", &status)), "(null)");
    EXPECT_EQ(status, -1);
    struct Case {
        const char* service;
        int status;
    } cases[] = {{"io", 28}, {"boom", 25}};
    for (const Case& c : cases) {
        status = -1;
        EXPECT_EQ(answer(javaLoginService(e_, &p, c.service, &status)), "(null)") << c.service;
        EXPECT_EQ(status, c.status) << c.service;
        EXPECT_FALSE(e_->ExceptionCheck());
        // The status slot is optional.
        EXPECT_EQ(answer(javaLoginService(e_, &p, c.service, nullptr)), "(null)");
    }
}

// A caller's environment that has an exception pending from earlier work still
// gets the helper's answer; the stale exception does not become the login's
// failure.
TEST_F(LoginCallbacksTest, LoginServiceOnAnEnvironmentWithAPendingException) {
    Principal p("1`alice,t`v,t,G`", "corp", "PV", 1);
    int status = -1;
    jclass ise = e_->FindClass("java/lang/IllegalStateException");
    ASSERT_EQ(e_->ThrowNew(ise, "stale"), 0);
    EXPECT_EQ(answer(javaLoginService(e_, &p, "web", &status)), "service:alice|web");
    EXPECT_EQ(status, -1);
    // The call clears the stale exception and does not throw it again, so a caller that still
    // needs it must fetch it beforehand.
    EXPECT_FALSE(e_->ExceptionCheck());
}

// A throwing loginService is reported to the Java logger under its own text.
TEST_F(LoginCallbacksTest, LoginServiceExceptionGoesToTheJavaLogger) {
    jclass c = jvmtest::loadClass(e_, "jtest.spi.RecordingLog");
    ASSERT_NE(c, nullptr) << jvmtest::takeException(e_);
    jobject rec = e_->NewObject(c, e_->GetMethodID(c, "<init>", "()V"));
    jobject log = e_->CallObjectMethod(rec, e_->GetMethodID(c, "proxy", "()Ljava/lang/Object;"));
    ASSERT_NE(log, nullptr) << jvmtest::takeException(e_);
    // Only the handle is kept, with no new reference, so the original must not be deleted while
    // the recorder stands in. Nothing between the swap and the restore can leave the test early,
    // as the check there is an EXPECT.
    jobject saved = _LogInstance;
    jvmtest::expectNoException(e_);
    _LogInstance = e_->NewGlobalRef(log);
    Principal p("1`alice,t`v,t,G`", "corp", "PV", 1);
    int status = -1;
    EXPECT_EQ(answer(javaLoginService(e_, &p, "boom", &status)), "(null)");
    e_->DeleteGlobalRef(_LogInstance);
    _LogInstance = saved;
    std::string lines =
        jvmtest::str(e_, e_->CallObjectMethod(rec, e_->GetMethodID(c, "all", "()Ljava/lang/String;")));
    EXPECT_NE(lines.find("error:Exception in LoginService JNI"), std::string::npos) << lines;
}

TEST_F(LoginCallbacksTest, DeviceChallenge) {
    // The first two texts take the places of user and password, and the call's own text comes
    // third; t3 to t5 do not show in the answer.
    EmbDeviceChallenge full("serial", "key", "t3", "t4", "t5");
    EXPECT_EQ(answer(javaEmbLoginUser(&full, "text")), "user:serial|key|text");
    // An absent second text reaches Java as null.
    EmbDeviceChallenge half("serial", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(answer(javaEmbLoginUser(&half, "text")), "user:serial|null|text");
    EXPECT_EQ(answer(javaEmbLoginUser(&half, nullptr)), "user:serial|null|null");
    EXPECT_EQ(answer(javaEmbLoginUser(nullptr, "text")), "(null)");
    // A challenge of another kind gets the same null answer as a null pointer.
    Challenge other(7);
    EXPECT_EQ(answer(javaEmbLoginUser(&other, "text")), "(null)");
}

// A host thread that never entered from Java attaches on its first login.
class HostThread : public DaemonThread {
  public:
    // The object lives on the test's stack and its results are read after the thread ends, so the
    // thread must not delete it.
    HostThread() { _deleteOnExit = false; }
    void run() override {
        setInitialized();
        Principal p("1`bob,t`v,t,G`", "corp", "PV", 1);
        user = answer(javaLoginUser("bob", "pw", "svc"));
        int status = -1;
        // The test's e_ belongs to another thread and cannot be used here, hence the null
        // environment.
        service = answer(javaLoginService(nullptr, &p, "io", &status));
        serviceStatus = status;
    }
    std::string user, service;
    int serviceStatus = 0;
};

TEST_F(LoginCallbacksTest, NativeThreadAttaches) {
    HostThread t;
    t.start();
    // The join must precede the reads below: the result fields have no lock.
    t.join();
    EXPECT_EQ(t.user, "user:bob|pw|svc");
    EXPECT_EQ(t.service, "(null)");
    EXPECT_EQ(t.serviceStatus, 28);
}

TEST_F(LoginCallbacksTest, NoHelperRegistered) {
    e_->DeleteGlobalRef(jah);
    jah = nullptr;
    Principal p("1`alice,t`v,t,G`", "corp", "PV", 1);
    int status = -1;
    EmbDeviceChallenge c("serial", "key", "t3", "t4", "t5");
    EXPECT_EQ(answer(javaLoginUser("alice", "pw", "svc")), "(null)");
    EXPECT_EQ(answer(javaLoginService(e_, &p, "web", &status)), "(null)");
    EXPECT_EQ(answer(javaEmbLoginUser(&c, "text")), "(null)");
    // A missing helper leaves the status alone, so the caller sees the same result as for the
    // service "none".
    EXPECT_EQ(status, -1);
}

}  // namespace
