/*
 * Checks two lists that carry their own cursor, one of directory entries and one of class names:
 * walking, moving contents between lists, indexing from scripts, and encoding to bytes and back.
 * The helpers fill a list and walk it into a vector of strings, which the tests compare with what
 * they appended. A walk ends with the cursor back before the first entry, so a list can be walked
 * again, but a walk begun midway gives only the rest. The encoding tests rely on the translators
 * the fixture registers before each test.
 */
#include "object/enumeration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "tests/object/records_util.h"

using namespace testutil;

namespace {

class EnumerationTest : public ::testing::Test {
  protected:
    void SetUp() override { registerRecordXlators(); }
};

DirNameEntry* entry(const char* value) {
    return new DirNameEntry("Host", "name", value);
}

// The value goes in twice, as the entry's name and as attribute "v", so a test can tell that the
// name and the attributes come from the same entry.
void appendNamed(DirectoryEnumeration& e, const char* value) {
    auto* a = new Attributes();
    a->addAttribute("v", new Any(value), 0);
    e.append(entry(value), a, new Acl("u`o@d/u"));
}

// The cursor walk: the name values in order until next() is false.
std::vector<std::string> walk(DirectoryEnumeration& e) {
    // Starts after the current entry, not at the first one. Each entry met must have a name, since
    // getName() is dereferenced.
    std::vector<std::string> out;
    while (e.next()) out.push_back(e.getName()->getStringAttributeValue("name"));
    return out;
}

std::vector<std::string> walk(ClassEnumeration& e) {
    std::vector<std::string> out;
    while (e.next()) out.push_back(e.getClass() ? e.getClass() : "<NULL>");
    return out;
}

// Asks for the count through the script call instead of getCount(), so tests can compare the two.
// The caller owns the returned value. No value gives -1, which cannot be mistaken for the 0 of an
// empty list.
int sizeOf(DirectoryEnumeration& e) {
    Any* result = nullptr;
    EXPECT_EQ(e.callMemberFn(nullptr, &result, &e, "size", nullptr), 0);
    std::unique_ptr<Any> owned(result);
    return result ? result->getInt32() : -1;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST_F(EnumerationTest, NewEnumerationIsEmpty) {
    DirectoryEnumeration e;
    EXPECT_FALSE(e.next());
    EXPECT_EQ(e.getName(), nullptr);
    EXPECT_EQ(e.getAttributes(), nullptr);
    EXPECT_EQ(e.getAcl(), nullptr);
    EXPECT_EQ(sizeOf(e), 0);
    EXPECT_STREQ(e.getObjectType(), "DirectoryEnumeration");
    EXPECT_EQ(e.getObjectID(), -1);
    // Starts as a non-null pointer that is never dereferenced, so the null check below proves that
    // the failing call itself cleared the result.
    Any* result = reinterpret_cast<Any*>(1);
    EXPECT_EQ(e.callMemberFn(nullptr, &result, &e, "length", nullptr), 21);
    EXPECT_EQ(result, nullptr);
    // Enumerations have no text form of their own.
    EXPECT_EQ(text(e), "<NULL>");
    ClassEnumeration c;
    EXPECT_FALSE(c.next());
    EXPECT_EQ(c.getClass(), nullptr);
}

TEST_F(EnumerationTest, CursorWrapsAroundAfterTheLastEntry) {
    DirectoryEnumeration e;
    for (const char* v : {"a", "b", "c"}) appendNamed(e, v);
    EXPECT_EQ(e.getCount(), 3);
    EXPECT_EQ(walk(e), (Strings{"a", "b", "c"}));
    EXPECT_EQ(e.getName(), nullptr);  // after the end there is no cursor
    // The walk above ended with next() returning false, which put the cursor back before the first
    // entry, so this step lands on "a" again.
    ASSERT_TRUE(e.next());
    EXPECT_STREQ(e.getName()->getStringAttributeValue("name"), "a");
    EXPECT_STREQ(e.getAttributes()->getStringAttribute("v"), "a");
    EXPECT_STREQ(e.getAcl()->getText(), "u`o@d/u");
    // An entry appended while walking is reached later.
    appendNamed(e, "d");
    EXPECT_EQ(walk(e), (Strings{"b", "c", "d"}));

    ClassEnumeration c;
    c.append("x");
    c.append("y");
    EXPECT_EQ(walk(c), (Strings{"x", "y"}));
    EXPECT_EQ(walk(c), (Strings{"x", "y"}));
}

TEST_F(EnumerationTest, TakeContentsMovesEveryEntryAndEmptiesTheOther) {
    DirectoryEnumeration e, other, empty;
    appendNamed(e, "a");
    appendNamed(other, "b");
    appendNamed(other, "c");
    ASSERT_TRUE(other.next());  // its cursor must not walk into e afterwards
    e.takeContents(&other);
    EXPECT_EQ(e.getCount(), 3);
    EXPECT_EQ(sizeOf(e), 3);
    EXPECT_EQ(walk(e), (Strings{"a", "b", "c"}));
    EXPECT_EQ(other.getCount(), 0);
    EXPECT_EQ(sizeOf(other), 0);
    EXPECT_FALSE(other.next());
    EXPECT_EQ(other.getName(), nullptr);
    // The emptied one is usable again and shares nothing.
    appendNamed(other, "z");
    EXPECT_EQ(walk(other), (Strings{"z"}));
    EXPECT_EQ(walk(e), (Strings{"a", "b", "c"}));

    // An empty source, null and the list itself must all change nothing. The append that follows
    // shows that the end of the list is still known, as "d" comes out last.
    e.takeContents(&empty);
    e.takeContents(nullptr);
    e.takeContents(&e);
    EXPECT_EQ(e.getCount(), 3);
    appendNamed(e, "d");
    EXPECT_EQ(walk(e), (Strings{"a", "b", "c", "d"}));
    empty.takeContents(&e);
    EXPECT_EQ(empty.getCount(), 4);
    EXPECT_EQ(walk(empty), (Strings{"a", "b", "c", "d"}));
    EXPECT_EQ(e.getCount(), 0);

    ClassEnumeration c, d;
    c.append("a");
    d.append("b");
    d.append("c");
    ASSERT_TRUE(d.next());  // its cursor must not walk into c afterwards
    c.takeContents(&d);
    EXPECT_EQ(d.getClass(), nullptr);
    EXPECT_FALSE(d.next());
    c.append("d");  // lands after what was taken
    EXPECT_EQ(walk(c), (Strings{"a", "b", "c", "d"}));
    EXPECT_EQ(walk(d), Strings{});
    d.append("e");
    EXPECT_EQ(walk(d), (Strings{"e"}));
}

TEST_F(EnumerationTest, SettingItsOwnBaseNameKeepsIt) {
    DirectoryEnumeration e;
    DirName base;
    base.append(entry("base"));
    e.setBaseName(&base);
    // The argument is the name the enumeration already holds, so the setter must not discard the
    // old name before it has finished with the new one.
    e.setBaseName(e.getBaseName());
    ASSERT_NE(e.getBaseName(), nullptr);
    EXPECT_EQ(text(*const_cast<DirName*>(e.getBaseName())), text(base));
    e.setBaseName(nullptr);
    EXPECT_EQ(e.getBaseName(), nullptr);
}

// Two entries make 0 and 1 the valid indexes. An int32 outside them, such as 2 or -1, gives 56. An
// index of another type gives 24 even if its number would fit, as with the text "0" or the 64-bit
// 0, and so does a null index.
TEST_F(EnumerationTest, ScriptIndexingChecksTheIndex) {
    DirectoryEnumeration e;
    appendNamed(e, "a");
    appendNamed(e, "b");
    struct Case {
        Any* index;
        int status;
    } cases[] = {{new Any(2), 56},
                 {new Any(-1), 56},
                 {new Any("0"), 24},
                 {new Any(0LL), 24},
                 {new Any(1.0), 24}};
    for (const Case& c : cases) {
        // The table holds raw pointers, so each index gets an owner here and is freed at the end
        // of its round.
        std::unique_ptr<Any> index(c.index);
        Any* result = reinterpret_cast<Any*>(1);
        EXPECT_EQ(e.getArrayElement(nullptr, &result, index.get()), c.status) << text(*index);
        EXPECT_EQ(result, nullptr);
    }
    Any* result = nullptr;
    EXPECT_EQ(e.getArrayElement(nullptr, &result, nullptr), 24);
    EXPECT_EQ(e.getCount(), 2);
}

TEST_F(EnumerationTest, FindNextStepsFromOne) {
    DirectoryEnumeration e;
    for (const char* v : {"a", "b", "c"}) appendNamed(e, v);
    std::vector<int> seen;
    Any* previous = nullptr;
    // Null gives 1, 1 gives 2, and 2 gives null because three entries have no index 3; index 0 is
    // not visited. The limit of five rounds makes an iteration that does not end fail the test
    // instead of hanging it.
    for (int k = 0; k < 5; k++) {
        Any* next = nullptr;
        EXPECT_EQ(e.findNext(nullptr, &next, previous), 0);
        // Freed only after findNext has read it; in the first round it is null.
        delete previous;
        previous = next;
        if (next == nullptr) break;
        seen.push_back(next->getInt32());
    }
    delete previous;
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    // Anything but an int32 starts again at 1; the largest int32 ends.
    Any text("5");
    Any* next = nullptr;
    EXPECT_EQ(e.findNext(nullptr, &next, &text), 0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->getInt32(), 1);
    delete next;
    Any top(2147483647);
    EXPECT_EQ(e.findNext(nullptr, &next, &top), 0);
    EXPECT_EQ(next, nullptr);
}

// Each class name is an object 1021 inside container 1022, which is field 1 of object 1020. An
// empty list still writes its container, because decoding fails when field 1 is left out.
TEST_F(EnumerationTest, ClassEnumerationEncoding) {
    ClassEnumeration empty;
    std::string bytes = encode(kIdClassEnumeration, &empty);
    EXPECT_EQ(toHex(bytes), toHex(object(1020, field(1, container(1022, "")))));
    std::unique_ptr<Translatable> back(decode(kIdClassEnumeration, bytes));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(walk(*static_cast<ClassEnumeration*>(back.get())), Strings{});

    ClassEnumeration c;
    c.append("a");
    c.append("b");
    bytes = encode(kIdClassEnumeration, &c);
    EXPECT_EQ(toHex(bytes),
              toHex(object(1020, field(1, container(1022, object(1021, field(1, str("a"))) +
                                                              object(1021, field(1, str("b"))))))));
    back.reset(decode(kIdClassEnumeration, bytes));
    ASSERT_NE(back, nullptr);
    auto* b = static_cast<ClassEnumeration*>(back.get());
    EXPECT_EQ(walk(*b), (Strings{"a", "b"}));
    b->append("c");
    EXPECT_EQ(walk(*b), (Strings{"a", "b", "c"}));

    const std::string bad[] = {
        object(1020, ""),                                           // no field 1
        object(1020, field(1, container(1012, ""))),                // wrong container
        object(1020, field(1, container(1022, object(1021, "")))),  // an entry without its name
        object(1020, field(1, tag(12) + be32(1022) + object(1021, field(1, str("a"))) + tag(10))),
    };
    for (const std::string& b : bad) EXPECT_EQ(decode(kIdClassEnumeration, b), nullptr) << toHex(b);

    // A null element carries no entry; the ones after it are kept.
    back.reset(decode(
        kIdClassEnumeration,
        object(1020, field(1, container(1022, object(1021, field(1, str("a"))) + nullObject() +
                                                  object(1021, field(1, str("b"))))))));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(walk(*static_cast<ClassEnumeration*>(back.get())), (Strings{"a", "b"}));
}

TEST_F(EnumerationTest, DirectoryEnumerationEncoding) {
    DirectoryEnumeration e;
    appendNamed(e, "a");
    e.append(nullptr, nullptr, nullptr);
    DirName base;
    base.append(entry("base"));
    e.setBaseName(&base);
    // Puts the cursor on the first entry before encoding. The bytes must still hold both entries,
    // so the position of the cursor has no effect on them.
    e.next();

    std::string first = object(1011, field(1, encode(kIdDirNameEntry, e.first()->_name)) +
                                         field(2, encode(kIdAttributes, e.first()->_attributes)) +
                                         field(3, encode(kIdAcl, e.first()->_acl)));
    // Missing parts of an entry are written as null objects and not left out, since decoding
    // requires all three fields.
    std::string second =
        object(1011, field(1, nullObject()) + field(2, nullObject()) + field(3, nullObject()));
    std::string bytes = encode(kIdDirectoryEnumeration, &e);
    EXPECT_EQ(toHex(bytes), toHex(object(1010, field(1, container(1012, first + second)))));
    std::unique_ptr<Translatable> back(decode(kIdDirectoryEnumeration, bytes));
    ASSERT_NE(back, nullptr);
    auto* b = static_cast<DirectoryEnumeration*>(back.get());
    EXPECT_EQ(b->getCount(), 2);
    EXPECT_EQ(b->getBaseName(), nullptr);
    EXPECT_EQ(b->getDirectory(), nullptr);
    EXPECT_EQ(toHex(encode(kIdDirectoryEnumeration, b)), toHex(bytes));
    // Stepped by hand because walk() would dereference the null name of the second entry. There
    // next() is true while getName() is null, so only next() tells where the list ends.
    appendNamed(*b, "c");
    EXPECT_EQ(b->getCount(), 3);
    ASSERT_TRUE(b->next());
    EXPECT_STREQ(b->getName()->getStringAttributeValue("name"), "a");
    ASSERT_TRUE(b->next());
    EXPECT_EQ(b->getName(), nullptr);
    ASSERT_TRUE(b->next());
    EXPECT_STREQ(b->getName()->getStringAttributeValue("name"), "c");

    DirectoryEnumeration empty;
    EXPECT_EQ(toHex(encode(kIdDirectoryEnumeration, &empty)),
              toHex(object(1010, field(1, container(1012, "")))));

    // Each field of an entry is required; a failed entry fails the whole.
    for (int n = 1; n <= 3; n++) {
        // Builds an entry that lacks just field n: for n = 2 it has fields 1 and 3. A valid entry
        // precedes it, so a null result shows that no partial list is returned.
        std::string fields;
        for (int k = 1; k <= 3; k++)
            if (k != n) fields += field(k, nullObject());
        std::string bad = object(1010, field(1, container(1012, first + object(1011, fields))));
        EXPECT_EQ(decode(kIdDirectoryEnumeration, bad), nullptr) << "entry without field " << n;
    }
    EXPECT_EQ(decode(kIdDirectoryEnumeration, object(1010, "")), nullptr);
    EXPECT_EQ(decode(kIdDirectoryEnumeration,
                     object(1010, field(1, tag(12) + be32(1012) + first + tag(10)))),
              nullptr);
}
