#pragma once

// MessageBase is the codec of the one binary encoding the system speaks: every
// request and reply on a connection, every statistics file and every deep copy
// of a value goes through it. Every value starts with a one-byte tag; numbers are
// big-endian; lengths, counts and ids are 32-bit:
//
//   1 bool (1 byte)   2 int32   3 int64   4 float   5 double
//   6 string (len, bytes)   7 null string / null string array   8 null object
//   9 object (id, fields, 10)   11 field (number byte, one value)
//   12 container (id, values, 13)   14 bytes (len, bytes)
//   15 string array (count, then len+bytes each)   16 command (code)
//
// The layout is shared with peers and stored files and is reproduced byte for
// byte. Objects and containers are written and read by translator functions
// chosen by object id (see object/registry.h).
//
// MessageBase never touches memory or a socket: its bytes live in a chain of
// buffers that a transport (Message, FileMessage, StreamMessage) fills and
// drains through three virtual operations. Buffers are reference-counted by the
// message's own read location and by the objects being read (each holds the
// buffer of its first byte), and released from the head of the chain only, so a
// transport reading a long stream can drop what reading has left behind. Field
// entries need no reference of their own: they stand behind their object's
// start, whose buffer stays.
//
// Reading is total: any byte string yields values or a sticky error code, never
// a crash, a hang, an exception or an allocation larger than the bytes that can
// arrive. Once the sticky error is set every reader fails at once until
// recover(). Nesting of objects and containers is bounded by kMaxDepth, and an
// object's index holds one entry per field number (the first, the one a reader
// gets), so 256 at most however many fields the object repeats. A plain read
// that runs out of bytes leaves the read location where the value began, so a
// value cut by the end of what has arrived reads whole once the rest is in.
//
// A codec belongs to one thread at a time and takes no lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

class MessageBase;
class Translatable;

// The translator of one encoded type: op 1 writes the fields (or elements) of
// *object; op 2 creates a new object, reads it and stores it in *object.
// Returns 0, or -1 on failure (having freed what it created).
using ObjectXlator = int (*)(MessageBase* m, Translatable** object, int op);

class MessageBase {
  public:
    // Nesting bound for objects and containers being read or skipped.
    static constexpr int kMaxDepth = 64;

    struct _Buffer {
        char* _data;
        size_t _capacity;
        size_t _used;
        int _refs;  // the read location and object starts pointing into it
        _Buffer* _next;
    };

    // A read position. The message's own location holds a reference on its
    // buffer; field entries' locations rely on their object's start.
    struct _BufferLocation {
        _Buffer* _bs = nullptr;
        size_t _off = 0;
    };

    struct _FieldEntry {
        int _field;
        _BufferLocation _loc;  // at the field's tagged value
    };

    virtual ~MessageBase();

    // --- what the transports supply
    // Appends n bytes at the end of the message; returns the count taken.
    virtual size_t appendBytes(const void* bytes, size_t n) = 0;
    // Copies the next n bytes at `location` into `destination` (skips them when
    // it is null), delivering a pushed-back byte first. 0, or -1 when the data
    // ends first, the location and the held byte then left as they were.
    virtual int readLocBytes(_BufferLocation* location, void* destination, size_t n) = 0;
    // Holds one byte that the next readLocBytes delivers first. Returns 0.
    virtual int returnByte(unsigned char byte) = 0;

    // --- life cycle
    // Empties the codec: no buffers, no location, no index; mode 1 write, 2 read.
    void init(int mode);
    // Write mode to read mode, positioned after the 9-byte frame header.
    int switchToRead();
    void recover() { _error = 0; }
    void setError(int code) { _error = code; }
    int getError() const { return _error; }
    int getMode() const { return _mode; }
    int getType() const { return _type; }

    // --- writers (never take ownership of what they write)
    void writeBool(bool value);
    void writeInt32(int value);
    void writeInt64(long long value);
    void writeFloat(float value);
    void writeDouble(double value);
    void writeString(const char* text);  // null writes tag 7
    void writeBytes(size_t length, const char* bytes);
    void writeStringArray(char** strings);  // null-terminated; null writes tag 7
    void writeCmd(int code);
    // A null object writes tag 8. An id without translator logs, reports a failed
    // assertion and writes a null object, so the message stays decodable.
    void writeObject(int id, const Translatable* object);
    void writeObjectHeader(int id);
    void writeObjectTrailer();
    // An id without translator logs and writes nothing at all.
    void writeContainer(int id, const Translatable* object);
    void writeContainerHeader(int id);
    void writeContainerTrailer();
    // Appends an encoded object as it is (it already holds its tag and id).
    void writeOpaqueObject(int id, const char* bytes, size_t length);

