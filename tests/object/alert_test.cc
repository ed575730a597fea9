/*
 * Checks what an alert does in memory and on the wire. Alerts made by a factory carry its manager,
 * and RecordingManager takes a snapshot of the alert inside each callback, so a test can tell what
 * state the manager was shown. For the wire, alertFields builds the expected fields from an
 * alert's getters and the tests append the arguments from field 15 on. The result is compared with
 * the encoder's bytes, or goes to the decoder, in some tests after a field was changed or dropped.
 * The fixture registers the translators before each test.
 */
#include "object/alert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "tests/object/records_util.h"

using namespace testutil;

namespace {

// Records each call with what the alert held at that moment.
class RecordingManager : public AlertManager {
  public:
    // The state is copied out of the alert because a "destroyed" alert is gone once the call
    // returns: after that the pointer can be compared but not followed.
    struct Call {
        std::string kind;
        Alert* alert;
        int generation;
        int level;
        int arguments;
        std::string attribute;  // the alert's attribute "x", read during the call
    };
    int alertDestroyed(Alert* alert) override { return record("destroyed", alert); }
    int alertUpdated(Alert* alert) override { return record("updated", alert); }
    std::vector<Call> calls;

  private:
    int record(const char* kind, Alert* alert) {
        std::string attribute;
        // An alert without attributes, or without "x", is recorded as an empty string, so a test
        // that expects a text here also proves that the attributes were still there during the
        // call.
        if (alert->getAttributes() != nullptr) {
            const char* s = alert->getAttributes()->getStringAttribute("x");
            attribute = s == nullptr ? "" : s;
        }
        calls.push_back({kind, alert, alert->getGeneration(), alert->getLevel(),
                         alert->getArgumentCount(), attribute});
        return 0;
    }
};

// No test frees the result itself: it goes straight into the alert being built.
DirName* name(const char* text) {
    return DirName::createFromString(text, nullptr);
}

std::string textOf(Translatable* t) {
    // The text comes in a malloc'd buffer that the caller frees. Freeing null does nothing, so the
    // null case needs no branch.
    char* s = t->toString(nullptr);
    std::string out = s == nullptr ? "<NULL>" : s;
    free(s);
    return out;
}

class AlertTest : public ::testing::Test {
  protected:
    void SetUp() override { registerRecordXlators(); }
};

// The fields of an alert with everything set but the arguments, as encoded.
Fields alertFields(const Alert& a, int count) {
    // Entry i holds field i + 1. A member that is null still takes its place as a null object or
    // null string, so the list has fourteen entries for any alert. The time is cut to its low 32
    // bits. The count comes from the caller, so a test can claim more or fewer arguments than it
    // appends.
    return {
        {1, boolValue(a.isEvent())},
        {2, a.getCreatedBy() ? encode(kIdDirName, a.getCreatedBy()) : nullObject()},
        {3, a.getCreatedAbout() ? encode(kIdDirName, a.getCreatedAbout()) : nullObject()},
        {4, str(a.getGuid())},
        {5, int32Value(a.getGeneration())},
        {6, int32Value(a.getLevel())},
        {7, int32Value(a.getErrorCode())},
        {8, int32Value(static_cast<int>(a.getTime()))},
        {9, a.getId() ? str(a.getId()) : nullString()},
        {10, a.getExceptionMesg() ? str(a.getExceptionMesg()) : nullString()},
        {11, a.getExceptionTrace() ? str(a.getExceptionTrace()) : nullString()},
        {12, a.getAcl() ? encode(kIdAcl, a.getAcl()) : nullObject()},
        {13, a.getAttributes() ? encode(kIdAttributes, a.getAttributes()) : nullObject()},
        {14, int32Value(count)},
    };
}

std::unique_ptr<Alert> fullAlert() {
    auto a = std::make_unique<Alert>(name("/A:n=\"by\""), name("/B:n=\"about\""), false);
    // The null pointer ends the arguments, which leaves three of them for fields 15 to 17. This is
    // the one update the alert gets, so its generation is 1.
    a->update(3, 42, 1700000000L, "msg.id", new Any(7), new Any("two"), new Any(2.5), nullptr);
    a->setException("boom", "at line 1");
    // A local is enough, since setAcl keeps a copy and not this object.
    Acl acl("u`owner@d/u```");
    a->setAcl(&acl);
    a->addAttribute("x", new Any("y"), 2);
    return a;
}

}  // namespace

