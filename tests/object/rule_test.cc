/*
 * Checks rules and rule sets: typed parameters read from a rule's attributes, the encoding both
 * ways, the text forms, the mark left on an alert and the log dump. Builders make sample rules and
 * sets, while ruleFields and setFields spell out the expected encoding field by field, so that a
 * test can drop or replace one field and decode the result. Encodings are compared as hex text,
 * then decoded, compared by text and encoded again. The fixture registers the translators before
 * each test, which decoding depends on. The dump test also changes log and time zone settings of
 * the whole process.
 */
#include "object/rule.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "object/alert.h"
#include "object/any.h"
#include "object/attributes.h"
#include "runtime/log.h"
#include "tests/object/records_util.h"

using namespace testutil;

namespace {

class RuleTest : public ::testing::Test {
  protected:
    void SetUp() override { registerRecordXlators(); }
};

// toString returns an allocated string that the caller frees. Null becomes "<NULL>", because a
// std::string cannot be built from a null pointer.
std::string textOf(Translatable* t) {
    char* s = t->toString(nullptr);
    std::string out = s == nullptr ? "<NULL>" : s;
    free(s);
    return out;
}

// Returns the same pointer, so a value can be made, given a subtype and passed on in one
// expression.
Any* typed(Any* v, int mts) {
    v->setMtsType(mts);
    return v;
}

// A rule whose one parameter "p" is `value`.
std::unique_ptr<Rule> ruleWith(const char* name, Any* value) {
    auto* a = new Attributes();
    a->addAttribute(name, value, 0);
    // The rule takes over the attribute set and with it the value, so callers free neither.
    return std::make_unique<Rule>("id", "n", "c", "d", false, a);
}

// Expected fields of a rule, taken from its getters. A rule without attributes still writes field
// 6, as a null object, since decoding needs that field to be present.
Fields ruleFields(const Rule& r) {
    return {
        {1, str(r.getId())},
        {2, str(r.getName())},
        {3, str(r.getClass())},
        {4, str(r.getDescription())},
        {5, boolValue(r.isTransient())},
        {6, r.getAttributes() ? encode(kIdAttributes, r.getAttributes()) : nullObject()},
    };
}

// The sample mixes the cases: the first rule is transient and has attributes, the second is
// neither. The time of 1 << 40 does not fit in 32 bits, so a cut to an int would show up.
std::unique_ptr<RuleSet> sampleSet() {
    auto s = std::make_unique<RuleSet>();
    // The set's strings are allocated with strdup because they are released with free, as the dump
    // test also does by hand.
    s->_groupCls = strdup("Group");
    s->_groupId = strdup("g1");
    s->_level = 4;
    s->_lastUpdate = 1LL << 40;
    s->_flag = true;
    auto* a = new Attributes();
    a->addAttribute("limit", new Any(90), 1);
    s->addRule(new Rule("r1", "first", "Cpu", "cpu load", true, a));
    s->addRule(new Rule("r2", "second", "Disk", "disk use", false, nullptr));
    s->addAsset("host-a");
    s->addAsset("host-b");
    return s;
}

// Expected fields of a set. Entries are joined in list order inside their containers. Each rule
// goes through the real encoder, so this checks how rules are framed, while
// RuleEncodingAndRequiredFields checks the rule's own bytes.
Fields setFields(const RuleSet& s) {
    std::string rules, assets;
    for (Rule* r = s._rules; r; r = r->_next) rules += encode(kIdRule, r);
    for (auto* e = s._assets; e; e = e->_next)
        assets += object(kIdRuleSetAssetList, field(1, str(e->_name)));
    return {
        {1, str(s._groupCls)},
        {2, str(s._groupId)},
        {3, int32Value(s._level)},
        {4, container(kIdRuleSetL, rules)},
        {5, container(kIdRuleSetL2, assets)},
        {6, int64Value(s._lastUpdate)},
        {7, boolValue(s._flag)},
    };
}

}  // namespace

