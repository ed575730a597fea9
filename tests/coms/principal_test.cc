// Principals: their queries over the principal string and their encoding.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coms/message.h"
#include "coms/principal.h"
#include "coms/tlsutil.h"
#include "dir/directory.h"
#include "object/any.h"
#include "object/registry.h"
#include "tests/coms/connfixture.h"
#include "tests/object/codec_util.h"
#include "tests/support/certfixture.h"

namespace {

// Backquotes separate the sections and commas the items within one. The head "1,T" comes first,
// then the login section, then the product section, then one section for each native account. From
// the second section on, the items are a user, a token and any groups; admin@SQL/u has no groups,
// which the group getter test relies on.
const char* kFull =
    "1,T`jdoe,tok1,staff@unix/g,wheel@unix/g`jdoe,tok2,Administrators@dom/g,Ops@dom/g"
    "`jd@ssh/u,tokA,g1@ssh/g`admin@SQL/u,tokB";

// Takes over the array a getter returned: the strings are copied out, then the array is released,
// so a caller must not use or free it again. A null array comes out as an empty vector, so a test
// that cares about null has to compare the raw pointer.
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
    // The fields written above become readable only after this switch.
    ASSERT_EQ(m.switchToRead(), 0);
    Translatable* out = nullptr;
    ASSERT_EQ(m.readObject(7, &out), 0);
    ASSERT_NE(out, nullptr);
    auto* q = static_cast<Principal*>(out);
    EXPECT_STREQ(q->getPrincipalString(), kFull);
    EXPECT_STREQ(q->getDomain(), "example.com");
    EXPECT_STREQ(q->getSig(), "SIG");
    // The negative session must come back with its sign.
    EXPECT_EQ(q->getSesn(), -3);
    delete out;
}

