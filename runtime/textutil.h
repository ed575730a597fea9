#pragma once

// Small free-standing text helpers: a tokeniser that keeps empty fields,
// hexadecimal dumps of byte blocks for diagnostics, URL encoding of attribute
// values, and the parsing of a certificate subject written as text.
// None keeps shared state; any thread may call them.

#include <openssl/ossl_typ.h>

// The 16 characters "0123456789abcdef", shared by the dumps and urlEncode.
extern const char HEX[17];

// Splits `text` in place at any of `delimiters`. Pass the text on the first
// call and null afterwards; `save` carries the position. Unlike strtok, a
// delimiter at the start or right after another yields an empty token; a
// delimiter at the very end yields no empty last token ("a,,b" -> a, "", b;
// ",a" -> "", a; "a," -> a). Returns null when the text is used up.
char* ns_strtok_r(char* text, const char* delimiters, char** save);

// Dumps `n` bytes through the always-written log: "--- n bytes...", rows of 32
// bytes as hexadecimal and as characters (non-printable ones as '.'), "---".
void logHex(const unsigned char* data, int n);
// The same rows on standard output, then "n bytes...".
void hex(const unsigned char* data, int n);

// A new text (malloc, the caller frees it): ASCII letters, digits and "-._~"
// kept, a blank as '+', every other byte as '%' and two lower-case hex digits.
// Null for a null text or when memory runs out.
char* urlEncode(const char* text);

// Parses a subject of the form /type=value/type=value, a backslash making the
// next character literal, into a new X509_NAME that the caller frees. With
// `multiValued`, an unescaped '+' joins the next element to the same RDN.
// `type` is the OpenSSL string type of the values (MBSTRING_ASC, say).
// Unknown types and empty values are skipped with a log line. Null on a
// syntax error or when OpenSSL refuses an entry. The text is not modified.
X509_NAME* parse_name(char* subject, long type, int multiValued);
