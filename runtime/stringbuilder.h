#pragma once

// A growable NUL-terminated text buffer. The lexer, the scriptlet expansion,
// patterns and in-memory output files build their texts in one.
//
// The buffer is allocated with malloc on the first append (even an empty one)
// and grows by at least 1025 bytes at a time, so a long text made of many small
// appends is reallocated rarely. Invariant: once a buffer exists, the byte after
// the text is NUL. The builder owns its buffer until take() hands it over.
// Not guarded: one thread uses a builder at a time.

#include <cstddef>

class StringBuilder {
  public:
    StringBuilder() = default;
    ~StringBuilder();
    StringBuilder(const StringBuilder&) = delete;
    StringBuilder& operator=(const StringBuilder&) = delete;

    // Appends the NUL-terminated text (null counts as empty). Returns false,
    // with the text left as it was, when the buffer cannot grow.
    bool append(const char* text);
    // Appends `count` bytes (they may hold NULs); (size_t)-1 means the whole
    // NUL-terminated text. The bytes may lie inside this builder's own text.
    // Returns false, with the text left as it was, when the buffer cannot grow
    // (or `bytes` is null with a count above 0).
    bool append(const char* bytes, size_t count);

    // The text, still owned by the builder and valid until the next append,
    // take or clear; null while nothing was ever appended.
    char* get() const { return _buffer; }
    // Hands the text to the caller, who frees it with free(); null if nothing
    // was appended. The builder is left empty (no buffer).
    char* take();
    // Frees the buffer and leaves the builder empty.
    void clear();

    // Characters held, the terminating NUL not counted.
    size_t length() const { return _length; }
    // Bytes allocated.
    size_t capacity() const { return _capacity; }

  private:
    size_t _length = 0;
    size_t _capacity = 0;
    char* _buffer = nullptr;
};
