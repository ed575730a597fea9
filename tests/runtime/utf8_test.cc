/*
 * Checks UTF-8 helpers and the GUID maker against tables of inputs with known results. A typical
 * case copies its text into an Exact block, calls the helper, and compares both the return value
 * and the bytes or index left behind. Output buffers are often filled with a marker beforehand, so
 * that a missing terminator or a write past the given size shows up. The GUID tests turn the
 * letters in a GUID back into a counter plus plain hex digits, first in one thread and then in
 * eight. The printf test changes the process locale and puts it back before checking its results.
 */
#include "runtime/utf8.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The bytes in a heap block of exactly their size (plus the NUL when asked),
// so that AddressSanitizer catches a read one byte outside the text.
class Exact {
  public:
    // The bool counts as 0 or 1 in the allocation: "AB" takes 3 bytes with the NUL and 2 without.
    // Pass false when the code under test is given a byte count and must not rely on a NUL.
    Exact(const std::string& bytes, bool terminated = true)
        : _size(bytes.size()), _data(static_cast<char*>(malloc(bytes.size() + terminated))) {
        memcpy(_data, bytes.data(), bytes.size());
        if (terminated) _data[bytes.size()] = '\0';
    }
    ~Exact() { free(_data); }
    char* get() const { return _data; }
    size_t size() const { return _size; }

  private:
    // Length of the text without the NUL, whether or not one was added.
    size_t _size;
    char* _data;
};

// The values sit at the edges of the ranges: a continuation byte (0x80 to 0xBF) counts as a
// sequence of 1, and the old 5 and 6 byte forms still count as 5 and 6.
TEST(Utf8, SeqlenFollowsTheLeadByteAlone) {
    const struct {
        unsigned char byte;
        int length;
    } cases[] = {{0x00, 1}, {0x41, 1}, {0x80, 1}, {0xBF, 1}, {0xC3, 2}, {0xDF, 2}, {0xE2, 3},
                 {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 5}, {0xFB, 5}, {0xFC, 6}, {0xFF, 6}};
    for (const auto& c : cases) {
        // One byte with no NUL after it, because the length must come from the lead byte without a
        // look at the next one.
        char s[1] = {static_cast<char>(c.byte)};
        // The cast to int makes a failure print the byte as a hex number instead of a raw
        // character.
        EXPECT_EQ(u8_seqlen(s), c.length) << std::hex << int(c.byte);
    }
}

