// Received frames of every code, as the network provider's connection hands
// them to it: whatever the bytes, onReceive drops or dispatches them without
// a crash, a leak or a wait. The provider's connection never completes: no
// request is outstanding, and what the provider answers the peer's own
// messages with is refused by it. Input: one byte choosing the code, then the
// payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "coms/message.h"
#include "dir/directory.h"
#include "dir/netclientspi.h"
#include "runtime/log.h"

namespace {

// New codes go at the end: the seeds' first bytes index this list.
constexpr int kCodes[] = {3,  4,  5,  7,  9,  23, 25, 26, 28, 29, 40, 43, 47,  225, 11,
                          12, 33, 34, 35, 36, 45, 48, 50, 60, 62, 0,  13, 226, -1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NetClientSPI* spi = [] {
        _vantrel_assert_enabled = true;
        Directory::init();
        auto* p = new NetClientSPI();
        // Never connected: what is answered on it (acks, replies to the
        // peer's requests) is refused and freed at once.
        p->_c = Connection::create("127.0.0.1", "1", nullptr, nullptr, 448);
        if (p->_c == nullptr) abort();
        p->connected = true;
        return p;
    }();
    if (size < 1) return 0;
    int code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
    Message m(reinterpret_cast<const char*>(data + 1), size - 1);
    m._type = code;
    spi->onReceive(spi->_c, &m);
    return 0;
}