// The subtype of the "instance" attribute decides: 1000 gives phase 3, 1003 gives phase 2 and
// makes the rule global, 1 and 2 give phase 1, and 0 falls back to phase 2.
TEST_F(RuleTest, PhaseAndGlobalFollowTheInstanceSubtype) {
    struct Case {
        int mts;
        int phase;
        bool global;
    } cases[] = {{1000, 3, false}, {1003, 2, true}, {2, 1, false}, {1, 1, false}, {0, 2, false}};
    for (const Case& c : cases) {
        auto r = ruleWith("instance", typed(new Any("i"), c.mts));
        EXPECT_EQ(r->getPhase(), c.phase) << c.mts;
        EXPECT_EQ(r->isGlobalRule(), c.global) << c.mts;
    }
    // Without any attribute set, the fallback is phase 2 and not global.
    Rule bare;
    EXPECT_EQ(bare.getPhase(), 2);
    EXPECT_FALSE(bare.isGlobalRule());
    // Subtype 1000 counts only under the name "instance"; under another name the phase stays 2.
    auto other = ruleWith("something", typed(new Any("i"), 1000));
    EXPECT_EQ(other->getPhase(), 2);
}

// A string needs subtype 4 here, and its whole text must match: "1" is true but "10" is not. Text
// that matches nothing, and a null string, still succeed and give false. A real bool is taken even
// with subtype 7, while an int is refused even with subtype 4.
TEST_F(RuleTest, BoolParameter) {
    struct Case {
        Any* value;
        bool returns;
        bool out;
    } cases[] = {
        {typed(new Any("TRUE"), 4), true, true},
        {typed(new Any("1"), 4), true, true},
        {typed(new Any("Yes"), 4), true, true},
        {typed(new Any("on"), 4), true, false},
        {typed(new Any("10"), 4), true, false},
        {new Any(true), true, true},
        {typed(new Any(false), 7), true, false},
        {new Any("true"), false, true},
        {new Any(1), false, true},
        {typed(new Any(5), 4), false, true},
        {typed(new Any(static_cast<const char*>(nullptr)), 4), true, false},
    };
    // Each value passes to the rule built for its case, so a case can be used only once.
    for (const Case& c : cases) {
        auto r = ruleWith("p", c.value);
        // Starts as true, so an expected false has to be written by the call itself. After a
        // refusal the output is not checked.
        bool out = true;
        EXPECT_EQ(r->getBoolParam("p", out), c.returns) << textOf(r->get("p"));
        if (c.returns) {
            EXPECT_EQ(out, c.out) << textOf(r->get("p"));
        }
    }
    // Subtype 1002 is accepted and leaves the output as it was.
    for (bool before : {true, false}) {
        auto r = ruleWith("p", typed(new Any("no"), 1002));
        bool out = before;
        EXPECT_TRUE(r->getBoolParam("p", out));
        EXPECT_EQ(out, before);
    }
    // A rule without attributes and a rule that lacks the name both refuse, without a crash.
    Rule bare;
    bool out = false;
    EXPECT_FALSE(bare.getBoolParam("p", out));
    EXPECT_FALSE(ruleWith("q", new Any(true))->getBoolParam("p", out));
}

