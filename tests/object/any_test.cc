/*
 * Checks the tagged value type: its text and class names, equality, hashing, copying and moving,
 * and its wire form. Many tests run a table of values with expected results through one loop. On
 * the wire a value is a tag, its content and a subtype in fields 1 to 3; objects received as
 * content stay as bytes until something needs them decoded. Tests that depend on what the script
 * registry holds empty it first, since its entries outlive a single test. The two tests outside
 * the fixture cover the reuse of freed value blocks across threads and the copying of each kind of
 * content.
 */
#include "object/any.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/function.h"
#include "object/mesg.h"
#include "object/scriptregistry.h"
#include "runtime/log.h"
#include "tests/object/codec_util.h"
#include "tests/support/tmpdir.h"

using namespace testutil;

namespace {

// A null result becomes "<NULL>", which keeps it apart from a value whose text is "null".
std::string text(Any& v) {
    char* t = v.toString(nullptr);
    std::string s = t == nullptr ? "<NULL>" : t;
    free(t);
    return s;
}

std::string json(Any& v) {
    char* t = v.toJSON(nullptr);
    std::string s = t == nullptr ? "<NULL>" : t;
    free(t);
    return s;
}

// Starts from a null value, which holds no content that the new tag could misread.
Any undefinedValue() {
    Any v;
    v.setType(Any::kUndefined);
    return v;
}

// The value is taken by copy, so the one the caller passes keeps its subtype.
Any withMts(Any v, int mts) {
    v.setMtsType(mts);
    return v;
}

// A char value holds its content as a text just like a string, so changing the tag is enough. The
// string subtype stays on it.
Any charValue(const char* s) {
    Any v(s);
    v.setType(Any::kChar);
    return v;
}

// Has no translator and does not count as equal even to itself; the reference and encoding tests
// rely on both.
class Script : public FunctionObject {};
class Plain : public Translatable {};

class ValueTest : public ::testing::Test {
  protected:
    void SetUp() override { registerValueXlators(); }
};

}  // namespace

TEST_F(ValueTest, TextForms) {
    struct Case {
        Any value;
        const char* text;
    };
    // Doubles print in fixed form with at least one decimal, so 2.0 keeps its ".0" and 1e-9
    // shrinks to "0.0". The date subtype changes the text of an int64 but not of an int32. Dates
    // count milliseconds from 1970, and those before it must round down to the earlier second: -1
    // gives 23:59:59.999 of the day before. Quotes inside a string are not escaped.
    Case cases[] = {
        {Any(2.0), "2.0"},
        {Any(1.5), "1.5"},
        {Any(0.1), "0.1"},
        {Any(-0.0), "-0.0"},
        {Any(3.25f), "3.25"},
        {Any(100.0), "100.0"},
        {Any(1e-9), "0.0"},
        {Any(42), "42"},
        {withMts(Any(42), Any::kMtsDate), "42"},
        {Any(-7LL), "-7"},
        {withMts(Any(0LL), Any::kMtsDate), "1970-01-01T00:00:00.000Z"},
        {withMts(Any(1500LL), Any::kMtsDate), "1970-01-01T00:00:01.500Z"},
        {withMts(Any(-1LL), Any::kMtsDate), "1969-12-31T23:59:59.999Z"},
        {withMts(Any(951782400000LL), Any::kMtsDate), "2000-02-29T00:00:00.000Z"},
        {Any(true), "true"},
        {Any(false), "false"},
        {Any(), "null"},
        {undefinedValue(), "undefined"},
        {Any("a\"b"), "\"a\"b\""},
        {Any(static_cast<const char*>(nullptr)), "<NULL>"},
        {charValue("x"), "'x'"},
        {Any(static_cast<Translatable*>(nullptr)), "null"},
        {Any(new AnyArray()), "[  ]"},
    };
    for (Case& c : cases) EXPECT_EQ(text(c.value), c.text) << c.text;
}

TEST_F(ValueTest, LongFixedFormIsCutAt79Characters) {
    Any v(1e100);
    std::string t = text(v);
    // 1e100 in fixed form has 101 digits before the point. The cut takes the end, so the leading
    // digits are still there to check.
    EXPECT_EQ(t.size(), 79u);
    EXPECT_EQ(t.substr(0, 5), "10000");
}

