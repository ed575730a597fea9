/*
 * Checks how a list of expect and send pairs is encoded, decoded, indexed and shown as text, and
 * that the bytes of a JavaObject survive the same trip. Expected bytes are put together by hand
 * and compared with what encode gives, then decoded to check the values. Broken variants of those
 * bytes must decode to null. The fixture registers the translators before each test, since encode
 * and decode are called with type ids.
 */
#include "object/expectlist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "object/javaobject.h"
#include "object/registry.h"
#include "object/textcopy.h"
#include "tests/object/record_util.h"

using namespace testutil;

namespace {

void registerXlators() {
    MessageBase::registerObjectXlator(kIdExpectEntry, ExpectEntryXlator);
    MessageBase::registerObjectXlator(kIdExpectList, ExpectListXlator);
    MessageBase::registerObjectXlator(kIdExpectListL, ExpectListLXlator);
    MessageBase::registerObjectXlator(kIdExpectEntryList, ExpectEntryListXlator);
    MessageBase::registerObjectXlator(kIdJavaObject, JavaObjectXlator);
}

// The caller owns the entry until it is appended to a list. The compiled field is left as the
// constructor set it.
ExpectEntry* makeEntry(const char* expect, const char* send, bool isRegex, const char* actual) {
    auto* e = new ExpectEntry();
    e->expect = copyText(expect);
    e->send = copyText(send);
    e->isRegex = isRegex;
    e->actual = copyText(actual);
    return e;
}

// The wire form of makeEntry("login:", "root", true, nullptr), with fields in the order expect,
// send, isRegex, actual. It is kept as separate fields so that tests can drop or replace one by
// number.
Fields entryFields() {
    return {2390, {{1, str("login:")}, {2, str("root")}, {3, boolValue(true)}, {4, nullString()}}};
}

class ExpectListTest : public ::testing::Test {
  protected:
    void SetUp() override { registerXlators(); }
};

TEST_F(ExpectListTest, ListEncodesAsContainerOfNodesAndRoundTrips) {
    ExpectList list;
    list.append(makeEntry("login:", "root", true, nullptr));
    list.append(makeEntry("word:", "x", false, "word: "));
    std::string entry2 = object(2390, field(1, str("word:")) + field(2, str("x")) +
                                          field(3, boolValue(false)) + field(4, str("word: ")));
    // Three levels: list 2391 holds container 2392, which holds one node 2393 per entry, and each
    // node wraps its entry 2390 in field 1.
    std::string expected =
        object(2391, field(1, container(2392, object(2393, field(1, entryFields().encoded())) +
                                                  object(2393, field(1, entry2)))));
    EXPECT_EQ(toHex(encode(2391, &list)), toHex(expected));

    std::unique_ptr<Translatable> back(decode(2391, expected));
    ASSERT_NE(back, nullptr);
    auto* l = static_cast<ExpectList*>(back.get());
    ASSERT_EQ(l->size(), 2);
    EXPECT_STREQ(l->get(0)->expect, "login:");
    EXPECT_STREQ(l->get(0)->send, "root");
    EXPECT_TRUE(l->get(0)->isRegex);
    EXPECT_EQ(l->get(0)->actual, nullptr);
    // The compiled form is not among the four encoded fields, so a decoded entry starts without
    // one.
    EXPECT_EQ(l->get(0)->compiled, nullptr);
    EXPECT_STREQ(l->get(1)->actual, "word: ");
    EXPECT_FALSE(l->get(1)->isRegex);
    EXPECT_EQ(encode(2391, l), expected);
}

TEST_F(ExpectListTest, EveryEntryFieldIsRequired) {
    Fields f = entryFields();
    // The complete entry must decode first; otherwise the failures below would not show that the
    // missing field is their cause.
    std::unique_ptr<Translatable> whole(decode(2390, f.encoded()));
    EXPECT_NE(whole, nullptr);
    for (int missing = 1; missing <= 4; missing++) {
        EXPECT_EQ(decode(2390, f.without(missing)), nullptr) << "without field " << missing;
    }
    // A mistyped field fails like a missing one.
    EXPECT_EQ(decode(2390, f.with(3, str("yes"))), nullptr);
}

TEST_F(ExpectListTest, AFailedEntryFailsTheWholeList) {
    // A node whose entry lacks its send text. It follows a good node, so the null result shows
    // that entries already read are not handed out as a shorter list.
    std::string bad = object(2393, field(1, entryFields().without(2)));
    std::string good = object(2393, field(1, entryFields().encoded()));
    EXPECT_EQ(decode(2391, object(2391, field(1, container(2392, good + bad)))), nullptr);
    EXPECT_EQ(decode(2391, object(2391, "")), nullptr);
}

TEST_F(ExpectListTest, EmptyListTravelsAsEmptyContainer) {
    ExpectList list;
    std::string expected = object(2391, field(1, container(2392, "")));
    EXPECT_EQ(toHex(encode(2391, &list)), toHex(expected));
    std::unique_ptr<Translatable> back(decode(2391, expected));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(static_cast<ExpectList*>(back.get())->size(), 0);
    EXPECT_EQ(text(*back), "[  ]");
}

TEST_F(ExpectListTest, NodeWithNullEntryKeepsItsPlace) {
    // A null entry inside a node still takes up an index: size() is 2 and the real entry stays at
    // 1. Code that goes through a list must therefore expect null from get() even within range.
    std::string nodes =
        object(2393, field(1, nullObject())) + object(2393, field(1, entryFields().encoded()));
    std::unique_ptr<Translatable> back(
        decode(2391, object(2391, field(1, container(2392, nodes)))));
    ASSERT_NE(back, nullptr);
    auto* l = static_cast<ExpectList*>(back.get());
    ASSERT_EQ(l->size(), 2);
    EXPECT_EQ(l->get(0), nullptr);
    EXPECT_STREQ(l->get(1)->send, "root");
}

// A peer can send a node where any object may stand (inside a value): alone,
// it owns its entry, so deleting it frees both.
TEST_F(ExpectListTest, NodeDecodedAloneOwnsItsEntry) {
    std::unique_ptr<Translatable> node(
        decode(2393, object(2393, field(1, entryFields().encoded()))));
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(static_cast<ExpectList::ExpectEntryList*>(node.get())->_entry->send, "root");
}

TEST_F(ExpectListTest, GetOutsideTheListGivesNull) {
    ExpectList list;
    ExpectEntry* first = makeEntry("a", "b", false, nullptr);
    list.append(first);
    // The same pointer comes back, so the list keeps the object it was given and not a copy.
    EXPECT_EQ(list.get(0), first);
    EXPECT_EQ(list.get(-1), nullptr);
    EXPECT_EQ(list.get(list.size()), nullptr);
}

// The expect text is not part of the text form, so "p" and "q" do not show up in the result below.
TEST_F(ExpectListTest, TextFormsShowSendIsRegexAndActual) {
    std::unique_ptr<ExpectEntry> fresh(new ExpectEntry());
    EXPECT_EQ(text(*fresh), R"({ "send" : null, "isRegex" : false, "actual" : null })");

    ExpectList list;
    EXPECT_EQ(text(list), "[  ]");
    list.append(makeEntry("p", "a", true, "got"));
    list.append(makeEntry("q", "b", false, nullptr));
    EXPECT_EQ(text(list), R"([ { "send" : "a", "isRegex" : true, "actual" : "got" }, )"
                          R"({ "send" : "b", "isRegex" : false, "actual" : null } ])");
}

TEST_F(ExpectListTest, JavaObjectBytesCrossUnchanged) {
    JavaObject empty(nullptr, 0);
    std::string expected = object(2431, field(1, bytesValue("")));
    EXPECT_EQ(toHex(encode(2431, &empty)), toHex(expected));
    std::unique_ptr<Translatable> back(decode(2431, expected));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(static_cast<JavaObject*>(back.get())->getLength(), 0u);

    std::string all;
    for (int c = 0; c < 256; c++) all += static_cast<char>(c);
    // All 256 byte values, beginning with zero, so the content must be carried by its length;
    // handling it as a C string would stop at the first byte.
    JavaObject j(all.data(), all.size());
    std::string wire = encode(2431, &j);
    EXPECT_EQ(wire, object(2431, field(1, bytesValue(all))));
    std::unique_ptr<Translatable> copy(decode(2431, wire));
    ASSERT_NE(copy, nullptr);
    auto* c = static_cast<JavaObject*>(copy.get());
    EXPECT_EQ(std::string(c->getBytes(), c->getLength()), all);
    EXPECT_EQ(decode(2431, object(2431, field(1, str("x")))), nullptr);
}

}  // namespace