TEST_F(RuleTest, EnumDoubleStringAndIntegerParameters) {
    int e = -1;
    // Leading blanks are skipped and reading stops after the digits, so "  2 and more" gives 2.
    // Text without a number gives 0 and still succeeds, and a number too large for an int is held
    // at 2147483647.
    EXPECT_TRUE(ruleWith("p", typed(new Any("  2 and more"), 9))->getEnumParam("p", e));
    EXPECT_EQ(e, 2);
    EXPECT_TRUE(ruleWith("p", typed(new Any("none"), 9))->getEnumParam("p", e));
    EXPECT_EQ(e, 0);
    EXPECT_TRUE(ruleWith("p", typed(new Any("99999999999"), 9))->getEnumParam("p", e));
    EXPECT_EQ(e, 2147483647);
    // As with bools, subtype 1002 is accepted without touching the output, so the 5 set here must
    // survive.
    e = 5;
    EXPECT_TRUE(ruleWith("p", typed(new Any("3"), 1002))->getEnumParam("p", e));
    EXPECT_EQ(e, 5);
    EXPECT_FALSE(ruleWith("p", typed(new Any("3"), 1))->getEnumParam("p", e));
    // The subtype alone is not enough: the value must be a string, and an int with subtype 9 is
    // refused.
    EXPECT_FALSE(ruleWith("p", typed(new Any(3), 9))->getEnumParam("p", e));

    double d = 0;
    EXPECT_TRUE(ruleWith("p", typed(new Any("3.5 units"), 5))->getDoubleParam("p", d));
    EXPECT_EQ(d, 3.5);
    EXPECT_TRUE(ruleWith("p", typed(new Any("-1e3"), 8))->getDoubleParam("p", d));
    EXPECT_EQ(d, -1000);
    // Unlike the enum reader, which turns "none" into 0, the double reader refuses text without a
    // number. It also refuses a value that is already a double.
    EXPECT_FALSE(ruleWith("p", typed(new Any("x"), 8))->getDoubleParam("p", d));
    EXPECT_FALSE(ruleWith("p", new Any(2.0))->getDoubleParam("p", d));
    d = 7;
    EXPECT_TRUE(ruleWith("p", typed(new Any("1"), 1002))->getDoubleParam("p", d));
    EXPECT_EQ(d, 7);

    char* s = nullptr;
    // The rule is a temporary that dies at the end of this statement. The text can be read
    // afterwards because the call hands out a copy, which the caller frees.
    EXPECT_TRUE(ruleWith("p", new Any("text"))->getStringParam("p", s));
    EXPECT_STREQ(s, "text");
    free(s);
    s = nullptr;
    // A null string counts as found: the call succeeds and the output is null.
    EXPECT_TRUE(ruleWith("p", new Any(static_cast<const char*>(nullptr)))->getStringParam("p", s));
    EXPECT_EQ(s, nullptr);
    // Here both must fit: a string with subtype 4 is refused, and so is an int with subtype 1.
    EXPECT_FALSE(ruleWith("p", typed(new Any("t"), 4))->getStringParam("p", s));
    EXPECT_FALSE(ruleWith("p", typed(new Any(1), 1))->getStringParam("p", s));

    int i = 0;
    long long l = 0;
    EXPECT_TRUE(ruleWith("p", new Any(42))->getInt32Param("p", i));
    EXPECT_EQ(i, 42);
    // 1 << 40 shows that the 64-bit reader does not pass through an int.
    EXPECT_TRUE(ruleWith("p", new Any(1LL << 40))->getInt64Param("p", l));
    EXPECT_EQ(l, 1LL << 40);
    EXPECT_FALSE(ruleWith("q", new Any(1))->getInt32Param("p", i));
}

TEST_F(RuleTest, AttachMarksTheAlertWithNameAndId) {
    Rule r("7", "n", "c", "d", false, nullptr);
    // The alert starts without attributes, so attach has to create the set before it can add the
    // mark.
    Alert a(nullptr, nullptr, false);
    r.attach(&a);
    ASSERT_NE(a.getAttributes(), nullptr);
    const Any* v = a.getAttributes()->getAttribute("rule-set");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->getType(), Any::kString);
    EXPECT_EQ(v->getMtsType(), 1);
    EXPECT_STREQ(v->getString(), "n,7");
    EXPECT_EQ(a.getAttributes()->getDisplayHint("rule-set"), 0);

    // Name and id share 86 bytes: longer ones are cut, never overflow.
    std::string longName(200, 'x');
    Rule big("id", longName.c_str(), "c", "d", false, nullptr);
    big.attach(&a);
    // The second attach replaces the mark of the first, so the set still holds one entry.
    EXPECT_EQ(a.getAttributes()->size(), 1);
    // The 200-character name alone fills the space: 87 characters are left, and the comma and the
    // id are cut off altogether.
    EXPECT_EQ(std::string(a.getAttributes()->getAttribute("rule-set")->getString()),
              std::string(87, 'x'));
}

