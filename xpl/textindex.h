#pragma once

// Character positions in one string a variable holds, kept between the
// string members' calls so that walking a string index by index is not a walk
// from its start on every call. Characters are counted as the string members
// count them (u8_strlen for the number of characters, u8_offset for where a
// character starts); an ASCII prefix is one character per byte.
//
// A TextIndex describes the text it was made for and nothing else: the scope
// entry that holds the string owns it and drops it whenever the entry's value
// is replaced or freed (values held by scopes are never changed in place).
// One thread at a time, like the scope.

#include <cstddef>

class TextIndex {
  public:
    // `text` must stay as it is for the index's life.
    explicit TextIndex(const char* text) : _text(text) {}
    TextIndex(const TextIndex&) = delete;
    TextIndex& operator=(const TextIndex&) = delete;

    // Whether the index was made for this very text.
    bool describes(const char* text) const { return text == _text; }
    // The text's length in bytes.
    size_t length();
    // The byte offset of character `index`: false when the index is not
    // below the number of characters.
    bool offsetOf(long long index, int* at);

  private:
    // Looks at the bytes from _scanned on until `upto` bytes are known to be
    // ASCII, or a non-ASCII byte or the end of the text stops it.
    void scan(size_t upto);

    const char* _text;
    // The first _scanned bytes are ASCII.
    size_t _scanned = 0;
    // The byte at _scanned is not ASCII.
    bool _stopped = false;
    bool _lengthKnown = false;
    size_t _length = 0;
    // The number of characters, -1 until counted.
    long long _count = -1;
    // The last character found past the ASCII prefix and where it starts.
    long long _lastIndex = 0;
    int _lastOffset = 0;
};
