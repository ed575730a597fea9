// The search filter: class matching, attribute filters as alternatives per
// name and conditions across names, the two value comparisons, the requested
// attribute list, the statuses of bad patterns, its debug lines, and a caller's
// pathological pattern ending under the regular-expression limits.

#include "dir/searchhelper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "runtime/log.h"
#include "tests/coms/connfixture.h"

namespace {

// Builds name entries and attribute sets, loads an entry into a SearchHelper with set, and checks
// the answers it then gives about classes, attribute values and requested names. Entries come from
// parsed text such as host:name=a, or are put together by hand where the parser cannot make the
// value needed. Most expectations sit in tables whose rows are run in a loop, with a label or the
// filter text printed on failure. The tests share the global _spi_debug, so those that switch it
// on also switch it off before they end.
std::unique_ptr<DirNameEntry> parse(const char* text) {
    int error = 0;
    std::unique_ptr<DirNameEntry> e(DirNameEntry::createFromString(text, &error));
    // A failed parse is reported here with its text and error code, but the null is still
    // returned, since a fatal gtest assertion cannot be used in a function that returns a value. A
    // null entry given to set means no filtering, so later failures in the same test may merely
    // follow from this one.
    EXPECT_NE(e, nullptr) << text << ": " << error;
    return e;
}

// host:port=5 with the integer 5 (the parser only makes strings).
std::unique_ptr<DirNameEntry> integerPortFilter() {
    auto e = std::make_unique<DirNameEntry>("host");
    // The last argument marks the value as a pattern when true; false asks for a plain comparison
    // of values.
    e->addAttribute("port", new Any(5), false);
    return e;
}

// host:name= with a string that has no text.
std::unique_ptr<DirNameEntry> nullTextNameFilter() {
    auto e = std::make_unique<DirNameEntry>("host");
    // The cast picks the constructor that takes text, so the value is still a string although its
    // text is null.
    e->addAttribute("name", new Any(static_cast<const char*>(nullptr)), false);
    return e;
}

// A string of another subtype than the parser's.
Any* intText(const char* text) {
    Any* v = new Any(text);
    // Changing the type after construction leaves the text as it was, so "5" here differs from a
    // parsed "5" in type alone.
    v->setMtsType(Any::kMtsInt32Text);
    return v;
}

// A host's attributes: the given name (taken), os and port (taken; the integer 5
// by default); a null leaves the attribute out.
std::unique_ptr<Attributes> host(Any* name, const char* os = "linux", Any* port = new Any(5)) {
    // The default port is created anew on each call, because C++ evaluates default arguments per
    // call; two sets therefore never share one Any. Name and port are handed over as objects,
    // while os is given as plain text.
    auto a = std::make_unique<Attributes>();
    if (name != nullptr) a->addAttribute("name", name, 0);
    if (os != nullptr) a->setAttribute("os", os, 0);
    if (port != nullptr) a->addAttribute("port", port, 0);
    return a;
}

// Filters on one name are alternatives, and different names must all be met. For
// host:name=a,os=linux,name=b and a host named b on linux, name=a fails but name=b meets the name,
// and os is met too, so the answer is true. With os=win in the filter the same host is refused,
// however well its name fits.
TEST(SearchHelperTest, FilterTable) {
    struct Case {
        const char* what;
        std::unique_ptr<DirNameEntry> filter;
        std::unique_ptr<Attributes> attributes;
        bool expected;
    };
    // Rows own their filter and attributes and are used in both passes below, so matching must
    // leave them unchanged for the second pass to mean the same.
    Case cases[] = {
        {"pattern over a string", parse("host:name=<web.*>"), host(new Any("web01")), true},
        {"pattern must match the whole text", parse("host:name=<web>"), host(new Any("web01")),
         false},
        {"pattern never matches an integer", parse("host:name=<.*>"), host(new Any(7)), false},
        {"alternative a", parse("host:name=a,name=b"), host(new Any("a")), true},
        {"alternative b", parse("host:name=a,name=b"), host(new Any("b")), true},
        {"neither alternative", parse("host:name=a,name=b"), host(new Any("c")), false},
        {"all names met", parse("host:name=a,os=linux"), host(new Any("a")), true},
        {"one name refused", parse("host:name=a,os=win"), host(new Any("a")), false},
        {"filtered attribute missing", parse("host:name=a,os=linux"), host(new Any("a"), nullptr),
         false},
        {"string 5 filter, integer 5 by its text", parse("host:port=5"), host(new Any("x")), true},
        {"string 5 filter, integer 6", parse("host:port=5"),
         host(new Any("x"), "linux", new Any(6)), false},
        {"string 5 filter, string 5", parse("host:port=5"),
         host(new Any("x"), "linux", new Any("5")), true},
        {"string 5 filter, string 5 of another subtype by its text", parse("host:port=5"),
         host(new Any("x"), "linux", intText("5")), true},
        {"integer 5 filter, string 5: Any equality only", integerPortFilter(),
         host(new Any("x"), "linux", new Any("5")), false},
        {"integer 5 filter, integer 5", integerPortFilter(), host(new Any("x")), true},
        {"no filters", parse("host:"), std::make_unique<Attributes>(), true},
        // Alternatives of one name with another name between them.
        {"alternatives apart, second", parse("host:name=a,os=linux,name=b"), host(new Any("b")),
         true},
        {"alternatives apart, first", parse("host:name=a,os=linux,name=b"), host(new Any("a")),
         true},
        {"alternatives apart, neither", parse("host:name=a,os=linux,name=b"), host(new Any("c")),
         false},
        {"alternatives apart, other name refused", parse("host:name=a,os=win,name=b"),
         host(new Any("b")), false},
        {"pattern and exact alternatives apart", parse("host:name=<w.*>,port=5,name=db"),
         host(new Any("db")), true},
        // Every alternative of a name is asked, the middle one too.
        {"three alternatives, middle", parse("host:name=a,name=b,name=c"), host(new Any("b")),
         true},
        {"three alternatives, none", parse("host:name=a,name=b,name=c"), host(new Any("d")), false},
        // Values and names are compared with their case.
        {"value of another case", parse("host:name=web"), host(new Any("Web")), false},
        {"name of another case is another name", parse("host:Name=a,name=b"), host(new Any("b")),
         false},
        // A string without text (a failed decode gives one) matches no text.
        {"string value without text", parse("host:name=a"),
         host(new Any(static_cast<const char*>(nullptr))), false},
        {"string filter without text", nullTextNameFilter(), host(new Any("a")), false},
    };
    // With debug lines on, each filter is asked on its own; both ways must
    // give the same answers.
    connfix::LogCapture logs(-1);
    for (bool debug : {false, true}) {
        _spi_debug = debug;
        for (Case& c : cases) {
            SearchHelper h;
            ASSERT_EQ(h.set(c.filter.get(), nullptr), 0) << c.what;
            // The class is checked separately from the attributes. It is host in each row, so a
            // wrong answer on the next check comes from the attribute filters.
            EXPECT_TRUE(h.classMatches("host")) << c.what;
            // With no object given, values can come from the attribute set alone, and a filtered
            // name missing from it refuses the host.
            EXPECT_EQ(h.attributesMatch(nullptr, c.attributes.get()), c.expected)
                << c.what << (debug ? " (debug)" : "");
        }
    }
    // The flag outlives this test; left on, it would make later tests in the same process write
    // debug lines.
    _spi_debug = false;
}

// The lookup is decided name by name: a value in the attribute set hides the entry's value of that
// name, while other names still fall back to the entry. So name=b is refused although the entry
// says b, and os=linux is found in the entry.
TEST(SearchHelperTest, ValueFromAttributesBeforeTheEntry) {
    // The object's own name entry says name=b, its attributes say name=a.
    auto object = parse("host:name=b,os=linux");
    Attributes attributes;
    attributes.setAttribute("name", "a", 0);
    struct Case {
        const char* filter;
        bool expected;
    } cases[] = {
        {"host:name=a", true},
        {"host:name=b", false},   // the attribute set wins over the entry
        {"host:os=linux", true},  // absent from the set: the entry's own
        {"host:id=1", false},     // in neither
    };
    for (const Case& c : cases) {
        auto filter = parse(c.filter);
        SearchHelper h;
        ASSERT_EQ(h.set(filter.get(), nullptr), 0);
        EXPECT_EQ(h.attributesMatch(object.get(), &attributes), c.expected) << c.filter;
    }
    SearchHelper h;
    auto filter = parse("host:os=linux");
    ASSERT_EQ(h.set(filter.get(), nullptr), 0);
    // Without an attribute set the entry alone supplies the value. With neither, os has no value,
    // and a filter on a missing value fails.
    EXPECT_TRUE(h.attributesMatch(object.get(), nullptr));
    EXPECT_FALSE(h.attributesMatch(nullptr, nullptr));
}

// One helper is reused throughout, so these checks also rely on each set replacing what the one
// before it left.
TEST(SearchHelperTest, ClassMatching) {
    SearchHelper h;
    ASSERT_EQ(h.set(nullptr, "name"), 0);  // no component: every class, no list kept
    EXPECT_TRUE(h.classMatches("host"));
    EXPECT_TRUE(h.classMatches(""));
    EXPECT_TRUE(h.shouldAddAttribute("id"));
    // Having neither object nor attributes is no failure in itself: with no filters there is no
    // value to look for.
    EXPECT_TRUE(h.attributesMatch(nullptr, nullptr));

    auto exact = parse("host:");
    ASSERT_EQ(h.set(exact.get(), nullptr), 0);
    EXPECT_TRUE(h.classMatches("host"));
    EXPECT_FALSE(h.classMatches("Host"));
    EXPECT_FALSE(h.classMatches("hosts"));
    // A null class name is refused once a component is set, by the exact form here and by the
    // pattern form below.
    EXPECT_FALSE(h.classMatches(nullptr));

    auto pattern = parse("<ho.t|asset>:");
    ASSERT_EQ(h.set(pattern.get(), nullptr), 0);
    EXPECT_TRUE(h.classMatches("host"));
    EXPECT_TRUE(h.classMatches("asset"));
    // The pattern has to cover the whole class name. A plain search would find host inside xhost,
    // starting at the second character.
    EXPECT_FALSE(h.classMatches("xhost"));
    EXPECT_FALSE(h.classMatches(nullptr));

    // A new set drops the old filters; a cleared helper matches no class.
    auto filtered = parse("host:name=a");
    ASSERT_EQ(h.set(filtered.get(), nullptr), 0);
    EXPECT_FALSE(h.attributeMatches("name", "b"));
    ASSERT_EQ(h.set(exact.get(), nullptr), 0);
    EXPECT_TRUE(h.attributeMatches("name", "b"));
    // Clearing is not the same as setting a null component: after set(nullptr, ...) every class
    // matches, after clear host no longer does.
    h.clear();
    EXPECT_FALSE(h.classMatches("host"));
}

TEST(SearchHelperTest, BadPatternsGiveTen) {
    auto nonString = std::make_unique<DirNameEntry>("host");
    // Flagged as a pattern, but an integer is no pattern text, so set has to refuse it just as it
    // refuses text that does not compile.
    nonString->addAttribute("port", new Any(5), true);
    // The texts break in different ways: [a leaves a bracket open, (a leaves a group open, and a)
    // closes a group that was not opened. In the third row the os pattern is valid, yet the bad
    // one after it still makes the whole set fail.
    struct Case {
        const char* what;
        std::unique_ptr<DirNameEntry> component;
    } cases[] = {
        {"class", parse("<[a>:name=a")},
        {"attribute", parse("host:name=<(a>")},
        {"attribute after a good one", parse("host:os=<l.*>,name=<a)>")},
        {"pattern-flagged integer", std::move(nonString)},
    };
    for (const Case& c : cases) {
        SearchHelper h;
        EXPECT_EQ(h.set(c.component.get(), "name"), 10) << c.what;
    }
}

// Names are split at commas, blanks around them are dropped, and whole names are compared, so nam
// does not pass for name. A list that yields no names, such as one of blanks and commas, counts as
// no list and lets id through.
TEST(SearchHelperTest, RequestedAttributeList) {
    struct Case {
        const char* list;
        const char* name;
        bool expected;
    } cases[] = {
        {"name, port", "name", true},
        {"name, port", "port", true},
        {"name, port", "id", false},
        {"name, port", "nam", false},
        {"name,port", "port", true},
        {" , ,, ", "id", true},
        {"", "id", true},
        {nullptr, "id", true},
    };
    // A real component is needed here, because with a null one the list is not kept and the
    // refusals could not be seen.
    auto component = parse("host:");
    for (const Case& c : cases) {
        SearchHelper h;
        ASSERT_EQ(h.set(component.get(), c.list), 0);
        EXPECT_EQ(h.shouldAddAttribute(c.name), c.expected)
            << (c.list != nullptr ? c.list : "(null)") << " / " << c.name;
    }
}

TEST(SearchHelperTest, TextFormForJavaProviders) {
    SearchHelper none;
    // The parsed entry is a temporary that is gone after this statement, while the helper is still
    // asked afterwards. The helper must therefore not depend on the entry once set has returned.
    ASSERT_EQ(none.set(parse("host:").get(), nullptr), 0);
    EXPECT_TRUE(none.attributeMatches("name", "anything"));

    SearchHelper h;
    ASSERT_EQ(h.set(parse("host:name=<web.*>,name=db,port=5").get(), nullptr), 0);
    // web01 is accepted by the pattern and db by the plain alternative, so both kinds work side by
    // side under one name.
    EXPECT_TRUE(h.attributeMatches("name", "web01"));
    EXPECT_TRUE(h.attributeMatches("name", "db"));
    EXPECT_FALSE(h.attributeMatches("name", "DB"));
    // The cast selects the overload that takes text rather than the one that takes an Any. Null
    // text meets neither the pattern nor db.
    EXPECT_FALSE(h.attributeMatches("name", static_cast<const char*>(nullptr)));
    EXPECT_TRUE(h.attributeMatches("port", "5"));
    EXPECT_FALSE(h.attributeMatches("port", "6"));
    EXPECT_TRUE(h.attributeMatches("os", "no filter on this name"));

    SearchHelper integer;
    ASSERT_EQ(integer.set(integerPortFilter().get(), nullptr), 0);
    EXPECT_FALSE(integer.attributeMatches("port", "5"));  // only string filters compare texts
}

TEST(SearchHelperTest, DebugLinesWhenSwitchedOn) {
    connfix::LogCapture logs(-1);
    auto component = parse("host:name=<web.*>,port=5");
    Any port(5);
    Any name("web01");
    // Switched on after parsing and before set, so that the lines set writes about the class and
    // the added filters are counted too.
    _spi_debug = true;
    SearchHelper h;
    EXPECT_EQ(h.set(component.get(), nullptr), 0);
    EXPECT_TRUE(h.attributeMatches("port", &port));
    EXPECT_TRUE(h.attributeMatches("name", &name));
    // The port filter exists but web01 is not 5, which produces the line about failing; os on the
    // next line has no filter and so succeeds.
    EXPECT_FALSE(h.attributeMatches("port", &name));
    EXPECT_TRUE(h.attributeMatches("os", &name));
    // These two calls are made for their class lines: a null component is logged as a pattern for
    // all, the next one as a pattern with its text.
    EXPECT_EQ(h.set(nullptr, nullptr), 0);
    EXPECT_EQ(h.set(parse("<ho.*>:").get(), nullptr), 0);
    _spi_debug = false;
    // The counts follow from the four attributeMatches calls above: port is asked twice, name and
    // os once each. Three of the four find a filter, and just the first, 5 against 5, reports a
    // match by string comparison.
    struct Line {
        const char* text;
        size_t times;
    } lines[] = {
        {"SearchHelper: search class exact match for 'host'", 1},
        {"SearchHelper: added filter for name, regex match to web.*", 1},
        {"SearchHelper: added filter for port, regex match to 5", 1},
        {"SearchHelper: attributeMatch, attribute = port", 2},
        {"SearchHelper: attributeMatch, attribute = name", 1},
        {"SearchHelper: attributeMatch, attribute = os", 1},
        {"SearchHelper: attributeMatch, found the attr filter", 3},
        {"SearchHelper: attributeMatch, comparing string value '5' to string filter '5'", 1},
        {"SearchHelper: attributeMatch, comparing string value 'web01' to string filter '5'", 1},
        {"SearchHelper: attributeMatch, it's a match", 1},
        {"SearchHelper: attributeMatch, seeing if 'web01' matches regex", 1},
        {"SearchHelper: attributeMatch, yes, it matches", 1},
        {"SearchHelper: attributeMatch, at least one matched but not all, we fail", 1},
        {"SearchHelper: attributeMatch, no filter ever matched, we succeed", 1},
        {"SearchHelper: search class pattern for all", 1},
        {"SearchHelper: search class pattern for 'ho.*'", 1},
    };
    for (const Line& l : lines)
        EXPECT_EQ(logs.count(l.text), l.times) << l.text << "\n" << logs.text();

    // Switched off: nothing more.
    size_t before = logs.text().size();
    // Both calls wrote lines while the flag was on, so an unchanged log size shows that the flag
    // is looked at on each call.
    EXPECT_EQ(h.set(component.get(), nullptr), 0);
    EXPECT_TRUE(h.attributeMatches("port", &port));
    EXPECT_EQ(logs.text().size(), before);
}

// An integer filter against an equal integer is settled by comparing the values themselves, which
// has its own debug line, unlike the string comparison in the test above.
TEST(SearchHelperTest, ExactAttributeMatchLine) {
    connfix::LogCapture logs(-1);
    auto component = integerPortFilter();
    Any port(5);
    _spi_debug = true;
    SearchHelper h;
    EXPECT_EQ(h.set(component.get(), nullptr), 0);
    EXPECT_TRUE(h.attributeMatches("port", &port));
    _spi_debug = false;
    EXPECT_EQ(logs.count("SearchHelper: attributeMatch, it's an exact attribute match"), 1u)
        << logs.text();
}

TEST(SearchHelperTest, PathologicalPatternEndsUnderTheRetryLimit) {
    connfix::LogCapture logs(-1);
    // Exponential backtracking: without a bound this runs for ages, each a
    // doubling the work before the "!" fails the anchor.
    auto component = std::make_unique<DirNameEntry>("host");
    // Four a's can be split into a and aa in five ways, and the number grows exponentially with
    // the length. The pattern is flagged directly, so it needs no angle brackets.
    component->addAttribute("name", new Any("(a|aa)+$"), true);
    const std::string subject = std::string(200, 'a') + "!";
    SearchHelper h;
    // The pattern is valid, so set accepts it; the cost appears only when it is matched.
    ASSERT_EQ(h.set(component.get(), nullptr), 0);
    auto attributes = host(new Any(subject.c_str()));
    // Reaching the limit counts as no match, so the caller gets a plain false. The next call takes
    // the text form, and the count of two below shows that both ways are bounded.
    EXPECT_FALSE(h.attributesMatch(nullptr, attributes.get()));
    EXPECT_FALSE(h.attributeMatches("name", subject.c_str()));
    EXPECT_EQ(logs.count("gave up (retry-limit-in-match over); no match"), 2u) << logs.text();
}

}  // namespace
