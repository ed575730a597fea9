/*
 * Turns failure numbers from the operating system and from libcurl into the program's own status
 * codes, and turns those codes into fixed English text. A failure takes two steps: fromPosix or
 * fromCurl picks a code, and getErrorDescription accepts that code as an index into the text
 * table. Both mappings are many-to-one, so the original errno or curl number cannot be recovered
 * from the code. The tables are constant and indexed by position, so an entry inserted or removed
 * in the middle would shift the meaning of every later one.
 */
#include "runtime/direrror.h"

#include <errno.h>

namespace {

// Indexed by code. Peers, stored files and the Java side match these texts, so
// they stay byte for byte as they are, odd spellings and double blanks included.
const char* const errors[124] = {
    "",                                                     // 0 is success and has no text
    "Unmatched quote",                                      // 1
    "Deliminer not found",                                  // 2
    "Missing or buffer too small",                          // 3
    "Missing colon",                                        // 4
    "Missing equal sign",                                   // 5
    "Missing domain name",                                  // 6
    "Missing host name",                                    // 7
    "Unmatched '<'",                                        // 8
    "No Service Provider",                                  // 9
    "Illegal regular expression",                           // 10
    "Not connected",                                        // 11
    "Illegal Root Classname",                               // 12
    "Timeout",                                              // 13
    "Protocol Error",                                       // 14
    "Object Not Found",                                     // 15
    "Type Mismatch",                                        // 16
    "No Java/Object Mapping",                               // 17
    "Marshall Error",                                       // 18
    "Login Timeout",                                        // 19
    "Login failure",                                        // 20
    "Not Implemented",                                      // 21
    "Write Failure",                                        // 22
    "Permission Denied",                                    // 23
    "Illegal Argument",                                     // 24
    "Unexpected Java Exception",                            // 25
    "Java Object: No default constructor",                  // 26
    "No list type",                                         // 27
    "Generic I/O Error",                                    // 28
    "No Such Asset",                                        // 29
    "Directory error looking up asset",                     // 30
    "Waiting for future result",                            // 31
    "Not configured as a server",                           // 32
    "Already exists",                                       // 33
    "System Failed",                                        // 34
    "Directory not empty",                                  // 35
    "Path does not start with a windows filesystem",        // 36
    "Security Violation (key on connect != expected key)",  // 37
    "Host lookup failed",                                   // 38
    "System resource not available",                        // 39
    "Connection refused",                                   // 40
    "Connect timeout",                                      // 41
    "Authentication Failure",                               // 42
    "Must Restart",                                         // 43
    "Invalid Object",                                       // 44
    "Unexpected or illegal member",                         // 45
    "Variable not defined",                                 // 46
    "Illegal Array Operation",                              // 47
    "Missing Arguments",                                    // 48
    "Object cannot be converted to a useful type",          // 49
    "No such property",                                     // 50
    "Class not found",                                      // 51
    "No matching constructor",                              // 52
    "No matching member function",                          // 53
    "Unexpected exception",                                 // 54
    "Unsupported array operation",                          // 55
    "Array index out of bounds",                            // 56
    "Unknown",                         // 57 has no text of its own; a lookup never yields null
    "Not Manual Trigger",              // 58
    "Object Is Disabled",              // 59
    "Host is down or unreachable",     // 60
    "Network is down or unreachable",  // 61
    "Waiting on asset data",           // 62
    "No lock",                         // 63
    "Lock timeout",                    // 64
    "Missing control info",            // 65
    "No SSH Host Key",                 // 66
    "Unable to find password entry for user",                 // 67
    "Bad or missing RSA key",                                 // 68
    "Authentication method not available",                    // 69
    "Unable to confirm.  Try again later",                    // 70
    "Busy.  Operation is still executing",                    // 71
    "Data Integrity Violation",                               // 72
    "No such endpoint",                                       // 73
    "Security Object Decrypt Failure",                        // 74
    "No Module Implementing Endpoint",                        // 75
    "Module Failed or Failed to Load",                        // 76
    "File System Quota Exceeded",                             // 77
    "File Too Big for File System",                           // 78
    "Is a Directory",                                         // 79
    "Links Create a Loop",                                    // 80
    "Name Too Large for File System",                         // 81
    "Bad Link",                                               // 82
    "Out of Space",                                           // 83
    "A Component of the Specified Path was not a Directory",  // 84
    "Read Only File System",                                  // 85
    "Error but Not Defined",                                  // 86
    "Too many redirects",                                     // 87
    "Bad Certificate",                                        // 88
    "Cannot Agree Or Request for Unsupported Cipher",         // 89
    "Bad CA",                                                 // 90
    "Bad Content Encoding",                                   // 91
    "Bad CRL",                                                // 92
    "Unable to Verify Certificate Issuer",                    // 93
    "Unable to Verify Peer",                                  // 94
    "Maximum File Size Exceeded",                             // 95
    "No Login; Logout was called",                            // 96
    "Expected boolean value",                                 // 97
    "Expected assignable value",                              // 98
    "Operand illegal for math operation",                     // 99
    "Value cannot be dereferenced",                           // 100
    "Operand illegal for binary operation",                   // 101
    "Workflow Exception",                                     // 102
    "Endpoint Exception",                                     // 103
    "Not valid for proxy",                                    // 104
    "Syntax Error",                                           // 105
    "Unmatched ?> in string expand",                          // 106
    "Function call on null object",                           // 107
    "Function call failed",                                   // 108
    "Prototype name was expected",                            // 109
    "Attempt to dereferenced null pointer",                   // 110
    "No such function",                                       // 111
    "Group Exception",                                        // 112
    "No proper stack frame",                                  // 113
    "Unable to find native identity to login",                // 114
    "Unable to check out password to perform native login",   // 115
    "Unable to decrypt password from secure container",       // 116
    "Incompatible product versions detected",                 // 117
    "User account is disabled or in an invalid state",        // 118
    // clang-format off
    "Login provider failure (AD cannot be contacted, network failure or other infrastructure problem)",  // 119
    // clang-format on
    "CMDB Exception",                                    // 120
    "Persistence Exception",                             // 121
    "Deprecated Exception",                              // 122
    "Cannot read property of undefined or null object",  // 123
};

// The shared fallback of both mappings. The curl table below spells the same number out as a
// literal 86, so the constant and those entries have to stay equal for unmapped codes to look
// alike from either source.
constexpr int kNotDefined = 86;  // "Error but Not Defined"

// Indexed by libcurl result code 0..84; 0 is curl's success and still 86.
constexpr unsigned char curlCodes[85] = {
    86, 24, 86, 24, 86, 38, 38, 40, 28, 86,  // 0-9
    86, 28, 86, 28, 86, 28, 86, 28, 86, 23,  // 10-19
    86, 28, 28, 28, 86, 28, 28, 39, 13, 86,  // 20-29
    28, 28, 86, 86, 28, 37, 28, 86, 86, 86,  // 30-39
    86, 86, 86, 86, 86, 86, 86, 87, 86, 86,  // 40-49
    86, 94, 28, 86, 86, 28, 28, 86, 88, 89,  // 50-59
    90, 91, 86, 95, 69, 86, 86, 42, 15, 23,  // 60-69
    83, 28, 28, 33, 86, 86, 86, 88, 86, 42,  // 70-79
    86, 86, 92, 93, 28,                      // 80-84
};

}  // namespace