    // For translators that know the whole of a small run of bytes (a plain
    // value, one attribute): they take the room once and build it in place.
    // n bytes at the end of the message for the caller to fill, or null when
    // the transport takes no bytes in place or the last buffer lacks the room;
    // the caller then hands its bytes to writeRaw, which appends them as one.
    unsigned char* reserve(size_t n) { return room(n); }
    void writeRaw(const void* bytes, size_t n) { put(bytes, n); }
    // True when `levels` more objects nested inside the one being written stay
    // within the nesting bound, past which writeObject writes a null object.
    static bool canNest(int levels);
    // The translator writeObject and readObject use for `id`.
    ObjectXlator translatorFor(int id) { return xlatorFor(id); }

    // For container translators that parse a small well-formed element
    // themselves: the bytes from the container's read location to the end of
    // its buffer, or null when none are at hand (also when a byte is held back,
    // the sticky error is set or no container is being read). takeRun moves
    // the location n of those bytes on. Anything else the translator leaves to
    // readObject, which reports exactly.
    const unsigned char* peekRun(size_t& available);
    void takeRun(size_t n) { _top->_container->_off += n; }
    // True when `levels` more objects can be read inside the current one.
    bool canIndex(int levels) const {
        return _indexes.size() + static_cast<size_t>(levels) <= static_cast<size_t>(kMaxDepth);
    }

    // Field writers: tag 11, the low 8 bits of `field`, then the value.
    void writeBoolField(int field, bool value);
    void writeInt32Field(int field, int value);
    void writeInt64Field(int field, long long value);
    void writeFloatField(int field, float value);
    void writeDoubleField(int field, double value);
    void writeStringField(int field, const char* text);
    // The same with the text's length known: `length` is strlen(text).
    void writeStringField(int field, const char* text, size_t length);
    void writeBytesField(int field, size_t length, const char* bytes);
    void writeStringArrayField(int field, char** strings);
    void writeObjectField(int field, int id, const Translatable* object);
    void writeContainerField(int field, int id, const Translatable* object);
    void writeOpaqueObjectField(int field, int id, const char* bytes, size_t length);

    // --- readers: 0, or -1 with the sticky error set. Allocated outputs belong
    // to the caller (free with the matching free function) and are null on
    // failure. Plain readers read at the current read location: the innermost
    // container being read, else the message's own location. Inside an object
    // translator there is no sequential position: plain reads fail with -14.
    int readBool(bool& value);
    int readInt32(int& value);
    int readInt64(long long& value);
    int readFloat(float& value);
    int readDouble(double& value);
    int readString(char*& text);  // tag 7 gives null and 0
    int readBytes(size_t& length, char*& bytes);
    // Tag 7 gives null and 0. The array is one block with its strings inside:
    // freeStringArray frees it whole, and a string kept past it must be copied.
    int readStringArray(char**& strings);
    int readCmd(int& code);
    // A null object gives *object null and 0. A failed translator's result is
    // returned.
    int readObject(int id, Translatable** object);
    int readContainer(int id, Translatable** object);

    // Field readers over the innermost object index; a field is read once.
    int readBoolField(int field, bool& value);
    int readInt32Field(int field, int& value);        // also takes an int64's low 32 bits
    int readInt64Field(int field, long long& value);  // also takes an int32
    int readFloatField(int field, float& value);
    int readDoubleField(int field, double& value);
    int readStringField(int field, char*& text);
    // The same, but a text that fits in `size` bytes with its NUL is read into
    // `buffer` (text == buffer) instead of a new block.
    int readStringField(int field, char* buffer, size_t size, char*& text);
    int readBytesField(int field, size_t& length, char*& bytes);
    int readStringArrayField(int field, char**& strings);
    int readObjectField(int field, int id, Translatable** object);
    int readContainerField(int field, int id, Translatable** object);
    // Copies an encoded object (field -1: the one at the current read location)
    // into a new block. -19 for a null object (sticky error untouched). *id is
    // not written: the id stays inside the bytes.
    int readOpaqueObjectField(int field, int* id, char** bytes, size_t* length);