TEST_F(ValueTest, NumberTextIgnoresTheProcessLocale) {
    // A host or the JVM may switch the numeric locale; peers read "1.5".
    if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr &&
        setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    // An ordinary printf conversion would write "1,5" under this locale.
    Any v(1.5);
    EXPECT_EQ(text(v), "1.5");
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    setlocale(LC_NUMERIC, "C");
}

TEST_F(ValueTest, JsonOfReferenceUsesTheObjectsJson) {
    Any ref(new AnyArray());
    EXPECT_EQ(json(ref), "[  ]");
    Any empty(static_cast<Translatable*>(nullptr));
    EXPECT_EQ(json(empty), "null");
    Any s("q");
    EXPECT_EQ(json(s), "\"q\"");
}

TEST_F(ValueTest, TypeAndClassNames) {
    // A class name left behind by another test would replace the "object" that references answer
    // with here.
    ScriptObjectRegistry::unregisterAll();
    struct Case {
        Any value;
        const char* type;
        const char* cls;
    };
    // The date subtype works unevenly: an int64 date is "date" in both columns, while an int32
    // date has class "date" but stays a "number". The pointer type passed in matters too: an
    // AnyArray pointer makes an array value, and the same object cast to Translatable makes a
    // reference, which answers "object".
    Case cases[] = {
        {Any(), "object", "null"},
        {Any(true), "boolean", "boolean"},
        {Any(1), "number", "int32"},
        {withMts(Any(1), Any::kMtsDate), "number", "date"},
        {Any(1LL), "number", "int64"},
        {withMts(Any(1LL), Any::kMtsDate), "date", "date"},
        {Any(1.0f), "number", "float"},
        {Any(1.0), "number", "double"},
        {Any("s"), "string", "string"},
        {charValue("c"), "string", "char"},
        {undefinedValue(), "undefined", "undefined"},
        {Any(new AnyArray()), "object", "array"},
        {Any(static_cast<Translatable*>(new Script())), "function", "object"},
        {Any(static_cast<Translatable*>(new AnyArray())), "object", "object"},
        {Any(Any::Held{}, new Attributes()), "object", "nodef"},
    };
    for (Case& c : cases) {
        EXPECT_STREQ(c.value.getTypeOf(nullptr), c.type) << c.type << "/" << c.cls;
        EXPECT_STREQ(c.value.getClassOf(nullptr), c.cls) << c.type << "/" << c.cls;
    }
}

TEST_F(ValueTest, ClassOfReferenceComesFromTheRegistry) {
    ScriptObjectRegistry::unregisterAll();
    ScriptObjectRegistry::registerObject(1030, "Array", new AnyArray(), false);
    Any ref(static_cast<Translatable*>(new AnyArray()));
    // The registry is searched by class id, and 1030 is the one of AnyArray.
    EXPECT_STREQ(ref.getClassOf(nullptr), "Array");
    ScriptObjectRegistry::unregisterAll();
    // The same value now answers differently, so the name is looked up at each call and not kept
    // in the value.
    EXPECT_STREQ(ref.getClassOf(nullptr), "object");
}

TEST_F(ValueTest, Equality) {
    Any nullText(static_cast<const char*>(nullptr));
    struct Case {
        Any a;
        Any b;
        bool equal;
    };
    // Tag, subtype and content all have to match, so an int32 1 is not equal to an int64 1. A null
    // text equals another null text but not an empty one. NaN differs from itself, as it does for
    // plain doubles. Two attribute sets held directly are unequal even though both are empty.
    Case cases[] = {
        {Any("x"), Any("x"), true},
        {Any("x"), withMts(Any("x"), 0), false},  // subtypes must match
        {Any("x"), Any("y"), false},
        {nullText, Any(static_cast<const char*>(nullptr)), true},
        {nullText, Any(""), false},
        {Any(1), Any(1LL), false},
        {Any(1), Any(1), true},
        {Any(std::nan("")), Any(std::nan("")), false},
        {Any(), Any(), true},
        {undefinedValue(), undefinedValue(), true},
        {Any(), undefinedValue(), false},
        {Any(Any::Held{}, new Attributes()), Any(Any::Held{}, new Attributes()), false},
    };
    for (Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << text(c.a) << " vs " << text(c.b);
    }
}

