#include "runtime/utf8.h"

#include <uuid.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/sem.h"

// The tables of the Unicode Consortium's reference conversion code.
const char trailingBytesForUTF8[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};

const unsigned offsetsFromUTF8[6] = {0x00000000U, 0x00003080U, 0x000E2080U,
                                     0x03C82080U, 0xFA082080U, 0x82082080U};

namespace {

inline unsigned char byteAt(const char* s, size_t i) {
    return static_cast<unsigned char>(s[i]);
}

inline bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The offset for a sequence with `k` continuation bytes. Past five, the marker
// bits of further bytes are shifted out of 32 bits, so the last entry is also
// the exact offset of every longer run; a table read past its end is not.
inline unsigned offsetFor(size_t k) {
    return offsetsFromUTF8[k < 5 ? k : 5];
}

// Bytes of the character starting at `s` by the stepping rule: one byte, then
// up to three continuation bytes. The NUL is never a continuation byte, so this
// stops at it.
inline int stepLength(const char* s) {
    int n = 1;
    while (n < 4 && isContinuation(byteAt(s, n))) n++;
    return n;
}

// Decodes the character at s[*i] by the decoding rule, reading no byte at or
// past `limit` and stopping before a NUL continuation. s[*i] must be readable.
inline unsigned decodeAt(const char* s, size_t* i, size_t limit) {
    unsigned value = byteAt(s, (*i)++);
    size_t k = 0;
    while (*i < limit && isContinuation(byteAt(s, *i))) {
        value = value * 64 + byteAt(s, (*i)++);
        k++;
    }
    return value - offsetFor(k);
}

constexpr size_t kNoLimit = static_cast<size_t>(-1);

}  // namespace

int u8_seqlen(const char* s) {
    return 1 + trailingBytesForUTF8[byteAt(s, 0)];
}

int u8_toucs(unsigned* dest, int size, const char* src, int srcSize) {
    if (size < 1) return 0;
    int count = 0;
    size_t pos = 0;
    while (count < size - 1) {
        // The lead byte itself must lie inside a sized source.
        if (srcSize != -1 && (srcSize < 0 || pos >= static_cast<size_t>(srcSize))) break;
        size_t nb = static_cast<size_t>(trailingBytesForUTF8[byteAt(src, pos)]);
        if (srcSize == -1) {
            if (src[pos] == 0) break;
            // The sequence must end before the NUL; a lead byte cut off by the
            // end of the text is dropped, as it is at the end of a sized source.
            bool cut = false;
            for (size_t k = 1; k <= nb; k++) {
                if (src[pos + k] == 0) {
                    cut = true;
                    break;
                }
            }
            if (cut) break;
        } else if (pos + nb >= static_cast<size_t>(srcSize)) {
            break;
        }
        // The announced bytes are summed whether or not they are continuation
        // bytes; 5- and 6-byte leads are summed the same way.
        unsigned value = 0;
        for (size_t k = 0; k <= nb; k++) value = value * 64 + byteAt(src, pos + k);
        pos += nb + 1;
        dest[count++] = value - offsetsFromUTF8[nb];
    }
    dest[count] = 0;
    return count;
}

namespace {

// Shared body of u8_toutf8 and u8_toutf8n; reports both counts.
void toUtf8(char* dest, int size, const unsigned* src, int srcSize, int* consumed, int* written) {
    int i = 0;
    int out = 0;
    int room = size > 0 ? size : 0;
    while (srcSize < 0 ? src[i] != 0 : i < srcSize) {
        unsigned ch = src[i];
        int need = ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : ch < 0x110000 ? 4 : 0;
        if (need > room - out) break;
        out += u8_wc_toutf8(dest + out, ch);
        i++;
    }
    if (out < room) dest[out] = '\0';
    *consumed = i;
    *written = out;
}

}  // namespace

int u8_toutf8(char* dest, int size, const unsigned* src, int srcSize) {
    int consumed, written;
    toUtf8(dest, size, src, srcSize, &consumed, &written);
    return consumed;
}

int u8_toutf8n(char* dest, int size, const unsigned* src, int srcSize) {
    int consumed, written;
    toUtf8(dest, size, src, srcSize, &consumed, &written);
    return written;
}

int u8_wc_toutf8(char* dest, unsigned ch) {
    if (ch < 0x80) {
        dest[0] = static_cast<char>(ch);
        return 1;
    }
    if (ch < 0x800) {
        dest[0] = static_cast<char>((ch >> 6) | 0xC0);
        dest[1] = static_cast<char>((ch & 0x3F) | 0x80);
        return 2;
    }
    if (ch < 0x10000) {
        dest[0] = static_cast<char>((ch >> 12) | 0xE0);
        dest[1] = static_cast<char>(((ch >> 6) & 0x3F) | 0x80);
        dest[2] = static_cast<char>((ch & 0x3F) | 0x80);
        return 3;
    }
    if (ch < 0x110000) {
        dest[0] = static_cast<char>((ch >> 18) | 0xF0);
        dest[1] = static_cast<char>(((ch >> 12) & 0x3F) | 0x80);
        dest[2] = static_cast<char>(((ch >> 6) & 0x3F) | 0x80);
        dest[3] = static_cast<char>((ch & 0x3F) | 0x80);
        return 4;
    }
    return 0;
}

