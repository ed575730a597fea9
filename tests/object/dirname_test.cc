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
    void SetUp() override { registerValueXlators(); }
};

std::string text(Translatable& t) {
    char* s = t.toString(nullptr);
    std::string out = s == nullptr ? "<NULL>" : s;
    free(s);
    return out;
}

}  // namespace

TEST_F(DirNameTest, ParsesAndPrints) {
    struct Case {
        const char* text;
        int error;
        const char* printed;  // when parsed
        int entries;
    };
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
        ASSERT_NE(again, nullptr) << printed;
        EXPECT_EQ(text(*again), printed);
        EXPECT_EQ(again->hashValue(), name->hashValue()) << printed;
        EXPECT_EQ(again->isAbsolute(), name->isAbsolute());
        EXPECT_EQ(again->isDoubleSlash(), name->isDoubleSlash());
    }
}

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
    EXPECT_TRUE(x->firstAttribute()->_isExpression);
    EXPECT_STREQ(x->getStringAttributeValue("x"), "e");
    EXPECT_EQ(DirNameEntry::createFromString("", &error), nullptr);
    EXPECT_EQ(error, 4);
}

TEST_F(DirNameTest, TokenLengthLimits) {
    std::string c255(255, 'c'), c256(256, 'c');
    int error = -1;
    std::unique_ptr<DirNameEntry> ok(DirNameEntry::createFromString((c255 + ":").c_str(), &error));
    EXPECT_NE(ok, nullptr);
    EXPECT_EQ(DirNameEntry::createFromString((c256 + ":").c_str(), &error), nullptr);
    EXPECT_EQ(error, 3);
    std::string attr256 = "x=" + std::string(254, 'v');
    EXPECT_EQ(DirNameEntry::createFromString(("a:" + attr256).c_str(), &error), nullptr);
    EXPECT_EQ(error, 3);
    std::string entry256 = "a:x=" + std::string(252, 'v');
    EXPECT_EQ(DirName::createFromString(entry256.c_str(), &error), nullptr);
    EXPECT_EQ(error, 3);
    std::unique_ptr<DirName> entry255(
        DirName::createFromString(entry256.substr(1).c_str(), &error));
    EXPECT_NE(entry255, nullptr);
    EXPECT_EQ(error, 0);
}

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
    EXPECT_STREQ(three.getAttributeName(2), "c");
    EXPECT_EQ(three.getAttributeValue(3), nullptr);
    // Only strings of subtype 1 print their text.
    EXPECT_EQ(text(three), "c:a=\"1\",b=\"null\",c=<x.y>");
}

TEST_F(DirNameTest, Hashes) {
    DirNameEntry e("a");
    EXPECT_EQ(e.hashValue(), 177670u);  // djb2 of the class
    e.setAttribute("x", "1");
    unsigned long expected = 177693ul * 33 + 177670ul * 59 + Any("1").hashValue();
    EXPECT_EQ(e.hashValue(), expected);
    DirName n;
    n.append(new DirNameEntry("a"));
    n.append(new DirNameEntry("a"));
    EXPECT_EQ(n.hashValue(), 177670ul * 33 + 177670ul);
    EXPECT_EQ(DirName().hashValue(), 0u);
}

TEST_F(DirNameTest, GetAndPrepend) {
    DirName n;
    n.append(new DirNameEntry("b"));
    n.prepend(new DirNameEntry("a"));
    EXPECT_STREQ(n.get(0)->getClassName(), "a");
    EXPECT_STREQ(n.get(1)->getClassName(), "b");
    EXPECT_EQ(n.get(2), nullptr);
    EXPECT_EQ(n.get(-1), nullptr);
    DirName copy(n);
    EXPECT_EQ(text(copy), "a:/b:");
    EXPECT_NE(copy.get(0), n.get(0));
}

TEST_F(DirNameTest, EncodingRoundTrip) {
    std::unique_ptr<DirName> name(
        DirName::createFromString("//A:name=\"one\"/<B>:name=two,kind=<x.k>", nullptr));
    ASSERT_NE(name, nullptr);
    std::string bytes = encode(1007, name.get());
    std::string head = object(1007, field(1, int32Value(0)) + field(2, int32Value(1)));
    EXPECT_EQ(toHex(bytes.substr(0, head.size() - 1)), toHex(head.substr(0, head.size() - 1)));
    std::unique_ptr<Translatable> back(decode(1007, bytes));
    ASSERT_NE(back, nullptr);
    auto* b = static_cast<DirName*>(back.get());
    EXPECT_EQ(text(*b), text(*name));
    EXPECT_EQ(b->size(), 2);
    EXPECT_EQ(b->get(1)->getAttributeCount(), 2);
    EXPECT_TRUE(b->get(1)->isClassExpression());
    EXPECT_EQ(b->hashValue(), name->hashValue());
    EXPECT_TRUE(*b->get(1) == *name->get(1));
}

TEST_F(DirNameTest, TruncatedEncodingFails) {
    std::unique_ptr<DirName> name(DirName::createFromString("/a:x=1/b:y=2", nullptr));
    std::string bytes = encode(1007, name.get());
    for (size_t n = 0; n < bytes.size(); n++) {
        std::unique_ptr<Translatable> back(decode(1007, bytes.substr(0, n)));
        EXPECT_EQ(back, nullptr) << n;
    }
}
