/*
 * Checks a change record and the update that chains such records: the chain's order, the bytes
 * they encode to, which fields the decoder demands, what equality looks at and that copies are
 * independent. The tests start from one sample update and read its chain back as a list of second
 * texts, so an order can be compared in one line. Expected bytes are built by hand from the
 * object's own fields, then set against the encoder's output or fed to the decoder. The fixture
 * registers the translators first, because encoding and decoding depend on them.
 */
#include "object/ci.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "object/any.h"
#include "object/attributes.h"
#include "tests/object/records_util.h"

using namespace testutil;

namespace {

class CiTest : public ::testing::Test {
  protected:
    // Runs before each test, so the registration has to tolerate being repeated within one
    // process.
    void SetUp() override { registerRecordXlators(); }
};

Attributes* attrs(const char* value) {
    auto* a = new Attributes();
    a->addAttribute("k", new Any(value), 1);
    return a;
}

// Walks from the head through the public iterator, whose next() gives null at the end. A record
// without a second text still takes a place in the result, as "<NULL>".
std::vector<std::string> chain(const CiUpdate& u) {
    std::vector<std::string> out;
    CiUpdateIterator* it = u.createIterator();
    while (Ci* ci = it->next()) out.push_back(ci->_text2 ? ci->_text2 : "<NULL>");
    CiUpdate::freeIterator(it);
    return out;
}

// A null text becomes the one-byte null string and null attributes the null object, but the field
// around it is still written. An empty text would differ: tag 6 and a zero length.
std::string ciBytes(const Ci& c) {
    return object(
        kIdCi, field(1, c._text1 ? str(c._text1) : nullString()) +
                   field(2, c._text2 ? str(c._text2) : nullString()) +
                   field(3, c._text3 ? str(c._text3) : nullString()) +
                   field(4, c._attributes ? encode(kIdAttributes, c._attributes) : nullObject()));
}

// Keeps the fields apart so that a test can drop or replace one by number before they are wrapped.
// The update's texts must not be null here, since str() takes a std::string.
Fields updateFields(const CiUpdate& u) {
    std::string changes;
    for (auto* e = u._changes; e; e = e->_next) changes += ciBytes(*e->_ci);
    return {
        {1, str(u._text1)},
        {2, int32Value(u._number)},
        {3, str(u._text3)},
        {4, str(u._text4)},
        {5, container(kIdCiUpdateEntryL, changes)},
    };
}

// add() puts a record at the head, so adding "a" and then "b" gives the chain b, a. The second
// record brings null fields into the tests that encode the sample.
std::unique_ptr<CiUpdate> sample() {
    auto u = std::make_unique<CiUpdate>("source", 3, "kind", "when");
    u->add(new Ci("1", "a", "x", attrs("va")));
    u->add(new Ci("2", "b", nullptr, nullptr));
    return u;
}

}  // namespace

TEST_F(CiTest, ChangesStandNewestFirstAndTravelInThatOrder) {
    auto u = sample();
    EXPECT_EQ(chain(*u), (std::vector<std::string>{"b", "a"}));
    std::string bytes = encode(kIdCiUpdate, u.get());
    EXPECT_EQ(toHex(bytes), toHex(objectOf(kIdCiUpdate, updateFields(*u))));
    std::unique_ptr<Translatable> back(decode(kIdCiUpdate, bytes));
    ASSERT_NE(back, nullptr);
    auto* b = static_cast<CiUpdate*>(back.get());
    // The decoder has to append what it reads: putting each record at the head, as add() does,
    // would turn b, a into a, b.
    EXPECT_EQ(chain(*b), (std::vector<std::string>{"b", "a"}));
    EXPECT_STREQ(b->_text1, "source");
    EXPECT_EQ(b->_number, 3);
    EXPECT_STREQ(b->_text3, "kind");
    EXPECT_STREQ(b->_text4, "when");
    EXPECT_TRUE(*b == *u);
    EXPECT_EQ(toHex(encode(kIdCiUpdate, b)), toHex(bytes));

    // Null texts must come back as null rather than as empty strings, and an update without
    // records as a null head.
    CiUpdate empty(nullptr, 0, nullptr, nullptr);
    back.reset(decode(kIdCiUpdate, encode(kIdCiUpdate, &empty)));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(static_cast<CiUpdate*>(back.get())->_changes, nullptr);
    EXPECT_EQ(static_cast<CiUpdate*>(back.get())->_text1, nullptr);
}

TEST_F(CiTest, EveryFieldIsRequired) {
    auto u = sample();
    Fields fields = updateFields(*u);
    for (int n = 1; n <= 5; n++) {
        std::unique_ptr<Translatable> back(
            decode(kIdCiUpdate, objectOf(kIdCiUpdate, without(fields, n))));
        EXPECT_EQ(back, nullptr) << "update without field " << n;
    }
    Ci c("1", "2", "3", attrs("v"));
    std::unique_ptr<Translatable> whole(decode(kIdCi, ciBytes(c)));
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(*static_cast<Ci*>(whole.get()) == c);
    EXPECT_EQ(toHex(encode(kIdCi, &c)), toHex(ciBytes(c)));
    for (int n = 1; n <= 4; n++) {
        std::string body;
        // The fields that remain are valid, null attributes included, as record "b" of the sample
        // shows. The failure therefore comes from the absent field, not from a null one.
        for (int k = 1; k <= 4; k++)
            if (k != n) body += field(k, k == 4 ? nullObject() : str("t"));
        EXPECT_EQ(decode(kIdCi, object(kIdCi, body)), nullptr) << "record without field " << n;
    }
    // A failed change fails the update.
    Fields bad =
        replaced(fields, 5, container(kIdCiUpdateEntryL, object(kIdCi, field(1, str("x")))));
    EXPECT_EQ(decode(kIdCiUpdate, objectOf(kIdCiUpdate, bad)), nullptr);

    // A null change carries no entry; the changes after it are kept.
    Ci a("1", "a", nullptr, nullptr), b("2", "b", nullptr, nullptr);
    Fields withNull =
        replaced(fields, 5, container(kIdCiUpdateEntryL, ciBytes(a) + nullObject() + ciBytes(b)));
    std::unique_ptr<Translatable> back(decode(kIdCiUpdate, objectOf(kIdCiUpdate, withNull)));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(chain(*static_cast<CiUpdate*>(back.get())), (std::vector<std::string>{"a", "b"}));
}

