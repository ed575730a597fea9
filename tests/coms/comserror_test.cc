/*
 * Checks that messageFromError gives the expected text for each code from -1 down to -23 and an
 * empty, non-null string for codes outside that range.
 */
#include "coms/comserror.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ComsErrorTest, EachCodeHasItsTextAndOthersAreEmpty) {
    // The last five rows lie outside the range: 0 and 1 just above it, -24 just below, then the
    // two ends of int. The smallest is written as a subtraction because 2147483648 does not fit in
    // an int.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {-1, "Connection refused by server"},
        {-2, "Unable to allocate a socket"},
        {-3, "No such host"},
        {-4, "No such service"},
        {-5, "Certificate problem"},
        {-6, "Public/Private Key problem"},
        {-7, "Unable to connect"},
        {-8, "Connection refused"},
        {-9, "Connection reset by peer"},
        {-10, "Not Connected (lost or closed)"},
        {-11, "Unexpected end of file"},
        {-12, "Incomplete message"},
        {-13, "Missing type in message"},
        {-14, "Invalid or unexpected type"},
        {-15, "Missing field in object"},
        {-16, "Missing field code"},
        {-17, "Unexpected field code"},
        {-18, "No translator for this object"},
        {-19, "Unexpected NULL object"},
        {-20, "Server did not complete handshake in a timely fashion"},
        {-21, "Authentication failure"},
        {-22, "No route to network"},
        {-23, "No route to host"},
        {0, ""},
        {1, ""},
        {-24, ""},
        {-2147483647 - 1, ""},
        {2147483647, ""},
    };
    for (const auto& c : cases) {
        const char* got = messageFromError(c.code);
        // Has to stop the test on null, since building a std::string from a null pointer is
        // undefined.
        ASSERT_NE(got, nullptr) << c.code;
        EXPECT_EQ(std::string(got), c.text) << c.code;
    }
}

}  // namespace
