// Reading a peer's serialized bytes is bounded in work: values nested
// deeper than the reader takes, hash-keyed collections nested in others
// beyond its bound, collections whose shared parts make too many paths to
// hash and values of too many objects are refused with a reason
// that says what and why; a returned exception reads back only when its
// class is the product's or the platform's own.

#include <jni.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "java/jnienv.h"
#include "java/marshal.h"
#include "tests/java/jvmfixture.h"

namespace {

using jvmtest::JvmFixture;
using ::testing::HasSubstr;

class PeerValuesTest : public JvmFixture {
  protected:
    void SetUp() override {
        JvmFixture::SetUp();
        if (HasFatalFailure()) return;
        cls_ = jvmtest::loadClass(e_, "jtest.leaks.Hostile");
        ASSERT_NE(cls_, nullptr) << jvmtest::takeException(e_);
    }
    // The bytes a static method of Hostile makes.
    std::vector<char> bytes(const char* method, int arg = -1) {
        jobject a = nullptr;
        if (arg < 0) {
            a = e_->CallStaticObjectMethod(cls_, e_->GetStaticMethodID(cls_, method, "()[B"));
        } else {
            a = e_->CallStaticObjectMethod(cls_, e_->GetStaticMethodID(cls_, method, "(I)[B"),
                                           static_cast<jint>(arg));
        }
        EXPECT_EQ(jvmtest::takeException(e_), "") << method;
        std::vector<char> out;
        if (!a) return out;
        jsize n = e_->GetArrayLength(static_cast<jbyteArray>(a));
        out.resize(static_cast<size_t>(n));
        e_->GetByteArrayRegion(static_cast<jbyteArray>(a), 0, n,
                               reinterpret_cast<jbyte*>(out.data()));
        return out;
    }
    // The status of reading `b` as a peer's value; `why` is the refusal.
    int read(const std::vector<char>& b, std::string* why) {
        takeDecodeRefusal();
        jobject out = nullptr;
        int rc = readSerializedValue(e_, b.data(), b.size(), &out);
        if (out) e_->DeleteLocalRef(out);
        *why = takeDecodeRefusal();
        return rc;
    }

    std::string textOf(jobject o) {
        jmethodID ts = e_->GetMethodID(e_->GetObjectClass(o), "toString", "()Ljava/lang/String;");
        jobject s = e_->CallObjectMethod(o, ts);
        if (e_->ExceptionCheck()) return "thrown " + jvmtest::takeException(e_);
        return jvmtest::str(e_, s);
    }

    jclass cls_ = nullptr;
};

TEST_F(PeerValuesTest, HostileValuesAreRefusedWithTheirReason) {
    struct Case {
        const char* method;
        int arg;
        const char* why;  // in the refusal
    } cases[] = {
        // 2^30 hash paths in about 2 KB: nested deeper than the reader takes.
        {"nestedSets", 30, "nested deeper than 8"},
        // Within the depth, still too many sets inside sets.
        {"wideSets", 6, "hash-keyed collections inside others"},
        {"nestedLists", 9, "nested deeper than 8"},
        {"longList", 20000, "more than 10000 objects"},
        // No set inside another, but one set's member has 40^6 paths.
        {"sharedLists", 40, "more than 10000 paths through shared collections"},
    };
    for (const Case& c : cases) {
        std::vector<char> b = bytes(c.method, c.arg);
        ASSERT_FALSE(b.empty());
        std::string why;
        EXPECT_EQ(read(b, &why), 17) << c.method << " " << c.arg;
        EXPECT_THAT(why, HasSubstr(c.why)) << c.method << " " << c.arg;
    }
    std::vector<char> sets = bytes("nestedSets", 30);
    EXPECT_LT(sets.size(), 2500u) << "the hostile value is a small one";
    EXPECT_LT(bytes("sharedLists", 40).size(), 2500u) << "the hostile value is a small one";
}

TEST_F(PeerValuesTest, FairValuesStillRead) {
    struct Case {
        const char* method;
        int arg;
    } cases[] = {{"nestedLists", 8}, {"longList", 5000}, {"mapOfMaps", -1}, {"nestedSets", 2},
                   // Some sharing: 4^6 paths.
                   {"sharedLists", 4}};
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(read(bytes(c.method, c.arg), &why), 0) << c.method << " " << c.arg;
        EXPECT_EQ(why, "") << c.method;
    }
}

TEST_F(PeerValuesTest, OnlyTheProductsAndThePlatformsExceptionsReadBack) {
    std::vector<char> foreign = bytes("foreignThrowable");
    jobject e = makeExtDirectoryException(e_, 25, nullptr, "Unexpected Java Exception",
                                          foreign.size(), foreign.data());
    ASSERT_NE(e, nullptr);
    std::string text = textOf(e);
    EXPECT_THAT(text, HasSubstr("DirectoryIOException"));
    EXPECT_THAT(text, HasSubstr("org.apache.commons.logging.LogConfigurationException is neither "
                                "the product's nor the platform's own"));

    std::vector<char> platform = bytes("platformThrowable");
    e = makeExtDirectoryException(e_, 25, nullptr, "Unexpected Java Exception", platform.size(),
                                  platform.data());
    ASSERT_NE(e, nullptr);
    text = textOf(e);
    EXPECT_EQ(text, "java.lang.IllegalStateException: bad state");
}

}  // namespace
