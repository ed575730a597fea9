// The first guids of a process, in a test binary of their own so that no
// other test has moved the process's counter before this one runs.

#include <gtest/gtest.h>

#include <string>

#include "runtime/utf8.h"

namespace {

TEST(Guid, FirstTwoOfAProcess) {
    char* a = makeGuid();
    char* b = makeGuid();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::string first(a);
    std::string second(b);
    freeGuid(a);
    freeGuid(b);
    ASSERT_EQ(first.size(), 36u);
    ASSERT_EQ(second.size(), 36u);
    // The first is the library's plain text: hex digits and dashes only.
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef-"), std::string::npos) << first;
    // The second has a letter from g to v in place of its first digit and
    // plain digits everywhere else.
    EXPECT_GE(second[0], 'g');
    EXPECT_LE(second[0], 'v');
    EXPECT_EQ(second.find_first_not_of("0123456789abcdef-", 1), std::string::npos) << second;
}

}  // namespace
