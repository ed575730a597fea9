/*
 * Exercises the growing text buffer, the tokeniser, URL encoding, the hex dumps and the parser for
 * subject names. The buffer's tests pin exact capacities as well as text, so a change to the
 * growth rule shows up here. Output functions are checked by what they emit: the dump to standard
 * output is captured by gtest, while log output goes to a temporary file that LogCapture sets up
 * before each of its tests and reads back through lines(). Parsed names are flattened into short
 * strings so that one table can state the entries and the logged messages together.
 */
#include "runtime/textutil.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/stringbuilder.h"
#include "tests/support/tmpdir.h"

namespace {

TEST(StringBuilder, FreshBuilderHasNoText) {
    StringBuilder sb;
    EXPECT_EQ(sb.get(), nullptr);
    EXPECT_EQ(sb.length(), 0u);
    EXPECT_EQ(sb.capacity(), 0u);
    EXPECT_EQ(sb.take(), nullptr);
}

TEST(StringBuilder, EmptyAppendAllocates) {
    StringBuilder sb;
    EXPECT_TRUE(sb.append(""));
    ASSERT_NE(sb.get(), nullptr);
    EXPECT_STREQ(sb.get(), "");
    EXPECT_EQ(sb.capacity(), 1025u);
    StringBuilder nul;
    // A null text without a count is treated as empty and still allocates, but a null with a count
    // of 3 is refused because there are no bytes to copy.
    EXPECT_TRUE(nul.append(nullptr));
    EXPECT_STREQ(nul.get(), "");
    EXPECT_FALSE(nul.append(nullptr, 3));
    EXPECT_EQ(nul.length(), 0u);
}

TEST(StringBuilder, GrowsByCountPlus1025) {
    StringBuilder sb;
    ASSERT_TRUE(sb.append(""));
    std::string a(1014, 'a');
    ASSERT_TRUE(sb.append(a.c_str()));  // 0 + 1014 + 1 < 1025: no growth
    EXPECT_EQ(sb.capacity(), 1025u);
    // Growth adds the count plus 1025 to the old capacity: 1025 + 10 + 1025 = 2060. Merely
    // reaching the capacity is enough to trigger it.
    ASSERT_TRUE(sb.append("0123456789", 10));  // 1014 + 10 + 1 reaches 1025
    EXPECT_EQ(sb.capacity(), 2060u);
    EXPECT_EQ(sb.length(), 1024u);
    EXPECT_EQ(std::string(sb.get()), a + "0123456789");
    ASSERT_TRUE(sb.append("x"));  // 1025 + 1 + 1 < 2060: no growth
    EXPECT_EQ(sb.capacity(), 2060u);
}

TEST(StringBuilder, FirstAppendSizesForItsCount) {
    StringBuilder sb;
    ASSERT_TRUE(sb.append(std::string(1014, 'a').c_str()));
    EXPECT_EQ(sb.capacity(), 1014u + 1025u);
}

TEST(StringBuilder, AppendsCountedBytesAndWholeTexts) {
    StringBuilder sb;
    ASSERT_TRUE(sb.append("abcdef", 3));
    // The largest size_t value stands for the whole text up to its terminator. Any other count
    // copies bytes as they are, so the embedded zero in the next append is kept and counted,
    // giving 3 + 3 + 2 = 8.
    ASSERT_TRUE(sb.append("xyz", static_cast<size_t>(-1)));
    ASSERT_TRUE(sb.append("\0q", 2));
    EXPECT_EQ(sb.length(), 8u);
    EXPECT_EQ(std::string(sb.get(), sb.length() + 1), std::string("abcxyz\0q\0", 9));
}

TEST(StringBuilder, ManyAppendsMatchAString) {
    StringBuilder sb;
    std::string expected;
    for (int i = 0; i < 5000; i++) {
        std::string piece = std::to_string(i * 7919) + ",";
        ASSERT_TRUE(sb.append(piece.c_str()));
        expected += piece;
    }
    EXPECT_EQ(sb.length(), expected.size());
    EXPECT_EQ(std::string(sb.get()), expected);
    EXPECT_GT(sb.capacity(), sb.length());
}

TEST(StringBuilder, AppendOfItsOwnTextSurvivesGrowth) {
    StringBuilder sb;
    ASSERT_TRUE(sb.append(std::string(1000, 'q').c_str()));
    // The source lies inside the builder's own block, which growth may move, so append must not
    // read from a stale pointer. Four doublings of 1000 give 16000; the append below then takes
    // the last 10 characters, for 16010.
    for (int i = 0; i < 4; i++) ASSERT_TRUE(sb.append(sb.get(), sb.length()));
    EXPECT_EQ(std::string(sb.get()), std::string(16000, 'q'));
    ASSERT_TRUE(sb.append(sb.get() + 15990));
    EXPECT_EQ(sb.length(), 16010u);
}

TEST(StringBuilder, TakeAndClearLeaveItEmpty) {
    StringBuilder sb;
    sb.append("hello");
    // take() hands the block to the caller, who releases it with free, and the builder starts
    // again from nothing.
    char* text = sb.take();
    EXPECT_STREQ(text, "hello");
    free(text);
    EXPECT_EQ(sb.get(), nullptr);
    EXPECT_EQ(sb.length(), 0u);
    EXPECT_EQ(sb.capacity(), 0u);
    sb.append("again");
    EXPECT_STREQ(sb.get(), "again");
    sb.clear();
    EXPECT_EQ(sb.get(), nullptr);
    EXPECT_EQ(sb.length(), 0u);
    sb.append("x");
    EXPECT_STREQ(sb.get(), "x");
}

TEST(StringBuilder, RefusesACountThatCannotBeAllocated) {
    StringBuilder sb;
    sb.append("keep");
    // -2 is used because -1 already means the whole text. Adding the growth amount to such a count
    // would wrap round to a small size, so it must be refused before anything is copied, with the
    // old text intact.
    EXPECT_FALSE(sb.append("x", static_cast<size_t>(-2)));
    EXPECT_STREQ(sb.get(), "keep");
    EXPECT_EQ(sb.length(), 4u);
}

std::vector<std::string> tokens(std::string text, const char* delimiters) {
    // The tokeniser ends each token inside the text itself, so it is given a writable, terminated
    // copy.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    std::vector<std::string> out;
    char* save = nullptr;
    for (char* t = ns_strtok_r(buffer.data(), delimiters, &save); t != nullptr;
         t = ns_strtok_r(nullptr, delimiters, &save)) {
        out.emplace_back(t);
        // The cap keeps a tokeniser that never reports its end from hanging the test.
        if (out.size() > 100) break;
    }
    return out;
}

TEST(TextUtil, TokeniserKeepsEmptyFields) {
    using V = std::vector<std::string>;
    // Empty fields count before a delimiter but not after the last one: ",," gives two empty
    // tokens and "a," gives only "a". With no delimiters the whole text is one token.
    const struct {
        const char* text;
        const char* delimiters;
        V tokens;
    } cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {",a", ",", {"", "a"}},
        {"a,", ",", {"a"}},
        {"", ",", {}},
        {",", ",", {""}},
        {",,", ",", {"", ""}},
        {"a;b,c", ";,", {"a", "b", "c"}},
        {"abc", ",", {"abc"}},
        {"a,b", "", {"a,b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens(c.text, c.delimiters), c.tokens) << c.text;
}

TEST(TextUtil, TokeniserEndsAndStaysEnded) {
    char text[] = "x,y";
    char* save = nullptr;
    EXPECT_STREQ(ns_strtok_r(text, ",", &save), "x");
    EXPECT_STREQ(ns_strtok_r(nullptr, ",", &save), "y");
    EXPECT_EQ(*save, '\0');
    EXPECT_EQ(ns_strtok_r(nullptr, ",", &save), nullptr);
    EXPECT_EQ(ns_strtok_r(nullptr, ",", &save), nullptr);

    // An empty text still takes over the save pointer: a caller reading fixed
    // fields of an empty line must not be handed what was left of another.
    char other[] = "left,over";
    char empty[] = "";
    // save starts out pointing at another text. If the empty one did not replace it, the following
    // call with null would return "left".
    save = other;
    EXPECT_EQ(ns_strtok_r(empty, ",", &save), nullptr);
    EXPECT_EQ(save, empty);
    EXPECT_EQ(ns_strtok_r(nullptr, ",", &save), nullptr);
}

TEST(TextUtil, UrlEncode) {
    const struct {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"a b&c~", "a+b%26c~"},
        {"\xE9", "%e9"},
        {"", ""},
        {"AZaz09-._", "AZaz09-._"},
        {"/?=%+", "%2f%3f%3d%25%2b"},
        {"\x01\x7F\xFF", "%01%7f%ff"},
    };
    for (const auto& c : cases) {
        // The result is allocated for the caller, who frees it. Bytes above 0x7F must be treated
        // as unsigned to give two hex digits, as in "%e9".
        char* out = urlEncode(c.text);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.encoded);
        free(out);
    }
    EXPECT_EQ(urlEncode(nullptr), nullptr);
}

// A dump row for `n` bytes of `data`: hex, blank padding to 32 bytes, characters.
std::string row(const std::string& hexPart, int n, const std::string& chars) {
    // Each absent byte takes three columns, two digits and a space, so a row of one byte is padded
    // with 93 blanks and the character column stays aligned.
    return hexPart + std::string(static_cast<size_t>(32 - n) * 3, ' ') + chars;
}

TEST(TextUtil, HexDumpOnStandardOutput) {
    // 33 bytes make one full row of 32 and a second row with a single byte, which covers the
    // padding too.
    std::vector<unsigned char> bytes(33);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<unsigned char>('A' + i % 26);
    bytes[1] = 0x00;
    bytes[2] = 0xE9;
    bytes[32] = '\n';
    testing::internal::CaptureStdout();
    hex(bytes.data(), static_cast<int>(bytes.size()));
    hex(bytes.data(), 0);
    // stdio may still hold the output in its buffer, so it is flushed before the capture ends.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();

    std::string hex1;
    std::string chars1;
    for (int i = 0; i < 32; i++) {
        char h[4];
        snprintf(h, sizeof h, "%02x ", bytes[static_cast<size_t>(i)]);
        hex1 += h;
        chars1 +=
            isprint(bytes[static_cast<size_t>(i)]) ? char(bytes[static_cast<size_t>(i)]) : '.';
    }
    EXPECT_EQ(chars1.substr(0, 4), "A..D");
    std::string expected =
        row(hex1, 32, chars1) + "\n" + row("0a ", 1, ".") + "\n" + "33 bytes...\n" + "0 bytes...\n";
    EXPECT_EQ(out, expected);
}

class LogCapture : public testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = testtmp::path("textutil_test.XXXXXX");
        char* name = tmpl.data();
        // mkstemp creates the file and fills in a unique name; only the name is needed, so the
        // descriptor is closed and setLog is given the path.
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        _path = name;
        setLog(_path.c_str());
    }
    void TearDown() override { unlink(_path.c_str()); }

    // The texts of the lines logged so far, the time prefix removed.
    std::vector<std::string> lines() {
        std::ifstream in(_path);
        std::vector<std::string> out;
        std::string line;
        // The prefix is 14 characters long and is recognised by the colon at index 2. Lines
        // without one, such as a dump row beginning "48 69", are kept whole.
        while (std::getline(in, line)) {
            // "HH:MM:SS.mmm: " prefixes each line.
            out.push_back(line.size() >= 14 && line[2] == ':' ? line.substr(14) : line);
        }
        return out;
    }
    std::string _path;
};