int u8_offset(const char* s, int charIndex) {
    int offset = 0;
    while (charIndex > 0 && s[offset] != 0) {
        offset += stepLength(s + offset);
        charIndex--;
    }
    return offset;
}

int u8_charnum(const char* s, int byteOffset) {
    int count = 0;
    int offset = 0;
    while (offset < byteOffset && s[offset] != 0) {
        offset += stepLength(s + offset);
        count++;
    }
    return count;
}

int u8_strlen(const char* s) {
    int count = 0;
    int i = 0;
    while (u8_nextchar(s, &i) != 0) count++;
    return count;
}

unsigned u8_nextchar(const char* s, int* i) {
    size_t pos = static_cast<size_t>(*i);
    if (s[pos] == 0) return 0;
    // The NUL is not a continuation byte, so the run stops at it.
    unsigned ch = decodeAt(s, &pos, kNoLimit);
    *i = static_cast<int>(pos);
    return ch;
}

void u8_inc(const char* s, int* i) {
    if (s[*i] != 0) *i += stepLength(s + *i);
}

void u8_dec(const char* s, int* i) {
    int moved = 0;
    while (*i > 0 && moved < 4) {
        (*i)--;
        moved++;
        if (!isContinuation(byteAt(s, *i))) break;
    }
}

int octal_digit(char c) {
    return c >= '0' && c <= '7';
}

int hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int u8_read_escape_sequence(const char* s, unsigned* ch) {
    unsigned char c = byteAt(s, 0);
    int digits = 0;
    int maxDigits = 0;
    int base = 16;
    switch (c) {
        case 0:
            *ch = 0;
            return 0;
        case 'a':
            *ch = 7;
            return 1;
        case 'b':
            *ch = 8;
            return 1;
        case 'f':
            *ch = 12;
            return 1;
        case 'n':
            *ch = 10;
            return 1;
        case 'r':
            *ch = 13;
            return 1;
        case 't':
            *ch = 9;
            return 1;
        case 'v':
            *ch = 11;
            return 1;
        case 'x':
            maxDigits = 2;
            break;
        case 'u':
            maxDigits = 4;
            break;
        case 'U':
            maxDigits = 8;
            break;
        default:
            if (octal_digit(static_cast<char>(c))) {
                unsigned value = 0;
                while (digits < 3 && octal_digit(s[digits]))
                    value = value * 8 + (s[digits++] - '0');
                *ch = value;
                return digits;
            }
            if (c >= 0x80) {
                // Read by the decoding rule over the stepped bytes, so that a
                // caller that copies those bytes consumes exactly as many.
                size_t pos = 0;
                *ch = decodeAt(s, &pos, static_cast<size_t>(stepLength(s)));
                return static_cast<int>(pos);
            }
            *ch = c;
            return 1;
    }
    unsigned value = 0;
    while (digits < maxDigits && hex_digit(s[1 + digits])) {
        char d = s[1 + digits++];
        int v = d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10;
        value = value * base + static_cast<unsigned>(v);
    }
    if (digits == 0) {
        *ch = c;
        return 1;
    }
    *ch = value;
    return 1 + digits;
}

int u8_unescape(char* dest, int size, const char* src) {
    int written = 0;
    size_t pos = 0;
    while (src[pos] != 0 && written < size) {
        bool escaped = src[pos] == '\\';
        if (escaped) {
            if (src[pos + 1] == 0) break;  // a lone backslash at the end
            pos++;
        }
        if (byteAt(src, pos) >= 0x80) {
            // Already UTF-8, or at least not ours to reinterpret: copy the
            // character's bytes untouched rather than lose them.
            int n = stepLength(src + pos);
            if (n > size - written) break;
            memcpy(dest + written, src + pos, static_cast<size_t>(n));
            written += n;
            pos += static_cast<size_t>(n);
            continue;
        }
        unsigned ch = byteAt(src, pos);
        int consumed = 1;
        if (escaped) consumed = u8_read_escape_sequence(src + pos, &ch);
        char bytes[4];
        int n = u8_wc_toutf8(bytes, ch);
        if (n > size - written) break;
        memcpy(dest + written, bytes, static_cast<size_t>(n));
        written += n;
        pos += static_cast<size_t>(consumed);
    }
    if (written < size) dest[written] = '\0';
    return written;
}

