// Statistics records and files: the payload and content form, the file format,
// the translator, the readers' bounds and the daily consolidation.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "coms/message.h"
#include "coms/statsfile.h"
#include "dir/directory.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "runtime/sysutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Checks statistics files from the bytes on disk up to the merging of a day's files. Small helpers
// spell out the expected bytes by hand, so the reader and writer under test are compared with an
// independent encoding and not just with each other. Other helpers build entries and rows in
// memory, write them into a temporary directory and read the times back. The consolidation tests
// compare the directory's names and file bytes before and after a run, since an input may go only
// once its entries are in the merged file. The chroot setting is state shared between tests, so
// their fixture resets it.
struct TempDir {
    std::string path;
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    TempDir() {
        char tmpl[] = "/tmp/statsfile_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal instead of throwing; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives bare file names without the directory. Being a set, it compares equal whatever order the
// directory yields them in, and subdirectories are listed too.
std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
}

// The uncompressed bytes of the gzip member(s) in `gz`; false when it does not
// inflate to its end.
bool gunzip(const std::string& gz, std::string& out) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib accept the gzip wrapper only, so a raw or zlib
    // stream fails here.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    char buf[4096];
    int r;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        // Z_OK means there is more to do. When the input runs out early, inflate makes no progress
        // and returns Z_BUF_ERROR, which ends the loop and gives false. Z_STREAM_END comes at the
        // end of the first member, after its checksum has matched; bytes behind it are not looked
        // at.
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (r == Z_OK);
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

// Most significant byte first, whatever the host's order: the shifts are 24, 16, 8 and 0, so 29
// becomes 00 00 00 1d.
std::string be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}
// A field is a type byte followed by its value: 2 and four bytes here, so five in all. A negative
// number goes out in two's complement through the unsigned cast.
std::string int32(int v) {
    return "\x02"s + be32(static_cast<uint32_t>(v));
}
// Type byte 3, then the high word and the low word, nine bytes in all.
std::string int64(long long v) {
    auto u = static_cast<uint64_t>(v);
    return "\x03"s + be32(static_cast<uint32_t>(u >> 32)) + be32(static_cast<uint32_t>(u));
}
// The content form of a payload.
std::string content(const std::string& payload) {
    // The declared length is one more than the payload, and the eight bytes of this header are not
    // counted in it. An empty file has a payload of 5 + 9 + 9 + 5 = 28 bytes, so it declares 29
    // and takes 36 in all.
    return be32(static_cast<uint32_t>(payload.size() + 1)) + be32(0) + payload;
}

// A statistics file of magic line and one gzip member holding `inner`.
void writeGzFile(const std::string& path, const std::string& inner) {
    writeAll(path, "?vantrel-perfdata\n");
    // Append mode puts the gzip member behind the magic line already written; opening with "w"
    // would truncate the file and lose it.
    gzFile gz = gzopen(path.c_str(), "ab");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, inner.data(), static_cast<unsigned>(inner.size())),
              static_cast<int>(inner.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
}

// The row is given no count, so a null pointer closes the array, and with no values the array
// holds just that null. The array and the values are handed over to the row; nothing here frees
// them.
StatRow* row(long long cls, long long id, const char* label, std::vector<StatData*> values) {
    auto** array = static_cast<StatData**>(malloc(sizeof(StatData*) * (values.size() + 1)));
    for (size_t k = 0; k < values.size(); k++) array[k] = values[k];
    array[values.size()] = nullptr;
    return new StatRow(cls, id, label, array);
}

StatEntry* entry(long long time, std::vector<StatRow*> rows) {
    auto* e = new StatEntry(time);
    for (StatRow* r : rows) e->addRow(r);
    return e;
}

// A file of one entry per time, each with one row of class `cls`.
StatsFile* fileOf(std::vector<long long> times, long long cls = 1) {
    auto* f = new StatsFile();
    for (long long t : times) f->add(entry(t, {row(cls, t, "r", {new StatData(1, t)})}));
    return f;
}

std::vector<long long> times(const StatsFile& f) {
    std::vector<long long> out;
    for (int k = 0; k < f._count; k++) out.push_back(f._entries[k]->_time);
    return out;
}

// 18 bytes with the newline, which is why the tests below find the gzip member at offset 18.
const std::string kMagic = "?vantrel-perfdata\n";

