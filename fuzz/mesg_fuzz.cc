// Every reader of the tagged encoding over arbitrary bytes: each registered
// object id, a sequence of plain readers, frame assembly, through the in-memory
// transport and through an on-demand transport that delivers small chunks; the
// two must agree on each object's outcome and on what it decodes to. The
// sequence also pushes bytes back (so reads, field reads, indexing and opaque
// copies start from a held byte) and reads fields of objects it indexes; frame
// assembly is interleaved with reads while the frame is still arriving.
// Input: a selector byte, a chunk-size byte, then the bytes to decode. Run with
// -max_len=65536 (fuzz/mesg_fuzz.options), so inputs cross the on-demand
// transport's 32 KiB first buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "coms/message.h"
#include "dir/directory.h"
#include "fuzz/decoded.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "runtime/log.h"
#include "tests/coms/testrec.h"

namespace {

// Delivers a prefix whole, then the fuzzed bytes at most `chunk` at a time.
// The prefix is one string value that puts the fuzzed bytes near the end of
// the transport's first buffer, so their values straddle a buffer boundary.
class ChunkSource : public RefillMessage {
  public:
    ChunkSource(const uint8_t* data, size_t size, size_t chunk, size_t startAt = 0)
        : RefillMessage(2), _data(data), _size(size), _chunk(chunk) {
        if (startAt >= 5) {
            uint32_t pad = static_cast<uint32_t>(startAt - 5);
            _prefix.assign(5 + pad, 'p');
            _prefix[0] = 6;
            for (int k = 0; k < 4; k++) _prefix[1 + k] = static_cast<char>(pad >> (24 - 8 * k));
        }
    }
    size_t appendBytes(const void*, size_t n) override { return n; }
    // Skips the prefix's string, when there is one: reading a copy of it for
    // each id took a tenth of the time.
    void skipPrefix() {
        if (!_prefix.empty()) skipObject();
    }

  protected:
    long readSource(void* destination, size_t n) override {
        if (_prefixPos < _prefix.size()) {
            size_t k = n < _prefix.size() - _prefixPos ? n : _prefix.size() - _prefixPos;
            memcpy(destination, _prefix.data() + _prefixPos, k);
            _prefixPos += k;
            return static_cast<long>(k);
        }
        size_t k = n < _chunk ? n : _chunk;
        if (k > _size - _pos) k = _size - _pos;
        memcpy(destination, _data + _pos, k);
        _pos += k;
        return static_cast<long>(k);
    }