TEST(PrincipalTest, MissingSignatureReadsAsPVAndMissingSessionFails) {
    // Two objects share one message. The first lacks only field 4, the signature, and decodes with
    // "PV" in its place; the second also lacks field 3, the session, and has no such fallback.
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
    // At this point out still holds the address deleted just above, so the null check below proves
    // that a failed read overwrites it instead of leaving a dangling pointer.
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
        // The trailing integer 7 makes the object end in the middle of the message. Looking for
        // the missing last field must neither consume that integer nor leave an error that would
        // make the next read fail.
        std::string bytes = object(c.id, c.fields) + int32Value(7);
        Message m(bytes.data(), bytes.size());
        Translatable* out = nullptr;
        ASSERT_EQ(m.readObject(c.id, &out), 0) << c.id;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(m.getError(), 0) << c.id;
        if (c.id == 97) {
            EXPECT_STREQ(static_cast<Principal*>(out)->getSig(), "PV");
        } else {
            // Field 1 holds 3 and gives the type; the subtype that is not there reads as 0.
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
    // The expected bytes are put together field by field instead of by the encoder under test. A
    // null signature still takes up field 4, as a null string; that differs from a field left out,
    // which id 97 reads as "PV".
    std::string bytes = object(7, field(1, str("a`b,c")) + field(2, str("dom")) +
                                      field(3, int32Value(-2)) + field(4, nullString()));
    EXPECT_EQ(toHex(encode(7, &p)), toHex(bytes));
    // Fields in another order, the absent signature kept absent.
    std::string shuffled = object(7, field(4, nullString()) + field(3, int32Value(-2)) +
                                         field(1, str("a`b,c")) + field(2, str("dom")));
    // The decoder must go by field number, not position: here field 4 comes first and field 1
    // third.
    std::unique_ptr<Translatable> back(decode(7, shuffled));
    ASSERT_NE(back, nullptr);
    auto* q = static_cast<Principal*>(back.get());
    EXPECT_STREQ(q->getPrincipalString(), "a`b,c");
    EXPECT_STREQ(q->getDomain(), "dom");
    EXPECT_EQ(q->getSig(), nullptr);
    EXPECT_EQ(q->getSesn(), -2);
    // Fields 2 and 4 are both absent here, and the decode returns null instead of a partly filled
    // principal.
    EXPECT_EQ(decode(7, object(7, field(1, str("a")) + field(3, int32Value(1)))), nullptr);
}

TEST(PrincipalTest, Id7NeedsNoRegistration) {
    // Comparing the function's address shows that the look-up itself answers for id 7 with the
    // principal's own decoder.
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
    // Four bytes hold three characters and the terminator, so "abcdefghij" comes back as "abc".
    // The call still returns 0, which means a caller cannot learn of the cut from the result.
    char small[4];
    ASSERT_EQ(longUser.getLoginUser(small, sizeof small), 0);
    EXPECT_STREQ(small, "abc");
    // With no backquote there is no login section. The call fails with -1 and must leave the
    // caller's buffer as it was, hence the "keep" put there first.
    Principal noSection("1,T", "d", "s", 0);
    strcpy(buf, "keep");
    EXPECT_EQ(noSection.getLoginUser(buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "keep");
}

TEST(PrincipalTest, NamesAndGroups) {
    Principal p(kFull, "d", "s", 0);
    // Users and groups match by their full text, suffix included. The second item of a section is
    // its token and must never match as a name, as tok1 and tokA show.
    struct Case {
        const char* name;
        bool found;
    } names[] = {{"jdoe", true},      {"staff@unix/g", true}, {"tok1", false},
                 {"Ops@dom/g", true}, {"jd@ssh/u", true},     {"g1@ssh/g", true},
                 {"tokA", false},     {"admin@SQL/u", true},  {"nobody", false}};
    for (const Case& c : names) EXPECT_EQ(p.containsPrincipalName(c.name), c.found) << c.name;
    // No backquote closes this login section, so its user is not found. The last native section of
    // kFull is not closed either, yet admin@SQL/u is found: the closing backquote matters for the
    // login section.
    Principal unclosed("1`jdoe,tok", "d", "s", 0);
    EXPECT_FALSE(unclosed.containsPrincipalName("jdoe"));

    // Only the part before the @ is compared, and only within the product section.
    // "Administrators" therefore matches "Administrators@dom/g", and "Ops@elsewhere" matches
    // "Ops@dom/g".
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
    // The T in the head already marks a trial run, so the same object comes back and no copy is
    // made. A caller must compare the pointers before deleting the result, or it frees the
    // original.
    EXPECT_EQ(trial.createTrialRunToken(), &trial);
    Principal plain("1`user,tok`pu,pt", "d", "s", 4);
    EXPECT_FALSE(plain.isFlagSet(1));
    // Without the flag a new object is made that the caller must delete. The ",T" goes in before
    // the first backquote, turning "1`user" into "1,T`user", and the session of 4 is carried over.
    Principal* copy = plain.createTrialRunToken();
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->getPrincipalString(), "1,T`user,tok`pu,pt");
    EXPECT_EQ(copy->getSesn(), 4);
    delete copy;
    // With no backquote there is no place to put the flag, and the result is null.
    Principal none("nobackquote", "d", "s", 0);
    EXPECT_EQ(none.createTrialRunToken(), nullptr);
}

TEST(PrincipalTest, ListGetters) {
    Principal p(kFull, "d", "s", 0);
    // Native users start at the fourth section; the login and product users named jdoe are left
    // out.
    EXPECT_EQ(list(p.getNativeUsers()), (std::vector<std::string>{"jd@ssh/u", "admin@SQL/u"}));
    EXPECT_EQ(list(p.getNativeGroups("jd@ssh/u")), std::vector<std::string>{"g1@ssh/g"});
    EXPECT_EQ(list(p.getNativeGroups("admin@SQL/u")), std::vector<std::string>{});
    // An unknown user is checked on the raw pointer, because list() would turn null into an empty
    // vector as well.
    EXPECT_EQ(p.getNativeGroups("other"), nullptr);
    EXPECT_EQ(list(p.getLoginGroups()), (std::vector<std::string>{"staff@unix/g", "wheel@unix/g"}));
    EXPECT_EQ(list(p.getVantrelGroups()),
              (std::vector<std::string>{"Administrators@dom/g", "Ops@dom/g"}));
    // Both sections end in a comma after the token, yet the getters differ: the login getter
    // reports one empty group name, the product getter none.
    Principal trailing("1`u,t,`pu,pt,`", "d", "s", 0);
    EXPECT_EQ(list(trailing.getLoginGroups()), std::vector<std::string>{""});
    EXPECT_EQ(list(trailing.getVantrelGroups()), std::vector<std::string>{});
    Principal empty;
    EXPECT_EQ(empty.getNativeUsers(), nullptr);
}

TEST(PrincipalTest, BestNativeLogin) {
    Principal p("1`u,t`pu,pt`alice@ssh/u,tokA`bob@sql/u,tokB", "d", "s", 0);
    // The service list ends with a null pointer. Its entries compare without regard to case: "SQL"
    // here finds bob@sql/u further down.
    const char* services[] = {"SQL", "ssh", nullptr};
    char user[32], token[32], matched[32], service[32];
    ASSERT_EQ(p.getBestNativeLogin(const_cast<char**>(services), nullptr, user, sizeof user, token,
                                   sizeof token, matched, sizeof matched, service, sizeof service),
              0);
    EXPECT_STREQ(user, "alice");  // string order decides, not the list's
    EXPECT_STREQ(token, "tokA");
    EXPECT_STREQ(matched, "ssh");
    EXPECT_STREQ(service, "ssh");
    // The wanted user also compares without regard to case, but the name handed back is spelled as
    // in the principal, "bob", while the matched service is spelled as in the caller's list,
    // "SQL". Outputs that are not wanted are passed as null with size 0.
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
    // The session is not part of this form. The returned text must be released with free, not
    // delete.
    EXPECT_STREQ(text, "{dom, a`b,c, sig}");
    free(text);
    // The encoded text is 17 characters long, and the terminating zero is encoded with it. That
    // makes 18 bytes, which fill exactly 24 base64 characters without padding.
    char* auth = p.asAuthString();
    // base64("dom|a`b,c|-12|sig\0")
    EXPECT_STREQ(auth, "ZG9tfGFgYixjfC0xMnxzaWcA");
    free(auth);
    Principal empty;
    text = empty.toString(nullptr);
    EXPECT_STREQ(text, "{, , }");
    free(text);
    // The position counts from 1: the backquote at index 2 gives 3, which is also the index of the
    // character after it.
    EXPECT_EQ(i_index("ab`c", '`'), 3);
    EXPECT_EQ(i_index("abc", '`'), -1);
}

// Certificates: the trust anchors are the fixture's CA for every test below
// unless a test says otherwise.
class PrincipalCertTest : public ::testing::Test {
  protected:
    void SetUp() override { s_setTrustFile(certs::get().caFile.c_str()); }
    void TearDown() override {
        // The trust file and the pinned keys belong to the process, not to a test object, so both
        // are reset here or they would change the outcome of later tests.
        s_setTrustFile(nullptr);
        Principal::clearPinnedKeys();
        for (X509* x : made) X509_free(x);
    }
    // A certificate signed by the CA (or by itself when selfSigned).
    X509* make(bool hasPrincipal, const std::string& principal, bool hasSig, const std::string& sig,
               bool selfSigned = false, const std::string& serial = "") {
        const certs::Fixture& f = certs::get();
        certs::Options o;
        o.cn = "made.test";
        o.key = f.ec.key;
        if (!selfSigned) {
            o.issuer = f.ca.cert;
            o.issuerKey = f.ca.key;
        }
        o.hasPrincipal = hasPrincipal;
        o.principal = principal;
        // The fixture's "domain" extension is what a principal reads as its signature. The
        // principal's domain comes from the issuer's name instead.
        o.hasDomain = hasSig;
        o.domain = sig;
        o.serialHex = serial;
        X509* x = certs::makeCert(o);
        made.push_back(x);
        return x;
    }
    std::vector<X509*> made;
};

TEST_F(PrincipalCertTest, VerifiedCertificateGivesItsFourValues) {
    const certs::Fixture& f = certs::get();
    std::unique_ptr<Principal> p(Principal::createFromCertificate(f.principal.cert));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getPrincipalString(), f.principalText);
    EXPECT_STREQ(p->getSig(), f.domainText.c_str());
    EXPECT_STREQ(p->getDomain(), "Test Domain CA");  // the issuer's common name
    EXPECT_EQ(p->getSesn(),
              static_cast<int>(ASN1_INTEGER_get(X509_get0_serialNumber(f.principal.cert))));
    EXPECT_TRUE(p->containsPrincipalName("alice"));
}