TEST_F(ValueTest, ReferencesCompareThroughTheirClass) {
    auto* a = new AnyArray();
    a->append(new Any(1));
    auto* b = new AnyArray();
    b->append(new Any(1));
    Any ra(static_cast<Translatable*>(a));
    Any rb(static_cast<Translatable*>(b));
    EXPECT_TRUE(ra == rb);
    // A null element counts towards the length, so the arrays now differ.
    b->append(nullptr);
    EXPECT_FALSE(ra == rb);
    // A class whose isEqual refuses makes references unequal, even to itself.
    Any f1(static_cast<Translatable*>(new Script()));
    // Both values refer to the same function object, so sharing an object is not enough to be
    // equal.
    Any f2(f1);
    EXPECT_FALSE(f1 == f2);
}

TEST_F(ValueTest, EncodedValuesAreNeverEqual) {
    Attributes attrs;
    attrs.setAttribute("a", 1, 0);
    // A reference that was received keeps its content as bytes, which makes this an easy way to
    // get an encoded value.
    std::string bytes = anyValue(Any::kReference, encode(1001, &attrs), 0);
    std::unique_ptr<Translatable> v(decode(1000, bytes));
    ASSERT_NE(v, nullptr);
    Any* value = static_cast<Any*>(v.get());
    ASSERT_TRUE(value->isEncoded());
    Any copy(*value);
    EXPECT_TRUE(copy.isEncoded());
    EXPECT_FALSE(*value == copy);
    // Comparing a value with itself takes no shortcut that would answer true.
    EXPECT_FALSE(*value == *value);
}

TEST_F(ValueTest, HashValues) {
    EXPECT_EQ(Any(true).hashValue(), 1u);
    // The int is extended with its sign to 64 bits before it is taken as unsigned.
    EXPECT_EQ(Any(-1).hashValue(), 0xFFFFFFFFFFFFFFFFul);
    // An int64 is folded: its low 32 bits, 2, xor its high 32 bits, 1, give 3.
    EXPECT_EQ(Any(0x100000002LL).hashValue(), 2u ^ 1u);
    // For -2 the low half is taken without a sign as 0xFFFFFFFE, and the high half, -1, is
    // extended with its sign. The result is 0xFFFFFFFF00000001.
    EXPECT_EQ(Any(-2LL).hashValue(), 0xFFFFFFFEul ^ 0xFFFFFFFFFFFFFFFFul);
    // The fraction is cut towards zero, so -3.9 counts as -3.
    EXPECT_EQ(Any(-3.9).hashValue(), static_cast<unsigned long>(-3LL));
    // 2^63 is too large for a signed 64-bit number but fits the unsigned result, so it is kept
    // exactly.
    EXPECT_EQ(Any(9223372036854775808.0).hashValue(), 1ul << 63);
    // One step of the well-known djb2 hash: 5381 * 33 + 97 = 177670, where 97 is the letter "a".
    EXPECT_EQ(Any("a").hashValue(), 177670u);
    EXPECT_EQ(Any(static_cast<const char*>(nullptr)).hashValue(), 0u);
    EXPECT_EQ(Any().hashValue(), 0u);
    // Defined for every double.
    EXPECT_EQ(Any(std::nan("")).hashValue(), 0u);
    // Converting a double that does not fit is undefined in C++, so these values have fixed
    // results: NaN gives 0, plus infinity the largest unsigned number, and minus infinity or
    // -1e300 the bits of the lowest int64.
    EXPECT_EQ(Any(std::numeric_limits<double>::infinity()).hashValue(),
              std::numeric_limits<unsigned long>::max());
    EXPECT_EQ(Any(-std::numeric_limits<double>::infinity()).hashValue(), 1ul << 63);
    EXPECT_EQ(Any(-1e300).hashValue(), 1ul << 63);
}

TEST_F(ValueTest, SetSignWrapsIntegers) {
    Any a(std::numeric_limits<int>::min());
    a.setSign(-1);
    // The lowest int has no positive counterpart. Negating it as a signed number would be
    // undefined, so the expected result is the wrapped one, which is the same number again.
    EXPECT_EQ(a.getInt32(), std::numeric_limits<int>::min());
    Any b(std::numeric_limits<long long>::min());
    b.setSign(-1);
    EXPECT_EQ(b.getInt64(), std::numeric_limits<long long>::min());
    Any c(2.5);
    c.setSign(-1);
    EXPECT_EQ(c.getDouble(), -2.5);
    Any s("x");
    // A sign has no meaning for a text, and the call leaves it as it is.
    s.setSign(-1);
    EXPECT_STREQ(s.getString(), "x");
}

