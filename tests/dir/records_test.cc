// The directory's records on the wire, byte for byte: endpoints, resolved
// objects and execute progress (the asset's own tests are in asset_test.cc),
// and the text forms, which escape what peers send.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/endpoint.h"
#include "dir/executeupdate.h"
#include "dir/futureresult.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "object/textcopy.h"
#include "runtime/sysutil.h"
#include "tests/object/record_util.h"

using namespace testutil;

namespace {

// Pins the encoding of each record in both directions: a test encodes an object and compares the
// bytes with a literal or with bytes composed from field helpers, then decodes them and checks the
// members. Damaged variants come from dropping or retyping one field at a time. Decoding finds its
// translator by object id, so everything here depends on the registrations the fixture makes
// first.
class RecordsTest : public ::testing::Test {
  protected:
    // GoogleTest calls this before every test, so init() runs many times in one process and has to
    // tolerate being repeated.
    void SetUp() override { Directory::init(); }
};

// Compares function addresses, so an id registered with another record's translator fails here
// rather than as a puzzling decode error further down.
TEST_F(RecordsTest, TranslatorsAreRegisteredByTheDirectoryStart) {
    EXPECT_EQ(MessageBase::findXlatorFn(kIdEndpoint), &EndpointXlator);
    EXPECT_EQ(MessageBase::findXlatorFn(kIdDirectoryObject), &DirectoryObjectXlator);
    EXPECT_EQ(MessageBase::findXlatorFn(kIdExecuteUpdate), &ExecuteUpdateXlator);
    EXPECT_EQ(MessageBase::findXlatorFn(kIdAsset), &AssetXlator);
}

// --- Endpoint

const char kEndpointHex[] =
    "09 00 00 0F A1"
    " 0B 01 06 00 00 00 02 65 70"  // name "ep"
    " 0B 02 06 00 00 00 01 64"     // description "d"
    " 0B 03 06 00 00 00 02 61 31"  // asset "a1"
    " 0B 04 02 00 00 00 05"        // type 5
    " 0B 05 08"                    // no attributes
    " 0B 06 06 00 00 00 02 65 31"  // id "e1"
    " 0A";

// The id is the first constructor argument but the last field on the wire, number 6. The header
// bytes 0F A1 are 4001, the object id checked at the end.
TEST_F(RecordsTest, EndpointFixture) {
    Endpoint e("e1", "ep", Endpoint::kSsh, "d", "a1", nullptr);
    EXPECT_EQ(toHex(encode(kIdEndpoint, &e)), kEndpointHex);

    std::unique_ptr<Translatable> back(decode(kIdEndpoint, fromHex(kEndpointHex)));
    ASSERT_NE(back, nullptr);
    auto* d = static_cast<Endpoint*>(back.get());
    EXPECT_STREQ(d->name, "ep");
    EXPECT_STREQ(d->description, "d");
    EXPECT_STREQ(d->asset, "a1");
    EXPECT_EQ(d->type, 5);
    EXPECT_EQ(d->attributes, nullptr);
    EXPECT_STREQ(d->id, "e1");
    EXPECT_EQ(d->getObjectID(), 4001);
    // Not a repeat of the line above: getObjectID and getObjectId are two methods that differ only
    // in case, and both must give the wire id.
    EXPECT_EQ(d->getObjectId(), 4001);
    EXPECT_STREQ(d->getObjectType(), "Endpoint");
}

TEST_F(RecordsTest, EndpointWithAttributesCopiesAndClones) {
    Attributes attrs;
    attrs.setAttribute("port", 22, 0);
    Endpoint e("e2", "ssh", Endpoint::kSsh, nullptr, "a1", &attrs);
    ASSERT_NE(e.attributes, nullptr);
    EXPECT_NE(e.attributes, &attrs);  // a copy of its own
    std::string wire = encode(kIdEndpoint, &e);
    // The null description goes out as a null string, not as a missing field, and the attributes
    // are nested as a complete record of their own inside field 5.
    EXPECT_EQ(wire, object(kIdEndpoint, field(1, str("ssh")) + field(2, nullString()) +
                                            field(3, str("a1")) + field(4, int32Value(5)) +
                                            field(5, encode(kIdAttributes, &attrs)) +
                                            field(6, str("e2"))));
    std::unique_ptr<Translatable> back(decode(kIdEndpoint, wire));
    ASSERT_NE(back, nullptr);
    auto* d = static_cast<Endpoint*>(back.get());
    ASSERT_NE(d->attributes, nullptr);
    EXPECT_EQ(*d->attributes, attrs);

    // Re-encoding the copy and comparing it with the first bytes checks all six fields at once,
    // the nested attributes included.
    Endpoint copy(e);
    EXPECT_EQ(encode(kIdEndpoint, &copy), wire);
    Translatable* cloned = nullptr;
    ASSERT_EQ(e.clone(nullptr, &cloned), 0);
    // Takes ownership before the type assertion below, which would otherwise leak the clone when
    // it returns early.
    std::unique_ptr<Translatable> owned(cloned);
    ASSERT_NE(dynamic_cast<Endpoint*>(cloned), nullptr);
    EXPECT_EQ(encode(kIdEndpoint, cloned), wire);
}

// The same six fields as kEndpointHex, but editable one by one. Each call builds a fresh record,
// so one damaged case cannot carry over into the next.
Fields endpointFields() {
    return Fields{kIdEndpoint,
                  {{1, str("ep")},
                   {2, str("d")},
                   {3, str("a1")},
                   {4, int32Value(5)},
                   {5, nullObject()},
                   {6, str("e1")}}};
}

// Field 5 is required even for an endpoint that has no attributes: an explicit null object
// decodes, a missing field does not. None of the five is a boolean, so the boolean put in is a
// wrong type for each.
TEST_F(RecordsTest, EndpointRequiresFieldsOneToFive) {
    for (int n = 1; n <= 5; n++) {
        EXPECT_EQ(decode(kIdEndpoint, endpointFields().without(n)), nullptr) << "without " << n;
        // A field of another type is as bad as a missing one.
        EXPECT_EQ(decode(kIdEndpoint, endpointFields().with(n, boolValue(true))), nullptr)
            << "mistyped " << n;
    }
}

// Field 6 is the lenient one: whether it is absent or holds an integer, the record still decodes,
// the id is null and the fields read before it keep their values.
TEST_F(RecordsTest, EndpointWithoutIdDecodesWithNullId) {
    for (const std::string& wire :
         {endpointFields().without(6), endpointFields().with(6, int32Value(1))}) {
        std::unique_ptr<Translatable> back(decode(kIdEndpoint, wire));
        ASSERT_NE(back, nullptr);
        auto* d = static_cast<Endpoint*>(back.get());
        EXPECT_EQ(d->id, nullptr);
        EXPECT_STREQ(d->asset, "a1");
    }
}

TEST_F(RecordsTest, EndpointTypeNames) {
    const struct {
        int type;
        const char* name;
    } cases[] = {{1, "FTP"},   {4, "WEBSVC"}, {5, "SSH"},   {0, nullptr},
                 {2, nullptr}, {3, nullptr},  {6, nullptr}, {-1, nullptr}};
    // EXPECT_STREQ accepts two null pointers as equal and fails on null against text, so numbers
    // without a name fit in the same table.
    for (const auto& c : cases) EXPECT_STREQ(Endpoint::endpointForType(c.type), c.name) << c.type;
}

TEST_F(RecordsTest, EndpointTextForm) {
    // Covers three rules of the text form: a null description prints as a bare null without
    // quotes, a quote inside a value is escaped, and null attributes leave out their member
    // altogether.
    Endpoint e("e1", "ep", 4, nullptr, "a\"1", nullptr);
    EXPECT_EQ(text(e), R"({ "id" : "e1", "name" : "ep", "description" : null, )"
                       R"("asset" : "a\"1", "type" : 4 })");
    Attributes attrs;
    attrs.setAttribute("k", 1, 0);
    Endpoint withAttrs("e1", "ep", 1, "d", "a", &attrs);
    // The attributes' own text is taken from text(attrs), so this fixes only where it is placed,
    // not how attributes are written.
    EXPECT_EQ(text(withAttrs), R"({ "id" : "e1", "name" : "ep", "description" : "d", )"
                               R"("asset" : "a", "type" : 1, "attributes" : )" +
                                   text(attrs) + " }");
}

