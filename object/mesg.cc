#include "object/mesg.h"

#include <cstdlib>
#include <cstring>

#include "object/translatable.h"
#include "runtime/log.h"

std::atomic<int> MessageBase::_n_messages{0};
ObjectXlator MessageBase::_principalXlator = nullptr;

namespace {

enum Tag : unsigned char {
    kBool = 1,
    kInt32 = 2,
    kInt64 = 3,
    kFloat = 4,
    kDouble = 5,
    kString = 6,
    kNullString = 7,
    kNullObject = 8,
    kObject = 9,
    kObjectEnd = 10,
    kField = 11,
    kContainer = 12,
    kContainerEnd = 13,
    kBytes = 14,
    kStringArray = 15,
    kCmd = 16,
};

// Codes of the sticky error.
constexpr int kEndOfData = -11;
constexpr int kIncomplete = -12;
constexpr int kMissingType = -13;
constexpr int kBadType = -14;
constexpr int kMissingField = -15;
constexpr int kMissingFieldCode = -16;
constexpr int kBadFieldCode = -17;
constexpr int kNoXlator = -18;
constexpr int kNullObjectResult = -19;
constexpr int kMarshallError = 18;

// On-demand transports may declare huge lengths; allocations start at this size
// and double as the bytes actually arrive.
constexpr size_t kFirstChunk = 64 * 1024;

inline void be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline void be64(unsigned char* p, uint64_t v) {
    be32(p, static_cast<uint32_t>(v >> 32));
    be32(p + 4, static_cast<uint32_t>(v));
}

inline uint32_t get32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline uint64_t get64(const unsigned char* p) { return (uint64_t(get32(p)) << 32) | get32(p + 4); }

inline void* allocOrDie(size_t n) {
    void* p = malloc(n ? n : 1);
    if (!p) abort();
    return p;
}

const unsigned char* skipFast(const unsigned char* p, const unsigned char* end, int depth);

// Nesting of writes, so a structure that holds itself cannot recurse without end.
thread_local int t_writeDepth = 0;

}  // namespace

// --- life cycle

MessageBase::~MessageBase() {
    while (!_indexes.empty()) {
        _ObjectIndex& top = _indexes.back();
        for (size_t i = top._begin; i < top._end; i++)
            if (entry(i)._loc._bs) entry(i)._loc._bs->_refs--;
        _indexes.pop_back();
    }
    for (_Buffer* b = _firstBuffer; b;) {
        _Buffer* next = b->_next;
        free(b);
        b = next;
    }
    if (_counted) _n_messages--;
}

void MessageBase::init(int mode) {
    while (!_indexes.empty()) popIndex();
    _entryCount = 0;
    for (_Buffer* b = _firstBuffer; b;) {
        _Buffer* next = b->_next;
        free(b);
        b = next;
    }
    _firstBuffer = _lastBuffer = nullptr;
    _readLoc = _BufferLocation();
    _readStarted = false;
    _hasHeld = false;
    _mode = mode;
    _type = -1;
    _payloadLength = -1;
    _received = 0;
    _lenBytes = _typeBytes = 0;
    _error = 0;
    if (!_counted) {
        _counted = true;
        _n_messages++;
    }
}

MessageBase::_Buffer* MessageBase::addBuffer(size_t capacity) {
    _Buffer* b = static_cast<_Buffer*>(allocOrDie(sizeof(_Buffer) + capacity));
    b->_data = reinterpret_cast<char*>(b + 1);
    b->_capacity = capacity;
    b->_used = 0;
    b->_refs = 0;
    b->_next = nullptr;
    if (_lastBuffer)
        _lastBuffer->_next = b;
    else
        _firstBuffer = b;
    _lastBuffer = b;
    return b;
}

void MessageBase::unrefBuffer(_Buffer* b, bool release) {
    if (b->_refs <= 0) {
        _vantrel_assert("false", "mesg", __LINE__);
        return;
    }
    if (--b->_refs != 0 || !release) return;
    // Release in chain order only: a buffer behind a referenced one waits for it.
    // The last buffer stays, appends go there.
    while (_firstBuffer && _firstBuffer != _lastBuffer && _firstBuffer->_refs == 0) {
        _Buffer* next = _firstBuffer->_next;
        free(_firstBuffer);
        _firstBuffer = next;
    }
}

int MessageBase::fill(_BufferLocation*) { return -1; }

int MessageBase::readChain(_BufferLocation* loc, unsigned char* dst, size_t n) {
    if (n && _hasHeld) {
        if (dst) *dst++ = _held;
        _hasHeld = false;
        n--;
    }
    while (n) {
        _Buffer* b = loc->_bs;
        if (!b) return -1;
        if (loc->_off >= b->_used) {
            _Buffer* next = b->_next;
            while (next && next->_used == 0) next = next->_next;
            if (next) {
                refBuffer(next);
                loc->_bs = next;
                loc->_off = 0;
                unrefBuffer(b, _onDemand);
                continue;
            }
            if (_onDemand) {
                if (fill(loc) > 0) continue;
                return -1;
            }
            loc->_bs = nullptr;
            loc->_off = 0;
            unrefBuffer(b, false);
            return -1;
        }
        size_t k = b->_used - loc->_off;
        if (k > n) k = n;
        if (dst) {
            memcpy(dst, b->_data + loc->_off, k);
            dst += k;
        }
        loc->_off += k;
        n -= k;
    }
    return 0;
}

bool MessageBase::startReadLoc() {
    if (!_firstBuffer) {
        _error = kMarshallError;
        return false;
    }
    _readLoc._bs = _firstBuffer;
    _readLoc._off = 0;
    refBuffer(_firstBuffer);
    _readStarted = true;
    return true;
}

