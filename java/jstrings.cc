/*
 * Converts text between UTF-8 and Java's UTF-16, replacing malformed input instead of failing.
 * Both directions try a short route for ASCII first and use the full converters, utf8ToUtf16 and
 * utf16ToUtf8, for the rest. Because a text may be secret, the string builders size their buffers
 * ahead and overwrite the temporary UTF-16 units once the result exists. Both converters append to
 * their output, so existing content stays in front.
 */
#include "java/jstrings.h"

#include <string.h>

#include <vector>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Texts may be passwords: the temporary copies are cleared before release.
void wipeUnits(char16_t* u, size_t n) {
    // Writing through volatile keeps the compiler from dropping stores to a buffer that is not
    // read again.
    volatile char16_t* v = u;
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

// Expects a code point that is not a surrogate; utf16ToUtf8 replaces lone ones first. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void appendUtf8(unsigned cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

void utf8ToUtf16(const char* text, size_t len, std::u16string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    // Enough for any input, since no sequence yields more units than it has bytes: four bytes give
    // two units, and an invalid part gives one. The buffer therefore does not move while filling.
    out.reserve(out.size() + len);
    while (i < len) {
        unsigned c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char16_t>(c));
            ++i;
            continue;
        }
        // The second byte's range depends on the lead byte, which rules out
        // overlong forms, surrogates and code points past U+10FFFF; a
        // sequence that breaks off is one replacement (its maximal subpart).
        int need;
        unsigned cp;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            cp = c & 0x0F;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // A stray continuation byte, C0, C1 or F5 to FF cannot start a sequence; each becomes
            // one replacement.
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= len) {
                ok = false;
                break;
            }
            unsigned char b = s[j];
            unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            // `j` stays on the offending byte, which is then read again as a new start: E2 82 41
            // gives U+FFFD followed by "A". As `j` is at least i + 1, the outer loop still
            // advances.
            if (b < l || b > h) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!ok) {
            out.push_back(kReplacement);
            i = j;  // the bytes taken so far form the invalid subpart
            continue;
        }
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
            // give D83D and whose lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i = j;
    }
}

void utf16ToUtf8(const char16_t* u, size_t len, std::string& out) {
    // Three bytes per unit at most: the text is never moved, so no copy of
    // it is left behind unwiped.
    out.reserve(out.size() + 3 * len);
    for (size_t i = 0; i < len; ++i) {
        unsigned c = u[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len && u[i + 1] >= 0xDC00 &&
                   u[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair, the reverse of the split in utf8ToUtf16: D83D DE00 gives
            // 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of `i` skips the low half.
            appendUtf8(0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00), out);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A high half without its low half, or a low half on its own, has no UTF-8 form and
            // becomes U+FFFD.
            appendUtf8(kReplacement, out);
        } else {
            appendUtf8(c, out);
        }
    }
}

// Null gives null, while a length of 0 gives an empty Java string. `len` counts bytes, so a text
// may contain zero bytes.
jstring newJString(JNIEnv* env, const char* text, size_t len) {
    if (!text) return nullptr;
    // Most texts are short ASCII: widen them on the stack.
    char16_t small[256];
    small[0] = 0;  // an empty text passes the buffer unwritten otherwise
    size_t i = 0;
    if (len <= 256) {
        for (; i < len && static_cast<unsigned char>(text[i]) < 0x80; ++i) small[i] = text[i];
        if (i == len) {
            jstring s = env->NewString(reinterpret_cast<const jchar*>(small), static_cast<jsize>(len));
            wipeUnits(small, len);
            return s;
        }
        // A non-ASCII byte stopped the loop after `i` units; those are cleared and the whole text
        // is converted again from its start.
        wipeUnits(small, i);
    }
    std::u16string u;
    utf8ToUtf16(text, len, u);
    jstring s = env->NewString(reinterpret_cast<const jchar*>(u.data()), static_cast<jsize>(u.size()));
    wipeUnits(u.data(), u.size());
    return s;
}

jstring newJString(JNIEnv* env, const char* text) {
    // Needs a terminated text and ends at its first zero byte; use the overload with a length for
    // anything else.
    return text ? newJString(env, text, strlen(text)) : nullptr;
}

// Skips the stack route of newJString and converts in a single heap buffer, which is overwritten
// before it is released.
jstring newSecretJString(JNIEnv* env, const char* text, size_t len) {
    if (!text) return nullptr;
    std::u16string u;
    // Room for the whole text at once: no regrown buffer is left behind.
    u.reserve(len + 1);
    utf8ToUtf16(text, len, u);
    jstring s = env->NewString(reinterpret_cast<const jchar*>(u.data()), static_cast<jsize>(u.size()));
    volatile char16_t* v = u.data();
    for (size_t i = 0; i < u.size(); ++i) v[i] = 0;
    return s;
}

// Null and empty strings both give "". The units are wiped here, but the returned text is the
// caller's to clear.
std::string jstringToUtf8(JNIEnv* env, jstring s) {
    std::string out;
    if (!s) return out;
    jsize n = env->GetStringLength(s);
    if (n <= 0) return out;
    char16_t small[256];
    std::vector<char16_t> big;
    char16_t* units = small;
    if (n > 256) {
        big.resize(static_cast<size_t>(n));
        units = big.data();
    }
    // Copies the units out, so nothing has to be released to the virtual machine afterwards.
    env->GetStringRegion(s, 0, n, reinterpret_cast<jchar*>(units));
    size_t i = 0;
    for (; i < static_cast<size_t>(n) && units[i] < 0x80; ++i) {
    }
    if (i == static_cast<size_t>(n)) {
        // All units are ASCII, so the byte count equals the unit count and one resize is enough.
        out.resize(i);
        for (size_t k = 0; k < i; ++k) out[k] = static_cast<char>(units[k]);
    } else {
        utf16ToUtf8(units, static_cast<size_t>(n), out);
    }
    wipeUnits(units, static_cast<size_t>(n));
    return out;
}

JStringUtf8::~JStringUtf8() {
    wipe();
}

// The overwrite has to come before clear(), which sets the size to 0 and would leave the loop
// nothing to do. Calling it again is harmless, so the destructor may follow an explicit wipe.
void JStringUtf8::wipe() {
    volatile char* p = _text.data();
    for (size_t i = 0; i < _text.size(); ++i) p[i] = 0;
    _text.clear();
}

// Points _text at _short for ASCII of up to kShort units, which avoids an allocation, and at _long
// otherwise. A null string returns early and leaves _text as initialized.
JStringName::JStringName(JNIEnv* env, jstring s) {
    if (!s) return;
    jsize n = env->GetStringLength(s);
    if (n > 0 && n <= kShort) {
        char16_t units[kShort];
        env->GetStringRegion(s, 0, n, reinterpret_cast<jchar*>(units));
        jsize i = 0;
        for (; i < n && units[i] < 0x80; ++i) _short[i] = static_cast<char>(units[i]);
        if (i == n) {
            // With `n` equal to kShort this writes index kShort, so _short must hold kShort + 1
            // characters.
            _short[n] = '\0';
            _text = _short;
            return;
        }
        utf16ToUtf8(units, static_cast<size_t>(n), _long);
    } else if (n > 0) {
        _long = jstringToUtf8(env, s);
    }
    // Taken only after _long has its final content, as a later change could move the buffer. An
    // empty string arrives here too and gives "".
    _text = _long.c_str();
}
