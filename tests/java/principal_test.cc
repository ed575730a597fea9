// The Java Principal over a native principal: its queries through the
// registered natives, whole texts, and the zero pointer.

#include <jni.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coms/principal.h"
#include "java/javaspi.h"
#include "tests/java/jvmfixture.h"

namespace {

using jvmtest::JvmFixture;

const std::string kLongUser(100, 'u');

class PrincipalNativesTest : public JvmFixture {
  protected:
    // A Java Principal over a copy of a principal with this string.
    jobject shadow(const std::string& s, const char* domain = "corp", int sesn = 7) {
        Principal p(s.c_str(), domain, "SIG", sesn);
        jobject j = makePrincipalShadow(e_, &p);
        EXPECT_NE(j, nullptr);
        return j;
    }
    jmethodID method(const char* name, const char* sig) {
        jvmtest::expectNoException(e_);
        jmethodID m = e_->GetMethodID(_PrincipalClass, name, sig);
        EXPECT_NE(m, nullptr) << name;
        return m;
    }
    std::string text(jobject p, const char* name) {
        jobject s = e_->CallObjectMethod(p, method(name, "()Ljava/lang/String;"));
        EXPECT_EQ(jvmtest::takeException(e_), "") << name;
        return jvmtest::str(e_, s);
    }
    std::string textOf(jobject p, const char* name, const char* arg) {
        jstring a = newJString(e_, arg);
        jobject s =
            e_->CallObjectMethod(p, method(name, "(Ljava/lang/String;)Ljava/lang/String;"), a);
        EXPECT_EQ(jvmtest::takeException(e_), "") << name;
        return jvmtest::str(e_, s);
    }
    // "null" for a null array, else the elements joined by "|" in brackets.
    std::string list(jobject p, const char* name, const char* arg = nullptr) {
        jobject a =
            arg ? e_->CallObjectMethod(p, method(name, "(Ljava/lang/String;)[Ljava/lang/String;"),
                                       newJString(e_, arg))
                : e_->CallObjectMethod(p, method(name, "()[Ljava/lang/String;"));
        EXPECT_EQ(jvmtest::takeException(e_), "") << name;
        if (!a) return "null";
        std::string out = "[";
        jsize n = e_->GetArrayLength(static_cast<jobjectArray>(a));
        for (jsize i = 0; i < n; ++i) {
            if (i) out += "|";
            out += jvmtest::str(e_, e_->GetObjectArrayElement(static_cast<jobjectArray>(a), i));
        }
        return out + "]";
    }
    bool flag(jobject p, const char* name, const char* sig, jobject arg) {
        jboolean b = e_->CallBooleanMethod(p, method(name, sig), arg);
        EXPECT_EQ(jvmtest::takeException(e_), "") << name;
        return b == JNI_TRUE;
    }
    jobject principalName(const char* text) {
        jclass c = e_->FindClass("com/quen/vantrel/PrincipalName");
        return e_->NewObject(c, e_->GetMethodID(c, "<init>", "(Ljava/lang/String;)V"),
                             newJString(e_, text));
    }
};

const char* kFull =
    "1,`alice,ltok,lg1,lg2`valice,ptok,Admins@corp,Ops`alice@X-vel-web/u,secret,g1`bob@unix/u,t2";

TEST_F(PrincipalNativesTest, Queries) {
    jobject p = shadow(kFull);
    EXPECT_EQ(text(p, "getLoginUserS"), "alice");
    EXPECT_EQ(text(p, "getUser"), "alice");  // bound by its exported name
    EXPECT_EQ(text(p, "getVantrelUserS"), "valice");
    EXPECT_EQ(text(p, "getVantrelDomain"), "corp");
    EXPECT_EQ(text(p, "getEncodedString"), kFull);
    EXPECT_EQ(text(p, "getDefaultGroup"), "Admins@corp");
    EXPECT_EQ(e_->CallIntMethod(p, method("getSessionId", "()I")), 7);
    EXPECT_EQ(list(p, "getVantrelGroups"), "[Admins@corp|Ops]");
    EXPECT_EQ(list(p, "getLoginGroups"), "[lg1|lg2]");
    EXPECT_EQ(list(p, "getNativeUsers"), "[alice@X-vel-web/u|bob@unix/u]");
    EXPECT_EQ(list(p, "getNativeGroups", "alice@X-vel-web/u"), "[g1]");
    EXPECT_EQ(list(p, "getNativeGroups", "nobody@unix/u"), "[]");
    EXPECT_TRUE(flag(p, "containsVantrelGroup", "(Ljava/lang/String;)Z", newJString(e_, "Admins")));
    EXPECT_FALSE(flag(p, "containsVantrelGroup", "(Ljava/lang/String;)Z", newJString(e_, "Adm")));
    EXPECT_FALSE(flag(p, "containsVantrelGroup", "(Ljava/lang/String;)Z", nullptr));
    const char* nameSig = "(Lcom/quen/vantrel/PrincipalName;)Z";
    EXPECT_TRUE(flag(p, "containsPrincipalName", nameSig, principalName("bob@unix/u")));
    EXPECT_FALSE(flag(p, "containsPrincipalName", nameSig, principalName("eve@unix/u")));
    EXPECT_FALSE(flag(p, "containsPrincipalName", nameSig, nullptr));
    // The authentication string is the native principal's own.
    Principal same(kFull, "corp", "SIG", 7);
    char* auth = same.asAuthString();
    EXPECT_EQ(text(p, "asAuthString"), auth);
    free(auth);
}

TEST_F(PrincipalNativesTest, XLoginTokenMatchesTheServiceIgnoringCase) {
    jobject p = shadow(kFull);
    EXPECT_EQ(textOf(p, "getXLoginToken", "WEB"), "secret");
    EXPECT_EQ(textOf(p, "getXLoginToken", "web"), "secret");
    EXPECT_EQ(textOf(p, "getXLoginToken", "unix"), "(null)");  // not an X-vel- service
    EXPECT_EQ(textOf(p, "getXLoginToken", nullptr), "(null)");
    // A service name longer than any fixed buffer, and a token as long.
    std::string service(200, 's'), token(300, 't');
    jobject q = shadow("1`a,t`v,t,g`u@X-vel-" + service + "/u," + token);
    EXPECT_EQ(textOf(q, "getXLoginToken", service.c_str()), token);
}

TEST_F(PrincipalNativesTest, TextsComeBackWhole) {
    jobject p = shadow("1`" + kLongUser + ",t`" + kLongUser + "v,t,G`");
    EXPECT_EQ(text(p, "getLoginUserS"), kLongUser);
    EXPECT_EQ(text(p, "getUser"), kLongUser);
    EXPECT_EQ(text(p, "getVantrelUserS"), kLongUser + "v");
    std::string group(2000, 'g');
    EXPECT_EQ(text(shadow("1`a,t`v,t," + group), "getDefaultGroup"), group);
}

TEST_F(PrincipalNativesTest, GroupEdgeCases) {
    struct Case {
        const char* s;
        const char* defaultGroup;
        const char* productGroups;
        const char* loginGroups;
    } cases[] = {
        // The last group ends the string: whole, not a byte less.
        {"1`a,t`v,t,Last", "Last", "[Last]", "[]"},
        {"1`a,t,L`v,t,G,H`n@s/u,x", "G", "[G|H]", "[L]"},
        // A product section without groups.
        {"1`a,t`v,t,`", "(null)", "[]", "[]"},
        // No comma after the product token: no default group, and none of
        // the native section's groups taken for a product group.
        {"1`a,t`v,t`n@s/u,x,G", "(null)", "[]", "[]"},
        {"1`a,t`v,t", "(null)", "null", "[]"},
        // No comma after the login token: the login list is empty.
        {"1`a`v,t,G", "G", "[G]", "[]"},
        {"1`a,t`", "(null)", "null", "[]"},
        {"no sections", "(null)", "null", "[]"},
    };
    for (const Case& c : cases) {
        jobject p = shadow(c.s);
        EXPECT_EQ(text(p, "getDefaultGroup"), c.defaultGroup) << c.s;
        EXPECT_EQ(list(p, "getVantrelGroups"), c.productGroups) << c.s;
        EXPECT_EQ(list(p, "getLoginGroups"), c.loginGroups) << c.s;
    }
}

TEST_F(PrincipalNativesTest, ZeroPointerAndClose) {
    jobject p = e_->NewObject(_PrincipalClass, method("<init>", "(JZ)V"), jlong(0), JNI_FALSE);
    ASSERT_NE(p, nullptr);
    for (const char* name : {"getLoginUserS", "getUser", "getVantrelUserS", "getVantrelDomain",
                             "getDefaultGroup", "asAuthString", "getEncodedString"})
        EXPECT_EQ(text(p, name), "(null)") << name;
    EXPECT_EQ(textOf(p, "getXLoginToken", "web"), "(null)");
    EXPECT_EQ(list(p, "getVantrelGroups"), "null");
    EXPECT_EQ(list(p, "getLoginGroups"), "[]");
    EXPECT_EQ(list(p, "getNativeUsers"), "[]");
    EXPECT_EQ(list(p, "getNativeGroups", "a@b/u"), "[]");
    EXPECT_EQ(e_->CallIntMethod(p, method("getSessionId", "()I")), 0);
    jvmtest::expectNoException(e_);
    EXPECT_FALSE(flag(p, "containsVantrelGroup", "(Ljava/lang/String;)Z", newJString(e_, "G")));
    e_->CallVoidMethod(p, method("close", "(J)V"), jlong(0));
    EXPECT_EQ(jvmtest::takeException(e_), "");

    // close() releases the copy (a second release would be a double free)
    // and leaves a principal that answers nothing.
    jobject q = shadow(kFull);
    ASSERT_NE(getPrincipal(e_, q), nullptr);
    e_->CallVoidMethod(q, method("close", "()V"));
    jvmtest::expectNoException(e_);
    EXPECT_EQ(getPrincipal(e_, q), nullptr);
    EXPECT_EQ(text(q, "getLoginUserS"), "(null)");
    e_->CallVoidMethod(q, method("close", "()V"));
    EXPECT_EQ(jvmtest::takeException(e_), "");
}

TEST_F(PrincipalNativesTest, ShadowIsACopy) {
    auto* p = new Principal(kFull, "corp", "SIG", 3);
    jobject j = makePrincipalShadow(e_, p);
    Principal* copy = getPrincipal(e_, j);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, p);
    delete p;  // the shadow lives on its own copy
    EXPECT_STREQ(copy->getPrincipalString(), kFull);
    EXPECT_STREQ(copy->getSig(), "SIG");
    EXPECT_EQ(copy->getSesn(), 3);
    // The Java object owns the copy: its close releases it (a borrowed one
    // would leave it behind).
    EXPECT_FALSE(e_->GetBooleanField(j, e_->GetFieldID(_PrincipalClass, "borrowed", "Z")));
    EXPECT_EQ(makePrincipalShadow(e_, nullptr), nullptr);
    EXPECT_EQ(getPrincipal(e_, nullptr), nullptr);
    e_->CallVoidMethod(j, method("close", "()V"));
}

}  // namespace
