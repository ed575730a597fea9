/*
 * Checks AnyArray from two sides: its encoded form, built by hand with the testutil helpers, and
 * its direct calls for indexing, setting, clearing, printing and comparing. The fixture registers
 * the value translators before each test, so nested values can be decoded. Slots may be empty, and
 * an empty slot is a null pointer, which is not the same as an Any of undefined kind; several
 * tests turn on that difference.
 */
#include "object/anyarray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "object/any.h"
#include "object/attributes.h"
#include "tests/object/codec_util.h"

using namespace testutil;

namespace {

class ArrayTest : public ::testing::Test {
  protected:
    void SetUp() override { registerValueXlators(); }
};

}  // namespace

TEST_F(ArrayTest, EncodesSlotsByteForByte) {
    // [1, empty, "a"]
    AnyArray a;
    a.append(new Any(1));
    a.append(nullptr);
    a.append(new Any("a"));
    // Field 1 holds the count and slot i goes into field i + 2. The empty slot 1 therefore still
    // takes field 3, as a null object, and "a" lands in field 4.
    std::string expected =
        object(1030, field(1, int32Value(3)) + field(2, anyValue(Any::kInt32, int32Value(1), 0)) +
                         field(3, nullObject()) +
                         field(4, anyValue(Any::kString, str("a"), Any::kMtsString)));
    EXPECT_EQ(toHex(encode(1030, &a)), toHex(expected));

    // Decoding starts from the hand-built bytes, not from the encoder's output, so the two
    // directions are checked independently.
    std::unique_ptr<Translatable> back(decode(1030, expected));
    ASSERT_NE(back, nullptr);
    auto* b = static_cast<AnyArray*>(back.get());
    ASSERT_EQ(b->size(), 3);
    EXPECT_EQ(b->get(0)->getInt32(), 1);
    EXPECT_EQ(b->get(1), nullptr);
    EXPECT_STREQ(b->get(2)->getString(), "a");
    EXPECT_TRUE(*b == a);
}

TEST_F(ArrayTest, AtMost254ElementsDecode) {
    // Slot i sits in field i + 2, so 254 elements end at field 255, while 255 elements would need
    // a field 256.
    for (int n : {254, 255}) {
        std::string fields = field(1, int32Value(n));
        for (int i = 0; i < n; i++) {
            fields += field(i + 2, anyValue(Any::kInt32, int32Value(i), 0));
        }
        std::unique_ptr<Translatable> back(decode(1030, object(1030, fields)));
        if (n == 254) {
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(static_cast<AnyArray*>(back.get())->size(), 254);
        } else {
            // One element too many fails the whole decode; the array is not cut down to 254.
            EXPECT_EQ(back, nullptr);
        }
    }
}

TEST_F(ArrayTest, HugeCountIsRejectedBeforeAllocating) {
    std::unique_ptr<Translatable> back(
        decode(1030, object(1030, field(1, int32Value(0x7FFFFFFF)))));
    EXPECT_EQ(back, nullptr);
    // A negative count is no error: it decodes to an empty array, unlike the huge count above.
    std::unique_ptr<Translatable> empty(decode(1030, object(1030, field(1, int32Value(-5)))));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(static_cast<AnyArray*>(empty.get())->size(), 0);
}

TEST_F(ArrayTest, TextForm) {
    AnyArray a;
    EXPECT_EQ(text(a), "[  ]");
    a.append(new Any(1));
    a.append(nullptr);
    // The cast selects the string constructor. This slot holds an Any whose text is null, yet it
    // prints as null just like the empty slot before it.
    a.append(new Any(static_cast<const char*>(nullptr)));
    a.append(new Any("x"));
    EXPECT_EQ(text(a), "[ 1, null, null, \"x\" ]");
}