TEST_F(ValueTest, CopiesAndMoves) {
    Any s("abc");
    Any copy(s);
    EXPECT_NE(copy.getString(), s.getString());
    EXPECT_TRUE(copy == s);

    auto* target = new AnyArray();
    Any ref(static_cast<Translatable*>(target));
    Any refCopy(ref);
    // Copying a reference shares the object. An array held directly, as below, is copied with its
    // elements, and its null elements stay null.
    EXPECT_EQ(refCopy.getRef()->get(), target);

    auto* arr = new AnyArray();
    arr->append(new Any(1));
    arr->append(nullptr);
    Any held(arr);
    Any heldCopy(held);
    ASSERT_NE(heldCopy.getArray(), arr);
    EXPECT_EQ(heldCopy.getArray()->size(), 2);
    EXPECT_EQ(heldCopy.getArray()->get(1), nullptr);

    Any moved;
    moved.takeFrom(s);
    EXPECT_STREQ(moved.getString(), "abc");
    // The source keeps its tag but loses its text, so the text has one owner and is freed once
    // when both values go.
    EXPECT_EQ(s.getType(), Any::kString);
    EXPECT_EQ(s.getString(), nullptr);
    EXPECT_EQ(moved.getMtsType(), Any::kMtsString);
}

TEST_F(ValueTest, HeldObjectIsCopiedThroughItsEncoding) {
    auto* attrs = new Attributes();
    attrs->setAttribute("n", 5, 3);
    Any held(Any::Held{}, attrs);
    // The tag of an object held directly is its class id, which is 1001 for an attribute set.
    EXPECT_EQ(held.getType(), 1001);
    Any copy(held);
    Translatable* object = nullptr;
    ASSERT_TRUE(copy.getObject(&object));
    // A different object with equal content: the copy was rebuilt from the encoding and does not
    // share the original.
    ASSERT_NE(object, attrs);
    EXPECT_TRUE(*static_cast<Attributes*>(object) == *attrs);
}

TEST_F(ValueTest, CreateReferenceAndVariableAssign) {
    auto* arr = new AnyArray();
    Any held(arr);
    std::unique_ptr<Any> r(held.createReference());  // copies, never asserts
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->getArray(), arr);

    Any ref(static_cast<Translatable*>(new AnyArray()));
    std::unique_ptr<Any> shared(ref.createReference());
    EXPECT_EQ(shared->getRef()->get(), ref.getRef()->get());

    // A value meant for a variable is simplified on the way: a char becomes a string, the number's
    // subtype falls back to 0 and undefined becomes null. A directly held array gives no value at
    // all, so callers must expect a null result.
    std::unique_ptr<Any> a(Any::createForVariableAssign(&held));
    EXPECT_EQ(a, nullptr);
    Any ch = charValue("z");
    std::unique_ptr<Any> b(Any::createForVariableAssign(&ch));
    EXPECT_EQ(b->getType(), Any::kString);
    EXPECT_EQ(b->getMtsType(), Any::kMtsString);
    Any num = withMts(Any(4), Any::kMtsInt32Text);
    std::unique_ptr<Any> c(Any::createForVariableAssign(&num));
    EXPECT_EQ(c->getMtsType(), 0);
    Any und = undefinedValue();
    std::unique_ptr<Any> d(Any::createForVariableAssign(&und));
    EXPECT_EQ(d->getType(), Any::kNull);
}

TEST_F(ValueTest, GetFieldOfValues) {
    Any* result = nullptr;
    Any s("\xC3\xA9");
    ASSERT_EQ(s.getField(nullptr, &result, "length"), 0);
    EXPECT_EQ(result->getInt32(), 2);  // bytes, not characters
    delete result;
    Any n;
    EXPECT_EQ(n.getField(nullptr, &result, "x"), 123);
    // Before the failing call the pointer still held the address of the deleted length value, so
    // null here shows that getField clears its result when it fails.
    EXPECT_EQ(result, nullptr);
    Any u = undefinedValue();
    EXPECT_EQ(u.getField(nullptr, &result, "length"), 123);
}

