// The root variable set: its seven global names, the one-time registration of
// the built-in script classes and their lookups, and scripts that run over it.

#include "xpl/rootvarset.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "object/any.h"
#include "object/anyarray.h"
#include "object/auditlog.h"
#include "runtime/stringbuilder.h"
#include "runtime/vfs.h"
#include "xpl/console.h"
#include "xpl/date.h"
#include "xpl/function.h"
#include "xpl/jsmath.h"
#include "xpl/jsonobject.h"
#include "xpl/parser.h"
#include "xpl/quenpattern.h"
#include "xpl/valueproto.h"
#include "xpl/varset.h"
#include "xpl/xutil.h"

namespace {

// Builds root sets with Parser::buildRootVarSet and checks them through small helpers: setOf and
// objectOf unwrap references, prototypeNamed asks the class registry, and evaluate runs one
// expression and turns its result into text. Each root set has globals of its own, while the
// registry behind Parser's static lookups is shared by the whole process. A root set therefore has
// to be built before a prototype is looked up, and the one test that empties the registry does so
// in a forked child.
const char* const kGlobals[] = {"console", "Infinity", "NaN",      "undefined",
                                "eval",    "isset",    "isDefined"};

// The object a reference value holds, or null.
Translatable* objectOf(const Any* value) {
    // Undefined, numbers and strings all give null here, so callers can cast the result straight
    // away: dynamic_cast of null is null again.
    if (value == nullptr || value->getType() != Any::kReference || value->getRef() == nullptr)
        return nullptr;
    return value->getRef()->get();
}

AbstractVarSet* setOf(ObjRef* root) {
    // Null when the referenced object is no AbstractVarSet. The pointer is borrowed and lasts only
    // as long as something still holds the set.
    return dynamic_cast<AbstractVarSet*>(root->get());
}

// The prototype registered under a class name (the lookup's reference is
// dropped at once: the registry keeps its own).
Translatable* prototypeNamed(const char* name) {
    // Freeing the Any before returning matters to the useCount checks, which would otherwise count
    // this lookup too. The pointer returned stays valid only while the class is registered.
    std::unique_ptr<Any> value(Parser::findPrototypeByName(name));
    return objectOf(value.get());
}

uint32_t floatBits(const Any* value) {
    // Compares bit patterns because a NaN is unequal even to itself, so an ordinary float
    // comparison could not check it.
    return std::bit_cast<uint32_t>(value->getFloat());
}

// Evaluates an expression over the root set: its text (strings raw), or
// "error <code>".
std::string evaluate(ObjRef* root, const char* expression, std::string* output = nullptr) {
    // Declared before the parser that points to it, so it is destroyed after the parser.
    MemoryFile out;
    Parser parser("test", expression, root, 1, 1, false);
    parser._stdOutput = &out;
    Any* raw = nullptr;
    // A failed parse skips execution and leaves raw null, so both kinds of failure reach the error
    // branch below.
    bool ok = parser.parse() && parser.executeExpression(nullptr, root, &raw);
    std::unique_ptr<Any> value(raw);
    // Copied before the error check, so output printed ahead of a failure is still handed back.
    if (output != nullptr && out.getBuilder() != nullptr)
        *output = std::string(out.getBuilder()->get(), out.getBuilder()->length());
    if (!ok) return "error " + std::to_string(parser._error ? parser._error->getCode() : 0);
    if (value == nullptr) return "<none>";
    // Strings return here without going through toString, so quotes in an expected text come from
    // toString or from the string's own content.
    if (value->getType() == Any::kString && value->getString() != nullptr)
        return value->getString();
    char* text = value->toString(&parser);
    std::string s = text != nullptr ? text : "(null)";
    // The text is the caller's to release, with free rather than delete.
    free(text);
    return s;
}

TEST(RootVarSetTest, DefinesTheSevenGlobalNames) {
    std::unique_ptr<ObjRef> root(Parser::buildRootVarSet());
    AbstractVarSet* set = setOf(root.get());
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->getParent(), nullptr);
    EXPECT_EQ(set->getScopeKind(), 2);

    char** names = set->getLocalVariables();
    std::vector<std::string> defined;
    // The array ends with a null pointer; both the names and the array itself are released with
    // free.
    for (char** n = names; *n != nullptr; n++) {
        defined.push_back(*n);
        free(*n);
    }
    free(names);
    // Newest first: the reverse of the order of definition.
    EXPECT_EQ(defined, (std::vector<std::string>{"isDefined", "isset", "eval", "undefined", "NaN",
                                                 "Infinity", "console"}));

