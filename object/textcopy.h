#pragma once

// Owned copies of the optional texts that records keep: a null text stays null.
// Every copy is a malloc'ed text, like the ones the codec's readers return, so a
// record frees what it holds with free() whichever way it got it.

#include <cstdlib>
#include <cstring>

inline char* copyText(const char* text) {
    return text == nullptr ? nullptr : strdup(text);
}