TEST_F(RuleTest, HashIsMadeFromTheDecodedId) {
    Rule r("0", "n", "c", "d", false, nullptr);
    std::unique_ptr<Translatable> back(decode(kIdRule, encode(kIdRule, &r)));
    ASSERT_NE(back, nullptr);
    // The number belongs to the id "0". TextForms expects the same one from a rule built by its
    // constructor, so both ways of making a rule must hash alike.
    EXPECT_EQ(static_cast<Rule*>(back.get())->getHash(), 34902897112120507ULL);
}

TEST_F(RuleTest, RuleEncodingAndRequiredFields) {
    auto* attrs = new Attributes();
    attrs->addAttribute("instance", typed(new Any("i"), 1000), 2);
    Rule r("r1", "first", "Cpu", "cpu load", true, attrs);
    Fields fields = ruleFields(r);
    std::string bytes = encode(kIdRule, &r);
    EXPECT_EQ(toHex(bytes), toHex(objectOf(kIdRule, fields)));
    std::unique_ptr<Translatable> back(decode(kIdRule, bytes));
    ASSERT_NE(back, nullptr);
    auto* b = static_cast<Rule*>(back.get());
    EXPECT_EQ(textOf(b), textOf(&r));
    EXPECT_EQ(b->getPhase(), 3);
    EXPECT_EQ(toHex(encode(kIdRule, b)), toHex(bytes));

    // Field 5 is left out of this list because it alone is optional; lacking one of the others
    // must fail the whole rule.
    for (int n : {1, 2, 3, 4, 6}) {
        std::unique_ptr<Translatable> missing(
            decode(kIdRule, objectOf(kIdRule, without(fields, n))));
        EXPECT_EQ(missing, nullptr) << "without field " << n;
    }
    // Field 5 absent or of another type: not transient, and field 6 still read.
    for (const Fields& f : {without(fields, 5), replaced(fields, 5, str("yes")),
                            replaced(fields, 5, int32Value(1))}) {
        std::unique_ptr<Translatable> t(decode(kIdRule, objectOf(kIdRule, f)));
        ASSERT_NE(t, nullptr);
        auto* rule = static_cast<Rule*>(t.get());
        EXPECT_FALSE(rule->isTransient());
        ASSERT_NE(rule->getAttributes(), nullptr);
        EXPECT_EQ(rule->getPhase(), 3);
    }
    // The optional field standing last and misread disturbs nothing either.
    Fields reordered = without(fields, 5);
    // The list now ends with 6 and then 5, so the attributes have already been read when the
    // mistyped field is met.
    reordered.push_back({5, str("x")});
    std::unique_ptr<Translatable> t(decode(kIdRule, objectOf(kIdRule, reordered)));
    ASSERT_NE(t, nullptr);
    EXPECT_NE(static_cast<Rule*>(t.get())->getAttributes(), nullptr);
}

