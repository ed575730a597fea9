/*
 * Checks the texts and script-visible fields of Location and Error, and the traceback that
 * Error::makeTraceback builds from a chain of scopes. The first tests hand Error a ready
 * null-terminated array of locations and compare toString, getField and the getters with exact
 * values. The fixture tests derive that array from VarSet scopes instead, so a wrong line there
 * points at the walk over the scopes rather than at the formatting. No script is run: scopes and
 * locations are all set by hand.
 */
#include "xpl/error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "object/any.h"
#include "xpl/location.h"
#include "xpl/varset.h"

namespace {

// The buffer from toString is released with free, so its text is copied out first. A null result
// becomes a visible placeholder, because building a std::string from a null pointer is undefined;
// free itself accepts null.
std::string textOf(Translatable& t) {
    char* text = t.toString(nullptr);
    std::string out = text != nullptr ? text : "<null>";
    free(text);
    return out;
}

// The extra slot holds the null that ends the array, so an empty list still gives a valid array of
// one null. The tests pass the array and its locations on to Error and do not delete them.
Location** traceback(std::vector<Location*> entries) {
    Location** t = new Location*[entries.size() + 1];
    for (size_t i = 0; i < entries.size(); i++) t[i] = entries[i];
    t[entries.size()] = nullptr;
    return t;
}

// Wraps the value from getField so that it is deleted. Used as a temporary, it lives until the end
// of the full expression: comparing getString() in the same statement works, but keeping that
// pointer for a later line would leave it dangling.
std::unique_ptr<Any> field(const Error& e, const char* name) {
    Any* result = nullptr;
    EXPECT_EQ(e.getField(nullptr, &result, name), 0) << name;
    return std::unique_ptr<Any>(result);
}

}  // namespace

TEST(LocationTest, TextFormIsCutAt79Characters) {
    Location at("calc", 3, 7);
    EXPECT_EQ(textOf(at), "(calc:3:7)");
    EXPECT_EQ(at.getFunctionName(), nullptr);
    EXPECT_EQ(at.getObjectID(), -1);

    // Uncut, the text would have 106 characters: the parenthesis, 100 letters and ":1:2)". The cut
    // drops the line and column as well. The temporary string is gone after this statement, so
    // Location must hold its own copy.
    Location longName(std::string(100, 's').c_str(), 1, 2);
    std::string text = textOf(longName);
    EXPECT_EQ(text.size(), 79u);
    EXPECT_EQ(text, "(" + std::string(78, 's'));

    Location named("f", "eval", 1, 1);
    Location copy(named);
    EXPECT_STREQ(copy.getFunctionName(), "f");
    EXPECT_STREQ(copy.getSourceName(), "eval");
    EXPECT_NE(copy.getSourceName(), named.getSourceName());  // its own texts

    // A null source name reads back as an empty string, while a missing function name stays null,
    // as checked above.
    Location unnamed(nullptr, 0, 0);
    EXPECT_STREQ(unnamed.getSourceName(), "");
}

TEST(ErrorTest, TextFormNamesTypeMessageAndEveryLocation) {
    struct Case {
        Error::Type type;
        const char* message;
        std::vector<Location*> at;
        const char* expected;
    };
    const Case cases[] = {
        {Error::NoType, "boom", {}, ": boom"},
        {Error::TypeError,
         "Object cannot be converted to a useful type",
         {new Location("calc", 3, 7)},
         "TypeError: Object cannot be converted to a useful type\n    at: calc:3:7"},
        {Error::SyntaxError,
         "Unexpected input at end",
         {new Location("inner", "s.js", 4, 2), new Location("outer", "s.js", 9, 5),
          new Location("s.js", 12, 1)},
         "SyntaxError: Unexpected input at end\n"
         "    at: inner (s.js:4:2)\n"
         "    at: outer (s.js:9:5)\n"
         "    at: s.js:12:1"},
        {Error::URIError, "", {}, "URIError: "},
        {Error::EvalError, "e", {}, "EvalError: e"},
        {Error::RangeError, "r", {}, "RangeError: r"},
        {Error::ReferenceError,
         "Variable not defined",
         {new Location("x", 1, 1)},
         "ReferenceError: Variable not defined\n    at: x:1:1"},
    };
    for (const Case& c : cases) {
        // Every row passes the same code, 105, with different types, so the type name in the text
        // must come from the first argument and not from the code.
        Error e(c.type, 105, c.message, traceback(c.at));
        EXPECT_EQ(textOf(e), c.expected);
        EXPECT_EQ(e.getType(), c.type);
    }
    // A null message prints as nothing, and a null traceback reads back as an array holding only
    // its end mark, so a loop over getTraceback() needs no null check first.
    Error none(Error::TypeError, 49, nullptr, nullptr);
    EXPECT_EQ(textOf(none), "TypeError: ");
    EXPECT_EQ(none.getTraceback()[0], nullptr);
    EXPECT_EQ(none.getObjectID(), 9223);
}