TEST(StatsFileTest, EmptyFileIsByteExact) {
    TempDir t;
    StatsFile f;
    // For a file built in memory the return value is the size of the uncompressed content, 8 + 28
    // bytes, not the size on disk.
    EXPECT_EQ(f.writeToFile((t / "e.stats").c_str()), 36);
    std::string bytes = readAll(t / "e.stats");
    ASSERT_GT(bytes.size(), kMagic.size() + 10);
    EXPECT_EQ(bytes.substr(0, 18), kMagic);
    // A gzip member at level 9: the header's extra-flags byte says so.
    EXPECT_EQ(bytes.substr(18, 2), "\x1f\x8b"s);
    // Byte 8 of a gzip header holds the extra flags, and 2 stands for the strongest compression.
    // The size check above makes sure the ten bytes of that header are there to be indexed.
    EXPECT_EQ(bytes[18 + 8], 2);
    std::string inner;
    ASSERT_TRUE(gunzip(bytes.substr(18), inner));
    // Version, start, end and number of entries, in that order.
    std::string expected = be32(29) + be32(0) + int32(12) + int64(0) + int64(0) + int32(0);
    EXPECT_EQ(expected.size(), 36u);
    EXPECT_EQ(inner, expected);

    char* buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(f.writeToBuffer(&buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), expected);
    // writeToBuffer hands over a malloc'd buffer, so it is released with free and not delete.
    free(buf);

    std::unique_ptr<StatsFile> back(StatsFile::readFromFile((t / "e.stats").c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->_version, 12);
    EXPECT_EQ(back->_start, 0);
    EXPECT_EQ(back->_end, 0);
    EXPECT_EQ(back->_count, 0);
    // A file read from disk is decoded at once and keeps no raw bytes, unlike one received in a
    // message.
    EXPECT_EQ(back->_raw, nullptr);
}

// The limit is uneven: 256 characters are kept whole, but a label of 257 or more is cut to 255. A
// null label stays null and is distinct from an empty one, which is stored as an empty string.
TEST(StatsFileTest, LabelIsCutAfter256Characters) {
    struct Case {
        const char* label;  // null: no label
        size_t length;
        size_t kept;
    } cases[] = {{nullptr, 0, 0}, {"", 0, 0},      {"x", 255, 255},
                 {"x", 256, 256}, {"x", 257, 255}, {"x", 300, 255}};
    for (const Case& c : cases) {
        std::string text = c.label ? std::string(c.length, 'a') : "";
        StatRow r(1, 2, c.label ? text.c_str() : nullptr, nullptr);
        if (!c.label) {
            EXPECT_EQ(r._label, nullptr);
            continue;
        }
        ASSERT_NE(r._label, nullptr);
        EXPECT_EQ(strlen(r._label), c.kept) << c.length;
        EXPECT_EQ(std::string(r._label), text.substr(0, c.kept));
    }
}

TEST(StatsFileTest, ThreeKindsAndLabelsRoundTripThroughAFile) {
    TempDir t;
    // The smallest 64-bit value shows that the sign and both 32-bit halves survive.
    const long long big = std::numeric_limits<long long>::min();
    StatsFile f;
    f.add(entry(1000, {row(7, 8, "cpu",
                           {new StatData(0, big), new StatData(1, -5), new StatData(2.5),
                            new StatData(9, 77)}),
                       row(9, -1, nullptr, {})}));
    f.add(entry(900, {row(7, 9, std::string(300, 'L').c_str(), {new StatData(1, 1LL << 40)})}));
    EXPECT_EQ(f._start, 1000);  // the first entry's time
    EXPECT_EQ(f._end, 1000);    // a later entry's smaller time leaves it

    // One value of each kind, byte for byte: kind 2 carries a double, an
    // unknown kind nothing.
    Message m(0);
    f._entries[0]->_rows[0]->writeToMessage(&m);
    std::string got;
    // A message keeps its bytes in a chain of buffers, each filled up to _used, so they have to be
    // joined before comparing.
    for (auto* b = m._firstBuffer; b; b = b->_next) got.append(b->_data, b->_used);
    // Type byte 5, then 2.5 as a big-endian IEEE double: 2.5 is 1.25 times 2 to the power 1, which
    // gives the exponent bits 400 and a fraction starting with 4.
    std::string dbl = "\x05\x40\x04\x00\x00\x00\x00\x00\x00"s;
    // The first 9 bytes come before the row's own fields and are skipped. Then follow class, id,
    // the label as type byte 6 with length and text, the number of values, and for each value its
    // kind and data. Kind 9 ends after the kind itself, so a reader must not expect data there.
    EXPECT_EQ(got.substr(9), int64(7) + int64(8) + "\x06"s + be32(3) + "cpu" + int32(4) + int32(0) +
                                 int64(big) + int32(1) + int64(-5) + int32(2) + dbl + int32(9));

    ASSERT_GT(f.writeToFile((t / "k.stats").c_str()), 0);
    std::unique_ptr<StatsFile> back(StatsFile::readFromFile((t / "k.stats").c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->_start, 1000);
    EXPECT_EQ(back->_end, 1000);
    ASSERT_EQ(back->_count, 2);
    StatEntry* e = back->_entries[0];
    EXPECT_EQ(e->_time, 1000);
    ASSERT_EQ(e->_count, 2);
    StatRow* r = e->_rows[0];
    EXPECT_EQ(r->_classId, 7);
    EXPECT_EQ(r->_objectId, 8);
    EXPECT_STREQ(r->_label, "cpu");
    ASSERT_NE(r->_values, nullptr);
    EXPECT_EQ(r->_values[0]->kind(), 0);
    EXPECT_EQ(r->_values[0]->integer(), big);
    EXPECT_EQ(r->_values[1]->kind(), 1);
    EXPECT_EQ(r->_values[1]->integer(), -5);
    EXPECT_EQ(r->_values[2]->kind(), 2);
    EXPECT_EQ(r->_values[2]->real(), 2.5);
    EXPECT_EQ(r->_values[3]->kind(), 9);
    // The null that closes the array is rebuilt by the reader; code that walks the values relies
    // on it.
    EXPECT_EQ(r->_values[4], nullptr);
    EXPECT_EQ(e->_rows[1]->_label, nullptr);
    // A row without values may come back with no array or with one holding just the null, so users
    // of _values must cope with both.
    EXPECT_TRUE(e->_rows[1]->_values == nullptr || e->_rows[1]->_values[0] == nullptr);
    StatRow* cut = back->_entries[1]->_rows[0];
    EXPECT_EQ(std::string(cut->_label), std::string(255, 'L'));
    EXPECT_EQ(cut->_values[0]->integer(), 1LL << 40);
}

TEST(StatsFileTest, ReceivedFileIsForwardedUnchangedAndDecodesLater) {
    Directory::init();
    // Directory::init has to run first: readObject below depends on the translator being
    // registered for this id.
    ASSERT_EQ(MessageBase::findXlatorFn(kIdStatsFile), StatsFileXlator);
    std::unique_ptr<StatsFile> sent(fileOf({50, 60}));
    char* form = nullptr;
    size_t formLength = 0;
    ASSERT_EQ(sent->writeToBuffer(&form, &formLength), 0);
    std::string senderForm(form, formLength);
    free(form);

    Message m(0);
    m.writeObject(kIdStatsFile, sent.get());
    ASSERT_EQ(m.switchToRead(), 0);
    Translatable* t = nullptr;
    ASSERT_EQ(m.readObject(kIdStatsFile, &t), 0);
    std::unique_ptr<StatsFile> got(static_cast<StatsFile*>(t));
    // Reading the object does not decode it. The start is known already because it travels as a
    // field of its own next to the raw bytes; version, entries and end stay unset until decode.
    EXPECT_EQ(got->_version, 0);
    EXPECT_EQ(got->_start, 50);
    EXPECT_EQ(got->_count, 0);
    ASSERT_NE(got->_raw, nullptr);
    EXPECT_EQ(std::string(got->_raw, got->_rawLength), senderForm);

    TempDir d;
    // With raw bytes held, success is 0 and not a byte count, and the bytes are compressed as they
    // came. Callers that test for a result above 0 would take this for a failure.
    EXPECT_EQ(got->writeToFile((d / "r.stats").c_str()), 0);
    std::string bytes = readAll(d / "r.stats");
    EXPECT_EQ(bytes.substr(0, 18), kMagic);
    EXPECT_EQ(bytes[18 + 8], 0);  // the default level
    std::string inner;
    ASSERT_TRUE(gunzip(bytes.substr(18), inner));
    EXPECT_EQ(inner, senderForm);

    ASSERT_EQ(got->decode(), 0);
    // A successful decode gives up the raw buffer, so the file is held in one form at a time.
    EXPECT_EQ(got->_raw, nullptr);
    EXPECT_EQ(got->_version, 12);
    EXPECT_EQ(times(*got), (std::vector<long long>{50, 60}));
    EXPECT_EQ(got->_end, 60);
}

TEST(StatsFileTest, TranslatorFailsOnAMissingField) {
    Directory::init();
    // Field 1 carries the raw bytes and field 2 the start time. Each is left out in turn, and
    // either gap must fail the read and leave the caller's pointer null.
    for (int missing : {1, 2}) {
        Message m(0);
        m.writeObjectHeader(kIdStatsFile);
        if (missing != 1) m.writeBytesField(1, 4, "abcd");
        if (missing != 2) m.writeInt64Field(2, 5);
        m.writeObjectTrailer();
        ASSERT_EQ(m.switchToRead(), 0);
        Translatable* t = nullptr;
        EXPECT_EQ(m.readObject(kIdStatsFile, &t), -1) << missing;
        EXPECT_EQ(t, nullptr);
    }
}

TEST(StatsFileTest, ReaderRefusesAnythingButTheMagicLine) {
    TempDir t;
    std::unique_ptr<StatsFile> f(fileOf({10}));
    ASSERT_GT(f->writeToFile((t / "good.stats").c_str()), 0);
    std::string good = readAll(t / "good.stats");
    // The third to fifth cases keep a good gzip member behind a line that is wrong in one byte, so
    // it can only be the magic line that makes the reader refuse. The second stops just short of
    // the newline.
    std::string cases[] = {
        "",
        kMagic.substr(0, 17),
        "?vantrel-perfdatA\n" + good.substr(18),
        "!vantrel-perfdata\n" + good.substr(18),
        "?vantrel-perfdata\r" + good.substr(18),
        good.substr(18),  // the member alone
    };
    for (const std::string& bytes : cases) {
        writeAll(t / "bad.stats", bytes);
        EXPECT_EQ(StatsFile::readFromFile((t / "bad.stats").c_str()), nullptr) << bytes.size();
    }
    EXPECT_EQ(StatsFile::readFromFile((t / "none.stats").c_str()), nullptr);
}

TEST(StatsFileTest, TruncatedOrCorruptMemberReadsAsNoFile) {
    TempDir t;
    std::unique_ptr<StatsFile> f(fileOf({10, 20, 30}));
    ASSERT_GT(f->writeToFile((t / "good.stats").c_str()), 0);
    std::string good = readAll(t / "good.stats");
    // Every cut inside the member, and its trailer's checksum spoiled.
    for (size_t cut = 18; cut < good.size(); cut++) {
        writeAll(t / "cut.stats", good.substr(0, cut));
        std::unique_ptr<StatsFile> got(StatsFile::readFromFile((t / "cut.stats").c_str()));
        EXPECT_EQ(got, nullptr) << cut;
    }
    std::string spoiled = good;
    // A gzip member ends in four bytes of checksum and four of length, so the sixth byte from the
    // end lies in the checksum. The data still inflates, and just the final check can notice.
    spoiled[spoiled.size() - 6] ^= 1;
    writeAll(t / "crc.stats", spoiled);
    EXPECT_EQ(StatsFile::readFromFile((t / "crc.stats").c_str()), nullptr);
}

TEST(StatsFileTest, CountsFromTheBytesNeverSizeAnything) {
    // Each count claims two billion records the bytes do not hold.
    const std::string header = int32(12) + int64(1) + int64(2);
    // A count is a limit on how many records are tried, and reading ends where the bytes do. The
    // third case claims 0x7fffffff entries but holds one time and a row count, which gives one
    // entry with no rows. Negative counts read as none.
    struct Case {
        std::string payload;
        int entries;
        int rows;    // of the first entry, -1: no entry
        int values;  // of its first row, -1: no row
    } cases[] = {
        {header + int32(0x7fffffff), 0, -1, -1},
        {header + int32(-3), 0, -1, -1},
        {header + int32(0x7fffffff) + int64(5) + int32(0x7fffffff), 1, 0, -1},
        {header + int32(1) + int64(5) + int32(-1), 1, 0, -1},
        {header + int32(1) + int64(5) + int32(1) + int64(1) + int64(2) + "\x07"s +
             int32(0x7fffffff) + int32(1) + int64(4),
         1, 1, 1},
        // A string length past the end reads no label.
        {header + int32(1) + int64(5) + int32(1) + int64(1) + int64(2) + "\x06"s + be32(0x7ffffff0),
         1, 1, 0},
    };
    for (const Case& c : cases) {
        std::string form = content(c.payload);
        // What could be read is kept: a payload that ends early still gives a file here.
        // Consolidation is stricter with such a file, as a test further down shows.
        std::unique_ptr<StatsFile> f(StatsFile::readFromBuffer(form.data(), form.size()));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->_start, 1);
        EXPECT_EQ(f->_end, 2);
        ASSERT_EQ(f->_count, c.entries);
        if (c.rows < 0) continue;
        ASSERT_EQ(f->_entries[0]->_count, c.rows);
        if (c.values < 0) continue;
        StatRow* r = f->_entries[0]->_rows[0];
        int n = 0;
        while (r->_values && r->_values[n]) n++;
        EXPECT_EQ(n, c.values);
    }
    // Without the four header values there is no file.
    for (const std::string& payload :
         {""s, int32(12) + int64(1) + int64(2), int32(12) + int32(0)}) {
        std::string form = content(payload);
        EXPECT_EQ(StatsFile::readFromBuffer(form.data(), form.size()), nullptr);
    }
}

TEST(StatsFileTest, DecodeOfABadHeaderKeepsTheRawBuffer) {
    char* raw = static_cast<char*>(malloc(8));
    // Declares a length of 2 but ends right after the header, so no version can be read.
    memcpy(raw, "\0\0\0\x02\0\0\0\0", 8);
    StatsFile f(raw, 8);
    EXPECT_EQ(f.decode(), -1);
    // The file holds the very pointer it was given, not a copy, and a failed decode leaves it
    // there. That is why the test does not free it.
    EXPECT_EQ(f._raw, raw);
    EXPECT_EQ(f._version, 0);
    StatsFile empty;
    // With no raw bytes there is nothing to decode, and that counts as success.
    EXPECT_EQ(empty.decode(), 0);
}

TEST(StatsFileTest, DecompressionStopsAtTheDeclaredLength) {
    // The content declares exactly its payload; a long tail follows inside the
    // member, whose checksum is spoiled. The reader must stop where the content
    // ends and never reach the tail.
    TempDir t;
    std::string payload = int32(12) + int64(7) + int64(8) + int32(1) + int64(7) + int32(0);
    // The length is the payload's bare 42 bytes, one less than content() would declare, so the
    // last payload byte sits right at the limit.
    std::string inner = be32(static_cast<uint32_t>(payload.size())) + be32(0) + payload +
                        std::string(64 * 1024, 'z');
    writeGzFile(t / "tail.stats", inner);
    std::string bytes = readAll(t / "tail.stats");
    // The eighth byte from the end is the first of the checksum. A reader that went on to the
    // trailer would fail on it, as the test of corrupt members shows, so getting a file proves
    // that it stopped earlier.
    bytes[bytes.size() - 8] ^= 1;
    writeAll(t / "tail.stats", bytes);
    std::unique_ptr<StatsFile> f(StatsFile::readFromFile((t / "tail.stats").c_str()));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(times(*f), std::vector<long long>{7});
}

TEST(StatsFileTest, KindThatDoesNotFitEightBitsCarriesNoValue) {
    // Two values are declared, the first of kind 256. Cut to eight bits that would be kind 0,
    // which carries an integer, and the reader would take the next value's kind for it. Read as
    // 255 with no data, it leaves the following kind 1 and its 9 in step.
    std::string payload = int32(12) + int64(1) + int64(1) + int32(1) + int64(1) + int32(1) +
                          int64(3) + int64(4) + "\x07"s + int32(2) + int32(256) + int32(1) +
                          int64(9);
    std::string form = content(payload);
    std::unique_ptr<StatsFile> f(StatsFile::readFromBuffer(form.data(), form.size()));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->_count, 1);
    ASSERT_EQ(f->_entries[0]->_count, 1);
    StatData** v = f->_entries[0]->_rows[0]->_values;
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0]->kind(), 255);  // not kind 0: it had no value to carry
    ASSERT_NE(v[1], nullptr);
    EXPECT_EQ(v[1]->kind(), 1);
    EXPECT_EQ(v[1]->integer(), 9);
    EXPECT_EQ(v[2], nullptr);
}