TEST_F(PrincipalCertTest, ExtensionValuesTable) {
    const certs::Fixture& f = certs::get();
    // The longest value accepted. The table also tries one byte more, which must be refused
    // outright and not cut.
    std::string atLimit(Principal::kMaxCertValue, 'p');
    // Values holding zero bytes are built with explicit lengths, or the literal would end at the
    // first zero. Zeros at the end are dropped, so the 7 bytes of "1`a,t\0\0" read as 5
    // characters, but one inside refuses the certificate. An absent signature gives "PV", an empty
    // one stays empty, and an absent principal gives nothing at all.
    struct Case {
        const char* what;
        X509* cert;
        bool made;
        std::string s;
        std::string sig;
    } cases[] = {
        {"no extensions", f.leaf.cert, false, "", ""},
        {"no signature", make(true, "1`a,t`b,t,G@d/g", false, ""), true, "1`a,t`b,t,G@d/g", "PV"},
        {"zero byte inside", f.zeroByte.cert, false, "", ""},
        {"zero byte inside the signature", make(true, "1`a", true, std::string("s\0x", 3)), false,
         "", ""},
        {"trailing zero bytes",
         make(true, std::string("1`a,t\0\0", 7), true, std::string("sg\0", 3)), true, "1`a,t",
         "sg"},
        {"empty value", make(true, "", true, ""), true, "", ""},
        {"64 KiB value", f.longValue.cert, true, atLimit, "test.domain"},
        {"longer value", make(true, atLimit + "p", true, "s"), false, "", ""},
        {"only a signature", make(false, "", true, "s"), false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.cert, nullptr);
        std::unique_ptr<Principal> p(Principal::createFromCertificate(c.cert));
        ASSERT_EQ(p != nullptr, c.made);
        if (!p) continue;
        EXPECT_EQ(p->getPrincipalString(), c.s);
        EXPECT_EQ(p->getSig(), c.sig);
    }
    EXPECT_EQ(Principal::createFromCertificate(nullptr), nullptr);
}

