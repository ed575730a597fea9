// The push transfer's reply reader over arbitrary receiver bytes. The first
// byte picks the protocol (bit 0), whether a digest request was given up
// (bit 1), whether a validation is waiting for digests (bit 2) and whether an
// index was asked for (bit 3); the rest is
// the stream. The reader must end at the end of the bytes without a crash or
// a leak, always mark its end, fail unless the quit handshake came (the
// stream ends before the client's FT_QUIT here), and leave the held digest
// reply and the retry entries well formed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "coms/streammessage.h"
#include "ft/ftrecords.h"
#include "ft/ftsession.h"
#include "object/textcopy.h"

namespace {

class BytesIn : public StreamMessage {
  public:
    BytesIn(const uint8_t* data, size_t size) : StreamMessage(nullptr, 2), _data(data), _size(size) {}

  protected:
    long readSource(void* destination, size_t n) override {
        size_t left = _size - _at;
        if (left == 0) return 0;
        if (n > left) n = left;
        memcpy(destination, _data + _at, n);
        _at += n;
        return static_cast<long>(n);
    }

  private:
    const uint8_t* _data;
    size_t _size;
    size_t _at = 0;
};

// The reader's one write, FT_QUIT_ACK, goes nowhere.
class Discard : public StreamMessage {
  public:
    Discard() : StreamMessage(nullptr, 1) {}

  protected:
    int sendOut(const void*, size_t) override { return 0; }
};

class Quiet : public FtListener {
  public:
    void progress(const char* s, const char* d, const char* n, long long, long long, long long,
                  long long) override {
        // The texts handed out must be readable.
        for (const char* t : {s, d, n})
            if (t != nullptr) sink += strlen(t);
    }
    void error(const char*, const char*, const char*, const char*) override {}
    void done(const char*, const char*, long long, long long) override {}
    size_t sink = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    Ft ft;
    FtTransaction validating;
    for (const char* name : {"a", "b/c"}) {
        auto* r = new FtTransaction::RetryEntry();
        r->name = copyText(name);
        r->path = copyText(name);
        r->next = validating.retries;
        validating.retries = r;
    }
    BytesIn in(data + 1, size - 1);
    Discard out;
    Quiet listener;
    {
        FtSession s(&ft, nullptr);
        s.in = &in;
        s.out = &out;
        s.listener = &listener;
        s.protocol = (flags & 1) ? 2 : 1;
        if (flags & 2) s.md5Abandoned = 1;
        if (flags & 4) {
            s.validating = &validating;
            s.md5SumsAsked = 2;
        }
        if (flags & 8) s.indexRequested = true;
        s.runReadThread();
        if (!s.readerEnded.load()) __builtin_trap();
        if (!s.quitAcknowledged && !s.isFailed()) __builtin_trap();
        if (!s.md5ReplyReady && (s.md5ReplyStatus != -1 || s.md5ReplyText != nullptr))
            __builtin_trap();
        if (strnlen(s.message, sizeof s.message) == sizeof s.message) __builtin_trap();
        if (strnlen(s.detail, sizeof s.detail) == sizeof s.detail) __builtin_trap();
    }
    for (auto* r = validating.retries; r != nullptr; r = r->next)
        if (strnlen(r->remoteDigest, sizeof r->remoteDigest) == sizeof r->remoteDigest)
            __builtin_trap();
    return 0;
}
