// Random nested values (scalars, strings, arrays and attribute sets held in
// values) through the encoding and back: equal, with the same text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "tests/object/codec_util.h"

using namespace testutil;

namespace {

// Builds one value that the caller owns. Kinds 7 and 8 are the containers and are drawn only up to
// depth 3, so values at depth 4 are plain and the recursion ends.
Any* randomValue(std::mt19937& rng, int depth) {
    int kind = static_cast<int>(rng() % (depth > 3 ? 7 : 9));
    switch (kind) {
        case 0:
            return new Any();
        case 1:
            return new Any(rng() % 2 == 0);
        case 2:
            return new Any(static_cast<int>(rng()));
        case 3:
            // A 32-bit draw shifted by 20 stays below 1 << 52, so it needs more than 32 bits but
            // never overflows.
            return new Any(static_cast<long long>(rng()) << 20);
        case 4:
            // Eighths are exact in binary, so no rounding can make the texts differ: 99999 / 8 is
            // 12499.875.
            return new Any(static_cast<double>(rng() % 100000) / 8);
        // Up to 39 printable characters, from the space to '~' (32 + 94 = 126). No zero byte can
        // occur, so c_str() hands over the full length, and the empty string is among the cases.
        case 5: {
            std::string s(rng() % 40, 'a');
            for (char& c : s) c = static_cast<char>(' ' + rng() % 95);
            Any* v = new Any(s.c_str());
            if (rng() % 4 == 0) v->setMtsType(static_cast<int>(rng() % 10));
            return v;
        }
        // A null pointer under a string type, which is a different case from the empty string.
        case 6: {
            Any* v = new Any(static_cast<const char*>(nullptr));
            v->setType(rng() % 2 == 0 ? Any::kString : Any::kChar);
            return v;
        }
        case 7: {
            auto* a = new AnyArray();
            int n = static_cast<int>(rng() % 6);
            for (int i = 0; i < n; i++)
                a->append(rng() % 5 == 0 ? nullptr : randomValue(rng, depth + 1));
            return new Any(a);
        }
        default: {
            auto* set = new Attributes();
            int n = static_cast<int>(rng() % 6);
            for (int i = 0; i < n; i++) {
                // Eight possible names for up to five entries, so the same name can come up twice
                // in one set.
                std::string name = "k" + std::to_string(rng() % 8);
                set->addAttribute(name.c_str(), randomValue(rng, depth + 1),
                                  static_cast<int>(rng() % 3));
            }
            return new Any(Any::Held{}, set);
        }
    }
}

}  // namespace

TEST(RoundTripTest, RandomNestedValues) {
    registerValueXlators();
    // The fixed seed gives the same draws on each run, so the index printed on a failure leads
    // back to the same value.
    std::mt19937 rng(12345);
    for (int i = 0; i < 300; i++) {
        std::unique_ptr<Any> v(randomValue(rng, 0));
        std::string bytes = encode(1000, v.get());
        std::unique_ptr<Translatable> back(decode(1000, bytes));
        ASSERT_NE(back, nullptr) << i;
        Any* w = static_cast<Any*>(back.get());
        // Received held sets stay encoded until asked for; the text decodes them.
        EXPECT_EQ(text(*w), text(*v)) << i;
        EXPECT_EQ(toHex(encode(1000, w)), toHex(bytes)) << i;
        // Held objects are never equal, so only plain values compare.
        if (v->getType() <= Any::kUndefined) {
            EXPECT_TRUE(*w == *v) << i;
        }
        // The copy is made from the original, not from the decoded value, and must show the same
        // text.
        Any copy(*v);
        EXPECT_EQ(text(copy), text(*v)) << i;
    }
}
