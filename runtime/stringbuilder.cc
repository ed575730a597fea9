#include "runtime/stringbuilder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

StringBuilder::~StringBuilder() {
    free(_buffer);
}

bool StringBuilder::append(const char* text) {
    return append(text, static_cast<size_t>(-1));
}

bool StringBuilder::append(const char* bytes, size_t count) {
    if (count == static_cast<size_t>(-1)) count = bytes != nullptr ? strlen(bytes) : 0;
    if (bytes == nullptr && count > 0) return false;
    // Appending a piece of our own text: find it again after the realloc.
    bool inside =
        bytes != nullptr && _buffer != nullptr && bytes >= _buffer && bytes < _buffer + _capacity;
    size_t from = inside ? static_cast<size_t>(bytes - _buffer) : 0;
    if (count > SIZE_MAX - 1025 - _length || _capacity > SIZE_MAX - 1025 - count) return false;
    // Grows once text and NUL would reach the capacity, by the count plus
    // 1024 spare bytes, so small appends reallocate about once a kilobyte.
    if (_length + count + 1 >= _capacity) {
        size_t capacity = _capacity + count + 1025;
        char* grown = static_cast<char*>(realloc(_buffer, capacity));
        if (grown == nullptr) return false;
        _buffer = grown;
        _capacity = capacity;
        if (inside) bytes = _buffer + from;
    }
    if (count > 0) memmove(_buffer + _length, bytes, count);
    _length += count;
    _buffer[_length] = '\0';
    return true;
}

char* StringBuilder::take() {
    char* text = _buffer;
    _buffer = nullptr;
    _length = 0;
    _capacity = 0;
    return text;
}

void StringBuilder::clear() {
    free(take());
}