// A record that holds another in field 1 and a number in field 2, as a reply
// carries a record among fields of its own.
constexpr int kHolderId = 31337;
// The object id HolderXlator expects in field 1. A translator's signature has no room for it, so
// the test must set this before each decode.
int gHeldId = 0;

// after starts at 0, so a 77 found there can only have come from the wire.
struct Holder : Translatable {
    int getObjectID() const override { return kHolderId; }
    std::unique_ptr<Translatable> held;
    int after = 0;
};

// Op 1 is refused and any other op is handled as a read; the test composes the holder's bytes by
// hand. *object is assigned only once both fields were read, so a failure hands nothing to the
// caller.
int HolderXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) return -1;
    auto h = std::make_unique<Holder>();
    Translatable* held = nullptr;
    if (m->readObjectField(1, gHeldId, &held) != 0) {
        // A failed read may or may not have set the pointer; deleting null does nothing, so this
        // covers both.
        delete held;
        return -1;
    }
    // Owned before the next read, so a failure there frees the nested record along with the
    // holder.
    h->held.reset(held);
    // The read under test. An error left over from the nested record would make it fail, and the
    // whole decode would then return null.
    if (m->readInt32Field(2, h->after) != 0) return -1;
    *object = h.release();
    return 0;
}

TEST_F(RecordsTest, AnAbsentOptionalFieldLeavesTheEnclosingMessageReadable) {
    // A record that decodes although an optional field was missing must not
    // leave the error of that read behind: the fields after it in the
    // enclosing record would then be unreadable.
    MessageBase::registerObjectXlator(kHolderId, HolderXlator);
    // Stops after field 5, while the full record in kAssetHex runs to field 21, so every later
    // field is missing when this one is decoded.
    Fields assetFirstFive{kIdAsset,
                          {{1, str("n")},
                           {2, str("d")},
                           {3, str("h")},
                           {4, int32Value(1)},
                           {5, int32Value(2)}}};
    // Field 21 holds a string where a value belongs. The last case below also turns field 20 into
    // a string; both replies must still decode.
    Fields reply{FutureResult::kObjectId,
                 {{1, nullObject()},
                  {2, int32Value(0)},
                  {3, boolValue(true)},
                  {4, boolValue(false)},
                  {5, nullString()},
                  {6, int32Value(0)},
                  {20, int32Value(1)},
                  {21, str("not a value")}}};
    const struct {
        int id;
        std::string wire;
    } cases[] = {
        {kIdEndpoint, endpointFields().without(6)},
        {kIdEndpoint, endpointFields().with(6, int32Value(1))},
        {kIdAsset, assetFirstFive.encoded()},
        {FutureResult::kObjectId, reply.encoded()},
        {FutureResult::kObjectId, reply.with(20, str("x"))},
    };
    for (const auto& c : cases) {
        gHeldId = c.id;
        // The 77 comes after the nested record, so it is reached only if that record was consumed
        // completely and left the message in a good state.
        std::string wire = object(kHolderId, field(1, c.wire) + field(2, int32Value(77)));
        std::unique_ptr<Translatable> back(decode(kHolderId, wire));
        ASSERT_NE(back, nullptr) << toHex(c.wire);
        auto* h = static_cast<Holder*>(back.get());
        EXPECT_NE(h->held, nullptr);
        EXPECT_EQ(h->after, 77) << toHex(c.wire);
    }
}

