#include "object/mesg.h"

#include <cstdlib>
#include <cstring>

#include "object/mesgwire.h"
#include "object/translatable.h"
#include "runtime/blockcache.h"
#include "runtime/log.h"
#include "runtime/sem.h"

MessageBase::LiveCount MessageBase::_n_messages;

namespace {

// A write message's buffers: 256 bytes first, doubling up to 32768, never
// less than an append and the frame header.
constexpr size_t kFirstWriteBuffer = 256;
constexpr size_t kMaxWriteBuffer = 32768;
constexpr size_t kHeaderSize = 9;

// The capacity of a write buffer that takes an append of n after `last`
// (null: the chain's first).
[[gnu::always_inline]] inline size_t writeCapacity(const MessageBase::_Buffer* last, size_t n) {
    size_t proposed = last ? last->_capacity * 2 : (n == 0 ? 0 : kFirstWriteBuffer);
    if (proposed > kMaxWriteBuffer) proposed = kMaxWriteBuffer;
    return proposed > n + kHeaderSize ? proposed : n + kHeaderSize;
}

// What a buffer of `capacity` takes of an inline store, aligned for the next
// buffer header.
[[gnu::always_inline]] inline size_t carvedSize(size_t capacity) {
    using Buffer = MessageBase::_Buffer;
    return (sizeof(Buffer) + capacity + alignof(Buffer) - 1) & ~(alignof(Buffer) - 1);
}

// A write chain's frame header: C_MESG, the length the sender fills in, the type.
[[gnu::always_inline]] inline void putFrameHeader(unsigned char* h, int type) {
    h[0] = 3;
    h[1] = h[2] = h[3] = h[4] = 0;
    be32(h + 5, static_cast<uint32_t>(type));
}

// One thread's part of the live count. Written only by the thread holding the
// slot; a thread that ends hands its slot, value and all, to the next thread.
// Slots are never freed, so there are as many as threads ever ran at once.
struct CountSlot {
    std::atomic<long> n{0};
    CountSlot* next = nullptr;  // every slot
    CountSlot* nextFree = nullptr;
};

std::atomic<CountSlot*> g_countSlots{nullptr};
CountSlot* g_freeSlots = nullptr;  // under g_slotLock
// Counts of threads whose slot is gone (their thread-local teardown).
std::atomic<long> g_slotlessCount{0};
constinit NoDestroy<CriticalBlock> g_slotLock;

thread_local CountSlot* t_countSlot = nullptr;
thread_local bool t_slotReturned = false;

struct SlotReturn {
    bool armed = false;
    ~SlotReturn() {
        t_slotReturned = true;
        CountSlot* s = t_countSlot;
        if (!s) return;
        t_countSlot = nullptr;
        MessageBase::LiveCount::t_part = nullptr;
        g_slotLock.value.enter();
        s->nextFree = g_freeSlots;
        g_freeSlots = s;
        g_slotLock.value.exit();
    }
};
thread_local SlotReturn t_slotReturn;

[[gnu::noinline]] CountSlot* takeCountSlot() {
    if (t_slotReturned) return nullptr;
    g_slotLock.value.enter();
    CountSlot* s = g_freeSlots;
    if (s) {
        g_freeSlots = s->nextFree;
        s->nextFree = nullptr;
    } else {
        s = new CountSlot;
        s->next = g_countSlots.load(std::memory_order_relaxed);
        g_countSlots.store(s, std::memory_order_release);
    }
    g_slotLock.value.exit();
    t_slotReturn.armed = true;
    t_countSlot = s;
    MessageBase::LiveCount::t_part = &s->n;
    return s;
}

}  // namespace