    // --- navigation
    // True unless the next byte is a container trailer or there is none. Does not
    // consume the byte.
    bool hasNext();
    bool hasNext(_BufferLocation* location);
    int skipObject();
    // Skips one value at `location`; -1 with the sticky error when it is malformed.
    int skipLocObject(_BufferLocation* location);
    // Clears the sticky error, then skips values up to the next command.
    int skipToCmd();
    _BufferLocation* getLocation();
    // Indexes the object at `location` (null: the current read location) and
    // pushes its index. *id: expected id, or 0 to accept any and receive it.
    // 0; -19 for a null object (sticky untouched); -1 with the sticky error.
    int indexObjectForRead(_BufferLocation* location, int* id);
    void freeIndexObject();
    // The entry of `field` in the innermost object index, or null with -15.
    _BufferLocation* findField(int field);
    int readContainerHeader(_BufferLocation* location, int* id);
    // 0 for a trailer, 1 (byte consumed) for anything else.
    int readContainerTrailer(_BufferLocation* location);

    // --- releases of what readers return
    static void freeString(char* text);
    static void freeBytes(char* bytes);
    // Frees an array returned by the string-array readers or by
    // makeStringArray (null is ignored).
    static void freeStringArray(char** strings);
    // A copy of a null-terminated list of texts in the readers' layout (one
    // block), for records that own a string array; null gives null.
    static char** makeStringArray(const char* const* strings);
    static void freeOpaqueObjectBuffer(char* bytes);
    static char* dupOpaqueObjectBuffer(const char* bytes, size_t length);

    // --- translator registry (object/registry.cc). Newest registration wins; a
    // null translator hides older ones. Filled at start-up, before messages flow.
    static void registerObjectXlator(int id, ObjectXlator fn);
    static ObjectXlator findXlatorFn(int id);
    static void unregisterAll();
    // Id 7 always takes the principal translator, whatever the registry holds.
    // The identity layer installs it when it is linked in.
    static void setPrincipalXlator(ObjectXlator fn) {
        _principalXlator = fn;
        _registryGen.fetch_add(1, std::memory_order_release);
    }

    struct _XlatorEntry {
        int _id;
        ObjectXlator _fn;
        _XlatorEntry* _next;
    };
    static _XlatorEntry* _xlators;  // newest first

    // Live codecs in the process: init raises it, the destructor lowers it.
    // Codecs are made and freed in great numbers, often on other threads than
    // each other, so each thread keeps its own part (no shared line written
    // twice per message) and a read adds the parts up.
    class LiveCount {
      public:
        int load() const;
        operator int() const { return load(); }
        void add(int delta) {
            std::atomic<long>* part = t_part;
            if (__builtin_expect(part != nullptr, 1)) {
                part->store(part->load(std::memory_order_relaxed) + delta,
                            std::memory_order_relaxed);
                return;
            }
            addSlow(delta);
        }
        // Parts made so far: as many as threads ever counted at once.
        int parts() const;
        // The calling thread's part while it holds one; the count itself sets
        // and clears it.
        static inline thread_local constinit std::atomic<long>* t_part = nullptr;

      private:
        // Takes a part for the thread first, or counts without one once the
        // thread's part is gone (its thread-local teardown).
        void addSlow(int delta);
    };
    static LiveCount _n_messages;

    // The frame-assembly state that Message::read fills while a frame arrives.
    int _lenBytes = 0;
    unsigned char _lenRaw[4] = {};
    int _typeBytes = 0;
    unsigned char _typeRaw[4] = {};
    int _type = -1;
    int _payloadLength = -1;
    int _received = 0;

    _Buffer* _firstBuffer = nullptr;
    _Buffer* _lastBuffer = nullptr;

  protected:
    MessageBase() = default;
    // A fresh codec in `mode`, as init(mode) leaves one: the members' own
    // initialisers already give the empty state, so nothing is undone.
    explicit MessageBase(int mode) : _mode(mode), _counted(true) { _n_messages.add(1); }
    MessageBase(const MessageBase&) = delete;
    MessageBase& operator=(const MessageBase&) = delete;

