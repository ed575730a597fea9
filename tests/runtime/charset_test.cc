#include "runtime/charset.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "tests/support/tmpdir.h"

namespace {

struct Collector : EncodingOutput {
    std::string text;
    std::vector<std::string> pieces;
    std::vector<std::string> errors;

    void fromConverter(const char* bytes, int length) override {
        ASSERT_GE(length, 0);
        ASSERT_LE(length, static_cast<int>(EncodingConverter::kBufferSize));
        pieces.emplace_back(bytes, static_cast<size_t>(length));
        text.append(bytes, static_cast<size_t>(length));
    }
    void encodingError(const char* message) override { errors.emplace_back(message); }
};

// True when `s` is well-formed UTF-8 made of whole characters.
bool wholeUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

// Encodes UTF-8 text into `charset` with ICU, for samples too long to spell
// out in bytes.
std::string encode(const char* charset, const std::string& utf8) {
    std::string out(utf8.size() * 4 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucnv_convert(charset, "UTF-8", out.data(), static_cast<int32_t>(out.size()),
                             utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Several kilobytes of ordinary Japanese prose, enough for the detector.
std::string japaneseSample() {
    std::string s;
    for (int i = 0; i < 30; ++i) {
        s +=
            "今日は東京で会議がありました。新しい計画について話し合い、来月から作業を始めることに"
            "なりました。天気は晴れで、気温は二十度くらいでした。駅の近くの店で昼ご飯を食べてから、"
            "会社に戻って報告書を書きました。";
    }
    return s;
}

struct Case {
    const char* name;
    const char* charset;
    std::string input;
    std::string utf8;
};

// Multi-byte characters of every length the sets have, so that every split
// point cuts some sequence in every possible place.
std::vector<Case> cases() {
    return {
        {"Utf8", "UTF-8", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
        {"ShiftJis", "Shift_JIS", "A\xB1\x93\xFA\x96\x7B\x8C\xEAZ",
         "A\xEF\xBD\xB1\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9EZ"},
        // BOM (little endian), then a, é, U+1F600 as a surrogate pair, z.
        {"Utf16Bom", "UTF-16",
         std::string("\xFF\xFE"
                     "a\0\xE9\0\x3D\xD8\x00\xDE"
                     "z\0",
                     12),
         "a\xC3\xA9\xF0\x9F\x98\x80z"},
        {"Utf16Be", "UTF-16BE", std::string("\0A\x65\xE5\xD8\x3D\xDE\x00", 8),
         "A\xE6\x97\xA5\xF0\x9F\x98\x80"},
        {"Latin1", "ISO-8859-1", "caf\xE9 \xFF", "caf\xC3\xA9 \xC3\xBF"},
    };
}

TEST(EncodingConverter, ConvertsWholeInput) {
    for (const Case& c : cases()) {
        Collector out;
        EncodingConverter converter(&out, c.charset);
        converter.append(c.input.data(), c.input.size());
        EXPECT_EQ(out.text, c.utf8) << c.name;
        EXPECT_TRUE(out.errors.empty()) << c.name;
    }
}

TEST(EncodingConverter, Latin1ByteE9BecomesC3A9) {
    Collector out;
    EncodingConverter converter(&out, "ISO-8859-1");
    converter.append("\xE9", 1);
    EXPECT_EQ(out.text, "\xC3\xA9");
}

TEST(EncodingConverter, SplitAtEveryOffsetComesOutWhole) {
    for (const Case& c : cases()) {
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            Collector out;
            EncodingConverter converter(&out, c.charset);
            converter.append(c.input.data(), cut);
            std::string first = out.text;
            converter.append(c.input.data() + cut, c.input.size() - cut);
            EXPECT_EQ(out.text, c.utf8) << c.name << " cut at " << cut;
            // What the first run gave is whole characters; the cut one comes
            // with the second run.
            EXPECT_TRUE(wholeUtf8(first)) << c.name << " cut at " << cut;
            EXPECT_EQ(c.utf8.compare(0, first.size(), first), 0) << c.name << " cut at " << cut;
            EXPECT_TRUE(out.errors.empty()) << c.name;
        }
    }
}

TEST(EncodingConverter, OneByteAtATime) {
    for (const Case& c : cases()) {
        Collector out;
        EncodingConverter converter(&out, c.charset);
        for (char byte : c.input) converter.append(&byte, 1);
        EXPECT_EQ(out.text, c.utf8) << c.name;
        for (const std::string& piece : out.pieces) EXPECT_TRUE(wholeUtf8(piece)) << c.name;
    }
}

TEST(EncodingConverter, LongRunIsConvertedInBufferSizedChunks) {
    // 10000 bytes go in chunks of 4096, 4096 and 1808; each chunk gives at
    // least one piece. 0xE9 doubles in UTF-8, so each chunk also overflows the
    // output buffer and is finished in repeated steps.
    for (char byte : {'x', '\xE9'}) {
        std::string input(10000, byte);
        std::string expected;
        for (size_t i = 0; i < input.size(); ++i) expected += byte == 'x' ? "x" : "\xC3\xA9";
        Collector out;
        EncodingConverter converter(&out, "ISO-8859-1");
        converter.append(input.data(), input.size());
        EXPECT_EQ(out.text, expected);
        if (byte == 'x') {
            std::vector<size_t> sizes;
            for (const std::string& piece : out.pieces) sizes.push_back(piece.size());
            EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 1808}));
        } else {
            EXPECT_GE(out.pieces.size(), 5u);
        }
        EXPECT_TRUE(out.errors.empty());
    }
}

TEST(EncodingConverter, LongMultiByteRunsAcrossChunkEdges) {
    // Chunk edges inside the call and pieces of odd sizes across calls land in
    // the middle of two-byte Shift_JIS characters.
    std::string utf8 = japaneseSample() + "x" + japaneseSample();
    std::string sjis = encode("Shift_JIS", utf8);
    ASSERT_GT(sjis.size(), 2 * EncodingConverter::kBufferSize);
    Collector out;
    EncodingConverter converter(&out, "Shift_JIS");
    size_t at = 0;
    for (size_t step = 4097; at < sjis.size(); step = step * 7 % 5003 + 1) {
        size_t n = std::min(step, sjis.size() - at);
        converter.append(sjis.data() + at, n);
        at += n;
    }
    EXPECT_EQ(out.text, utf8);
    EXPECT_TRUE(out.errors.empty());
}

TEST(EncodingConverter, CharacterCutByAFullOutputBufferIsFinishedInTheNextPiece) {
    // 4096 is not a multiple of 3: some pieces of three-byte characters end
    // inside one, and only the pieces together are whole.
    std::string input;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        input += std::string("\x65\xE5", 2);
        expected += "\xE6\x97\xA5";
    }
    Collector out;
    EncodingConverter converter(&out, "UTF-16BE");
    converter.append(input.data(), input.size());
    EXPECT_EQ(out.text, expected);
    EXPECT_TRUE(out.errors.empty());
}