TEST_F(PrincipalCertTest, UnvouchedCertificatesGiveNoPrincipal) {
    const certs::Fixture& f = certs::get();
    const std::string admin = "1`eve,t`eve,t,Administrators@d/g";
    // The claimed group is the same in all three certificates, and each fails for one reason of
    // its own: no issuer in the trust file, another CA, or dates that have passed.
    X509* selfSigned = make(true, admin, true, "s", true);
    certs::Options other;
    other.cn = "other.test";
    other.key = f.ec.key;
    other.issuer = f.otherCa.cert;
    other.issuerKey = f.otherCa.key;
    other.hasPrincipal = true;
    other.principal = admin;
    X509* otherCa = certs::makeCert(other);
    made.push_back(otherCa);
    certs::Options old = other;
    // The domain's CA signs this one, so only the dates can refuse it. They are offsets in
    // seconds: valid from three days ago until one day ago.
    old.issuer = f.ca.cert;
    old.issuerKey = f.ca.key;
    old.notBefore = -3 * 86400;
    old.notAfter = -86400;
    X509* expired = certs::makeCert(old);
    made.push_back(expired);
    for (X509* x : {selfSigned, otherCa, expired})
        EXPECT_EQ(Principal::createFromCertificate(x), nullptr);

    // Without trust anchors nothing verifies, not even the CA's own.
    s_setTrustFile(nullptr);
    EXPECT_EQ(Principal::createFromCertificate(f.principal.cert), nullptr);
}

TEST_F(PrincipalCertTest, PinnedKeyVouchesForItsOwnCertificatesOnly) {
    const certs::Fixture& f = certs::get();
    X509* selfSigned = make(true, "1`host,t`host,t,Administrators@d/g", true, "s", true);
    // Without a trust file only a pinned key can vouch, so the results below depend on the pins
    // alone.
    s_setTrustFile(nullptr);
    Principal::pinKey(f.mismatched.key);  // another key
    Principal::pinKey(f.ca.key);          // another kind of key: RSA beside EC
    EXPECT_EQ(Principal::createFromCertificate(selfSigned), nullptr);
    Principal::pinKey(f.ec.key);
    std::unique_ptr<Principal> p(Principal::createFromCertificate(selfSigned));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->containsVantrelGroup("Administrators"));
    EXPECT_STREQ(p->getDomain(), "made.test");  // self-signed: its own name
    // Clearing the pins takes effect on the very next look-up, even for a certificate accepted
    // just before.
    Principal::clearPinnedKeys();
    EXPECT_EQ(Principal::createFromCertificate(selfSigned), nullptr);
}