  private:
    const uint8_t* _data;
    size_t _size, _chunk, _pos = 0;
    std::string _prefix;
    size_t _prefixPos = 0;
};

// Field reads of every kind on the object just indexed, numbers from the input.
void readFields(MessageBase* m, uint8_t selector, int step) {
    for (int k = 0; k < 8; k++) {
        int field = (selector * 31 + step * 7 + k * 37) & 0xFF;
        bool b;
        int i;
        long long l;
        double d;
        float f;
        char* s = nullptr;
        char** a = nullptr;
        size_t n;
        switch ((selector + k) % 9) {
            case 0:
                m->readInt32Field(field, i);
                break;
            case 1:
                m->readInt64Field(field, l);
                break;
            case 2:
                m->readStringField(field, s);
                MessageBase::freeString(s);
                break;
            case 3: {
                char small[8];
                m->readStringField(field, small, sizeof small, s);
                if (s != small) MessageBase::freeString(s);
                break;
            }
            case 4:
                m->readBytesField(field, n, s);
                MessageBase::freeBytes(s);
                break;
            case 5:
                m->readStringArrayField(field, a);
                MessageBase::freeStringArray(a);
                break;
            case 6:
                if (m->readOpaqueObjectField(field, nullptr, &s, &n) == 0)
                    MessageBase::freeOpaqueObjectBuffer(s);
                break;
            case 7:
                m->readBoolField(field, b);
                m->readFloatField(field, f);
                break;
            case 8:
                m->readDoubleField(field, d);
                break;
        }
        if (k % 3 == 2) m->recover();
    }
}

// `steps` readers from `first` on, chosen by the selector.
// `ids` is sorted; each step takes the next id, round.
void readSome(MessageBase* m, uint8_t selector, const std::vector<int>& ids, int first, int steps) {
    size_t at = (selector + first) % ids.size();
    int id = ids[at];
    for (int step = first; step < first + steps; step++) {
        int op = (selector + step * 7) % 17;
        bool b;
        int i;
        long long l;
        float f;
        double d;
        char* s = nullptr;
        char** a = nullptr;
        size_t n;
        unsigned char c;
        Translatable* t = nullptr;
        switch (op) {
            case 0:
                m->readBool(b);
                break;
            case 1:
                m->readInt32(i);
                break;
            case 2:
                m->readInt64(l);
                break;
            case 3:
                m->readFloat(f);
                break;
            case 4:
                m->readDouble(d);
                break;
            case 5:
                m->readString(s);
                MessageBase::freeString(s);
                break;
            case 6:
                m->readBytes(n, s);
                MessageBase::freeBytes(s);
                break;
            case 7:
                m->readStringArray(a);
                MessageBase::freeStringArray(a);
                break;
            case 8:
                m->readCmd(i);
                break;
            case 9:
                m->readObject(id, &t);
                freeDecoded(id, t);
                break;
            case 10:
                m->readContainer(id, &t);
                freeDecoded(id, t);
                break;
            case 11:
                if (m->readOpaqueObjectField(-1, nullptr, &s, &n) == 0)
                    MessageBase::freeOpaqueObjectBuffer(s);
                break;
            case 12:
                if (step & 1) {
                    m->skipObject();
                } else if (m->readContainerHeader(nullptr, &i) == 0) {
                    while (m->hasNext() && m->skipObject() == 0) {
                    }
                    m->readContainerTrailer(nullptr);
                }
                break;
            case 13:
                m->skipToCmd();
                break;
            case 14: {
                // Take the next byte and give it back: the reader after it starts
                // from the held byte, an object's header among them.
                MessageBase::_BufferLocation* loc = m->getLocation();
                if (!loc || m->readLocBytes(loc, &c, 1) != 0) break;
                m->returnByte(c);
                switch (step % 4) {
                    case 0:
                        if (m->readOpaqueObjectField(-1, nullptr, &s, &n) == 0)
                            MessageBase::freeOpaqueObjectBuffer(s);
                        break;
                    case 1:
                        m->readObject(id, &t);
                        freeDecoded(id, t);
                        break;
                    case 2:
                        m->skipObject();
                        break;
                    case 3: {
                        int any = 0;
                        if (m->indexObjectForRead(nullptr, &any) == 0) {
                            readFields(m, selector, step);
                            m->freeIndexObject();
                        }
                        break;
                    }
                }
                break;
            }
            case 15:
                m->returnByte(static_cast<unsigned char>(selector ^ step));
                break;
            case 16: {
                int any = 0;
                if (m->indexObjectForRead(nullptr, &any) == 0) {
                    // A held byte reaches the field readers too.
                    if (step & 1) m->returnByte(static_cast<unsigned char>(selector + step));
                    readFields(m, selector, step);
                    m->freeIndexObject();
                }
                break;
            }
        }
        if (m->getError() && !m->hasNext()) return;
        if (step % 3 == 0) m->recover();
        at = at + 1 == ids.size() ? 0 : at + 1;
        id = ids[at];
    }
}

void readAll(MessageBase* m, uint8_t selector, const std::vector<int>& ids) {
    readSome(m, selector, ids, 0, 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A sorted vector, not a set: the set's tree, walked for every step and
    // instrumented here, took a fifth of the time and gave the fuzzer
    // features of its own, which kept larger inputs in the corpus.
    static const std::vector<int> ids = [] {
        // No assertion may be reachable from received bytes: one ends the run
        // (status 55).
        _vantrel_assert_enabled = true;
        Directory::init();
        registerTestXlators();
        std::set<int> all;
        for (auto* e = MessageBase::_xlators; e; e = e->_next) all.insert(e->_id);
        return std::vector<int>(all.begin(), all.end());
    }();
    if (size < 2) return 0;
    uint8_t selector = data[0];
    size_t chunk = 1 + data[1] % 64;
    data += 2;
    size -= 2;

    // Odd selectors start the bytes near the end of the on-demand transport's
    // first buffer (32768 bytes, refilled while 65 or more are free).
    size_t startAt = selector & 1 ? 32640 + (selector >> 1) : 0;

    // Each registered id, decoded from the start of the bytes, in memory and
    // on demand.
    // The two transports must agree on the outcome and on what was decoded.
    for (int id : ids) {
        Message m(reinterpret_cast<const char*>(data), size);
        ChunkSource c(data, size, chunk, startAt);
        c.skipPrefix();
        int results[2][2], errors[2][2];
        std::string encoded[2];
        int k = 0;
        for (MessageBase* in : {static_cast<MessageBase*>(&m), static_cast<MessageBase*>(&c)}) {
            Translatable* t = nullptr;
            results[k][0] = in->readObject(id, &t);
            errors[k][0] = in->getError();
            // The test list translator writes a record's children but reads a
            // list, so its objects are not written back.
            if (t && id != kKidsId) {
                Message out(0);
                out.writeObject(id, t);
                for (auto* b = out._firstBuffer; b; b = b->_next)
                    encoded[k].append(b->_data, b->_used);
            }
            freeDecoded(id, t);
            in->recover();
            t = nullptr;
            results[k][1] = in->readContainer(id, &t);
            errors[k][1] = in->getError();
            freeDecoded(id, t);
            k++;
        }
        if (memcmp(results, results + 1, sizeof results[0]) != 0 ||
            memcmp(errors, errors + 1, sizeof errors[0]) != 0 || encoded[0] != encoded[1])
            __builtin_trap();
    }
    {
        Message m(reinterpret_cast<const char*>(data), size);
        readAll(&m, selector, ids);
    }
    {
        ChunkSource m(data, size, chunk, startAt);
        m.skipPrefix();
        readAll(&m, selector, ids);
    }
    {
        // Frame assembly, fed in chunks, then values read from what arrived.
        Message m;
        size_t at = 0;
        while (at < size) {
            size_t n = size - at < chunk ? size - at : chunk;
            size_t left = n;
            int r = m.read(const_cast<unsigned char*>(data + at), left);
            at += n - left;
            if (r != 0 || left == n) break;
        }
        readAll(&m, selector, ids);
    }
    {
        // The same, with reads while the frame is still arriving: what has
        // arrived reads, and a read that runs out leaves its place to the rest.
        // At most 64 such pauses, spread over the frame: a pause after every
        // small chunk of a large frame made the target four times slower.
        // A frame of up to 64 chunks still pauses after each.
        Message m;
        size_t at = 0;
        int step = 0;
        size_t pieces = (size + chunk - 1) / chunk, every = pieces > 64 ? pieces / 64 : 1;
        for (size_t piece = 1; at < size; piece++) {
            size_t n = size - at < chunk ? size - at : chunk;
            size_t left = n;
            int r = m.read(const_cast<unsigned char*>(data + at), left);
            at += n - left;
            if (r != 0 || left == n) break;
            if (m._firstBuffer && piece % every == 0) {
                readSome(&m, selector, ids, step, 2);
                m.recover();
                step += 2;
            }
        }
        if (m._firstBuffer) readAll(&m, selector, ids);
    }
    return 0;
}
