// Feeds outside bytes through EncodingConverter in chunks the input chooses.
// Input: byte 0 picks the character set, byte 1 seeds the chunk sizes, the
// rest is the text. After every append the text handed on so far must be
// well-formed UTF-8 made of whole characters, and for a named set the whole
// text must be what ICU's own streaming conversion of all the bytes makes (the
// lookup tables of single- and double-byte sets must not differ from it).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unicode/ucnv.h>

#include "runtime/charset.h"

namespace {

const char* const kSets[] = {
    "*",          "UTF-8",        "Shift_JIS", "UTF-16",      "UTF-16BE", "UTF-32",
    "ISO-8859-1", "windows-1252", "EUC-JP",    "ISO-2022-JP", "GB18030",  "Big5",
    "EUC-KR",     "KOI8-R",       "IBM037",    "no-such-set",
};

struct Output : EncodingOutput {
    std::string text;
    void fromConverter(const char* bytes, int length) override {
        if (length < 0 || static_cast<size_t>(length) > EncodingConverter::kBufferSize) abort();
        text.append(bytes, static_cast<size_t>(length));
    }
    void encodingError(const char*) override {}
};

bool wholeUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

// ICU's streaming conversion of all the bytes at once, without flush.
std::string icuReference(const char* set, const uint8_t* bytes, size_t n) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* source = ucnv_open(set, &status);
    UConverter* target = ucnv_open("UTF-8", &status);
    std::string out;
    if (U_SUCCESS(status)) {
        out.assign(n * 8 + 16, '\0');
        char* o = out.data();
        const char* in = reinterpret_cast<const char*>(bytes);
        UChar pivot[4096];
        UChar* pivotSource = pivot;
        UChar* pivotTarget = pivot;
        ucnv_convertEx(target, source, &o, out.data() + out.size(), &in, in + n, pivot,
                       &pivotSource, &pivotTarget, pivot + 4096, false, false, &status);
        out.resize(U_SUCCESS(status) ? static_cast<size_t>(o - out.data()) : 0);
    }
    if (source) ucnv_close(source);
    if (target) ucnv_close(target);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const char* set = kSets[data[0] % (sizeof kSets / sizeof kSets[0])];
    uint32_t seed = data[1] | 1u;
    const char* text = reinterpret_cast<const char*>(data + 2);
    size_t left = size - 2;

    Output out;
    EncodingConverter converter(&out, set);
    while (left > 0) {
        // Mostly short chunks, sometimes past the converter's 4096-byte buffers.
        seed = seed * 1103515245u + 12345u;
        size_t n = (seed >> 16) % 8 == 0 ? (seed >> 8) % 9000 + 1 : (seed >> 16) % 7 + 1;
        if (n > left) n = left;
        converter.append(text, n);
        text += n;
        left -= n;
        if (!wholeUtf8(out.text)) abort();
    }
    converter.append(text, 0);
    if (std::string(set) != "*" && std::string(set) != "no-such-set" &&
        out.text != icuReference(set, data + 2, size - 2))
        abort();
    return 0;
}