// Two ways of counting are compared. u8_strlen decodes and ends at a character whose value is 0,
// while u8_charnum and u8_offset step over bytes until the real NUL. So "ab", C0 80, "cd" has
// length 2 but 5 steps: a, b, the over-long NUL, c and d.
TEST(Utf8, LengthsAndOffsets) {
    const struct {
        std::string text;
        int length;  // u8_strlen
        int steps;   // characters by the stepping rule (u8_charnum to the end)
    } cases[] = {
        {"", 0, 0},
        {"A\xC3\xA9"
         "B",
         3, 3},
        {"\xE2\x82\xAC\xF0\x9D\x84\x9E", 2, 2},
        {"ab\xC0\x80"
         "cd",
         2, 5},  // an over-long NUL ends the length
        {"\xC0\x80", 0, 1},
        {"\x80\x80", 1, 1},   // a lone continuation run is one character
        {"A\xE2\x82", 2, 2},  // cut off at the end
        // Decoding takes a whole run of continuation bytes, stepping at most 4
        // bytes. Only the low 32 bits of the payload are kept: here they are 0.
        {"A" + std::string(10, '\x80'), 0, 3},
        {"A" + std::string(10, '\x81'), 1, 3},
        {"\xFC\x84\x80\x80\x80\x80", 1, 2},
    };
    for (const auto& c : cases) {
        Exact s(c.text);
        int bytes = static_cast<int>(c.text.size());
        EXPECT_EQ(u8_strlen(s.get()), c.length) << c.text;
        EXPECT_EQ(u8_charnum(s.get(), bytes), c.steps) << c.text;
        // A byte offset far past the end must stop at the NUL and give the same count, and so must
        // a character number past the end in u8_offset below.
        EXPECT_EQ(u8_charnum(s.get(), bytes + 100), c.steps) << c.text;
        EXPECT_EQ(u8_offset(s.get(), c.steps), bytes) << c.text;
        EXPECT_EQ(u8_offset(s.get(), c.steps + 5), bytes) << c.text;
        EXPECT_EQ(u8_offset(s.get(), 0), 0);
        // Negative character numbers are treated like 0.
        EXPECT_EQ(u8_offset(s.get(), -3), 0);
        // On character boundaries the two functions are inverses: turning k into a byte offset and
        // back must give k, for the end of the text too.
        for (int k = 0; k <= c.steps; k++) EXPECT_EQ(u8_charnum(s.get(), u8_offset(s.get(), k)), k);
    }
    Exact aeb(
        "A\xC3\xA9"
        "B");
    // Characters 0 and 1 take 1 and 2 bytes, so character 2 starts at byte 3.
    EXPECT_EQ(u8_offset(aeb.get(), 2), 3);
    EXPECT_EQ(u8_seqlen(aeb.get() + 1), 2);
    EXPECT_EQ(u8_charnum(aeb.get(), 2), 2);  // é starts before byte 2

    // The 4-byte stepping cap, seen at every step: a run of 10 continuation
    // bytes after "A" steps as 4, 4 and 3 bytes (a cap of 5 would also give 3
    // characters in all, but at 5 and 10).
    Exact run("A" + std::string(10, '\x80'));
    std::vector<int> offsets, incs;
    for (int k = 1; k <= 3; k++) offsets.push_back(u8_offset(run.get(), k));
    EXPECT_EQ(offsets, (std::vector<int>{4, 8, 11}));
    int i = 0;
    // Four calls for three characters: the last one finds the NUL at byte 11 and must leave the
    // index there.
    for (int k = 0; k < 4; k++) {
        u8_inc(run.get(), &i);
        incs.push_back(i);
    }
    EXPECT_EQ(incs, (std::vector<int>{4, 8, 11, 11}));
    // Pairs of byte offset and expected count. A character counts once it starts before the
    // offset: the second one starts at byte 4, so offset 4 still gives 1 and offset 5 gives 2.
    const int charnums[][2] = {{1, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}, {11, 3}};
    for (const auto& c : charnums) EXPECT_EQ(u8_charnum(run.get(), c[0]), c[1]) << c[0];
}

