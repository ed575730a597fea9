/*
 * Encodes values into a message as one tag byte followed by a big-endian payload. The small
 * fixed-size writers first ask room() for space to fill in place; when it gives none, they stage
 * the same bytes on the stack and hand them to put(). Objects and containers write a header, run
 * the translator registered for their id on this same message, then close with a trailer tag.
 * Failures are recorded in _error and do not stop later writes, so the writers try to leave a
 * well-formed value behind even then.
 */
#include "object/mesg.h"

#include <cstdlib>
#include <cstring>

#include "object/mesgwire.h"
#include "object/translatable.h"
#include "runtime/log.h"

// Reaching the limit exactly is allowed: at a writeDepth of kMaxDepth - 2, two more levels fit and
// three do not. This agrees with writeObject and writeContainer, which refuse once writeDepth
// equals kMaxDepth.
bool MessageBase::canNest(int levels) {
    return t_xlMemo.writeDepth + levels <= kMaxDepth;
}

// --- writers

void MessageBase::put(const void* bytes, size_t n) {
    if (_directAppend) {
        _Buffer* b = _lastBuffer;
        // Comparing against the free space avoids the overflow that _used + n could have, and
        // relies on _used never exceeding _capacity. A chunk is not split here: with 3 bytes free
        // and n = 5, all 5 go into the buffer growChain returns.
        if (!b || b->_capacity - b->_used < n) {
            if (!_chainGrowth) {
                appendBytes(bytes, n);
                return;
            }
            b = growChain(n);
        }
        // A zero length may come with a null pointer, which memcpy must not be given.
        if (n) memcpy(b->_data + b->_used, bytes, n);
        b->_used += n;
        return;
    }
    appendBytes(bytes, n);
}

// The payload is 8, 4 or 1 bytes wide, chosen by n, and stage holds the largest case, 3 + 8. Field
// 7 with tag kInt32 and value 1 becomes 0B 07 02 00 00 00 01. Only the low byte of field is
// stored, so field numbers must stay within 0 to 255.
void MessageBase::fixedFieldSlow(int field, unsigned char tag, uint64_t value, size_t n) {
    unsigned char* q = growRoom(3 + n);
    unsigned char stage[11];
    unsigned char* p = q ? q : stage;
    p[0] = kField;
    p[1] = static_cast<unsigned char>(field);
    p[2] = tag;
    if (n == 8)
        be64(p + 3, value);
    else if (n == 4)
        be32(p + 3, static_cast<uint32_t>(value));
    else
        p[3] = static_cast<unsigned char>(value);
    if (!q) put(stage, 3 + n);
}

void MessageBase::writeBool(bool value) {
    // Nothing here advances the write position after room() succeeds, so the bytes it returns
    // already count as part of the message and all of them must be filled.
    if (unsigned char* q = room(2)) {
        q[0] = kBool;
        q[1] = value ? 1 : 0;
        return;
    }
    unsigned char p[2] = {kBool, static_cast<unsigned char>(value ? 1 : 0)};
    put(p, 2);
}

void MessageBase::writeInt32(int value) {
    if (unsigned char* q = room(5)) {
        q[0] = kInt32;
        be32(q + 1, static_cast<uint32_t>(value));
        return;
    }
    unsigned char p[5] = {kInt32};
    be32(p + 1, static_cast<uint32_t>(value));
    put(p, 5);
}

void MessageBase::writeInt64(long long value) {
    if (unsigned char* q = room(9)) {
        q[0] = kInt64;
        be64(q + 1, static_cast<uint64_t>(value));
        return;
    }
    unsigned char p[9] = {kInt64};
    be64(p + 1, static_cast<uint64_t>(value));
    put(p, 9);
}

void MessageBase::writeFloat(float value) {
    uint32_t bits;
    // Copying the bit pattern keeps negative zero and NaN payloads intact; 1.0f travels as 3F 80
    // 00 00.
    memcpy(&bits, &value, 4);
    if (unsigned char* q = room(5)) {
        q[0] = kFloat;
        be32(q + 1, bits);
        return;
    }
    unsigned char p[5] = {kFloat};
    be32(p + 1, bits);
    put(p, 5);
}