TEST_F(LogCapture, LogHexWritesRowsBetweenMarkers) {
    const unsigned char bytes[] = {'H', 'i', 0x01};
    logHex(bytes, 3);
    logHex(bytes, 0);
    std::vector<std::string> expected = {"--- 3 bytes...", row("48 69 01 ", 3, "Hi."), "---",
                                         "--- 0 bytes...", "---"};
    EXPECT_EQ(lines(), expected);
}

struct Entry {
    std::string type;
    std::string value;
    int set;
};

// Flattens a name into type, value and set number; entries sharing a set number belong to the same
// part of the name. Values are copied by length because ASN.1 strings may contain zero bytes.
std::vector<Entry> entries(X509_NAME* name) {
    std::vector<Entry> out;
    for (int i = 0; i < X509_NAME_entry_count(name); i++) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
        out.push_back({OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))),
                       std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                   static_cast<size_t>(ASN1_STRING_length(data))),
                       X509_NAME_ENTRY_set(e)});
    }
    return out;
}

TEST_F(LogCapture, ParseNameTable) {
    // With multi set, "+" keeps the next entry in the same set, so "/CN=a+OU=b/O=c" gives sets 0,
    // 0 and 1; without it, "+" is part of the value. An empty value at the end of the text fails,
    // but one followed by "/" is only skipped. A backslash makes the next character literal.
    const struct {
        const char* subject;
        int multi;
        bool ok;
        std::vector<std::string> entries;  // "type=value@set"
        std::vector<std::string> logged;
    } cases[] = {
        {"/CN=",
         0,
         false,
         {},
         {"end of string encountered while processing type of subject name element #0", ""}},
        {"/CN",
         0,
         false,
         {},
         {"end of string encountered while processing type of subject name element #0", ""}},
        {"/O=a/CN",
         0,
         false,
         {},
         {"end of string encountered while processing type of subject name element #1", ""}},
        {"/CN=x/", 0, true, {"CN=x@0"}, {}},
        {"/X=1/CN=y", 0, true, {"CN=y@0"}, {"Subject Attribute X has no known NID, skipped", ""}},
        {"/CN=/O=x",
         0,
         true,
         {"O=x@0"},
         {"No value provided for Subject Attribute CN, skipped", ""}},
        {"/", 0, true, {}, {}},
        {"", 0, true, {}, {}},
        {"/O=QuenSoftware/CN=LoginRequest", 0, true, {"O=QuenSoftware@0", "CN=LoginRequest@1"}, {}},
        {"/O=a\\/b/C\\N=c\\+d", 1, true, {"O=a/b@0", "CN=c+d@1"}, {}},
        {"/CN=a\\", 0, false, {}, {"escape character at end of string", ""}},
        {"/C\\", 0, false, {}, {"escape character at end of string", ""}},
        {"/CN=a+OU=b/O=c", 1, true, {"CN=a@0", "OU=b@0", "O=c@1"}, {}},
        {"/CN=a+OU=b", 0, true, {"CN=a+OU=b@0"}, {}},
    };
    for (const auto& c : cases) {
        // The log is emptied before each case, so lines() returns only what this case wrote.
        std::ofstream(_path, std::ios::trunc).close();
        // The parser gets a writable copy, terminator included, so any change it made to its input
        // would show in the comparison below.
        std::vector<char> text(c.subject, c.subject + strlen(c.subject) + 1);
        X509_NAME* name = parse_name(text.data(), MBSTRING_ASC, c.multi);
        EXPECT_STREQ(text.data(), c.subject) << "the subject text was changed";
        EXPECT_EQ(name != nullptr, c.ok) << c.subject;
        if (name != nullptr) {
            std::vector<std::string> got;
            for (const Entry& e : entries(name)) {
                got.push_back(e.type + "=" + e.value + "@" + std::to_string(e.set));
            }
            EXPECT_EQ(got, c.entries) << c.subject;
            X509_NAME_free(name);
        }
        EXPECT_EQ(lines(), c.logged) << c.subject;
    }
}

TEST_F(LogCapture, ParseNameRefusedEntryGivesNull) {
    // A country code must be two characters; OpenSSL refuses a longer one.
    char text[] = "/CN=ok/C=TOOLONG";
    // The valid CN before the refused entry does not save the result: the caller gets null, not a
    // partly filled name.
    EXPECT_EQ(parse_name(text, MBSTRING_ASC, 0), nullptr);
}

}  // namespace