// --- DirectoryObject

const char kObjectHex[] =
    "09 00 00 03 F5"
    " 0B 01 06 00 00 00 05 44 68 6F 73 74"  // name "Dhost"
    " 0B 02 09 00 00 03 E8"                 // id: a value
    " 0B 01 02 00 00 00 03"                 //   int32
    " 0B 02 02 00 00 00 07"                 //   7
    " 0B 03 02 00 00 00 00"                 //   subtype 0
    " 0A"
    " 0A";
const char kObjectNoIdHex[] = "09 00 00 03 F5 0B 01 06 00 00 00 01 78 0B 02 08 0A";

TEST_F(RecordsTest, DirectoryObjectFixtures) {
    Any seven(7);
    DirectoryObject o("Dhost", &seven);
    // The constructor copies the value it is given, so the local Any and the object's id are freed
    // independently.
    EXPECT_NE(o.id, &seven);
    EXPECT_EQ(toHex(encode(kIdDirectoryObject, &o)), kObjectHex);
    std::unique_ptr<Translatable> back(decode(kIdDirectoryObject, fromHex(kObjectHex)));
    ASSERT_NE(back, nullptr);
    auto* d = static_cast<DirectoryObject*>(back.get());
    EXPECT_STREQ(d->name, "Dhost");
    ASSERT_NE(d->id, nullptr);
    EXPECT_EQ(d->id->getType(), Any::kInt32);
    EXPECT_EQ(d->id->getInt32(), 7);
    EXPECT_EQ(d->getObjectID(), 1013);
    // The decoded id is a different Any from the original, so this holds only if ids are compared
    // by value.
    EXPECT_TRUE(*d == o);

    DirectoryObject noId("x", nullptr);
    EXPECT_EQ(toHex(encode(kIdDirectoryObject, &noId)), kObjectNoIdHex);
    std::unique_ptr<Translatable> back2(decode(kIdDirectoryObject, fromHex(kObjectNoIdHex)));
    ASSERT_NE(back2, nullptr);
    EXPECT_EQ(static_cast<DirectoryObject*>(back2.get())->id, nullptr);
}

