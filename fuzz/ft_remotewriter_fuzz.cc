// A remote write's status replies from a receiver: the answer to the open,
// then (when the open was granted) the answer to the end marker, from
// arbitrary bytes in chunks of arbitrary sizes. Whatever came, each answer is
// a status with its failure reported to the output (at once, or handed over
// when the output is attached later), a text within its bound, and nothing
// reported for a status 0.
// Input: a byte (bit 0: the output is attached before the open; the rest
// picks the chunk sizes), then the receiver's bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "coms/streammessage.h"
#include "ft/filecopy.h"
#include "ft/ftsession.h"
#include "ft/input.h"
#include "runtime/log.h"

namespace {

class ChunkStream : public StreamMessage {
  public:
    ChunkStream(const uint8_t* bytes, size_t size, uint8_t seed)
        : StreamMessage(nullptr, 2), _bytes(bytes), _size(size), _state(seed * 2654435761u + 1) {
        static const size_t kMax[] = {1, 5, 64, 70000};
        _max = kMax[seed % 4];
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

// What one answer left on the output.
void check(const Output& out, bool read, int status) {
    if (!read) {
        if (out.status != 14 || out.errorText == nullptr ||
            strcmp(out.errorText, "I/O Error writing bytes") != 0)
            __builtin_trap();
        return;
    }
    if (status == 0) {
        if (out.status != 0 || out.errorText != nullptr) __builtin_trap();
        return;
    }
    if (out.status != status || out.errorText == nullptr) __builtin_trap();
    if (strlen(out.errorText) > kFtMaxReplyText) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        _vantrel_assert_enabled = true;
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    const bool attachFirst = data[0] & 1;
    ChunkStream in(data + 1, size - 1, static_cast<uint8_t>(data[0] >> 1));
    RemoteWriter writer("127.0.0.1", "1", "/f", nullptr, nullptr, nullptr, 0);
    Output out(nullptr, 0);
    if (attachFirst) writer.setOutput(&out);

    int status = -1;
    bool read = writer.readReply(&in, false, status);
    if (!attachFirst) {
        // A failure met before the output: kept, then handed over whole.
        if (!read || status != 0) {
            if (writer.pendingStatus == 0) __builtin_trap();
        } else if (writer.pendingStatus != 0 || writer.pendingText != nullptr) {
            __builtin_trap();
        }
        writer.setOutput(&out);
        if (writer.pendingStatus != 0 || writer.pendingText != nullptr) __builtin_trap();
    }
    check(out, read, status);
    if (!read || status != 0) return 0;

    // Granted: the end marker's answer.
    read = writer.readReply(&in, true, status);
    check(out, read, status);
    return 0;
}
