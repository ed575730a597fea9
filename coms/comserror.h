#pragma once

// Texts of the connection error codes.
//
// The connection layer and the codec report failures as negative codes, -1 to
// -23, kept apart from the program's positive status codes. Each has one fixed
// English text that users see and peers log, so neither a number nor a text
// may change. Pure; callable from any thread.

// The constant, NUL-terminated text of `code` for -23..-1; an empty text for
// any other value (0 and positives included). Never null; static storage.
const char* messageFromError(int code);