TEST_F(AlertTest, UpdatesRaiseTheGenerationAndTellTheManager) {
    RecordingManager manager;
    AlertFactory factory;
    factory.setAlertManager(&manager);
    std::unique_ptr<Alert> a(factory.createAlert(name("/A:n=\"x\"")));
    EXPECT_EQ(a->getGeneration(), 0);
    // With a single name given the creator stays null: the name is not taken as the creator.
    EXPECT_EQ(a->getCreatedBy(), nullptr);
    EXPECT_NE(a->getGuid(), nullptr);
    EXPECT_FALSE(a->isEvent());
    // Kept as a string so that the later check compares the text and not the address of the
    // alert's buffer.
    std::string guid = a->getGuid();

    // The first form leaves the time out, the second takes it as 100L after the error code. Each
    // call raises the generation by one, from 0 to 2.
    a->update(2, 5, "first", new Any(1), nullptr);
    a->update(4, 6, 100L, "second", new Any(1), new Any(2), nullptr);
    EXPECT_EQ(a->getGeneration(), 2);
    EXPECT_EQ(a->getGuid(), guid);
    ASSERT_EQ(manager.calls.size(), 2u);
    // The manager sees the new state.
    EXPECT_EQ(manager.calls[0].kind, "updated");
    EXPECT_EQ(manager.calls[0].alert, a.get());
    // Read from the snapshot: the alert itself is at generation 2 by now, so a 1 here was seen
    // during the first call.
    EXPECT_EQ(manager.calls[0].generation, 1);
    EXPECT_EQ(manager.calls[0].arguments, 1);
    EXPECT_EQ(manager.calls[1].generation, 2);
    EXPECT_EQ(manager.calls[1].level, 4);
    EXPECT_EQ(manager.calls[1].arguments, 2);
    EXPECT_EQ(a->getTime(), 100);
    EXPECT_STREQ(a->getId(), "second");
    EXPECT_EQ(a->getErrorCode(), 6);
}

TEST_F(AlertTest, UpdateWithoutTimeTakesNow) {
    Alert a(nullptr, nullptr, false);
    // The clock is read on both sides of the update and the alert's time must lie between the
    // readings. Both ends are included, since all three may fall within the same second.
    long long before = time(nullptr);
    a.update(1, 0, "id", nullptr);
    EXPECT_GE(a.getTime(), before);
    EXPECT_LE(a.getTime(), static_cast<long long>(time(nullptr)));
    EXPECT_EQ(a.getArgumentCount(), 0);
}

TEST_F(AlertTest, DestroyingTellsTheManagerOnceWithTheAlertWhole) {
    RecordingManager manager;
    AlertFactory factory;
    factory.setAlertManager(&manager);
    Alert* a = factory.createAlert(name("/A:n=\"by\""), name("/B:n=\"about\""));
    a->addAttribute("x", new Any("kept"), 0);
    // The source has a manager, so silence when the copy is deleted shows that the manager was not
    // copied along.
    Alert* copy = new Alert(*a);
    Alert* event = factory.createEvent(name("/B:n=\"about\""));
    EXPECT_TRUE(event->isEvent());
    // The event does carry the manager. Its silent deletion below therefore comes from its being
    // an event, not from having nobody to tell.
    EXPECT_EQ(event->getManager(), &manager);

    delete copy;  // copies have no manager
    copy = nullptr;
    delete event;  // events are never reported as destroyed
    EXPECT_TRUE(manager.calls.empty());
    delete a;
    ASSERT_EQ(manager.calls.size(), 1u);
    EXPECT_EQ(manager.calls[0].kind, "destroyed");
    // The attribute could still be read in the callback, so the manager is told before the alert's
    // parts are freed.
    EXPECT_EQ(manager.calls[0].attribute, "kept");
}