// Two nulls count as equal, and a null against a value as different from either side. Attributes
// compare by content: a and b hold separate objects with the same "v".
TEST_F(CiTest, EqualityIgnoresTheFirstTextAndTheUpdatesOwnValues) {
    Ci a("one", "x", "y", attrs("v"));
    Ci b("two", "x", "y", attrs("v"));
    Ci bare("one", "x", "y", nullptr);
    Ci other("one", "x", "z", attrs("v"));
    Ci nulls(nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == bare);
    EXPECT_FALSE(bare == a);
    EXPECT_FALSE(a == other);
    EXPECT_FALSE(a == Ci("one", "x", "y", attrs("w")));
    EXPECT_TRUE(nulls == Ci("t", nullptr, nullptr, nullptr));
    EXPECT_FALSE(nulls == bare);

    auto u = sample();
    CiUpdate v("other", 9, nullptr, "later");
    v.add(new Ci("9", "a", "x", attrs("va")));
    v.add(new Ci("8", "b", nullptr, nullptr));
    EXPECT_TRUE(*u == v);
    v.add(new Ci("7", "c", nullptr, nullptr));
    EXPECT_FALSE(*u == v);
    EXPECT_FALSE(v == *u);
    // One chain the start of the other: b, a against b, a, z.
    CiUpdate w(nullptr, 0, nullptr, nullptr);
    // "z" is added first and so ends up last. A comparison that stopped at the end of the shorter
    // chain would call these equal, and either operand can be the shorter one.
    w.add(new Ci("6", "z", nullptr, nullptr));
    w.add(new Ci("9", "a", "x", attrs("va")));
    w.add(new Ci("8", "b", nullptr, nullptr));
    EXPECT_FALSE(*u == w);
    EXPECT_FALSE(w == *u);
}

TEST_F(CiTest, CopiesShareNothing) {
    auto u = sample();
    CiUpdate copy(*u);
    EXPECT_TRUE(copy == *u);
    EXPECT_EQ(copy._number, 3);
    EXPECT_STREQ(copy._text1, "source");
    EXPECT_NE(copy._text1, u->_text1);
    EXPECT_STREQ(copy._text4, "when");
    EXPECT_EQ(chain(copy), (std::vector<std::string>{"b", "a"}));
    // EXPECT_NE compares addresses here, EXPECT_STREQ characters. The loop ends with the shorter
    // chain, so it is the chain() check above that proves the lengths.
    for (auto *e = copy._changes, *f = u->_changes; e && f; e = e->_next, f = f->_next) {
        EXPECT_NE(e, f);
        EXPECT_NE(e->_ci, f->_ci);
        EXPECT_NE(e->_ci->_text1, f->_ci->_text1);
        EXPECT_STREQ(e->_ci->_text1, f->_ci->_text1);
        // Record "b" has null attributes in both updates, where the addresses would be equal.
        if (f->_ci->_attributes) {
            EXPECT_NE(e->_ci->_attributes, f->_ci->_attributes);
        }
    }
    // With the original destroyed, anything the copy still shared would be dangling when chain()
    // reads it.
    u.reset();
    EXPECT_EQ(chain(copy), (std::vector<std::string>{"b", "a"}));
}

TEST_F(CiTest, UpdateHeldInAValueTravelsAsItsOwnId) {
    auto u = sample();
    // Encoded while u still owns the update; release() below hands it to the value and leaves u
    // null.
    std::string record = encode(kIdCiUpdate, u.get());
    EXPECT_EQ(u->getObjectID(), 4882);
    Ci fresh(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(fresh.getObjectID(), 4881);
    // Neither record has a text form of its own.
    EXPECT_EQ(text(fresh), "<NULL>");
    EXPECT_EQ(text(*u), "<NULL>");
    Any held(Any::Held{}, u.release());
    std::string bytes = encode(kIdAny, &held);
    // Field 1 of the value carries the object's id, and field 2 the same bytes the update has when
    // encoded alone.
    EXPECT_NE(bytes.find(field(1, int32Value(4882))), std::string::npos);
    EXPECT_NE(bytes.find(field(2, record)), std::string::npos);
    std::unique_ptr<Translatable> back(decode(kIdAny, bytes));
    ASSERT_NE(back, nullptr);
    Translatable* object = nullptr;
    ASSERT_TRUE(static_cast<Any*>(back.get())->getObject(&object));
    EXPECT_EQ(chain(*static_cast<CiUpdate*>(object)), (std::vector<std::string>{"b", "a"}));
}