TEST_F(RuleTest, RuleSetRoundTrip) {
    auto s = sampleSet();
    std::string bytes = encode(kIdRuleSet, s.get());
    EXPECT_EQ(toHex(bytes), toHex(objectOf(kIdRuleSet, setFields(*s))));
    std::unique_ptr<Translatable> back(decode(kIdRuleSet, bytes));
    ASSERT_NE(back, nullptr);
    auto* b = static_cast<RuleSet*>(back.get());
    EXPECT_EQ(textOf(b), textOf(s.get()));
    EXPECT_TRUE(b->_flag);
    ASSERT_NE(b->_rules, nullptr);
    // The list must keep the written order, r1 and then r2, and end there.
    ASSERT_NE(b->_rules->_next, nullptr);
    EXPECT_STREQ(b->_rules->_next->getId(), "r2");
    EXPECT_TRUE(b->_rules->isTransient());
    EXPECT_EQ(b->_rules->_next->_next, nullptr);
    EXPECT_EQ(toHex(encode(kIdRuleSet, b)), toHex(bytes));
}

TEST_F(RuleTest, EmptyRuleListIsAnEmptyContainer) {
    RuleSet s;
    s._groupCls = strdup("G");
    std::string bytes = encode(kIdRuleSet, &s);
    // A list without entries is still written, as a container with nothing in it, because a set
    // that lacks field 4 or 5 does not decode.
    EXPECT_NE(bytes.find(field(4, container(kIdRuleSetL, ""))), std::string::npos);
    EXPECT_NE(bytes.find(field(5, container(kIdRuleSetL2, ""))), std::string::npos);
    std::unique_ptr<Translatable> back(decode(kIdRuleSet, bytes));
    // The set's _groupId is null, yet it decodes: a required field must be present, but its string
    // may be null.
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(static_cast<RuleSet*>(back.get())->_rules, nullptr);
    EXPECT_EQ(static_cast<RuleSet*>(back.get())->_assets, nullptr);
}

TEST_F(RuleTest, RuleSetRequiredAndOptionalFields) {
    auto s = sampleSet();
    Fields fields = setFields(*s);
    // Field 7, the flag, is optional and therefore outside this loop.
    for (int n = 1; n <= 6; n++) {
        std::unique_ptr<Translatable> back(
            decode(kIdRuleSet, objectOf(kIdRuleSet, without(fields, n))));
        EXPECT_EQ(back, nullptr) << "without field " << n;
    }
    // A failed rule fails the set; so does a wrong container id.
    Fields badRule =
        replaced(fields, 4, container(kIdRuleSetL, object(kIdRule, field(1, str("x")))));
    EXPECT_EQ(std::unique_ptr<Translatable>(decode(kIdRuleSet, objectOf(kIdRuleSet, badRule))),
              nullptr);
    // Field 5 gets an empty container, but with the id that belongs to field 4.
    Fields badId = replaced(fields, 5, container(kIdRuleSetL, ""));
    EXPECT_EQ(std::unique_ptr<Translatable>(decode(kIdRuleSet, objectOf(kIdRuleSet, badId))),
              nullptr);

    // Two sets in a row, each with field 7 absent or of another type: both decode.
    std::string two = objectOf(kIdRuleSet, without(fields, 7)) +
                      objectOf(kIdRuleSet, replaced(fields, 7, str("true")));
    // Reading both from one block shows that a missing or mistyped field 7 leaves the reader
    // exactly at the end of the first set. If it took a byte too many or too few, the second set
    // would fail.
    BytesReader m(two);
    for (int k = 0; k < 2; k++) {
        Translatable* t = nullptr;
        ASSERT_EQ(m.readObject(kIdRuleSet, &t), 0) << k;
        // Taken into ownership at once, so a failed check below does not leak the object.
        std::unique_ptr<Translatable> owned(t);
        ASSERT_NE(t, nullptr);
        EXPECT_FALSE(static_cast<RuleSet*>(t)->_flag);
        // The flag does not appear in the text form. That is why the texts agree although the
        // sample has the flag set and these sets do not.
        EXPECT_EQ(textOf(t), textOf(s.get()));
    }
}