TEST(StatsFileTest, LatestEntryOfAClass) {
    StatsFile f;
    f.add(entry(10, {row(1, 0, "a", {}), row(2, 0, "b", {})}));
    f.add(entry(30, {row(2, 0, "c", {})}));
    f.add(entry(30, {row(2, 1, "d", {})}));  // a tie: the earlier one wins
    f.add(entry(20, {row(1, 0, "e", {})}));
    f.add(entry(0, {row(3, 0, "f", {})}));
    f.add(entry(-4, {row(3, 0, "g", {})}));
    // Entries are not sorted by time, so the times must be compared: class 1 occurs at 10 and 20,
    // and the 30s in between belong to another class.
    StatEntry* e = f.findLatestContainingClsid(1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->_time, 20);
    e = f.findLatestContainingClsid(2);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->_rows[0]->_label, "c");
    EXPECT_EQ(f.findLatestContainingClsid(3), nullptr);  // times of 0 or less
    EXPECT_EQ(f.findLatestContainingClsid(4), nullptr);
}

TEST(StatsFileTest, DumpPrintsEveryRowAndValue) {
    StatsFile f;
    f.add(entry(100, {row(3, 4, "disk", {new StatData(1, 42), new StatData(2.0)})}));
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    f.dump(out);
    // The memory stream sets `text` and `size` when it is flushed or closed, so they may be read
    // only after this; the buffer is then the caller's to free.
    fclose(out);
    std::string s(text, size);
    free(text);
    EXPECT_NE(s.find(" (1)\n    "), std::string::npos) << s;
    EXPECT_NE(s.find("        cls: 3, id: 4, label: disk, (1) 42, (2) 2.000000, \n"),
              std::string::npos)
        << s;
}

