#include "xpl/textindex.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "runtime/utf8.h"

void TextIndex::scan(size_t upto) {
    if (_stopped || _lengthKnown) return;
    size_t i = _scanned;
    while (i < upto) {
        unsigned char c = static_cast<unsigned char>(_text[i]);
        if (c == 0) {
            _lengthKnown = true;
            _length = i;
            break;
        }
        if ((c & 0x80) != 0) {
            _stopped = true;
            break;
        }
        i++;
    }
    _scanned = i;
}

size_t TextIndex::length() {
    if (!_lengthKnown) {
        scan(SIZE_MAX);
        if (!_lengthKnown) {
            _length = _scanned + strlen(_text + _scanned);
            _lengthKnown = true;
        }
    }
    return _length;
}

bool TextIndex::offsetOf(long long index, int* at) {
    if (index < 0) return false;
    if (index < INT_MAX) {
        // Each ASCII byte is one character unless a continuation byte follows
        // it: the bytes up to index + 1 decide.
        size_t upto = static_cast<size_t>(index) + 2;
        scan(upto);
        size_t need = _lengthKnown && _length < upto ? _length : upto;
        if (_scanned >= need) {
            if (static_cast<size_t>(index) >= need) return false;
            *at = static_cast<int>(index);
            return true;
        }
    }
    if (_count < 0) _count = u8_strlen(_text);
    if (index >= _count) return false;
    // Characters are found by stepping from the last one found, or from the
    // start when the index went back; the steps are u8_offset's.
    if (index < _lastIndex) {
        _lastIndex = 0;
        _lastOffset = 0;
    }
    int offset = _lastOffset;
    for (long long k = _lastIndex; k < index && _text[offset] != 0; k++) u8_inc(_text, &offset);
    _lastIndex = index;
    _lastOffset = offset;
    *at = offset;
    return true;
}