void MessageBase::writeDouble(double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    if (unsigned char* q = room(9)) {
        q[0] = kDouble;
        be64(q + 1, bits);
        return;
    }
    unsigned char p[9] = {kDouble};
    be64(p + 1, bits);
    put(p, 9);
}


void MessageBase::writeString(const char* text) {
    // Null and empty stay distinct on the wire: null is the single byte 07, while an empty string
    // is 06 followed by a zero length.
    if (!text) {
        unsigned char t = kNullString;
        put(&t, 1);
        return;
    }
    size_t len = strlen(text);
    if (len > 0x7FFFFFFF) {
        _error = kMarshallError;
        return;
    }
    // Header and text go out as one append when short, without a terminator: "hi" is 06 00 00 00
    // 02 68 69. Longer text takes two appends, which spares copying it through the stack.
    if (len <= kShortValue) {
        unsigned char p[5 + kShortValue];
        p[0] = kString;
        be32(p + 1, static_cast<uint32_t>(len));
        memcpy(p + 5, text, len);
        put(p, 5 + len);
        return;
    }
    unsigned char p[5] = {kString};
    be32(p + 1, static_cast<uint32_t>(len));
    put(p, 5);
    put(text, len);
}

void MessageBase::writeBytes(size_t length, const char* bytes) {
    if (length > 0x7FFFFFFF) {
        _error = kMarshallError;
        return;
    }
    if (length <= kShortValue) {
        unsigned char p[5 + kShortValue];
        p[0] = kBytes;
        be32(p + 1, static_cast<uint32_t>(length));
        if (length) memcpy(p + 5, bytes, length);
        put(p, 5 + length);
        return;
    }
    unsigned char p[5] = {kBytes};
    be32(p + 1, static_cast<uint32_t>(length));
    put(p, 5);
    put(bytes, length);
}

// The array must end with a null pointer. Elements carry a length but no tag, so {"a", "bc"} is
// 0F, count 2, length 1, 61, length 2, 62 63. A null array is written just like a null string.
void MessageBase::writeStringArray(char** strings) {
    if (!strings) {
        unsigned char t = kNullString;
        put(&t, 1);
        return;
    }
    size_t count = 0;
    while (strings[count]) count++;
    unsigned char p[5] = {kStringArray};
    be32(p + 1, static_cast<uint32_t>(count));
    put(p, 5);
    for (size_t i = 0; i < count; i++) {
        size_t len = strlen(strings[i]);
        unsigned char l[4];
        be32(l, static_cast<uint32_t>(len));
        put(l, 4);
        put(strings[i], len);
    }
}

void MessageBase::writeCmd(int code) {
    unsigned char p[5] = {kCmd};
    be32(p + 1, static_cast<uint32_t>(code));
    put(p, 5);
}

void MessageBase::writeContainerHeader(int id) {
    if (unsigned char* q = room(5)) {
        q[0] = kContainer;
        be32(q + 1, static_cast<uint32_t>(id));
        return;
    }
    unsigned char p[5] = {kContainer};
    be32(p + 1, static_cast<uint32_t>(id));
    put(p, 5);
}

void MessageBase::writeContainerTrailer() {
    if (unsigned char* q = room(1)) {
        q[0] = kContainerEnd;
        return;
    }
    unsigned char t = kContainerEnd;
    put(&t, 1);
}

void MessageBase::writeObject(int id, const Translatable* object) {
    unsigned char null = kNullObject;
    if (!object) {
        put(&null, 1);
        return;
    }
    ObjectXlator fn = xlatorFor(id);
    if (!fn) {
        log(0, "Fatal error: unable to find translator for object id: %d", id);
        _vantrel_assert("fn != NULL", "mesg", __LINE__);
        // A null object keeps the message decodable, also as a field's value.
        put(&null, 1);
        return;
    }
    // Tested before the header goes out, so a refused object leaves one kNullObject byte and no
    // unclosed header.
    if (t_xlMemo.writeDepth >= kMaxDepth) {
        _error = kMarshallError;
        put(&null, 1);
        return;
    }
    writeObjectHeader(id);
    // The translator takes the address of a non-const pointer; giving it a local one means that
    // reassigning it cannot change the caller's pointer.
    Translatable* copy = const_cast<Translatable*>(object);
    t_xlMemo.writeDepth++;
    fn(this, &copy, 1);
    t_xlMemo.writeDepth--;
    writeObjectTrailer();
}

