#pragma once

// buildJSON: the text form of records, a one-line JSON-like object built from
// a format string of type letters (see runtime/jsonbuilder.h for the letters
// and what each writes). Members of letters o and a are Translatable objects,
// written as the text of their toString(nullptr); that text is freed here.
//
//   char* text = buildJSON("sbi", "name", "x", "on", 1, "n", -3);
//   // { "name" : "x", "on" : true, "n" : -3 }
//   free(text);
//
// Names and strings are escaped as JSON strings; object texts are inserted as
// their records made them.

#include "runtime/jsonbuilder.h"

// Returns a new NUL-terminated text that the caller frees with free(). Each
// format letter takes a member name (const char*) and then its own values.
char* buildJSON(const char* format, ...);
