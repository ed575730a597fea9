/*
 * Copies, encodes and decodes objects through a message that lives only in memory. `copyObject`
 * writes the object, switches the same message to reading and reads a new object back;
 * `encodeObject` stops after writing and collects the bytes; `decodeObject` starts from bytes it
 * is given. A written message begins with a nine-byte header that collected bytes leave out.
 */
#include "object/memcodec.h"

#include <cstring>

#include "object/mesg.h"
#include "object/translatable.h"

namespace {

constexpr size_t kFirstBuffer = 256;
constexpr size_t kMaxBuffer = 32768;
// A written message begins with the frame header that `switchToRead` skips.
constexpr size_t kHeaderSize = 9;

// A codec over memory only. Messages of the connection layer do the same with
// framing on top; values copy and decode below that layer, so they carry
// their own.
class MemoryMessage final : public MessageBase {
  public:
    MemoryMessage() {
        init(1);
        _type = 0;
        _directAppend = true;
    }
    MemoryMessage(const char* bytes, size_t n) {
        init(2);
        _directAppend = true;
        _Buffer* b = addBuffer(n);
        if (n != 0) memcpy(b->_data, bytes, n);
        b->_used = n;
    }

    size_t appendBytes(const void* data, size_t n) override {
        _Buffer* b = _lastBuffer;
        // A write is never split: when the last buffer lacks room for all n bytes, its tail stays
        // unused and a new buffer takes them whole.
        if (b == nullptr || b->_capacity - b->_used < n) b = grow(n);
        if (n != 0) memcpy(b->_data + b->_used, data, n);
        b->_used += n;
        return n;
    }
    int readLocBytes(_BufferLocation* location, void* destination, size_t n) override {
        return readChain(location, static_cast<unsigned char*>(destination), n);
    }
    int returnByte(unsigned char byte) override {
        holdByte(byte);
        return 0;
    }

    // The bytes written after the frame header.
    void collect(std::string& out) const {
        size_t skip = kHeaderSize;
        for (const _Buffer* b = _firstBuffer; b != nullptr; b = b->_next) {
            // If the first buffer holds 50 bytes, k is 9 and 41 are appended; `skip` is then 0 and
            // later buffers are copied whole.
            size_t k = skip < b->_used ? skip : b->_used;
            out.append(b->_data + k, b->_used - k);
            skip -= k;
        }
    }

  private:
    _Buffer* grow(size_t n) {
        size_t capacity = _lastBuffer != nullptr ? _lastBuffer->_capacity * 2 : kFirstBuffer;
        if (capacity > kMaxBuffer) capacity = kMaxBuffer;
        // Leaves room for the header in a first buffer: a first write of 250 bytes needs 259, more
        // than the initial 256. A request above the 32768 cap also gets a buffer of its own size.
        if (capacity < n + kHeaderSize) capacity = n + kHeaderSize;
        bool first = _firstBuffer == nullptr;
        _Buffer* b = addBuffer(capacity);
        if (first) {
            // Type 0: the message never travels.
            memset(b->_data, 0, kHeaderSize);
            b->_data[0] = 3;
            b->_used = kHeaderSize;
        }
        return b;
    }
};

}  // namespace

namespace memcodec {

bool copyObject(int id, const Translatable* object, Translatable** copy) {
    if (MessageBase::findXlatorFn(id) == nullptr) return false;
    MemoryMessage m;
    m.writeObject(id, object);
    if (m.getError() != 0 || m.switchToRead() != 0) return false;
    Translatable* out = nullptr;
    // A null object read back counts as failure, so success always yields an object.
    if (m.readObject(id, &out) != 0 || out == nullptr) {
        delete out;
        return false;
    }
    *copy = out;
    return true;
}

bool decodeObject(int id, const char* bytes, size_t length, Translatable** object) {
    MemoryMessage m(bytes, length);
    Translatable* out = nullptr;
    if (m.readObject(id, &out) != 0 || out == nullptr) {
        delete out;
        return false;
    }
    *object = out;
    return true;
}

bool encodeObject(int id, const Translatable* object, std::string& out) {
    // A null object is written whatever the id, even one without a translator.
    if (object != nullptr && MessageBase::findXlatorFn(id) == nullptr) return false;
    MemoryMessage m;
    m.writeObject(id, object);
    // Runs before the error check, so `out` may have grown even when the result is false.
    m.collect(out);
    return m.getError() == 0;
}

}  // namespace memcodec
