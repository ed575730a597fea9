/*
 * Checks the conversions of a value to a bool, a number, a text or an object. The outcome depends
 * on what the value stores, on its subtype and, for objects, on whether it is a reference. The
 * same characters therefore convert under one subtype and are refused under another. The forms
 * that take a parser first resolve a variable reference to the value it holds. Result and out
 * parameter are checked apart, because a failure may write to out and a success may leave it
 * alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "object/any.h"
#include "object/anyarray.h"
#include "object/assignable.h"
#include "object/attributes.h"
#include "object/function.h"

namespace {

// The subtype decides which conversion reads the text: in these tests 4 serves bool, 5 and 8
// double, 6 int32, 7 int64 and 9 enum.
Any text(const char* s, int mts) {
    Any v(s);
    v.setMtsType(mts);
    return v;
}

// A variable reference holding one value, as the expression language has them.
class Variable : public Assignable {
  public:
    explicit Variable(Any* value) : _value(value) {}
    ~Variable() override { delete _value; }
    // Takes ownership of the new value and deletes the one held before.
    int set(Parser*, Any* value) override {
        delete _value;
        _value = value;
        return 0;
    }
    // Hands out a copy that belongs to the caller, so deleting it leaves the variable's own value
    // in place.
    int get(Parser*, Any** result) override {
        *result = new Any(*_value);
        return 0;
    }

  private:
    Any* _value;
};

class Script : public FunctionObject {};

}  // namespace

TEST(ConvertTest, Booleans) {
    struct Case {
        Any v;
        bool converts;
        bool out;
    };
    // A text of subtype 4 that is no word for true converts to false instead of failing, as "on"
    // and the null text show. An int32 1 is refused although the text "1" is accepted.
    Case cases[] = {
        {text("TRUE", 4), true, true}, {text("yes", 4), true, true},    {text("1", 4), true, true},
        {text("on", 4), true, false},  {text("TRUE", 1), false, false}, {Any(true), true, true},
        {Any(1), false, false},        {text(nullptr, 4), true, false},
    };
    for (Case& c : cases) {
        // Starts at the opposite of the expected result, so a conversion that reports success
        // without writing is noticed.
        bool out = !c.out;
        EXPECT_EQ(c.v.convertToBool(out), c.converts);
        if (c.converts) {
            EXPECT_EQ(out, c.out);
        }
    }
}

// Only texts convert here: the double 2.5 itself is refused. Characters after the number are
// ignored, so "3.5abc" gives 3.5.
TEST(ConvertTest, Doubles) {
    double out = -1;
    EXPECT_FALSE(Any(2.5).convertToDouble(out));
    EXPECT_TRUE(text("2.5", 8).convertToDouble(out));
    EXPECT_EQ(out, 2.5);
    EXPECT_TRUE(text("3.5abc", 5).convertToDouble(out));
    EXPECT_EQ(out, 3.5);
    out = -1;
    EXPECT_FALSE(text("x", 8).convertToDouble(out));
    EXPECT_EQ(out, 0);  // stored before the failure is known
    EXPECT_FALSE(text("2.5", 1).convertToDouble(out));
}

// Multipliers are powers of 1024: "1.5M" is 1.5 * 1048576 = 1572864. One other trailing character
// is ignored, so "7x" gives 7 and "1T" gives 1, while two make the text fail. Fractions are cut
// toward zero, and a result too wide keeps its low 32 bits: 4294967297 is 2^32 + 1 and gives 1.
TEST(ConvertTest, Int32Texts) {
    struct Case {
        const char* text;
        bool converts;
        int out;
    };
    // A point that reads as no number is the multiplier character (".x").
    Case cases[] = {
        {"  -42", true, -42},    {"3.9", true, 3},         {"-3.9", true, -3},
        {"2k", true, 2048},      {"1G", true, 1073741824}, {"1T", true, 1},
        {"5 M ", true, 5242880}, {"5MB", false, 0},        {"7x", true, 7},
        {"7xy", false, 0},       {"+5", false, 0},         {"", true, 0},
        {"- 3", true, 0},        {"12K", true, 12288},     {"1.5M", true, 1572864},
        {".5", true, 0},         {".", true, 0},           {".x", false, 0},
        {". 5", false, 0},       {"..", false, 0},         {"-.K", false, 0},
        {"4294967297", true, 1}, {"1.5e400", true, -1},  // saturated, then wrapped
    };
    for (const Case& c : cases) {
        // No case expects -99, so an out left unwritten shows up as a mismatch.
        int out = -99;
        EXPECT_EQ(text(c.text, 6).convertToInt32(out), c.converts) << c.text;
        if (c.converts) {
            EXPECT_EQ(out, c.out) << c.text;
        }
    }
}

// The larger multipliers count here: "2T" is 2 * 2^40, where the int32 form ignores the T. "1e3"
// is refused, although "1.5e400", which has a point, is read as a number in the int32 cases.
TEST(ConvertTest, Int64TextsAndValues) {
    struct Case {
        const char* text;
        bool converts;
        long long out;
    };
    Case cases[] = {
        {"1E", true, 1LL << 60}, {"2T", true, 2199023255552LL},
        {"1e3", false, 0},       {"3P", true, 3LL << 50},
        {" -8 ", true, -8},
    };
    for (const Case& c : cases) {
        long long out = -99;
        EXPECT_EQ(text(c.text, 7).convertToInt64(out), c.converts) << c.text;
        if (c.converts) {
            EXPECT_EQ(out, c.out) << c.text;
        }
    }
    // An int32 value widens to int64, but an int64 value is refused as int32 even when, like 7, it
    // would fit.
    long long wide = 0;
    EXPECT_TRUE(Any(7).convertToInt64(wide));
    EXPECT_EQ(wide, 7);
    int narrow = 0;
    EXPECT_FALSE(Any(7LL).convertToInt32(narrow));
    EXPECT_FALSE(text("7", 7).convertToInt32(narrow));  // int64 text is no int32 text
}

// Enum texts are read leniently: leading blanks are skipped and reading stops at the first
// character that is no digit, so " 12abc" gives 12 where an int32 text with two stray characters
// fails.
TEST(ConvertTest, EnumsAndStrings) {
    int e = 0;
    EXPECT_TRUE(text(" 12abc", 9).convertToEnum(e));
    EXPECT_EQ(e, 12);
    EXPECT_TRUE(text("", 9).convertToEnum(e));
    EXPECT_EQ(e, 0);
    EXPECT_FALSE(Any(3).convertToEnum(e));

    char* s = nullptr;
    EXPECT_TRUE(Any("abc").convertToString(s));
    EXPECT_STREQ(s, "abc");
    free(s);
    // A non-null marker that is never dereferenced; it shows that a null text really stores null
    // in s.
    s = reinterpret_cast<char*>(1);
    EXPECT_TRUE(Any(static_cast<const char*>(nullptr)).convertToString(s));
    EXPECT_EQ(s, nullptr);
    EXPECT_FALSE(text("abc", 6).convertToString(s));
    EXPECT_FALSE(Any(5).convertToString(s));
    // A text subtype on a value that holds no text is no text.
    Any number(2.5);
    number.setMtsType(8);
    double d = 0;
    EXPECT_FALSE(number.convertToDouble(d));
}

// With this subtype a true result does not mean that out was set: even the stored 2.5 is not
// copied to d. Callers must give out a value beforehand.
TEST(ConvertTest, AcceptedSubtypeLeavesOutUntouched) {
    Any v(2.5);
    v.setMtsType(Any::kMtsAccepted);
    bool b = true;
    double d = 9;
    int i = 9, e = 9;
    long long l = 9;
    char* s = nullptr;
    AnyArray* a = nullptr;
    EXPECT_TRUE(v.convertToBool(b));
    EXPECT_TRUE(v.convertToDouble(d));
    EXPECT_TRUE(v.convertToInt32(i));
    EXPECT_TRUE(v.convertToInt64(l));
    EXPECT_TRUE(v.convertToEnum(e));
    EXPECT_TRUE(v.convertToString(s));
    EXPECT_TRUE(v.convertToArray(&a));
    EXPECT_TRUE(b);
    EXPECT_EQ(d, 9);
    EXPECT_EQ(i, 9);
    EXPECT_EQ(l, 9);
    EXPECT_EQ(e, 9);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(a, nullptr);
}

// The cast to Translatable* picks the constructor that makes a reference; without it the value
// holds the array in another form, which convertToArray refuses. The result is the referenced
// object itself, not a copy.
TEST(ConvertTest, ObjectsOnlyThroughReferences) {
    auto* array = new AnyArray();
    Any ref(static_cast<Translatable*>(array));
    AnyArray* out = nullptr;
    EXPECT_TRUE(ref.convertToArray(&out));
    EXPECT_EQ(out, array);
    Any held(new AnyArray());
    EXPECT_FALSE(held.convertToArray(&out));

    auto* attrs = new Attributes();
    Any aref(static_cast<Translatable*>(attrs));
    Attributes* aout = nullptr;
    EXPECT_TRUE(aref.convertToAttributes(&aout));
    EXPECT_EQ(aout, attrs);
    // The type of the referenced object is checked too: an array does not pass as attributes.
    EXPECT_FALSE(ref.convertToAttributes(&aout));

    auto* f = new Script();
    Any fref(static_cast<Translatable*>(f));
    FunctionObject* fout = nullptr;
    EXPECT_TRUE(fref.convertToFunction(&fout));
    EXPECT_EQ(fout, f);
    EXPECT_FALSE(ref.convertToFunction(&fout));
}

TEST(ConvertTest, ParserFormsResolveTheVariable) {
    auto* array = new AnyArray();
    auto* variable = new Variable(new Any(static_cast<Translatable*>(array)));
    Any ref(static_cast<Translatable*>(variable));
    AnyArray* out = nullptr;
    EXPECT_FALSE(ref.convertToArray(&out));            // the variable reference itself
    // Variable ignores its parser argument, so the address serves only to be non-null.
    Parser* parser = reinterpret_cast<Parser*>(&out);  // any non-null context
    EXPECT_TRUE(ref.convertToArray(parser, &out));
    EXPECT_EQ(out, array);  // still alive: the variable holds it

    Any numberRef(static_cast<Translatable*>(new Variable(new Any(41))));
    int i = 0;
    EXPECT_TRUE(numberRef.convertToInt32(parser, i));
    EXPECT_EQ(i, 41);
    // purifyAssignable stores the variable's value in the reference it is given, and returns false
    // for a value that refers to no variable.
    ObjRef purified(nullptr);
    EXPECT_TRUE(numberRef.purifyAssignable(parser, &purified));
    EXPECT_EQ(static_cast<Any*>(purified.get())->getInt32(), 41);
    EXPECT_FALSE(Any(3).purifyAssignable(parser, &purified));
}