TEST_F(ValueTest, SelfContainingArrayTerminates) {
    // a = []; a[0] = a; a[1] = a: text, equality and encoding all stop.
    auto* a = new AnyArray();
    Any outer(static_cast<Translatable*>(a));
    a->append(new Any(static_cast<Translatable*>(a)));
    a->append(new Any(static_cast<Translatable*>(a)));
    // The walk stops where it comes back to an array it is already printing, and the mark stands
    // in for that array. With two references to itself, a walk without this stop would double at
    // every level.
    EXPECT_EQ(text(outer), "[ [ ... ], [ ... ] ]");

    auto* b = new AnyArray();
    Any other(static_cast<Translatable*>(b));
    b->append(new Any(static_cast<Translatable*>(b)));
    b->append(new Any(static_cast<Translatable*>(b)));
    // Both arrays have the same shape and still compare as unequal: a comparison that runs into
    // its own cycle answers false instead of going on.
    EXPECT_FALSE(outer == other);

    // The inner references go out as null objects.
    std::unique_ptr<Translatable> back(decode(1000, encode(1000, &outer)));
    ASSERT_NE(back, nullptr);
    Any* copy = static_cast<Any*>(back.get());
    ASSERT_TRUE(copy->isEncoded());  // a received reference stays encoded
    // Break the cycles so the arrays are freed.
    a->clear();
    b->clear();
}

