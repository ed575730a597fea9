/*
 * Stores encoded bytes in a chain of buffers and hands them back to the decoder. A framed message
 * is filled either by read, which parses the header and copies the payload, or in place through
 * payloadRoom followed by payloadAdded; both advance the same _received count towards
 * _payloadLength, so they can be mixed once read has taken the header. RefillMessage has no frame:
 * its fill pulls more bytes from readSource into the last buffer.
 */
#include "coms/message.h"

#include <cstring>

#include "runtime/log.h"

namespace {

// A frame that arrives in pieces gets buffers of at least this size, doubling.
constexpr size_t kMinReadBuffer = 4096;
constexpr size_t kFirstRefillBuffer = 32768;
constexpr size_t kRefillBuffer = 16384;
// Smaller leftovers are not worth a read of their own.
constexpr size_t kMinRefillRoom = 65;

// Big-endian, so 00 00 01 02 gives 258. Each byte is widened to uint32_t first, since shifting a
// promoted int by 24 would overflow for bytes of 0x80 and above.
inline uint32_t get32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

Message::Message() : MessageBase(2) {
    _directAppend = true;
    _chainGrowth = true;
    lendInlineStore(_inline, kInlineBuffer);
}

Message::Message(int type) : MessageBase(1) {
    _type = type;
    _directAppend = true;
    _chainGrowth = true;
    lendInlineStore(_inline, kInlineBuffer);
}

Message::Message(const char* bytes, size_t n) : MessageBase(2) {
    _directAppend = true;
    _chainGrowth = true;
    lendInlineStore(_inline, kInlineBuffer);
    _Buffer* b = addBuffer(n);
    // memcpy is skipped for n = 0, where bytes may be null.
    if (n) memcpy(b->_data, bytes, n);
    b->_used = n;
}

Message::~Message() = default;

void Message::grow(size_t n) {
    growChain(n);
}

size_t Message::appendBytes(const void* data, size_t n) {
    _Buffer* b = _lastBuffer;
    // A value that does not fit leaves the tail unused: with 250 of 256 bytes taken, appending 10
    // opens a new buffer and 6 bytes stay empty.
    if (!b || b->_capacity - b->_used < n) {
        grow(n);
        b = _lastBuffer;
    }
    if (n) memcpy(b->_data + b->_used, data, n);
    b->_used += n;
    return n;
}

void Message::appendProxy(Message* source) {
    _BufferLocation* loc = source->getLocation();
    if (loc == nullptr || loc->_bs == nullptr) return;
    // Counted before the first read, because reading can free buffers. With the position at 40 in
    // a buffer holding 100 bytes and 50 more in the next, n is 60 + 50 = 110.
    size_t n = loc->_bs->_used - loc->_off;
    for (_Buffer* b = loc->_bs->_next; b != nullptr; b = b->_next) n += b->_used;
    // Copied through a bounce buffer: reading may free the source's buffers
    // behind it.
    unsigned char chunk[4096];
    while (n > 0) {
        size_t k = n < sizeof chunk ? n : sizeof chunk;
        if (source->readLocBytes(loc, chunk, k) != 0) break;
        appendBytes(chunk, k);
        n -= k;
    }
    // A byte held back by the reader came first, so one may be left.
    while (source->readLocBytes(loc, chunk, 1) == 0) appendBytes(chunk, 1);
}

int Message::readLocBytes(_BufferLocation* location, void* destination, size_t n) {
    return readChain(location, static_cast<unsigned char*>(destination), n);
}

int Message::returnByte(unsigned char byte) {
    holdByte(byte);
    return 0;
}

void Message::growPayload(size_t want, size_t missing) {
    // Grow with what arrives: a peer that declares a huge frame and sends
    // little gets little memory.
    size_t capacity = want;
    // After a full 4096-byte buffer the next takes 8192, or just 1000 if only 1000 bytes are
    // missing. Callers make sure missing is above 0, as a buffer without room would stall the loop
    // in read.
    if (_lastBuffer && _lastBuffer->_capacity * 2 > capacity) capacity = _lastBuffer->_capacity * 2;
    if (capacity < kMinReadBuffer) capacity = kMinReadBuffer;
    if (capacity > missing) capacity = missing;
    grow(capacity);
}

unsigned char* Message::payloadRoom(size_t& room) {
    room = 0;
    // A type of -1 means the header is not complete yet, so its bytes must still go through read.
    if (_refused || _mode != 2 || _payloadLength < 1 || _type == -1) return nullptr;
    size_t missing = static_cast<size_t>(_payloadLength - _received);
    if (missing == 0) return nullptr;
    _Buffer* b = _lastBuffer;
    if (!b || b->_capacity == b->_used) {
        // Nothing has arrived for this room yet: it doubles as read() would
        // for the bytes already in, so memory stays within twice of them.
        growPayload(0, missing);
        b = _lastBuffer;
    }
    room = b->_capacity - b->_used;
    if (room > missing) room = missing;
    return reinterpret_cast<unsigned char*>(b->_data) + b->_used;
}

// Call only after payloadRoom returned a pointer, with k no larger than the room it gave; neither
// is checked here.
int Message::payloadAdded(size_t k) {
    _lastBuffer->_used += k;
    _received += static_cast<int>(k);
    return _received == _payloadLength ? 1 : 0;
}

// Can be called with pieces of any size, since the header bytes and counts live in the message: a
// length split 2 and 2 over two calls is joined in _lenRaw. After a refusal each later call
// returns -1 and leaves n as it was.
int Message::read(unsigned char* bytes, size_t& n) {
    if (_refused) return -1;
    size_t avail = n;
    size_t taken = 0;
    int result = 0;
    while (_lenBytes < 4 && taken < avail) _lenRaw[_lenBytes++] = bytes[taken++];
    if (_lenBytes < 4) goto done;
    if (_payloadLength == -1) {
        // Read as signed, so lengths from 0x80000000 up turn negative and are refused together
        // with 0.
        int32_t len = static_cast<int32_t>(get32(_lenRaw));
        log(_debug_coms, 1, 0, 0, "Incoming message: %d bytes", len);
        if (len < 1) {
            log(0, "Less than or zero size message");
            _refused = true;
            result = -1;
            goto done;
        }
        if (len >= 0x50000000) {
            log(0, "packet too large 2G");
            _refused = true;
            result = -1;
            goto done;
        }
        _payloadLength = len;
    }
    if (taken == avail) goto done;
    while (_typeBytes < 4 && taken < avail) _typeRaw[_typeBytes++] = bytes[taken++];
    if (_typeBytes < 4) goto done;
    if (_type == -1) {
        uint32_t type = get32(_typeRaw);
        // The top byte must be zero, which also means an accepted type can never equal the -1 that
        // marks it as unread.
        if (type >= 0x1000000) {
            log(0, "illogical message type");
            _refused = true;
            result = -1;
            goto done;
        }
        _type = static_cast<int>(type);
    }
    {
        size_t missing = static_cast<size_t>(_payloadLength - _received);
        // Never takes bytes of the next frame: with 4 payload bytes missing and 20 at hand it
        // takes 4 and leaves n at 16.
        size_t want = avail - taken < missing ? avail - taken : missing;
        while (want) {
            _Buffer* b = _lastBuffer;
            size_t room = b ? b->_capacity - b->_used : 0;
            if (room == 0) {
                growPayload(want, missing);
                continue;
            }
            size_t k = room < want ? room : want;
            memcpy(b->_data + b->_used, bytes + taken, k);
            b->_used += k;
            _received += static_cast<int>(k);
            taken += k;
            want -= k;
            missing -= k;
        }
        result = _received == _payloadLength ? 1 : 0;
    }
done:
    n -= taken;
    return result;
}

RefillMessage::RefillMessage(int mode) {
    init(mode);
    _onDemand = true;
    // Gives the read position a buffer to start in; it stays empty until the first fill.
    if (mode == 2) addBuffer(kFirstRefillBuffer);
}

RefillMessage::~RefillMessage() = default;

int RefillMessage::readLocBytes(_BufferLocation* location, void* destination, size_t n) {
    return readChain(location, static_cast<unsigned char*>(destination), n);
}

int RefillMessage::returnByte(unsigned char byte) {
    holdByte(byte);
    return 0;
}

// A last buffer of 32768 with 32710 used has 58 bytes left, under the minimum, so a new one is
// added. A short read counts as success; at the end of the source the new buffer simply stays
// empty and the next call reuses it.
int RefillMessage::fill(_BufferLocation*) {
    _Buffer* b = _lastBuffer;
    if (!b || b->_capacity - b->_used < kMinRefillRoom) b = addBuffer(kRefillBuffer);
    long got = readSource(b->_data + b->_used, b->_capacity - b->_used);
    if (got < 1) return -1;
    b->_used += static_cast<size_t>(got);
    return 1;
}