    // A buffer of `capacity` bytes (header and bytes in one block), linked at the
    // end of the chain. It is the transport's inline store when that is free
    // and large enough.
    _Buffer* addBuffer(size_t capacity);
    // A transport may lend the codec `capacity` bytes inside itself, from which
    // the first buffers are carved, so that a small message costs no
    // allocation. `store` must be aligned for _Buffer and live as long as the
    // codec.
    void lendInlineStore(void* store, size_t capacity) {
        _inlineStore = store;
        _inlineCapacity = capacity;
    }

    // The growth of a chain in memory (Message): in read mode a buffer of exactly
    // n bytes; in write mode twice the last buffer's capacity (256 for the
    // first, 0 when the chain is empty and n is 0), at most 32768, never less
    // than n + 9. A write message's first buffer begins with the 9-byte frame
    // header of its type. Returns the new last buffer.
    _Buffer* growChain(size_t n);
    // The bodies of growChain and addBuffer, inlined where chains grow.
    _Buffer* growLink(size_t n);
    _Buffer* linkBuffer(size_t capacity);

    // The shared read behind every transport's readLocBytes: delivers a held byte,
    // then walks the chain, asking fill() for more at the end of the data.
    int readChain(_BufferLocation* location, unsigned char* destination, size_t n);
    // Transports that receive on demand make more bytes available after the end
    // of `location`'s buffer (into it or a new buffer behind it): > 0 when bytes
    // were added, else the data has ended. The default has nothing to add.
    virtual int fill(_BufferLocation* location);
    void holdByte(unsigned char byte) {
        _held = byte;
        _hasHeld = true;
    }

    void refBuffer(_Buffer* b) { b->_refs++; }
    // Frees a buffer taken out of the chain (or gives the inline store back).
    void releaseBuffer(_Buffer* b);
    // Drops a reference; with `release`, frees the head of the chain while its
    // buffers are unreferenced (never the last buffer, to which appends go).
    void unrefBuffer(_Buffer* b, bool release);

    int _mode = 1;
    int _error = 0;
    // Set by transports whose source delivers on demand: buffers behind the
    // locations are released as reading moves on, a location stays put at the
    // end of the data, and the length of what can still arrive is unknown.
    bool _onDemand = false;
    // Set by Message: appends may be copied straight into the last buffer.
    bool _directAppend = false;
    // The last buffer while appends may be copied straight into it, else null.
    _Buffer* _roomBuffer = nullptr;
    // Set by Message, whose appends are exactly growChain's: the codec grows
    // the chain itself instead of calling appendBytes.
    bool _chainGrowth = false;
    void* _inlineStore = nullptr;
    size_t _inlineCapacity = 0;
    size_t _inlineUsed = 0;  // carved so far
    int _inlineLive = 0;     // buffers of the store still in the chain
    int _heapLive = 0;       // buffers of the heap still in the chain

  private:
    // Writes runs of fields with the position of the last buffer in hand.
    friend class FieldRun;
    // Where the last buffer stood when an open run took its room; null while
    // no run holds it.
    unsigned char* _runMark = nullptr;
    // A run found the message written while it was open: the message fails.
    void runMisused();

    // Short values go out as one append: header and bytes together.
    static constexpr size_t kShortValue = 120;

    struct _ObjectIndex {
        _FieldEntry* _first;  // entries of this index, contiguous: [_first, _end)
        _FieldEntry* _end;
        _FieldEntry* _cursor;  // where the next field lookup starts
        // Where the entry store stood before this index: restored when it is popped.
        size_t _markChunk;
        _FieldEntry* _mark;
        _BufferLocation _header;  // the object's first byte; holds a reference
        _BufferLocation _after;
        _BufferLocation* _container;  // for a container index: where elements are read
        bool _headerHeld;             // the tag came from a held byte, not from _header
        // Field numbers entered so far. The first field of a number is the one
        // read, so a repeated number gets no entry: an index holds 256 at most.
        uint64_t _seen[4];
    };

    _BufferLocation* currentLoc();
    bool startReadLoc();
    int pushIndex(_BufferLocation* container);
    void popIndex();
    void popIndexesTo(size_t depth);
    _FieldEntry* lookupField(int field);
    _FieldEntry* inlineEntries() { return reinterpret_cast<_FieldEntry*>(_inlineEntries); }
    // Moves the entries of the index being built to a chunk with room for more.
    // False when the chunks are used up (which the bound on entries precludes).
    bool spillEntries(_ObjectIndex& top);
    // Frees the chunks an object of many fields needed, once no index is left.
    void releaseEntryChunks();
    void dropRef(_Buffer* b) {
        if (b->_refs > 1)
            b->_refs--;
        else
            unrefBuffer(b, true);
    }