TEST_F(ValueTest, CodePoints) {
    struct Case {
        const char* bytes;
        unsigned int cp;
    };
    // C3 A9 works out as (0xC3 & 0x1F) << 6 = 0xC0, plus 0xA9 & 0x3F = 0x29, which is 0xE9.
    // Malformed input gives 0xFFFFFFFF. F8 would begin a five-byte sequence, which UTF-8 does not
    // have.
    Case cases[] = {
        {"A", 0x41},
        {"\xC3\xA9", 0xE9},
        {"\xE2\x82\xAC", 0x20AC},
        {"\xF0\x9F\x98\x80", 0x1F600},
        {"\xC3", 0xFFFFFFFF},          // cut by the end of the text
        {"\xE2\x82", 0xFFFFFFFF},      // cut by the end of the text
        {"\xE2\x41\x41", 0xFFFFFFFF},  // not a continuation byte
        {"\x80", 0xFFFFFFFF},          // continuation byte as lead
        {"\xF8\x88\x80\x80\x80", 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        // The string keeps a zero byte behind its content, so a sequence that is cut short meets
        // that zero where a continuation byte should be.
        std::string buf(c.bytes);
        EXPECT_EQ(codePoint(reinterpret_cast<unsigned char*>(buf.data())), c.cp) << buf;
    }
}

TEST_F(ValueTest, EncodesEachKind) {
    Any und = undefinedValue();
    Any ch = charValue("q");
    Any nul(static_cast<const char*>(nullptr));
    Any date = withMts(Any(5LL), Any::kMtsDate);
    struct Case {
        Any* value;
        std::string expected;
    };
    Any n, b(true), i(-2), l(1LL), f(1.0f), d(1.0), s("ab");
    // Numbers follow their type byte with the highest byte first: the float 1.0 is 04 and then 3F
    // 80 00 00. The byte strings are given with their lengths because a plain C string would end
    // at the first zero byte.
    Case cases[] = {
        {&n, anyValue(Any::kNull, "", 0)},
        {&und, anyValue(Any::kUndefined, "", 0)},
        {&b, anyValue(Any::kBool, std::string("\x01\x01", 2), 0)},
        {&i, anyValue(Any::kInt32, int32Value(-2), 0)},
        {&l, anyValue(Any::kInt64, std::string("\x03\0\0\0\0\0\0\0\x01", 9), 0)},
        {&f, anyValue(Any::kFloat, std::string("\x04\x3F\x80\0\0", 5), 0)},
        {&d, anyValue(Any::kDouble, std::string("\x05\x3F\xF0\0\0\0\0\0\0", 9), 0)},
        {&s, anyValue(Any::kString, str("ab"), Any::kMtsString)},
        {&nul, anyValue(Any::kString, nullString(), Any::kMtsString)},
        {&ch, anyValue(Any::kChar, str("q"), Any::kMtsString)},
        {&date, anyValue(Any::kInt64, std::string("\x03\0\0\0\0\0\0\0\x05", 9), Any::kMtsDate)},
    };
    for (Case& c : cases) {
        std::string bytes = encode(1000, c.value);
        EXPECT_EQ(toHex(bytes), toHex(c.expected)) << text(*c.value);
        std::unique_ptr<Translatable> back(decode(1000, bytes));
        ASSERT_NE(back, nullptr) << text(*c.value);
        Any* v = static_cast<Any*>(back.get());
        EXPECT_EQ(v->getType(), c.value->getType());
        EXPECT_EQ(v->getMtsType(), c.value->getMtsType());
        EXPECT_TRUE(*v == *c.value) << text(*c.value);
    }
}

TEST_F(ValueTest, DecodesWithoutSubtypeAsSubtypeZero) {
    // Field 3, the subtype, is left out. It is the one field that may be missing: the next test
    // shows that a value without its tag or its content does not decode.
    std::string bytes = object(1000, field(1, int32Value(3)) + field(2, int32Value(5)));
    std::unique_ptr<Translatable> back(decode(1000, bytes));
    ASSERT_NE(back, nullptr);
    Any* v = static_cast<Any*>(back.get());
    EXPECT_EQ(v->getType(), Any::kInt32);
    EXPECT_EQ(v->getInt32(), 5);
    EXPECT_EQ(v->getMtsType(), 0);
}

TEST_F(ValueTest, BadReceivedValuesAreDecodeErrors) {
    // Tag and subtype travel as int32 but have a smaller range. A number outside it is refused and
    // not cut to fit: 0x10000 cut to 16 bits would pass as subtype 0. Where the tag is 3, the
    // content has to be an int32, so a string in field 2 fails as well.
    const std::string cases[] = {
        object(1000, field(1, int32Value(0))),                       // tag 0
        object(1000, field(1, int32Value(0xFFFF))),                  // out of range
        object(1000, field(1, int32Value(-4))),                      // negative
        object(1000, field(2, int32Value(5))),                       // no tag field
        object(1000, field(1, int32Value(3))),                       // no content
        object(1000, field(1, int32Value(3)) + field(2, str("x"))),  // wrong content type
        object(1000, field(1, int32Value(3)) + field(2, int32Value(1)) +
                         field(3, int32Value(0x10000))),  // subtype out of range
    };
    for (const std::string& bytes : cases) {
        EXPECT_EQ(decode(1000, bytes), nullptr) << toHex(bytes);
    }
}

TEST_F(ValueTest, ReceivedReferenceStaysEncodedAndForwardsByteForByte) {
    Attributes attrs;
    attrs.setAttribute("k", "v", 4);
    std::string inner = encode(1001, &attrs);
    std::string bytes = anyValue(Any::kReference, inner, 0);
    std::unique_ptr<Translatable> back(decode(1000, bytes));
    ASSERT_NE(back, nullptr);
    Any* v = static_cast<Any*>(back.get());
    EXPECT_TRUE(v->isEncoded());
    EXPECT_EQ(v->getType(), Any::kReference);
    EXPECT_STREQ(v->getTypeOf(nullptr), "nativeJava");
    EXPECT_STREQ(v->getClassOf(nullptr), "nativeJava");
    // The stored bytes go out as they came in, so a value can be passed on without decoding its
    // object.
    EXPECT_EQ(toHex(encode(1000, v)), toHex(bytes));
    Any copy(*v);
    EXPECT_EQ(toHex(encode(1000, &copy)), toHex(bytes));
    // Decoding expects the tag as the id: a reference does not decode.
    Translatable* object = nullptr;
    EXPECT_FALSE(v->getObject(&object));
    // The failed attempt leaves the bytes in place, so the value can still be forwarded.
    EXPECT_TRUE(v->isEncoded());
    Any* field = nullptr;
    EXPECT_EQ(v->getField(nullptr, &field, "length"), 16);
}

TEST_F(ValueTest, ReceivedHeldObjectDecodesOnDemand) {
    Attributes attrs;
    attrs.setAttribute("k", 7, 0);
    // The tag equals the id of the object in the content, and that is what lets this value decode
    // later, unlike a reference.
    std::string bytes = anyValue(1001, encode(1001, &attrs), 5);
    std::unique_ptr<Translatable> back(decode(1000, bytes));
    ASSERT_NE(back, nullptr);
    Any* v = static_cast<Any*>(back.get());
    ASSERT_TRUE(v->isEncoded());
    EXPECT_EQ(v->getMtsType(), 5);
    EXPECT_EQ(text(*v), "{ \"k\" : 7 }");  // decoded in place
    EXPECT_FALSE(v->isEncoded());
    // Decoding replaces the bytes with the object and also drops the received subtype, so the 5
    // from above is gone.
    EXPECT_EQ(v->getMtsType(), 0);
    Translatable* object = nullptr;
    ASSERT_TRUE(v->takeObject(&object));
    // takeObject hands the object over, so it has to be freed here. The value no longer has it,
    // which the last check confirms.
    std::unique_ptr<Translatable> owned(object);
    EXPECT_TRUE(*static_cast<Attributes*>(object) == attrs);
    // Either answer is accepted for the emptied value: a failure, or success with a null object.
    EXPECT_FALSE(v->getObject(&object) && object != nullptr);
}

TEST_F(ValueTest, NullObjectInContentLeavesAnEmptyValue) {
    std::unique_ptr<Translatable> ref(
        decode(1000, object(1000, field(1, int32Value(Any::kReference)) + field(2, nullObject()))));
    ASSERT_NE(ref, nullptr);
    Any* r = static_cast<Any*>(ref.get());
    EXPECT_FALSE(r->isEncoded());
    EXPECT_EQ(text(*r), "null");
    EXPECT_STREQ(r->getTypeOf(nullptr), "object");
    std::unique_ptr<Translatable> arr(
        decode(1000, object(1000, field(1, int32Value(Any::kArray)) + field(2, nullObject()))));
    ASSERT_NE(arr, nullptr);
    Any* a = static_cast<Any*>(arr.get());
    EXPECT_EQ(a->getArray(), nullptr);
    // An array value without an array has no text at all, while the empty reference above prints
    // "null".
    EXPECT_EQ(text(*a), "<NULL>");
    // Copying has to cope with the missing array and keep it null.
    Any copy(*a);
    EXPECT_EQ(copy.getArray(), nullptr);
}

TEST_F(ValueTest, PrototypeFieldComesFromTheRegistry) {
    ScriptObjectRegistry::unregisterAll();
    Any v(1);
    Any* result = nullptr;
    // With nothing registered the lookup still succeeds and gives an undefined value, which the
    // caller must delete like any other result.
    ASSERT_EQ(v.getField(nullptr, &result, "prototype"), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->getType(), Any::kUndefined);
    delete result;
    auto* proto = new AnyArray();
    // 1000 is the class id of the value type itself, so the number 1 finds this prototype although
    // it is registered as "String".
    ScriptObjectRegistry::registerObject(1000, "String", proto, false);
    ASSERT_EQ(v.getField(nullptr, &result, "prototype"), 0);
    ASSERT_NE(result, nullptr);
    // The result refers to the registered array itself and not to a copy of it.
    EXPECT_EQ(result->getRef()->get(), proto);
    delete result;
    EXPECT_EQ(v.getField(nullptr, &result, "other"), 50);
    ScriptObjectRegistry::unregisterAll();
}

TEST_F(ValueTest, HeldObjectWithoutUsableIdIsHeldByReference) {
    // Ids that no tag can carry (here -1) must not leave an object unowned.
    Any v(Any::Held{}, new Plain());
    EXPECT_EQ(v.getType(), Any::kReference);
    Any a(Any::Held{}, new AnyArray());
    // An array passed as a held object becomes an ordinary array value, so getArray works on it;
    // its class id is not used as the tag.
    EXPECT_EQ(a.getType(), Any::kArray);
    EXPECT_NE(a.getArray(), nullptr);
}

TEST_F(ValueTest, SelfContainingAttributesTerminate) {
    auto* set = new Attributes();
    Any holder(static_cast<Translatable*>(set));
    set->addAttribute("self", new Any(static_cast<Translatable*>(set)), 0);
    EXPECT_EQ(text(holder), "{ \"self\" : { ... } }");
    std::unique_ptr<Attributes> copy(new Attributes(*set));
    EXPECT_EQ(copy->size(), 1);
    // The comparison stops where the walk comes back to a set it is already
    // comparing: a cycle compares as unequal.
    EXPECT_FALSE(*copy == *copy);
    // The encoder has to stop at the cycle as well. The check asks no more than that the bytes
    // decode.
    std::unique_ptr<Translatable> back(decode(1001, encode(1001, set)));
    EXPECT_NE(back, nullptr);
    copy.reset();
    // The set is referred to from inside itself, so letting go of the holder alone would not free
    // it. Clearing it drops the inner reference first.
    set->clear();
}

TEST_F(ValueTest, ObjectWithoutTranslatorTravelsAsNullObject) {
    std::string tmpl = testtmp::path("any_test.XXXXXX");
    // mkstemp writes the chosen name into the buffer it is given, so it gets the string's own
    // characters and path then holds the real name.
    char* path = tmpl.data();
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    setLog(path);
    // A script function has no translator; a value referring to it still encodes.
    Any ref(static_cast<Translatable*>(new Script()));
    std::string bytes = encode(1000, &ref);
    EXPECT_EQ(toHex(bytes),
              toHex(object(1000, field(1, int32Value(Any::kReference)) + field(2, nullObject()) +
                                     field(3, int32Value(0)))));
    // The log is turned away from the file before the file is read and removed.
    setLog(nullptr);
    std::ifstream in(path);
    std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The log text is in memory by now, so the file can go before the checks run.
    unlink(path);
    // The codec's own line for an id without translator, and no assertion.
    EXPECT_NE(logged.find("Fatal error: unable to find translator for object id: 9224"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("assertion failure"), std::string::npos) << logged;
}

// Freed value blocks are kept per thread for the thread's next values. A
// thread that ends gives them back, and values freed or made after that, by
// destructors of other thread-locals, go to the heap as usual: nothing is
// pushed onto or taken from a list that is gone.
struct LateValues {
    // Runs while its thread is ending. Each round makes a value and frees it, so both taking a
    // block and giving one back are tried at that point. The value in kept was made while the
    // thread was still running and is freed last.
    ~LateValues() {
        for (int i = 0; i < 300; i++) {
            auto* made = new Any(i);
            EXPECT_EQ(made->getInt32(), i);
            delete made;
        }
        delete kept;
    }
    Any* kept = nullptr;
};
thread_local LateValues tLate;

TEST(ValueBlocks, ThreadEndsWithValuesStillBeingFreed) {
    Any* handedOver = nullptr;
    std::thread worker([&] {
        // Registered before the first value, so it is destroyed after the
        // thread's kept blocks are given back.
        tLate.kept = new Any("late");
        std::vector<Any*> values;
        // Many values are alive at once before the first is freed, so the thread ends with a good
        // number of freed blocks behind it.
        for (int i = 0; i < 1000; i++) values.push_back(new Any(static_cast<long long>(i)));
        for (Any* v : values) delete v;
        handedOver = new Any(3.5);
    });
    // After the join the worker's thread-locals have been destroyed and its write to handedOver
    // can be read without a lock.
    worker.join();
    // A block made on the ended thread is freed here, and blocks reused on
    // this thread hold what they were given.
    delete handedOver;
    std::vector<std::unique_ptr<Any>> again;
    // All 600 values are made before the first is checked. If two of them shared a block, the
    // later one would have overwritten the earlier one's number.
    for (int i = 0; i < 600; i++) again.emplace_back(new Any(i));
    for (int i = 0; i < 600; i++) EXPECT_EQ(again[i]->getInt32(), i);
}

TEST(ValueBlocks, InlineCopiesKeepTagSubtypeAndContent) {
    Any i(7);
    i.setMtsType(Any::kMtsInt32Text);
    Any d(2.5);
    Any b(true);
    // 2^40 does not fit in 32 bits, so a copy that took just half of the content would show up as
    // 0.
    Any l(1LL << 40);
    Any u;
    u.setType(Any::kUndefined);
    Any s("text");
    for (const Any* v : {&i, &d, &b, &l, &u, &s}) {
        Any copy(*v);
        EXPECT_EQ(copy.getType(), v->getType());
        EXPECT_EQ(copy.getMtsType(), v->getMtsType());
        EXPECT_TRUE(copy == *v);
    }
    // The string's copy owns a text of its own.
    Any copy(s);
    // With a shared text, both destructors would free the same buffer.
    EXPECT_NE(copy.getString(), s.getString());
    // So does the copy of an encoded value whose tag is a number's: the
    // bytes are the value's, whatever its tag.
    Any encoded;
    // The tag says int32 but the content is a buffer the value owns. A copy that went by the tag
    // alone would take over the bare pointer.
    encoded.setEncoded(Any::kInt32, MessageBase::dupOpaqueObjectBuffer("abcd", 4), 4);
    {
        Any again(encoded);
        ASSERT_TRUE(again.isEncoded());
        EXPECT_NE(again.getEncodedBytes(), encoded.getEncodedBytes());
        ASSERT_EQ(again.getEncodedLength(), 4u);
        EXPECT_EQ(memcmp(again.getEncodedBytes(), "abcd", 4), 0);
    }
    // The copy was destroyed at the end of the block above. Had it shared the buffer, these bytes
    // would already be freed.
    EXPECT_EQ(memcmp(encoded.getEncodedBytes(), "abcd", 4), 0);
}