TEST_F(AlertTest, CopyIsDeepAndReportsNothing) {
    RecordingManager manager;
    AlertFactory factory;
    factory.setAlertManager(&manager);
    std::unique_ptr<Alert> a(factory.createAlert(name("/A:n=\"by\""), name("/B:n=\"about\"")));
    a->update(3, 42, 77L, "msg", new Any(7), new Any("two"), nullptr);
    a->setException("m", "t");
    Acl acl("u`o@d/u");
    a->setAcl(&acl);
    a->addAttribute("x", new Any("y"), 1);
    // The update above was reported as well. With the list emptied, a call found later can only
    // come from copying the alert or updating the copy.
    manager.calls.clear();

    Alert copy(*a);
    EXPECT_EQ(copy.getManager(), nullptr);
    EXPECT_EQ(textOf(&copy), textOf(a.get()));
    // These checks compare addresses. The texts were equal just above, so different pointers mean
    // that the copy has its own parts and both alerts can be destroyed without freeing anything
    // twice.
    EXPECT_NE(copy.getGuid(), a->getGuid());
    EXPECT_NE(copy.getCreatedBy(), a->getCreatedBy());
    EXPECT_NE(copy.getAcl(), a->getAcl());
    EXPECT_NE(copy.getAttributes(), a->getAttributes());
    ASSERT_EQ(copy.getArgumentCount(), 2);
    EXPECT_NE(copy.getArguments()[0], a->getArguments()[0]);
    EXPECT_EQ(*copy.getArguments()[1], *a->getArguments()[1]);
    copy.update(1, 1, "other", nullptr);
    EXPECT_TRUE(manager.calls.empty());
    // The source stays at the 1 its single update gave it; updating the copy counts for the copy
    // alone.
    EXPECT_EQ(a->getGeneration(), 1);

    // An alert that was never updated has no argument array at all, and its copy keeps the null
    // instead of making an empty array.
    Alert bare(nullptr, nullptr, true);
    Alert bareCopy(bare);
    EXPECT_EQ(bareCopy.getArguments(), nullptr);
    EXPECT_TRUE(bareCopy.isEvent());
}

TEST_F(AlertTest, SettersReplaceAndClear) {
    Alert a(nullptr, nullptr, false);
    a.setException("m1", "t1");
    // Both texts are replaced together: the null trace drops "t1" and does not leave it standing
    // beside "m2".
    a.setException("m2", nullptr);
    EXPECT_STREQ(a.getExceptionMesg(), "m2");
    EXPECT_EQ(a.getExceptionTrace(), nullptr);
    Acl acl("u`o@d/u");
    a.setAcl(&acl);
    EXPECT_STREQ(a.getAcl()->getText(), "u`o@d/u");
    EXPECT_NE(a.getAcl(), &acl);
    a.setAcl(nullptr);
    EXPECT_EQ(a.getAcl(), nullptr);
    a.addAttribute("k", new Any(1), 3);
    a.addAttribute("k", new Any(2), 9);  // replaced, keeping the first hint
    EXPECT_EQ(a.getAttributes()->size(), 1);
    EXPECT_EQ(a.getAttributes()->getAttribute("k")->getInt32(), 2);
    EXPECT_EQ(a.getAttributes()->getDisplayHint("k"), 3);
    // A whole set replaces the old one (freed), and giving the held set
    // again keeps it.
    auto* set = new Attributes();
    set->setAttribute("s", "v", 0);
    a.setAttributes(set);
    EXPECT_EQ(a.getAttributes(), set);
    EXPECT_EQ(a.getAttributes()->getAttribute("k"), nullptr);
    a.setAttributes(set);
    EXPECT_STREQ(a.getAttributes()->getStringAttribute("s"), "v");
    a.setAttributes(nullptr);
    EXPECT_EQ(a.getAttributes(), nullptr);
}

