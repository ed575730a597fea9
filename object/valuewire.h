#pragma once

// The fields of a plain value (null, undefined, boolean, number, string, char)
// as AnyXlator writes them, built in place in one run: field 1 the tag, field
// 2 the content, field 3 the subtype. Translators that carry many values (an
// attribute list) write them through here without a call per field; every
// other value goes through AnyXlator. The bytes are exactly AnyXlator's.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "object/any.h"

namespace valuewire {

// The size of the plain value's fields, or 0 when `v` is not plain (or its
// text is too long for one string), and in `textLength` the length of its text.
inline size_t plainFieldsSize(const Any* v, size_t& textLength) {
    if (v->isEncoded()) return 0;
    size_t content;
    switch (v->getType()) {
        case Any::kNoType:
        case Any::kNull:
        case Any::kUndefined:
            content = 0;
            break;
        case Any::kBool:
            content = 4;
            break;
        case Any::kInt32:
        case Any::kFloat:
            content = 7;
            break;
        case Any::kInt64:
        case Any::kDouble:
            content = 11;
            break;
        case Any::kString:
        case Any::kChar: {
            const char* s = v->getString();
            if (s == nullptr) {
                content = 3;
                break;
            }
            textLength = strlen(s);
            if (textLength > 0x7FFFFFFF) return 0;
            content = 7 + textLength;
            break;
        }
        default:
            return 0;
    }
    return 7 + content + 7;
}

inline unsigned char* put32(unsigned char* p, uint32_t v) {
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
    return p + 4;
}

inline unsigned char* put64(unsigned char* p, uint64_t v) {
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
    return p + 8;
}

inline uint32_t get32be(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// A field header and a value's tag.
inline unsigned char* head(unsigned char* p, unsigned char field, unsigned char tag) {
    p[0] = 11;
    p[1] = field;
    p[2] = tag;
    return p + 3;
}

// Writes the fields that plainFieldsSize measured; returns the end.
inline unsigned char* writePlainFields(unsigned char* p, const Any* v, size_t textLength) {
    int tag = v->getType();
    p = put32(head(p, 1, 2), static_cast<uint32_t>(tag));
    switch (tag) {
        case Any::kBool:
            p = head(p, 2, 1);
            *p++ = v->getBool() ? 1 : 0;
            break;
        case Any::kInt32:
            p = put32(head(p, 2, 2), static_cast<uint32_t>(v->getInt32()));
            break;
        case Any::kFloat: {
            uint32_t bits;
            float f = v->getFloat();
            memcpy(&bits, &f, 4);
            p = put32(head(p, 2, 4), bits);
            break;
        }
        case Any::kInt64:
            p = put64(head(p, 2, 3), static_cast<uint64_t>(v->getInt64()));
            break;
        case Any::kDouble: {
            uint64_t bits;
            double d = v->getDouble();
            memcpy(&bits, &d, 8);
            p = put64(head(p, 2, 5), bits);
            break;
        }
        case Any::kString:
        case Any::kChar: {
            const char* s = v->getString();
            if (s == nullptr) {
                p = head(p, 2, 7);
                break;
            }
            p = put32(head(p, 2, 6), static_cast<uint32_t>(textLength));
            memcpy(p, s, textLength);
            p += textLength;
            break;
        }
        default:  // null, undefined, no type: no content
            break;
    }
    return put32(head(p, 3, 2), static_cast<uint32_t>(v->getMtsType()));
}

// The reading side, declared with Any (object/any.h): a new value from one
// encoded value object (tag 9 through its trailer) in exactly the layout
// writePlainFields gives a plain value, fields 1, 2 and 3 in that order,
// parsed where it lies in `available` bytes; *used gets its length. Null, with
// nothing allocated, for any other form: AnyXlator then reads it and decides.
// Any* readPlainValue(const unsigned char* p, size_t available, size_t* used);

}  // namespace valuewire