// ---- Consolidation ------------------------------------------------------------

class Consolidate : public ::testing::Test {
  protected:
    // A test that leaves early on a failed assertion would otherwise pass its chroot on to the
    // next one.
    void TearDown() override { s_set_chroot_path(nullptr); }
    // The year counts from 1900 and the month from 0, so 126, 11 and 18 name the files that start
    // with "20261218-".
    struct tm day() {
        struct tm d {};
        d.tm_year = 2026 - 1900;
        d.tm_mon = 11;  // December
        d.tm_mday = 18;
        return d;
    }
    // Takes ownership of `f` and deletes it once written. A failed assertion ends just this
    // helper; the test itself runs on.
    void write(const std::string& path, StatsFile* f) {
        std::unique_ptr<StatsFile> owned(f);
        ASSERT_GT(owned->writeToFile(path.c_str()), 0) << path;
    }
};

TEST_F(Consolidate, EarlierConsolidatedFileAndNewFilesBecomeOne) {
    TempDir t;
    write(t / "20261218-000000.stats", fileOf({100, 200}));
    write(t / "20261218-120000.stats", fileOf({300}));
    StatsFile* unstarted = fileOf({250, 260});
    // Set after the entries are added, because adding the first one fills in the start.
    unstarted->_start = 0;  // sorts first
    write(t / "20261218-060000.stats", unstarted);
    write(t / "20261217-120000.stats", fileOf({50}));         // another day
    writeAll(t / "20261218-130000.stats", "not statistics");  // unreadable: stays
    writeAll(t / "20261218-notes.txt", "other");
    std::string unreadable = readAll(t / "20261218-130000.stats");

    struct tm d = day();
    testing::internal::CaptureStdout();
    // The merged file is named after the day with time 000000. Here that name is already taken by
    // a readable file, which is an input as well as the target: its entries are merged and the
    // file is replaced.
    EXPECT_EQ(StatsFile::consolidate(t.path.c_str(), &d), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Will consolidate: 20261218-120000.stats\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Data consolidated in: " + (t / "20261218-000000.stats") + "\n"),
              std::string::npos)
        << out;

    EXPECT_EQ(names(t.path),
              (std::set<std::string>{"20261218-000000.stats", "20261217-120000.stats",
                                     "20261218-130000.stats", "20261218-notes.txt"}));
    EXPECT_EQ(readAll(t / "20261218-130000.stats"), unreadable);
    std::unique_ptr<StatsFile> merged(
        StatsFile::readFromFile((t / "20261218-000000.stats").c_str()));
    ASSERT_NE(merged, nullptr);
    // Files in order of start (0 first), entries in their order within each.
    EXPECT_EQ(times(*merged), (std::vector<long long>{250, 260, 100, 200, 300}));
    EXPECT_EQ(merged->_start, 100);  // the smallest start that is not 0
    EXPECT_EQ(merged->_end, 300);
    EXPECT_EQ(merged->_version, 12);

    // A second run reads the merged file alone and leaves it as it was.
    EXPECT_EQ(StatsFile::consolidate(t.path.c_str(), &d), 0);
    std::unique_ptr<StatsFile> again(
        StatsFile::readFromFile((t / "20261218-000000.stats").c_str()));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(times(*again), times(*merged));
}

