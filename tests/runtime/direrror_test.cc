/*
 * Pins down the number-to-text and number-to-number tables behind DirError through its three
 * static functions. One half asks getErrorDescription for the text of each known status and for a
 * fallback on numbers that have none. The other half feeds errno values to fromPosix and curl
 * result codes to fromCurl, and expects back statuses from that same numbering, with 86 as the
 * answer for whatever has no mapping. The tests share no state and can run in any order; only the
 * text table is kept outside a test body.
 */
#include "runtime/direrror.h"

#include <errno.h>
#include <string.h>

#include <climits>

#include <gtest/gtest.h>

namespace {

// One row of the expected table: a status number and the literal it must give. The rows carry
// their own numbers, so the gap at 57 needs no placeholder.
struct CodeText {
    int code;
    const char* text;
};

// Every code but 57, with the exact text peers and the Java side expect.
const CodeText kTexts[] = {
    {1, "Unmatched quote"},
    {2, "Deliminer not found"},
    {3, "Missing or buffer too small"},
    {4, "Missing colon"},
    {5, "Missing equal sign"},
    {6, "Missing domain name"},
    {7, "Missing host name"},
    {8, "Unmatched '<'"},
    {9, "No Service Provider"},
    {10, "Illegal regular expression"},
    {11, "Not connected"},
    {12, "Illegal Root Classname"},
    {13, "Timeout"},
    {14, "Protocol Error"},
    {15, "Object Not Found"},
    {16, "Type Mismatch"},
    {17, "No Java/Object Mapping"},
    {18, "Marshall Error"},
    {19, "Login Timeout"},
    {20, "Login failure"},
    {21, "Not Implemented"},
    {22, "Write Failure"},
    {23, "Permission Denied"},
    {24, "Illegal Argument"},
    {25, "Unexpected Java Exception"},
    {26, "Java Object: No default constructor"},
    {27, "No list type"},
    {28, "Generic I/O Error"},
    {29, "No Such Asset"},
    {30, "Directory error looking up asset"},
    {31, "Waiting for future result"},
    {32, "Not configured as a server"},
    {33, "Already exists"},
    {34, "System Failed"},
    {35, "Directory not empty"},
    {36, "Path does not start with a windows filesystem"},
    {37, "Security Violation (key on connect != expected key)"},
    {38, "Host lookup failed"},
    {39, "System resource not available"},
    {40, "Connection refused"},
    {41, "Connect timeout"},
    {42, "Authentication Failure"},
    {43, "Must Restart"},
    {44, "Invalid Object"},
    {45, "Unexpected or illegal member"},
    {46, "Variable not defined"},
    {47, "Illegal Array Operation"},
    {48, "Missing Arguments"},
    {49, "Object cannot be converted to a useful type"},
    {50, "No such property"},
    {51, "Class not found"},
    {52, "No matching constructor"},
    {53, "No matching member function"},
    {54, "Unexpected exception"},
    {55, "Unsupported array operation"},
    {56, "Array index out of bounds"},
    {58, "Not Manual Trigger"},
    {59, "Object Is Disabled"},
    {60, "Host is down or unreachable"},
    {61, "Network is down or unreachable"},
    {62, "Waiting on asset data"},
    {63, "No lock"},
    {64, "Lock timeout"},
    {65, "Missing control info"},
    {66, "No SSH Host Key"},
    {67, "Unable to find password entry for user"},
    {68, "Bad or missing RSA key"},
    {69, "Authentication method not available"},
    {70, "Unable to confirm.  Try again later"},
    {71, "Busy.  Operation is still executing"},
    {72, "Data Integrity Violation"},
    {73, "No such endpoint"},
    {74, "Security Object Decrypt Failure"},
    {75, "No Module Implementing Endpoint"},
    {76, "Module Failed or Failed to Load"},
    {77, "File System Quota Exceeded"},
    {78, "File Too Big for File System"},
    {79, "Is a Directory"},
    {80, "Links Create a Loop"},
    {81, "Name Too Large for File System"},
    {82, "Bad Link"},
    {83, "Out of Space"},
    {84, "A Component of the Specified Path was not a Directory"},
    {85, "Read Only File System"},
    {86, "Error but Not Defined"},
    {87, "Too many redirects"},
    {88, "Bad Certificate"},
    {89, "Cannot Agree Or Request for Unsupported Cipher"},
    {90, "Bad CA"},
    {91, "Bad Content Encoding"},
    {92, "Bad CRL"},
    {93, "Unable to Verify Certificate Issuer"},
    {94, "Unable to Verify Peer"},
    {95, "Maximum File Size Exceeded"},
    {96, "No Login; Logout was called"},
    {97, "Expected boolean value"},
    {98, "Expected assignable value"},
    {99, "Operand illegal for math operation"},
    {100, "Value cannot be dereferenced"},
    {101, "Operand illegal for binary operation"},
    {102, "Workflow Exception"},
    {103, "Endpoint Exception"},
    {104, "Not valid for proxy"},
    {105, "Syntax Error"},
    {106, "Unmatched ?> in string expand"},
    {107, "Function call on null object"},
    {108, "Function call failed"},
    {109, "Prototype name was expected"},
    {110, "Attempt to dereferenced null pointer"},
    {111, "No such function"},
    {112, "Group Exception"},
    {113, "No proper stack frame"},
    {114, "Unable to find native identity to login"},
    {115, "Unable to check out password to perform native login"},
    {116, "Unable to decrypt password from secure container"},
    {117, "Incompatible product versions detected"},
    {118, "User account is disabled or in an invalid state"},
    {119,
     "Login provider failure (AD cannot be contacted, network failure or other infrastructure "
     "problem)"},
    {120, "CMDB Exception"},
    {121, "Persistence Exception"},
    {122, "Deprecated Exception"},
    {123, "Cannot read property of undefined or null object"},
};

// Walks the table and compares characters, not pointers, so spelling, case and spacing all count:
// code 2 must give "Deliminer not found" just as it is written here.
TEST(DirErrorTest, EveryCodeHasItsExactText) {
    // Guards the table itself: 1 to 123 without 57 is 122 rows. A row lost in an edit would
    // otherwise just go unchecked. A new status needs both a row and a higher count here.
    ASSERT_EQ(sizeof kTexts / sizeof kTexts[0], 122u);
    for (const CodeText& c : kTexts) {
        const char* got = DirError::getErrorDescription(c.code);
        // A null ends the test at this code, while a wrong text below is only recorded and the
        // loop goes on to the next row.
        ASSERT_NE(got, nullptr) << c.code;
        EXPECT_STREQ(got, c.text) << c.code;
    }
}

TEST(DirErrorTest, CodesWithoutTextGiveUnknownNeverNull) {
    // 57 is the hole inside the range, 0 and 124 lie just outside its two ends, and the int limits
    // catch a lookup that does arithmetic on the code before checking its range.
    for (int code : {57, 0, -1, 124, 1000, INT_MIN, INT_MAX}) {
        const char* got = DirError::getErrorDescription(code);
        ASSERT_NE(got, nullptr) << code;
        EXPECT_STREQ(got, "Unknown") << code;
    }
}

// Expected statuses are written as numbers, so a renumbering on the library side shows up here.
// Several errno values may share one status: EPERM and EACCES both give 23, "Permission Denied".
TEST(DirErrorTest, PosixNumbersMapByName) {
    struct Case {
        int err;
        int status;
    };
    // The catch-all holds even where a fitting text exists: ETIMEDOUT gives 86, not 13 "Timeout",
    // and ECONNREFUSED gives 86, not 40 "Connection refused". Zero, which is no error, gives 86
    // too.
    const Case cases[] = {
        {EPERM, 23},
        {EACCES, 23},
        {ENOENT, 15},
        {ECHILD, 15},
        {EIO, 28},
        {EBUSY, 28},
        {EPIPE, 28},
        {ESTALE, 28},
        {ENOMEM, 39},
        {EMFILE, 39},
        {EUSERS, 39},
        {ENOLCK, 39},
        {EEXIST, 33},
        {EXDEV, 82},
        {EMLINK, 82},
        {ENOTDIR, 84},
        {EISDIR, 79},
        {EINVAL, 24},
        {ERANGE, 24},
        {EFBIG, 78},
        {ENOSPC, 83},
        {EROFS, 85},
        {EINPROGRESS, 71},
        {ENOTSUP, 21},
        {EOPNOTSUPP, 21},
        {ELOOP, 80},
        {ENAMETOOLONG, 81},
        {ENOTEMPTY, 35},
        {EDQUOT, 77},
        // Not mapped: the catch-all.
        {0, 86},
        {EAGAIN, 86},
        {EINTR, 86},
        {EBADF, 86},
        {ETIMEDOUT, 86},
        {ECONNREFUSED, 86},
        {-1, 86},
        {100000, 86},
    };
    for (const Case& c : cases) {
        // The message adds strerror's text because errno numbers differ between platforms; it also
        // accepts numbers that name no error, such as 100000.
        EXPECT_EQ(DirError::fromPosix(c.err), c.status) << c.err << " " << strerror(c.err);
    }
}

// Builds the full expected mapping for curl codes 0 to 84 first and then compares every entry, so
// a code that gains a mapping by accident fails as well as one that loses it.
TEST(DirErrorTest, CurlCodesMapByNumber) {
    int expected[85];
    // The catch-all goes in first, since the two lists below overwrite only the codes they name;
    // filling later would wipe them out.
    for (int& e : expected) e = 86;
    const int io[] = {8,  11, 13, 15, 17, 21, 22, 23, 25, 26,
                      30, 31, 34, 36, 52, 55, 56, 71, 72, 84};
    // Here 28 is the status "Generic I/O Error". As a curl code, 28 is in the other list and gives
    // 13, "Timeout".
    for (int c : io) expected[c] = 28;
    struct Pair {
        int curl;
        int status;
    };
    // No curl code appears both here and in the list above, so the order of the two overwriting
    // steps does not matter. A code added to both would silently take the status given here.
    const Pair others[] = {
        {1, 24},  {3, 24},  {5, 38},  {6, 38},  {7, 40},  {19, 23}, {69, 23}, {27, 39}, {28, 13},
        {35, 37}, {47, 87}, {51, 94}, {58, 88}, {77, 88}, {59, 89}, {60, 90}, {61, 91}, {63, 95},
        {64, 69}, {67, 42}, {79, 42}, {68, 15}, {70, 83}, {73, 33}, {82, 92}, {83, 93},
    };
    for (const Pair& p : others) expected[p.curl] = p.status;
    // For example, 0 is in neither list and stays 86, 7 gives 40 and 8 gives 28.
    for (int c = 0; c <= 84; c++) EXPECT_EQ(DirError::fromCurl(c), expected[c]) << c;
    // 85 is the first code past the array, so these are checked against 86 directly instead of
    // indexing expected out of bounds.
    for (int c : {85, 86, 1000, -1, INT_MIN, INT_MAX}) EXPECT_EQ(DirError::fromCurl(c), 86) << c;
}

}  // namespace