TEST_F(RuleTest, TextForms) {
    // A bare rule shows hash 0 and has no "attributes" entry at all, where the strings are shown
    // as null.
    Rule rule;
    EXPECT_EQ(textOf(&rule),
              "{ \"name\" : null, \"class\" : null, \"id\" : null, "
              "\"description\" : null, \"hash\" : 0, \"transient\" : false }");
    RuleSet set;
    EXPECT_EQ(textOf(&set),
              "{ \"groupCls\" : null, \"groupId\" : null, \"level\" : 0, "
              "\"lastUpdate\" : 0, \"rules\" : [ ], \"assetList\" : [ ] }");
    RuleSet::AssetListEntry entry("host");
    EXPECT_EQ(textOf(&entry), "host");

    auto* attrs = new Attributes();
    attrs->addAttribute("limit", new Any(90), 1);
    Rule full("0", "n", "c", "d", true, attrs);
    std::string ruleText =
        "{ \"name\" : \"n\", \"class\" : \"c\", \"id\" : \"0\", "
        "\"description\" : \"d\", \"hash\" : 34902897112120507, "
        "\"transient\" : true, \"attributes\" : " +
        textOf(attrs) + " }";
    EXPECT_EQ(textOf(&full), ruleText);

    auto s = sampleSet();
    std::string r1 = textOf(s->_rules), r2 = textOf(s->_rules->_next);
    // A list with entries closes right after the last one, as in "host-b]", whereas an empty list
    // is written "[ ]". The time is 1 << 40 in decimal.
    EXPECT_EQ(textOf(s.get()),
              "{ \"groupCls\" : \"Group\", \"groupId\" : \"g1\", \"level\" : 4, "
              "\"lastUpdate\" : 1099511627776, \"rules\" : [ " +
                  r1 + ", " + r2 + "], \"assetList\" : [ host-a, host-b] }");
}

namespace {

// Supplies the log's time. The seconds give the 20160307 in the file name and the 12:03:04 of each
// line, and 5000 microseconds give the .005.
void fixedClock(timeval* now) {
    now->tv_sec = 1457352184;  // 2016-03-07 12:03:04 UTC
    now->tv_usec = 5000;
}

}  // namespace

TEST_F(RuleTest, DumpWritesOneLinePerRuleAfterTheSet) {
    namespace fs = std::filesystem;
    // The log writes local time, so the zone is fixed to UTC to get the same file name and lines
    // on any machine. tzset makes the C library read the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
    std::string dir = (fs::temp_directory_path() / "ruledumpXXXXXX").string();
    // mkdtemp replaces the X's in place, so from here on dir holds the name of the directory
    // really made.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ASSERT_EQ(setLogDir(dir.c_str()), 0);
    ASSERT_EQ(setLog(""), 0);
    ASSERT_EQ(setLogName("vantrel"), 0);
    setLogClock(fixedClock);

    auto s = sampleSet();
    // The old string is freed before the member is cleared, since the rule would no longer know of
    // it. The null members must come out as "(null)" in the dump.
    free(s->_rules->_next->_description);
    s->_rules->_next->_description = nullptr;
    free(s->_groupId);
    s->_groupId = nullptr;
    s->dump();

    // The clock is shared by the whole process, so the fixed one must not stay for later tests.
    setLogClock(nullptr);
    setLogDir("");
    std::ifstream in(fs::path(dir) / "vantrel_20160307.log");
    std::stringstream text;
    // The whole file is read before its directory is removed, so a failed comparison leaves no
    // files behind.
    text << in.rdbuf();
    fs::remove_all(dir);
    // Both rules show phase 2 because neither has an "instance" attribute. The two assets of the
    // sample do not appear in the dump.
    EXPECT_EQ(text.str(),
              "12:03:04.005: RuleSet: class = Group, id = (null), level = 4, lastUpdate = "
              "1099511627776\n"
              "12:03:04.005:      name = first, id = r1, class = Cpu, description = 'cpu load', "
              "transient = 1, phase = 2\n"
              "12:03:04.005:      name = second, id = r2, class = Disk, description = '(null)', "
              "transient = 0, phase = 2\n");
}
