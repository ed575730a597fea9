/*
 * Checks Attributes, a set of named values with display hints that lists its newest entry first
 * and may hold one name several times. The tests cover which calls replace and which add, who owns
 * a value, what a lookup finds among duplicates, and the conversions to text, URL query and
 * encoded bytes. Order matters throughout: encoding and decoding keep it, while copying reverses
 * it, which changes which of two duplicates a lookup finds.
 */
#include "object/attributes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "object/any.h"
#include "tests/object/codec_util.h"

using namespace testutil;

namespace {

class AttributesTest : public ::testing::Test {
  protected:
    void SetUp() override { registerValueXlators(); }
};

// Copies the names out of the null-terminated array before handing it back to freeKeys. The order
// is the set's own, and a repeated name appears once for each entry.
std::vector<std::string> keys(const Attributes& a) {
    std::vector<std::string> out;
    char** k = a.getKeys();
    for (char** p = k; *p != nullptr; p++) out.push_back(*p);
    a.freeKeys(k);
    return out;
}

// Maps a null query to a visible marker, so that no query can be told from an empty one. The
// string is released with free, which accepts null.
std::string query(const Attributes& a) {
    char* q = a.toHTTPQuery();
    std::string out = q == nullptr ? "<NULL>" : q;
    free(q);
    return out;
}

}  // namespace

TEST_F(AttributesTest, TypedSetterReplacesAndKeepsTheHint) {
    Attributes a;
    a.setAttribute("a", 1, 7);
    // The value becomes 2, but the hint stays 7: the 9 passed here is ignored because the name
    // already exists.
    a.setAttribute("a", 2, 9);
    EXPECT_EQ(a.size(), 1);
    EXPECT_EQ(a.getAttribute("a")->getInt32(), 2);
    EXPECT_EQ(a.getDisplayHint("a"), 7);
    a.setAttribute("a", 2.5, 0);  // another kind replaces too
    EXPECT_EQ(a.getAttribute("a")->getType(), Any::kDouble);
}

TEST_F(AttributesTest, StringSetterAlwaysAdds) {
    Attributes a;
    a.setAttribute("a", "x", 0);
    // Unlike the numeric overloads, the string overload adds a second entry, and lookups then
    // return the newer "y".
    a.setAttribute("a", "y", 0);
    EXPECT_EQ(a.size(), 2);
    EXPECT_STREQ(a.getAttribute("a")->getString(), "y");
    EXPECT_EQ(keys(a), (std::vector<std::string>{"a", "a"}));
}

TEST_F(AttributesTest, AddOrSetKeepsTheOldHint) {
    Attributes a;
    a.addOrSetAttribute("n", new Any(1), 5);
    // The value is replaced while hint 5 stays. A hint passed to this call counts only when the
    // name is new, as for "m" below; an unknown name reports hint 0.
    a.addOrSetAttribute("n", new Any(2), 8);
    EXPECT_EQ(a.size(), 1);
    EXPECT_EQ(a.getDisplayHint("n"), 5);
    a.addOrSetAttribute("m", new Any(3), 8);
    EXPECT_EQ(a.getDisplayHint("m"), 8);
    EXPECT_EQ(a.getDisplayHint("none"), 0);
}

TEST_F(AttributesTest, ValueNotOwnedOutlivesTheSet) {
    Any* shared = new Any(42);
    {
        Attributes a;
        // The set stores this very pointer but does not delete it, so the value must survive the
        // end of the scope.
        a.setAttributeDontFree("v", shared, 0);
        EXPECT_EQ(a.getAttribute("v"), shared);
    }
    EXPECT_EQ(shared->getInt32(), 42);
    {
        Attributes a;
        a.setAttributeDontFree("v", shared, 0);
        a.setAttribute("v", 1, 0);  // replacing forgets it, too
        EXPECT_EQ(a.getAttribute("v")->getInt32(), 1);
    }
    EXPECT_EQ(shared->getInt32(), 42);
    // The test has owned the value all along and frees it here.
    delete shared;
}

