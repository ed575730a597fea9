/*
 * Checks directory names: slash-separated entries, each a class with attributes, parsed from text,
 * printed, hashed, compared and encoded. Much of it works by round trip: a text is parsed, printed
 * and parsed again, or encoded, decoded and encoded again, and the two ends must agree. A name and
 * a lone entry have separate parsers that treat quotes differently, so each gets its own table of
 * cases. The byte layouts are also built by hand, which keeps encoder and decoder from merely
 * agreeing with each other.
 */
#include "object/dirname.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "object/any.h"
#include "object/dirnameentry.h"
#include "tests/object/codec_util.h"

using namespace testutil;

namespace {

class DirNameTest : public ::testing::Test {
  protected:
    // Only the encoding tests depend on the translators, but registration runs before each test in
    // the fixture and so must tolerate repeats.
    void SetUp() override { registerValueXlators(); }
};

}  // namespace

// In these cases error 1 is an unclosed quote, 4 an entry that is empty or lacks its ":", 5 an
// attribute that is empty or lacks its "=", and 8 an unclosed "<". One trailing "/" or "," is
// dropped, while a second one in a row makes an empty piece and fails.
TEST_F(DirNameTest, ParsesAndPrints) {
    struct Case {
        const char* text;
        int error;
        const char* printed;  // when parsed
        int entries;
    };
    // In a full name the quotes are gone before the entry is split at commas: a:x="1,2" becomes
    // a:x=1,2, and the piece "2" has no "=", hence error 5.
    Case cases[] = {
        {"", 0, "", 0},
        {"/", 0, "/", 0},
        {"//", 0, "//", 0},
        {"/a:x=1/b:", 0, "/a:x=\"1\"/b:", 2},
        {"//h:name=web1/", 0, "//h:name=\"web1\"", 1},
        {"a:x=\"1/2\"", 0, "a:x=\"1/2\"", 1},
        {"B:name=web1,kind=<x.k>", 0, "B:name=\"web1\",kind=<x.k>", 1},
        {"<c>:x=<e>", 0, "c:x=<e>", 1},
        {"/A:name=\"one\"/B:name=\"two\",kind=\"x\"", 0,
         "/A:name=\"one\"/B:name=\"two\",kind=\"x\"", 2},
        {"a:x=1,", 0, "a:x=\"1\"", 1},
        {"a:x=", 0, "a:x=\"\"", 1},
        {"a:x=a=b", 0, "a:x=\"a=b\"", 1},
        {"a://b:", 4, nullptr, 0},
        {"a", 4, nullptr, 0},
        {"a:x", 5, nullptr, 0},
        {"a:x=1,,y=2", 5, nullptr, 0},
        {"a:x=\"1,2\"", 5, nullptr, 0},  // quotes in a full name protect "/" only
        {"<c:", 8, nullptr, 0},
        {"a:x=<e", 8, nullptr, 0},
        {"a:x=<", 8, nullptr, 0},
        {"\"a:x=1", 1, nullptr, 0},
        {"///", 4, nullptr, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that a successful parse has to store 0 itself.
        int error = -1;
        std::unique_ptr<DirName> name(DirName::createFromString(c.text, &error));
        EXPECT_EQ(error, c.error) << c.text;
        if (c.error != 0) {
            EXPECT_EQ(name, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(name, nullptr) << c.text;
        EXPECT_EQ(name->size(), c.entries) << c.text;
        std::string printed = text(*name);
        EXPECT_EQ(printed, c.printed) << c.text;
        // The printed form parses back to the same name.
        std::unique_ptr<DirName> again(DirName::createFromString(printed.c_str(), nullptr));
        // Entries are not compared here. "<c>:x=<e>" prints its class without brackets, so the
        // second parse sees a plain class; the equal hashes show that this flag takes no part in
        // hashing.
        ASSERT_NE(again, nullptr) << printed;
        EXPECT_EQ(text(*again), printed);
        EXPECT_EQ(again->hashValue(), name->hashValue()) << printed;
        EXPECT_EQ(again->isAbsolute(), name->isAbsolute());
        EXPECT_EQ(again->isDoubleSlash(), name->isDoubleSlash());
    }
}

// The two flags exclude each other: "//" is not absolute as well. The error pointer may be null
// when the caller only needs the name.
TEST_F(DirNameTest, Flags) {
    std::unique_ptr<DirName> abs(DirName::createFromString("/", nullptr));
    EXPECT_TRUE(abs->isAbsolute());
    EXPECT_FALSE(abs->isDoubleSlash());
    std::unique_ptr<DirName> dbl(DirName::createFromString("//", nullptr));
    EXPECT_FALSE(dbl->isAbsolute());
    EXPECT_TRUE(dbl->isDoubleSlash());
    std::unique_ptr<DirName> rel(DirName::createFromString("", nullptr));
    EXPECT_FALSE(rel->isAbsolute());
    EXPECT_FALSE(rel->isDoubleSlash());
}

// Unlike the parser of full names, this one lets quotes protect a comma, so "1,2" stays one value.
TEST_F(DirNameTest, EntryAloneTakesQuotedComma) {
    int error = -1;
    std::unique_ptr<DirNameEntry> e(DirNameEntry::createFromString("a:x=\"1,2\"", &error));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_STREQ(e->getStringAttributeValue("x"), "1,2");
    std::unique_ptr<DirNameEntry> x(DirNameEntry::createFromString("<c>:x=<e>", &error));
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(x->getClassName(), "c");
    EXPECT_TRUE(x->isClassExpression());
    // The brackets set the expression flag and are not part of the stored class or value.
    EXPECT_TRUE(x->firstAttribute()->_isExpression);
    EXPECT_STREQ(x->getStringAttributeValue("x"), "e");
    // An empty text is an error for an entry, although an empty full name parses to zero entries.
    EXPECT_EQ(DirNameEntry::createFromString("", &error), nullptr);
    EXPECT_EQ(error, 4);
}

// The limit is 255 characters for each token. Class and colon together make 256 here and still
// parse, so the lone entry as a whole is not held to that limit.
TEST_F(DirNameTest, TokenLengthLimits) {
    std::string c255(255, 'c'), c256(256, 'c');
    int error = -1;
    std::unique_ptr<DirNameEntry> ok(DirNameEntry::createFromString((c255 + ":").c_str(), &error));
    EXPECT_NE(ok, nullptr);
    EXPECT_EQ(DirNameEntry::createFromString((c256 + ":").c_str(), &error), nullptr);
    EXPECT_EQ(error, 3);
    // Name, "=" and value count as one token: 2 + 254 = 256 is one too many, though the value
    // alone would fit.
    std::string attr256 = "x=" + std::string(254, 'v');
    EXPECT_EQ(DirNameEntry::createFromString(("a:" + attr256).c_str(), &error), nullptr);
    EXPECT_EQ(error, 3);
    // A full name also limits each entry as a whole. This one has 4 + 252 = 256 characters, while
    // its attribute, with 254, is within the limit.
    std::string entry256 = "a:x=" + std::string(252, 'v');
    EXPECT_EQ(DirName::createFromString(entry256.c_str(), &error), nullptr);
    EXPECT_EQ(error, 3);
    // Dropping the leading "a" leaves 255 characters and an empty class name, which the parser
    // accepts.
    std::unique_ptr<DirName> entry255(
        DirName::createFromString(entry256.substr(1).c_str(), &error));
    EXPECT_NE(entry255, nullptr);
    EXPECT_EQ(error, 0);
}

// The left entry asks whether its class and each of its attributes are found in the right one;
// extra attributes on the right are ignored. Testing for the same set of attributes therefore
// takes both directions.
TEST_F(DirNameTest, EntryEqualityIsOneSided) {
    DirNameEntry small("c", "x", "1");
    DirNameEntry big("c", "x", "1", "y", "2");
    EXPECT_TRUE(small == big);
    EXPECT_FALSE(big == small);
    DirNameEntry other("d", "x", "1");
    EXPECT_FALSE(small == other);
    DirNameEntry typed("c");
    typed.setAttribute("x", 1);
    EXPECT_FALSE(small == typed);  // a string and an int32 differ
    EXPECT_EQ(big.getAttributeCount(), 2);
    DirNameEntry three("c");
    three.setAttribute("a", "1");
    three.setAttribute("b", 2.5);
    three.setAttributeExpression("c", "x.y");
    EXPECT_EQ(three.getAttributeCount(), 3);
    // Attributes keep the order in which they were set, and an index past the last one gives null.
    EXPECT_STREQ(three.getAttributeName(2), "c");
    EXPECT_EQ(three.getAttributeValue(3), nullptr);
    // Only strings of subtype 1 print their text.
    EXPECT_EQ(text(three), "c:a=\"1\",b=\"null\",c=<x.y>");
}

TEST_F(DirNameTest, Hashes) {
    DirNameEntry e("a");
    // djb2 starts at 5381 and takes hash * 33 + character: 5381 * 33 + 97 = 177670 for "a".
    EXPECT_EQ(e.hashValue(), 177670u);  // djb2 of the class
    e.setAttribute("x", "1");
    // 177693 is the same hash for "x" (5381 * 33 + 120). The attribute name's hash is weighted by
    // 33, the class's by 59, and the value's is added as it is. Changing a weight changes the hash
    // of entries that have attributes.
    unsigned long expected = 177693ul * 33 + 177670ul * 59 + Any("1").hashValue();
    EXPECT_EQ(e.hashValue(), expected);
    DirName n;
    n.append(new DirNameEntry("a"));
    n.append(new DirNameEntry("a"));
    // The first entry's hash is multiplied by 33 before the second is added, so the order of
    // entries matters. A name without entries hashes to 0.
    EXPECT_EQ(n.hashValue(), 177670ul * 33 + 177670ul);
    EXPECT_EQ(DirName().hashValue(), 0u);
}

TEST_F(DirNameTest, GetAndPrepend) {
    DirName n;
    n.append(new DirNameEntry("b"));
    n.prepend(new DirNameEntry("a"));
    EXPECT_STREQ(n.get(0)->getClassName(), "a");
    EXPECT_STREQ(n.get(1)->getClassName(), "b");
    // An index outside the name gives null at both ends, so callers can step through until null.
    EXPECT_EQ(n.get(2), nullptr);
    EXPECT_EQ(n.get(-1), nullptr);
    DirName copy(n);
    EXPECT_EQ(text(copy), "a:/b:");
    // Different addresses show that the copy has its own entries.
    EXPECT_NE(copy.get(0), n.get(0));
}

TEST_F(DirNameTest, EncodingRoundTrip) {
    std::unique_ptr<DirName> name(
        DirName::createFromString("//A:name=\"one\"/<B>:name=two,kind=<x.k>", nullptr));
    ASSERT_NE(name, nullptr);
    std::string bytes = encode(1007, name.get());
    // Hand-built start of the encoding with both flags, absolute 0 and double slash 1. It ends in
    // the one-byte closing tag, where the real encoding goes on with field 3, so the comparison
    // leaves out that last byte: 19 of 20 are compared.
    std::string head = object(1007, field(1, int32Value(0)) + field(2, int32Value(1)));
    EXPECT_EQ(toHex(bytes.substr(0, head.size() - 1)), toHex(head.substr(0, head.size() - 1)));
    std::unique_ptr<Translatable> back(decode(1007, bytes));
    ASSERT_NE(back, nullptr);
    auto* b = static_cast<DirName*>(back.get());
    EXPECT_EQ(text(*b), text(*name));
    EXPECT_EQ(b->size(), 2);
    EXPECT_EQ(b->get(1)->getAttributeCount(), 2);
    // The class's expression flag survives encoding, while the printed form loses it.
    EXPECT_TRUE(b->get(1)->isClassExpression());
    EXPECT_EQ(b->hashValue(), name->hashValue());
    EXPECT_TRUE(*b->get(1) == *name->get(1));
}

TEST_F(DirNameTest, TruncatedEncodingFails) {
    std::unique_ptr<DirName> name(DirName::createFromString("/a:x=1/b:y=2", nullptr));
    std::string bytes = encode(1007, name.get());
    // Tries each proper prefix, from no bytes at all to all but the last, so a cut inside a tag, a
    // length, a text or a container has to be refused.
    for (size_t n = 0; n < bytes.size(); n++) {
        std::unique_ptr<Translatable> back(decode(1007, bytes.substr(0, n)));
        EXPECT_EQ(back, nullptr) << n;
    }
}

TEST_F(DirNameTest, TrickyQuotingRoundTrips) {
    // Quotes in a full name protect "/" only and are dropped; the printed form
    // quotes every plain value, so these parse back to the same name.
    struct Case {
        const char* text;
        const char* printed;
        int entries;
    };
    // In the first case the quotes hide the "/", leaving one entry a:x=1/b:y=2. Its class ends at
    // the first ":" and its attribute name at the first "=", so the value is 1/b:y=2. Empty pairs
    // of quotes vanish, which turns x=""""1 into the value 1.
    Case cases[] = {
        {"\"a:x=1/b:y=2\"", "a:x=\"1/b:y=2\"", 1},
        {"a:x=ab\"/\"cd", "a:x=\"ab/cd\"", 1},
        {"a:\"x\"=\"\"", "a:x=\"\"", 1},
        {"a:x=\"y=z\"", "a:x=\"y=z\"", 1},
        {"/a:x=\"h:80\"/b:y=\"/\"", "/a:x=\"h:80\"/b:y=\"/\"", 2},
        {"a:x=\"\"\"\"1", "a:x=\"1\"", 1},
        {"//\"h\":name=\"//x//\"/", "//h:name=\"//x//\"", 1},
    };
    for (const Case& c : cases) {
        int error = -1;
        std::unique_ptr<DirName> name(DirName::createFromString(c.text, &error));
        ASSERT_NE(name, nullptr) << c.text;
        EXPECT_EQ(error, 0) << c.text;
        EXPECT_EQ(name->size(), c.entries) << c.text;
        std::string printed = text(*name);
        EXPECT_EQ(printed, c.printed) << c.text;
        std::unique_ptr<DirName> again(DirName::createFromString(printed.c_str(), &error));
        ASSERT_NE(again, nullptr) << printed;
        EXPECT_EQ(text(*again), printed);
        EXPECT_EQ(again->hashValue(), name->hashValue()) << printed;
        // Both directions are needed, since equality ignores attributes that only the right side
        // has.
        for (int i = 0; i < name->size(); i++) {
            EXPECT_TRUE(*again->get(i) == *name->get(i)) << printed;
            EXPECT_TRUE(*name->get(i) == *again->get(i)) << printed;
        }
    }
}

TEST_F(DirNameTest, EntryQuotingAndUnescapedPrinting) {
    // An entry parsed alone keeps quoted "," and ":"; nothing is escaped when
    // printing, so a class holding ":" or "/" prints as it is (peers rely on it).
    struct Case {
        const char* text;
        const char* className;
        const char* attribute;  // name of the first attribute, or null
        const char* value;      // its text
        bool expression;
        const char* printed;
        // False for "a:b": it prints as a:b:x="1", and without the quotes the class read back ends
        // at the first colon. "a/b" survives because a lone entry is not split at "/".
        bool roundTrips;  // the printed text parses back to an equal entry
    };
    // Quotes protect "," and ":" but not "=": "x=1" in quotes is still split into name and value.
    // They are removed before brackets are looked at, so "<e>" in quotes becomes an expression and
    // "<c" an unclosed one.
    Case cases[] = {
        {"a:x=\"1,2\",y=3", "a", "x", "1,2", false, "a:x=\"1,2\",y=\"3\"", true},
        {"a:\"x=1\"", "a", "x", "1", false, "a:x=\"1\"", true},
        {"a:x=\"=\",y==", "a", "x", "=", false, "a:x=\"=\",y=\"=\"", true},
        {"a:x=\"1:2\"", "a", "x", "1:2", false, "a:x=\"1:2\"", true},
        {"a:x=\"<e>\"", "a", "x", "e", true, "a:x=<e>", true},  // quotes dropped first
        {"\"a:b\":x=1", "a:b", "x", "1", false, "a:b:x=\"1\"", false},
        {"\"a/b\":", "a/b", nullptr, nullptr, false, "a/b:", true},
        {"\"<c\":x=1", nullptr, nullptr, nullptr, false, nullptr, false},  // fails with 8
    };
    for (const Case& c : cases) {
        int error = -1;
        std::unique_ptr<DirNameEntry> e(DirNameEntry::createFromString(c.text, &error));
        // A null class name marks a case that must fail.
        if (c.className == nullptr) {
            EXPECT_EQ(e, nullptr) << c.text;
            EXPECT_EQ(error, 8) << c.text;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(error, 0) << c.text;
        EXPECT_STREQ(e->getClassName(), c.className) << c.text;
        if (c.attribute != nullptr) {
            EXPECT_STREQ(e->getAttributeName(0), c.attribute) << c.text;
            EXPECT_STREQ(e->getStringAttributeValue(c.attribute), c.value) << c.text;
            EXPECT_EQ(e->firstAttribute()->_isExpression, c.expression) << c.text;
        } else {
            EXPECT_EQ(e->getAttributeCount(), 0) << c.text;
        }
        std::string printed = text(*e);
        EXPECT_EQ(printed, c.printed) << c.text;
        std::unique_ptr<DirNameEntry> again(
            DirNameEntry::createFromString(printed.c_str(), nullptr));
        ASSERT_NE(again, nullptr) << printed;
        // Equality in both directions plus the hash, so that a difference on either side counts.
        bool same = *again == *e && *e == *again && again->hashValue() == e->hashValue();
        EXPECT_EQ(same, c.roundTrips) << printed;
    }
}

TEST_F(DirNameTest, ByteExactEncoding) {
    // An empty text still yields five bytes, its tag and a zero length, so anyValue keeps field 2
    // and "y=" is sent as an empty string rather than as no value.
    auto any = [](const char* s) { return anyValue(Any::kString, str(s), Any::kMtsString); };
    auto attr = [&](const char* name, int expression, const char* value) {
        return object(
            1005, field(1, str(name)) + field(2, int32Value(expression)) + field(3, any(value)));
    };
    // Field 3 is present even without attributes, as an empty container; the "b:" case relies on
    // that.
    auto entry = [](const char* cls, int expression, const std::string& attrs) {
        return object(1004, field(1, str(cls)) + field(2, int32Value(expression)) +
                                field(3, container(1006, attrs)));
    };
    auto name = [](int absolute, int doubleSlash, const std::string& entries) {
        return object(1007, field(1, int32Value(absolute)) + field(2, int32Value(doubleSlash)) +
                                field(3, container(1009, entries)));
    };
    // Entries do not stand directly in the container: each is wrapped in an object 1008 whose
    // field 1 holds it.
    auto node = [](const std::string& e) { return object(1008, field(1, e)); };
    struct Case {
        const char* text;
        std::string bytes;
    };
    Case cases[] = {
        {"", name(0, 0, "")},
        {"/", name(1, 0, "")},
        {"/a:x=1/b:", name(1, 0, node(entry("a", 0, attr("x", 0, "1"))) + node(entry("b", 0, "")))},
        {"//<c>:x=<e>,y=", name(0, 1, node(entry("c", 1, attr("x", 1, "e") + attr("y", 0, ""))))},
    };
    for (const Case& c : cases) {
        std::unique_ptr<DirName> n(DirName::createFromString(c.text, nullptr));
        ASSERT_NE(n, nullptr) << c.text;
        EXPECT_EQ(toHex(encode(1007, n.get())), toHex(c.bytes)) << c.text;
        // Decodes the hand-built bytes, not the encoder's output, so each direction is held to the
        // layout by itself.
        std::unique_ptr<Translatable> back(decode(1007, c.bytes));
        ASSERT_NE(back, nullptr) << c.text;
        auto* b = static_cast<DirName*>(back.get());
        EXPECT_EQ(text(*b), text(*n)) << c.text;
        EXPECT_EQ(b->size(), n->size()) << c.text;
        EXPECT_EQ(toHex(encode(1007, b)), toHex(c.bytes)) << c.text;
    }
}

TEST_F(DirNameTest, DecodedNullPiecesAreSafe) {
    // A peer may send a null entry, a null value or a null class; the name
    // prints, hashes, copies and compares without them.
    std::string nullClass = object(
        1004, field(1, nullString()) + field(2, int32Value(0)) + field(3, container(1006, "")));
    // The attribute is present with a name, but a null object stands where its value belongs.
    std::string nullValue = object(
        1004,
        field(1, str("a")) + field(2, int32Value(0)) +
            field(3, container(1006, object(1005, field(1, str("x")) + field(2, int32Value(0)) +
                                                      field(3, nullObject())))));
    // Four elements go in and three entries come out. The wrapper with a null entry keeps its
    // place at index 0 and prints as "null", while the null object in place of a wrapper leaves
    // nothing. The null class therefore ends up at index 1 and the null value at index 2.
    std::string bytes = object(
        1007, field(1, int32Value(0)) + field(2, int32Value(0)) +
                  field(3, container(1009, object(1008, field(1, nullObject())) + nullObject() +
                                               object(1008, field(1, nullClass)) +
                                               object(1008, field(1, nullValue)))));
    std::unique_ptr<Translatable> back(decode(1007, bytes));
    ASSERT_NE(back, nullptr);
    auto* n = static_cast<DirName*>(back.get());
    EXPECT_EQ(n->size(), 3);
    EXPECT_EQ(text(*n), "null/:/a:x=\"null\"");
    DirName copy(*n);
    EXPECT_EQ(copy.hashValue(), n->hashValue());
    EXPECT_EQ(copy.get(2)->getAttributeCount(), 1);
    // The attribute is still counted after copying, but reading its text gives null, so a null
    // result does not prove that the attribute is absent.
    EXPECT_EQ(copy.get(2)->getStringAttributeValue("x"), nullptr);
    // Two null classes compare as equal, and a null class differs from "a".
    EXPECT_TRUE(*copy.get(1) == *n->get(1));
    EXPECT_TRUE(*copy.get(2) == *n->get(2));
    EXPECT_FALSE(*n->get(1) == *n->get(2));
}
