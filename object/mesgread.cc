/*
 * Decodes tagged values from a chain of buffers, either in sequence at a current location or by
 * field number inside an object. Opening an object walks it once, records where each field's value
 * starts and moves the location past the object; the field readers then look up that record and
 * read there. A value that lies whole in one buffer is copied out directly, while byte-wise steps
 * handle buffer boundaries and set the error. The index stack, the entry storage, the held byte
 * and _error are shared state: value readers return -1 while _error is set, and index frames are
 * popped innermost first.
 */
#include "object/mesg.h"

#include <cstdlib>
#include <cstring>

#include "object/mesgwire.h"
#include "object/translatable.h"
#include "runtime/log.h"

namespace {

// Declared ahead because the two skip functions call each other: skipFast hands over values that
// hold others, and skipNested comes back to skipFast for the values inside objects and containers.
const unsigned char* skipNested(const unsigned char* p, const unsigned char* end, int depth);

// The end of the value at p when it lies whole and well formed in [p, end), else
// null: the caller then takes the byte-wise path, which reports exactly. Most
// values are scalars: they are passed over here, without a call.
inline const unsigned char* skipFast(const unsigned char* p, const unsigned char* end, int depth) {
    if (p >= end) return nullptr;
    // The sizes include the tag: a bool takes 1 + 1 bytes, a 32-bit value 1 + 4, a 64-bit value 1
    // + 8.
    switch (*p) {
        case kBool:
            return end - p >= 2 ? p + 2 : nullptr;
        case kInt32:
        case kFloat:
            return end - p >= 5 ? p + 5 : nullptr;
        case kInt64:
        case kDouble:
            return end - p >= 9 ? p + 9 : nullptr;
        case kString:
        case kBytes: {
            if (end - p < 5) return nullptr;
            int32_t len = static_cast<int32_t>(get32(p + 1));
            // The negative test comes first, since a negative length would pass the second one and
            // move p backwards. A string of 3 bytes needs 5 + 3 = 8 bytes from its tag on.
            if (len < 0 || end - p - 5 < len) return nullptr;
            return p + 5 + len;
        }
        case kNullString:
        case kNullObject:
            return p + 1;
        default:
            return skipNested(p, end, depth);
    }
}

}  // namespace

// Chooses where a plain, unnumbered read happens: the enclosing container's location while a
// container translator runs, otherwise the message's own read location, which is set up on first
// use. The container's location is shared, not copied, so the translator's reads advance it for
// the caller too.
inline MessageBase::_BufferLocation* MessageBase::currentLoc() {
    if (_top) {
        if (_top->_container) return _top->_container;
        // A plain read inside an object translator has no position to read at.
        _error = kBadType;
        return nullptr;
    }
    if (!_readStarted && !startReadLoc()) return nullptr;
    return &_readLoc;
}

// --- byte helpers

inline int MessageBase::rd(_BufferLocation* loc, void* dst, size_t n) {
    // Reads n bytes to dst, or passes over them when dst is null. The direct copy is allowed only
    // without a held byte, because that byte comes before anything at the location; readLocBytes
    // takes that case and data that runs past this buffer.
    _Buffer* b = loc->_bs;
    if (!_hasHeld && b && b->_used - loc->_off >= n) {
        if (dst) memcpy(dst, b->_data + loc->_off, n);
        loc->_off += n;
        return 0;
    }
    return readLocBytes(loc, dst, n);
}

// Passes over n bytes as far as they exist and returns nothing, so a truncated payload shows up
// only in the read that follows. If 2 of 4 bytes can be had, the whole read fails, two single
// steps succeed and the third ends the loop.
void MessageBase::skipFixed(_BufferLocation* loc, size_t n) {
    if (rd(loc, nullptr, n) == 0) return;
    // A failed read leaves the location as it was: take byte by byte instead.
    while (n-- && rd(loc, nullptr, 1) == 0) {
    }
}

// Takes the next byte as a tag, the held byte ahead of the buffer. fromHeld records which of the
// two it was, and unreadTag needs that same value to put the byte back in the right place.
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
    // Taking a held byte did not move the offset, so stepping back for it would expose an
    // unrelated byte.
    if (fromHeld)
        holdByte(tag);
    else
        loc->_off--;
}

// Looks at the next byte without using it up. When the buffer is exhausted the byte has to be read
// for real, which may move the location to another buffer, and the offset is then stepped back by
// one. A held byte simply stays held.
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

// Lengths and counts are returned signed, so callers must reject a negative value before
// converting it to size_t, where -1 would become a huge size. Setting the error is left to them as
// well.
inline int MessageBase::readLen(_BufferLocation* loc, int32_t& value) {
    unsigned char p[4];
    if (rd(loc, p, 4)) return -1;
    value = static_cast<int32_t>(get32(p));
    return 0;
}