// The handshake of an accepting side refuses a client certificate that is a
// server's only, or whose key is too small; so does a principal look-up, and
// a pinned key vouches only for what it signed.
TEST_F(PrincipalCertTest, CertificatesTheHandshakeRefusesGiveNoPrincipal) {
    const certs::Fixture& f = certs::get();
    // A null issuer makes the certificate self-signed. Each one claims an administrators group, so
    // a wrongly accepted row would yield real rights.
    auto cert = [&](EVP_PKEY* key, const certs::Pair* issuer, const char* eku) {
        certs::Options o;
        o.cn = "made.test";
        o.key = key;
        if (issuer) {
            o.issuer = issuer->cert;
            o.issuerKey = issuer->key;
        }
        o.extKeyUsage = eku;
        o.hasPrincipal = true;
        o.principal = "1`eve,t`eve,t,Administrators@d/g";
        X509* x = certs::makeCert(o);
        made.push_back(x);
        return x;
    };
    // A pin stands in for the chain to a CA, not for the other checks: a self-signed certificate
    // under a pinned key is still refused when it is for servers only or its key has 1024 bits.
    // Nor is it enough to contain the pinned key; that key must also have made the signature.
    struct Case {
        const char* what;
        X509* cert;
        EVP_PKEY* pinned;  // null: the trust anchors vouch
        bool made;
    } cases[] = {
        {"a client's", cert(f.ec.key, &f.ca, "clientAuth"), nullptr, true},
        {"without extended key usage", cert(f.ec.key, &f.ca, ""), nullptr, true},
        {"a server's only", cert(f.ec.key, &f.ca, "serverAuth"), nullptr, false},
        {"RSA 1024", cert(f.rsa1024.key, &f.ca, "clientAuth"), nullptr, false},
        {"self-signed by the pinned key", cert(f.ec.key, nullptr, "clientAuth"), f.ec.key, true},
        {"the pinned key, signed by another CA", cert(f.ec.key, &f.otherCa, "clientAuth"), f.ec.key,
         false},
        {"the pinned key, signed by another key", cert(f.ec.key, &f.mismatched, "clientAuth"),
         f.ec.key, false},
        {"self-signed by the pinned key, a server's only", cert(f.ec.key, nullptr, "serverAuth"),
         f.ec.key, false},
        {"self-signed by a pinned RSA 1024 key", cert(f.rsa1024.key, nullptr, "clientAuth"),
         f.rsa1024.key, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.cert, nullptr);
        // Each row starts with a single source of trust, either the pinned key or the trust file,
        // so one left from the row before cannot decide the result.
        Principal::clearPinnedKeys();
        if (c.pinned) {
            s_setTrustFile(nullptr);
            Principal::pinKey(c.pinned);
        } else {
            s_setTrustFile(f.caFile.c_str());
        }
        std::unique_ptr<Principal> p(Principal::createFromCertificate(c.cert));
        EXPECT_EQ(p != nullptr, c.made);
    }
}