TEST_F(Consolidate, EqualStartsKeepTheListingOrderAndTheFirstVersion) {
    TempDir t;
    const char* files[] = {"20261218-010000.stats", "20261218-020000.stats",
                           "20261218-030000.stats"};
    for (int k = 0; k < 3; k++) {
        StatsFile* f = fileOf({100 + k});
        // With equal starts the sort has nothing to go by, so it must be stable. The distinct
        // times and versions tell afterwards which file came first.
        f->_start = 50;  // all equal
        f->_version = 7 + k;
        write(t / files[k], f);
    }
    // The order in which the listing yields them, as consolidation will see it.
    std::vector<long long> expected;
    int firstVersion = 0;
    // readdir promises no sorted order, so the expected one is recorded here. That has to happen
    // after the last write and before the run, since changing the directory may change its order.
    DIR* dir = opendir(t.path.c_str());
    ASSERT_NE(dir, nullptr);
    while (struct dirent* e = readdir(dir)) {
        for (int k = 0; k < 3; k++) {
            if (strcmp(e->d_name, files[k]) != 0) continue;
            if (expected.empty()) firstVersion = 7 + k;
            expected.push_back(100 + k);
        }
    }
    closedir(dir);
    ASSERT_EQ(expected.size(), 3u);

    struct tm d = day();
    testing::internal::CaptureStdout();
    EXPECT_EQ(StatsFile::consolidate(t.path.c_str(), &d), 0);
    testing::internal::GetCapturedStdout();
    std::unique_ptr<StatsFile> merged(
        StatsFile::readFromFile((t / "20261218-000000.stats").c_str()));
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(times(*merged), expected);
    EXPECT_EQ(merged->_start, 50);
    EXPECT_EQ(merged->_version, firstVersion);
}