inline MessageBase::_BufferLocation* MessageBase::currentLoc() {
    if (!_indexes.empty()) {
        if (_indexes.back()._container) return _indexes.back()._container;
        // A plain read inside an object translator has no position to read at.
        _error = kBadType;
        return nullptr;
    }
    if (!_readStarted && !startReadLoc()) return nullptr;
    return &_readLoc;
}

MessageBase::_BufferLocation* MessageBase::getLocation() {
    if (!_indexes.empty() && _indexes.back()._container) return _indexes.back()._container;
    if (!_readStarted && !startReadLoc()) return nullptr;
    return &_readLoc;
}

int MessageBase::switchToRead() {
    _mode = 2;
    if (!_readStarted && !startReadLoc()) return -1;
    return rd(&_readLoc, nullptr, 9);
}

// --- byte helpers

inline int MessageBase::rd(_BufferLocation* loc, void* dst, size_t n) {
    _Buffer* b = loc->_bs;
    if (!_hasHeld && b && b->_used - loc->_off >= n) {
        if (dst) memcpy(dst, b->_data + loc->_off, n);
        loc->_off += n;
        return 0;
    }
    return readLocBytes(loc, dst, n);
}

inline int MessageBase::readTag(_BufferLocation* loc, unsigned char& tag, bool& fromHeld) {
    if (_hasHeld) {
        tag = _held;
        _hasHeld = false;
        fromHeld = true;
        return 0;
    }
    fromHeld = false;
    _Buffer* b = loc->_bs;
    if (b && loc->_off < b->_used) {
        tag = static_cast<unsigned char>(b->_data[loc->_off++]);
        return 0;
    }
    return readLocBytes(loc, &tag, 1);
}

// A tag read from the chain stands just before the location in its buffer (a
// read never leaves a buffer after its last delivered byte), so giving it back
// is a step back at that location and cannot reach another location's read.
inline void MessageBase::unreadTag(_BufferLocation* loc, unsigned char tag, bool fromHeld) {
    if (fromHeld)
        holdByte(tag);
    else
        loc->_off--;
}

inline int MessageBase::peekByte(_BufferLocation* loc, unsigned char& byte) {
    if (_hasHeld) {
        byte = _held;
        return 0;
    }
    _Buffer* b = loc->_bs;
    if (b && loc->_off < b->_used) {
        byte = static_cast<unsigned char>(b->_data[loc->_off]);
        return 0;
    }
    if (readLocBytes(loc, &byte, 1) != 0) return -1;
    loc->_off--;
    return 0;
}

inline int MessageBase::readLen(_BufferLocation* loc, int32_t& value) {
    unsigned char p[4];
    if (rd(loc, p, 4)) return -1;
    value = static_cast<int32_t>(get32(p));
    return 0;
}

bool MessageBase::chainHas(const _BufferLocation* loc, size_t n) const {
    size_t have = _hasHeld ? 1 : 0;
    if (have >= n) return true;
    const _Buffer* b = loc->_bs;
    size_t off = loc->_off;
    while (b) {
        have += b->_used - off;
        if (have >= n) return true;
        b = b->_next;
        off = 0;
    }
    return false;
}

// A new block of length + extra bytes holding the next `length` bytes, or null
// when they do not all arrive. Nothing larger than what can arrive is allocated.
char* MessageBase::readBlock(_BufferLocation* loc, size_t length, size_t extra) {
    _Buffer* b = loc->_bs;
    if (!_hasHeld && b && b->_used - loc->_off >= length) {
        char* p = static_cast<char*>(allocOrDie(length + extra));
        memcpy(p, b->_data + loc->_off, length);
        loc->_off += length;
        return p;
    }
    if (!_onDemand) {
        if (!chainHas(loc, length)) return nullptr;
        char* p = static_cast<char*>(allocOrDie(length + extra));
        if (readLocBytes(loc, p, length)) {
            free(p);
            return nullptr;
        }
        return p;
    }
    size_t cap = length < kFirstChunk ? length : kFirstChunk;
    char* p = static_cast<char*>(allocOrDie(cap + extra));
    size_t got = 0;
    while (got < length) {
        if (got == cap) {
            cap = length - cap < cap ? length : cap * 2;
            char* q = static_cast<char*>(realloc(p, cap + extra));
            if (!q) abort();
            p = q;
        }
        if (readLocBytes(loc, p + got, cap - got)) {
            free(p);
            return nullptr;
        }
        got = cap;
    }
    return p;
}

// The payload of a string array: count, then length and bytes per string.
int MessageBase::readStrings(_BufferLocation* loc, char**& strings) {
    int32_t count;
    if (readLen(loc, count) || count < 0 ||
        (!_onDemand && !chainHas(loc, static_cast<size_t>(count) * 4))) {
        _error = kIncomplete;
        return -1;
    }
    size_t cap = static_cast<size_t>(count);
    if (_onDemand && cap > 1024) cap = 1024;
    char** arr = static_cast<char**>(allocOrDie((cap + 1) * sizeof(char*)));
    size_t n = 0;
    for (int32_t i = 0; i < count; i++) {
        if (n == cap) {
            cap = cap * 2 < static_cast<size_t>(count) ? cap * 2 : static_cast<size_t>(count);
            char** q = static_cast<char**>(realloc(arr, (cap + 1) * sizeof(char*)));
            if (!q) abort();
            arr = q;
        }
        int32_t len;
        char* s = nullptr;
        if (readLen(loc, len) || len < 0 || !(s = readBlock(loc, static_cast<size_t>(len), 1))) {
            arr[n] = nullptr;
            freeStringArray(arr);
            _error = kIncomplete;
            return -1;
        }
        s[len] = 0;
        arr[n++] = s;
    }
    arr[n] = nullptr;
    strings = arr;
    return 0;
}

