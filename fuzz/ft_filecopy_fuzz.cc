// The fetch's reading loop over a sender's answers to a file request: the
// bytes arrive through a stream message in chunks of arbitrary sizes, go
// through FileCopy's loop into an Input (converted or not), and the input is
// then drained. Whatever the sender sent, the loop ends, and the reader ends
// at once, at the end of the file or on a reported failure, never on a wait
// for bytes that will not come; a clean end has delivered every byte counted.
// Input: a byte choosing the character set, a byte choosing the chunk sizes,
// then the sender's bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "coms/streammessage.h"
#include "dir/timescale.h"
#include "ft/filecopy.h"
#include "ft/input.h"
#include "runtime/log.h"

namespace {

// Hands out the bytes in chunks, as TLS records and partial reads do.
class ChunkStream : public StreamMessage {
  public:
    ChunkStream(const uint8_t* bytes, size_t size, uint8_t seed)
        : StreamMessage(nullptr, 2), _bytes(bytes), _size(size), _state(seed * 2654435761u + 1) {
        static const size_t kMax[] = {1, 7, 64, 1000, 16384};
        _max = kMax[seed % 5];
    }

  protected:
    long readSource(void* destination, size_t n) override {
        if (_at >= _size) return 0;
        _state = _state * 1103515245u + 12345u;
        size_t chunk = 1 + (_state >> 8) % _max;
        if (chunk > n) chunk = n;
        if (chunk > _size - _at) chunk = _size - _at;
        memcpy(destination, _bytes + _at, chunk);
        _at += chunk;
        return static_cast<long>(chunk);
    }

  private:
    const uint8_t* _bytes;
    size_t _size;
    uint32_t _state;
    size_t _max;
    size_t _at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        // No assertion may be reachable from a peer's bytes.
        _vantrel_assert_enabled = true;
        // A wait that should not happen shows as a time-out text at once.
        setDirTimeScale(0.0001);
        return true;
    }();
    (void)once;
    if (size < 2) return 0;
    static const char* const kSets[] = {nullptr, "ISO-8859-1", "Shift_JIS", "UTF-16BE"};
    const char* encoding = kSets[data[0] % 4];
    uint8_t seed = data[1];
    data += 2;
    size -= 2;

    Input input(-1, nullptr, encoding);
    {
        FileCopy copy("127.0.0.1", "1", "f", nullptr, nullptr, nullptr, &input);
        ChunkStream answers(data, size, seed);
        copy.receive(&answers);
    }
    unsigned char buffer[1500];
    long long read = 0;
    int r;
    while ((r = input.read(buffer, static_cast<int>(sizeof buffer))) > 0) read += r;
    if (r == -2) {
        // Our own time-out texts; a sender may send the same words as its
        // error text, which is then no wait of ours.
        if (!input.errorText) __builtin_trap();
        if (strstr(input.errorText, "Unable to read. Network timeout (") &&
            !memmem(data, size, "Network timeout", 15))
            __builtin_trap();
    } else {
        // A clean end: no failure, and every byte spooled was read.
        if (r != -1 || input.status != 0 || input.errorText) __builtin_trap();
        if (read != input.localSize) __builtin_trap();
        if (!encoding && read != input.received) __builtin_trap();
    }
    return 0;
}