TEST_F(Consolidate, FileWhosePayloadEndsEarlyStays) {
    TempDir t;
    write(t / "20261218-010000.stats", fileOf({10}));
    // Two entries declared, one present: deleting it would lose what it was
    // meant to hold.
    std::string one = int64(20) + int32(1) + int64(1) + int64(2) + "\x07"s + int32(0);
    // The bytes are well formed as far as they go, and the gzip member is intact; only the entry
    // count of 2 against one entry gives the gap away.
    writeGzFile(t / "20261218-020000.stats",
                content(int32(12) + int64(20) + int64(30) + int32(2) + one));
    std::string early = readAll(t / "20261218-020000.stats");
    // Not of the day: the prefix ends in the dash.
    write(t / "20261218.stats", fileOf({40}));
    std::string undashed = readAll(t / "20261218.stats");

    struct tm d = day();
    testing::internal::CaptureStdout();
    EXPECT_EQ(StatsFile::consolidate(t.path.c_str(), &d), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(names(t.path), (std::set<std::string>{"20261218-000000.stats",
                                                    "20261218-020000.stats", "20261218.stats"}));
    EXPECT_EQ(readAll(t / "20261218-020000.stats"), early);
    EXPECT_EQ(readAll(t / "20261218.stats"), undashed);
    std::unique_ptr<StatsFile> merged(
        StatsFile::readFromFile((t / "20261218-000000.stats").c_str()));
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(times(*merged), std::vector<long long>{10});
}

TEST_F(Consolidate, NothingToDo) {
    TempDir t;
    struct tm d = day();
    // A directory that does not exist is not an error, and neither is one where no file can be
    // read; in the second case no empty target is created.
    EXPECT_EQ(StatsFile::consolidate((t / "missing").c_str(), &d), 0);
    writeAll(t / "20261218-x.stats", "junk");
    EXPECT_EQ(StatsFile::consolidate(t.path.c_str(), &d), 0);
    EXPECT_EQ(names(t.path), std::set<std::string>{"20261218-x.stats"});
}

TEST_F(Consolidate, WorksThroughTheChrootForEveryPath) {
    TempDir t;
    // The directory as the managed tree names it, and where it lies.
    std::string inside = t / "var/stats";
    // `inside` is an absolute path, so appending it to the jail repeats the full temporary path
    // below the jail directory.
    std::string jailed = t / "jail" + inside;
    fs::create_directories(jailed);
    // A decoy at the plain path: it must not be touched.
    fs::create_directories(inside);
    write(inside + "/20261218-010000.stats", fileOf({1}));
    write(jailed + "/20261218-010000.stats", fileOf({10}));
    write(jailed + "/20261218-020000.stats", fileOf({20}));
    std::string decoy = readAll(inside + "/20261218-010000.stats");
    // Set only after the files are written, so that the paths used for writing are taken as they
    // stand.
    ASSERT_EQ(s_set_chroot_path((t / "jail").c_str()), 0);

    struct tm d = day();
    testing::internal::CaptureStdout();
    EXPECT_EQ(StatsFile::consolidate(inside.c_str(), &d), 0);
    testing::internal::GetCapturedStdout();
    // Lifted before the results are read, so that `jailed` and `inside` again name the two real
    // directories.
    s_set_chroot_path(nullptr);

    EXPECT_EQ(names(jailed), std::set<std::string>{"20261218-000000.stats"});
    EXPECT_EQ(names(inside), std::set<std::string>{"20261218-010000.stats"});
    EXPECT_EQ(readAll(inside + "/20261218-010000.stats"), decoy);
    std::unique_ptr<StatsFile> merged(
        StatsFile::readFromFile((jailed + "/20261218-000000.stats").c_str()));
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(times(*merged), (std::vector<long long>{10, 20}));
}

TEST_F(Consolidate, UnwritableTargetLeavesTheInputs) {
    TempDir t;
    write(t / "20261218-010000.stats", fileOf({10}));
    write(t / "20261218-020000.stats", fileOf({20}));
    std::string a = readAll(t / "20261218-010000.stats");
    std::string b = readAll(t / "20261218-020000.stats");
    // The target's name is held by what is not a statistics file: a directory,
    // then a file that does not read; neither may be replaced.
    fs::create_directories(t / "20261218-000000.stats/x");
    struct tm d = day();
    testing::internal::CaptureStdout();
    EXPECT_EQ(StatsFile::consolidate(t.path.c_str(), &d), -1);
    fs::remove_all(t / "20261218-000000.stats");
    writeAll(t / "20261218-000000.stats", "damaged");
    EXPECT_EQ(StatsFile::consolidate(t.path.c_str(), &d), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // -17 is -EEXIST on Linux: a target that is not itself a readable input is not overwritten. In
    // both runs the inputs must outlive the failed write.
    EXPECT_NE(out.find("write returns -17\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Data consolidated in"), std::string::npos) << out;

    EXPECT_EQ(names(t.path),
              (std::set<std::string>{"20261218-000000.stats", "20261218-010000.stats",
                                     "20261218-020000.stats"}));
    EXPECT_EQ(readAll(t / "20261218-010000.stats"), a);
    EXPECT_EQ(readAll(t / "20261218-020000.stats"), b);
    EXPECT_EQ(readAll(t / "20261218-000000.stats"), "damaged");
}

TEST_F(Consolidate, FailedCompressedWriteLeavesTheInputs) {
    TempDir t;
    write(t / "20261218-010000.stats", fileOf({10, 11, 12, 13}));
    write(t / "20261218-020000.stats", fileOf({20, 21, 22, 23}));
    std::string a = readAll(t / "20261218-010000.stats");
    std::string b = readAll(t / "20261218-020000.stats");
    struct tm d = day();
    // In a child whose files may not grow past the magic line and a few bytes,
    // so that the gzip stream fails while it is flushed.
    // Forked, not re-run: the child works on this test's directory.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The limit of 40 bytes leaves 22 after the magic line. Exceeding it raises SIGXFSZ, which
    // would kill the child, so the signal is ignored and the write fails with an error instead.
    // The lowered hard limit would hamper later tests, hence a child process. It exits with 0 when
    // consolidate returned -1.
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = 40;
            setrlimit(RLIMIT_FSIZE, &lim);
            int r = StatsFile::consolidate(t.path.c_str(), &d);
            fflush(stdout);
            _exit(r == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // No target is left either: a partial one would be found as an unreadable file in the way of
    // the next run.
    EXPECT_EQ(names(t.path),
              (std::set<std::string>{"20261218-010000.stats", "20261218-020000.stats"}));
    EXPECT_EQ(readAll(t / "20261218-010000.stats"), a);
    EXPECT_EQ(readAll(t / "20261218-020000.stats"), b);
}

TEST(StatsFileTest, WriteFailuresAreReported) {
    std::unique_ptr<StatsFile> f(fileOf({1}));
    // Failures come back as a negative errno. The first path fails when it is opened; /dev/full
    // opens normally and refuses the data, so errors from writing must be passed on too.
    EXPECT_EQ(f->writeToFile("/nonexistent-dir/x.stats"), -ENOENT);
    EXPECT_EQ(f->writeToFile("/dev/full"), -ENOSPC);
}

}  // namespace
