// Principals: their queries over the principal string and their encoding.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coms/message.h"
#include "coms/principal.h"
#include "dir/directory.h"
#include "object/any.h"
#include "object/registry.h"
#include "tests/object/codec_util.h"

namespace {

const char* kFull =
    "1,T`jdoe,tok1,staff@unix/g,wheel@unix/g`jdoe,tok2,Administrators@dom/g,Ops@dom/g"
    "`jd@ssh/u,tokA,g1@ssh/g`admin@SQL/u,tokB";

std::vector<std::string> list(char** l) {
    std::vector<std::string> out;
    for (char** p = l; p && *p; p++) out.push_back(*p);
    Principal::freeList(l);
    return out;
}

TEST(PrincipalTest, EncodesAsFourFieldsAndDecodesThroughId7) {
    Principal p(kFull, "example.com", "SIG", -3);
    Message m(0);
    m.writeObject(7, &p);
    ASSERT_EQ(m.switchToRead(), 0);
    Translatable* out = nullptr;
    ASSERT_EQ(m.readObject(7, &out), 0);
    ASSERT_NE(out, nullptr);
    auto* q = static_cast<Principal*>(out);
    EXPECT_STREQ(q->getPrincipalString(), kFull);
    EXPECT_STREQ(q->getDomain(), "example.com");
    EXPECT_STREQ(q->getSig(), "SIG");
    EXPECT_EQ(q->getSesn(), -3);
    delete out;
}

TEST(PrincipalTest, MissingSignatureReadsAsPVAndMissingSessionFails) {
    Message m(0);
    m.writeObjectHeader(97);
    m.writeStringField(1, "a`b,c");
    m.writeStringField(2, "d");
    m.writeInt32Field(3, 1);
    m.writeObjectTrailer();
    m.writeObjectHeader(97);
    m.writeStringField(1, "a`b,c");
    m.writeStringField(2, "d");
    m.writeObjectTrailer();
    Directory::init();
    ASSERT_EQ(m.switchToRead(), 0);
    Translatable* out = nullptr;
    ASSERT_EQ(m.readObject(97, &out), 0);
    EXPECT_STREQ(static_cast<Principal*>(out)->getSig(), "PV");
    delete out;
    EXPECT_EQ(m.readObject(97, &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m.getError(), -15);
}

// An optional field read last and found missing is recovered from: the value
// decodes, and the next value in the message reads with no error left over.
TEST(PrincipalTest, MissingOptionalLastFieldLeavesNoErrorBehind) {
    Directory::init();
    using namespace testutil;
    struct Case {
        int id;
        std::string fields;
    } cases[] = {
        {1000, field(1, int32Value(3)) + field(2, int32Value(5))},  // a value without subtype
        {97,
         field(1, str("a`b,c")) + field(2, str("d")) + field(3, int32Value(1))},  // no signature
    };
    for (const Case& c : cases) {
        std::string bytes = object(c.id, c.fields) + int32Value(7);
        Message m(bytes.data(), bytes.size());
        Translatable* out = nullptr;
        ASSERT_EQ(m.readObject(c.id, &out), 0) << c.id;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(m.getError(), 0) << c.id;
        if (c.id == 97) {
            EXPECT_STREQ(static_cast<Principal*>(out)->getSig(), "PV");
        } else {
            EXPECT_EQ(static_cast<Any*>(out)->getType(), 3);
            EXPECT_EQ(static_cast<Any*>(out)->getMtsType(), 0);
        }
        delete out;
        int v = 0;
        EXPECT_EQ(m.readInt32(v), 0) << c.id;
        EXPECT_EQ(v, 7);
        EXPECT_EQ(m.getError(), 0);
    }
}

TEST(PrincipalTest, ByteExactEncoding) {
    using namespace testutil;
    Principal p("a`b,c", "dom", nullptr, -2);
    std::string bytes = object(7, field(1, str("a`b,c")) + field(2, str("dom")) +
                                      field(3, int32Value(-2)) + field(4, nullString()));
    EXPECT_EQ(toHex(encode(7, &p)), toHex(bytes));
    // Fields in another order, the absent signature kept absent.
    std::string shuffled = object(7, field(4, nullString()) + field(3, int32Value(-2)) +
                                         field(1, str("a`b,c")) + field(2, str("dom")));
    std::unique_ptr<Translatable> back(decode(7, shuffled));
    ASSERT_NE(back, nullptr);
    auto* q = static_cast<Principal*>(back.get());
    EXPECT_STREQ(q->getPrincipalString(), "a`b,c");
    EXPECT_STREQ(q->getDomain(), "dom");
    EXPECT_EQ(q->getSig(), nullptr);
    EXPECT_EQ(q->getSesn(), -2);
    EXPECT_EQ(decode(7, object(7, field(1, str("a")) + field(3, int32Value(1)))), nullptr);
}

TEST(PrincipalTest, Id7NeedsNoRegistration) {
    EXPECT_EQ(MessageBase::findXlatorFn(7), &PrincipalXlator);
}

TEST(PrincipalTest, UsersAndCuts) {
    Principal p(kFull, "d", "s", 0);
    char buf[64];
    ASSERT_EQ(p.getLoginUser(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "jdoe");
    ASSERT_EQ(p.getVantrelUser(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "jdoe");
    Principal longUser("1`abcdefghij,t`x,y", "d", "s", 0);
    char small[4];
    ASSERT_EQ(longUser.getLoginUser(small, sizeof small), 0);
    EXPECT_STREQ(small, "abc");
    Principal noSection("1,T", "d", "s", 0);
    strcpy(buf, "keep");
    EXPECT_EQ(noSection.getLoginUser(buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "keep");
}

TEST(PrincipalTest, NamesAndGroups) {
    Principal p(kFull, "d", "s", 0);
    struct Case {
        const char* name;
        bool found;
    } names[] = {{"jdoe", true},      {"staff@unix/g", true}, {"tok1", false},
                 {"Ops@dom/g", true}, {"jd@ssh/u", true},     {"g1@ssh/g", true},
                 {"tokA", false},     {"admin@SQL/u", true},  {"nobody", false}};
    for (const Case& c : names) EXPECT_EQ(p.containsPrincipalName(c.name), c.found) << c.name;
    Principal unclosed("1`jdoe,tok", "d", "s", 0);
    EXPECT_FALSE(unclosed.containsPrincipalName("jdoe"));

    EXPECT_TRUE(p.containsVantrelGroup("Administrators"));
    EXPECT_TRUE(p.containsVantrelGroup("Ops@elsewhere"));
    EXPECT_FALSE(p.containsVantrelGroup("staff"));  // a login group
    EXPECT_FALSE(p.containsVantrelGroup("g1"));     // a native group
    // A product section without groups never borrows a later section's.
    Principal bare("1`u,t`pu,pt`n@svc/u,nt,Administrators@x/g", "d", "s", 0);
    EXPECT_FALSE(bare.containsVantrelGroup("Administrators"));
}

TEST(PrincipalTest, FlagsAndTrialRun) {
    Principal trial(kFull, "d", "s", 0);
    EXPECT_TRUE(trial.isFlagSet(1));
    EXPECT_FALSE(trial.isFlagSet(2));
    EXPECT_EQ(trial.createTrialRunToken(), &trial);
    Principal plain("1`user,tok`pu,pt", "d", "s", 4);
    EXPECT_FALSE(plain.isFlagSet(1));
    Principal* copy = plain.createTrialRunToken();
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->getPrincipalString(), "1,T`user,tok`pu,pt");
    EXPECT_EQ(copy->getSesn(), 4);
    delete copy;
    Principal none("nobackquote", "d", "s", 0);
    EXPECT_EQ(none.createTrialRunToken(), nullptr);
}

TEST(PrincipalTest, ListGetters) {
    Principal p(kFull, "d", "s", 0);
    EXPECT_EQ(list(p.getNativeUsers()), (std::vector<std::string>{"jd@ssh/u", "admin@SQL/u"}));
    EXPECT_EQ(list(p.getNativeGroups("jd@ssh/u")), std::vector<std::string>{"g1@ssh/g"});
    EXPECT_EQ(list(p.getNativeGroups("admin@SQL/u")), std::vector<std::string>{});
    EXPECT_EQ(p.getNativeGroups("other"), nullptr);
    EXPECT_EQ(list(p.getLoginGroups()), (std::vector<std::string>{"staff@unix/g", "wheel@unix/g"}));
    EXPECT_EQ(list(p.getVantrelGroups()),
              (std::vector<std::string>{"Administrators@dom/g", "Ops@dom/g"}));
    Principal trailing("1`u,t,`pu,pt,`", "d", "s", 0);
    EXPECT_EQ(list(trailing.getLoginGroups()), std::vector<std::string>{""});
    EXPECT_EQ(list(trailing.getVantrelGroups()), std::vector<std::string>{});
    Principal empty;
    EXPECT_EQ(empty.getNativeUsers(), nullptr);
}

TEST(PrincipalTest, BestNativeLogin) {
    Principal p("1`u,t`pu,pt`alice@ssh/u,tokA`bob@sql/u,tokB", "d", "s", 0);
    const char* services[] = {"SQL", "ssh", nullptr};
    char user[32], token[32], matched[32], service[32];
    ASSERT_EQ(p.getBestNativeLogin(const_cast<char**>(services), nullptr, user, sizeof user, token,
                                   sizeof token, matched, sizeof matched, service, sizeof service),
              0);
    EXPECT_STREQ(user, "alice");  // string order decides, not the list's
    EXPECT_STREQ(token, "tokA");
    EXPECT_STREQ(matched, "ssh");
    EXPECT_STREQ(service, "ssh");
    ASSERT_EQ(p.getBestNativeLogin(const_cast<char**>(services), "BOB", user, sizeof user, nullptr,
                                   0, matched, sizeof matched, nullptr, 0),
              0);
    EXPECT_STREQ(user, "bob");
    EXPECT_STREQ(matched, "SQL");
    const char* other[] = {"ftp", nullptr};
    EXPECT_EQ(p.getBestNativeLogin(const_cast<char**>(other), nullptr, user, sizeof user, nullptr,
                                   0, matched, sizeof matched, nullptr, 0),
              -1);
}

TEST(PrincipalTest, TextForms) {
    Principal p("a`b,c", "dom", "sig", -12);
    char* text = p.toString(nullptr);
    EXPECT_STREQ(text, "{dom, a`b,c, sig}");
    free(text);
    char* auth = p.asAuthString();
    // base64("dom|a`b,c|-12|sig\0")
    EXPECT_STREQ(auth, "ZG9tfGFgYixjfC0xMnxzaWcA");
    free(auth);
    Principal empty;
    text = empty.toString(nullptr);
    EXPECT_STREQ(text, "{, , }");
    free(text);
    EXPECT_EQ(i_index("ab`c", '`'), 3);
    EXPECT_EQ(i_index("abc", '`'), -1);
}

}  // namespace