TEST_F(AlertTest, UpdateWithNullArrayEncodesNoArguments) {
    Alert a(nullptr, nullptr, false);
    a.updateWithArray(1, 2, "id", nullptr);
    // A null list still leaves an array, one without values. An alert that was never updated has a
    // null pointer here.
    ASSERT_NE(a.getArguments(), nullptr);
    EXPECT_EQ(a.getArgumentCount(), 0);
    EXPECT_EQ(toHex(encode(kIdAlert, &a)), toHex(objectOf(kIdAlert, alertFields(a, 0))));

    // The array is the caller's; the values are taken.
    Any* values[] = {new Any(1), new Any(2), nullptr};
    // Counting stops at the null entry, which gives 2. Without that entry the call would run past
    // the end of the array.
    a.updateWithArray(1, 2, "id", values);
    EXPECT_EQ(a.getArgumentCount(), 2);
    EXPECT_NE(a.getArguments(), values);
    EXPECT_EQ(a.getArguments()[0], values[0]);
}

TEST_F(AlertTest, EncodingIsByteExact) {
    auto a = fullAlert();
    Fields fields = alertFields(*a, 3);
    fields.push_back({15, encode(kIdAny, a->getArguments()[0])});
    fields.push_back({16, encode(kIdAny, a->getArguments()[1])});
    fields.push_back({17, encode(kIdAny, a->getArguments()[2])});
    EXPECT_EQ(toHex(encode(kIdAlert, a.get())), toHex(objectOf(kIdAlert, fields)));
    // A fresh alert: null names, null texts, null access list and attributes.
    Alert fresh(nullptr, nullptr, true);
    EXPECT_EQ(toHex(encode(kIdAlert, &fresh)), toHex(objectOf(kIdAlert, alertFields(fresh, 0))));
    // The expected fields were read from the same alert, so this check makes sure that a null
    // creator really took part in the comparison. Index 1 is field 2.
    EXPECT_EQ(alertFields(fresh, 0)[1].second, nullObject());
}

TEST_F(AlertTest, TimeTravelsAsItsLow32Bits) {
    Alert a(nullptr, nullptr, false);
    // 2^32 + 5 has 5 in its low half; the upper half does not travel, so 5 comes back.
    a.update(1, 0, (1LL << 32) + 5, "id", nullptr);
    std::string bytes = encode(kIdAlert, &a);
    EXPECT_NE(bytes.find(field(8, int32Value(5))), std::string::npos);
    std::unique_ptr<Translatable> back(decode(kIdAlert, bytes));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(static_cast<Alert*>(back.get())->getTime(), 5);

    // A time with the top bit set comes back sign-extended, as peers send it.
    Fields fields = replaced(alertFields(a, 0), 8, int32Value(-2));
    back.reset(decode(kIdAlert, objectOf(kIdAlert, fields)));
    ASSERT_NE(back, nullptr);
    // The bits are 0xFFFFFFFE. Widened without the sign they would give 4294967294.
    EXPECT_EQ(static_cast<Alert*>(back.get())->getTime(), -2);
}

