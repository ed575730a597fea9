// Conversion throughput of EncodingConverter against glibc's iconv on the same
// bytes, fed in the same random chunk sizes, as fair pairs (bench/pair.h). The
// floor of ISO-8859-1 is a branch-free scalar loop, that of Shift_JIS a loop of
// table lookups (the table made from ICU's mapping beforehand); both run over
// the same chunks into an output buffer and are checked by the length they make.

#include <benchmark/benchmark.h>
#include <errno.h>
#include <iconv.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "bench/pair.h"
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

// ISO-8859-1: each byte gives one or two UTF-8 bytes, chosen without a branch.
size_t latin1Floor(const Sample& s, std::vector<unsigned char>& out) {
    const unsigned char* at = reinterpret_cast<const unsigned char*>(s.bytes.data());
    size_t made = 0;
    for (size_t n : s.chunks) {
        unsigned char* o = out.data();
        for (size_t i = 0; i < n; ++i) {
            unsigned c = at[i];
            unsigned high = c >> 7;
            o[0] = static_cast<unsigned char>(high ? 0xC0 | (c >> 6) : c);
            o[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            o += 1 + high;
        }
        at += n;
        made += static_cast<size_t>(o - out.data());
        benchmark::DoNotOptimize(out.data());
    }
    return made;
}

// Shift_JIS as lookups: a table of single bytes and lead bytes, and one of
// every two-byte character, each entry the UTF-8 bytes and their count.
struct SjisTable {
    uint32_t single[256] = {};
    uint8_t singleLen[256] = {};
    bool lead[256] = {};
    std::vector<uint32_t> pair = std::vector<uint32_t>(65536);
    std::vector<uint8_t> pairLen = std::vector<uint8_t>(65536);

    SjisTable() {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* cnv = ucnv_open("Shift_JIS", &status);
        auto convert = [&](const char* in, int n, uint32_t& bytes, uint8_t& len) {
            UChar u[8];
            char utf8[16];
            UErrorCode st = U_ZERO_ERROR;
            ucnv_reset(cnv);
            int32_t units = ucnv_toUChars(cnv, u, 8, in, n, &st);
            int32_t made = 0;
            st = U_ZERO_ERROR;
            u_strToUTF8(utf8, sizeof utf8, &made, u, units, &st);
            bytes = 0;
            len = static_cast<uint8_t>(made > 4 ? 4 : made);
            memcpy(&bytes, utf8, len);
        };
        for (int b = 0; b < 256; ++b) {
            lead[b] = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
            char c = static_cast<char>(b);
            if (!lead[b]) convert(&c, 1, single[b], singleLen[b]);
        }
        for (int l = 0; l < 256; ++l) {
            if (!lead[l]) continue;
            for (int t = 0; t < 256; ++t) {
                char two[2] = {static_cast<char>(l), static_cast<char>(t)};
                convert(two, 2, pair[l * 256 + t], pairLen[l * 256 + t]);
            }
        }
        ucnv_close(cnv);
    }
};

size_t sjisFloor(const Sample& s, const SjisTable& table, std::vector<unsigned char>& out) {
    const unsigned char* at = reinterpret_cast<const unsigned char*>(s.bytes.data());
    const unsigned char* end = at + s.bytes.size();
    size_t made = 0;
    for (size_t n : s.chunks) {
        // A character cut by the chunk's end is finished from the next chunk,
        // as the carry of a streaming converter would.
        const unsigned char* stop = std::min(at + n, end);
        unsigned char* o = out.data();
        while (at < stop) {
            unsigned c = *at;
            if (table.lead[c] && at + 1 < end) {
                unsigned k = c * 256 + at[1];
                memcpy(o, &table.pair[k], 4);
                o += table.pairLen[k];
                at += 2;
            } else {
                memcpy(o, &table.single[c], 4);
                o += table.singleLen[c];
                at += 1;
            }
        }
        made += static_cast<size_t>(o - out.data());
        benchmark::DoNotOptimize(out.data());
    }
    return made;
}

void BM_Charset(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const Sample& s = sample(which);
    static const SjisTable sjis;
    std::vector<unsigned char> floorOut(kMaxChunk * 4 + 16);
    CountingOutput out;
    EncodingConverter converter(&out, s.icuName);
    IconvStream stream(s.iconvName);
    if (!stream.ok()) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    std::string path = std::string(s.icuName) + " to UTF-8";
    benchpair::Pair pair(state, path, benchpair::Unit::kMegabytesPerSecond, 1,
                         static_cast<double>(s.bytes.size()));
    for (auto _ : state) {
        bool ok = pair.iteration([&] { return runOurs(converter, out, s) == s.utf8Bytes; },
                                 [&] { return stream.run(s) == s.utf8Bytes; },
                                 [&]() -> bool {
                                     if (which == 0) return latin1Floor(s, floorOut) == s.utf8Bytes;
                                     if (which == 1)
                                         return sjisFloor(s, sjis, floorOut) == s.utf8Bytes;
                                     return true;
                                 });
        if (!ok || out.errors != 0) {
            if (ok) state.SkipWithError("conversion reported errors");
            break;
        }
    }
    pair.finish();
    if (which == 2) state.counters.erase("floor");
    if (which == 2) state.counters.erase("vs_floor");
}
BENCHMARK(BM_Charset)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