// ICU's own streaming conversion of the whole input (no flush, as ours):
// what the table-driven sets must make byte for byte.
std::string icuReference(const char* charset, const std::string& input) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* source = ucnv_open(charset, &status);
    UConverter* target = ucnv_open("UTF-8", &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    std::string out(input.size() * 8 + 16, '\0');
    char* o = out.data();
    const char* in = input.data();
    UChar pivot[4096];
    UChar* pivotSource = pivot;
    UChar* pivotTarget = pivot;
    ucnv_convertEx(target, source, &o, out.data() + out.size(), &in, input.data() + input.size(),
                   pivot, &pivotSource, &pivotTarget, pivot + 4096, false, false, &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    out.resize(static_cast<size_t>(o - out.data()));
    ucnv_close(source);
    ucnv_close(target);
    return out;
}

// The sets converted through lookup tables give exactly ICU's text for any
// bytes (lead bytes without trail, unassigned pairs, pairs ICU reads again),
// in any chunking, also when a run hands the rest over to ICU and the tables
// take over again.
TEST(EncodingConverter, TableDrivenSetsMatchIcuOnAnyBytes) {
    const char* const sets[] = {"ISO-8859-1", "windows-1252", "KOI8-R", "IBM037", "US-ASCII",
                                "Shift_JIS",  "Big5",         "EUC-KR", "GBK",    "windows-949"};
    unsigned seed = 7;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (const char* set : sets) {
        for (int round = 0; round < 12; ++round) {
            // Mostly text of the set, with stretches of random bytes in later rounds.
            std::string input = encode(set, round % 2 ? "plain ascii text 123 " : "");
            if (std::string(set) == "Shift_JIS") input += encode(set, japaneseSample());
            for (int k = 0; k < 3000; ++k) {
                if (round > 3 && next(8) == 0)
                    input += static_cast<char>(next(256));
                else
                    input += static_cast<char>(next(round > 7 ? 256 : 128));
            }
            std::string want = icuReference(set, input);
            Collector out;
            EncodingConverter converter(&out, set);
            ASSERT_TRUE(out.errors.empty()) << set;
            for (size_t at = 0; at < input.size();) {
                size_t n = next(5) == 0 ? next(9000) + 1 : next(7) + 1;
                n = std::min(n, input.size() - at);
                converter.append(input.data() + at, n);
                at += n;
            }
            EXPECT_EQ(out.text, want) << set << " round " << round;
            EXPECT_TRUE(out.errors.empty()) << set;
        }
    }
}

TEST(EncodingConverter, MalformedInputIsSubstitutedNotDropped) {
    Collector out;
    EncodingConverter converter(&out, "UTF-8");
    converter.append("a\xFF", 2);
    converter.append("b", 1);
    EXPECT_EQ(out.text,
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_TRUE(out.errors.empty());
}

TEST(EncodingConverter, UnknownCharsetIsReportedAndConvertsNothing) {
    Collector out;
    EncodingConverter converter(&out, "no-such-charset");
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0].rfind(
                  "Invalid encoding. Cannot create ucnv converter for no-such-charset, ", 0),
              0u)
        << out.errors[0];
    // An owner that feeds it anyway gets an error for each run and no text.
    converter.append("abc", 3);
    EXPECT_TRUE(out.text.empty());
    EXPECT_TRUE(out.pieces.empty());
    ASSERT_EQ(out.errors.size(), 2u);
    EXPECT_EQ(out.errors[1].rfind("Error converting character set: ", 0), 0u) << out.errors[1];
}