TEST(ErrorTest, EachLineIsCutOnItsOwn) {
    std::string longMessage(5000, 'm');
    // The prefix "SyntaxError: " takes 13 characters, leaving room for 4082 of the 5000 letters.
    // In the second line "    at: " takes 8, leaving 4087, so its line and column are lost.
    Error e(
        Error::SyntaxError, 105, longMessage.c_str(),
        traceback({new Location(std::string(5000, 'f').c_str(), 1, 2), new Location("b", 3, 4)}));
    std::string text = textOf(e);
    size_t first = text.find('\n');
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(first, 4095u);
    size_t second = text.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(second - first - 1, 4095u);
    // The short last line arrives whole, so an overlong line costs only its own tail and not the
    // lines after it.
    EXPECT_EQ(text.substr(second + 1), "    at: b:3:4");
}

TEST(ErrorTest, ScriptFieldsComeFromTheFirstLocationAndTheCode) {
    Error e(Error::SyntaxError, 105, "Unexpected input at end",
            traceback({new Location("f", "calc", 3, 7), new Location("calc", 9, 1)}));
    EXPECT_STREQ(field(e, "name")->getString(), "SyntaxError");
    EXPECT_EQ(field(e, "lineNumber")->getInt32(), 3);
    EXPECT_EQ(field(e, "columnNumber")->getInt32(), 7);
    EXPECT_STREQ(field(e, "fileName")->getString(), "calc");
    // "message" is the code's text; the precise message shows in the stack.
    EXPECT_STREQ(field(e, "message")->getString(), "Syntax Error");
    EXPECT_EQ(std::string(field(e, "stack")->getString()),
              "SyntaxError: Unexpected input at end\n    at: f (calc:3:7)\n    at: calc:9:1");
    for (const char* name : {"name", "fileName", "message", "stack"}) {
        auto v = field(e, name);
        EXPECT_EQ(v->getType(), Any::kString) << name;
        EXPECT_EQ(v->getMtsType(), Any::kMtsString) << name;
    }
    EXPECT_EQ(field(e, "lineNumber")->getType(), Any::kInt32);

    // Other names are the default's: no such property.
    Any* result = nullptr;
    // An unknown name gives a nonzero result and leaves the output pointer as it was, so there is
    // nothing to delete.
    EXPECT_EQ(e.getField(nullptr, &result, "nothing"), 50);
    EXPECT_EQ(result, nullptr);
}

TEST(ErrorTest, FieldsOfAnEmptyTraceback) {
    Error e(Error::TypeError, 49, "x", nullptr);
    EXPECT_EQ(field(e, "lineNumber")->getInt32(), 0);
    EXPECT_EQ(field(e, "columnNumber")->getInt32(), 0);
    auto file = field(e, "fileName");
    EXPECT_EQ(file->getType(), Any::kString);
    // The value has the string type but its text is null, so a reader has to check getString()
    // even after checking the type.
    EXPECT_EQ(file->getString(), nullptr);
    EXPECT_STREQ(field(e, "message")->getString(), "Object cannot be converted to a useful type");
}

