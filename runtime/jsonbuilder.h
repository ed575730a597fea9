#pragma once

// The one-line JSON-like text form of records ("{ "name" : "x", "n" : -3 }").
//
// A format string of type letters says, member by member, what the variable
// arguments hold: each letter takes a member name (const char*) and then the
// letter's own values. Names and strings are escaped as JSON strings (quote,
// backslash, control characters), so no text can end its string or add
// members; times carry a comment, so the whole is not always strict JSON.
//
//   b  int             true / false
//   i  int             "%d"
//   j  long long       "%lld"
//   s  const char*     the text escaped, in double quotes; null without
//                      quotes for a null pointer
//   t  int (seconds)   "%d" and a comment with the local "%x %X" rendering
//   o  Translatable*   the object's text, or null for a null text; no member
//                      for a null object
//   a  Translatable*   as o, but a null text also writes no member
//   l  void* cursor, const char* (*next)(void**)
//                      "[ " the element texts joined by ", " "]"; next is
//                      called with the cursor's address while the cursor is
//                      not null, returns the current text (not freed here) and
//                      moves the cursor on, null after the last element
//   any other letter takes only the name and writes nothing.
//
// Objects are known here only by their text: the object layer supplies the
// function that makes it (see buildJSON in object/jsonbuilder.h, which is the
// entry point records use).

#include <cstdarg>

class Translatable;

// Returns a new text for `object` (never null here) that the builder frees
// with free(), or null when the object has no text.
using JsonObjectText = char* (*)(Translatable* object);

// Builds the text from `format` and `args` (consumed as the table says),
// asking `objectText` for the text of o and a members. Returns a new
// NUL-terminated text that the caller frees with free().
char* vbuildJSON(JsonObjectText objectText, const char* format, va_list args);