// The over-long NUL decodes to 0 although it is not the end of the text, so the loop below tests
// the byte at the index and not the value returned.
TEST(Utf8, NextcharDecodesAndStopsAtTheNul) {
    const struct {
        std::string text;
        std::vector<unsigned> chars;
    } cases[] = {
        {"A\xC3\xA9", {0x41, 0xE9}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xF0\x9D\x84\x9E", {0x1D11E}},
        {"\xF8\x88\x80\x80\x80", {0x200000}},
        {"\xC0\x80", {0}},
        {"\xE2\x82", {0x882}},  // cut short: summed as a 2-byte form
    };
    for (const auto& c : cases) {
        Exact s(c.text);
        int i = 0;
        // The cut-off euro sign shows how values are summed: (0xE2 << 6) + 0x82 is 0x3902, and
        // taking off 0x3080, the constant for two-byte forms, leaves 0x882.
        std::vector<unsigned> got;
        while (s.get()[i] != 0) got.push_back(u8_nextchar(s.get(), &i));
        EXPECT_EQ(got, c.chars) << c.text;
        EXPECT_EQ(i, static_cast<int>(c.text.size()));
        // At the NUL the call returns 0 and keeps the index, so a caller that calls once too often
        // does not run off the block.
        EXPECT_EQ(u8_nextchar(s.get(), &i), 0u);
        EXPECT_EQ(i, static_cast<int>(c.text.size())) << "moved past the NUL";
    }
}

// The text has characters of 1, 3 and 1 bytes, so the boundaries are 0, 1, 4 and 5. Both loops
// make more calls than there are characters, to show that the index stays put at either end.
TEST(Utf8, IncAndDecStayInsideTheText) {
    Exact s(
        "A\xE2\x82\xAC"
        "B");
    int i = 0;
    std::vector<int> forward;
    for (int n = 0; n < 5; n++) {
        u8_inc(s.get(), &i);
        forward.push_back(i);
    }
    EXPECT_EQ(forward, (std::vector<int>{1, 4, 5, 5, 5}));
    std::vector<int> back;
    // Starts from the 5 that the forward loop left in i.
    for (int n = 0; n < 5; n++) {
        u8_dec(s.get(), &i);
        back.push_back(i);
    }
    EXPECT_EQ(back, (std::vector<int>{4, 1, 0, 0, 0}));

    // Back over continuation bytes right at the start, and at most 4 bytes.
    Exact runs(std::string(3, '\x80'));
    // All three bytes are continuation bytes, so only the check for index 0 stops the walk back.
    // Without it the byte before the block would be read.
    i = 3;
    u8_dec(runs.get(), &i);
    EXPECT_EQ(i, 0);
    Exact longRun("A" + std::string(6, '\x80'));
    // Six continuation bytes lie before the index, but one step goes back no more than 4: 7 - 4 =
    // 3, still inside the run.
    i = 7;
    u8_dec(longRun.get(), &i);
    EXPECT_EQ(i, 3);
}

// The size counts output characters including the closing 0, so 3 leaves room for two and 1 for
// none. A source size of -1 means the text ends at its NUL; otherwise it is a byte count, and a
// NUL inside is an ordinary character. The last case adds up without checking: 0x30C0 + 0x41 -
// 0x3080 = 0x81.
TEST(Utf8, ToUcs) {
    const struct {
        std::string text;
        int srcSize;
        int size;
        std::vector<unsigned> chars;
    } cases[] = {
        {"A\xC3\xA9"
         "B",
         -1,
         10,
         {0x41, 0xE9, 0x42}},
        {"A\xC3\xA9"
         "B",
         2,
         10,
         {0x41}},  // é does not end before byte 2
        {"A\xC3\xA9"
         "B",
         3,
         10,
         {0x41, 0xE9}},
        {"A\xC3\xA9"
         "B",
         -1,
         3,
         {0x41, 0xE9}},
        {"AB", -1, 1, {}},
        {"A\xE2\x82", -1, 10, {0x41}},  // a lead cut off by the NUL is dropped
        {std::string("a\0b", 3), 3, 10, {0x61, 0, 0x62}},
        {"\xF8\x88\x80\x80\x80", -1, 10, {0x200000}},
        {"\xFC\x84\x80\x80\x80\x80", -1, 10, {0x4000000}},
        {"\xC3"
         "A",
         -1,
         10,
         {((0xC3u << 6) + 'A') - 0x3080u}},  // no check for continuation bytes
    };
    for (const auto& c : cases) {
        // The NUL is there only for the cases that rely on it; with a byte count the conversion
        // has to stop by the count.
        Exact s(c.text, c.srcSize == -1);
        // A filler other than 0, so that the closing 0 checked below must have been written by the
        // call.
        std::vector<unsigned> dest(static_cast<size_t>(c.size), 0xDEADBEEF);
        int n = u8_toucs(dest.data(), c.size, s.get(), c.srcSize);
        // Fatal on a mismatch, because n is used as an index and a range end in the next lines.
        ASSERT_EQ(n, static_cast<int>(c.chars.size())) << c.text;
        EXPECT_EQ(std::vector<unsigned>(dest.begin(), dest.begin() + n), c.chars) << c.text;
        EXPECT_EQ(dest[static_cast<size_t>(n)], 0u);
    }
    unsigned untouched = 7;
    // With no room at all not even the closing 0 is written.
    EXPECT_EQ(u8_toucs(&untouched, 0, "A", -1), 0);
    EXPECT_EQ(untouched, 7u);
}

// u8_toutf8 returns how many source characters it consumed, and u8_toutf8n how many bytes it
// wrote. The two differ for 0x110000, which is consumed but writes nothing. Conversion stops at
// the first character that does not fit: with size 4, "A" leaves 3 bytes, 0x1D11E needs 4, and the
// 0x42 after it is not tried.
TEST(Utf8, ToUtf8) {
    const struct {
        std::vector<unsigned> chars;
        int srcSize;
        int size;
        std::string bytes;
        int consumed;
        bool terminated;
    } cases[] = {
        {{0x41, 0x110000, 0xE9}, 3, 10, "A\xC3\xA9", 3, true},
        {{0x41, 0xE9, 0, 0x42}, -1, 10, "A\xC3\xA9", 2, true},
        {{0x20AC}, 1, 2, "", 0, true},                      // does not fit: stops before it
        {{0x41, 0x20AC}, 2, 4, "A\xE2\x82\xAC", 2, false},  // exactly full: no room for a NUL
        {{0x41, 0x1D11E, 0x42}, 3, 4, "A", 1, true},
        {{0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF},
         5,
         20,
         "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         5,
         true},
    };
    for (const auto& c : cases) {
        // Larger than the biggest size in the table (20), so dest[c.size] is still inside the
        // array.
        char dest[32];
        memset(dest, '#', sizeof dest);
        EXPECT_EQ(u8_toutf8(dest, c.size, c.chars.data(), c.srcSize), c.consumed);
        EXPECT_EQ(std::string(dest, c.bytes.size()), c.bytes);
        // When the bytes fill the size exactly, the cell after them must keep its marker: the NUL
        // is left out instead of being written past the end.
        EXPECT_EQ(dest[c.bytes.size()], c.terminated ? '\0' : '#');
        EXPECT_EQ(dest[c.size], '#') << "wrote past size";
        EXPECT_EQ(u8_toutf8n(dest, c.size, c.chars.data(), c.srcSize),
                  static_cast<int>(c.bytes.size()));
    }
}

// The values are the first and last of each encoded length, then two beyond 0x10FFFF, which give
// length 0.
TEST(Utf8, WcToUtf8Lengths) {
    const struct {
        unsigned ch;
        int length;
    } cases[] = {{0, 1},      {0x7F, 1},    {0x80, 2},     {0x7FF, 2},    {0x800, 3},
                 {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4}, {0x110000, 0}, {0xFFFFFFFF, 0}};
    for (const auto& c : cases) {
        // Four markers and the literal's own NUL at index 4. That is why a 4-byte character is
        // expected to be followed by a NUL although the call writes none.
        char dest[5] = "####";
        EXPECT_EQ(u8_wc_toutf8(dest, c.ch), c.length) << std::hex << c.ch;
        EXPECT_EQ(dest[c.length], c.length == 4 ? '\0' : '#') << "no NUL is written";
        if (c.length > 0) {
            // One decoded character plus the closing 0.
            unsigned back[2];
            EXPECT_EQ(u8_toucs(back, 2, dest, c.length), 1);
            EXPECT_EQ(back[0], c.ch);
        }
    }
}

// The text starts after the backslash, and the return value is the number of bytes used. Octal
// takes at most 3 digits and \x at most 2, so "1234" gives 0123 and leaves the 4. In "U0001F600x"
// the letter and 8 digits make 9. A letter with no digits after it, or an unknown one, stands for
// itself.
TEST(Utf8, ReadEscapeSequence) {
    const struct {
        std::string text;
        unsigned ch;
        int consumed;
    } cases[] = {
        {"x4", 4, 2},
        {"xg", 'x', 1},
        {"101", 65, 3},
        {"n", 10, 1},
        {"a", 7, 1},
        {"b", 8, 1},
        {"f", 12, 1},
        {"r", 13, 1},
        {"t", 9, 1},
        {"v", 11, 1},
        {"1234", 0123, 3},
        {"8", '8', 1},
        {"x41z", 0x41, 3},
        {"xfF", 0xFF, 3},
        {"u20AC", 0x20AC, 5},
        {"u20", 0x20, 3},
        {"U0001F600x", 0x1F600, 9},
        {"u", 'u', 1},
        {"q", 'q', 1},
        {"\"", '"', 1},
        {"\xC3\xA9z", 0xE9, 2},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        Exact s(c.text);
        // The filler shows that ch is written for the empty text too, where it becomes 0 with
        // nothing consumed.
        unsigned ch = 0xDEADBEEF;
        EXPECT_EQ(u8_read_escape_sequence(s.get(), &ch), c.consumed) << c.text;
        EXPECT_EQ(ch, c.ch) << c.text;
    }
}

// The return value counts bytes written without the NUL. As in u8_toutf8, a character that does
// not fit ends the output, and a result that fills the size gets no NUL. A lone backslash at the
// end is dropped.
TEST(Utf8, Unescape) {
    const struct {
        std::string text;
        int size;
        std::string out;
        bool terminated;
    } cases[] = {
        {"a\\tb", 10, "a\tb", true},
        {"\\u20AC!", 10, "\xE2\x82\xAC!", true},
        {"\\101\\x42", 10, "AB", true},
        {"caf\xC3\xA9", 10, "caf\xC3\xA9", true},  // UTF-8 outside an escape is kept
        {"\\\xC3\xA9", 10, "\xC3\xA9", true},      // and right after a backslash
        {"end\\", 10, "end", true},
        {"\\U00110000x", 10, "x", true},  // beyond Unicode: nothing written
        {"\\u20AC", 2, "", true},         // does not fit
        {"a\xC3\xA9", 2, "a", true},      // a kept character is never split
        {"ab", 2, "ab", false},
        {"\\\\", 10, "\\", true},
    };
    for (const auto& c : cases) {
        Exact s(c.text);
        char dest[16];
        memset(dest, '#', sizeof dest);
        EXPECT_EQ(u8_unescape(dest, c.size, s.get()), static_cast<int>(c.out.size())) << c.text;
        EXPECT_EQ(std::string(dest, c.out.size()), c.out) << c.text;
        EXPECT_EQ(dest[c.out.size()], c.terminated ? '\0' : '#') << c.text;
        EXPECT_EQ(dest[c.size], '#') << "wrote past size: " << c.text;
    }
}

TEST(Utf8, EscapeWchar) {
    const struct {
        unsigned ch;
        const char* out;
    } cases[] = {{0x1B, "\\x1B"},   {0xE9, "\\u00E9"}, {0x10000, "\\U00010000"},
                 {'A', "A"},        {'\n', "\\n"},     {7, "\\a"},
                 {13, "\\r"},       {'\\', "\\\\"},    {127, "\\x7F"},
                 {0, "\\x0"},       {0x1F, "\\x1F"},   {0xFFFF, "\\uFFFF"},
                 {0x80, "\\u0080"}, {' ', " "},        {'~', "~"}};
    for (const auto& c : cases) {
        char dest[16];
        EXPECT_EQ(u8_escape_wchar(dest, sizeof dest, c.ch), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(dest, c.out);
    }
    char small[3];
    // Like snprintf, the call returns the full length, 6, while the 3-byte buffer keeps two
    // characters and the NUL. A null buffer of size 0 can therefore be used to measure.
    EXPECT_EQ(u8_escape_wchar(small, sizeof small, 0xE9), 6);
    EXPECT_STREQ(small, "\\u");
    EXPECT_EQ(u8_escape_wchar(nullptr, 0, 0xE9), 6);
}

TEST(Utf8, Escape) {
    Exact s("a\"b\n\xC3\xA9");
    char dest[32];
    // The last argument chooses whether double quotes are escaped. With it the count is 1 + 2 + 1
    // + 2 + 6 = 12; without it the quote takes one byte and the total is 11.
    EXPECT_EQ(u8_escape(dest, sizeof dest, s.get(), 1), 12);
    EXPECT_STREQ(dest, "a\\\"b\\n\\u00E9");
    EXPECT_EQ(u8_escape(dest, sizeof dest, s.get(), 0), 11);
    EXPECT_STREQ(dest, "a\"b\\n\\u00E9");

    // The count grows by what snprintf reported, past the size when cut.
    char cut[6];
    // The array is longer than the size passed, so cut[4] can show a write past that size.
    memset(cut, '#', sizeof cut);
    EXPECT_EQ(u8_escape(cut, 4, s.get(), 0), 3 + 2);  // a " b, then "\n" with one byte of room
    EXPECT_STREQ(cut, "a\"b");
    EXPECT_EQ(cut[4], '#');

    // Escaping then unescaping gives the text back.
    Exact text("tab\there \xE2\x82\xAC \xF0\x9D\x84\x9E \\ \"q\" \x7F");
    char escaped[128];
    char back[64];
    u8_escape(escaped, sizeof escaped, text.get(), 1);
    u8_unescape(back, sizeof back, escaped);
    EXPECT_STREQ(back, text.get());
}

// The index counts characters, not bytes: B is at byte 3 but has index 2. When nothing is found,
// it holds the number of characters passed over.
TEST(Utf8, StrchrAndMemchr) {
    Exact s(
        "A\xC3\xA9"
        "B");
    int index = -1;
    EXPECT_EQ(u8_strchr(s.get(), 0xE9, &index), s.get() + 1);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(u8_strchr(s.get(), 'B', &index), s.get() + 3);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(u8_strchr(s.get(), 'Z', &index), nullptr);
    EXPECT_EQ(index, 3);

    // NUL bytes do not end a memchr; the size does, even inside a sequence.
    Exact m(std::string("a\0\xC3\xA9", 4), false);
    EXPECT_EQ(u8_memchr(m.get(), 0xE9, m.size(), &index), m.get() + 2);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(u8_memchr(m.get(), 0, m.size(), &index), m.get() + 1);
    EXPECT_EQ(index, 1);
    // Size 3 ends between the two bytes of é. The lead byte is then compared by its own value,
    // 0xC3, and the next search no longer finds 0xE9.
    EXPECT_EQ(u8_memchr(m.get(), 0xC3, 3, &index), m.get() + 2);  // lead alone
    EXPECT_EQ(u8_memchr(m.get(), 0xE9, 3, &index), nullptr);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(u8_memchr(m.get(), 'a', 0, &index), nullptr);
    EXPECT_EQ(index, 0);
    Exact run("A" + std::string(9, '\x80'), false);
    // "A" is decoded together with the continuation bytes behind it, so its value is no longer
    // 'A'. The index of 1 shows that all 10 bytes counted as one character.
    EXPECT_EQ(u8_memchr(run.get(), 'A', run.size(), &index), nullptr);
    EXPECT_EQ(index, 1);
}

// The codeset starts after the first dot and ends at '@', '+' or ','. Only the spellings "UTF-8"
// and "utf8" match, in exactly that case. An '@' before the dot ends the search, and in
// "a.b.UTF-8" the codeset is "b.UTF-8".
TEST(Utf8, LocaleIsUtf8) {
    const struct {
        const char* locale;
        int utf8;
    } cases[] = {{"en_US.UTF-8", 1},
                 {"de_DE.utf8@euro", 1},
                 {"en_US.UTF8", 0},
                 {"C", 0},
                 {"", 0},
                 {"fr.utf8+x", 1},
                 {"fr.utf8,x", 1},
                 {"x@y.UTF-8", 0},
                 {"a.b.UTF-8", 0},
                 {"C.UTF-8", 1},
                 {".utf8", 1},
                 {"en.utf-8", 0}};
    for (const auto& c : cases) EXPECT_EQ(u8_is_locale_utf8(c.locale), c.utf8) << c.locale;
    EXPECT_EQ(u8_is_locale_utf8(nullptr), 0);
}

TEST(Utf8, PrintfWritesThroughTheWideOutput) {
    // Copied into a string because a later setlocale call may overwrite the text behind the
    // returned pointer.
    std::string saved = setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    testing::internal::CaptureStdout();
    int n = u8_printf("x=%d %s", 5, "caf\xC3\xA9");
    std::string longText(700, 'a');
    longText += "\xE2\x82\xAC";
    int m = u8_printf("%s", longText.c_str());
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // The locale belongs to the whole process, so it is restored before the checks.
    setlocale(LC_CTYPE, saved.c_str());
    // The results count characters, not bytes: "x=5 café" is 8 characters in 9 bytes, and the long
    // text is 701 characters in 703 bytes.
    EXPECT_EQ(n, 8);
    EXPECT_EQ(m, 701);
    EXPECT_EQ(out, "x=5 caf\xC3\xA9" + longText);
}

// Undoes the counter's letters: 'g'-'v' back to the 16 hex digits.
std::string plainGuid(const std::string& guid, unsigned* counter) {
    std::string plain = guid;
    *counter = 0;
    // Position among the hex digits, with dashes left out. It is also the bit number in the
    // counter, so the 32 digits of a GUID match the 32 bits.
    int digit = 0;
    for (char& c : plain) {
        if (c == '-') continue;
        // A letter from g to v is a hex digit moved up by 16, and it marks a 1 bit. For example,
        // 'i' as digit 3 sets bit 3 (value 8) and becomes '2'.
        if (c >= 'g' && c <= 'v') {
            *counter |= 1u << digit;
            c = "0123456789abcdef"[c - 'g'];
        }
        digit++;
    }
    return plain;
}

bool wellFormed(const std::string& guid) {
    if (guid.size() != 36) return false;
    for (size_t i = 0; i < guid.size(); i++) {
        // Dashes split the 32 digits into groups of 8, 4, 4, 4 and 12.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = guid[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'))) return false;
    }
    return true;
}

TEST(Guid, ConsecutiveGuidsCarryConsecutiveCounters) {
    std::vector<std::string> guids;
    for (int i = 0; i < 40; i++) {
        char* g = makeGuid();
        ASSERT_NE(g, nullptr);
        guids.emplace_back(g);
        // The string above has its own copy, so the GUID can be released at once.
        freeGuid(g);
    }
    // The counter may start anywhere, since earlier calls in the same process have moved it on.
    // Only the differences are checked, and they hold as long as no other thread makes GUIDs
    // meanwhile.
    unsigned first = 0;
    plainGuid(guids[0], &first);
    std::set<std::string> distinct;
    for (size_t i = 0; i < guids.size(); i++) {
        ASSERT_TRUE(wellFormed(guids[i])) << guids[i];
        unsigned counter = 0;
        std::string plain = plainGuid(guids[i], &counter);
        EXPECT_EQ(counter, first + static_cast<unsigned>(i)) << guids[i];
        // Index 14 is the first digit of the third group, which holds the UUID version. Index 19,
        // the first of the fourth group, has the variant in its top two bits, 10 in binary, which
        // leaves 8, 9, a or b.
        EXPECT_EQ(plain[14], '1') << "a time-based UUID: " << plain;
        EXPECT_TRUE(plain[19] == '8' || plain[19] == '9' || plain[19] == 'a' || plain[19] == 'b')
            << plain;
        distinct.insert(guids[i]);
    }
    EXPECT_EQ(distinct.size(), guids.size());
}

// Eight threads make 500 GUIDs each, and neither a GUID nor a counter value may occur twice among
// the 4000.
TEST(Guid, StressManyThreadsGetDistinctGuids) {
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; i++) {
                char* g = makeGuid();
                // A failed call is skipped here and shows up later as a list shorter than kEach.
                if (g == nullptr) continue;
                // No lock is needed: the outer vector got its full size before the threads
                // started, and a thread appends only to its own inner list.
                made[static_cast<size_t>(t)].emplace_back(g);
                freeGuid(g);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    std::set<unsigned> counters;
    for (const auto& list : made) {
        EXPECT_EQ(list.size(), static_cast<size_t>(kEach));
        for (const auto& g : list) {
            EXPECT_TRUE(wellFormed(g)) << g;
            unsigned counter;
            plainGuid(g, &counter);
            counters.insert(counter);
            all.insert(g);
        }
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    // Each call took its own counter value.
    EXPECT_EQ(counters.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
