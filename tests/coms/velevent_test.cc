/*
 * Pins down the wire form, the copy and the text form of VelEvent. Several tests build the
 * expected bytes by hand as a Fields value, id 4987 with eighteen numbered fields, and compare
 * them with what encode and decode give. eventFields and withTask supply the complete event, from
 * which tests drop or replace single fields to see which ones the translator insists on. The
 * others set members directly and look at the constructors, the copy constructor and the printed
 * text.
 */
#include "coms/velevent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "coms/message.h"
#include "coms/principal.h"
#include "dir/directory.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/expectlist.h"
#include "object/registry.h"
#include "object/taskdata.h"
#include "object/textcopy.h"
#include "object/userprompt.h"
#include "tests/object/record_util.h"

using namespace testutil;

namespace {

class VelEventTest : public ::testing::Test {
  protected:
    void SetUp() override { Directory::init(); }
};

std::string principalObject() {
    return object(7, field(1, str("p`s")) + field(2, str("dom")) + field(3, int32Value(3)) +
                         field(4, str("sig")));
}

// An event with every field set, as the translator writes it.
Fields eventFields() {
    // Field 15 gives the id of the object in field 16, so the two agree on 2000 here. Fields 8 and
    // 17 are null objects: present on the wire but empty, which is enough for the required field
    // 8.
    return {4987,
            {{1, str("dom")},
             {2, str("g-1")},
             {3, str("workflow")},
             {4, str("host1")},
             {5, str("wf")},
             {6, str("manual")},
             {7, principalObject()},
             {8, nullObject()},
             {9, str("File")},
             {10, str("copy")},
             {11, int32Value(3)},
             {12, str("it broke")},
             {13, int32Value(13)},
             {14, boolValue(false)},
             {15, int32Value(2000)},
             {16, object(2000, "")},  // replaced by a decodable task record below
             {17, nullObject()},
             {18, str("a-1")}}};
}

// Takes the fields by value, so the caller's set is unchanged, and puts a real TaskData encoding
// in field 16 to match the id in field 15.
Fields withTask(Fields f) {
    TaskData t;
    t.taskId = copyText("t");
    for (auto& fv : f.fields)
        if (fv.first == 16) fv.second = encode(2000, &t);
    return f;
}

// The cast is unchecked and holds only for a result of decoding id 4987. Ownership stays with the
// unique_ptr.
VelEvent* asEvent(const std::unique_ptr<Translatable>& t) {
    return static_cast<VelEvent*>(t.get());
}

TEST_F(VelEventTest, FullEventRoundTripsByteForByte) {
    std::string wire = withTask(eventFields()).encoded();
    std::unique_ptr<Translatable> back(decode(4987, wire));
    ASSERT_NE(back, nullptr);
    VelEvent* e = asEvent(back);
    EXPECT_STREQ(e->domain, "dom");
    EXPECT_STREQ(e->guid, "g-1");
    EXPECT_STREQ(e->cls, "workflow");
    EXPECT_STREQ(e->triggerName, "manual");
    ASSERT_NE(e->principal, nullptr);
    EXPECT_STREQ(e->principal->getSig(), "sig");
    EXPECT_EQ(e->updateType, 3);
    EXPECT_EQ(e->dirError, 13);
    // The message carries false while a new event starts out true, so this shows that field 14 was
    // really read.
    EXPECT_FALSE(e->important);
    ASSERT_NE(e->object, nullptr);
    EXPECT_EQ(e->object->getObjectID(), 2000);
    EXPECT_STREQ(e->assetId, "a-1");
    // Encoding the decoded event again must give the input bytes, which also covers fields not
    // looked at above, such as 4, 5 and 9.
    EXPECT_EQ(toHex(encode(4987, e)), toHex(wire));
}

TEST_F(VelEventTest, FieldsOneToEightAreRequired) {
    Fields f = withTask(eventFields());
    // A null result is how decode reports the refusal. One field is dropped at a time, so each of
    // the eight is shown to be required by itself.
    for (int missing = 1; missing <= 8; missing++)
        EXPECT_EQ(decode(4987, f.without(missing)), nullptr) << "without field " << missing;
}

TEST_F(VelEventTest, OptionalFieldsMissingOrMistypedKeepDefaultsAndTheNextStillDecodes) {
    Fields f = withTask(eventFields());
    // Twenty decodes: ten fields, each left out once and given a wrong type once. Field 17 is a
    // null object to begin with, so for n = 17 all members must keep the values sent.
    for (int n = 9; n <= 18; n++) {
        for (bool mistyped : {false, true}) {
            // A double is of no field's type.
            std::string wire = mistyped ? f.with(n, tag(5) + std::string(8, '\0')) : f.without(n);
            std::unique_ptr<Translatable> back(decode(4987, wire));
            ASSERT_NE(back, nullptr) << "field " << n << (mistyped ? " mistyped" : " missing");
            VelEvent* e = asEvent(back);
            SCOPED_TRACE("field " + std::to_string(n) + (mistyped ? " mistyped" : " missing"));
            // Each check ties a member to the field that feeds it. With n = 13, for instance,
            // dirError falls back to 0 while updateType must still be 3 and assetId must still be
            // set.
            EXPECT_EQ(e->dirClass == nullptr, n == 9);
            EXPECT_EQ(e->operation == nullptr, n == 10);
            EXPECT_EQ(e->updateType, n == 11 ? 0 : 3);
            EXPECT_EQ(e->description == nullptr, n == 12);
            EXPECT_EQ(e->dirError, n == 13 ? 0 : 13);
            // The default is true and the message says false, so the flag is true exactly when
            // field 14 was not taken.
            EXPECT_EQ(e->important, n == 14);
            // The held object needs both its id from field 15 and its record from field 16; losing
            // either one leaves none.
            EXPECT_EQ(e->object == nullptr, n == 15 || n == 16);
            EXPECT_EQ(e->assetId == nullptr, n == 18);
        }
    }
}

TEST_F(VelEventTest, EventWithoutHeldObjectCarriesIdZeroAndNullObject) {
    // The arguments are domain, asset and class. The constructor makes up the guid, so the
    // expected bytes below have to take it from e.
    VelEvent e("dom", nullptr, "c");
    std::string wire = encode(4987, &e);
    // Unset members are written as null strings, null objects or zeros and not left out, so all
    // eighteen fields are present.
    Fields expected{4987,
                    {{1, str("dom")},
                     {2, str(e.guid)},
                     {3, str("c")},
                     {4, nullString()},
                     {5, nullString()},
                     {6, nullString()},
                     {7, nullObject()},
                     {8, nullObject()},
                     {9, nullString()},
                     {10, nullString()},
                     {11, int32Value(0)},
                     {12, nullString()},
                     {13, int32Value(0)},
                     {14, boolValue(true)},
                     {15, int32Value(0)},
                     {16, nullObject()},
                     {17, nullObject()},
                     {18, nullString()}}};
    EXPECT_EQ(toHex(wire), toHex(expected.encoded()));
    std::unique_ptr<Translatable> back(decode(4987, wire));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(asEvent(back)->object, nullptr);
    EXPECT_TRUE(asEvent(back)->important);
}

TEST_F(VelEventTest, HeldObjectWithoutTranslatorTravelsAsNoObject) {
    VelEvent e("c");
    e.object = new UserPrompt::UserPromptEntry();  // reports no id
    // The copy keeps the guid, so the two encodings can differ only through the held object. A
    // newly built event would bring a guid of its own.
    VelEvent without(e);  // the entry cannot be cloned: the copy holds none
    ASSERT_EQ(without.object, nullptr);
    // Sent as no object at all: id 0 and a null object.
    EXPECT_EQ(toHex(encode(4987, &e)), toHex(encode(4987, &without)));
    std::unique_ptr<Translatable> back(decode(4987, encode(4987, &e)));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(asEvent(back)->object, nullptr);
}

TEST_F(VelEventTest, ReceivedListNodeIsNotTakenAsHeldObject) {
    // A node read alone would leave its entry unowned (a leak under ASan).
    std::string entry = object(2390, field(1, str("a")) + field(2, str("b")) +
                                         field(3, boolValue(false)) + field(4, str("c")));
    Fields f = eventFields();
    for (auto& fv : f.fields) {
        // Both fields name 2393, so the object is turned down for its kind and not because the ids
        // disagree.
        if (fv.first == 15) fv.second = int32Value(2393);
        if (fv.first == 16) fv.second = object(2393, field(1, entry));
    }
    std::unique_ptr<Translatable> back(decode(4987, f.encoded()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(asEvent(back)->object, nullptr);
    // Field 18 comes after the rejected object, so reading it shows that decoding went on past it.
    EXPECT_STREQ(asEvent(back)->assetId, "a-1");
}

TEST_F(VelEventTest, VariablesAndAttributesTravel) {
    VelEvent e("c");
    e.variables = new UserPrompt("q", "five");
    e.attributes = new Attributes();
    e.attributes->setAttribute("k", 5, 0);
    std::unique_ptr<Translatable> back(decode(4987, encode(4987, &e)));
    ASSERT_NE(back, nullptr);
    ASSERT_NE(asEvent(back)->variables, nullptr);
    ASSERT_NE(asEvent(back)->variables->_first, nullptr);
    EXPECT_STREQ(asEvent(back)->variables->_first->text1, "q");
    ASSERT_NE(asEvent(back)->attributes, nullptr);
    // Comparing whole encodings also covers what is not read above, such as the value 5 stored
    // under "k" and the prompt's second text.
    EXPECT_EQ(encode(4987, back.get()), encode(4987, &e));
}

TEST_F(VelEventTest, AnOptionalFieldMissingLeavesTheRestOfTheMessageReadable) {
    // A separate string follows the event in the same buffer. It can be read only if the event's
    // translator, having missed field 12, leaves the reader exactly at the end of the record.
    std::string wire = withTask(eventFields()).without(12) + str("after");
    Message in(wire.data(), wire.size());
    Translatable* t = nullptr;
    ASSERT_EQ(in.readObject(4987, &t), 0);
    // The caller owns what readObject hands out; taking it here frees it even if a later ASSERT
    // returns early.
    std::unique_ptr<Translatable> owned(t);
    char* after = nullptr;
    ASSERT_EQ(in.readString(after), 0);
    EXPECT_STREQ(after, "after");
    MessageBase::freeString(after);
}

TEST_F(VelEventTest, LengthyOperationKeepsTheGivenGuid) {
    // This constructor takes domain, dirClass, operation, guid, update type, error and
    // description, and sets the class itself.
    VelEvent e("dom", "File", "copy", "guid-given", VelEvent::kComplete, 15, "gone");
    EXPECT_STREQ(e.cls, "lengthy-operation");
    EXPECT_STREQ(e.guid, "guid-given");
    EXPECT_STREQ(e.dirClass, "File");
    EXPECT_STREQ(e.operation, "copy");
    EXPECT_EQ(e.updateType, 2);
    EXPECT_EQ(e.dirError, 15);
    EXPECT_STREQ(e.description, "gone");
    EXPECT_TRUE(e.important);
    EXPECT_EQ(e.principal, nullptr);
    EXPECT_EQ(e.attributes, nullptr);
    // The error and the description may be left out and then read as 0 and null.
    VelEvent shorter("dom", "File", "copy", "g2", VelEvent::kUpdate);
    EXPECT_EQ(shorter.dirError, 0);
    EXPECT_EQ(shorter.description, nullptr);

    // Events built from a class alone get a guid each, and two of them must differ; the default
    // constructor leaves it null.
    VelEvent a("c"), b("c");
    ASSERT_NE(a.guid, nullptr);
    ASSERT_NE(b.guid, nullptr);
    EXPECT_STRNE(a.guid, b.guid);
    VelEvent none;
    EXPECT_EQ(none.guid, nullptr);
}

TEST_F(VelEventTest, CopyTakesTextsAndPrincipalButNotVariablesOrAttributes) {
    VelEvent e("dom", "host", "c");
    // Each member gets a value unlike its default, so one that the copy constructor skipped would
    // show up below.
    e.principal = new Principal("p`s", "dom", "sig", 4);
    e.variables = new UserPrompt("q", nullptr);
    e.attributes = new Attributes();
    e.assetId = copyText("a-1");
    e.updateType = 4;
    e.dirError = 23;
    e.important = false;
    auto* task = new TaskData();
    task->pid = 9;
    e.object = task;
    VelEvent copy(e);
    EXPECT_STREQ(copy.guid, e.guid);
    EXPECT_STREQ(copy.asset, "host");
    EXPECT_STREQ(copy.assetId, "a-1");
    EXPECT_EQ(copy.updateType, 4);
    EXPECT_EQ(copy.dirError, 23);
    EXPECT_FALSE(copy.important);
    ASSERT_NE(copy.principal, nullptr);
    EXPECT_NE(copy.principal, e.principal);
    EXPECT_STREQ(copy.principal->getPrincipalString(), "p`s");
    EXPECT_STREQ(copy.principal->getDomain(), "dom");
    EXPECT_STREQ(copy.principal->getSig(), "sig");
    EXPECT_EQ(copy.principal->getSesn(), 4);
    EXPECT_EQ(copy.variables, nullptr);
    EXPECT_EQ(copy.attributes, nullptr);
    ASSERT_NE(copy.object, nullptr);
    // Another address with the same pid 9 shows that the task was cloned and not shared.
    EXPECT_NE(copy.object, e.object);
    EXPECT_EQ(static_cast<TaskData*>(copy.object)->pid, 9);

    // A held object that cannot be cloned is dropped; no principal gives none.
    VelEvent plain("c");
    plain.object = new ExpectEntry();
    VelEvent plainCopy(plain);
    EXPECT_EQ(plainCopy.object, nullptr);
    EXPECT_EQ(plainCopy.principal, nullptr);
}

TEST_F(VelEventTest, TextFormsFollowTheMemberOrder) {
    VelEvent fresh;
    // A null principal and null variables are left out of the text altogether, while null strings
    // are printed as null. Update type 0 prints as an empty string.
    EXPECT_EQ(text(fresh), R"({ "domain" : null, "guid" : null, "class" : null, "asset" : null, )"
                           R"("workflowName" : null, "triggerName" : null, "dirClass" : null, )"
                           R"("operation" : null, "updateType" : "", "description" : null, )"
                           R"("dirError" : 0, "important" : 1, "assetId" : null })");

    VelEvent e("dom", "File", "copy", "g", VelEvent::kFailed);
    // The principal prints as domain, principal string and signature: ("p", "d", "s", 1) gives {d,
    // p, s}, and the number is not shown.
    e.principal = new Principal("p", "d", "s", 1);
    // Once set, the variables get an entry of their own between principal and dirClass; this
    // prompt, with no second text, prints as null.
    e.variables = new UserPrompt("q", nullptr);
    EXPECT_EQ(text(e), R"({ "domain" : "dom", "guid" : "g", "class" : "lengthy-operation", )"
                       R"("asset" : null, "workflowName" : null, "triggerName" : null, )"
                       R"("principal" : {d, p, s}, "variables" : null, "dirClass" : "File", )"
                       R"("operation" : "copy", "updateType" : "failed", "description" : null, )"
                       R"("dirError" : 0, "important" : 1, "assetId" : null })");
    const char* names[] = {"", "update", "complete", "failed", "canceled"};
    for (int t = 0; t <= 4; t++) EXPECT_STREQ(VelEvent::updateTypeName(t), names[t]);
    // One past the last known type gives a null pointer, unlike type 0, which gives an empty
    // string.
    EXPECT_EQ(VelEvent::updateTypeName(5), nullptr);
}

}  // namespace