// --- writers

inline void MessageBase::put(const void* bytes, size_t n) {
    if (_directAppend) {
        _Buffer* b = _lastBuffer;
        if (b && b->_capacity - b->_used >= n) {
            memcpy(b->_data + b->_used, bytes, n);
            b->_used += n;
            return;
        }
    }
    appendBytes(bytes, n);
}

void MessageBase::fieldHeader(int field) {
    unsigned char h[2] = {kField, static_cast<unsigned char>(field)};
    put(h, 2);
}

void MessageBase::writeBool(bool value) {
    unsigned char p[2] = {kBool, static_cast<unsigned char>(value ? 1 : 0)};
    put(p, 2);
}

void MessageBase::writeInt32(int value) {
    unsigned char p[5] = {kInt32};
    be32(p + 1, static_cast<uint32_t>(value));
    put(p, 5);
}

void MessageBase::writeInt64(long long value) {
    unsigned char p[9] = {kInt64};
    be64(p + 1, static_cast<uint64_t>(value));
    put(p, 9);
}

void MessageBase::writeFloat(float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    unsigned char p[5] = {kFloat};
    be32(p + 1, bits);
    put(p, 5);
}

void MessageBase::writeDouble(double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    unsigned char p[9] = {kDouble};
    be64(p + 1, bits);
    put(p, 9);
}

namespace {
// Short values go out as one append: header and bytes together.
constexpr size_t kShortValue = 120;
}  // namespace