int u8_escape_wchar(char* dest, int size, unsigned ch) {
    size_t room = size > 0 ? static_cast<size_t>(size) : 0;
    switch (ch) {
        case 7:
            return snprintf(dest, room, "\\a");
        case 8:
            return snprintf(dest, room, "\\b");
        case 9:
            return snprintf(dest, room, "\\t");
        case 10:
            return snprintf(dest, room, "\\n");
        case 11:
            return snprintf(dest, room, "\\v");
        case 12:
            return snprintf(dest, room, "\\f");
        case 13:
            return snprintf(dest, room, "\\r");
        case '\\':
            return snprintf(dest, room, "\\\\");
        default:
            break;
    }
    if (ch < 32 || ch == 127)
        return snprintf(dest, room, "\\x%hhX", static_cast<unsigned char>(ch));
    if (ch > 0xFFFF) return snprintf(dest, room, "\\U%.8X", ch);
    if (ch >= 0x80) return snprintf(dest, room, "\\u%.4hX", static_cast<unsigned short>(ch));
    return snprintf(dest, room, "%c", static_cast<char>(ch));
}

int u8_escape(char* dest, int size, const char* src, int escapeQuotes) {
    int count = 0;
    int i = 0;
    while (src[i] != 0 && count < size) {
        int produced;
        if (escapeQuotes && src[i] == '"') {
            produced = snprintf(dest + count, static_cast<size_t>(size - count), "\\\"");
            i++;
        } else {
            produced = u8_escape_wchar(dest + count, size - count, u8_nextchar(src, &i));
        }
        count += produced;
    }
    if (count < size) dest[count] = '\0';
    return count;
}

char* u8_strchr(char* s, unsigned ch, int* charIndex) {
    int i = 0;
    int last = 0;
    *charIndex = 0;
    while (s[i] != 0) {
        if (u8_nextchar(s, &i) == ch) return s + last;
        last = i;
        (*charIndex)++;
    }
    return nullptr;
}

char* u8_memchr(char* s, unsigned ch, size_t size, int* charIndex) {
    size_t i = 0;
    size_t last = 0;
    *charIndex = 0;
    while (i < size) {
        if (decodeAt(s, &i, size) == ch) return s + last;
        last = i;
        (*charIndex)++;
    }
    return nullptr;
}

int u8_is_locale_utf8(const char* locale) {
    if (locale == nullptr) return 0;
    auto ends = [](char c) { return c == '\0' || c == '@' || c == '+' || c == ','; };
    for (const char* p = locale; !ends(*p); p++) {
        if (*p != '.') continue;
        const char* set = p + 1;
        const char* end = set;
        while (!ends(*end)) end++;
        size_t n = static_cast<size_t>(end - set);
        return (n == 5 && memcmp(set, "UTF-8", 5) == 0) || (n == 4 && memcmp(set, "utf8", 4) == 0);
    }
    return 0;
}

int u8_vprintf(const char* format, va_list args) {
    char small[512];
    std::vector<char> large;
    char* text = small;
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0) return -1;
    if (static_cast<size_t>(length) >= sizeof small) {
        large.resize(static_cast<size_t>(length) + 1);
        va_copy(copy, args);
        vsnprintf(large.data(), large.size(), format, copy);
        va_end(copy);
        text = large.data();
    }
    std::vector<unsigned> wide(static_cast<size_t>(length) + 1);
    int count = u8_toucs(wide.data(), length + 1, text, length);
    // wchar_t is 32 bits on this platform, so the array is a wide string.
    static_assert(sizeof(wchar_t) == sizeof(unsigned));
    printf("%ls", reinterpret_cast<const wchar_t*>(wide.data()));
    return count;
}

int u8_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int count = u8_vprintf(format, args);
    va_end(args);
    return count;
}

// Guid state, touched only under the guid lock.
static uuid_t* uuid = nullptr;
static uint32_t cntr = 0;

char* makeGuid() {
    guid_mac_lock();
    char* text = nullptr;
    if (uuid == nullptr && uuid_create(&uuid) != UUID_RC_OK) uuid = nullptr;
    if (uuid != nullptr && uuid_make(uuid, UUID_MAKE_V1) == UUID_RC_OK) {
        void* exported = nullptr;
        size_t length = 0;
        if (uuid_export(uuid, UUID_FMT_STR, &exported, &length) == UUID_RC_OK) {
            text = static_cast<char*>(exported);
        }
    }
    if (text != nullptr) {
        // Digit n (dashes not counted) becomes a letter when bit n of the
        // counter is set: two ids from one clock tick still differ.
        int digit = 0;
        for (char* p = text; *p != 0 && digit < 32; p++) {
            if (*p == '-') continue;
            if (cntr & (1U << digit)) {
                if (*p >= '0' && *p <= '9') {
                    *p = static_cast<char>('g' + (*p - '0'));
                } else if (*p >= 'a' && *p <= 'f') {
                    *p = static_cast<char>('q' + (*p - 'a'));
                }
            }
            digit++;
        }
        cntr++;
    }
    guid_mac_unlock();
    return text;
}

void freeGuid(char* guid) {
    free(guid);
}