TEST(ErrorTest, CopyOutlivesTheOriginal) {
    auto* original =
        new Error(Error::ReferenceError, 46, "Variable not defined",
                  traceback({new Location("g", "a.js", 2, 3), new Location("a.js", 5, 1)}));
    // The text is taken before the delete. The copy must then produce the same text from its own
    // message and locations, since the original's are gone.
    const std::string text = textOf(*original);
    Error copy(*original);
    delete original;
    EXPECT_EQ(textOf(copy), text);
    EXPECT_EQ(copy.getCode(), 46);
    EXPECT_EQ(copy.getType(), Error::ReferenceError);
    EXPECT_STREQ(copy.getMessage(), "Variable not defined");
}

// Scopes as the parser and the function calls build them: the global scope,
// then for each call a function scope carrying the place of the call and the
// called name, then possibly block scopes.
class TracebackTest : public ::testing::Test {
  protected:
    // Kind 2 is used here for the global and the function scopes, kind 1 for blocks. The parent
    // goes in as a plain pointer, so the tests keep the ObjRef of each scope in a local until they
    // end.
    ObjRef push(AbstractVarSet* parent, int kind) {
        auto* s = new VarSet(parent);
        s->setScopeKind(kind);
        return ObjRef(s);
    }
    static AbstractVarSet* scope(const ObjRef& r) { return static_cast<AbstractVarSet*>(r.get()); }

    // The failing place is always s.js:4:2, so that place in an expected text is the error itself
    // and the others come from the scopes.
    std::string trace(AbstractVarSet* current, AbstractVarSet* global) {
        Error e(Error::TypeError, 49, "Object cannot be converted to a useful type",
                Error::makeTraceback(new Location("s.js", 4, 2), current, global));
        return textOf(e);
    }
};

// A scope stores the called name and the place of the call, but that place lies in the caller. The
// walk therefore pairs each place with the name of the next scope out: inner was called at 9:5,
// which prints as "outer (s.js:9:5)", and 12:1 lies at the top level and has no name.
TEST_F(TracebackTest, ReadsLikeACallStackInnermostFirst) {
    ObjRef global = push(nullptr, 2);
    ObjRef outer = push(scope(global), 2);
    Location callOfOuter("s.js", 12, 1);
    scope(outer)->setLocation("outer", &callOfOuter);
    ObjRef inner = push(scope(outer), 2);
    Location callOfInner("s.js", 9, 5);
    scope(inner)->setLocation("inner", &callOfInner);

    EXPECT_EQ(trace(scope(inner), scope(global)),
              "TypeError: Object cannot be converted to a useful type\n"
              "    at: inner (s.js:4:2)\n"
              "    at: outer (s.js:9:5)\n"
              "    at: s.js:12:1");

    // Failing in a block of the body: the block has no function name.
    ObjRef block = push(scope(inner), 1);
    // The first line takes its name from the block alone and does not look further out for inner,
    // yet the place where inner was called still gives the second line.
    EXPECT_EQ(trace(scope(block), scope(global)),
              "TypeError: Object cannot be converted to a useful type\n"
              "    at: s.js:4:2\n"
              "    at: outer (s.js:9:5)\n"
              "    at: s.js:12:1");

    // At the top level, and without any scope: the failing place alone.
    const char* alone = "TypeError: Object cannot be converted to a useful type\n    at: s.js:4:2";
    EXPECT_EQ(trace(scope(global), scope(global)), alone);
    EXPECT_EQ(trace(nullptr, nullptr), alone);

    // The walk stops at the run's global scope, whatever lies beyond it (an
    // eval's scopes sit below the outer run's function scopes).
    EXPECT_EQ(trace(scope(inner), scope(outer)),
              "TypeError: Object cannot be converted to a useful type\n"
              "    at: inner (s.js:4:2)\n"
              "    at: s.js:9:5");
}

TEST_F(TracebackTest, AnonymousFunctionCalledAtTheTopLevel) {
    ObjRef global = push(nullptr, 2);
    ObjRef f = push(scope(global), 2);
    Location call("s.js", 7, 3);
    // A null name given together with a call place marks an anonymous function. That differs from
    // a scope without a location, such as a block, which prints the bare place.
    scope(f)->setLocation(nullptr, &call);
    EXPECT_EQ(trace(scope(f), scope(global)),
              "TypeError: Object cannot be converted to a useful type\n"
              "    at: <anonymous> (s.js:4:2)\n"
              "    at: s.js:7:3");
}