void MessageBase::LiveCount::addSlow(int delta) {
    CountSlot* s = t_countSlot;
    if (s == nullptr) s = takeCountSlot();
    if (s == nullptr) {
        g_slotlessCount.fetch_add(delta, std::memory_order_relaxed);
        return;
    }
    s->n.store(s->n.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

int MessageBase::LiveCount::load() const {
    long sum = g_slotlessCount.load(std::memory_order_relaxed);
    for (CountSlot* s = g_countSlots.load(std::memory_order_acquire); s; s = s->next)
        sum += s->n.load(std::memory_order_relaxed);
    return static_cast<int>(sum);
}

int MessageBase::LiveCount::parts() const {
    int n = 0;
    for (CountSlot* s = g_countSlots.load(std::memory_order_acquire); s; s = s->next) n++;
    return n;
}

ObjectXlator MessageBase::_principalXlator = nullptr;

// --- life cycle

MessageBase::~MessageBase() {
    // Buffers carved from the inline store end with the codec: only the
    // others are given back, and most codecs have none.
    if (_heapLive) {
        for (_Buffer* b = _firstBuffer; b;) {
            _Buffer* next = b->_next;
            releaseBuffer(b);
            b = next;
        }
    }
    if (_entryChunks) {
        for (size_t k = 0; k < _entryChunkCount; k++) free(_entryChunks[k]._items);
        free(_entryChunks);
    }
    if (_counted) _n_messages.add(-1);
}

void MessageBase::init(int mode) {
    while (!_indexes.empty()) popIndex();
    _top = nullptr;
    _entryChunk = 0;
    _entryNext = inlineEntries();
    _entryLimit = inlineEntries() + kInlineEntries;
    for (_Buffer* b = _firstBuffer; b;) {
        _Buffer* next = b->_next;
        releaseBuffer(b);
        b = next;
    }
    _firstBuffer = _lastBuffer = _roomBuffer = nullptr;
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
        _n_messages.add(1);
    }
}

// addBuffer's body, inlined into the growth of a chain: a message that grows
// once or twice pays for one call, not three.
[[gnu::always_inline]] inline MessageBase::_Buffer* MessageBase::linkBuffer(size_t capacity) {
    _Buffer* b;
    // Carved from the transport's inline store while it has room.
    size_t need = carvedSize(capacity);
    if (_inlineStore && _inlineCapacity - _inlineUsed >= need) {
        b = reinterpret_cast<_Buffer*>(static_cast<char*>(_inlineStore) + _inlineUsed);
        _inlineUsed += need;
        _inlineLive++;
    } else {
        // Large buffers are often freed on another thread (a frame's sender
        // builds it, the coms thread frees it): reused, not faulted in anew.
        b = static_cast<_Buffer*>(s_blockTake(sizeof(_Buffer) + capacity));
        if (!b) abort();
        _heapLive++;
    }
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
    if (_directAppend) _roomBuffer = b;
    return b;
}

MessageBase::_Buffer* MessageBase::addBuffer(size_t capacity) {
    return linkBuffer(capacity);
}

// growChain's body, inlined into growRoom as linkBuffer is into it.
[[gnu::always_inline]] inline MessageBase::_Buffer* MessageBase::growLink(size_t n) {
    size_t capacity;
    if (_mode == 2) {
        capacity = n;
    } else {
        capacity = writeCapacity(_lastBuffer, n);
    }
    bool first = _firstBuffer == nullptr;
    _Buffer* b = linkBuffer(capacity);
    if (first && _mode == 1) {
        putFrameHeader(reinterpret_cast<unsigned char*>(b->_data), _type);
        b->_used = kHeaderSize;
    }
    return b;
}

MessageBase::_Buffer* MessageBase::growChain(size_t n) {
    return growLink(n);
}

unsigned char* MessageBase::growRoom(size_t n) {
    if (!_chainGrowth) return nullptr;
    // A write message's buffer carved from the inline store, without a call:
    // growLink's steps for that case, so the commonest growth is a leaf.
    if (_mode != 2 && _inlineStore) {
        size_t capacity = writeCapacity(_lastBuffer, n);
        size_t need = carvedSize(capacity);
        if (_inlineCapacity - _inlineUsed >= need) {
            _Buffer* b = reinterpret_cast<_Buffer*>(static_cast<char*>(_inlineStore) + _inlineUsed);
            _inlineUsed += need;
            _inlineLive++;
            unsigned char* data = reinterpret_cast<unsigned char*>(b + 1);
            b->_data = reinterpret_cast<char*>(data);
            b->_capacity = capacity;
            b->_refs = 0;
            b->_next = nullptr;
            size_t used = 0;
            if (_lastBuffer) {
                _lastBuffer->_next = b;
            } else {
                _firstBuffer = b;
                if (_mode == 1) {
                    putFrameHeader(data, _type);
                    used = kHeaderSize;
                }
            }
            _lastBuffer = b;
            if (_directAppend) _roomBuffer = b;
            b->_used = used + n;
            return data + used;
        }
    }
    return growRoomOut(n);
}

unsigned char* MessageBase::growRoomOut(size_t n) {
    // The new buffer takes n bytes: n + 9 or more in write mode, behind at
    // most the 9 of the header; exactly n in read mode, which has no header.
    _Buffer* b = growLink(n);
    size_t used = b->_used;
    b->_used = used + n;
    return reinterpret_cast<unsigned char*>(b->_data) + used;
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
        releaseBuffer(_firstBuffer);
        _firstBuffer = next;
    }
}

void MessageBase::releaseBuffer(_Buffer* b) {
    char* at = reinterpret_cast<char*>(b);
    char* store = static_cast<char*>(_inlineStore);
    if (store && at >= store && at < store + _inlineCapacity) {
        // The store is used again once every buffer carved from it is gone.
        if (--_inlineLive == 0) _inlineUsed = 0;
    } else {
        _heapLive--;
        s_blockGive(b, sizeof(_Buffer) + b->_capacity);
    }
}