void MessageBase::writeString(const char* text) {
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

void MessageBase::writeObjectHeader(int id) {
    unsigned char p[5] = {kObject};
    be32(p + 1, static_cast<uint32_t>(id));
    put(p, 5);
}

void MessageBase::writeObjectTrailer() {
    unsigned char t = kObjectEnd;
    put(&t, 1);
}

void MessageBase::writeContainerHeader(int id) {
    unsigned char p[5] = {kContainer};
    be32(p + 1, static_cast<uint32_t>(id));
    put(p, 5);
}

void MessageBase::writeContainerTrailer() {
    unsigned char t = kContainerEnd;
    put(&t, 1);
}

void MessageBase::writeObject(int id, const Translatable* object) {
    unsigned char null = kNullObject;
    if (!object) {
        put(&null, 1);
        return;
    }
    ObjectXlator fn = findXlatorFn(id);
    if (!fn) {
        log(0, "Fatal error: unable to find translator for object id: %d", id);
        _vantrel_assert("fn != NULL", "mesg", __LINE__);
        // A null object keeps the message decodable, also as a field's value.
        put(&null, 1);
        return;
    }
    if (t_writeDepth >= kMaxDepth) {
        _error = kMarshallError;
        put(&null, 1);
        return;
    }
    writeObjectHeader(id);
    Translatable* copy = const_cast<Translatable*>(object);
    t_writeDepth++;
    fn(this, &copy, 1);
    t_writeDepth--;
    writeObjectTrailer();
}

void MessageBase::writeContainer(int id, const Translatable* object) {
    ObjectXlator fn = findXlatorFn(id);
    if (!fn) {
        log(0, "Fatal error encoding object of type: %d", id);
        return;
    }
    if (t_writeDepth >= kMaxDepth) {
        _error = kMarshallError;
        unsigned char p[6] = {kContainer, 0, 0, 0, 0, kContainerEnd};
        be32(p + 1, static_cast<uint32_t>(id));
        put(p, 6);
        return;
    }
    writeContainerHeader(id);
    Translatable* copy = const_cast<Translatable*>(object);
    t_writeDepth++;
    fn(this, &copy, 1);
    t_writeDepth--;
    writeContainerTrailer();
}

void MessageBase::writeOpaqueObject(int, const char* bytes, size_t length) { put(bytes, length); }

void MessageBase::writeBoolField(int field, bool value) {
    unsigned char p[4] = {kField, static_cast<unsigned char>(field), kBool,
                          static_cast<unsigned char>(value ? 1 : 0)};
    put(p, 4);
}

void MessageBase::writeInt32Field(int field, int value) {
    unsigned char p[7] = {kField, static_cast<unsigned char>(field), kInt32};
    be32(p + 3, static_cast<uint32_t>(value));
    put(p, 7);
}

void MessageBase::writeInt64Field(int field, long long value) {
    unsigned char p[11] = {kField, static_cast<unsigned char>(field), kInt64};
    be64(p + 3, static_cast<uint64_t>(value));
    put(p, 11);
}

void MessageBase::writeFloatField(int field, float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    unsigned char p[7] = {kField, static_cast<unsigned char>(field), kFloat};
    be32(p + 3, bits);
    put(p, 7);
}

void MessageBase::writeDoubleField(int field, double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    unsigned char p[11] = {kField, static_cast<unsigned char>(field), kDouble};
    be64(p + 3, bits);
    put(p, 11);
}

void MessageBase::writeStringField(int field, const char* text) {
    if (text) {
        size_t len = strlen(text);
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
    fieldHeader(field);
    writeString(text);
}

void MessageBase::writeBytesField(int field, size_t length, const char* bytes) {
    fieldHeader(field);
    writeBytes(length, bytes);
}

void MessageBase::writeStringArrayField(int field, char** strings) {
    fieldHeader(field);
    writeStringArray(strings);
}

void MessageBase::writeObjectField(int field, int id, const Translatable* object) {
    fieldHeader(field);
    writeObject(id, object);
}

void MessageBase::writeContainerField(int field, int id, const Translatable* object) {
    if (!findXlatorFn(id)) {
        log(0, "Fatal error encoding object of type: %d", id);
        return;
    }
    fieldHeader(field);
    writeContainer(id, object);
}

void MessageBase::writeOpaqueObjectField(int field, int id, const char* bytes, size_t length) {
    fieldHeader(field);
    writeOpaqueObject(id, bytes, length);
}

// --- object indexes

inline size_t MessageBase::newEntry() {
    if (_entryCount >= kInlineEntries && _entryCount - kInlineEntries == _entryChunks.size() * 64)
        _entryChunks.push_back(std::make_unique<_FieldEntry[]>(64));
    return _entryCount++;
}

int MessageBase::pushIndex(_BufferLocation* container) {
    if (_indexes.size() >= static_cast<size_t>(kMaxDepth)) {
        _error = kBadType;
        return -1;
    }
    _ObjectIndex idx;
    idx._begin = idx._end = _entryCount;
    idx._container = container;
    idx._headerHeld = false;
    idx._duplicates = false;
    idx._cursor = idx._begin;
    _indexes.push_back(idx);
    return 0;
}

void MessageBase::popIndex() {
    _ObjectIndex top = _indexes.back();
    _indexes.pop_back();
    for (size_t i = top._begin; i < top._end; i++) {
        _FieldEntry& e = entry(i);
        if (e._loc._bs) unrefBuffer(e._loc._bs, true);
    }
    if (top._header._bs) unrefBuffer(top._header._bs, true);
    _entryCount = top._begin;
}

void MessageBase::popIndexesTo(size_t depth) {
    while (_indexes.size() > depth) popIndex();
}

void MessageBase::freeIndexObject() {
    if (!_indexes.empty()) popIndex();
}

// Readers usually ask for the fields in the order they were written, so a
// lookup starts after the previous hit. That finds the first of duplicate
// numbers only when there are none; otherwise the scan starts at the top.
inline MessageBase::_FieldEntry* MessageBase::lookupField(int field) {
    if (_indexes.empty() || _indexes.back()._container) return nullptr;
    _ObjectIndex& top = _indexes.back();
    int f = field & 0xFF;
    if (top._duplicates) {
        for (size_t i = top._begin; i < top._end; i++)
            if (entry(i)._field == f) return &entry(i);
        return nullptr;
    }
    for (size_t i = top._cursor; i < top._end; i++)
        if (entry(i)._field == f) {
            top._cursor = i + 1;
            return &entry(i);
        }
    for (size_t i = top._begin; i < top._cursor; i++)
        if (entry(i)._field == f) {
            top._cursor = i + 1;
            return &entry(i);
        }
    return nullptr;
}

MessageBase::_BufferLocation* MessageBase::findField(int field) {
    _FieldEntry* e = lookupField(field);
    if (!e) {
        _error = kMissingField;
        return nullptr;
    }
    return &e->_loc;
}

// Indexes the object at `loc` in one pass: each field's position is recorded
// while its value is skipped, so fields are later read in place by number.
int MessageBase::indexAt(_BufferLocation* loc, int* id) {
    unsigned char tag;
    bool held;
    if (readTag(loc, tag, held)) {
        _error = kEndOfData;
        return -1;
    }
    if (tag == kNullObject) return kNullObjectResult;
    if (tag != kObject) {
        unreadTag(loc, tag, held);
        _error = kBadType;
        return -1;
    }
    _BufferLocation header = *loc;
    if (!held) header._off--;
    unsigned char idb[4];
    if (rd(loc, idb, 4)) {
        _error = kIncomplete;
        return -1;
    }
    int got = static_cast<int>(get32(idb));
    if (id) {
        if (*id != 0 && *id != got) {
            _error = kBadType;
            return -1;
        }
        *id = got;
    }
    if (pushIndex(nullptr)) return -1;
    {
        _ObjectIndex& top = _indexes.back();
        top._header = header;
        top._headerHeld = held;
        if (header._bs) refBuffer(header._bs);
    }
    uint64_t seen[4] = {};
    const int depth = static_cast<int>(_indexes.size());
    for (;;) {
        // Fields that lie whole in the current buffer are indexed in place.
        if (!_hasHeld && loc->_bs) {
            _Buffer* b = loc->_bs;
            const unsigned char* data = reinterpret_cast<const unsigned char*>(b->_data);
            const unsigned char* p = data + loc->_off;
            const unsigned char* end = data + b->_used;
            while (end - p >= 2 && *p == kField) {
                const unsigned char* after = skipFast(p + 2, end, depth);
                if (!after) break;
                unsigned char f = p[1];
                size_t k = newEntry();
                _FieldEntry& e = entry(k);
                e._field = f;
                e._loc._bs = b;
                e._loc._off = static_cast<size_t>(p + 2 - data);
                b->_refs++;
                _indexes.back()._end = k + 1;
                if (seen[f >> 6] & (1ull << (f & 63))) _indexes.back()._duplicates = true;
                seen[f >> 6] |= 1ull << (f & 63);
                p = after;
            }
            loc->_off = static_cast<size_t>(p - data);
        }
        unsigned char c;
        bool h;
        if (readTag(loc, c, h)) {
            popIndex();
            _error = kMissingFieldCode;
            return -1;
        }
        if (c == kField) {
            unsigned char f;
            if (rd(loc, &f, 1)) {
                popIndex();
                _error = kMissingFieldCode;
                return -1;
            }
            size_t k = newEntry();
            _FieldEntry& e = entry(k);
            e._field = f;
            e._loc = *loc;
            if (loc->_bs) refBuffer(loc->_bs);
            _indexes.back()._end = k + 1;
            if (seen[f >> 6] & (1ull << (f & 63))) _indexes.back()._duplicates = true;
            seen[f >> 6] |= 1ull << (f & 63);
            if (skipLoc(loc, depth)) {
                popIndex();
                return -1;
            }
        } else if (c == kObjectEnd) {
            _indexes.back()._after = *loc;
            return 0;
        } else {
            popIndex();
            _error = kBadFieldCode;
            return -1;
        }
    }
}

int MessageBase::indexObjectForRead(_BufferLocation* location, int* id) {
    if (_error) return -1;
    _BufferLocation* loc = location ? location : currentLoc();
    if (!loc) return -1;
    return indexAt(loc, id);
}

namespace {

// The end of the value at p when it lies whole and well formed in [p, end), else
// null: the caller then takes the byte-wise path, which reports exactly.
const unsigned char* skipFast(const unsigned char* p, const unsigned char* end, int depth) {
    if (p >= end) return nullptr;
    switch (*p++) {
        case kBool:
            return end - p >= 1 ? p + 1 : nullptr;
        case kInt32:
        case kFloat:
            return end - p >= 4 ? p + 4 : nullptr;
        case kInt64:
        case kDouble:
            return end - p >= 8 ? p + 8 : nullptr;
        case kString:
        case kBytes: {
            if (end - p < 4) return nullptr;
            int32_t len = static_cast<int32_t>(get32(p));
            p += 4;
            if (len < 0 || end - p < len) return nullptr;
            return p + len;
        }
        case kNullString:
        case kNullObject:
            return p;
        case kObject:
            if (depth >= MessageBase::kMaxDepth || end - p < 4) return nullptr;
            p += 4;
            for (;;) {
                if (p >= end) return nullptr;
                unsigned char c = *p++;
                if (c == kObjectEnd) return p;
                if (c != kField) continue;
                if (p >= end) return nullptr;
                p = skipFast(p + 1, end, depth + 1);
                if (!p) return nullptr;
            }
        case kContainer:
            if (depth >= MessageBase::kMaxDepth || end - p < 4) return nullptr;
            p += 4;
            for (;;) {
                if (p >= end) return nullptr;
                if (*p == kContainerEnd) return p + 1;
                p = skipFast(p, end, depth + 1);
                if (!p) return nullptr;
            }
        case kStringArray: {
            if (end - p < 4) return nullptr;
            int32_t count = static_cast<int32_t>(get32(p));
            p += 4;
            if (count < 0) return nullptr;
            for (int32_t i = 0; i < count; i++) {
                if (end - p < 4) return nullptr;
                int32_t len = static_cast<int32_t>(get32(p));
                p += 4;
                if (len < 0 || end - p < len) return nullptr;
                p += len;
            }
            return p;
        }
        default:
            return nullptr;
    }
}

}  // namespace

// Skips one value. Fixed-size payloads that run out are not reported here: the
// next read fails.
int MessageBase::skipLoc(_BufferLocation* loc, int depth) {
    if (!_hasHeld && loc->_bs) {
        const unsigned char* start =
            reinterpret_cast<const unsigned char*>(loc->_bs->_data) + loc->_off;
        const unsigned char* end =
            reinterpret_cast<const unsigned char*>(loc->_bs->_data) + loc->_bs->_used;
        if (const unsigned char* after = skipFast(start, end, depth)) {
            loc->_off += static_cast<size_t>(after - start);
            return 0;
        }
    }
    unsigned char tag;
    bool held;
    if (readTag(loc, tag, held)) {
        _error = kIncomplete;
        return -1;
    }
    switch (tag) {
        case kBool:
            rd(loc, nullptr, 1);
            return 0;
        case kInt32:
        case kFloat:
            rd(loc, nullptr, 4);
            return 0;
        case kInt64:
        case kDouble:
            rd(loc, nullptr, 8);
            return 0;
        case kString:
        case kBytes: {
            int32_t len;
            if (readLen(loc, len) || len < 0 || rd(loc, nullptr, static_cast<size_t>(len))) {
                _error = kIncomplete;
                return -1;
            }
            return 0;
        }
        case kNullString:
        case kNullObject:
            return 0;
        case kObject: {
            if (depth >= kMaxDepth) {
                _error = kBadType;
                return -1;
            }
            rd(loc, nullptr, 4);
            for (;;) {
                unsigned char c;
                if (readTag(loc, c, held)) {
                    _error = kIncomplete;
                    return -1;
                }
                if (c == kObjectEnd) return 0;
                if (c != kField) continue;  // other bytes between fields are passed over
                if (rd(loc, nullptr, 1)) {
                    _error = kIncomplete;
                    return -1;
                }
                if (skipLoc(loc, depth + 1)) return -1;
            }
        }
        case kContainer: {
            if (depth >= kMaxDepth) {
                _error = kBadType;
                return -1;
            }
            rd(loc, nullptr, 4);
            for (;;) {
                unsigned char c;
                if (peekByte(loc, c)) {
                    _error = kIncomplete;
                    return -1;
                }
                if (c == kContainerEnd) {
                    rd(loc, nullptr, 1);
                    return 0;
                }
                if (skipLoc(loc, depth + 1)) return -1;
            }
        }
        case kStringArray: {
            int32_t count;
            if (readLen(loc, count) || count < 0) {
                _error = kIncomplete;
                return -1;
            }
            for (int32_t i = 0; i < count; i++) {
                int32_t len;
                if (readLen(loc, len) || len < 0 || rd(loc, nullptr, static_cast<size_t>(len))) {
                    _error = kIncomplete;
                    return -1;
                }
            }
            return 0;
        }
        default:
            log(0, "Error: Missing type descriptor in message: %d", tag);
            _error = kMissingType;
            return -1;
    }
}

int MessageBase::skipObject() {
    if (_error) return -1;
    _BufferLocation* loc = currentLoc();
    if (!loc) return -1;
    return skipLoc(loc, static_cast<int>(_indexes.size()));
}

int MessageBase::skipToCmd() {
    _error = 0;
    for (;;) {
        _BufferLocation* loc = currentLoc();
        if (!loc) return -1;
        unsigned char c;
        if (peekByte(loc, c)) {
            _error = kEndOfData;
            return -1;
        }
        if (c == kCmd) return 0;
        if (skipLoc(loc, static_cast<int>(_indexes.size()))) return -1;
    }
}

bool MessageBase::hasNext() {
    _BufferLocation* loc = getLocation();
    return loc && hasNext(loc);
}

bool MessageBase::hasNext(_BufferLocation* location) {
    unsigned char c;
    if (!location || peekByte(location, c)) return false;
    return c != kContainerEnd;
}

int MessageBase::readContainerHeader(_BufferLocation* location, int* id) {
    if (_error) return -1;
    _BufferLocation* loc = location ? location : currentLoc();
    if (!loc) return -1;
    unsigned char tag;
    bool held;
    if (readTag(loc, tag, held)) {
        _error = kEndOfData;
        return -1;
    }
    if (tag != kContainer) {
        unreadTag(loc, tag, held);
        _error = kEndOfData;
        return -1;
    }
    unsigned char idb[4];
    if (rd(loc, idb, 4)) {
        _error = kEndOfData;
        return -1;
    }
    if (id) *id = static_cast<int>(get32(idb));
    return 0;
}

int MessageBase::readContainerTrailer(_BufferLocation* location) {
    if (_error) return -1;
    _BufferLocation* loc = location ? location : currentLoc();
    if (!loc) return -1;
    unsigned char c;
    bool held;
    if (readTag(loc, c, held)) {
        _error = kEndOfData;
        return -1;
    }
    return c == kContainerEnd ? 0 : 1;
}

// --- readers

int MessageBase::readPlainFixed(unsigned char tag, void* out, size_t n) {
    if (_error) return -1;
    _BufferLocation* loc = currentLoc();
    if (!loc) return -1;
    unsigned char t;
    bool held;
    if (readTag(loc, t, held)) {
        _error = kEndOfData;
        return -1;
    }
    if (t != tag) {
        unreadTag(loc, t, held);
        _error = kBadType;
        return -1;
    }
    if (rd(loc, out, n)) {
        _error = kIncomplete;
        return -1;
    }
    return 0;
}

int MessageBase::readBool(bool& value) {
    unsigned char b;
    if (readPlainFixed(kBool, &b, 1)) return -1;
    value = b == 1;
    return 0;
}

int MessageBase::readInt32(int& value) {
    unsigned char p[4];
    if (readPlainFixed(kInt32, p, 4)) return -1;
    value = static_cast<int>(get32(p));
    return 0;
}

int MessageBase::readInt64(long long& value) {
    unsigned char p[8];
    if (readPlainFixed(kInt64, p, 8)) return -1;
    value = static_cast<long long>(get64(p));
    return 0;
}

int MessageBase::readFloat(float& value) {
    unsigned char p[4];
    if (readPlainFixed(kFloat, p, 4)) return -1;
    uint32_t bits = get32(p);
    memcpy(&value, &bits, 4);
    return 0;
}

int MessageBase::readDouble(double& value) {
    unsigned char p[8];
    if (readPlainFixed(kDouble, p, 8)) return -1;
    uint64_t bits = get64(p);
    memcpy(&value, &bits, 8);
    return 0;
}

int MessageBase::readCmd(int& code) {
    unsigned char p[4];
    if (readPlainFixed(kCmd, p, 4)) return -1;
    code = static_cast<int>(get32(p));
    return 0;
}

int MessageBase::readString(char*& text) {
    text = nullptr;
    if (_error) return -1;
    _BufferLocation* loc = currentLoc();
    if (!loc) return -1;
    unsigned char t;
    bool held;
    if (readTag(loc, t, held)) {
        _error = kEndOfData;
        return -1;
    }
    if (t == kNullString) return 0;
    if (t != kString) {
        unreadTag(loc, t, held);
        _error = kBadType;
        return -1;
    }
    int32_t len;
    char* p = nullptr;
    if (readLen(loc, len) || len < 0 || !(p = readBlock(loc, static_cast<size_t>(len), 1))) {
        _error = kIncomplete;
        return -1;
    }
    p[len] = 0;
    text = p;
    return 0;
}

int MessageBase::readBytes(size_t& length, char*& bytes) {
    bytes = nullptr;
    if (_error) return -1;
    _BufferLocation* loc = currentLoc();
    if (!loc) return -1;
    unsigned char t;
    bool held;
    if (readTag(loc, t, held)) {
        _error = kEndOfData;
        return -1;
    }
    if (t != kBytes) {
        unreadTag(loc, t, held);
        _error = kBadType;
        return -1;
    }
    int32_t len;
    char* p = nullptr;
    if (readLen(loc, len) || len < 0 || !(p = readBlock(loc, static_cast<size_t>(len), 0))) {
        _error = kIncomplete;
        return -1;
    }
    bytes = p;
    length = static_cast<size_t>(len);
    return 0;
}

int MessageBase::readStringArray(char**& strings) {
    strings = nullptr;
    if (_error) return -1;
    _BufferLocation* loc = currentLoc();
    if (!loc) return -1;
    unsigned char t;
    bool held;
    if (readTag(loc, t, held)) {
        _error = kEndOfData;
        return -1;
    }
    if (t == kNullString) return 0;
    if (t != kStringArray) {
        unreadTag(loc, t, held);
        _error = kBadType;
        return -1;
    }
    return readStrings(loc, strings);
}

int MessageBase::callReadXlator(ObjectXlator fn, int id, Translatable** object, bool logFailure) {
    size_t depth = _indexes.size();
    Translatable* obj = nullptr;
    int r = fn(this, &obj, 2);
    // The translator's own index, and any it left behind, end here.
    popIndexesTo(depth - 1);
    if (r != 0) {
        if (logFailure) log(0, "Warning: object translator failed for ObjectId: %d", id);
        if (object) *object = nullptr;
        return r;
    }
    if (object) *object = obj;
    return 0;
}

int MessageBase::readObject(int id, Translatable** object) {
    if (object) *object = nullptr;
    if (_error) return -1;
    ObjectXlator fn = findXlatorFn(id);
    if (!fn) {
        _error = kNoXlator;
        return -1;
    }
    _BufferLocation* loc = currentLoc();
    if (!loc) return -1;
    int expect = id;
    int r = indexAt(loc, &expect);
    if (r == kNullObjectResult) return 0;
    if (r) return -1;
    return callReadXlator(fn, id, object, true);
}

int MessageBase::readObjectField(int field, int id, Translatable** object) {
    if (object) *object = nullptr;
    if (_error) return -1;
    _FieldEntry* e = lookupField(field);
    if (!e) {
        _error = kMissingField;
        return -1;
    }
    ObjectXlator fn = findXlatorFn(id);
    if (!fn) {
        _error = kNoXlator;
        return -1;
    }
    int expect = id;
    int r = indexAt(&e->_loc, &expect);
    if (r == kNullObjectResult) return 0;
    if (r) return -1;
    return callReadXlator(fn, id, object, false);
}

int MessageBase::readContainerAt(_BufferLocation* loc, int id, Translatable** object,
                                 bool fieldForm) {
    ObjectXlator fn = findXlatorFn(id);
    if (!fn) {
        _error = kNoXlator;
        return -1;
    }
    unsigned char t;
    bool held;
    if (readTag(loc, t, held)) {
        _error = kEndOfData;
        return -1;
    }
    if (t != kContainer) {
        unreadTag(loc, t, held);
        _error = kBadType;
        return -1;
    }
    unsigned char idb[4];
    if (rd(loc, idb, 4)) {
        _error = kIncomplete;
        return -1;
    }
    if (static_cast<int>(get32(idb)) != id) {
        _error = kBadType;
        return -1;
    }
    if (pushIndex(loc)) return -1;
    size_t depth = _indexes.size();
    Translatable* obj = nullptr;
    int r = fn(this, &obj, 2);
    popIndexesTo(depth - 1);
    if (r != 0 && !fieldForm) log(0, "Warning: container translator failed for ObjectId: %d", id);
    if (object) *object = obj;
    unsigned char c;
    if (readTag(loc, c, held)) {
        _error = fieldForm ? kEndOfData : kIncomplete;
        return -1;
    }
    if (c != kContainerEnd) {
        if (!fieldForm) unreadTag(loc, c, held);
        _error = kBadType;
        return -1;
    }
    // A failed translator is a failed read, even when the trailer follows.
    return r == 0 ? 0 : -1;
}

int MessageBase::readContainer(int id, Translatable** object) {
    if (object) *object = nullptr;
    if (_error) return -1;
    if (!findXlatorFn(id)) {
        _error = kNoXlator;
        return -1;
    }
    _BufferLocation* loc = currentLoc();
    if (!loc) return -1;
    return readContainerAt(loc, id, object, false);
}

int MessageBase::readContainerField(int field, int id, Translatable** object) {
    if (object) *object = nullptr;
    if (_error) return -1;
    _FieldEntry* e = lookupField(field);
    if (!e) {
        _error = kMissingField;
        return -1;
    }
    return readContainerAt(&e->_loc, id, object, true);
}

inline int MessageBase::readFixedField(int field, unsigned char tag, void* out, size_t n) {
    if (_error) return -1;
    _FieldEntry* e = lookupField(field);
    if (!e) {
        _error = kMissingField;
        return -1;
    }
    unsigned char t;
    bool held;
    if (readTag(&e->_loc, t, held)) {
        _error = kMissingType;
        return -1;
    }
    if (t != tag) {
        unreadTag(&e->_loc, t, held);
        _error = kBadType;
        return -1;
    }
    if (rd(&e->_loc, out, n)) {
        _error = kIncomplete;
        return -1;
    }
    return 0;
}

int MessageBase::readBoolField(int field, bool& value) {
    unsigned char b;
    if (readFixedField(field, kBool, &b, 1)) return -1;
    value = b == 1;
    return 0;
}

int MessageBase::readFloatField(int field, float& value) {
    unsigned char p[4];
    if (readFixedField(field, kFloat, p, 4)) return -1;
    uint32_t bits = get32(p);
    memcpy(&value, &bits, 4);
    return 0;
}

int MessageBase::readDoubleField(int field, double& value) {
    unsigned char p[8];
    if (readFixedField(field, kDouble, p, 8)) return -1;
    uint64_t bits = get64(p);
    memcpy(&value, &bits, 8);
    return 0;
}

int MessageBase::readInt32Field(int field, int& value) {
    if (_error) return -1;
    _FieldEntry* e = lookupField(field);
    if (!e) {
        _error = kMissingField;
        return -1;
    }
    unsigned char t;
    bool held;
    if (readTag(&e->_loc, t, held)) {
        _error = kMissingType;
        return -1;
    }
    unsigned char p[8];
    if (t == kInt32) {
        if (rd(&e->_loc, p, 4)) {
            _error = kIncomplete;
            return -1;
        }
        value = static_cast<int>(get32(p));
        return 0;
    }
    if (t == kInt64) {
        // Peers may send a 64-bit value where 32 bits are read: keep the low half.
        if (rd(&e->_loc, p, 8)) {
            _error = kIncomplete;
            return -1;
        }
        value = static_cast<int>(get32(p + 4));
        return 0;
    }
    unreadTag(&e->_loc, t, held);
    _error = kBadType;
    return -1;
}

int MessageBase::readInt64Field(int field, long long& value) {
    if (_error) return -1;
    _FieldEntry* e = lookupField(field);
    if (!e) {
        _error = kMissingField;
        return -1;
    }
    unsigned char t;
    bool held;
    if (readTag(&e->_loc, t, held)) {
        _error = kMissingType;
        return -1;
    }
    unsigned char p[8];
    if (t == kInt64) {
        if (rd(&e->_loc, p, 8)) {
            _error = kIncomplete;
            return -1;
        }
        value = static_cast<long long>(get64(p));
        return 0;
    }
    if (t == kInt32) {
        if (rd(&e->_loc, p, 4)) {
            _error = kIncomplete;
            return -1;
        }
        value = static_cast<int32_t>(get32(p));
        return 0;
    }
    unreadTag(&e->_loc, t, held);
    _error = kBadType;
    return -1;
}

int MessageBase::readStringField(int field, char*& text) {
    text = nullptr;
    if (_error) return -1;
    _FieldEntry* e = lookupField(field);
    if (!e) {
        _error = kMissingField;
        return -1;
    }
    _BufferLocation* loc = &e->_loc;
    unsigned char t;
    bool held;
    if (readTag(loc, t, held)) {
        _error = kMissingType;
        return -1;
    }
    if (t == kNullString) return 0;
    if (t != kString) {
        unreadTag(loc, t, held);
        _error = kBadType;
        return -1;
    }
    int32_t len;
    char* p = nullptr;
    if (readLen(loc, len) || len < 0 || !(p = readBlock(loc, static_cast<size_t>(len), 1))) {
        _error = kIncomplete;
        return -1;
    }
    p[len] = 0;
    text = p;
    return 0;
}

int MessageBase::readBytesField(int field, size_t& length, char*& bytes) {
    bytes = nullptr;
    if (_error) return -1;
    _FieldEntry* e = lookupField(field);
    if (!e) {
        _error = kMissingField;
        return -1;
    }
    _BufferLocation* loc = &e->_loc;
    unsigned char t;
    bool held;
    if (readTag(loc, t, held)) {
        _error = kEndOfData;
        return -1;
    }
    if (t != kBytes) {
        unreadTag(loc, t, held);
        _error = kBadType;
        return -1;
    }
    int32_t len;
    char* p = nullptr;
    if (readLen(loc, len) || len < 0 || !(p = readBlock(loc, static_cast<size_t>(len), 0))) {
        _error = kIncomplete;
        return -1;
    }
    bytes = p;
    length = static_cast<size_t>(len);
    return 0;
}

int MessageBase::readStringArrayField(int field, char**& strings) {
    strings = nullptr;
    if (_error) return -1;
    _FieldEntry* e = lookupField(field);
    if (!e) {
        _error = kMissingField;
        return -1;
    }
    _BufferLocation* loc = &e->_loc;
    unsigned char t;
    bool held;
    if (readTag(loc, t, held)) {
        _error = kMissingType;
        return -1;
    }
    if (t == kNullString) return 0;
    if (t != kStringArray) {
        unreadTag(loc, t, held);
        _error = kBadType;
        return -1;
    }
    return readStrings(loc, strings);
}

int MessageBase::readOpaqueObjectField(int field, int*, char** bytes, size_t* length) {
    if (bytes) *bytes = nullptr;
    if (_error) return -1;
    _BufferLocation* loc;
    if (field == -1) {
        loc = currentLoc();
        if (!loc) return -1;
    } else {
        _FieldEntry* e = lookupField(field);
        if (!e) {
            _error = kMissingField;
            return -1;
        }
        loc = &e->_loc;
    }
    int any = 0;
    int r = indexAt(loc, &any);
    if (r == kNullObjectResult) return kNullObjectResult;
    if (r) return -1;
    // Every buffer from the header on is still in the chain: the index holds the
    // header's buffer, and buffers are released in chain order only.
    const _ObjectIndex& top = _indexes.back();
    size_t size = top._headerHeld ? 1 : 0;
    const _Buffer* b = top._header._bs;
    size_t off = top._header._off;
    while (b && b != top._after._bs) {
        size += b->_used - off;
        b = b->_next;
        off = 0;
    }
    size += top._after._off - off;
    char* out = static_cast<char*>(allocOrDie(size));
    char* p = out;
    if (top._headerHeld) *p++ = static_cast<char>(kObject);
    b = top._header._bs;
    off = top._header._off;
    while (b && b != top._after._bs) {
        memcpy(p, b->_data + off, b->_used - off);
        p += b->_used - off;
        b = b->_next;
        off = 0;
    }
    if (b) memcpy(p, b->_data + off, top._after._off - off);
    popIndex();
    if (bytes)
        *bytes = out;
    else
        free(out);
    if (length) *length = size;
    return 0;
}

// --- releases

void MessageBase::freeString(char* text) { free(text); }

void MessageBase::freeBytes(char* bytes) { free(bytes); }

void MessageBase::freeStringArray(char** strings) {
    if (!strings) return;
    for (char** s = strings; *s; s++) free(*s);
    free(strings);
}

void MessageBase::freeOpaqueObjectBuffer(char* bytes) { free(bytes); }

char* MessageBase::dupOpaqueObjectBuffer(const char* bytes, size_t length) {
    char* p = static_cast<char*>(allocOrDie(length));
    if (length) memcpy(p, bytes, length);
    return p;
}