    // A read of one value at the current read location that runs out of bytes
    // leaves it where the value began: a value cut by the end of what has
    // arrived so far is read whole once the rest is in. Any other failure
    // leaves it where the read stopped. The mark holds the start's buffer.
    struct _ReadMark {
        _BufferLocation _loc;
        unsigned char _held;
        bool _hasHeld;
    };
    _ReadMark markLoc(_BufferLocation* loc);
    // Returns -1 when `failed` (the location back at the mark), else 0.
    int settleLoc(_BufferLocation* loc, const _ReadMark& mark, bool failed);

    // Byte-level helpers with a fast path inside the current buffer.
    int rd(_BufferLocation* loc, void* dst, size_t n);
    // Skips n bytes of a fixed-size payload. One cut by the end of the data is
    // not reported, but the bytes that did arrive are taken, so the read after
    // it fails instead of taking payload bytes for tags.
    void skipFixed(_BufferLocation* loc, size_t n);
    int readTag(_BufferLocation* loc, unsigned char& tag, bool& fromHeld);
    void unreadTag(_BufferLocation* loc, unsigned char tag, bool fromHeld);
    int peekByte(_BufferLocation* loc, unsigned char& byte);
    int readLen(_BufferLocation* loc, int32_t& value);
    const unsigned char* takeInBuffer(_BufferLocation* loc, unsigned char tag, size_t n);
    bool chainHas(const _BufferLocation* loc, size_t n) const;
    char* readBlock(_BufferLocation* loc, size_t length, size_t extra);
    int readStrings(_BufferLocation* loc, char**& strings);
    void put(const void* bytes, size_t n);
    // Room for n more bytes at the end of the last buffer, taken, or null when
    // the transport must append. Values are built in place there: built on the
    // stack and copied, their bytes would be read back before the stores had
    // left the store buffer.
    unsigned char* room(size_t n) {
        _Buffer* b = _roomBuffer;
        if (!b || b->_capacity - b->_used < n) return nullptr;
        size_t used = b->_used;
        b->_used = used + n;
        unsigned char* p = reinterpret_cast<unsigned char*>(b->_data) + used;
        // A buffer's bytes are never null: callers' tests of the result fold away.
        if (p == nullptr) __builtin_unreachable();
        return p;
    }
    // Unaligned word stores into a buffer's bytes (little-endian hosts).
    typedef unsigned int StoreWord32 __attribute__((aligned(1)));
    typedef unsigned long long StoreWord64 __attribute__((aligned(1)));
    // A fixed field built at `q`: a word for its three head bytes, then the
    // value over its fourth. Word types cannot alias the chain's sizes, so a
    // translator's run of fields keeps the buffer's position in registers.
    [[gnu::always_inline]] static void storeFixed(unsigned char* q, int field, unsigned char tag,
                                                  uint64_t value, size_t n) {
        uint32_t head = 11u | (static_cast<uint32_t>(static_cast<unsigned char>(field)) << 8) |
                        (static_cast<uint32_t>(tag) << 16);
        if (n == 8) {
            *reinterpret_cast<StoreWord32*>(q) = head;
            *reinterpret_cast<StoreWord64*>(q + 3) = __builtin_bswap64(value);
        } else if (n == 4) {
            *reinterpret_cast<StoreWord32*>(q) = head;
            *reinterpret_cast<StoreWord32*>(q + 3) = __builtin_bswap32(static_cast<uint32_t>(value));
        } else {
            *reinterpret_cast<StoreWord32*>(q) = head | (static_cast<uint32_t>(value & 0xff) << 24);
        }
    }
    // A string field's head and length at `q`; its `len` bytes go at q + 7.
    [[gnu::always_inline]] static void storeStringHead(unsigned char* q, int field, size_t len) {
        *reinterpret_cast<StoreWord32*>(q) =
            0x06000bu | (static_cast<uint32_t>(static_cast<unsigned char>(field)) << 8);
        *reinterpret_cast<StoreWord32*>(q + 3) = __builtin_bswap32(static_cast<uint32_t>(len));
    }
    // room(n) after the chain grew for n bytes, as an append of n would grow
    // it; null when the transport appends by itself.
    unsigned char* growRoom(size_t n);
    // growRoom when the new buffer comes from the heap, or in read mode.
    unsigned char* growRoomOut(size_t n);
    // A field of tag `tag` and `n` payload bytes (big-endian `value`), built in
    // place when there is room, else through the transport.
    void fixedField(int field, unsigned char tag, uint64_t value, size_t n) {
        unsigned char* q = room(3 + n);
        if (__builtin_expect(q != nullptr, 1)) {
            storeFixed(q, field, tag, value, n);
            return;
        }
        fixedFieldSlow(field, tag, value, n);
    }
    // fixedField when the field does not go straight into the buffer.
    void fixedFieldSlow(int field, unsigned char tag, uint64_t value, size_t n);
    void fieldHeader(int field);
    // writeStringField when the field does not go straight into the buffer;
    // `len` is the text's length (0 for a null text).
    void writeStringFieldSlow(int field, const char* text, size_t len);