// A look-up does not read the trust file again while it stays as it was, and
// does as soon as it changes.
TEST_F(PrincipalCertTest, TrustFileIsReadAgainOnlyWhenItChanges) {
    const certs::Fixture& f = certs::get();
    char path[] = "/tmp/vantrel-trust.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Rewrites the file in place. Mode "r+" does not empty it on opening, so the truncation is
    // what removes the tail of a longer earlier text. An ASSERT that fails in here leaves only the
    // lambda, not the test.
    auto write = [&](const std::string& text) {
        FILE* out = fopen(path, "r+");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(fwrite(text.data(), 1, text.size(), out), text.size());
        ASSERT_EQ(ftruncate(fileno(out), static_cast<off_t>(text.size())), 0);
        fclose(out);
    };
    // The certificate is the same on every call, so a changed answer can only come from the trust
    // file.
    auto vouched = [&] {
        std::unique_ptr<Principal> p(Principal::createFromCertificate(f.principal.cert));
        return p != nullptr;
    };
    const std::string pem = certs::certPem(f.ca.cert);
    write(pem);
    s_setTrustFile(path);
    EXPECT_TRUE(vouched());

    // The same bytes' worth of garbage under the same time: taken for the
    // file already read.
    struct stat before;
    ASSERT_EQ(stat(path, &before), 0);
    // The length is kept and both times are put back below. Only the change time then differs, and
    // after a successful load that is not enough to cause another read.
    write(std::string(pem.size(), 'x'));
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
    EXPECT_TRUE(vouched());

    // A new modification time: read again, and nothing loads.
    times[1].tv_sec += 1;
    ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
    EXPECT_FALSE(vouched());

    // Another CA, then the domain's again.
    write(certs::certPem(f.otherCa.cert));
    EXPECT_FALSE(vouched());
    write(pem);
    EXPECT_TRUE(vouched());

    // A file that did not load is read again after any change to it, one
    // that leaves size and modification time as they were included (a chmod
    // making it readable is such a change; as root, a rewrite stands in).
    write(std::string(pem.size(), 'x'));
    EXPECT_FALSE(vouched());
    ASSERT_EQ(stat(path, &before), 0);
    write(pem);
    times[0] = before.st_atim;
    times[1] = before.st_mtim;
    // The change time moves at the kernel's clock tick: touch until it has.
    struct stat after;
    // Each utimensat call sets the change time to the present while restoring the two other times.
    // When the loop ends, the change time is the only thing that tells the good file from the
    // garbage read before.
    do {
        ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
        ASSERT_EQ(stat(path, &after), 0);
    } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
             after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
    // Guards the premise of the last check: had the size changed too, the new read would prove
    // nothing about the change time.
    ASSERT_EQ(after.st_size, before.st_size);
    EXPECT_TRUE(vouched());
    s_setTrustFile(nullptr);
    unlink(path);
}

// A long issuer name is cut to 255 bytes, never inside a UTF-8 character.
TEST_F(PrincipalCertTest, LongIssuerNameIsCutOnACharacterBoundary) {
    const certs::Fixture& f = certs::get();
    std::string eAcute;
    for (int i = 0; i < 150; i++) eAcute += "\xC3\xA9";  // 300 bytes
    // The 255-byte limit falls inside the 128th two-byte character, so the first name is cut to
    // 127 characters, 254 bytes. One "a" in front shifts the boundary, and 1 + 254 fills the limit
    // exactly. A name of exactly 255 bytes is left whole.
    struct Case {
        std::string cn;
        std::string domain;
    } cases[] = {
        {eAcute, eAcute.substr(0, 254)},
        {"a" + eAcute, "a" + eAcute.substr(0, 254)},
        {std::string(255, 'c'), std::string(255, 'c')},
    };
    s_setTrustFile(nullptr);
    Principal::pinKey(f.ec.key);
    for (const Case& c : cases) {
        X509* x = make(true, "1`a", false, "", true);
        // Beyond the 64 bytes OpenSSL's name table allows, as a raw UTF-8 string.
        X509_NAME* name = X509_NAME_new();
        ASSERT_EQ(X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                             reinterpret_cast<const unsigned char*>(c.cn.data()),
                                             static_cast<int>(c.cn.size()), -1, 0),
                  1);
        // The certificate takes a copy of the name, so the local one is freed right after. Only
        // the issuer changes; the subject stays "made.test".
        X509_set_issuer_name(x, name);
        X509_NAME_free(name);
        // Signed again: a pinned key vouches only for what it signed.
        ASSERT_GT(X509_sign(x, f.ec.key, EVP_sha256()), 0);
        std::unique_ptr<Principal> p(Principal::createFromCertificate(x));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->getDomain(), c.domain);
    }
}

TEST_F(PrincipalCertTest, SessionIsTheSerialsLow32Bits) {
    // The low 32 bits are taken from the magnitude and the sign applied afterwards. FFFFFFFF
    // becomes -1 as a signed int, while -100000001 keeps a magnitude of 1 and so also becomes -1.
    struct Case {
        const char* hex;
        int sesn;
    } cases[] = {
        {"1F", 31},
        {"-5", -5},
        {"FFFFFFFF", -1},
        {"123456789ABCDEF0", static_cast<int>(0x9ABCDEF0u)},
        // 20 bytes, as real CAs issue: beyond any long.
        {"7A1B2C3D4E5F60718293A4B5C6D7E8F901234567", 0x01234567},
        {"-100000001", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        X509* x = make(true, "1`a", false, "", false, c.hex);
        ASSERT_NE(x, nullptr);
        std::unique_ptr<Principal> p(Principal::createFromCertificate(x));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->getSesn(), c.sesn);
    }
}