int MessageBase::fill(_BufferLocation*) {
    return -1;
}

int MessageBase::readChain(_BufferLocation* loc, unsigned char* dst, size_t n) {
    // Only the message's own location holds a reference; every other location
    // read here is a field entry's, kept alive by its object's start.
    const bool owned = loc == &_readLoc;
    // A read that runs out leaves the location and the held byte as they were:
    // a message still arriving may receive the rest. The start's buffer is held
    // for the call, so an on-demand transport cannot release it meanwhile.
    const _BufferLocation start = *loc;
    const bool hadHeld = _hasHeld;
    if (owned && start._bs) refBuffer(start._bs);
    if (n && _hasHeld) {
        if (dst) *dst++ = _held;
        _hasHeld = false;
        n--;
    }
    int result = 0;
    while (n) {
        _Buffer* b = loc->_bs;
        if (!b) {
            result = -1;
            break;
        }
        if (loc->_off >= b->_used) {
            _Buffer* next = b->_next;
            while (next && next->_used == 0) next = next->_next;
            if (next) {
                loc->_bs = next;
                loc->_off = 0;
                if (owned) {
                    refBuffer(next);
                    unrefBuffer(b, _onDemand);
                }
                continue;
            }
            if (_onDemand && fill(loc) > 0) continue;
            result = -1;
            break;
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
    if (result != 0) {
        if (owned && loc->_bs != start._bs) {
            // The start's reference taken above becomes the location's again.
            if (loc->_bs) unrefBuffer(loc->_bs, _onDemand);
        } else if (owned && start._bs) {
            unrefBuffer(start._bs, _onDemand);
        }
        *loc = start;
        _hasHeld = hadHeld;
        return -1;
    }
    if (owned && start._bs) unrefBuffer(start._bs, _onDemand);
    return 0;
}

MessageBase::_ReadMark MessageBase::markLoc(_BufferLocation* loc) {
    _ReadMark m{*loc, _held, _hasHeld};
    if (loc == &_readLoc && loc->_bs) refBuffer(loc->_bs);
    return m;
}

int MessageBase::settleLoc(_BufferLocation* loc, const _ReadMark& mark, bool failed) {
    const bool owned = loc == &_readLoc;
    // Only a read that ran out of bytes goes back, since the rest may arrive; a
    // value that is there but wrong leaves the location where the read stopped.
    const bool ranOut =
        _error == kEndOfData || _error == kIncomplete || _error == kMissingFieldCode;
    if (failed && !ranOut) {
        if (owned && mark._loc._bs) dropRef(mark._loc._bs);
        return -1;
    }
    if (failed) {
        if (owned && loc->_bs != mark._loc._bs) {
            if (loc->_bs) unrefBuffer(loc->_bs, _onDemand);
        } else if (owned && mark._loc._bs) {
            unrefBuffer(mark._loc._bs, _onDemand);
        }
        *loc = mark._loc;
        _held = mark._held;
        _hasHeld = mark._hasHeld;
        return -1;
    }
    if (owned && mark._loc._bs) dropRef(mark._loc._bs);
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

MessageBase::_BufferLocation* MessageBase::getLocation() {
    if (_top && _top->_container) return _top->_container;
    if (!_readStarted && !startReadLoc()) return nullptr;
    return &_readLoc;
}

int MessageBase::switchToRead() {
    _mode = 2;
    if (!_readStarted && !startReadLoc()) return -1;
    return readLocBytes(&_readLoc, nullptr, 9);
}

// --- releases

void MessageBase::freeString(char* text) {
    free(text);
}

void MessageBase::freeBytes(char* bytes) {
    free(bytes);
}

void MessageBase::freeStringArray(char** strings) {
    free(strings);  // the strings lie in the array's own block
}

char** MessageBase::makeStringArray(const char* const* strings) {
    if (!strings) return nullptr;
    size_t n = 0, bytes = 0;
    for (; strings[n]; n++) bytes += strlen(strings[n]) + 1;
    char** out = static_cast<char**>(allocOrDie((n + 1) * sizeof(char*) + bytes));
    char* text = reinterpret_cast<char*>(out + n + 1);
    for (size_t i = 0; i < n; i++) {
        size_t len = strlen(strings[i]) + 1;
        memcpy(text, strings[i], len);
        out[i] = text;
        text += len;
    }
    out[n] = nullptr;
    return out;
}

void MessageBase::freeOpaqueObjectBuffer(char* bytes) {
    free(bytes);
}

char* MessageBase::dupOpaqueObjectBuffer(const char* bytes, size_t length) {
    char* p = static_cast<char*>(allocOrDie(length));
    if (length) memcpy(p, bytes, length);
    return p;
}
