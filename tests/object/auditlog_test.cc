// Audit-log entries, user prompts and device challenges.

#include "object/auditlog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "object/any.h"
#include "object/anyarray.h"
#include "object/challenge.h"
#include "object/javaobject.h"
#include "object/registry.h"
#include "object/textcopy.h"
#include "object/userprompt.h"
#include "tests/object/record_util.h"

using namespace testutil;

namespace {

// Registers the value translators and then one translator for each record kind used below. Nested
// kinds need their own registration too: a prompt is decoded through its list and entry ids, and
// an audit entry through the Java object id.
class RecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registerValueXlators();
        MessageBase::registerObjectXlator(kIdJavaObject, JavaObjectXlator);
        MessageBase::registerObjectXlator(kIdAuditLogEntry, AuditLogEntryXlator);
        MessageBase::registerObjectXlator(kIdUserPrompt, UserPromptXlator);
        MessageBase::registerObjectXlator(kIdUserPromptList, UserPromptListXlator);
        MessageBase::registerObjectXlator(kIdUserPromptEntry, UserPromptEntryXlator);
        MessageBase::registerObjectXlator(kIdEmbDeviceChallenge, EmbDeviceChallengeXlator);
    }
};

TEST_F(RecordTest, AuditLogEntryRoundTripsEveryField) {
    AuditLogEntry e;
    e.text1 = copyText("t1");
    // Needs more than 32 bits, so a narrowed field would show up as a wrong value.
    e.long2 = 1LL << 40;
    e.text3 = copyText("t3");
    e.int4 = -4;
    e.array5 = new AnyArray();
    e.array5->append(new Any(5));
    e.array6 = nullptr;
    e.text7 = copyText("t7");
    e.text10 = copyText("t10");
    // The length is given explicitly because the content is raw bytes, not text; 0xac and 0xed
    // must return unchanged.
    e.object11 = new JavaObject("\xac\xed", 2);
    e.text14 = copyText("t14");
    e.long15 = -15;
    std::string wire = encode(2430, &e);
    std::unique_ptr<Translatable> back(decode(2430, wire));
    ASSERT_NE(back, nullptr);
    auto* d = static_cast<AuditLogEntry*>(back.get());
    EXPECT_STREQ(d->text1, "t1");
    EXPECT_EQ(d->long2, 1LL << 40);
    EXPECT_STREQ(d->text3, "t3");
    EXPECT_EQ(d->int4, -4);
    ASSERT_NE(d->array5, nullptr);
    ASSERT_EQ(d->array5->size(), 1);
    // A null array stays null and does not come back as an empty one.
    EXPECT_EQ(d->array6, nullptr);
    EXPECT_STREQ(d->text7, "t7");
    EXPECT_EQ(d->text8, nullptr);
    EXPECT_STREQ(d->text10, "t10");
    ASSERT_NE(d->object11, nullptr);
    EXPECT_EQ(std::string(d->object11->getBytes(), d->object11->getLength()), "\xac\xed");
    EXPECT_STREQ(d->text14, "t14");
    EXPECT_EQ(d->long15, -15);
    // Encoding the decoded entry again also covers what is not compared one by one, such as the
    // element in array5 and the texts left null.
    EXPECT_EQ(encode(2430, d), wire);
}

TEST_F(RecordTest, FreshAuditLogEntryEncodesEveryFieldInOrderAndEachIsRequired) {
    AuditLogEntry e;
    Fields f{2430, {}};
    // Builds the expected encoding of an untouched entry: fields 2 and 15 are int64 zeros, field 4
    // is an int32 zero, fields 5, 6 and 11 are null objects, and the other nine are null strings.
    for (int n = 1; n <= 15; n++) {
        std::string v;
        if (n == 2 || n == 15)
            v = int64Value(0);
        else if (n == 4)
            v = int32Value(0);
        else if (n == 5 || n == 6 || n == 11)
            v = nullObject();
        else
            v = nullString();
        f.fields.push_back({n, v});
    }
    EXPECT_EQ(toHex(encode(2430, &e)), toHex(f.encoded()));
    // A null value is accepted, but an absent field is not: dropping any one of the fifteen fails
    // the decode.
    for (int missing = 1; missing <= 15; missing++)
        EXPECT_EQ(decode(2430, f.without(missing)), nullptr) << "without field " << missing;
    // Field 11 must hold a Java object, not another kind.
    EXPECT_EQ(decode(2430, f.with(11, object(1030, ""))), nullptr);
}

TEST_F(RecordTest, AuditLogPrototypeImplementsNoMember) {
    AuditLogEntryPrototype proto;
    Any* result = nullptr;
    // Even a common name such as "toString" is answered with status 21, and the result pointer is
    // left null.
    EXPECT_EQ(proto.callMemberFn(nullptr, &result, &proto, "toString", nullptr), 21);
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(proto.isPrototype());
    EXPECT_EQ(proto.getObjectID(), -1);
}

// Builds one encoded prompt entry. The first argument is plain text and is encoded here, while the
// second must already be an encoded value, which lets a test put a wrong type into field 6. An
// empty second argument leaves field 6 out altogether, which is different from passing a null
// string.
std::string entry(const std::string& t1, const std::string& t6) {
    std::string fields = field(1, str(t1)) + field(2, nullString()) + field(3, int32Value(1)) +
                         field(4, nullString()) + field(5, str("five"));
    if (!t6.empty()) fields += field(6, t6);
    return object(2402, fields);
}