    int skipLoc(_BufferLocation* loc, int depth);
    int indexAt(_BufferLocation* loc, int* id);
    int readFixedField(int field, unsigned char tag, void* out, size_t n);
    // The value readers at one location, shared by the plain and field forms;
    // `noTag` is the status when no tag can be read, which differs by form.
    int readFixedAt(_BufferLocation* loc, unsigned char tag, void* out, size_t n, int noTag);
    int readPlainFixed(unsigned char tag, void* out, size_t n);
    int readStringAt(_BufferLocation* loc, char* buffer, size_t size, char*& text, int noTag);
    int readBytesAt(_BufferLocation* loc, size_t& length, char*& bytes);
    int readStringArrayAt(_BufferLocation* loc, char**& strings, int noTag);
    int readContainerAt(_BufferLocation* loc, int id, Translatable** object, bool fieldForm);
    int copyIndexedObject(char** bytes, size_t* length);
    int callReadXlator(ObjectXlator fn, int id, Translatable** object, bool logFailure);

    static ObjectXlator _principalXlator;

    // The translators this thread met last: its messages ask for the same one
    // or two ids again and again, and a message is often made for one object.
    // Valid while the registry is as it was (every registration moves its
    // generation on).
    static std::atomic<unsigned> _registryGen;
    struct _XlatorCache {
        int id;
        ObjectXlator fn;
        bool used;
    };
    struct _XlatorMemo {
        _XlatorCache entries[2];
        unsigned gen;
        // Nesting of writes, so a structure that holds itself cannot recurse
        // without end. Kept here, where writeObject already looks.
        int writeDepth;
    };
    static inline thread_local constinit _XlatorMemo t_xlMemo{};
    static ObjectXlator xlatorFor(int id) {
        _XlatorMemo& memo = t_xlMemo;
        unsigned gen = _registryGen.load(std::memory_order_acquire);
        if (gen != memo.gen) {
            memo.gen = gen;
            memo.entries[0].used = memo.entries[1].used = false;
        } else {
            if (memo.entries[0].used && memo.entries[0].id == id) return memo.entries[0].fn;
            if (memo.entries[1].used && memo.entries[1].id == id) return memo.entries[1].fn;
        }
        ObjectXlator fn = findXlatorFn(id);
        memo.entries[1] = memo.entries[0];
        memo.entries[0] = _XlatorCache{id, fn, true};
        return fn;
    }

    _BufferLocation _readLoc;
    bool _readStarted = false;
    unsigned char _held = 0;
    bool _hasHeld = false;
    bool _counted = false;

    // The index stack and the field entries live inside the codec (no allocation
    // per message). Entries form a stack of chunks: the first one inline, later
    // ones allocated when an object has more fields than fit. An index's entries
    // are contiguous; while an object is indexed its entries may move to a larger
    // chunk, but once indexed they stay put, since their locations are handed out.
    // An index holds at most 256 entries, and spills at most four times (to 64,
    // 128, 256 and 512 entries), so the chunks stay few and small; those past
    // the first allocated one are freed when the last index is popped.
    template <typename T, size_t N>
    struct InlineStack {
        alignas(T) unsigned char _store[N * sizeof(T)];
        size_t _size = 0;
        T* items() { return reinterpret_cast<T*>(_store); }
        bool empty() const { return _size == 0; }
        size_t size() const { return _size; }
        T& back() { return items()[_size - 1]; }
        void push_back(const T& item) { new (&items()[_size++]) T(item); }
        void pop_back() { _size--; }
    };
    static constexpr size_t kInlineEntries = 32;
    struct _EntryChunk {
        _FieldEntry* _items;  // malloc'd
        size_t _capacity;
    };
    static constexpr size_t kMaxEntryChunks = 4 * kMaxDepth + 1;

