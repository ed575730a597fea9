/*
 * Checks the JSON builder on members that are objects, whose own text is embedded unquoted. Each
 * letter of the format string describes one pair of name and value.
 */
#include "object/jsonbuilder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "object/translatable.h"

namespace {

// A record with a fixed text form; null for a record that has none.
class Record : public Translatable {
  public:
    explicit Record(const char* text) : text_(text) {}
    // Returns a heap copy because the receiver frees the text.
    char* toString(Parser*) override { return text_ != nullptr ? strdup(text_) : nullptr; }

  private:
    const char* text_;
};

// Frees the built text after copying it; the text must not be null.
std::string take(char* text) {
    std::string s = text;
    free(text);
    return s;
}

TEST(BuildJson, WritesTheTextOfObjectMembers) {
    Record inner("{ \"k\" : 1 }");
    Record empty(nullptr);
    EXPECT_EQ(take(buildJSON("sob", "name", "x", "child", &inner, "on", 1)),
              R"({ "name" : "x", "child" : { "k" : 1 }, "on" : true })");
    // Both records have no text: "o" writes null for its member, while "a" leaves the member out.
    EXPECT_EQ(take(buildJSON("oa", "none", &empty, "skipped", &empty)), R"({ "none" : null })");
    EXPECT_EQ(take(buildJSON("oai", "a", static_cast<Translatable*>(nullptr), "b", &inner, "n", 2)),
              R"({ "b" : { "k" : 1 }, "n" : 2 })");
}

TEST(BuildJson, NestsRecordTextsBuiltTheSameWay) {
    class Outer : public Translatable {
      public:
        char* toString(Parser*) override { return buildJSON("i", "depth", 1); }
    } outer;
    EXPECT_EQ(take(buildJSON("o", "outer", &outer)), R"({ "outer" : { "depth" : 1 } })");
}

}  // namespace