TEST_F(AlertTest, RoundTripKeepsEverything) {
    auto a = fullAlert();
    std::string bytes = encode(kIdAlert, a.get());
    std::unique_ptr<Translatable> back(decode(kIdAlert, bytes));
    ASSERT_NE(back, nullptr);
    auto* b = static_cast<Alert*>(back.get());
    EXPECT_STREQ(b->getGuid(), a->getGuid());
    EXPECT_EQ(b->getGeneration(), 1);
    EXPECT_EQ(b->getLevel(), 3);
    EXPECT_EQ(b->getErrorCode(), 42);
    EXPECT_EQ(b->getTime(), 1700000000);
    EXPECT_STREQ(b->getId(), "msg.id");
    EXPECT_STREQ(b->getExceptionMesg(), "boom");
    EXPECT_STREQ(b->getExceptionTrace(), "at line 1");
    EXPECT_STREQ(b->getAcl()->getText(), "u`owner@d/u```");
    // No field carries the manager, so a received alert has none.
    EXPECT_EQ(b->getManager(), nullptr);
    EXPECT_FALSE(b->isEvent());
    ASSERT_EQ(b->getArgumentCount(), 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(*b->getArguments()[i], *a->getArguments()[i]) << i;
    EXPECT_EQ(textOf(b), textOf(a.get()));
    // Encoding the received alert again gives the same bytes, which also covers what was not
    // compared one by one, such as the two names.
    EXPECT_EQ(toHex(encode(kIdAlert, b)), toHex(bytes));
}

TEST_F(AlertTest, EveryFieldIsRequired) {
    auto a = fullAlert();
    Fields fields = alertFields(*a, 3);
    fields.push_back({15, encode(kIdAny, a->getArguments()[0])});
    fields.push_back({16, encode(kIdAny, a->getArguments()[1])});
    fields.push_back({17, encode(kIdAny, a->getArguments()[2])});
    // The complete list has to decode first. Otherwise the failures below could have some other
    // cause than the field that was dropped.
    std::unique_ptr<Translatable> whole(decode(kIdAlert, objectOf(kIdAlert, fields)));
    ASSERT_NE(whole, nullptr);
    // Dropping one of 15, 16 or 17 leaves two arguments where field 14 promises three, and that
    // fails just like a missing fixed field.
    for (int n = 1; n <= 17; n++) {
        std::unique_ptr<Translatable> back(
            decode(kIdAlert, objectOf(kIdAlert, without(fields, n))));
        EXPECT_EQ(back, nullptr) << "without field " << n;
    }
    // A wrong type in a field is a failure as well.
    std::unique_ptr<Translatable> back(
        decode(kIdAlert, objectOf(kIdAlert, replaced(fields, 5, str("1")))));
    EXPECT_EQ(back, nullptr);
}

TEST_F(AlertTest, ArgumentCountIsBoundedBeforeAllocation) {
    Alert a(nullptr, nullptr, false);
    a.update(1, 0, 9L, "id", nullptr);
    // One encoded value serves for all the argument fields. The temporary value lives until the
    // end of this statement, long enough for encode to read it.
    std::string arg = encode(kIdAny, std::make_unique<Any>(1).get());
    // The first number is what field 14 claims, the second is how many argument fields are really
    // appended from 15 on.
    struct Case {
        int count;
        int argumentFields;
        bool decodes;
    } cases[] = {
        {0, 0, true},
        {1, 1, true},
        {2, 1, false},
        {-1, 0, false},
        {241, 241, true},
        {242, 241, false},
        {0x7fffffff, 0, false},
        {241, 0, false},
        // The 242nd argument field would be field 256, which the wire writes as 0.
        {242, 242, false},
    };
    // The limit follows from the field numbers: argument i is field 15 + i and 255 is the last
    // usable number, so 255 - 15 + 1 = 241 arguments fit. A count of 241 without arguments is
    // within the limit and fails on the missing fields, while 242 fails even when as many fields
    // are appended.
    for (const Case& c : cases) {
        Fields fields = alertFields(a, c.count);
        for (int i = 0; i < c.argumentFields; i++) fields.push_back({15 + i, arg});
        std::unique_ptr<Translatable> back(decode(kIdAlert, objectOf(kIdAlert, fields)));
        EXPECT_EQ(back != nullptr, c.decodes) << c.count << " with " << c.argumentFields;
        if (back) {
            EXPECT_EQ(static_cast<Alert*>(back.get())->getArgumentCount(), c.count);
        }
    }
    // A null argument would cut the list short.
    Fields fields = alertFields(a, 2);
    // The count of 2 matches the number of fields, so the null object in field 16 is what makes
    // the decode fail.
    fields.push_back({15, arg});
    fields.push_back({16, nullObject()});
    // The failure shows in the codec's error too, for whoever reads the alert nested.
    BytesReader m(objectOf(kIdAlert, fields));
    // The reader is used directly here because decode returns just the object, while the reader
    // also keeps the error.
    Translatable* back = nullptr;
    EXPECT_EQ(m.readObject(kIdAlert, &back), -1);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(m.getError(), -14);
}

TEST_F(AlertTest, GenerationFromAPeerWrapsOnUpdate) {
    Alert a(nullptr, nullptr, false);
    // Reaching this generation by updates would take over two billion calls, so it is written into
    // field 5 instead.
    Fields fields = replaced(alertFields(a, 0), 5, int32Value(2147483647));
    std::unique_ptr<Translatable> back(decode(kIdAlert, objectOf(kIdAlert, fields)));
    ASSERT_NE(back, nullptr);
    auto* b = static_cast<Alert*>(back.get());
    EXPECT_EQ(b->getGeneration(), 2147483647);
    b->update(1, 0, 5L, "id", nullptr);
    // Written as a subtraction because 2147483648 does not fit an int, so the lowest int has no
    // plain literal.
    EXPECT_EQ(b->getGeneration(), -2147483647 - 1);
}

TEST_F(AlertTest, MoreArgumentsThanFieldNumbersAreCutAtTheLimit) {
    Alert a(nullptr, nullptr, false);
    std::vector<Any*> values;
    // Three values more than the limit are made. Each holds its own index, so the last one that
    // arrives tells where the cut was made.
    for (int i = 0; i < Alert::kMaxArguments + 3; i++) values.push_back(new Any(i));
    values.push_back(nullptr);
    a.updateWithArray(1, 0, "id", values.data());
    // The count that goes out has to be cut too: a count larger than the fields that follow would
    // not decode.
    std::unique_ptr<Translatable> back(decode(kIdAlert, encode(kIdAlert, &a)));
    ASSERT_NE(back, nullptr);
    auto* b = static_cast<Alert*>(back.get());
    ASSERT_EQ(b->getArgumentCount(), Alert::kMaxArguments);
    EXPECT_EQ(b->getArguments()[Alert::kMaxArguments - 1]->getInt32(), Alert::kMaxArguments - 1);
}

TEST_F(AlertTest, TextForm) {
    Alert fresh(nullptr, nullptr, false);
    // Null names, access list and attributes are left out of the text, while a null id, message or
    // trace is written as null. The guid is taken from the alert, as it is not known beforehand.
    EXPECT_EQ(textOf(&fresh), std::string("{ \"isEvent\" : false, \"guid\" : \"") +
                                  fresh.getGuid() +
                                  "\", \"generation\" : 0, \"level\" : 0, \"errorCode\" : 0, "
                                  "\"time\" : 0, \"id\" : null, \"exceptionMesg\" : null, "
                                  "\"exceptionTrace\" : null }");
    Alert a(name("/A:n=\"by\""), name("B:n=\"about\""), true);
    // 2^32 + 7 shows as 7 in the text, the same low 32 bits that travel on the wire.
    a.update(3, 42, (1LL << 32) + 7, "msg", new Any(1), nullptr);
    a.setException("m", nullptr);
    Acl acl("u`o@d/u");
    a.setAcl(&acl);
    a.addAttribute("x", new Any("y"), 0);
    // The names and the access list appear in their own text forms without quotes, so the result
    // looks like JSON but is not strict JSON.
    EXPECT_EQ(textOf(&a), std::string("{ \"isEvent\" : true, \"createdBy\" : /A:n=\"by\", "
                                      "\"createdAbout\" : B:n=\"about\", \"guid\" : \"") +
                              a.getGuid() +
                              "\", \"generation\" : 1, \"level\" : 3, \"errorCode\" : 42, "
                              "\"time\" : 7, \"id\" : \"msg\", \"exceptionMesg\" : \"m\", "
                              "\"exceptionTrace\" : null, \"acl\" : u`o@d/u, \"attributes\" : " +
                              textOf(a.getAttributes()) + " }");
}