void MessageBase::writeContainer(int id, const Translatable* object) {
    ObjectXlator fn = xlatorFor(id);
    if (!fn) {
        log(0, "Fatal error encoding object of type: %d", id);
        return;
    }
    if (t_xlMemo.writeDepth >= kMaxDepth) {
        _error = kMarshallError;
        // An object nested too deeply becomes an empty container, so header and trailer still
        // balance: id 3 gives 0C 00 00 00 03 0D.
        unsigned char p[6] = {kContainer, 0, 0, 0, 0, kContainerEnd};
        be32(p + 1, static_cast<uint32_t>(id));
        put(p, 6);
        return;
    }
    writeContainerHeader(id);
    Translatable* copy = const_cast<Translatable*>(object);
    t_xlMemo.writeDepth++;
    fn(this, &copy, 1);
    t_xlMemo.writeDepth--;
    writeContainerTrailer();
}

// No tag or length is added and the id is ignored, so the bytes must already be in encoded form.
void MessageBase::writeOpaqueObject(int, const char* bytes, size_t length) {
    put(bytes, length);
}

void MessageBase::writeFloatField(int field, float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    if (unsigned char* q = room(7)) {
        q[0] = kField;
        q[1] = static_cast<unsigned char>(field);
        q[2] = kFloat;
        be32(q + 3, bits);
        return;
    }
    unsigned char p[7] = {kField, static_cast<unsigned char>(field), kFloat};
    be32(p + 3, bits);
    put(p, 7);
}

void MessageBase::runMisused() {
    // The error is set before the assertion, so the message is marked as failed even if the
    // assertion returns.
    _error = kMarshallError;
    _vantrel_assert("message written under an open field run", "mesg", __LINE__);
}

void MessageBase::writeStringFieldSlow(int field, const char* text, size_t len) {
    // A short text is one append (as below), so it may be built in place in
    // the buffer that append would add; a long one is three.
    if (text && len <= kShortValue) {
        if (unsigned char* q = growRoom(7 + len)) {
            q[0] = kField;
            q[1] = static_cast<unsigned char>(field);
            q[2] = kString;
            be32(q + 3, static_cast<uint32_t>(len));
            memcpy(q + 7, text, len);
            return;
        }
    }
    if (text) {
        if (len <= kShortValue) {
            unsigned char p[7 + kShortValue];
            p[0] = kField;
            p[1] = static_cast<unsigned char>(field);
            p[2] = kString;
            be32(p + 3, static_cast<uint32_t>(len));
            memcpy(p + 7, text, len);
            put(p, 7 + len);
            return;
        }
    }
    // Null or long text arrives here. A null one ends up as the field header followed by the
    // kNullString byte.
    fieldHeader(field);
    if (!text) {
        writeString(nullptr);
        return;
    }
    // The length given, not strlen: the text need not end at it.
    if (len > 0x7FFFFFFF) {
        _error = kMarshallError;
        return;
    }
    unsigned char p[5] = {kString};
    be32(p + 1, static_cast<uint32_t>(len));
    put(p, 5);
    put(text, len);
}

void MessageBase::writeBytesField(int field, size_t length, const char* bytes) {
    fieldHeader(field);
    writeBytes(length, bytes);
}

void MessageBase::writeStringArrayField(int field, char** strings) {
    fieldHeader(field);
    writeStringArray(strings);
}

void MessageBase::writeContainerField(int field, int id, const Translatable* object) {
    // writeContainer writes nothing for an unknown id, so the check comes before the header;
    // otherwise a field without a value would be left in the message.
    if (!xlatorFor(id)) {
        log(0, "Fatal error encoding object of type: %d", id);
        return;
    }
    fieldHeader(field);
    writeContainer(id, object);
}

// The bytes follow the field header directly and serve as its value, so they must begin with their
// own tag.
void MessageBase::writeOpaqueObjectField(int field, int id, const char* bytes, size_t length) {
    fieldHeader(field);
    writeOpaqueObject(id, bytes, length);
}
