/*
 * These tests check how an Asset record is decoded, copied, read by field name, printed, turned
 * into a version number and used as the source of an encryption key. The wire tests start from one
 * fully populated record, drop or retype a field, and compare what decode fills in. The others set
 * one or two members on a local Asset and call its methods directly. Strings placed in a record
 * are made with copyText, and decoded objects are held in a unique_ptr.
 */
#include "dir/asset.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "dir/directory.h"
#include "object/any.h"
#include "object/registry.h"
#include "object/securityobject.h"
#include "object/textcopy.h"
#include "tests/object/record_util.h"

using namespace testutil;

namespace {

class AssetTest : public ::testing::Test {
  protected:
    void SetUp() override { Directory::init(); }
};

// Gives the fields distinct strings and numbers, so that two swapped members show up: field 4
// holds 4000, field 5 holds 5000, field 7 holds "f7". Both booleans are true because an unread one
// stays false.
Fields assetFields() {
    Fields f{4000, {}};
    for (int n = 1; n <= 21; n++) {
        if (n == 4 || n == 5)
            f.fields.push_back({n, int32Value(n * 1000)});
        else if (n == 16 || n == 21)
            f.fields.push_back({n, boolValue(true)});
        else
            f.fields.push_back({n, str("f" + std::to_string(n))});
    }
    return f;
}

// The text of each string member by field number, null when unset.
const char* member(const Asset& a, int n) {
    // The index is the field number, so the order here must follow the wire order. Non-string
    // numbers hold null as placeholders. The table ends at 20, so callers must handle field 21
    // before calling.
    const char* const texts[] = {
        nullptr,   a.name,    a.description, a.hostname, nullptr,   nullptr,        a.key,
        a.sysname, a.release, a.version,     a.machine,  a.distro,  a.agentVersion, a.auth,
        a.archTag, a.extra15, nullptr,       a.id,       a.extra18, a.extra19,      a.agentId};
    return texts[n];
}

// The cast is unchecked and ownership stays with t, so callers first assert that decoding
// succeeded.
Asset* asAsset(const std::unique_ptr<Translatable>& t) {
    return static_cast<Asset*>(t.get());
}

TEST_F(AssetTest, AllMembersRoundTripAndCopy) {
    std::string wire = assetFields().encoded();
    std::unique_ptr<Translatable> back(decode(4000, wire));
    ASSERT_NE(back, nullptr);
    Asset* a = asAsset(back);
    for (int n = 1; n <= 21; n++) {
        if (n == 4 || n == 5 || n == 16 || n == 21) continue;
        EXPECT_STREQ(member(*a, n), ("f" + std::to_string(n)).c_str()) << "field " << n;
    }
    EXPECT_EQ(a->port, 4000);
    EXPECT_EQ(a->ftport, 5000);
    EXPECT_TRUE(a->masq);
    EXPECT_TRUE(a->extraFlag21);
    EXPECT_EQ(toHex(encode(4000, a)), toHex(wire));
    // Encoding the copy compares its fields with the original in one step, including those that
    // member() does not cover.
    Asset copy(*a);
    EXPECT_EQ(encode(4000, &copy), wire);
}

TEST_F(AssetTest, FieldsOneToFiveAreRequired) {
    for (int missing = 1; missing <= 5; missing++)
        EXPECT_EQ(decode(4000, assetFields().without(missing)), nullptr)
            << "without field " << missing;
}

// Fields 6-12, 13-14, 15 and 16-21 form separate groups. With a gap at 9, fields 9 to 12 stay
// unset, while 6 to 8 and everything from 13 on are still read.
TEST_F(AssetTest, EachGroupEndsAtItsFirstGap) {
    // The missing field, and the fields of its group that stay unread after it.
    const struct {
        int missing;
        int groupEnd;
    } cases[] = {{6, 12},  {9, 12},  {12, 12}, {13, 14}, {14, 14},
                 {15, 15}, {16, 21}, {19, 21}, {21, 21}};
    for (const auto& c : cases) {
        // An int64 matches none of the types used from field 6 on, so a present but mistyped field
        // must end its group just as an absent one does.
        for (bool mistyped : {false, true}) {
            Fields f = assetFields();
            std::string wire = mistyped ? f.with(c.missing, int64Value(1)) : f.without(c.missing);
            std::unique_ptr<Translatable> back(decode(4000, wire));
            ASSERT_NE(back, nullptr) << c.missing;
            Asset* a = asAsset(back);
            for (int n = 6; n <= 21; n++) {
                bool unread = n >= c.missing && n <= c.groupEnd;
                SCOPED_TRACE("gap at " + std::to_string(c.missing) + ", field " +
                             std::to_string(n));
                if (n == 16)
                    EXPECT_EQ(a->masq, !unread);
                else if (n == 21)
                    EXPECT_EQ(a->extraFlag21, !unread);
                else
                    EXPECT_EQ(member(*a, n) == nullptr, unread);
            }
        }
    }
    // With the optional groups all absent, the record must still decode.
    Fields first5{4000, {}};
    for (auto& fv : assetFields().fields)
        if (fv.first <= 5) first5.fields.push_back(fv);
    std::unique_ptr<Translatable> back(decode(4000, first5.encoded()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(asAsset(back)->key, nullptr);
    EXPECT_EQ(asAsset(back)->agentId, nullptr);
    EXPECT_FALSE(asAsset(back)->masq);
}

TEST_F(AssetTest, FieldsAndTextForm) {
    Asset a;
    a.name = copyText("web1");
    Any* value = nullptr;
    ASSERT_EQ(a.getField(nullptr, &value, "asset"), 0);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value->getString(), "web1");
    EXPECT_EQ(value->getMtsType(), 1);
    delete value;
    ASSERT_EQ(a.getField(nullptr, &value, "hostname"), 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->getString(), nullptr);
    delete value;
    // value still holds the pointer deleted above, so the null check that follows proves that
    // getField clears its output even when it fails.
    EXPECT_EQ(a.getField(nullptr, &value, "port"), 21);
    EXPECT_EQ(value, nullptr);
    Any one(1);
    // Setting is refused even for a name that getField accepts.
    EXPECT_EQ(a.setField(nullptr, "asset", &one), 21);
    EXPECT_STREQ(a.getObjectType(), "Asset");
    EXPECT_EQ(a.getObjectID(), 4000);

    Asset fresh;
    EXPECT_EQ(text(fresh), R"({ "id" : null, "name" : null, "description" : null, "port" : 0, )"
                           R"("ftport" : 0, "sysname" : null, "release" : null, )"
                           R"("version" : null, "machine" : null, "distro" : null, )"
                           R"("agentVersion" : null, "auth" : null, "archTag" : null, )"
                           R"("masq" : false, "agentId" : null })");
}

// Each dot multiplies the total by 100 before the next digits are added: 5.2.1 gives 5, 502, then
// 50201. An empty part counts as zero, so 1..2 gives 100, then 10002. Parsing stops at any other
// character, as in 5.2b1. Null or a foreign prefix yields 10400.
TEST_F(AssetTest, AgentVersionNumbers) {
    const struct {
        const char* text;
        int version;
    } cases[] = {{nullptr, 10400},         {"trunk", 999999},           {"other-5.2", 10400},
                 {"vantrel-5.2.1", 50201}, {"vantrel-6.0.12-7", 60012}, {"vantrel-10.4", 1004},
                 {"vantrel-7", 7},         {"vantrel-5.2b1", 502},      {"vantrel-", 0},
                 {"vantrel-1..2", 10002}};
    for (const auto& c : cases) {
        Asset a;
        a.agentVersion = copyText(c.text);
        EXPECT_EQ(a.getVantrelVersion(), c.version) << (c.text ? c.text : "(null)");
    }
    // Long runs saturate (see records_test.cc for the cases).
    Asset huge;
    huge.agentVersion = copyText("vantrel-99999999999999999999.99999999999999999");
    EXPECT_EQ(huge.getVantrelVersion(), 2147483647);
}

// A file that cannot be opened gives an empty string rather than an error, so it surfaces later as
// a key that fails to load.
std::string readFile(const std::string& name) {
    std::ifstream in(std::string(VANTREL_TEST_DATA) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(AssetTest, SecurityObjectEncryptsToTheAssetsKey) {
    Asset a;
    a.key = copyText(readFile("key_a_pub.pem").c_str());
    EVP_PKEY* pub = SecurityObject::getFromAsset(&a);
    ASSERT_NE(pub, nullptr);
    SecurityObject so;
    EXPECT_EQ(so.setPassword(pub, "pw"), 0);
    EXPECT_EQ(so.getCipherLength(), 256u);
    // The public key alone cannot decrypt.
    EXPECT_EQ(so.decrypt(pub), 74);
    EVP_PKEY_free(pub);

    std::string pem = readFile("key_a.pem");
    // The BIO reads straight from pem's buffer without copying it, so pem must outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* priv = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(priv, nullptr);
    // The earlier failed decrypt must have left the ciphertext usable for this to succeed.
    EXPECT_STREQ(so.getPassword(priv), "pw");
    EVP_PKEY_free(priv);

    // An unset key, unparsable key text and a null asset all yield null.
    Asset none;
    EXPECT_EQ(SecurityObject::getFromAsset(&none), nullptr);
    none.key = copyText("not a key");
    EXPECT_EQ(SecurityObject::getFromAsset(&none), nullptr);
    EXPECT_EQ(SecurityObject::getFromAsset(nullptr), nullptr);
}

}  // namespace