TEST_F(RecordTest, TwoTextPromptEncodesOneEntry) {
    // The two constructor texts go to fields 1 and 5 of a single entry. Field 3 is 1 by default,
    // and fields 2, 4 and 6 are encoded as null strings.
    UserPrompt p("question", "five");
    std::string expected = object(
        2400,
        field(1,
              container(2401, object(2402, field(1, str("question")) + field(2, nullString()) +
                                               field(3, int32Value(1)) + field(4, nullString()) +
                                               field(5, str("five")) + field(6, nullString())))));
    EXPECT_EQ(toHex(encode(2400, &p)), toHex(expected));
}

TEST_F(RecordTest, PromptKeepsTheSendersOrderAndTextArrays) {
    UserPrompt p("a", "five");
    auto* second = new UserPrompt::UserPromptEntry();
    second->text1 = copyText("b");
    second->int3 = 7;
    // The null pointer ends the list. The empty string before it is a real element and must not be
    // mistaken for the end.
    const char* texts[] = {"x", "", nullptr};
    second->texts4 = MessageBase::makeStringArray(texts);
    second->text6 = copyText("six");
    // The second entry is linked by hand, since the constructor makes only one. The encoder
    // follows _next, and decoding must give "a" before "b".
    p._first->_next = second;
    std::unique_ptr<Translatable> back(decode(2400, encode(2400, &p)));
    ASSERT_NE(back, nullptr);
    auto* e = static_cast<UserPrompt*>(back.get())->_first;
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text1, "a");
    // The first entry never had a text array, so it decodes to null and not to an empty list.
    EXPECT_EQ(e->texts4, nullptr);
    ASSERT_NE(e->_next, nullptr);
    e = e->_next;
    EXPECT_STREQ(e->text1, "b");
    EXPECT_EQ(e->int3, 7);
    ASSERT_NE(e->texts4, nullptr);
    EXPECT_STREQ(e->texts4[0], "x");
    EXPECT_STREQ(e->texts4[1], "");
    EXPECT_EQ(e->texts4[2], nullptr);
    EXPECT_STREQ(e->text6, "six");
    EXPECT_EQ(e->_next, nullptr);
}

TEST_F(RecordTest, PromptEntryFieldSixIsOptional) {
    // Entries without field 6, or with a mistyped one, decode with text 6 null,
    // and the entries after them still decode.
    std::string elements =
        entry("one", "") + entry("two", int32Value(3)) + entry("three", str("six"));
    std::unique_ptr<Translatable> back(
        decode(2400, object(2400, field(1, container(2401, elements)))));
    ASSERT_NE(back, nullptr);
    auto* e = static_cast<UserPrompt*>(back.get())->_first;
    const char* names[] = {"one", "two", "three"};
    const char* sixes[] = {nullptr, nullptr, "six"};
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(e, nullptr) << i;
        EXPECT_STREQ(e->text1, names[i]);
        EXPECT_STREQ(e->text5, "five");
        // Compares only whether both are null; the text itself is checked below when one is
        // expected.
        EXPECT_EQ(e->text6 == nullptr, sixes[i] == nullptr) << i;
        if (sixes[i]) {
            EXPECT_STREQ(e->text6, sixes[i]);
        }
        e = e->_next;
    }
    // The chain must end after exactly three entries.
    EXPECT_EQ(e, nullptr);

    // An empty container is valid and gives a prompt without a first entry.
    std::unique_ptr<Translatable> empty(decode(2400, object(2400, field(1, container(2401, "")))));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(static_cast<UserPrompt*>(empty.get())->_first, nullptr);
}

TEST_F(RecordTest, PromptEntryFieldsOneToFiveAreRequired) {
    // Field 4 holds a text array here, while the entry helper writes a null string there; both
    // forms are accepted.
    Fields f{2402,
             {{1, str("q")},
              {2, nullString()},
              {3, int32Value(1)},
              {4, stringArray({"a"})},
              {5, str("five")},
              {6, nullString()}}};
    for (int missing = 1; missing <= 5; missing++) {
        // A good entry comes first, so the test shows that one bad entry fails the whole prompt
        // and is not merely dropped.
        std::string wire =
            object(2400, field(1, container(2401, entry("ok", "") + f.without(missing))));
        EXPECT_EQ(decode(2400, wire), nullptr) << "without field " << missing;
    }
    // The counterpart with all fields present decodes, which shows that the failures above come
    // from the missing field alone.
    EXPECT_NE(std::unique_ptr<Translatable>(
                  decode(2400, object(2400, field(1, container(2401, f.encoded()))))),
              nullptr);
}

TEST_F(RecordTest, DeviceChallengeCarriesFiveTexts) {
    EmbDeviceChallenge c("1", nullptr, "3", "4", "5");
    // The type is the id used on the wire, while the object id stays -1.
    EXPECT_EQ(c.getType(), 50501);
    EXPECT_EQ(c.getObjectID(), -1);
    Fields f{50501,
             {{1, str("1")}, {2, nullString()}, {3, str("3")}, {4, str("4")}, {5, str("5")}}};
    EXPECT_EQ(toHex(encode(50501, &c)), toHex(f.encoded()));
    std::unique_ptr<Translatable> back(decode(50501, f.encoded()));
    ASSERT_NE(back, nullptr);
    auto* d = static_cast<EmbDeviceChallenge*>(back.get());
    EXPECT_EQ(d->getType(), 50501);
    EXPECT_STREQ(d->getText(1), "1");
    // Texts are numbered from 1. A null text and a number past the fifth both give null, so the
    // caller cannot tell them apart.
    EXPECT_EQ(d->getText(2), nullptr);
    EXPECT_STREQ(d->getText(5), "5");
    EXPECT_EQ(d->getText(6), nullptr);
    // Text 2 may be null, but its field must still be present, like the other four.
    for (int missing = 1; missing <= 5; missing++)
        EXPECT_EQ(decode(50501, f.without(missing)), nullptr) << "without field " << missing;
}

}  // namespace