// Looks the text up by position, so the cost is the same for every code. A result of "Unknown"
// does not prove that the code was out of range, because entry 57 holds the same word.
const char* DirError::getErrorDescription(int code) {
    // The bounds are literals tied to the declared size of the table: 124 entries make 123 the
    // last valid index, and 124 would read past the end. Starting at 1 keeps the empty text of
    // entry 0 from being returned, so a caller that passes 0 still gets something printable.
    if (code < 1 || code > 123) return "Unknown";
    return errors[code];
}

// A pure switch on the number it is given: it does not read errno itself, so the caller must save
// the value before another call can overwrite it. Errors that share a status code share a return,
// and the cases are independent of order.
int DirError::fromPosix(int err) {
    switch (err) {
        case EPERM:
        case EACCES:
            return 23;
        // A missing file and a missing child process both become 15, "Object Not Found".
        case ENOENT:
        case ECHILD:
            return 15;
        // These four become the generic I/O code 28. EBUSY is among them, so a busy resource is
        // not reported with the "Busy" text of code 71; only EINPROGRESS gets that one.
        case EIO:
        case EBUSY:
        case EPIPE:
        case ESTALE:
            return 28;
        // Exhausted memory, descriptors, users and locks all count as 39, "System resource not
        // available". ENOLCK therefore does not yield 63, "No lock".
        case ENOMEM:
        case EMFILE:
        case EUSERS:
        case ENOLCK:
            return 39;
        case EEXIST:
            return 33;
        // A link across file systems and too many links to one file both come out as 82, "Bad
        // Link".
        case EXDEV:
        case EMLINK:
            return 82;
        // The reverse of EISDIR below: here a part of the path that had to be a directory is not
        // one, while 79 reports a directory found where it was not wanted.
        case ENOTDIR:
            return 84;
        case EISDIR:
            return 79;
        case EINVAL:
        case ERANGE:
            return 24;
        case EFBIG:
            return 78;
        // A full device gives 83, whereas an exceeded quota (EDQUOT) gives 77, so the two remain
        // distinguishable.
        case ENOSPC:
            return 83;
        case EROFS:
            return 85;
        case EINPROGRESS:
            return 71;
        // On Linux ENOTSUP and EOPNOTSUPP are the same number, so "operation
        // not supported on socket" maps here too.
        case ENOTSUP:
            // Because the two names share a number on Linux, a separate case label for EOPNOTSUPP
            // would be a duplicate and would not compile there.
            return 21;
        case ELOOP:
            return 80;
        case ENAMETOOLONG:
            return 81;
        case ENOTEMPTY:
            return 35;
        case EDQUOT:
            return 77;
        // Zero lands here as well, so a caller has to test for success first: passing an errno of
        // 0 yields 86, not the success code 0.
        default:
            return kNotDefined;
    }
}

// Uses the curl result directly as an index. For example, 28, curl's timeout, reads the ninth
// entry of the 20-29 row and gives 13, "Timeout"; 7, a failed connection, gives 40, "Connection
// refused".
int DirError::fromCurl(int code) {
    // sizeof equals the number of entries, 85, only because each entry is one byte; a wider
    // element type would let the check pass indexes beyond the end. The cast keeps the comparison
    // signed. Code 84 is the last one looked up, and 85 already takes the fallback.
    if (code < 0 || code >= static_cast<int>(sizeof curlCodes)) return kNotDefined;
    // The byte widens to a non-negative int. Status codes end at 123, so each fits in an unsigned
    // char.
    return curlCodes[code];
}
