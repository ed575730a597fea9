// The relayed remote-file loop over an agent's answers to its "readBytes"
// executes: each answer is an error completion, a result of another kind, a
// FileIo failure or a FileIo piece (the agent's size and bytes), taken in
// turn by the loop's step as the reader thread takes them, into an Input
// (converted or not), which is then drained. Whatever the agent answered,
// the loop asks for the offsets the pieces make, stops at the first
// failure, and the reader ends at the end of the file or on a reported
// failure with every spooled byte read.
// Input: a byte choosing the character set, then answers: a kind byte and
// its values (see next()).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "dir/fileio.h"
#include "dir/remotefile.h"
#include "dir/timescale.h"
#include "ft/input.h"
#include "object/any.h"
#include "runtime/log.h"

namespace {

class Reader {
  public:
    Reader(const uint8_t* d, size_t n) : _d(d), _n(n) {}
    bool more() const { return _at < _n; }
    uint8_t byte() { return _at < _n ? _d[_at++] : 0; }
    uint64_t bits(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; i++) v = (v << 8) | byte();
        return v;
    }
    // Up to `max` bytes, fewer at the end.
    const uint8_t* take(size_t max, size_t& got) {
        got = std::min(max, _n - _at);
        const uint8_t* p = _d + _at;
        _at += got;
        return p;
    }

  private:
    const uint8_t* _d;
    size_t _n;
    size_t _at = 0;
};

// One answer. Kinds: 0 an error completion (int32 code); 1 a result that is
// no FileIo; 2 a FileIo failure (int32 code, a text of a length byte); 3 a
// piece (int64 size, uint16 length, the bytes); 4-7 a piece with a one-byte
// size delta from the running offset and a length byte, so sizes that fit
// come often.
std::unique_ptr<Translatable> next(Reader& r, bool& isError, int& code, long long offset) {
    isError = false;
    code = 0;
    uint8_t kind = r.byte() % 8;
    switch (kind) {
        case 0:
            isError = true;
            code = static_cast<int>(r.bits(4));
            return nullptr;
        case 1:
            return std::make_unique<Any>("not a piece");
        case 2: {
            int c = static_cast<int>(r.bits(4));
            size_t n;
            const uint8_t* t = r.take(r.byte(), n);
            std::string text(reinterpret_cast<const char*>(t), n);
            return std::make_unique<FileIo>(c, text.c_str());
        }
        default: {
            long long size;
            size_t want;
            if (kind == 3) {
                size = static_cast<long long>(r.bits(8));
                want = static_cast<size_t>(r.bits(2));
            } else {
                size = offset + static_cast<int8_t>(r.byte());
                want = r.byte();
            }
            size_t n;
            const uint8_t* bytes = r.take(want, n);
            char* copy = n > 0 ? static_cast<char*>(malloc(n)) : nullptr;
            if (n > 0) memcpy(copy, bytes, n);
            return std::make_unique<FileIo>(size, 0LL, static_cast<int>(n), copy);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        _vantrel_assert_enabled = true;
        // The input's waits for bytes that will not come end at once.
        setDirTimeScale(0.0001);
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    static const char* const kSets[] = {nullptr, "ISO-8859-1", "Shift_JIS", "UTF-16BE"};
    const char* encoding = kSets[data[0] % 4];
    Reader r(data + 1, size - 1);

    Input input(-1, nullptr, encoding);
    long long offset = 0, previous = -1, sum = 0;
    bool stopped = false;
    while (r.more() && !stopped) {
        bool isError;
        int code;
        std::unique_ptr<Translatable> answer = next(r, isError, code, offset);
        long long length = 0;
        if (!isError && answer != nullptr && answer->getObjectID() == FileIo::kObjectId) {
            auto* piece = static_cast<FileIo*>(answer.get());
            if (piece->errorCode == 0) length = piece->length;
        }
        long long before = offset, asked = previous;
        MasqInputReader::Step step =
            MasqInputReader::takeAnswer(&input, isError, code, answer.get(), offset, previous);
        if (step == MasqInputReader::Step::kStop) {
            stopped = true;
            if (offset != before) __builtin_trap();
            break;
        }
        sum += length;
        // The next request asks for the byte after the last one taken.
        if (offset != sum || previous != offset) __builtin_trap();
        // A pause only where nothing came twice at the same offset.
        if ((step == MasqInputReader::Step::kPause) != (length == 0 && asked == before))
            __builtin_trap();
    }
    if (stopped && input.errorText == nullptr) __builtin_trap();
    // The reader's cancel as Input::close gives it: the input then ends.
    unsigned char buffer[1500];
    long long read = 0;
    int n;
    while ((n = input.read(buffer, static_cast<int>(sizeof buffer))) > 0) read += n;
    if (n == -2) {
        if (input.errorText == nullptr) __builtin_trap();
    } else {
        if (n != -1 || input.status != 0 || input.errorText != nullptr) __builtin_trap();
        if (read != input.localSize) __builtin_trap();
        if (!encoding && read != input.received) __builtin_trap();
    }
    return 0;
}