    EXPECT_NE(dynamic_cast<Console*>(objectOf(set->get("console"))), nullptr);
    ASSERT_EQ(set->get("Infinity")->getType(), Any::kFloat);
    // Positive infinity as a 32-bit float: sign 0, exponent bits all ones, fraction zero. The NaN
    // below differs only in having the top fraction bit set.
    EXPECT_EQ(floatBits(set->get("Infinity")), 0x7F800000u);
    ASSERT_EQ(set->get("NaN")->getType(), Any::kFloat);
    EXPECT_EQ(floatBits(set->get("NaN")), 0x7FC00000u);
    EXPECT_EQ(set->get("undefined")->getType(), Any::kUndefined);
    EXPECT_NE(dynamic_cast<EvalFunction*>(objectOf(set->get("eval"))), nullptr);
    auto* isset = dynamic_cast<IsSetFunction*>(objectOf(set->get("isset")));
    auto* isDefined = dynamic_cast<IsSetFunction*>(objectOf(set->get("isDefined")));
    ASSERT_NE(isset, nullptr);
    ASSERT_NE(isDefined, nullptr);
    // The two names behave alike but hold separate function objects.
    EXPECT_NE(isset, isDefined);
}

TEST(RootVarSetTest, EachCallMakesIndependentGlobalsAndRegistersOnce) {
    std::unique_ptr<ObjRef> first(Parser::buildRootVarSet());
    // Remembered between the two builds, so the comparison further down shows that the second
    // build did not replace the prototype.
    Translatable* datePrototype = prototypeNamed("Date");
    ASSERT_NE(datePrototype, nullptr);
    std::unique_ptr<ObjRef> second(Parser::buildRootVarSet());

    for (const char* name : {"console", "eval", "isset"}) {
        SCOPED_TRACE(name);
        // Both root sets are alive here, so different addresses really mean different objects and
        // not memory used again.
        Translatable* a = objectOf(setOf(first.get())->get(name));
        Translatable* b = objectOf(setOf(second.get())->get(name));
        ASSERT_NE(a, nullptr);
        EXPECT_NE(a, b);
    }
    // One entry per class: the registry's two counts on each prototype, four
    // on the array prototype that serves "AnyArray" and its alias "Array".
    EXPECT_EQ(prototypeNamed("Date"), datePrototype);
    EXPECT_EQ(datePrototype->useCount(), 2);
    EXPECT_EQ(prototypeNamed("Math")->useCount(), 2);
    EXPECT_EQ(prototypeNamed("AnyArray")->useCount(), 4);

    // A variable set in one root set is not seen by the other.
    EXPECT_TRUE(setOf(first.get())->define("only", new Any(1)));
    EXPECT_EQ(setOf(second.get())->get("only"), nullptr);
}