TEST_F(AttributesTest, CopyListsTheOldestFirst) {
    Attributes a;
    a.setAttribute("a", 1, 0);
    a.setAttribute("b", 2, 3);
    // Copying walks the source from newest to oldest and ends up with the reverse order: a lists
    // b, a and the copy lists a, b.
    Attributes copy(a);
    EXPECT_EQ(keys(a), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(keys(copy), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(copy.getDisplayHint("b"), 3);
    // Values are duplicated, not shared, and equality below does not depend on the order.
    EXPECT_NE(copy.getAttribute("a"), a.getAttribute("a"));
    EXPECT_TRUE(copy == a);
}

TEST_F(AttributesTest, Lookups) {
    Attributes a;
    EXPECT_EQ(a.getAttribute("x"), nullptr);
    // For a missing name this returns an undefined Any that the caller must free, instead of null.
    std::unique_ptr<Any> u(a.getAttributeOrUndefined("x"));
    EXPECT_EQ(u->getType(), Any::kUndefined);
    a.setAttribute("s", "old", 0);
    a.setAttribute("s", 5, 0);  // replaces the newest: the string is gone
    EXPECT_EQ(a.getStringAttribute("s"), nullptr);
    a.setAttribute("t", "text", 0);
    // Adds a newer "t" without touching the string, so two entries share the name.
    a.addAttribute("t", new Any(3), 0);
    EXPECT_STREQ(a.getStringAttribute("t"), "text");  // passes over the number
    a.addAttribute("t", nullptr, 0);
    EXPECT_EQ(a.getStringAttribute("t"), nullptr);  // no value ends the walk
    Attributes empty;
    EXPECT_EQ(keys(empty), std::vector<std::string>{});
}

TEST_F(AttributesTest, TextForm) {
    Attributes a;
    EXPECT_EQ(text(a), "{  }");
    a.setAttribute("s", "x", 0);
    Any* n = new Any("5");
    // A string with its own type also prints an "n_mts" entry after the value; the plain string
    // "s" prints none.
    n->setMtsType(6);
    a.addAttribute("n", n, 0);
    EXPECT_EQ(text(a), "{ \"n\" : \"5\", \"n_mts\" : 6, \"s\" : \"x\" }");
    Attributes b;
    b.addAttribute("v", nullptr, 0);
    // Typed as a date, 12 is read as milliseconds since 1970, which gives 00:00:00.012, printed
    // without quotes. An attribute with no value prints null.
    Any* d = new Any(12LL);
    d->setMtsType(Any::kMtsDate);
    b.addAttribute("d", d, 0);
    EXPECT_EQ(text(b), "{ \"d\" : 1970-01-01T00:00:00.012Z, \"d_mts\" : 13, \"v\" : null }");
}

TEST_F(AttributesTest, Equality) {
    Attributes a, b;
    EXPECT_TRUE(a == b);
    a.setAttribute("x", 1, 0);
    EXPECT_FALSE(a == b);
    b.setAttribute("x", 1, 0);
    EXPECT_TRUE(a == b);
    b.setAttribute("x", 1, 0);
    Attributes c;
    c.setAttribute("x", 1, 2);  // hints must agree
    EXPECT_FALSE(a == c);
    // Two attributes of one name with different values equal no set, not even itself.
    Attributes d;
    d.setAttribute("y", "1", 0);
    d.setAttribute("y", "2", 0);
    EXPECT_FALSE(d == d);
}

TEST_F(AttributesTest, UrlQuery) {
    Attributes a;
    EXPECT_EQ(query(a), "<NULL>");
    a.setAttribute("x y", "a b", 0);
    // A space turns into a plus sign in names and values alike.
    EXPECT_EQ(query(a), "x+y=a+b");
    a.setAttribute("n", 3, 0);
    a.addAttribute("z", new Any(), 0);
    a.setAttribute("e", "&=", 0);
    // Newest first again. The undefined value leaves "z=" with nothing after it, and "&=" is
    // escaped as %26%3d with lower-case hex digits.
    EXPECT_EQ(query(a), "e=%26%3d&z=&n=3&x+y=a+b");
}

TEST_F(AttributesTest, FromUrl) {
    struct Case {
        const char* url;
        const char* expected;  // the set's text, or null for no set
    };
    // An item without an equals sign yields no set at all, even after a good one. Only the first
    // equals sign splits, so "a=1=2" gives the value "1=2". The empty item in "&&" is skipped, and
    // "%20" stays undecoded. The first name is expected with its question mark.
    Case cases[] = {
        {"host/path", nullptr},
        {"p?a", nullptr},
        {"p?a=1&b", nullptr},
        {"p?a=1=2", "{ \"?a\" : \"1=2\" }"},
        {"x?a=1&b=2", "{ \"b\" : \"2\", \"?a\" : \"1\" }"},
        {"x?a=1&&b=%20", "{ \"b\" : \"%20\", \"?a\" : \"1\" }"},
        {"x?", nullptr},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Attributes> a(Attributes::fromURL(c.url));
        if (c.expected == nullptr) {
            EXPECT_EQ(a, nullptr) << c.url;
        } else {
            ASSERT_NE(a, nullptr) << c.url;
            EXPECT_EQ(text(*a), c.expected) << c.url;
        }
    }
}

TEST_F(AttributesTest, ScriptAccess) {
    Attributes a;
    a.setAttribute("k", 4, 0);
    Any* r = nullptr;
    // The result belongs to the caller, so it is deleted after use.
    ASSERT_EQ(a.getField(nullptr, &r, "k"), 0);
    EXPECT_EQ(r->getInt32(), 4);
    delete r;
    EXPECT_EQ(a.getField(nullptr, &r, "missing"), 50);
    Any name("k");
    ASSERT_EQ(a.getArrayElement(nullptr, &r, &name), 0);
    delete r;
    // Elements are addressed by name here; an integer index is refused with 24 for reading and for
    // setting.
    Any index(0);
    EXPECT_EQ(a.getArrayElement(nullptr, &r, &index), 24);
    Any* v = new Any(9);
    EXPECT_EQ(a.setArrayElement(nullptr, &index, v), 24);
    // The refused call above did not take v, so it can be offered again; this successful call
    // keeps it.
    ASSERT_EQ(a.setArrayElement(nullptr, &name, v), 0);
    EXPECT_EQ(a.getAttribute("k")->getInt32(), 9);
}

TEST_F(AttributesTest, EncodingKeepsOrderAndHints) {
    Attributes a;
    // Names around the length kept inside an attribute, and a long one.
    a.setAttribute(std::string(23, 'n').c_str(), 1, 4);
    a.setAttribute(std::string(24, 'm').c_str(), 2, 5);
    a.setAttribute(std::string(300, 'l').c_str(), "long", 6);
    a.setAttribute("first", "x", 1);
    a.setAttribute("second", 2LL, 2);
    a.addAttribute("third", nullptr, 3);
    std::string bytes = encode(1001, &a);
    // Newest first: the container starts with the attribute "third".
    std::string head =
        object(1001, "").substr(0, 5) + field(1, "").substr(0, 2) +
        container(1003, "").substr(0, 5) +
        object(1002, field(1, str("third")) + field(2, int32Value(3)) + field(3, nullObject()));
    // Only the start is compared. The substr calls cut the opening bytes off empty encodings, 5 of
    // the object, 2 of the field and 5 of the container, so that "third" with its hint and null
    // value must follow directly.
    EXPECT_EQ(toHex(bytes.substr(0, head.size())), toHex(head));
    std::unique_ptr<Translatable> back(decode(1001, bytes));
    ASSERT_NE(back, nullptr);
    auto* b = static_cast<Attributes*>(back.get());
    // Decoding must keep the sender's order, unlike the copy constructor.
    EXPECT_EQ(keys(*b), keys(a));
    EXPECT_EQ(b->getDisplayHint("second"), 2);
    EXPECT_EQ(b->getAttribute("second")->getInt64(), 2);
    EXPECT_EQ(b->getDisplayHint(std::string(24, 'm').c_str()), 5);
    EXPECT_STREQ(b->getStringAttribute(std::string(300, 'l').c_str()), "long");
    EXPECT_TRUE(*b == a);
    Attributes copy(*b);
    EXPECT_TRUE(copy == a);
}

// Sets short and long enough to be walked or hashed by name: look-ups find
// the newest attribute of a name through additions, replacements, a copy,
// the encoding and a clear, and the size counts duplicates.
TEST_F(AttributesTest, LookupsFindTheNewestOfANameAtEverySize) {
    for (int n : {3, 15, 16, 17, 18, 300}) {
        SCOPED_TRACE(n);
        Attributes a;
        auto name = [](int i) { return "n" + std::to_string(i); };
        // The hint is i % 3, so n0 starts with hint 0 and n1 with hint 1; the checks below rely on
        // both.
        for (int i = 0; i < n; ++i) a.setAttribute(name(i).c_str(), i, i % 3);
        a.addAttribute(name(0).c_str(), new Any(-1), 7);  // newer duplicate
        a.setAttribute(name(1).c_str(), 11, 0);           // replaces, keeps the hint
        // The string replaces the number held by the last name and adds no entry.
        a.addOrSetAttribute(name(n - 1).c_str(), new Any("last"), 0);
        a.setAttribute("late", "x", 4);
        // The n original entries, the second n0 and "late" make n + 2; the two replacements add
        // nothing.
        EXPECT_EQ(a.size(), n + 2);
        // With order 0 the newest n0 is the added duplicate, value -1 and hint 7. With order 1 the
        // list is reversed and the original n0 comes first, value 0 and hint 0.
        auto check = [&](Attributes& s, int order) {
            EXPECT_EQ(s.getAttribute(name(0).c_str())->getInt32(), order == 0 ? -1 : 0);
            EXPECT_EQ(s.getDisplayHint(name(0).c_str()), order == 0 ? 7 : 0);
            EXPECT_EQ(s.getAttribute(name(1).c_str())->getInt32(), 11);
            EXPECT_EQ(s.getDisplayHint(name(1).c_str()), 1);
            EXPECT_STREQ(s.getAttribute(name(n - 1).c_str())->getString(), "last");
            EXPECT_EQ(s.getDisplayHint("late"), 4);
            // The names run from n0 to n(n-1), so this one was never added.
            EXPECT_EQ(s.getAttribute(name(n).c_str()), nullptr);
            EXPECT_EQ(s.size(), n + 2);
        };
        check(a, 0);
        std::unique_ptr<Translatable> back(decode(1001, encode(1001, &a)));
        ASSERT_NE(back, nullptr);
        check(*static_cast<Attributes*>(back.get()), 0);
        // The copy lists the oldest first, so there the older n0 is newest.
        Attributes copy(a);
        check(copy, 1);
        // After a clear no old entry may be found by name, and the set must be usable again.
        a.clear();
        EXPECT_EQ(a.size(), 0);
        EXPECT_EQ(a.getAttribute(name(0).c_str()), nullptr);
        a.setAttribute(name(0).c_str(), 5, 0);
        EXPECT_EQ(a.getAttribute(name(0).c_str())->getInt32(), 5);
        EXPECT_EQ(a.size(), 1);
    }
}
