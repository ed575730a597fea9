/*
 * Checks the text that the variadic JSON builder makes from a format string, one letter per
 * member, and its arguments. The tests go through build(), which forwards its arguments to
 * vbuildJSON with fakeText as the callback that turns an object into text. Each letter takes a
 * name and then its value, so the arguments must match the letters in number, order and width.
 * Expected strings are compared exactly, spaces included.
 */
#include "runtime/jsonbuilder.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Stands in for an object: the builder only ever asks for its text, and must
// free it (the leak checker of the sanitizer build sees a text it keeps).
struct FakeObject {
    const char* text;  // null: the object has no text
};

// The pointer is only a disguise: fakeText casts it back before reading, so no Translatable member
// may be touched through it.
Translatable* asObject(FakeObject* f) {
    return reinterpret_cast<Translatable*>(f);
}

char* fakeText(Translatable* object) {
    const char* text = reinterpret_cast<FakeObject*>(object)->text;
    // A heap copy, because the receiver releases the text with free and the rows hold string
    // literals.
    return text != nullptr ? strdup(text) : nullptr;
}

std::string build(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = vbuildJSON(fakeText, format, args);
    va_end(args);
    // Copied before the free, so callers get a value they need not release.
    std::string result = text;
    free(text);
    return result;
}

struct Node {
    const char* text;
    Node* next;
};

// Steps the cursor before returning the text, so it becomes null on the last node, which is how
// the list ends.
const char* nextNode(void** cursor) {
    Node* node = static_cast<Node*>(*cursor);
    *cursor = node->next;
    return node->text;
}

TEST(JsonBuilder, ExamplesOfTheFormat) {
    EXPECT_EQ(build("sbi", "name", "x", "on", 1, "n", -3),
              R"({ "name" : "x", "on" : true, "n" : -3 })");
    // A null string is written as null, while a null object drops its member, name included.
    EXPECT_EQ(build("so", "a", nullptr, "b", nullptr), R"({ "a" : null })");
    EXPECT_EQ(build(""), "{  }");
}

TEST(JsonBuilder, ScalarLetters) {
    EXPECT_EQ(build("b", "off", 0), R"({ "off" : false })");
    EXPECT_EQ(build("b", "on", -7), R"({ "on" : true })");
    // The minimum is spelled as a subtraction because 2147483648 does not fit an int, and the
    // variadic argument must be one.
    EXPECT_EQ(build("ii", "max", 2147483647, "min", -2147483647 - 1),
              R"({ "max" : 2147483647, "min" : -2147483648 })");
    EXPECT_EQ(build("j", "big", 1LL << 40), R"({ "big" : 1099511627776 })");
    EXPECT_EQ(build("j", "low", -9223372036854775807LL - 1), R"({ "low" : -9223372036854775808 })");
}

TEST(JsonBuilder, StringsAndNamesAreEscaped) {
    // A text cannot end its string early and forge a member of its own.
    EXPECT_EQ(build("s", "q", "say \"hi\"\\"), R"({ "q" : "say \"hi\"\\" })");
    EXPECT_EQ(build("s", "na\"me", ""), R"({ "na\"me" : "" })");
    EXPECT_EQ(build("s", "v", "x\", \"admin\" : true"), R"({ "v" : "x\", \"admin\" : true" })");
    EXPECT_EQ(build("s", "c", "a\nb\tc\rd\be\ff\x01g\x1f"),
              R"({ "c" : "a\nb\tc\rd\be\ff\u0001g\u001f" })");
    // Bytes from 0x80 up (UTF-8) are kept as they are.
    EXPECT_EQ(build("s", "u", "caf\xc3\xa9"), "{ \"u\" : \"caf\xc3\xa9\" }");
}

TEST(JsonBuilder, TimeCarriesLocalDateComment) {
    const char* saved = getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    std::string savedTz = saved != nullptr ? saved : "";
    setenv("TZ", "UTC", 1);
    tzset();
    std::string epoch = build("t", "when", 0);
    std::string later = build("t", "when", 1000000000);
    if (saved != nullptr) {
        setenv("TZ", savedTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    // The tests run in the C locale, whose %x %X is mm/dd/yy hh:mm:ss.
    EXPECT_EQ(epoch, R"({ "when" : 0 /* 01/01/70 00:00:00 */ })");
    EXPECT_EQ(later, R"({ "when" : 1000000000 /* 09/09/01 01:46:40 */ })");
}

// The two letters differ only for an object without text: "o" writes null, "a" leaves the member
// out.
TEST(JsonBuilder, ObjectLetters) {
    FakeObject withText{"{ \"k\" : 1 }"};
    FakeObject noText{nullptr};
    struct Row {
        const char* format;
        FakeObject* object;
        const char* expected;
    } rows[] = {
        {"o", &withText, R"({ "m" : { "k" : 1 } })"},
        {"o", &noText, R"({ "m" : null })"},
        {"o", nullptr, "{  }"},
        {"a", &withText, R"({ "m" : { "k" : 1 } })"},
        {"a", &noText, "{  }"},
        {"a", nullptr, "{  }"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(build(row.format, "m", row.object ? asObject(row.object) : nullptr), row.expected)
            << row.format << " " << (row.object ? "object" : "null");
    }
}

TEST(JsonBuilder, SkippedMemberLeavesNoSeparator) {
    FakeObject noText{nullptr};
    // Two skipped members come first, so "n" must not start with a comma; the next check skips the
    // last member instead.
    EXPECT_EQ(
        build("oai", "x", static_cast<Translatable*>(nullptr), "y", asObject(&noText), "n", 4),
        R"({ "n" : 4 })");
    EXPECT_EQ(build("ia", "n", 4, "y", asObject(&noText)), R"({ "n" : 4 })");
}

TEST(JsonBuilder, ListLetter) {
    // Built from the tail, since each node needs its successor's address.
    Node c{"3", nullptr};
    Node b{"\"two\"", &c};
    Node a{"1", &b};
    // Element text goes in unescaped: the quotes around "two" are the node's own.
    EXPECT_EQ(build("l", "list", static_cast<void*>(&a), nextNode),
              R"({ "list" : [ 1, "two", 3] })");
    EXPECT_EQ(build("l", "one", static_cast<void*>(&c), nextNode), R"({ "one" : [ 3] })");
    // With a null cursor the callback must not run, as nextNode would dereference it.
    EXPECT_EQ(build("li", "none", static_cast<void*>(nullptr), nextNode, "n", 1),
              R"({ "none" : [ ], "n" : 1 })");
}

TEST(JsonBuilder, UnknownLettersTakeOnlyTheName) {
    // If "x" also took a value, it would swallow "n" and "i" would read 5 as its name.
    EXPECT_EQ(build("sxi?j", "a", "v", "ignored", "n", 5, "also ignored", "j", 6LL),
              R"({ "a" : "v", "n" : 5, "j" : 6 })");
}

}  // namespace
