#pragma once

// UTF-8 text in plain NUL-terminated byte strings, and 32-bit characters in
// `unsigned` arrays. Lengths and offsets count characters; conversions go both
// ways; escaping uses backslash sequences.
//
// Nothing here validates its input. A malformed sequence is measured and
// decoded by fixed rules and never rejected, so every caller sees the same
// length for the same bytes. What the rules guarantee is that no function reads
// past the terminating NUL (or past the byte count it is given) nor before the
// start of the text.
//
// Decoding one character (u8_nextchar, u8_strlen, u8_strchr, u8_memchr,
// u8_escape): the lead byte and then every following continuation byte
// (10xxxxxx) are summed as value = value * 64 + byte, and the offset of
// offsetsFromUTF8 for the number of continuation bytes taken is subtracted.
// Stepping over one character (u8_offset, u8_charnum, u8_inc) takes one byte
// and at most three continuation bytes after it.
//
// This file also makes the process's unique identifiers (makeGuid). Every
// function is free of shared state except makeGuid, which takes the guid lock.

#include <cstdarg>
#include <cstddef>

// Continuation bytes announced by each lead byte: 0 for 0x00-0xBF, 1 for
// 0xC0-0xDF, 2 for 0xE0-0xEF, 3 for 0xF0-0xF7, 4 for 0xF8-0xFB, 5 for 0xFC-0xFF.
extern const char trailingBytesForUTF8[256];
// What to subtract after summing a sequence of 1 to 6 bytes.
extern const unsigned offsetsFromUTF8[6];

// Bytes of the sequence that the byte at `s` announces: 1 to 6. A continuation
// byte gives 1. Reads only that byte.
int u8_seqlen(const char* s);

// UTF-8 to 32-bit characters. Stores at most size - 1 characters and then a 0;
// returns the number of characters stored. `srcSize` -1 reads up to the NUL;
// otherwise at most `srcSize` bytes. Either way conversion stops at the first
// sequence (its length from its lead byte alone) that does not end before the
// limit, so a cut-off last sequence is dropped. size < 1 stores nothing.
int u8_toucs(unsigned* dest, int size, const char* src, int srcSize);

// 32-bit characters to UTF-8, into `size` bytes; returns the number of source
// characters consumed. `srcSize` < 0 reads up to a 0 character. A value from
// 0x110000 up is consumed and writes nothing. Stops before a character whose
// bytes do not fit; a NUL follows the bytes written when room is left.
int u8_toutf8(char* dest, int size, const unsigned* src, int srcSize);
// As u8_toutf8, but returns the number of bytes written (the NUL not counted).
int u8_toutf8n(char* dest, int size, const unsigned* src, int srcSize);

// One character to 1-4 bytes at `dest` (room for 4 needed); returns the count,
// 0 for a value from 0x110000 up. Writes no NUL.
int u8_wc_toutf8(char* dest, unsigned ch);

// Byte offset of the character with index `charIndex` (0 or below gives 0);
// stops at the NUL, so an index past the end gives the text's byte length.
int u8_offset(const char* s, int charIndex);

// Number of characters that start before `byteOffset`; stops at the NUL.
int u8_charnum(const char* s, int byteOffset);

// Number of characters before the first one whose value is 0: the terminating
// NUL, or an over-long encoding of 0 such as C0 80.
int u8_strlen(const char* s);

// The character at byte index *i; moves *i past it. At the terminating NUL it
// returns 0 and leaves *i there, so a loop of calls never walks off the text.
unsigned u8_nextchar(const char* s, int* i);

// Move *i forward by one character (one byte and up to three continuation
// bytes; never past the NUL) or back by one (one byte, then further over
// continuation bytes, at most 4 bytes, never before index 0).
void u8_inc(const char* s, int* i);
void u8_dec(const char* s, int* i);

// '0'-'7'; '0'-'9', 'A'-'F', 'a'-'f'.
int octal_digit(char c);
int hex_digit(char c);

// Decodes the escape after a backslash (`s` points just after it) into *ch;
// returns the bytes consumed (0 only at the NUL, where *ch is 0).
//   a b f n r t v  -> 7 8 12 10 13 9 11
//   up to 3 octal digits -> their value
//   x, u, U + up to 2, 4, 8 hex digits -> their value; with no digit, the letter
//   any other ASCII character -> itself
//   a byte from 0x80 up -> the UTF-8 character it starts (stepping rule)
int u8_read_escape_sequence(const char* s, unsigned* ch);

// Text with backslash escapes to UTF-8 into `size` bytes; returns the bytes
// written (the NUL not counted). A character that does not fit ends the
// conversion. Bytes from 0x80 up (inside or outside an escape) are copied as
// they are, one whole character at a time. A trailing lone backslash is dropped.
// A NUL is written after the text when room is left.
int u8_unescape(char* dest, int size, const char* src);

// One character in escaped form (\n, \\, \x1B, \u00E9, \U00010000, or the
// character itself), written by snprintf into `size` bytes; returns what
// snprintf returns (the full length, even when cut).
int u8_escape_wchar(char* dest, int size, unsigned ch);

// UTF-8 text to escaped form; with `escapeQuotes`, '"' becomes \". Returns the
// sum of what snprintf reported, which passes `size` when the last piece was
// cut. A NUL ends the output when the count is below `size`.
int u8_escape(char* dest, int size, const char* src, int escapeQuotes);

// First character equal to `ch`, or null. *charIndex becomes its index, or on
// failure the number of characters examined.
char* u8_strchr(char* s, unsigned ch, int* charIndex);
// As u8_strchr over exactly `size` bytes: NUL bytes do not end the search, and
// no byte at or past `size` is read.
char* u8_memchr(char* s, unsigned ch, size_t size, int* charIndex);

// 1 when the code set of a locale name (after the first '.', up to '@', '+',
// ',' or the end) is exactly "utf8" or "UTF-8"; else 0, also for null.
int u8_is_locale_utf8(const char* locale);

// printf to standard output through the wide-character conversion ("%ls"), so
// the current locale decides how characters are written. Returns the number of
// characters converted, or -1 when the format cannot be expanded.
int u8_vprintf(const char* format, va_list args);
int u8_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A new 36-character identifier: a time-based (version 1) UUID in lower-case
// hexadecimal, with the digits that correspond to set bits of a process-wide
// call counter turned into letters ('0'-'9' -> 'g'-'p', 'a'-'f' -> 'q'-'v'), so
// identifiers made in the same clock tick still differ in their text. The
// first of a process is the plain UUID. Free with freeGuid. Null when the UUID
// library fails. Any thread.
char* makeGuid();
void freeGuid(char* guid);
