// The stream reader of the tagged encoding: every registered object id and a
// run of plain readers over arbitrary bytes delivered the way a TLS stream
// delivers them, in pieces of arbitrary sizes, through StreamMessage (buffers
// refilled on demand and freed behind the reader). Each object's outcome and
// what it decodes to must match the in-memory message over the same bytes.
// Input: a selector byte, a byte choosing the piece sizes, then the bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "coms/streammessage.h"
#include "dir/directory.h"
#include "fuzz/decoded.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "runtime/log.h"
#include "tests/coms/testrec.h"

namespace {

std::string encode(int id, Translatable* t) {
    std::string out;
    Message m(0);
    m.writeObject(id, t);
    for (auto* b = m._firstBuffer; b; b = b->_next) out.append(b->_data, b->_used);
    return out;
}

struct Outcome {
    int result[2];
    int error[2];
    std::string encoded;
    bool operator==(const Outcome& o) const {
        return memcmp(result, o.result, sizeof result) == 0 &&
               memcmp(error, o.error, sizeof error) == 0 && encoded == o.encoded;
    }
};

Outcome decode(MessageBase* in, int id) {
    Outcome o{};
    Translatable* t = nullptr;
    o.result[0] = in->readObject(id, &t);
    o.error[0] = in->getError();
    // The test list translator writes a record's children but reads a list.
    if (t && id != kKidsId) o.encoded = encode(id, t);
    freeDecoded(id, t);
    in->recover();
    t = nullptr;
    o.result[1] = in->readContainer(id, &t);
    o.error[1] = in->getError();
    freeDecoded(id, t);
    return o;
}

void readPlain(MessageBase* m, uint8_t selector) {
    for (int step = 0; step < 48; step++) {
        int i;
        long long l;
        double d;
        char* s = nullptr;
        char** a = nullptr;
        size_t n;
        switch ((selector + step * 5) % 8) {
            case 0:
                m->readInt32(i);
                break;
            case 1:
                m->readInt64(l);
                break;
            case 2:
                m->readDouble(d);
                break;
            case 3:
                m->readString(s);
                MessageBase::freeString(s);
                break;
            case 4:
                m->readBytes(n, s);
                MessageBase::freeBytes(s);
                break;
            case 5:
                m->readStringArray(a);
                MessageBase::freeStringArray(a);
                break;
            case 6:
                m->skipObject();
                break;
            case 7:
                m->skipToCmd();
                break;
        }
        if (m->getError() && !m->hasNext()) return;
        if (step % 3 == 0) m->recover();
    }
}

// Hands out the bytes in pieces whose sizes follow a small generator seeded
// by the input, as TLS records and partial reads do.
class PieceStream : public StreamMessage {
  public:
    PieceStream(const std::string& bytes, uint8_t seed)
        : StreamMessage(nullptr, 2), _bytes(bytes), _state(seed * 2654435761u + 1) {
        static const size_t kMax[] = {1, 7, 64, 1000, 16384, 40000};
        _max = kMax[seed % 6];
    }

  protected:
    long readSource(void* destination, size_t n) override {
        if (_at >= _bytes.size()) return 0;
        _state = _state * 1103515245u + 12345u;
        size_t piece = 1 + (_state >> 8) % _max;
        if (piece > n) piece = n;
        if (piece > _bytes.size() - _at) piece = _bytes.size() - _at;
        memcpy(destination, _bytes.data() + _at, piece);
        _at += piece;
        return static_cast<long>(piece);
    }

  private:
    const std::string& _bytes;
    uint32_t _state;
    size_t _max;
    size_t _at = 0;
};

}  // namespace
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::set<int> ids = [] {
        // No assertion may be reachable from a peer's bytes.
        _vantrel_assert_enabled = true;
        Directory::init();
        registerTestXlators();
        std::set<int> all;
        for (auto* e = MessageBase::_xlators; e; e = e->_next) all.insert(e->_id);
        return all;
    }();
    if (size < 2) return 0;
    uint8_t selector = data[0];
    uint8_t seed = data[1];
    data += 2;
    size -= 2;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    for (int id : ids) {
        Message mem(bytes.data(), bytes.size());
        PieceStream sm(bytes, seed);
        if (!(decode(&mem, id) == decode(&sm, id))) __builtin_trap();
    }
    {
        PieceStream sm(bytes, seed);
        readPlain(&sm, selector);
    }
    return 0;
}
