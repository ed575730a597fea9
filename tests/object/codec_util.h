#pragma once

// Test helpers: encode an object to the bytes of its encoding and decode it
// back, through an in-memory message; byte strings written as hex.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "object/memcodec.h"
#include "object/mesg.h"
#include "object/translatable.h"
#include "object/valuexlators.h"

namespace testutil {

// Registers the translators of values, arrays, attributes and names once.
inline void registerValueXlators() {
    registerValueTranslators();
}

// The encoding of `object` as object `id`, without any frame header.
inline std::string encode(int id, const Translatable* object) {
    std::string out;
    memcodec::encodeObject(id, object, out);
    return out;
}
// Decodes one object of id `id` from `bytes`; null when it does not decode.
inline Translatable* decode(int id, const std::string& bytes) {
    Translatable* object = nullptr;
    if (!memcodec::decodeObject(id, bytes.data(), bytes.size(), &object)) return nullptr;
    return object;
}

inline std::string be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}
inline std::string tag(int t) {
    return std::string(1, static_cast<char>(t));
}
// Encoded pieces, as the codec writes them.
inline std::string int32Value(int v) {
    return tag(2) + be32(static_cast<uint32_t>(v));
}
inline std::string str(const std::string& s) {
    return tag(6) + be32(static_cast<uint32_t>(s.size())) + s;
}
inline std::string field(int number, const std::string& value) {
    return tag(11) + tag(number) + value;
}
inline std::string object(int id, const std::string& fields) {
    return tag(9) + be32(static_cast<uint32_t>(id)) + fields + tag(10);
}
inline std::string container(int id, const std::string& elements) {
    return tag(12) + be32(static_cast<uint32_t>(id)) + elements + tag(13);
}
inline std::string nullObject() {
    return tag(8);
}
inline std::string nullString() {
    return tag(7);
}
// An encoded value as AnyXlator writes it.
inline std::string anyValue(int type, const std::string& content, int mts) {
    return object(1000, field(1, int32Value(type)) + (content.empty() ? "" : field(2, content)) +
                            field(3, int32Value(mts)));
}

// The text form of an object, "<NULL>" when it has none.
inline std::string text(Translatable& t) {
    char* s = t.toString(nullptr);
    std::string out = s == nullptr ? "<NULL>" : s;
    free(s);
    return out;
}

inline std::string toHex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The bytes of a hex text; blanks between byte pairs are skipped.
inline std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            i++;
            continue;
        }
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

}  // namespace testutil
