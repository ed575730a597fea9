#pragma once

// Program-wide status codes.
//
// Every operation that can fail reports an int: 0 is success, 1 to 123 are the
// codes of one fixed table, each with one English text. The same numbers travel
// in replies between peers, sit in delayed events and future results, ride on
// script errors and pick the class of Java exceptions, so neither a number nor
// a text may ever change. Negative values belong to the connection layer and
// have texts of their own there; they are never looked up here.
//
// DirError holds no state; all of it is pure and callable from any thread.

class DirError {
  public:
    // The fixed text of `code` for 1..123, "Unknown" for anything else (0 and
    // negatives included). Never null; static storage, never freed.
    static const char* getErrorDescription(int code);

    // Status code for an operating-system error number (an `errno` value);
    // 86 ("Error but Not Defined") for 0 and every number not mapped.
    static int fromPosix(int err);

    // Status code for a libcurl result code (CURLcode as a plain number); 86 for
    // 0 (curl's success), for codes outside 1..84 and for codes not mapped.
    static int fromCurl(int code);

    DirError() = delete;
};
