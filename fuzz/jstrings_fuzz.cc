// The Java bridge's text conversions over arbitrary bytes, against
// references: UTF-8 to UTF-16 must decode as a plain decoder written here
// (one U+FFFD per maximal invalid subpart), and agree with glibc's iconv on
// what is valid; valid UTF-8 must come back unchanged through UTF-16; any
// UTF-16 must give valid UTF-8 (unpaired surrogates as U+FFFD) that decodes
// back to it. The JNI entry points run over an environment of our own whose
// strings are UTF-16 arrays, so their short and long paths are reached too.
//
// Input: a selector byte, then the bytes: selector & 1 reads them as UTF-16
// units (little-endian pairs) instead of UTF-8.

#include <iconv.h>
#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "java/jstrings.h"

namespace {

// The reference decoder: the Unicode standard's table of well-formed
// sequences, one replacement per maximal subpart.
std::u16string referenceDecode(const unsigned char* s, size_t n, bool& replaced) {
    std::u16string out;
    replaced = false;
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        int need = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            out.push_back(char16_t(c));
            i++;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c == 0xE0) {
            need = 2, lo = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            need = 2;
        } else if (c == 0xED) {
            need = 2, hi = 0x9F;
        } else if (c == 0xF0) {
            need = 3, lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            need = 3;
        } else if (c == 0xF4) {
            need = 3, hi = 0x8F;
        } else {
            out.push_back(0xFFFD);
            replaced = true;
            i++;
            continue;
        }
        unsigned cp = c & (0x7F >> (need + 1));
        size_t j = i + 1;
        int got = 0;
        for (; got < need && j < n; got++, j++) {
            unsigned b = s[j];
            unsigned l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
            if (b < l || b > h) break;
            cp = cp << 6 | (b & 0x3F);
        }
        if (got < need) {
            out.push_back(0xFFFD);
            replaced = true;
            i = j;
            continue;
        }
        if (cp >= 0x10000) {
            out.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i = j;
    }
    return out;
}

// glibc's view: whether the bytes are valid UTF-8 and, if so, their UTF-16.
bool iconvDecode(const char* s, size_t n, std::u16string& out) {
    static iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) __builtin_trap();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string buffer(n * 4 + 4, '\0');
    char* in = const_cast<char*>(s);
    size_t inLeft = n;
    char* o = buffer.data();
    size_t outLeft = buffer.size();
    if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) return false;
    size_t bytes = buffer.size() - outLeft;
    out.clear();
    for (size_t k = 0; k + 1 < bytes; k += 2)
        out.push_back(char16_t(static_cast<unsigned char>(buffer[k]) |
                               static_cast<unsigned char>(buffer[k + 1]) << 8));
    return true;
}

// The UTF-16 a UTF-8 text of ours must decode back to: unpaired surrogates
// replaced.
std::u16string paired(const char16_t* u, size_t n) {
    std::u16string out;
    for (size_t i = 0; i < n; i++) {
        char16_t c = u[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            out.push_back(c);
            out.push_back(u[++i]);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out.push_back(0xFFFD);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// A JNI environment whose strings are UTF-16 arrays: enough for the
// conversions, which call nothing else.
jstring JNICALL newString(JNIEnv*, const jchar* units, jsize n) {
    return reinterpret_cast<jstring>(new std::u16string(reinterpret_cast<const char16_t*>(units),
                                                        static_cast<size_t>(n)));
}
jsize JNICALL stringLength(JNIEnv*, jstring s) {
    return static_cast<jsize>(reinterpret_cast<std::u16string*>(s)->size());
}
void JNICALL stringRegion(JNIEnv*, jstring s, jsize start, jsize n, jchar* out) {
    auto* u = reinterpret_cast<std::u16string*>(s);
    if (start < 0 || n < 0 || static_cast<size_t>(start) + static_cast<size_t>(n) > u->size())
        __builtin_trap();
    memcpy(out, u->data() + start, static_cast<size_t>(n) * sizeof(jchar));
}

JNIEnv* fakeEnv() {
    static JNINativeInterface_ table = [] {
        JNINativeInterface_ t;
        memset(&t, 0, sizeof t);
        t.NewString = newString;
        t.GetStringLength = stringLength;
        t.GetStringRegion = stringRegion;
        return t;
    }();
    static JNIEnv env = [] {
        JNIEnv e;
        e.functions = &table;
        return e;
    }();
    return &env;
}

std::u16string take(jstring s) {
    auto* u = reinterpret_cast<std::u16string*>(s);
    std::u16string out = *u;
    delete u;
    return out;
}

void fromUtf8(const char* text, size_t n) {
    JNIEnv* env = fakeEnv();
    std::u16string units;
    utf8ToUtf16(text, n, units);
    bool replaced;
    if (units != referenceDecode(reinterpret_cast<const unsigned char*>(text), n, replaced))
        __builtin_trap();
    std::u16string viaIconv;
    bool valid = iconvDecode(text, n, viaIconv);
    if (valid == replaced) __builtin_trap();
    if (valid && viaIconv != units) __builtin_trap();

    // Back to UTF-8: valid text comes back as it was; any text comes back
    // as valid UTF-8 of the same units.
    std::string back;
    utf16ToUtf8(units.data(), units.size(), back);
    if (valid && back != std::string(text, n)) __builtin_trap();
    std::u16string again;
    utf8ToUtf16(back.data(), back.size(), again);
    if (again != units) __builtin_trap();

    // Through the JNI entry points, which take short ASCII texts apart.
    if (take(newJString(env, text, n)) != units) __builtin_trap();
    if (take(newSecretJString(env, text, n)) != units) __builtin_trap();
    std::u16string held = units;
    auto* js = reinterpret_cast<jstring>(&held);
    if (jstringToUtf8(env, js) != back) __builtin_trap();
    JStringName name(env, js);
    if (!name.c_str() || strcmp(name.c_str(), back.c_str()) != 0) __builtin_trap();
    JStringUtf8 copy(env, js);
    if (copy.str() != back) __builtin_trap();
}

void fromUtf16(const char16_t* units, size_t n) {
    JNIEnv* env = fakeEnv();
    std::string text;
    utf16ToUtf8(units, n, text);
    std::u16string viaIconv;
    if (!iconvDecode(text.data(), text.size(), viaIconv)) __builtin_trap();
    std::u16string want = paired(units, n);
    if (viaIconv != want) __builtin_trap();
    std::u16string back;
    utf8ToUtf16(text.data(), text.size(), back);
    if (back != want) __builtin_trap();
    std::u16string held(units, n);
    auto* js = reinterpret_cast<jstring>(&held);
    if (jstringToUtf8(env, js) != text) __builtin_trap();
    JStringName name(env, js);
    if (!name.c_str() || strcmp(name.c_str(), text.c_str()) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    bool utf16 = data[0] & 1;
    data++;
    size--;
    if (utf16) {
        std::u16string units;
        for (size_t i = 0; i + 1 < size; i += 2) units.push_back(char16_t(data[i] | data[i + 1] << 8));
        fromUtf16(units.data(), units.size());
    } else {
        fromUtf8(reinterpret_cast<const char*>(data), size);
    }
    return 0;
}