TEST(EncodingConverter, EmptyOrNullNameIsInvalid) {
    for (const char* name : {"", static_cast<const char*>(nullptr)}) {
        Collector out;
        EncodingConverter converter(&out, name);
        ASSERT_EQ(out.errors.size(), 1u);
        EXPECT_EQ(out.errors[0].rfind("Invalid encoding. Cannot create ucnv converter for ", 0),
                  0u);
        converter.append("a", 1);
        EXPECT_TRUE(out.text.empty());
    }
}

class DetectingConverter : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = testtmp::path("charset_test_XXXXXX");
        char* name = tmpl.data();
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
        setLog(path_.c_str());
    }
    // The log stays pointed at the file: going back to standard output would
    // keep that stream current for the next test's lines.
    void TearDown() override { unlink(path_.c_str()); }
    // Lines of the log that contain `text`.
    int logLines(const std::string& text) {
        std::ifstream in(path_);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.find(text) != std::string::npos;
        return n;
    }
    std::string path_;
};

TEST_F(DetectingConverter, DetectsOnceFromTheFirstRun) {
    std::string utf8 = japaneseSample();
    std::string sjis = encode("Shift_JIS", utf8);
    // The second run starts inside a two-byte character: it is converted with
    // the set detected from the first, whose state carries the cut.
    size_t cut = sjis.size() / 2;
    while (static_cast<unsigned char>(sjis[cut]) < 0x80) ++cut;
    ++cut;
    Collector out;
    EncodingConverter converter(&out, "*");
    converter.append(sjis.data(), cut);
    converter.append(sjis.data() + cut, sjis.size() - cut);
    EXPECT_EQ(out.text, utf8);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_EQ(logLines("Converter: detection will be used to pick an encoding"), 1);
    EXPECT_EQ(
        logLines("Converter: detection believes the character set is Shift_JIS with confidence "),
        1);
}

TEST_F(DetectingConverter, EmptyRunDoesNotSpendTheDetection) {
    std::string latin1 =
        encode("ISO-8859-1",
               "Le caf\xC3\xA9 est tr\xC3\xA8s chaud, et la cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
               "e aussi. "
               "O\xC3\xB9 est la gare? \xC3\x80 c\xC3\xB4t\xC3\xA9 de l'h\xC3\xB4tel.");
    Collector out;
    EncodingConverter converter(&out, "*");
    converter.append("", 0);
    EXPECT_EQ(logLines("Converter: detection will be used"), 0);
    std::string sample;
    for (int i = 0; i < 20; ++i) sample += latin1;
    converter.append(sample.data(), sample.size());
    EXPECT_EQ(logLines("Converter: detection will be used"), 1);
    EXPECT_TRUE(out.errors.empty());
    // Whatever Latin set the detector names, these letters are the same in it.
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        expected +=
            "Le caf\xC3\xA9 est tr\xC3\xA8s chaud, et la cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
            "e aussi. "
            "O\xC3\xB9 est la gare? \xC3\x80 c\xC3\xB4t\xC3\xA9 de l'h\xC3\xB4tel.";
    }
    EXPECT_EQ(out.text, expected);
}

