#pragma once

// FieldRun writes a translator's run of plain fields (numbers, booleans,
// strings) with the write position held in the run itself rather than in the
// message, so a compiler keeps it in a register from field to field. The bytes
// are exactly those of the message's own field writers, and so is the chain:
// a field goes straight into the last buffer only when the message's writer
// would have put it there whole; any other field (no room, a message that
// appends through its transport, a length past the encoding's bound) is
// written by the message's writer itself, which splits or grows the chain
// where it always has.
//
// Between a run's start and its close nothing else writes to the message: the
// message's last buffer does not know the run's position until close (or the
// destructor) hands it back. A run lives on the stack of one translator call.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "object/mesg.h"

class FieldRun {
  public:
    explicit FieldRun(MessageBase* m) : _m(m) { load(); }
    ~FieldRun() { close(); }
    FieldRun(const FieldRun&) = delete;
    FieldRun& operator=(const FieldRun&) = delete;

    void writeBoolField(int field, bool value) { fixed(field, 1, value ? 1 : 0, 1); }
    void writeInt32Field(int field, int value) { fixed(field, 2, static_cast<uint32_t>(value), 4); }
    void writeInt64Field(int field, long long value) {
        fixed(field, 3, static_cast<uint64_t>(value), 8);
    }
    void writeFloatField(int field, float value) {
        uint32_t bits;
        memcpy(&bits, &value, 4);
        fixed(field, 4, bits, 4);
    }
    void writeDoubleField(int field, double value) {
        uint64_t bits;
        memcpy(&bits, &value, 8);
        fixed(field, 5, bits, 8);
    }
    // `text` may be null (tag 7).
    void writeStringField(int field, const char* text) {
        writeStringField(field, text, text ? strlen(text) : 0);
    }
    // The same with the text's length already known: `length` is strlen(text).
    void writeStringField(int field, const char* text, size_t length) {
        size_t avail = static_cast<size_t>(_end - _p);
        if (__builtin_expect(text != nullptr && length <= kMaxLength && avail >= 7 + length, 1)) {
            unsigned char* q = _p;
            MessageBase::storeStringHead(q, field, length);
            memcpy(q + 7, text, length);
            _p = q + 7 + length;
            return;
        }
        if (text == nullptr && avail >= 3) {
            // The field's head and tag 7 fit together, as the message's writer
            // would put them.
            _p[0] = 11;
            _p[1] = static_cast<unsigned char>(field);
            _p[2] = 7;
            _p += 3;
            return;
        }
        Pos r = slowString(_m, _p, field, text, length);
        _p = r.p;
        _end = r.end;
    }

    // Hands the position back to the message, which may then be written again.
    // A field written through the run afterwards goes through the message's
    // writer and takes the room up anew.
    void close() {
        commit(_m, _p);
        _p = _end = nullptr;
    }

  private:
    static constexpr size_t kMaxLength = 0x7FFFFFFF;

    static unsigned char* data(MessageBase::_Buffer* b) {
        return reinterpret_cast<unsigned char*>(b->_data);
    }
    struct Pos {
        unsigned char* p;
        unsigned char* end;
    };
    // The room of the message's last buffer, when appends may be built in
    // place there; none otherwise.
    static Pos room(MessageBase* m) {
        MessageBase::_Buffer* b = m->_roomBuffer;
        if (!b) return Pos{nullptr, nullptr};
        return Pos{data(b) + b->_used, data(b) + b->_capacity};
    }
    // The room taken, marked in the message (not the run, whose registers
    // stay the translator's): where the message stood when the run took it.
    static Pos take(MessageBase* m) {
        Pos r = room(m);
        m->_runMark = r.p;
        return r;
    }
    // A message written while the run held its room (a misuse) would have its
    // bytes overwritten or its last buffer's size set from another buffer's
    // position: it fails instead.
    static void commit(MessageBase* m, unsigned char* p) {
        if (!p) return;
        MessageBase::_Buffer* b = m->_roomBuffer;
        unsigned char* mark = m->_runMark;
        m->_runMark = nullptr;
        if (__builtin_expect(!b || data(b) + b->_used != mark, 0)) {
            m->runMisused();
            return;
        }
        b->_used = static_cast<size_t>(p - data(b));
    }
    void load() {
        Pos r = take(_m);
        _p = r.p;
        _end = r.end;
    }

    void fixed(int field, unsigned char tag, uint64_t value, size_t n) {
        unsigned char* q = _p;
        if (__builtin_expect(static_cast<size_t>(_end - q) >= 3 + n, 1)) {
            MessageBase::storeFixed(q, field, tag, value, n);
            _p = q + 3 + n;
            return;
        }
        Pos r = slowFixed(_m, q, field, tag, value, n);
        _p = r.p;
        _end = r.end;
    }

    // The field through the message's own writer, the position handed over
    // and taken back around it. Out of line and given the position by value,
    // so the run never leaves the translator's registers. A run that held
    // room found none exactly where the writer's inline test would, so the
    // writer's own way out of line is taken at once; one without room (none
    // lent, or closed) asks the writer from the start.
    [[gnu::noinline]] static Pos slowFixed(MessageBase* m, unsigned char* p, int field,
                                           unsigned char tag, uint64_t value, size_t n) {
        commit(m, p);
        if (p)
            m->fixedFieldSlow(field, tag, value, n);
        else
            m->fixedField(field, tag, value, n);
        return take(m);
    }
    [[gnu::noinline]] static Pos slowString(MessageBase* m, unsigned char* p, int field,
                                            const char* text, size_t length) {
        commit(m, p);
        if (!p) {
            m->writeStringField(field, text, length);
            return take(m);
        }
        // The writer's way for a short text, taken here: one append, built in
        // the buffer that append adds.
        if (text && length <= MessageBase::kShortValue) {
            if (unsigned char* q = m->growRoom(7 + length)) {
                MessageBase::storeStringHead(q, field, length);
                memcpy(q + 7, text, length);
                return take(m);
            }
        }
        m->writeStringFieldSlow(field, text, length);
        return take(m);
    }

    MessageBase* _m;
    unsigned char* _p = nullptr;
    unsigned char* _end = nullptr;
};