TEST(RootVarSetTest, RegistersTheBuiltInClasses) {
    std::unique_ptr<ObjRef> root(Parser::buildRootVarSet());
    // Captureless lambdas convert to plain function pointers, which lets each row carry its own
    // dynamic_cast test.
    struct Row {
        const char* name;
        bool (*isIt)(Translatable*);
    } rows[] = {
        {"AuditLogEntry",
         [](Translatable* t) { return !!dynamic_cast<AuditLogEntryPrototype*>(t); }},
        {"Math", [](Translatable* t) { return !!dynamic_cast<JSMathPrototype*>(t); }},
        {"Any", [](Translatable* t) { return !!dynamic_cast<AnyPrototype*>(t); }},
        {"String", [](Translatable* t) { return !!dynamic_cast<AnyStringPrototype*>(t); }},
        {"AnyArray", [](Translatable* t) { return !!dynamic_cast<AnyArrayPrototype*>(t); }},
        {"Array", [](Translatable* t) { return !!dynamic_cast<AnyArrayPrototype*>(t); }},
        {"JSON", [](Translatable* t) { return !!dynamic_cast<JSONPrototype*>(t); }},
        {"Date", [](Translatable* t) { return !!dynamic_cast<DatePrototype*>(t); }},
        {"QuenPattern", [](Translatable* t) { return !!dynamic_cast<QuenPatternPrototype*>(t); }},
        {"Console", [](Translatable* t) { return !!dynamic_cast<ConsolePrototype*>(t); }},
        {"X", [](Translatable* t) { return !!dynamic_cast<XPrototype*>(t); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Translatable* prototype = prototypeNamed(row.name);
        ASSERT_NE(prototype, nullptr);
        EXPECT_TRUE(row.isIt(prototype));
        EXPECT_TRUE(prototype->isPrototype());
    }
    // The same object under both names, not two prototypes of one type.
    EXPECT_EQ(prototypeNamed("AnyArray"), prototypeNamed("Array"));

    // The aliases were registered after their classes: names by id give the
    // alias, prototypes by id skip it.
    EXPECT_STREQ(Parser::findObjectName(1000), "String");
    EXPECT_STREQ(Parser::findObjectName(1030), "Array");
    EXPECT_STREQ(Parser::findObjectName(9300), "Date");
    EXPECT_STREQ(Parser::findObjectName(2430), "AuditLogEntry");
    Any text("abc");
    EXPECT_NE(dynamic_cast<AnyPrototype*>(Parser::findPrototype(&text)), nullptr);
    AnyArray array;
    EXPECT_NE(dynamic_cast<AnyArrayPrototype*>(Parser::findPrototype(&array)), nullptr);
    Date date;
    EXPECT_EQ(Parser::findPrototype(&date), prototypeNamed("Date"));
    // Only "concat" is listed for arrays.
    EXPECT_TRUE(Parser::isFunctionOf(&array, "concat"));
    EXPECT_FALSE(Parser::isFunctionOf(&array, "join"));
    // The JSON prototype reports an id of its own, which nothing is registered under.
    EXPECT_EQ(Parser::findPrototype(prototypeNamed("JSON")), nullptr);
}

TEST(RootVarSetTest, ScriptsRunOverTheRootSet) {
    std::unique_ptr<ObjRef> root(Parser::buildRootVarSet());
    // Expected texts follow evaluate's rules: "4.0" shows that sqrt gives a float, and 'é' at
    // index 1 shows that charAt counts characters, since é takes two bytes in UTF-8. For eval("1
    // +") the outer expression parses, and the inner failure surfaces as its error code.
    struct Row {
        const char* expression;
        const char* text;
    } rows[] = {
        {"isset(nosuch)", "false"},
        {"isset(1, 2)", "true"},
        {"isDefined(undefined)", "false"},
        {"typeof undefined", "undefined"},
        {"eval(\"1 +\")", "error 105"},
        {"Infinity > 1e308", "true"},
        {"NaN == NaN", "false"},
        {"Math.sqrt(16)", "4.0"},
        {"\"héllo\".charAt(1)", "'é'"},
        {"[1, 2].concat([3]).length", "3"},
        {"JSON.stringify([1, \"a\"])", "[ 1, \"a\" ]"},
        {"Date.parse(\"2024-01-02T10:00:00Z\").toJSON()", "2024-01-02T10:00:00.000Z"},
        {"new QuenPattern(\"a+\")", "/a+/"},
        {"new Date(1)", "error 21"},
        {"X.versionNumber(\"1.2\") > 0", "true"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expression);
        EXPECT_EQ(evaluate(root.get(), row.expression), row.text);
    }
    std::string printed;
    // The returned text is ignored; only what the script wrote matters, and find allows for other
    // text around it.
    evaluate(root.get(), "console.print(\"hi\")", &printed);
    EXPECT_NE(printed.find("hi"), std::string::npos) << printed;
}

TEST(RootVarSetTest, UnregisterAllKeepsTheGlobalsAndIsNotUndone) {
    // In a child process, so the registry of the other tests stays whole.
    // (Not a death test: GoogleTest's regular expressions would meet the
    // pattern library's POSIX names in this program.)
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Makes sure registration has happened before it is undone, also when this test runs
        // alone.
        delete Parser::buildRootVarSet();
        Parser::unregisterAll();
        std::unique_ptr<ObjRef> root(Parser::buildRootVarSet());
        // The root set built after unregisterAll must not bring the classes back, so both lookups
        // still give null.
        bool ok = Parser::findPrototypeByName("Math") == nullptr &&
                  Parser::findObjectName(1000) == nullptr;
        for (const char* name : kGlobals) ok = ok && setOf(root.get())->get(name) != nullptr;
        // Leaves at once, without exit handlers or static destructors, so the child never goes on
        // into the remaining tests. Its exit code is the only report to the parent.
        std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so this comes before WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RootVarSetStressTest, FirstRootSetsOnSeveralThreadsRegisterOnce) {
    constexpr int kThreads = 8;
    // Sized in advance: each thread writes only its own slot, so the vector needs no lock and
    // never reallocates.
    std::vector<ObjRef*> roots(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&roots, i] { roots[i] = Parser::buildRootVarSet(); });
    // Joining all threads first makes their writes to roots visible to the loop below.
    for (std::thread& t : threads) t.join();
    for (ObjRef* root : roots) {
        ASSERT_NE(root, nullptr);
        EXPECT_NE(setOf(root)->get("console"), nullptr);
        delete root;
    }
    // Read after the root sets are deleted: the two counts belong to the registry, and a count of
    // 2 means eight builds left a single registration.
    EXPECT_EQ(prototypeNamed("Date")->useCount(), 2);
    EXPECT_EQ(prototypeNamed("X")->useCount(), 2);
}

}  // namespace