    InlineStack<_ObjectIndex, kMaxDepth> _indexes;
    _ObjectIndex* _top = nullptr;  // innermost index, or null
    alignas(_FieldEntry) unsigned char _inlineEntries[kInlineEntries * sizeof(_FieldEntry)];
    _EntryChunk* _entryChunks = nullptr;  // chunks 1 and up, malloc'd
    size_t _entryChunkCount = 0;
    size_t _entryChunk = 0;  // the chunk new entries go to
    _FieldEntry* _entryNext = inlineEntries();
    _FieldEntry* _entryLimit = inlineEntries() + kInlineEntries;
};

// The commonest writers, inline so that a translator's fields go straight
// into the buffer. The bytes are those of the table above: tag 11, the field
// number's low 8 bits, the value's tag, the big-endian payload.
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the inline field writers assume a little-endian host"
#endif

inline void MessageBase::writeBoolField(int field, bool value) {
    fixedField(field, 1, value ? 1 : 0, 1);
}

inline void MessageBase::writeInt32Field(int field, int value) {
    fixedField(field, 2, static_cast<uint32_t>(value), 4);
}

inline void MessageBase::writeInt64Field(int field, long long value) {
    fixedField(field, 3, static_cast<uint64_t>(value), 8);
}

inline void MessageBase::writeDoubleField(int field, double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    fixedField(field, 5, bits, 8);
}

inline void MessageBase::fieldHeader(int field) {
    unsigned char* q = room(2);
    if (!q) q = growRoom(2);
    if (q) {
        q[0] = 11;
        q[1] = static_cast<unsigned char>(field);
        return;
    }
    unsigned char h[2] = {11, static_cast<unsigned char>(field)};
    put(h, 2);
}

inline void MessageBase::writeObjectHeader(int id) {
    unsigned char* q = room(5);
    if (!q) q = growRoom(5);
    if (__builtin_expect(q != nullptr, 1)) {
        // The tag as a word, then the id over its last three bytes.
        *reinterpret_cast<StoreWord32*>(q) = 9u;
        *reinterpret_cast<StoreWord32*>(q + 1) = __builtin_bswap32(static_cast<uint32_t>(id));
        return;
    }
    unsigned char stage[5] = {9};
    uint32_t v = __builtin_bswap32(static_cast<uint32_t>(id));
    memcpy(stage + 1, &v, 4);
    put(stage, 5);
}

inline void MessageBase::writeObjectTrailer() {
    unsigned char* q = room(1);
    if (!q) q = growRoom(1);
    if (q) {
        q[0] = 10;
        return;
    }
    unsigned char t = 10;
    put(&t, 1);
}

inline void MessageBase::writeStringField(int field, const char* text) {
    writeStringField(field, text, text ? strlen(text) : 0);
}

inline void MessageBase::writeStringField(int field, const char* text, size_t len) {
    if (text) {
        if (len <= 0x7FFFFFFF) {
            if (unsigned char* q = room(7 + len)) {
                // Straight into the buffer: this is the commonest value of all.
                storeStringHead(q, field, len);
                memcpy(q + 7, text, len);
                return;
            }
        }
    }
    writeStringFieldSlow(field, text, len);
}

inline const unsigned char* MessageBase::peekRun(size_t& available) {
    if (_error || _hasHeld || !_top || !_top->_container) return nullptr;
    const _BufferLocation* loc = _top->_container;
    const _Buffer* b = loc->_bs;
    if (!b || loc->_off >= b->_used) return nullptr;
    available = b->_used - loc->_off;
    return reinterpret_cast<const unsigned char*>(b->_data) + loc->_off;
}

inline void MessageBase::writeObjectField(int field, int id, const Translatable* object) {
    fieldHeader(field);
    writeObject(id, object);
}