// An object without an id must still send field 2 as a null object. An integer is the wrong type
// for both the name and the id.
TEST_F(RecordsTest, DirectoryObjectRequiresBothFields) {
    Fields f{kIdDirectoryObject, {{1, str("x")}, {2, nullObject()}}};
    for (int n = 1; n <= 2; n++) {
        EXPECT_EQ(decode(kIdDirectoryObject, f.without(n)), nullptr) << "without " << n;
        EXPECT_EQ(decode(kIdDirectoryObject, f.with(n, int32Value(1))), nullptr)
            << "mistyped " << n;
    }
}

TEST_F(RecordsTest, DirectoryObjectEqualityAndHash) {
    // one and otherOne are separate objects with the same number, which rules out comparing
    // pointers. text1 shows that the string 1 does not equal the integer 1.
    Any one(1), otherOne(1), two(2);
    Any text1("1");
    const struct {
        DirectoryObject a, b;
        bool equal;
    } cases[] = {
        {{nullptr, nullptr}, {nullptr, nullptr}, true},
        {{"n", nullptr}, {"n", nullptr}, true},
        {{"n", &one}, {"n", &otherOne}, true},
        {{"n", nullptr}, {nullptr, nullptr}, false},
        {{"n", nullptr}, {"m", nullptr}, false},
        {{"n", &one}, {"n", nullptr}, false},
        {{"n", &one}, {"n", &two}, false},
        {{"n", &one}, {"n", &text1}, false},
    };
    for (const auto& c : cases) {
        // Streaming a null char pointer is undefined behaviour, and some names in the table are
        // null.
        EXPECT_EQ(c.a == c.b, c.equal) << (c.a.name ? c.a.name : "(null)");
        EXPECT_EQ(c.b == c.a, c.equal);
        // Only equal objects owe each other equal hashes; unequal ones may collide, so nothing is
        // asserted about them.
        if (c.equal) {
            EXPECT_EQ(c.a.hashValue(), c.b.hashValue());
        }
    }
    DirectoryObject plain("Dhost", nullptr);
    EXPECT_EQ(plain.hashValue(), static_cast<uint64_t>(getHashValue("Dhost")));
    DirectoryObject withId("Dhost", &two);
    // With an id the two hashes are multiplied. Both are widened to unsigned 64 bits first, so a
    // large product wraps in a defined way instead of overflowing a signed type.
    EXPECT_EQ(withId.hashValue(), static_cast<uint64_t>(getHashValue("Dhost")) *
                                      static_cast<uint64_t>(two.hashValue()));
    DirectoryObject copy(withId);
    EXPECT_TRUE(copy == withId);
    EXPECT_NE(copy.id, withId.id);
}

// --- ExecuteUpdate

const char kUpdateHex[] =
    "09 00 00 03 F9"
    " 0B 01 02 00 00 00 03"              // 3
    " 0B 02 05 3F E0 00 00 00 00 00 00"  // 0.5
    " 0B 03 06 00 00 00 04 68 61 6C 66"  // "half"
    " 0A";

// 0.5 travels as a big-endian IEEE 754 double: 3F E0 holds exponent 1022, which is 1023 less one,
// so 2 to the power -1. The value is exact in binary, so plain equality is sound below.
TEST_F(RecordsTest, ExecuteUpdateFixture) {
    ExecuteUpdate u(3, 0.5, "half");
    EXPECT_EQ(toHex(encode(kIdExecuteUpdate, &u)), kUpdateHex);
    std::unique_ptr<Translatable> back(decode(kIdExecuteUpdate, fromHex(kUpdateHex)));
    ASSERT_NE(back, nullptr);
    auto* d = static_cast<ExecuteUpdate*>(back.get());
    EXPECT_EQ(d->code, 3);
    EXPECT_EQ(d->progress, 0.5);
    EXPECT_STREQ(d->text, "half");
    EXPECT_EQ(d->getObjectID(), 1017);
}

TEST_F(RecordsTest, ExecuteUpdateRequiresAllThreeFields) {
    Fields f{kIdExecuteUpdate,
             {{1, int32Value(3)}, {2, tag(5) + be32(0x3FE00000) + be32(0)}, {3, str("half")}}};
    // The complete record must decode first; otherwise the refusals in the loop could come from a
    // badly built base and would prove nothing.
    ASSERT_NE(std::unique_ptr<Translatable>(decode(kIdExecuteUpdate, f.encoded())), nullptr);
    for (int n = 1; n <= 3; n++) {
        EXPECT_EQ(decode(kIdExecuteUpdate, f.without(n)), nullptr) << "without " << n;
        EXPECT_EQ(decode(kIdExecuteUpdate, f.with(n, boolValue(false))), nullptr)
            << "mistyped " << n;
    }
}

