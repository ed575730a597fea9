// The Java dispatcher of scripts' member calls: what a script can reach on
// a Java object and how a failure of the called code comes back.

#include <jni.h>

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "tests/java/jvmfixture.h"

namespace {

using jvmtest::JvmFixture;

class CallHelperTest : public JvmFixture {
  protected:
    void SetUp() override {
        JvmFixture::SetUp();
        if (HasFatalFailure()) return;
        parser_ = e_->FindClass("com/quen/vantrel/xpl/Parser");
        ASSERT_NE(parser_, nullptr) << jvmtest::takeException(e_);
        callHelper_ = e_->GetStaticMethodID(
            parser_, "callHelper",
            "(Ljava/lang/Object;Lcom/quen/vantrel/Principal;Ljava/lang/String;[Ljava/lang/"
            "Object;)Ljava/lang/Object;");
        ASSERT_NE(callHelper_, nullptr) << jvmtest::takeException(e_);
        gadgetCls_ = jvmtest::loadClass(e_, "jtest.objects.Gadget");
        ASSERT_NE(gadgetCls_, nullptr) << jvmtest::takeException(e_);
        gadget_ = e_->NewObject(gadgetCls_, e_->GetMethodID(gadgetCls_, "<init>", "()V"));
        ASSERT_NE(gadget_, nullptr) << jvmtest::takeException(e_);
    }

    std::string className(jobject o) {
        jvmtest::expectNoException(e_);
        jclass c = e_->GetObjectClass(o);
        jobject n = e_->CallObjectMethod(
            c, e_->GetMethodID(e_->FindClass("java/lang/Class"), "getName", "()Ljava/lang/String;"));
        return jvmtest::str(e_, n);
    }

    // "ok <text of the answer>", or "throws <class>" with " code <n>" for a
    // directory failure, and " cause <class>" (" code <n>") for its cause.
    std::string call(jobject target, const char* member, jobjectArray args) {
        jvmtest::expectNoException(e_);
        jstring name = newJString(e_, member);
        jobject r = e_->CallStaticObjectMethod(parser_, callHelper_, target, nullptr, name, args);
        jthrowable t = e_->ExceptionOccurred();
        if (!t) {
            jclass s = e_->FindClass("java/lang/String");
            jobject text = e_->CallStaticObjectMethod(
                s, e_->GetStaticMethodID(s, "valueOf", "(Ljava/lang/Object;)Ljava/lang/String;"), r);
            return "ok " + jvmtest::str(e_, text);
        }
        e_->ExceptionClear();
        std::string out = "throws " + className(t);
        jclass de = e_->FindClass("com/quen/vantrel/DirectoryException");
        if (e_->IsInstanceOf(t, de))
            out += " code " +
                   std::to_string(e_->CallIntMethod(t, e_->GetMethodID(de, "getErrorCode", "()I")));
        jvmtest::expectNoException(e_);
        jobject cause = e_->CallObjectMethod(
            t, e_->GetMethodID(e_->FindClass("java/lang/Throwable"), "getCause",
                               "()Ljava/lang/Throwable;"));
        if (cause) {
            out += " cause " + className(cause);
            if (e_->IsInstanceOf(cause, de))
                out += " code " + std::to_string(e_->CallIntMethod(
                                      cause, e_->GetMethodID(de, "getErrorCode", "()I")));
        }
        return out;
    }

    jobjectArray args(std::initializer_list<jobject> items) {
        jvmtest::expectNoException(e_);
        jobjectArray a = e_->NewObjectArray(static_cast<jsize>(items.size()),
                                            e_->FindClass("java/lang/Object"), nullptr);
        jsize i = 0;
        for (jobject o : items) e_->SetObjectArrayElement(a, i++, o);
        return a;
    }
    jobject integer(int v) {
        jvmtest::expectNoException(e_);
        jclass c = e_->FindClass("java/lang/Integer");
        return e_->CallStaticObjectMethod(
            c, e_->GetStaticMethodID(c, "valueOf", "(I)Ljava/lang/Integer;"), v);
    }

    jclass parser_ = nullptr;
    jmethodID callHelper_ = nullptr;
    jclass gadgetCls_ = nullptr;
    jobject gadget_ = nullptr;
};

// The member's name and arguments reach the method the class declares; a
// static one is called on the class (a prototype).
TEST_F(CallHelperTest, DeclaredMethodsAreCalledWithTheirArguments) {
    EXPECT_EQ(call(gadget_, "size", args({})), "ok 3");
    EXPECT_EQ(call(gadget_, "size", nullptr), "ok 3");
    EXPECT_EQ(call(gadget_, "join", args({newJString(e_, "-"), integer(2)})), "ok a-b-ca-b-c");
    EXPECT_EQ(call(gadgetCls_, "twice", args({integer(21)})), "ok 42");
}

// What a script must not reach: members of Object and Class, inherited,
// private and package methods, a static method through an object and an
// instance method through the class, and any object whose class is not a
// script class.
TEST_F(CallHelperTest, AScriptReachesNothingBeyondTheClassOwnPublicMethods) {
    const std::string refused = "throws java.lang.NoSuchMethodException";
    jclass runtimeCls = e_->FindClass("java/lang/Runtime");
    jobject runtime = e_->CallStaticObjectMethod(
        runtimeCls, e_->GetStaticMethodID(runtimeCls, "getRuntime", "()Ljava/lang/Runtime;"));
    jvmtest::expectNoException(e_);
    jclass classCls = e_->FindClass("java/lang/Class");
    struct Case {
        jobject target;
        const char* member;
        jobjectArray args;
    } cases[] = {
        {gadget_, "getClass", args({})},
        {gadget_, "hashCode", args({})},
        {gadget_, "toString", args({})},
        {gadget_, "baseOnly", args({})},
        {gadget_, "hidden", args({})},
        {gadget_, "packageOnly", args({})},
        {gadget_, "twice", args({integer(1)})},
        {gadgetCls_, "size", args({})},
        {gadgetCls_, "getClassLoader", args({})},
        {gadgetCls_, "forName", args({newJString(e_, "java.lang.Runtime")})},
        {classCls, "forName", args({newJString(e_, "java.lang.Runtime")})},
        {runtime, "availableProcessors", args({})},
        {gadget_, "size", args({integer(1)})},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.target, c.member, c.args), refused) << c.member;
    EXPECT_EQ(call(nullptr, "size", args({})), "throws java.lang.NullPointerException");
}

// What the called code throws comes back as it was thrown, not wrapped by
// reflection: a directory failure with its code, or with it as the cause.
TEST_F(CallHelperTest, FailuresOfTheCalledCodeComeBackAsThrown) {
    EXPECT_EQ(call(gadget_, "fail", args({integer(15)})),
              "throws com.quen.vantrel.DirectoryException code 15");
    EXPECT_EQ(call(gadget_, "failWrapped", args({integer(16)})),
              "throws java.lang.IllegalStateException cause "
              "com.quen.vantrel.DirectoryException code 16");
    EXPECT_EQ(call(gadget_, "failOther", args({})), "throws java.lang.IllegalStateException");
}

}  // namespace
