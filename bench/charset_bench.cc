// Conversion throughput of EncodingConverter against glibc's iconv on the same
// bytes, fed in the same random chunk sizes. Each set has three benchmarks:
// ours and iconv alone (bytes_per_second), and a side-by-side run whose
// speed_vs_iconv counter is iconv's time over ours (above 1: ours is faster).

#include <benchmark/benchmark.h>
#include <errno.h>
#include <iconv.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/charset.h"

namespace {

constexpr size_t kSampleBytes = 1 << 20;
constexpr size_t kMaxChunk = 8192;

struct Sample {
    const char* icuName;
    const char* iconvName;
    std::string bytes;
    std::vector<size_t> chunks;  // sizes adding up to bytes.size()
    size_t utf8Bytes = 0;
};

// Text made of words from `alphabet` (UTF-8 characters) and blanks.
std::string makeText(const std::vector<const char*>& alphabet, size_t targetBytes,
                     std::mt19937& rng) {
    std::string text;
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> wordLength(1, 9);
    while (text.size() < targetBytes) {
        for (int n = wordLength(rng); n > 0; --n) text += alphabet[pick(rng)];
        text += ' ';
    }
    return text;
}

std::string iconvAll(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string out(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return {};
    out.resize(out.size() - dstLeft);
    return out;
}

std::vector<size_t> randomChunks(size_t total, std::mt19937& rng) {
    std::uniform_int_distribution<size_t> size(1, kMaxChunk);
    std::vector<size_t> chunks;
    for (size_t left = total; left > 0;) {
        size_t n = std::min(size(rng), left);
        chunks.push_back(n);
        left -= n;
    }
    return chunks;
}

Sample makeSample(const char* icuName, const char* iconvName,
                  const std::vector<const char*>& alphabet, unsigned seed) {
    std::mt19937 rng(seed);
    Sample s{icuName, iconvName, {}, {}, 0};
    std::string utf8 = makeText(alphabet, kSampleBytes, rng);
    s.bytes = iconvAll(iconvName, "UTF-8", utf8);
    s.chunks = randomChunks(s.bytes.size(), rng);
    s.utf8Bytes = utf8.size();
    return s;
}

const std::vector<const char*> kLatin = {
    "a",        "b",        "c",        "d",        "e",        "f",        "g",
    "h",        "i",        "l",        "m",        "n",        "o",        "p",
    "r",        "s",        "t",        "u",        "\xC3\xA9", "\xC3\xA8", "\xC3\xA0",
    "\xC3\xA7", "\xC3\xB4", "\xC3\xBC", "\xC3\xB1", "\xC3\x9F",
};
// Kana and common kanji that every Shift_JIS table maps alike.
const std::vector<const char*> kJapanese = {
    "\xE3\x81\x82",
    "\xE3\x81\x84",
    "\xE3\x81\x86",
    "\xE3\x81\x8B",
    "\xE3\x81\x97",
    "\xE3\x81\xAE",
    "\xE3\x81\xAB",
    "\xE3\x82\x92",
    "\xE3\x82\xA2",
    "\xE3\x82\xAB",
    "\xE3\x83\x86",
    "\xE3\x83\xB3",
    "\xE6\x97\xA5",
    "\xE6\x9C\xAC",
    "\xE8\xAA\x9E",
    "\xE4\xBA\xBA",
    "\xE5\xA4\xA7",
    "\xE5\xAD\x90",
    "\xE6\x9D\xB1",
    "\xE4\xBA\xAC",
    "\xEF\xBD\xB1",
    "a",
    "1",
};
// Latin, CJK and characters outside the basic plane (surrogate pairs).
const std::vector<const char*> kMixed = {
    "a",
    "e",
    "t",
    "\xC3\xA9",
    "\xD0\x96",
    "\xCE\xA9",
    "\xE6\x97\xA5",
    "\xE8\xAA\x9E",
    "\xED\x95\x9C",
    "\xF0\x9F\x98\x80",
    "\xF0\x9F\x9A\x80",
};

Sample& sample(int which) {
    static Sample samples[] = {
        makeSample("ISO-8859-1", "ISO-8859-1", kLatin, 1),
        makeSample("Shift_JIS", "SHIFT_JIS", kJapanese, 2),
        makeSample("UTF-16LE", "UTF-16LE", kMixed, 3),
    };
    return samples[which];
}

struct CountingOutput : EncodingOutput {
    size_t bytes = 0;
    size_t errors = 0;
    void fromConverter(const char* text, int length) override {
        benchmark::DoNotOptimize(text);
        bytes += static_cast<size_t>(length);
    }
    void encodingError(const char*) override { ++errors; }
};

// Streams the sample through one EncodingConverter; returns UTF-8 bytes made.
size_t runOurs(EncodingConverter& converter, CountingOutput& out, const Sample& s) {
    size_t before = out.bytes;
    const char* at = s.bytes.data();
    for (size_t n : s.chunks) {
        converter.append(at, n);
        at += n;
    }
    return out.bytes - before;
}

// The same streaming over iconv: a character cut at a chunk's end is carried
// into the next chunk, as EncodingConverter does.
class IconvStream {
  public:
    explicit IconvStream(const char* from) : cd_(iconv_open("UTF-8", from)) {}
    ~IconvStream() {
        if (ok()) iconv_close(cd_);
    }
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    size_t run(const Sample& s) {
        size_t made = 0;
        const char* at = s.bytes.data();
        for (size_t n : s.chunks) {
            memcpy(stage_ + carry_, at, n);
            at += n;
            char* src = stage_;
            size_t left = carry_ + n;
            while (left > 0) {
                char* dst = out_;
                size_t room = sizeof out_;
                size_t r = iconv(cd_, &src, &left, &dst, &room);
                made += sizeof out_ - room;
                benchmark::DoNotOptimize(out_);
                if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
                if (errno == EILSEQ) {  // not in these samples; skip like a substitution
                    ++src;
                    --left;
                    continue;
                }
                break;  // EINVAL: the tail is a cut character
            }
            carry_ = left;
            memmove(stage_, src, carry_);
        }
        return made;
    }

  private:
    iconv_t cd_;
    size_t carry_ = 0;
    char stage_[kMaxChunk + 16];
    char out_[EncodingConverter::kBufferSize];
};

void BM_CharsetOurs(benchmark::State& state) {
    const Sample& s = sample(static_cast<int>(state.range(0)));
    CountingOutput out;
    EncodingConverter converter(&out, s.icuName);
    for (auto _ : state) runOurs(converter, out, s);
    if (out.errors != 0) state.SkipWithError("conversion reported errors");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
    state.SetLabel(s.icuName);
}

void BM_CharsetIconv(benchmark::State& state) {
    const Sample& s = sample(static_cast<int>(state.range(0)));
    IconvStream stream(s.iconvName);
    if (!stream.ok()) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    for (auto _ : state) stream.run(s);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
    state.SetLabel(s.iconvName);
}

// Both on the same chunks in turn, so that machine noise hits them alike.
void BM_CharsetVsIconv(benchmark::State& state) {
    const Sample& s = sample(static_cast<int>(state.range(0)));
    CountingOutput out;
    EncodingConverter converter(&out, s.icuName);
    IconvStream stream(s.iconvName);
    if (!stream.ok()) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, theirs{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        size_t a = runOurs(converter, out, s);
        auto t1 = Clock::now();
        size_t b = stream.run(s);
        auto t2 = Clock::now();
        ours += t1 - t0;
        theirs += t2 - t1;
        if (a != s.utf8Bytes || b != s.utf8Bytes) {
            state.SkipWithError("outputs differ from the sample's UTF-8 length");
            return;
        }
    }
    double mb = static_cast<double>(state.iterations() * s.bytes.size()) / 1e6;
    double oursSec = std::chrono::duration<double>(ours).count();
    double theirsSec = std::chrono::duration<double>(theirs).count();
    state.counters["ours_MBps"] = mb / oursSec;
    state.counters["iconv_MBps"] = mb / theirsSec;
    state.counters["speed_vs_iconv"] = theirsSec / oursSec;
    state.SetLabel(s.icuName);
}

BENCHMARK(BM_CharsetOurs)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CharsetIconv)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CharsetVsIconv)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