// --- Asset

const char kAssetHex[] =
    "09 00 00 0F A0"
    " 0B 01 06 00 00 00 01 6E"  // name "n"
    " 0B 02 07"                 // no description
    " 0B 03 06 00 00 00 01 68"  // hostname "h"
    " 0B 04 02 00 00 1F 90"     // port 8080
    " 0B 05 02 00 00 00 15"     // ftport 21
    " 0B 06 07 0B 07 07 0B 08 07 0B 09 07 0B 0A 07 0B 0B 07"
    " 0B 0C 06 00 00 00 0D 76 61 6E 74 72 65 6C 2D 35 2E 32 2E 31"  // "vantrel-5.2.1"
    " 0B 0D 07 0B 0E 07 0B 0F 07"
    " 0B 10 01 01"                 // masq
    " 0B 11 06 00 00 00 02 61 31"  // id "a1"
    " 0B 12 07 0B 13 07 0B 14 07"
    " 0B 15 01 00"
    " 0A";

// Text members left unset are expected as null strings, one 07 each, so every one of the 21 fields
// is present on the wire even in a sparse asset.
TEST_F(RecordsTest, AssetFixture) {
    Asset a;
    a.name = copyText("n");
    a.hostname = copyText("h");
    a.port = 8080;
    a.ftport = 21;
    a.agentVersion = copyText("vantrel-5.2.1");
    a.masq = true;
    a.id = copyText("a1");
    EXPECT_EQ(toHex(encode(kIdAsset, &a)), kAssetHex);
    std::unique_ptr<Translatable> back(decode(kIdAsset, fromHex(kAssetHex)));
    ASSERT_NE(back, nullptr);
    auto* d = static_cast<Asset*>(back.get());
    EXPECT_STREQ(d->name, "n");
    EXPECT_EQ(d->description, nullptr);
    EXPECT_STREQ(d->hostname, "h");
    EXPECT_EQ(d->port, 8080);
    EXPECT_EQ(d->ftport, 21);
    EXPECT_EQ(d->key, nullptr);
    EXPECT_STREQ(d->agentVersion, "vantrel-5.2.1");
    // Each part is added after multiplying what came before by 100: 5, then 502, then 50201.
    EXPECT_EQ(d->getVantrelVersion(), 50201);
    EXPECT_TRUE(d->masq);
    EXPECT_STREQ(d->id, "a1");
    EXPECT_FALSE(d->extraFlag21);
}

TEST_F(RecordsTest, AssetTextFormEscapesPeerTexts) {
    Asset a;
    a.id = copyText("a1");
    // Left unescaped, this name would close its own string and add a second masq member with the
    // value true.
    a.name = copyText("x\", \"masq\" : true, \"y\" : \"");
    a.distro = copyText("line\nbreak\\");
    std::string t = text(a);
    // In the raw literal the backslashes are real characters, so this looks for the escaped form.
    // The distro check works alike: its newline must appear as a backslash and an n.
    EXPECT_NE(t.find(R"("name" : "x\", \"masq\" : true, \"y\" : \"")"), std::string::npos) << t;
    EXPECT_NE(t.find(R"("distro" : "line\nbreak\\")"), std::string::npos) << t;
    EXPECT_NE(t.find(R"("masq" : false)"), std::string::npos) << t;
}

TEST_F(RecordsTest, AgentVersionSaturatesOnLongRuns) {
    const struct {
        const char* text;
        int version;
    } cases[] = {
        {"vantrel-123456789012345678901234567890", INT_MAX},  // a 30-digit run
        {"vantrel-1.123456789012345678901234567890", INT_MAX},
        {"vantrel-99999999999999999999.99999999999999999", INT_MAX},
        {"vantrel-21474836.47", INT_MAX},  // exactly the largest int
        {"vantrel-21474836.48", INT_MAX},  // one past it
        {"vantrel-21474836.46", INT_MAX - 1},
        {"vantrel-999.99.99", 9999999},
    };
    for (const auto& c : cases) {
        Asset a;
        a.agentVersion = copyText(c.text);
        EXPECT_EQ(a.getVantrelVersion(), c.version) << c.text;
    }
}

}  // namespace