// The payload of a value with `tag` and n payload bytes when the value lies whole
// in the location's buffer, the location then standing after it. Null otherwise,
// with nothing consumed: the byte-wise path then decides and reports.
inline const unsigned char* MessageBase::takeInBuffer(_BufferLocation* loc, unsigned char tag,
                                                      size_t n) {
    _Buffer* b = loc->_bs;
    if (_hasHeld || !b) return nullptr;
    size_t off = loc->_off;
    // The tag needs a byte on top of the payload, so n bytes left are not enough: an int32 with n
    // = 4 needs 5. The offset is stored only after the tag has matched.
    if (b->_used - off <= n) return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b->_data) + off;
    if (*p != tag) return nullptr;
    loc->_off = off + 1 + n;
    return p + 1;
}

// Counts the bytes already present from the location to the end of the chain, plus a held byte,
// and stops once n is reached. Nothing is consumed, so a declared length can be checked before
// memory is allocated for it.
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
    // Null is the sign of failure, and callers set _error themselves. On success the block passes
    // to the caller; the extra bytes at its end are not initialised, and readStringAt uses one for
    // its NUL.
    _Buffer* b = loc->_bs;
    if (!_hasHeld && b && b->_used - loc->_off >= length) {
        char* p = static_cast<char*>(allocOrDie(length + extra));
        memcpy(p, b->_data + loc->_off, length);
        loc->_off += length;
        return p;
    }
    // Here the bytes must be in the chain already, so counting them first keeps a false length
    // from causing a large allocation.
    if (!_onDemand) {
        if (!chainHas(loc, length)) return nullptr;
        char* p = static_cast<char*>(allocOrDie(length + extra));
        if (readLocBytes(loc, p, length)) {
            free(p);
            return nullptr;
        }
        return p;
    }
    // On demand the length cannot be checked in advance, so the block starts at no more than
    // kFirstChunk and grows only once it has been filled.
    size_t cap = length < kFirstChunk ? length : kFirstChunk;
    char* p = static_cast<char*>(allocOrDie(cap + extra));
    size_t got = 0;
    while (got < length) {
        if (got == cap) {
            // Doubles the size but ends exactly at length, comparing by subtraction so that the
            // test cannot overflow. For a length of 10 and a cap of 4, 10 - 4 = 6 is not below 4,
            // so the cap becomes 8; then 10 - 8 = 2 is below 8 and it becomes 10.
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

namespace {

// A block that grows by doubling, never past what its contents need by more
// than that.
void ensureRoom(char*& block, size_t& cap, size_t need) {
    // The block may move, so callers must recompute any pointer into it after this call. With a
    // cap of 16, a need of 20 gives 32, while a need of 50 gives 50 because doubling falls short.
    if (need <= cap) return;
    size_t next = cap * 2 > need ? cap * 2 : need;
    char* q = static_cast<char*>(realloc(block, next));
    if (!q) abort();
    block = q;
    cap = next;
}

}  // namespace

// The payload of a string array: count, then length and bytes per string. The
// array is one block: the pointers, then each string with its NUL, so it takes
// about what its bytes took on the wire. While the strings arrive the slots
// hold offsets into the block, which may move as it grows.
int MessageBase::readStrings(_BufferLocation* loc, char**& strings) {
    int32_t count;
    // Each string takes at least the 4 bytes of its length, so count * 4 is a lower bound on the
    // bytes that must be present. It rules out a false count before the pointer table is
    // allocated.
    if (readLen(loc, count) || count < 0 ||
        (!_onDemand && !chainHas(loc, static_cast<size_t>(count) * 4))) {
        _error = kIncomplete;
        return -1;
    }
    size_t slots = static_cast<size_t>(count);
    if (_onDemand && slots > 1024) slots = 1024;
    // One slot more than the strings leaves room for the closing null pointer. head is the size of
    // the table and used the end of all data, so the text occupies [head, used).
    size_t head = (slots + 1) * sizeof(char*);
    size_t cap = head;
    size_t used = head;
    char* block = static_cast<char*>(allocOrDie(cap));
    // Computes the address from block at each call, since ensureRoom may have moved the block in
    // between.
    auto slotAt = [&](size_t i) { return block + i * sizeof(char*); };
    for (size_t i = 0; i < static_cast<size_t>(count); i++) {
        if (i == slots) {
            // On demand only: the count was not checked against the bytes.
            size_t more =
                slots * 2 < static_cast<size_t>(count) ? slots * 2 : static_cast<size_t>(count);
            size_t grow = (more - slots) * sizeof(char*);
            // Widening the table pushes the text up by grow bytes, so each stored offset must rise
            // by the same amount. For a count of 3000 the table goes from 1024 to 2048 slots, then
            // to 3000; with 8-byte pointers the first step shifts the text by 8192 bytes.
            ensureRoom(block, cap, used + grow);
            memmove(block + head + grow, block + head, used - head);
            for (size_t k = 0; k < i; k++) {
                size_t off;
                memcpy(&off, slotAt(k), sizeof off);
                off += grow;
                memcpy(slotAt(k), &off, sizeof off);
            }
            head += grow;
            used += grow;
            slots = more;
        }
        int32_t len;
        if (readLen(loc, len) || len < 0 ||
            (!_onDemand && !chainHas(loc, static_cast<size_t>(len)))) {
            free(block);
            _error = kIncomplete;
            return -1;
        }
        memcpy(slotAt(i), &used, sizeof used);
        // On demand the bytes are taken as they come, so a declared length
        // gets memory only as its bytes arrive.
        size_t left = static_cast<size_t>(len);
        while (left) {
            size_t k = _onDemand && left > kFirstChunk ? kFirstChunk : left;
            // The extra byte is for the NUL that follows the last piece.
            ensureRoom(block, cap, used + k + 1);
            if (rd(loc, block + used, k)) {
                free(block);
                _error = kIncomplete;
                return -1;
            }
            used += k;
            left -= k;
        }
        // Needed for an empty string: the loop above never ran, so no byte has been reserved for
        // its NUL.
        ensureRoom(block, cap, used + 1);
        block[used++] = 0;
    }
    if (used < cap) {
        // Shrinking is optional: if realloc fails, the old block is still valid and is kept.
        // Addresses are formed only afterwards, because realloc may move the block.
        char* q = static_cast<char*>(realloc(block, used));
        if (q) block = q;
    }
    char** arr = reinterpret_cast<char**>(block);
    for (size_t i = 0; i < static_cast<size_t>(count); i++) {
        size_t off;
        memcpy(&off, slotAt(i), sizeof off);
        arr[i] = block + off;
    }
    // A null pointer closes the table, so an empty array is a table holding just that. Table and
    // text share one allocation, so the caller must not free the strings one by one.
    arr[count] = nullptr;
    strings = arr;
    return 0;
}

// --- object indexes

int MessageBase::pushIndex(_BufferLocation* container) {
    // At most kMaxDepth frames can be open. A null container marks an object frame, which is read
    // by field number; otherwise plain reads go to the given location.
    if (_indexes.size() >= static_cast<size_t>(kMaxDepth)) {
        _error = kBadType;
        return -1;
    }
    _ObjectIndex* idx = &_indexes.items()[_indexes._size++];
    // The frame's entries start at the next free slot, as on a stack. _mark and _markChunk keep
    // this point apart from _first, because spillEntries may move the entries to another chunk.
    idx->_first = idx->_end = idx->_cursor = _entryNext;
    idx->_markChunk = _entryChunk;
    idx->_mark = _entryNext;
    idx->_header = _BufferLocation();
    idx->_after = _BufferLocation();
    idx->_container = container;
    idx->_headerHeld = false;
    idx->_seen[0] = idx->_seen[1] = idx->_seen[2] = idx->_seen[3] = 0;
    _top = idx;
    return 0;
}

// Drops the innermost frame and sets the entry storage back to where it stood before the push, so
// entry pointers obtained from that frame must no longer be used. _entryChunk counts allocated
// chunks from 1; 0 stands for the inline entries.
void MessageBase::popIndex() {
    _ObjectIndex& top = _indexes.back();
    _entryChunk = top._markChunk;
    _entryNext = top._mark;
    _entryLimit = _entryChunk == 0 ? inlineEntries() + kInlineEntries
                                   : _entryChunks[_entryChunk - 1]._items +
                                         _entryChunks[_entryChunk - 1]._capacity;
    // Fetched before pop_back, while the frame still exists; the reference itself is dropped last.
    _Buffer* header = top._header._bs;
    _indexes.pop_back();
    _top = _indexes.empty() ? nullptr : &_indexes.back();
    // With no frame open, no chunk holds live entries. The first chunk is kept and can be reused
    // by the next large object.
    if (!_top && _entryChunkCount > 1) releaseEntryChunks();
    if (header) dropRef(header);
}

// Frees the items of the chunks after the first, while the array of chunk records stays for the
// next spill. It may run only when no frame has entries in the freed chunks.
void MessageBase::releaseEntryChunks() {
    for (size_t k = 1; k < _entryChunkCount; k++) free(_entryChunks[k]._items);
    _entryChunkCount = _entryChunkCount ? 1 : 0;
}

void MessageBase::popIndexesTo(size_t depth) {
    while (_indexes.size() > depth) popIndex();
}

// Closes the innermost frame, such as one opened by indexObjectForRead; with none open it does
// nothing.
void MessageBase::freeIndexObject() {
    if (!_indexes.empty()) popIndex();
}

// Called when the current storage is full. The innermost frame's entries move together to the next
// chunk, since lookupField walks a frame as one contiguous run, and the outer frames' entries stay
// where they are. With 20 entries room for 64 is made, with 40 room for 80.
bool MessageBase::spillEntries(_ObjectIndex& top) {
    size_t have = static_cast<size_t>(_entryNext - top._first);
    size_t need = have * 2 > 64 ? have * 2 : 64;
    size_t k = _entryChunk + 1;
    if (k > kMaxEntryChunks) return false;
    if (_entryChunkCount < k) {
        // True for zero and for powers of two: at 0, 1, 2 and 4 records the array gets room for 1,
        // 2, 4 and 8, while at 3 there is still a free record.
        if ((_entryChunkCount & (_entryChunkCount - 1)) == 0) {
            // Room for the records doubles at each power of two.
            size_t room = _entryChunkCount ? _entryChunkCount * 2 : 1;
            void* q = realloc(_entryChunks, room * sizeof(_EntryChunk));
            if (!q) abort();
            _entryChunks = static_cast<_EntryChunk*>(q);
        }
        _entryChunks[_entryChunkCount++] = _EntryChunk{nullptr, 0};
    }
    // Chunks past the current one hold no live entries: a small one is replaced.
    _EntryChunk& c = _entryChunks[k - 1];
    if (c._capacity < need) {
        free(c._items);
        c._items = static_cast<_FieldEntry*>(allocOrDie(need * sizeof(_FieldEntry)));
        c._capacity = need;
    }
    if (have) memcpy(static_cast<void*>(c._items), top._first, have * sizeof(_FieldEntry));
    top._first = top._cursor = c._items;
    _entryChunk = k;
    _entryNext = c._items + have;
    _entryLimit = c._items + c._capacity;
    return true;
}

// Readers usually ask for the fields in the order they were written, so a
// lookup starts after the previous hit. Numbers are unique within an index.
inline MessageBase::_FieldEntry* MessageBase::lookupField(int field) {
    // Only an object frame can be searched: with no frame open, or directly inside a container
    // translator, the field counts as missing.
    _ObjectIndex* top = _top;
    if (!top || top->_container) return nullptr;
    int f = field & 0xFF;
    // One bit per number answers for absent fields without a scan: field 70 is bit 6 of word 1.
    if (!(top->_seen[f >> 6] & (1ull << (f & 63)))) return nullptr;
    for (_FieldEntry* e = top->_cursor; e < top->_end; e++)
        if (e->_field == f) {
            top->_cursor = e + 1;
            return e;
        }
    // Wraps round to the entries before the cursor. If fields 1, 2 and 3 are stored and 3 was just
    // read, a request for 1 finds nothing in the first scan and is met here at once.
    for (_FieldEntry* e = top->_first; e < top->_cursor; e++)
        if (e->_field == f) {
            top->_cursor = e + 1;
            return e;
        }
    return nullptr;
}

MessageBase::_BufferLocation* MessageBase::findField(int field) {
    _FieldEntry* e = lookupField(field);
    if (!e) {
        _error = kMissingField;
        return nullptr;
    }
    // This is the entry's own location, not a copy: reading through it moves the place where the
    // next read of the same field starts. It can be used only while the frame is open.
    return &e->_loc;
}

// Indexes the object at `loc` in one pass: each field's position is recorded
// while its value is skipped, so fields are later read in place by number.
int MessageBase::indexAt(_BufferLocation* loc, int* id) {
    // Returns 0 with a new frame that has to be popped later, kNullObjectResult with no frame and
    // the tag consumed, or -1 with _error set and no new frame left. After 0 the location stands
    // behind the whole object.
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
    // The object's start is held before the id is read: reading it may leave
    // the buffer, which an on-demand transport would then release.
    _BufferLocation header = *loc;
    // The header is to point at the object's tag. A held tag did not come from this offset, so
    // there is nothing to step back over, and _headerHeld records that the tag must be supplied
    // separately.
    if (!held) header._off--;
    if (header._bs) refBuffer(header._bs);
    unsigned char idb[4];
    if (rd(loc, idb, 4)) {
        if (header._bs) dropRef(header._bs);
        _error = kIncomplete;
        return -1;
    }
    int got = static_cast<int>(get32(idb));
    if (id) {
        // A wanted id of 0 accepts any object and receives the id found; any other value must
        // match.
        if (*id != 0 && *id != got) {
            if (header._bs) dropRef(header._bs);
            _error = kBadType;
            return -1;
        }
        *id = got;
    }
    if (pushIndex(nullptr)) {
        if (header._bs) dropRef(header._bs);
        return -1;
    }
    _ObjectIndex& top = *_top;
    top._header = header;  // the index takes over the reference
    top._headerHeld = held;
    const int depth = static_cast<int>(_indexes.size());
    for (;;) {
        // Fields that lie whole in the current buffer are indexed in place.
        if (!_hasHeld && loc->_bs) {
            _Buffer* b = loc->_bs;
            const unsigned char* data = reinterpret_cast<const unsigned char*>(b->_data);
            const unsigned char* p = data + loc->_off;
            const unsigned char* end = data + b->_used;
            _FieldEntry* out = _entryNext;
            while (end - p >= 2 && *p == kField) {
                // p moves on only past a field that is whole, so after a break the location is
                // left at the start of the unfinished field and the byte-wise code below takes
                // over from there.
                const unsigned char* after = skipFast(p + 2, end, depth);
                if (!after) break;
                int f = p[1];
                uint64_t& seen = top._seen[f >> 6];
                const uint64_t bit = 1ull << (f & 63);
                // The first occurrence of a number wins: a repeated field is skipped without an
                // entry, which keeps the numbers unique for lookupField.
                if (!(seen & bit)) {
                    if (out == _entryLimit) {
                        // spillEntries counts the entries up to _entryNext, so the local position
                        // must be written back first. If it fails, this field is still unread, and
                        // the code below tries again and reports the error.
                        _entryNext = out;
                        if (!spillEntries(top)) break;
                        out = _entryNext;
                    }
                    seen |= bit;
                    out->_field = f;
                    out->_loc._bs = b;
                    // The position of the value's tag, two bytes after the field marker, which is
                    // where the typed readers begin.
                    out->_loc._off = static_cast<size_t>(p + 2 - data);
                    out++;
                }
                p = after;
            }
            _entryNext = out;
            loc->_off = static_cast<size_t>(p - data);
        }
        unsigned char c;
        bool h;
        // Running out here means that the object never reached its trailer, which is a failure
        // even if the fields seen so far were whole.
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
            uint64_t& seen = top._seen[f >> 6];
            const uint64_t bit = 1ull << (f & 63);
            if (!(seen & bit)) {
                if (_entryNext == _entryLimit && !spillEntries(top)) {
                    popIndex();
                    _error = kBadType;
                    return -1;
                }
                seen |= bit;
                _FieldEntry* e = _entryNext++;
                e->_field = f;
                // Copied before the value is skipped, while loc still points at its tag.
                e->_loc = *loc;
            }
            if (skipLoc(loc, depth)) {
                popIndex();
                return -1;
            }
        } else if (c == kObjectEnd) {
            top._end = _entryNext;
            // Together with _header this bounds the object's bytes, which copyIndexedObject relies
            // on.
            top._after = *loc;
            return 0;
        } else {
            // Stricter than the skipping code, which passes over unexpected bytes between fields.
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
    // The mark must be taken before indexAt moves the location. A null object is settled as a
    // success, and the caller must tell it apart by the result, since no frame was opened for it.
    _ReadMark mark = markLoc(loc);
    int r = indexAt(loc, id);
    if (settleLoc(loc, mark, r != 0 && r != kNullObjectResult)) return -1;
    return r;
}

namespace {

// skipFast for the values that hold others (and for bad tags).
const unsigned char* skipNested(const unsigned char* p, const unsigned char* end, int depth) {
    // Steps over the tag, then follows the payload. Each level adds one to depth, which bounds the
    // recursion through skipFast; a value nested too deep gives null here and gets its error from
    // skipLoc.
    switch (*p++) {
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
                // Elements have no marker in front of them, so the byte is only looked at:
                // anything but the trailer is taken as the tag of the next value.
                if (*p == kContainerEnd) return p + 1;
                p = skipFast(p, end, depth + 1);
                if (!p) return nullptr;
            }
        case kStringArray: {
            if (end - p < 4) return nullptr;
            int32_t count = static_cast<int32_t>(get32(p));
            p += 4;
            if (count < 0) return nullptr;
            // The count needs no check in advance: each round requires 4 bytes, so a false count
            // ends with null as soon as the buffer does.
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
    // This attempt changes nothing unless it succeeds. Nested values come back through here, so
    // when an object spans buffers, the values inside it that lie whole in one buffer still take
    // the short way.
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
            skipFixed(loc, 1);
            return 0;
        case kInt32:
        case kFloat:
            skipFixed(loc, 4);
            return 0;
        case kInt64:
        case kDouble:
            skipFixed(loc, 8);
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
            // Nesting in the data drives this recursion, so its depth is capped. Callers start
            // from the number of open frames, which count towards the same limit.
            if (depth >= kMaxDepth) {
                _error = kBadType;
                return -1;
            }
            skipFixed(loc, 4);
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
            skipFixed(loc, 4);
            for (;;) {
                unsigned char c;
                // Peeked, not read, because a byte other than the trailer must still be there for
                // skipLoc as the value's tag.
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
            // No length can be derived for an unknown tag, so skipping cannot go on. The tag
            // itself stays consumed.
            log(0, "Error: Missing type descriptor in message: %d", tag);
            _error = kMissingType;
            return -1;
    }
}

int MessageBase::skipLocObject(_BufferLocation* location) {
    if (_error || !location) return -1;
    return skipLoc(location, static_cast<int>(_indexes.size()));
}

int MessageBase::skipObject() {
    if (_error) return -1;
    _BufferLocation* loc = currentLoc();
    if (!loc) return -1;
    _ReadMark mark = markLoc(loc);
    return settleLoc(loc, mark, skipLoc(loc, static_cast<int>(_indexes.size())) != 0);
}

int MessageBase::skipToCmd() {
    // Clearing the error first lets reading resume after a failed read. The values on the way are
    // dropped, and the command tag is only peeked, so readCmd can take it next; skipLoc would
    // reject that tag as unknown.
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
    // Inside an object translator there is no sequence to look into.
    if (_top && !_top->_container) return false;
    _BufferLocation* loc = getLocation();
    return loc && hasNext(loc);
}

bool MessageBase::hasNext(_BufferLocation* location) {
    // False at a container's trailer and at the end of the data alike, so a loop over elements
    // ends either way and has to read the trailer to tell the two apart.
    unsigned char c;
    if (!location || peekByte(location, c)) return false;
    return c != kContainerEnd;
}

// Opens a container without a translator or an index frame, to be closed with
// readContainerTrailer. The id is handed out unchecked, and a value of another type has its tag
// given back and is reported as kEndOfData.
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
    // Three outcomes: 0 for the trailer, 1 for some other byte, which stays consumed and sets no
    // error, and -1 when nothing could be read.
    return c == kContainerEnd ? 0 : 1;
}

// --- readers

int MessageBase::readPlainFixed(unsigned char tag, void* out, size_t n) {
    // Common path of the sequential readers for fixed-size values. The mark is taken before the
    // tag is read and settled after the payload, so it covers the whole value.
    if (_error) return -1;
    _BufferLocation* loc = currentLoc();
    if (!loc) return -1;
    _ReadMark mark = markLoc(loc);
    return settleLoc(loc, mark, readFixedAt(loc, tag, out, n, kEndOfData) != 0);
}

int MessageBase::readBool(bool& value) {
    unsigned char b;
    if (readPlainFixed(kBool, &b, 1)) return -1;
    // Only 1 is true; any other byte counts as false.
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
    // Moves the bit pattern into the float unchanged; a plain assignment would convert the
    // integer's numeric value instead.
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
    _ReadMark mark = markLoc(loc);
    // With no buffer and size 0, any text lands in a new block that the caller owns. A null string
    // is a success with text still null, so callers must test both the result and the pointer.
    return settleLoc(loc, mark, readStringAt(loc, nullptr, 0, text, kEndOfData) != 0);
}

int MessageBase::readBytes(size_t& length, char*& bytes) {
    bytes = nullptr;
    if (_error) return -1;
    _BufferLocation* loc = currentLoc();
    if (!loc) return -1;
    _ReadMark mark = markLoc(loc);
    return settleLoc(loc, mark, readBytesAt(loc, length, bytes) != 0);
}

// Both forms report a missing tag as the end of data.
int MessageBase::readBytesAt(_BufferLocation* loc, size_t& length, char*& bytes) {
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
    // length is set only on success, and the block has no closing NUL.
    bytes = p;
    length = static_cast<size_t>(len);
    return 0;
}

int MessageBase::readStringArray(char**& strings) {
    strings = nullptr;
    if (_error) return -1;
    _BufferLocation* loc = currentLoc();
    if (!loc) return -1;
    _ReadMark mark = markLoc(loc);
    return settleLoc(loc, mark, readStringArrayAt(loc, strings, kEndOfData) != 0);
}

int MessageBase::readStringArrayAt(_BufferLocation* loc, char**& strings, int noTag) {
    unsigned char t;
    bool held;
    if (readTag(loc, t, held)) {
        _error = noTag;
        return -1;
    }
    // A null array is sent as kNullString; strings then keeps the null that the callers stored
    // before the call.
    if (t == kNullString) return 0;
    if (t != kStringArray) {
        unreadTag(loc, t, held);
        _error = kBadType;
        return -1;
    }
    return readStrings(loc, strings);
}

int MessageBase::callReadXlator(ObjectXlator fn, int id, Translatable** object, bool logFailure) {
    // Expects the object's frame on top of the stack. The depth is noted before the translator
    // runs, so popping to depth - 1 removes that frame and all above it, and pops nothing more if
    // the translator has already closed its own.
    size_t depth = _indexes.size();
    Translatable* obj = nullptr;
    int r = fn(this, &obj, 2);
    // The translator's own index, and any it left behind, end here.
    popIndexesTo(depth - 1);
    if (r != 0) {
        if (logFailure) log(0, "Warning: object translator failed for ObjectId: %d", id);
        if (object) *object = nullptr;
        // This is the translator's own code, which need not be -1, so callers should test for
        // non-zero.
        return r;
    }
    if (object) *object = obj;
    return 0;
}

int MessageBase::readObject(int id, Translatable** object) {
    if (object) *object = nullptr;
    if (_error) return -1;
    // The translator is looked up before anything is read, so an id without one consumes nothing.
    ObjectXlator fn = xlatorFor(id);
    if (!fn) {
        _error = kNoXlator;
        return -1;
    }
    _BufferLocation* loc = currentLoc();
    if (!loc) return -1;
    int expect = id;
    _ReadMark mark = markLoc(loc);
    int r = indexAt(loc, &expect);
    // The object's start is held by its index from here on.
    if (settleLoc(loc, mark, r != 0 && r != kNullObjectResult)) return -1;
    if (r == kNullObjectResult) return 0;
    // Indexing has already moved loc past the whole object, so the next value is found correctly
    // whatever the translator reads or leaves unread.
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
    ObjectXlator fn = xlatorFor(id);
    if (!fn) {
        _error = kNoXlator;
        return -1;
    }
    int expect = id;
    // Starts from the entry's location, so the sequential read position plays no part and no mark
    // is taken.
    int r = indexAt(&e->_loc, &expect);
    if (r == kNullObjectResult) return 0;
    if (r) return -1;
    return callReadXlator(fn, id, object, false);
}

int MessageBase::readContainerAt(_BufferLocation* loc, int id, Translatable** object,
                                 bool fieldForm) {
    ObjectXlator fn = xlatorFor(id);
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
    // Passing loc makes plain reads inside the translator continue at the container's first
    // element and advance this very location.
    if (pushIndex(loc)) return -1;
    size_t depth = _indexes.size();
    Translatable* obj = nullptr;
    int r = fn(this, &obj, 2);
    popIndexesTo(depth - 1);
    if (r != 0 && !fieldForm) log(0, "Warning: container translator failed for ObjectId: %d", id);
    // Stored even when the translator failed, unlike in callReadXlator, so a caller may find an
    // object next to an error result.
    if (object) *object = obj;
    unsigned char c;
    if (readTag(loc, c, held)) {
        _error = fieldForm ? kEndOfData : kIncomplete;
        return -1;
    }
    // The translator has to read every element: if it stops early, the tag of the next element is
    // found here and gives kBadType. The plain form gives that byte back, the field form does not.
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
    if (!xlatorFor(id)) {
        _error = kNoXlator;
        return -1;
    }
    _BufferLocation* loc = currentLoc();
    if (!loc) return -1;
    _ReadMark mark = markLoc(loc);
    return settleLoc(loc, mark, readContainerAt(loc, id, object, false) != 0);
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

// The byte-wise read of a fixed-size field value, for what the fast path leaves.
int MessageBase::readFixedAt(_BufferLocation* loc, unsigned char tag, void* out, size_t n,
                             int noTag) {
    // noTag is the error for a value that is missing altogether: the sequential readers pass
    // kEndOfData, the field readers kMissingType.
    unsigned char t;
    bool held;
    if (readTag(loc, t, held)) {
        _error = noTag;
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

inline int MessageBase::readFixedField(int field, unsigned char tag, void* out, size_t n) {
    if (_error) return -1;
    _FieldEntry* e = lookupField(field);
    if (!e) {
        _error = kMissingField;
        return -1;
    }
    // Null also stands for a wrong tag, so it is not yet an error; readFixedAt decides.
    if (const unsigned char* p = takeInBuffer(&e->_loc, tag, n)) {
        memcpy(out, p, n);
        return 0;
    }
    return readFixedAt(&e->_loc, tag, out, n, kMissingType);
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
    if (const unsigned char* p = takeInBuffer(&e->_loc, kInt32, 4)) {
        value = static_cast<int>(get32(p));
        return 0;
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
        // The payload has its high half first, so the low 32 bits start at p + 4: 4294967301,
        // which is 2^32 + 5, gives 5.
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
    if (const unsigned char* p = takeInBuffer(&e->_loc, kInt64, 8)) {
        value = static_cast<long long>(get64(p));
        return 0;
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
        // The cast to int32_t comes before the widening so that the sign is carried over:
        // 0xFFFFFFFF becomes -1, not 4294967295.
        value = static_cast<int32_t>(get32(p));
        return 0;
    }
    unreadTag(&e->_loc, t, held);
    _error = kBadType;
    return -1;
}

int MessageBase::readStringField(int field, char*& text) {
    return readStringField(field, nullptr, 0, text);
}

int MessageBase::readStringField(int field, char* buffer, size_t size, char*& text) {
    // On success text is the caller's buffer, a new block, or null for a null string. Only a block
    // may be freed, so callers have to compare text with buffer first.
    text = nullptr;
    if (_error) return -1;
    _FieldEntry* e = lookupField(field);
    if (!e) {
        _error = kMissingField;
        return -1;
    }
    _BufferLocation* loc = &e->_loc;
    _Buffer* b = loc->_bs;
    if (!_hasHeld && b) {
        // The whole string in this buffer: copied out at once.
        size_t off = loc->_off;
        size_t avail = b->_used - off;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(b->_data) + off;
        // The tag and the length, 5 bytes together, must be present before the length is read from
        // the buffer.
        if (avail >= 5 && *p == kString) {
            int32_t len = static_cast<int32_t>(get32(p + 1));
            if (len >= 0 && avail - 5 >= static_cast<size_t>(len)) {
                size_t n = static_cast<size_t>(len);
                // Strictly less leaves room for the NUL: a buffer of 8 takes up to 7 bytes of
                // text, and 8 bytes need a block of 9.
                char* out = n < size ? buffer : static_cast<char*>(allocOrDie(n + 1));
                memcpy(out, p + 5, n);
                out[n] = 0;
                loc->_off = off + 5 + n;
                text = out;
                return 0;
            }
        }
    }
    return readStringAt(loc, buffer, size, text, kMissingType);
}

// The byte-wise read of a string field's value, for what the fast path leaves.
int MessageBase::readStringAt(_BufferLocation* loc, char* buffer, size_t size, char*& text,
                              int noTag) {
    unsigned char t;
    bool held;
    if (readTag(loc, t, held)) {
        _error = noTag;
        return -1;
    }
    if (t == kNullString) return 0;
    if (t != kString) {
        unreadTag(loc, t, held);
        _error = kBadType;
        return -1;
    }
    int32_t len;
    if (readLen(loc, len) || len < 0) {
        _error = kIncomplete;
        return -1;
    }
    _Buffer* b = loc->_bs;
    // The caller's buffer is used only when the text lies in one piece; a short string split
    // across buffers gets a block even though it would fit.
    if (static_cast<size_t>(len) < size && !_hasHeld && b &&
        b->_used - loc->_off >= static_cast<size_t>(len)) {
        memcpy(buffer, b->_data + loc->_off, static_cast<size_t>(len));
        loc->_off += static_cast<size_t>(len);
        buffer[len] = 0;
        text = buffer;
        return 0;
    }
    char* p = readBlock(loc, static_cast<size_t>(len), 1);
    if (!p) {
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
    return readBytesAt(&e->_loc, length, bytes);
}

int MessageBase::readStringArrayField(int field, char**& strings) {
    strings = nullptr;
    if (_error) return -1;
    _FieldEntry* e = lookupField(field);
    if (!e) {
        _error = kMissingField;
        return -1;
    }
    return readStringArrayAt(&e->_loc, strings, kMissingType);
}

// Copies an object out undecoded, so no translator is needed, and an expected id of 0 lets any
// object through. A field of -1 selects the object at the current position. A null object gives
// kNullObjectResult and leaves length untouched.
int MessageBase::readOpaqueObjectField(int field, int*, char** bytes, size_t* length) {
    if (bytes) *bytes = nullptr;
    if (_error) return -1;
    _BufferLocation* loc;
    if (field == -1) {
        loc = currentLoc();
        if (!loc) return -1;
        _ReadMark mark = markLoc(loc);
        int any = 0;
        int r = indexAt(loc, &any);
        if (settleLoc(loc, mark, r != 0 && r != kNullObjectResult)) return -1;
        if (r == kNullObjectResult) return kNullObjectResult;
        return copyIndexedObject(bytes, length);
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
    return copyIndexedObject(bytes, length);
}

// Copies the object of the innermost index, tag through trailer, and pops it.
int MessageBase::copyIndexedObject(char** bytes, size_t* length) {
    // Every buffer from the header on is still in the chain: the index holds the
    // header's buffer, and buffers are released in chain order only.
    const _ObjectIndex& top = _indexes.back();
    // Adds the rest of the header's buffer, any whole buffers between and the last one up to the
    // trailer; a held tag lies in no buffer and counts one more. An object from offset 10 in a
    // buffer of 100 used bytes to offset 20 in the next takes 90 + 20 = 110.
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
    // Restores the tag that was consumed as the held byte, so the copy is a complete value.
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
    // Must follow the copy: popping ends the use of top and drops the reference that holds the
    // header's buffer.
    popIndex();
    // Without bytes the copy is discarded and only its size is reported; otherwise the caller owns
    // the block.
    if (bytes)
        *bytes = out;
    else
        free(out);
    if (length) *length = size;
    return 0;
}
