// Texts across JNI: standard UTF-8 in and out, invalid input replaced.

#include <jni.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/java/jvmfixture.h"

namespace {

using jvmtest::JvmFixture;

class JStringsTest : public JvmFixture {
  protected:
    std::string codePoints(jstring s) {
        jclass c = jvmtest::loadClass(e_, "jtest.Texts");
        EXPECT_NE(c, nullptr) << jvmtest::takeException(e_);
        if (!c) return "";
        jmethodID m =
            e_->GetStaticMethodID(c, "codePoints", "(Ljava/lang/String;)Ljava/lang/String;");
        return jvmtest::str(e_, e_->CallStaticObjectMethod(c, m, s));
    }
    jstring fromJava(const char* method) {
        jclass c = jvmtest::loadClass(e_, "jtest.Texts");
        return static_cast<jstring>(e_->CallStaticObjectMethod(
            c, e_->GetStaticMethodID(c, method, "()Ljava/lang/String;")));
    }
};

TEST_F(JStringsTest, Utf8ReachesJavaAsTheSameCodePoints) {
    struct Case {
        std::string utf8;
        const char* codePoints;
    } cases[] = {
        {"abc", "U+0061 U+0062 U+0063"},
        {"\xC3\xA9", "U+00E9"},
        {"\xE2\x82\xAC", "U+20AC"},
        {"\xF0\x9F\x98\x80", "U+1F600"},                   // outside the BMP
        {std::string("a\0b", 3), "U+0061 U+0000 U+0062"},  // an embedded NUL survives
        {"\xC3(", "U+FFFD U+0028"},                        // cut two-byte sequence
        {"\xC0\xAF", "U+FFFD U+FFFD"},                     // overlong form
        {"\xED\xA0\x80", "U+FFFD U+FFFD U+FFFD"},          // an encoded surrogate
        {"\xF4\x90\x80\x80", "U+FFFD U+FFFD U+FFFD U+FFFD"},  // past U+10FFFF
        {"\xF0\x9F\x98", "U+FFFD"},                           // cut at the end
        {"\xFF", "U+FFFD"},
    };
    for (const Case& c : cases) {
        jstring s = newJString(e_, c.utf8.data(), c.utf8.size());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(codePoints(s), c.codePoints) << "input of " << c.utf8.size() << " bytes";
        e_->DeleteLocalRef(s);
    }
}

TEST_F(JStringsTest, JavaTextsComeBackAsStandardUtf8) {
    EXPECT_EQ(jstringToUtf8(e_, fromJava("grinning")), "a\xF0\x9F\x98\x80" "b");
    EXPECT_EQ(jstringToUtf8(e_, fromJava("lone")), "x\xEF\xBF\xBDy");
    // A long text takes the heap path both ways.
    std::string big;
    for (int i = 0; i < 1000; ++i) big += "\xE2\x82\xAC\xF0\x9F\x98\x80z";
    jstring s = newJString(e_, big.c_str());
    EXPECT_EQ(e_->GetStringLength(s), 4000);
    EXPECT_EQ(jstringToUtf8(e_, s), big);
}

TEST_F(JStringsTest, NullStaysNull) {
    EXPECT_EQ(newJString(e_, nullptr), nullptr);
    JStringUtf8 n(e_, nullptr);
    EXPECT_TRUE(n.isNull());
    EXPECT_EQ(n.c_str(), nullptr);
    JStringUtf8 empty(e_, newJString(e_, ""));
    ASSERT_NE(empty.c_str(), nullptr);
    EXPECT_STREQ(empty.c_str(), "");
}

}  // namespace
