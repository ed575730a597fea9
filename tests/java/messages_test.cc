// Exceptions that say what failed: a name that does not parse gives its
// reason and place, and a provider's own text reaches the Java caller in the
// exception of its status.

#include <jni.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "java/jnienv.h"
#include "tests/java/jvmfixture.h"

namespace {

using jvmtest::JvmFixture;
using ::testing::HasSubstr;

class MessagesTest : public JvmFixture {
  protected:
    // The exception's toString, or "none" when nothing was thrown.
    std::string thrownText() {
        jthrowable t = e_->ExceptionOccurred();
        if (!t) return "none";
        e_->ExceptionClear();
        return textOf(t);
    }
    std::string textOf(jobject o) {
        jmethodID ts = e_->GetMethodID(e_->GetObjectClass(o), "toString", "()Ljava/lang/String;");
        jobject s = e_->CallObjectMethod(o, ts);
        if (e_->ExceptionCheck()) return "thrown " + jvmtest::takeException(e_);
        return jvmtest::str(e_, s);
    }
};

TEST_F(MessagesTest, ANameThatDoesNotParseSaysWhyAndWhere) {
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        // The README's single-process demo's own example.
        {"//acme/Asset:name=web-01",
         "NameFormatException: Missing colon: entry 1 \"acme\" at character 3 of "
         "\"//acme/Asset:name=web-01\" (an entry is class:attribute=value,...)"},
        {"/host:name=a/disk:size", "Missing equal sign: entry 2 \"disk:size\" at character 14"},
        {"/host:name=\"a", "Unmatched quote: entry 1 \"host:name=\"a\" at character 2"},
    };
    jclass dn = e_->FindClass("com/quen/vantrel/DirName");
    ASSERT_NE(dn, nullptr);
    jmethodID parse = e_->GetStaticMethodID(dn, "createFromString",
                                            "(Ljava/lang/String;)Lcom/quen/vantrel/DirName;");
    ASSERT_NE(parse, nullptr);
    for (const Case& c : cases) {
        e_->CallStaticObjectMethod(dn, parse, newJString(e_, c.name));
        EXPECT_THAT(thrownText(), HasSubstr(c.text)) << c.name;
    }
}

TEST_F(MessagesTest, AProvidersTextReachesTheCallerInItsStatusException) {
    struct Case {
        int code;
        const char* message;
        const char* text;
    } cases[] = {
        {21, "no operation fetch", "com.quen.vantrel.NotImplementedException: no operation fetch"},
        {23, "not for guests", "com.quen.vantrel.PermissionDeniedException: not for guests"},
        // The natives' placeholder is no text of the failing side.
        {21, "error", "com.quen.vantrel.NotImplementedException"},
        {21, nullptr, "com.quen.vantrel.NotImplementedException"},
    };
    for (const Case& c : cases) {
        jobject e = makeExtDirectoryException(e_, c.code, c.message, "described", 0, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(textOf(e), c.text) << c.code << " " << (c.message ? c.message : "null");
    }
}

}  // namespace