// What a server takes from an accepted connection: the peer's certificate
// when its chain verified, so a self-signed peer claiming a group gets nothing.
TEST_F(PrincipalCertTest, AcceptedPeerYieldsPrincipalOnlyWhenVerified) {
    const certs::Fixture& f = certs::get();
    // The pair only borrows its parts: the fixture frees the certificate, and the key belongs to
    // the shared certificates.
    const certs::Pair forged{make(true, "1`eve,t`eve,t,Administrators@d/g", true, "s", true),
                             f.ec.key};
    for (const certs::Pair* client : {&f.principal, &forged}) {
        connfix::AcceptingListener server;
        std::string principal;
        bool got = false;
        // The callback is set before listening starts, so no connection can arrive without it. The
        // principal lives only inside the callback, and its text is copied out for the checks
        // below.
        server.onAccept = [&](Connection* c) {
            std::unique_ptr<Principal> p(
                Principal::createFromCertificate(c->getVerifiedPeerCertificate()));
            got = p != nullptr;
            if (p) principal = p->getPrincipalString();
        };
        connfix::Listening l = connfix::listenOn(&server, f.leaf);
        connfix::RecordingListener listener;
        Connection* c = connfix::clientTo(l.port, &listener, client);
        ASSERT_NE(c, nullptr);
        c->connect();
        // The forged client is accepted as well, so the count reaches 1 in both rounds; it just
        // yields no principal. The values set by the callback are read only after this wait.
        ASSERT_TRUE(server.waitCount(1, 10000));
        EXPECT_EQ(got, client == &f.principal);
        if (client == &f.principal) {
            EXPECT_EQ(principal, f.principalText);
        }
        // Both ends are destroyed before the listeners they report to go out of scope.
        Connection::destroy(c);
        if (Connection* s = server.last()) Connection::destroy(s);
    }
}

TEST(PrincipalLogTest, TokensAndSignatureNeverReachTheLog) {
    connfix::LogCapture capture(-1);
    _debug_security = 1;
    {
        // The inner scope destroys the principal before the log is read, so anything logged during
        // its destruction is searched too.
        Principal p(
            "1,T`jdoe,LOGINSECRET,g@u/g`jdoe,PRODSECRET,Administrators@d/g"
            "`jd@ssh/u,NATIVESECRET,g1@ssh/g",
            "dom", "SIGSECRET", 4);
        const char* services[] = {"ssh", nullptr};
        char user[32], token[32], matched[32];
        ASSERT_EQ(p.getBestNativeLogin(const_cast<char**>(services), nullptr, user, sizeof user,
                                       token, sizeof token, matched, sizeof matched, nullptr, 0),
                  0);
        // The caller still receives the real token; masking applies to the log alone.
        EXPECT_STREQ(token, "NATIVESECRET");
        auto made = [](const char* s) { return s_maskedPrincipal(s); };
        // The second item of every section is masked, even the flag in the head, while later items
        // such as groups stay readable. An empty second item, as after v, stays empty.
        EXPECT_EQ(made("1,T`u,tok,g`v,`w"), "1,***`u,***,g`v,`w");
        EXPECT_EQ(s_maskedSig("abc"), "*** (3 bytes)");
        const std::string longText(1000, 'a');
        // Text this long is cut to its first 400 bytes, followed by the full length.
        EXPECT_EQ(made(longText.c_str()), std::string(400, 'a') + "...(1000 bytes)");
    }
    _debug_security = 3;
    std::string text = capture.text();
    // These two checks show that the log was captured and describes this principal; without them,
    // the searches for secrets below would also pass on an empty log.
    EXPECT_NE(text.find("Created a new principal"), std::string::npos);
    EXPECT_NE(text.find("Administrators@d/g"), std::string::npos);
    for (const char* secret : {"LOGINSECRET", "PRODSECRET", "NATIVESECRET", "SIGSECRET"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
