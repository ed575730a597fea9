// Texts across JNI: standard UTF-8 in and out, invalid input replaced.

#include <jni.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "java/namecache.h"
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
        auto s = static_cast<jstring>(e_->CallStaticObjectMethod(
            c, e_->GetStaticMethodID(c, method, "()Ljava/lang/String;")));
        jvmtest::expectNoException(e_);
        return s;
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
    jvmtest::expectNoException(e_);
    EXPECT_EQ(jstringToUtf8(e_, fromJava("grinning")), "a\xF0\x9F\x98\x80" "b");
    jvmtest::expectNoException(e_);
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

// A name read on the stack gives what the heap reading gives, at the edge
// of the stack's room and past it, and for texts outside ASCII.
TEST_F(JStringsTest, NamesReadAsTheFullConversionReadsThem) {
    std::string edge(64, 'n'), past(65, 'p'), wide = "caf\xC3\xA9";
    std::string mixed = std::string(60, 'm') + "\xF0\x9F\x98\x80";  // surrogate pair at the edge
    // U+007F is the last unit copied as it is, U+0080 the first that is not.
    std::string asciiEdge = "\x7F\xC2\x80";
    for (const std::string& t : {std::string("a"), std::string(""), edge, past, wide, mixed,
                                 asciiEdge, std::string(300, 'q') + "\xE2\x82\xAC"}) {
        jstring s = newJString(e_, t.data(), t.size());
        JStringName n(e_, s);
        ASSERT_NE(n.c_str(), nullptr) << t;
        EXPECT_EQ(std::string(n.c_str()), t);
        EXPECT_EQ(std::string(n.c_str()), jstringToUtf8(e_, s));
        e_->DeleteLocalRef(s);
    }
    JStringName none(e_, nullptr);
    EXPECT_TRUE(none.isNull());
}

// Shared names: more distinct names than the table has slots, each asked
// for several times from several threads, always come back as their own
// text, short or long, ASCII or not.
TEST_F(JStringsTest, SharedNamesAlwaysHoldTheirOwnText) {
    EXPECT_EQ(newJName(e_, nullptr), nullptr);
    auto nameOf = [](int i) {
        std::string n = "name" + std::to_string(i);
        if (i % 3 == 0) n += "\xC3\xA9";
        if (i % 50 == 0) n += std::string(60, 'x');  // past the shared length
        return n;
    };
    auto check = [&](JNIEnv* e, int from, std::string* failure) {
        for (int round = 0; round < 3; ++round) {
            for (int i = from; i < from + 3000; ++i) {
                std::string want = nameOf(i);
                jstring s = newJName(e, want.c_str());
                std::string got = jstringToUtf8(e, s);
                e->DeleteLocalRef(s);
                if (got != want) {
                    *failure = want + " came back as " + got;
                    return;
                }
            }
        }
    };
    std::string failure;
    check(e_, 0, &failure);
    EXPECT_EQ(failure, "");
    std::vector<std::string> failures(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            JNIEnv* e = nullptr;
            if (_thisVM->AttachCurrentThread(reinterpret_cast<void**>(&e), nullptr) != JNI_OK) {
                failures[t] = "no attach";
                return;
            }
            check(e, t * 1000, &failures[t]);
            _thisVM->DetachCurrentThread();
        });
    }
    for (auto& th : threads) th.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// Whether the collector let the object behind `weak` go; full collections
// are asked for until it has, or until it plainly will not.
bool collected(JNIEnv* e, jweak weak) {
    jclass sys = e->FindClass("java/lang/System");
    jmethodID gc = e->GetStaticMethodID(sys, "gc", "()V");
    for (int i = 0; i < 50 && !e->IsSameObject(weak, nullptr); ++i) e->CallStaticVoidMethod(sys, gc);
    return e->IsSameObject(weak, nullptr) == JNI_TRUE;
}

// A peer picks its names: two of them may share a hash, and so a slot of
// the table. Each still comes back as its own text, and the string the slot
// held before is let go, so names passing through hold no more strings than
// the table has slots. The pairs share a hash, one of different lengths,
// one of the same.
TEST_F(JStringsTest, NamesOfOneHashKeepTheirTextAndFreeTheSlotsOldString) {
    const char* pairs[][2] = {{"attr49199", "attr108832"}, {"attr449599", "attr612382"}};
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair[0]);
        auto ask = [&](const char* name) {
            jvmtest::expectNoException(e_);
            jstring s = newJName(e_, name);
            std::string got = jstringToUtf8(e_, s);
            e_->DeleteLocalRef(s);
            return got;
        };
        // Twice: the second sight takes the slot.
        ASSERT_EQ(ask(pair[0]), pair[0]);
        jstring held = newJName(e_, pair[0]);
        ASSERT_EQ(jstringToUtf8(e_, held), pair[0]);
        jweak weak = e_->NewWeakGlobalRef(held);
        e_->DeleteLocalRef(held);
        // The other name takes the slot over.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(pair[1]), pair[1]);
        EXPECT_EQ(ask(pair[0]), pair[0]);
        EXPECT_EQ(ask(pair[1]), pair[1]);
        EXPECT_TRUE(collected(e_, weak)) << "the slot's old string is still held";
        e_->DeleteWeakGlobalRef(weak);
    }
}

}  // namespace