TEST_F(ArrayTest, ElementAccess) {
    AnyArray a;
    a.append(new Any(10));
    a.append(nullptr);
    a.append(new Any("s"));
    struct Case {
        Any index;
        int status;
        int tag;  // of the result, 0 for none
    };
    // The array is [10, empty, "s"]. Any int32 index gives status 0, with an undefined value where
    // there is no element. 0x100000002 has 2 as its low 32 bits and so finds "s". A string, even
    // "0", or a double is refused with 24.
    Case cases[] = {
        {Any(0), 0, Any::kInt32},
        {Any(1), 0, Any::kUndefined},           // empty slot
        {Any(3), 0, Any::kUndefined},           // past the end
        {Any(-1), 0, Any::kUndefined},          // negative
        {Any(0x100000002LL), 0, Any::kString},  // low half of an int64
        {Any("0"), 24, 0},
        {Any(1.0), 24, 0},
    };
    for (Case& c : cases) {
        // Reset for each case, so that a refused call can be seen to leave it null.
        Any* result = nullptr;
        EXPECT_EQ(a.getArrayElement(nullptr, &result, &c.index), c.status);
        if (c.tag == 0) {
            EXPECT_EQ(result, nullptr);
        } else {
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result->getType(), c.tag);
        }
        // The caller owns the result; after a refused call this deletes null, which does nothing.
        delete result;
    }
}

TEST_F(ArrayTest, SetElementNeverGrowsAndRefusesOtherIndexes) {
    AnyArray a;
    a.append(new Any(1));
    // The same value is offered four times. A refused call does not take it, so it can be passed
    // on until the last call succeeds.
    Any* v = new Any(2);
    // Reading accepts an int64 index, but setting refuses one, even for the existing slot 0.
    Any i64(0LL);
    EXPECT_EQ(a.setArrayElement(nullptr, &i64, v), 24);
    // Index 1 equals the size. Setting there does not append.
    Any past(1);
    EXPECT_EQ(a.setArrayElement(nullptr, &past, v), 24);
    Any negative(-1);
    EXPECT_EQ(a.setArrayElement(nullptr, &negative, v), 24);
    EXPECT_EQ(a.size(), 1);
    Any zero(0);
    ASSERT_EQ(a.setArrayElement(nullptr, &zero, v), 0);  // taken
    EXPECT_EQ(a.get(0)->getInt32(), 2);
}

TEST_F(ArrayTest, LengthClearAndAppend) {
    AnyArray a;
    for (int i = 0; i < 3; i++) a.append(new Any(i));
    Any* len = nullptr;
    // The length comes back as a new Any that the caller must delete.
    ASSERT_EQ(a.getField(nullptr, &len, "length"), 0);
    EXPECT_EQ(len->getInt32(), 3);
    delete len;
    a.clear();
    EXPECT_EQ(a.size(), 0);
    a.append(new Any(7));
    EXPECT_EQ(a.size(), 1);
    Any* none = nullptr;
    EXPECT_EQ(a.getField(nullptr, &none, "nope"), 50);
}

TEST_F(ArrayTest, EqualityBySlots) {
    AnyArray a, b;
    a.append(new Any(1));
    a.append(nullptr);
    b.append(new Any(1));
    b.append(nullptr);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == a);
    // Slot 1 of b changes from empty to an undefined Any, and that alone makes the arrays unequal.
    b.set(1, new Any());
    EXPECT_FALSE(a == b);

    // An array compared with itself still compares slot by slot: a NaN or an
    // encoded value is equal to nothing, not even in the same array.
    AnyArray nan;
    nan.append(new Any(std::nan("")));
    EXPECT_FALSE(nan == nan);
    Attributes attrs;
    std::unique_ptr<Translatable> encoded(
        decode(1000, anyValue(Any::kReference, encode(1001, &attrs), 0)));
    ASSERT_NE(encoded, nullptr);
    AnyArray held;
    // The array takes over the value, hence the release from the unique_ptr.
    held.append(static_cast<Any*>(encoded.release()));
    EXPECT_FALSE(held == held);
    // The slot-by-slot rule must also hold when the array is wrapped in an Any that is compared
    // with itself.
    Any value(new AnyArray(held));
    EXPECT_FALSE(value == value);
}
