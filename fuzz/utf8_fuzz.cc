// Runs every UTF-8 walker over arbitrary bytes. The input lives in heap blocks
// of exactly its size (one with, one without a NUL), so AddressSanitizer stops
// any read past the end or before the start; the checks below hold for every
// input, valid UTF-8 or not.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/utf8.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Shortest-form UTF-8 of at most U+10FFFF (surrogates allowed: they survive
// the round trip byte for byte).
bool strictUtf8(const unsigned char* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        size_t len = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
        if (len == 0 || i + len > n) return false;
        for (size_t k = 1; k < len; k++)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        if (len == 3 && c == 0xE0 && s[i + 1] < 0xA0) return false;
        if (len == 4 && c == 0xF0 && s[i + 1] < 0x90) return false;
        if (len == 4 && c == 0xF4 && s[i + 1] >= 0x90) return false;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    // The text up to the first NUL, NUL-terminated in a block of its size.
    size_t len = strnlen(reinterpret_cast<const char*>(data), size);
    char* text = static_cast<char*>(malloc(len + 1));
    memcpy(text, data, len);
    text[len] = '\0';
    // All bytes, NULs included, without a terminator.
    char* raw = static_cast<char*>(malloc(size ? size : 1));
    memcpy(raw, data, size);
    const int n = static_cast<int>(len);

    // Lengths and offsets.
    int chars = u8_strlen(text);
    check(chars >= 0 && chars <= n);
    int steps = u8_charnum(text, n);
    check(steps <= n && u8_offset(text, steps) == n && u8_offset(text, steps + 3) == n);
    for (int k = 0; k <= steps; k += 1 + steps / 16) {
        int offset = u8_offset(text, k);
        check(offset >= 0 && offset <= n && u8_charnum(text, offset) == k);
    }
    if (n > 0) check(u8_seqlen(text) >= 1 && u8_seqlen(text) <= 6);

    // Forward and backward walks end inside the text.
    int i = 0;
    int walked = 0;
    while (text[i] != 0) {
        int before = i;
        u8_inc(text, &i);
        check(i > before && i <= n);
        walked++;
    }
    check(walked == steps);
    u8_inc(text, &i);
    check(i == n);
    while (i > 0) {
        int before = i;
        u8_dec(text, &i);
        check(i < before && i >= 0 && before - i <= 4);
    }
    u8_dec(text, &i);
    check(i == 0);
    i = 0;
    while (text[i] != 0) {
        int before = i;
        u8_nextchar(text, &i);
        check(i > before && i <= n);
    }
    check(u8_nextchar(text, &i) == 0 && i == n);

    // Conversions in both directions.
    std::vector<unsigned> wide(size + 1);
    int converted = u8_toucs(wide.data(), static_cast<int>(wide.size()), text, -1);
    check(converted >= 0 && converted <= n && wide[static_cast<size_t>(converted)] == 0);
    int sized = u8_toucs(wide.data(), static_cast<int>(wide.size()), raw, static_cast<int>(size));
    check(sized >= 0 && static_cast<size_t>(sized) <= size);
    std::vector<char> narrow(static_cast<size_t>(sized) * 4 + 1);
    int back = u8_toutf8n(narrow.data(), static_cast<int>(narrow.size()), wide.data(), sized);
    check(back >= 0 && static_cast<size_t>(back) < narrow.size());
    char tiny[3];
    u8_toutf8(tiny, sizeof tiny, wide.data(), sized);

    // Searches.
    int index = 0;
    unsigned wanted = size > 0 ? data[size - 1] : 0;
    char* hit = u8_strchr(text, wanted, &index);
    check(hit == nullptr ? index <= n : hit >= text && hit < text + n && index < n);
    hit = u8_memchr(raw, wanted, size, &index);
    check(hit == nullptr ? static_cast<size_t>(index) <= size : hit >= raw && hit < raw + size);
    if (size > 0) u8_memchr(raw, 0xFFFFFFFF, size - 1, &index);

    // Escapes. Escaping a character never takes more than 10 bytes (\U and 8
    // digits, plus the NUL of snprintf).
    unsigned ch = 0;
    int consumed = u8_read_escape_sequence(text, &ch);
    check(consumed >= 0 && consumed <= n && (consumed == 0) == (n == 0));
    std::vector<char> escaped(static_cast<size_t>(n) * 10 + 1);
    int escapedLength = u8_escape(escaped.data(), static_cast<int>(escaped.size()), text, 1);
    check(escapedLength >= 0 && static_cast<size_t>(escapedLength) < escaped.size());
    check(strlen(escaped.data()) == static_cast<size_t>(escapedLength));
    char cut[7];
    u8_escape(cut, sizeof cut, text, 0);
    check(memchr(cut, 0, sizeof cut) != nullptr);
    std::vector<char> plain(len + 1);
    int plainLength = u8_unescape(plain.data(), static_cast<int>(plain.size()), text);
    check(plainLength >= 0 && plainLength <= n);
    char small[5];
    check(u8_unescape(small, sizeof small, text) <= static_cast<int>(sizeof small));

    // For valid text the escaped form reads back to the same bytes. A control
    // character below 0x10 is left out: its one-digit \x form runs into a hex
    // digit that follows it.
    bool lowControl = false;
    for (size_t k = 0; k < len; k++) lowControl |= static_cast<unsigned char>(text[k]) < 0x10;
    if (!lowControl && strictUtf8(reinterpret_cast<const unsigned char*>(text), len)) {
        std::vector<char> again(len + 1);
        int againLength = u8_unescape(again.data(), static_cast<int>(again.size()), escaped.data());
        check(againLength == n && memcmp(again.data(), text, len) == 0);
    }

    u8_is_locale_utf8(text);
    free(raw);
    free(text);
    return 0;
}