TEST_F(DetectingConverter, UnopenableDetectedSetFallsBackToUtf8) {
    // EBCDIC Hebrew is detected as a visual-order variant that no converter
    // opens; the bytes are then read as UTF-8 rather than lost.
    std::string hebrew;
    for (int i = 0; i < 20; ++i) {
        hebrew +=
            "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D, "
            "\xD7\x96\xD7\x94\xD7\x95 \xD7\x98\xD7\xA7\xD7\xA1\xD7\x98 "
            "\xD7\x91\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA "
            "\xD7\x9C\xD7\x91\xD7\x93\xD7\x99\xD7\xA7\xD7\x94. ";
    }
    std::string ebcdic = encode("ibm-424", hebrew);
    Collector out;
    EncodingConverter converter(&out, "*");
    converter.append(ebcdic.data(), ebcdic.size());
    EXPECT_TRUE(out.errors.empty());
    ASSERT_EQ(logLines("Will fallback to UTF-8"), 1)
        << "detector no longer picks an unopenable set";
    // Read as UTF-8, every EBCDIC byte still gives one character.
    EXPECT_TRUE(wholeUtf8(out.text));
    EXPECT_GE(out.text.size(), ebcdic.size());
    converter.append("ok", 2);
    EXPECT_EQ(out.text.substr(out.text.size() - 2), "ok");
}

}  // namespace

// A lead byte that ends a run waits for the next run; when the byte that comes
// then makes no pair the tables know (ICU reads it again as a lead of its
// own), ICU still gets the held lead first.
TEST(EncodingConverter, HeldLeadByteBeforeAByteThatMakesNoPair) {
    struct Run {
        const char* set;
        std::string first, second;
    };
    const Run runs[] = {
        {"Big5", "a\xA4", "\x81\x40z"},
        {"Big5", "\xA4", "\xA4\x40"},
        {"GBK", "\x81",
         "\x7F"
         "b"},
        {"Shift_JIS", "\x81", "\x81\x40"},
        {"EUC-KR", "\xB0",
         "\x81"
         "c"},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.set);
        Collector out;
        EncodingConverter converter(&out, r.set);
        converter.append(r.first.data(), r.first.size());
        converter.append(r.second.data(), r.second.size());
        EXPECT_EQ(out.text, icuReference(r.set, r.first + r.second));
        EXPECT_TRUE(out.errors.empty());
    }
}

// Input goes in chunks of the carry buffer's size even when each chunk's
// text is longer or shorter than the output buffer: each chunk is handed on
// in pieces of its own.
TEST(EncodingConverter, PiecesFollowTheInputChunks) {
    std::string input = std::string(2100, '\xE9') + std::string(3000, 'x');
    Collector out;
    EncodingConverter converter(&out, "ISO-8859-1");
    converter.append(input.data(), input.size());
    std::vector<size_t> sizes;
    for (const std::string& piece : out.pieces) sizes.push_back(piece.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{4096, 2100, 1004}));
}

namespace {

// The end of the input hands on what the converters hold: a cut sequence
// becomes the set's substitute on either path (the tables' held lead byte,
// ICU's partial unit), whole input gives nothing more, and the converter
// then starts afresh.
TEST(EncodingConverter, FlushHandsOnWhatIsHeldAndStartsAfresh) {
    struct Case {
        const char* charset;
        std::string input;
        std::string before;  // what append alone gives
        size_t extra;        // bytes the flush adds
    };
    const Case cases[] = {
        {"Shift_JIS", "ab\x82", "ab", 1},
        {"UTF-16BE", std::string("\0a\0b\0", 5), "ab", 3},
        {"ISO-8859-1", "caf\xE9", "caf\xC3\xA9", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        Collector out;
        EncodingConverter converter(&out, c.charset);
        converter.append(c.input.data(), c.input.size());
        EXPECT_EQ(out.text, c.before);
        converter.flush();
        EXPECT_EQ(out.text.size(), c.before.size() + c.extra);
        EXPECT_EQ(out.text.substr(0, c.before.size()), c.before);
        converter.flush();
        EXPECT_EQ(out.text.size(), c.before.size() + c.extra);
        EXPECT_TRUE(out.errors.empty());
        // Nothing of the cut sequence leaks into what follows.
        std::string next = c.charset == std::string("UTF-16BE") ? std::string("\0z", 2) : "z";
        converter.append(next.data(), next.size());
        EXPECT_EQ(out.text.back(), 'z');
        EXPECT_EQ(out.text.size(), c.before.size() + c.extra + 1);
    }
}

}  // namespace
