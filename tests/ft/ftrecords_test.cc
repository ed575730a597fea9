// Transfer descriptions on the wire, byte for byte: transactions with their
// lists and options, the job, status records and filters; what a missing
// field does to each; and the order in which transactions run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dir/directory.h"
#include "ft/ftrecords.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "runtime/vfs.h"
#include "tests/object/record_util.h"

using namespace testutil;

namespace {

// These tests pin each record to its exact bytes and then bend single fields to see what the
// reader makes of them. A record is usually built in memory, encoded and compared with a hex
// string, and those bytes are decoded and compared back. Damage tests start from a Fields list of
// the same message and drop or retype one entry, so that a failure points at one field. The global
// translator registry is the shared state: Directory::init() must have filled it before anything
// is encoded or decoded, and the last test checks that registry itself.
class FtRecordsTest : public ::testing::Test {
  protected:
    // Runs before each fixture test, so init() is called many times when the tests share a
    // process. The registration test at the end counts entries and would notice if a repeated call
    // registered the records again.
    void SetUp() override { Directory::init(); }
};

// The cast is unchecked, so the caller must pair the id with the type its translator creates. A
// failed decode gives an empty pointer, which is why callers assert on it before reading a member.
// The record is deleted when the pointer goes out of scope.
template <class T>
std::unique_ptr<T> decodeAs(int id, const std::string& bytes) {
    return std::unique_ptr<T>(static_cast<T*>(decode(id, bytes)));
}

// --- FtTransaction

const char kTransactionHex[] =
    "09 00 00 08 35"                                                            // FtTransaction
    " 0B 01 06 00 00 00 01 73"                                                  // 1 source "s"
    " 0B 02 06 00 00 00 01 64"                                                  // 2 destination "d"
    " 0B 03 02 00 00 00 06"                                                     // 3 level 6
    " 0B 04 01 01"                                                              // 4 recvStartFlag
    " 0B 05 06 00 00 00 01 72"                                                  // 5 "r"
    " 0B 06 0C 00 00 08 3B"                                                     // 6 modes
    " 09 00 00 08 38 0B 01 06 00 00 00 01 6D 0B 02 02 00 00 01 A4 0A"           //   "m" 0644
    " 0D"                                                                       //
    " 0B 07 0C 00 00 08 39"                                                     // 7 owners
    " 09 00 00 08 36 0B 01 06 00 00 00 01 6F 0B 02 06 00 00 00 01 75 0A"        //   "o" "u"
    " 0D"                                                                       //
    " 0B 08 0C 00 00 08 3A 0D"                                                  // 8 no groups
    " 0B 09 01 01 0B 0A 01 00 0B 0B 01 01 0B 0C 01 00 0B 0D 01 01"              // 9-13
    " 0B 0E 06 00 00 00 02 69 78"                                               // 14 "ix"
    " 0B 0F 04 3F C0 00 00"                                                     // 15 1.5
    " 0B 10 02 00 00 00 02"                                                     // 16 unit 2
    " 0B 11 0C 00 00 08 3F"                                                     // 17 filters
    " 09 00 00 08 40 0B 01 02 00 00 00 02 0B 02 06 00 00 00 03 2A 2E 6F 0A"     //   exclude "*.o"
    " 09 00 00 08 40 0B 01 02 00 00 00 03 0B 02 06 00 00 00 04 6B 65 65 70 0A"  // protect
    " 0D"                                                                       //
    " 0B 12 01 01 0B 13 01 00 0B 14 01 01"                                      // 18-20
    " 0B 15 01 00 0B 16 01 01 0B 17 01 00"                                      // 21-23
    " 0B 18 02 00 00 00 02"                                                     // 24 algorithm 2
    " 0B 19 01 01 0B 1A 01 00"                                                  // 25, 26
    " 0A";

// Returns a single unlinked entry on the heap. The caller owns it until it is hung into a
// transaction's filter list, as fullTransaction() does through filters and next.
FtTransaction::FilterEntry* filter(int kind, const char* pattern) {
    auto* f = new FtTransaction::FilterEntry();
    f->kind = kind;
    f->pattern = strdup(pattern);
    return f;
}

// Builds in memory what kTransactionHex spells in bytes. The flags not set here stay false, so
// that within fields 9 to 13, 18 to 23 and 25 to 26 true and false alternate. Two neighbouring
// flags swapped in the translator would therefore change the bytes. No group is set, which makes
// field 8 an empty list rather than a missing field.
std::unique_ptr<FtTransaction> fullTransaction() {
    auto t = std::make_unique<FtTransaction>();
    t->source = strdup("s");
    t->destination = strdup("d");
    t->compressionLevel = 6;
    t->recvStartFlag = true;
    t->recvStartText = strdup("r");
    t->setMode("m", 0644);
    t->setOwner("o", "u");
    t->modifiedOnly = true;
    t->contentsOnly = true;
    t->flag13 = true;
    t->indexName = strdup("ix");
    t->bandwidth = 1.5f;
    t->bandwidthUnit = 2;
    t->filters = filter(FtTransaction::FilterEntry::kExclude, "*.o");
    t->filters->next = filter(FtTransaction::FilterEntry::kProtect, "keep");
    t->copyLinks = true;
    t->ignoreOtherFsLinks = true;
    t->move = true;
    t->algorithm = 2;
    t->md5Index = true;
    return t;
}

// The full fixture's fields, to drop or retype one at a time.
Fields transactionFields() {
    // Each call returns a new list, so a test may cut up its own copy without touching another's.
    Fields f{kIdFtTransaction, {}};
    // Keep the entries in field order without gaps: field n sits at index n - 1. Tests that resize
    // or erase by position rely on it, while with() and without() are given the field number.
    f.fields = {
        {1, str("s")},
        {2, str("d")},
        {3, int32Value(6)},
        {4, boolValue(true)},
        {5, str("r")},
        {6, container(kIdFtXactLM,
                      object(kIdFtXactM, field(1, str("m")) + field(2, int32Value(0644))))},
        {7, container(kIdFtXactLU, object(kIdFtXactU, field(1, str("o")) + field(2, str("u"))))},
        {8, container(kIdFtXactLG, "")},
        {9, boolValue(true)},
        {10, boolValue(false)},
        {11, boolValue(true)},
        {12, boolValue(false)},
        {13, boolValue(true)},
        {14, str("ix")},
        {15, floatValue(1.5f)},
        {16, int32Value(2)},
        {17, container(kIdFtFilterL,
                       object(kIdFtFilter, field(1, int32Value(2)) + field(2, str("*.o"))) +
                           object(kIdFtFilter, field(1, int32Value(3)) + field(2, str("keep"))))},
        {18, boolValue(true)},
        {19, boolValue(false)},
        {20, boolValue(true)},
        {21, boolValue(false)},
        {22, boolValue(true)},
        {23, boolValue(false)},
        {24, int32Value(2)},
        {25, boolValue(true)},
        {26, boolValue(false)}};
    return f;
}

// Every carried member, as one text, so that a decoded transaction compares
// whole with the one it came from.
std::string describe(const FtTransaction& t) {
    // Quotes set a text apart from an absent one: a null pointer prints as null, while the text
    // null would print inside quotes.
    auto s = [](const char* p) { return p ? "\"" + std::string(p) + "\"" : std::string("null"); };
    std::string out = s(t.source) + " " + s(t.destination) + " " + s(t.recvStartText) + " " +
                      std::to_string(t.compressionLevel) + " " + std::to_string(t.recvStartFlag);
    // Kind is printed along with name and value because each list uses its own member of value:
    // mode for this list, text for owners and groups. The mode comes out in decimal, so 0644 reads
    // as 420.
    for (auto* x = t.modes; x; x = x->next)
        out += " M" + std::to_string(x->kind) + s(x->name) + std::to_string(x->value.mode);
    for (auto* x = t.owners; x; x = x->next)
        out += " U" + std::to_string(x->kind) + s(x->name) + s(x->value.text);
    for (auto* x = t.groups; x; x = x->next)
        out += " G" + std::to_string(x->kind) + s(x->name) + s(x->value.text);
    // The order follows the field numbers 9 to 13, 18 to 23, 25 and 26. Digit 1 is field 9, digit
    // 6 is field 18 and digit 12 is field 25. The expected strings in the tests depend on these
    // positions, so a new flag in the middle shifts them all.
    const bool flags[] = {t.modifiedOnly,
                          t.removeNotOnSource,
                          t.contentsOnly,
                          t.createDestination,
                          t.flag13,
                          t.copyLinks,
                          t.ignoreOutOfTreeLinks,
                          t.ignoreOtherFsLinks,
                          t.tolerateChanges,
                          t.move,
                          t.noBackups,
                          t.md5Index,
                          t.validate};
    out += " ";
    for (bool b : flags) out += b ? '1' : '0';
    // std::to_string prints a float with six decimals. The fixture's 1.5 is exact in binary, so it
    // prints as 1.500000 with no rounding to worry about.
    out += " " + s(t.indexName) + " " + std::to_string(t.bandwidth) + "/" +
           std::to_string(t.bandwidthUnit) + " alg" + std::to_string(t.algorithm);
    for (auto* f = t.filters; f; f = f->next) out += " F" + std::to_string(f->kind) + s(f->pattern);
    return out;
}

TEST_F(FtRecordsTest, TransactionFixture) {
    auto t = fullTransaction();
    // Fixes the writer alone: no decoding is involved, so a mistake made alike in writer and
    // reader still shows here.
    EXPECT_EQ(toHex(encode(kIdFtTransaction, t.get())), kTransactionHex);
    // Ties the Fields list to the same bytes. Without this, the tests that alter one field might
    // start from a message that was already wrong and fail for another reason.
    EXPECT_EQ(transactionFields().encoded(), fromHex(kTransactionHex));

    auto back = decodeAs<FtTransaction>(kIdFtTransaction, fromHex(kTransactionHex));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(describe(*back), describe(*t));
    // The comparison above would also pass if describe() printed nothing useful on both sides. The
    // literal rules that out and shows the layout: M0 is a mode entry, U1 an owner entry, then
    // come thirteen flag digits, index name, bandwidth with unit, algorithm and filters.
    EXPECT_EQ(describe(*back),
              "\"s\" \"d\" \"r\" 6 1 M0\"m\"420 U1\"o\"\"u\" 1010110101010 \"ix\" "
              "1.500000/2 alg2 F2\"*.o\" F3\"keep\"");
    // What never travels starts empty.
    EXPECT_EQ(back->next, nullptr);
    // No field carries retries or currentLevel, so a decoded transaction has to get both from its
    // own initial values.
    EXPECT_EQ(back->retries, nullptr);
    EXPECT_EQ(back->currentLevel, 0);
    // Encoding the decoded copy closes the circle and also covers members that describe() might
    // leave out.
    EXPECT_EQ(toHex(encode(kIdFtTransaction, back.get())), kTransactionHex);
}

TEST_F(FtRecordsTest, TransactionNeedsFieldsOneToEight) {
    // These eight have no default to fall back on. Each is tried absent and then present with a
    // null object, which fits none of their types: text, number, flag or list. Both must fail the
    // whole read, and the field number in the message tells which one did not.
    for (int n = 1; n <= 8; n++) {
        EXPECT_EQ(decode(kIdFtTransaction, transactionFields().without(n)), nullptr)
            << "without " << n;
        EXPECT_EQ(decode(kIdFtTransaction, transactionFields().with(n, nullObject())), nullptr)
            << "mistyped " << n;
    }
    // A null text is a present one.
    auto t = decodeAs<FtTransaction>(kIdFtTransaction, transactionFields().with(5, nullString()));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->recvStartText, nullptr);
}

TEST_F(FtRecordsTest, TransactionWithoutOptionsHasEveryOptionOff) {
    Fields f = transactionFields();
    // Cuts the list after field 8, the last required one. The message then ends where the options
    // would begin, and the reader must accept that.
    f.fields.resize(8);
    auto t = decodeAs<FtTransaction>(kIdFtTransaction, f.encoded());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(describe(*t),
              "\"s\" \"d\" \"r\" 6 1 M0\"m\"420 U1\"o\"\"u\" 0000000000000 null 0.000000/0 alg0");
}

TEST_F(FtRecordsTest, EachOptionMissingTakesItsDefaultAlone) {
    struct Case {
        int field;
        const char* expected;
    };
    // Fields 1 to 8 are not dropped in this test, so this part of the text is the same for all
    // cases.
    const std::string head = "\"s\" \"d\" \"r\" 6 1 M0\"m\"420 U1\"o\"\"u\" ";
    const std::string filters = " F2\"*.o\" F3\"keep\"";
    // Each row is the full fixture's text with one change. Without field 9 the first digit turns
    // from 1 to 0, giving 0010110101010; without field 16 only the unit after the slash becomes 0.
    // Dropping a flag that is already false would prove nothing, so the rows name only flags that
    // are true in the fixture.
    const Case cases[] = {
        {9, "0010110101010 \"ix\" 1.500000/2 alg2"},
        {13, "1010010101010 \"ix\" 1.500000/2 alg2"},
        {14, "1010110101010 null 1.500000/2 alg2"},
        {15, "1010110101010 \"ix\" 0.000000/2 alg2"},
        {16, "1010110101010 \"ix\" 1.500000/0 alg2"},
        {17, "1010110101010 \"ix\" 1.500000/2 alg2"},
        {18, "1010100101010 \"ix\" 1.500000/2 alg2"},
        {20, "1010110001010 \"ix\" 1.500000/2 alg2"},  // 18 stays as read
        {22, "1010110100010 \"ix\" 1.500000/2 alg2"},
        {24, "1010110101010 \"ix\" 1.500000/2 alg0"},
        {25, "1010110101000 \"ix\" 1.500000/2 alg2"},
    };
    for (const Case& c : cases) {
        auto t = decodeAs<FtTransaction>(kIdFtTransaction, transactionFields().without(c.field));
        ASSERT_NE(t, nullptr) << "without " << c.field;
        // The filters stand at the end of the text and vanish only when field 17 itself is
        // missing. In the other rows they must survive, which shows that reading goes on after the
        // gap.
        EXPECT_EQ(describe(*t), head + c.expected + (c.field == 17 ? "" : filters))
            << "without " << c.field;
    }
    // 19 and 20 both missing: both false, 18 as read.
    Fields f = transactionFields();
    // Positions count from zero, so the range from 18 up to but not including 20 removes fields 19
    // and 20. Field 18 at index 17 stays.
    f.fields.erase(f.fields.begin() + 18, f.fields.begin() + 20);
    auto t = decodeAs<FtTransaction>(kIdFtTransaction, f.encoded());
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->copyLinks);
    EXPECT_FALSE(t->ignoreOutOfTreeLinks);
    EXPECT_FALSE(t->ignoreOtherFsLinks);
}

TEST_F(FtRecordsTest, EmptyIndexNameIsNone) {
    auto t = decodeAs<FtTransaction>(kIdFtTransaction, transactionFields().with(14, str("")));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->indexName, nullptr);
}

TEST_F(FtRecordsTest, DamagedOptionFailsTheRead) {
    // A present option is never taken as off: a lost protect filter would let
    // the removal of entries not on the source take what it protects.
    const std::string badFilters = container(
        kIdFtFilterL, object(kIdFtFilter, field(1, int32Value(3)) + field(2, str("keep"))) +
                          object(kIdFtFilter, field(1, int32Value(2))));
    EXPECT_EQ(decode(kIdFtTransaction, transactionFields().with(17, badFilters)), nullptr);
    // Here and in the next two lines the value is readable but has the wrong type: a number for a
    // flag, a text for a float, a flag for a number. It is neither converted nor replaced by the
    // default that a missing field would get.
    EXPECT_EQ(decode(kIdFtTransaction, transactionFields().with(10, int32Value(1))), nullptr);
    EXPECT_EQ(decode(kIdFtTransaction, transactionFields().with(15, str("1.5"))), nullptr);
    EXPECT_EQ(decode(kIdFtTransaction, transactionFields().with(24, boolValue(true))), nullptr);
}

TEST_F(FtRecordsTest, EntriesAreMadeAtTheHeadWithCopies) {
    char name[] = "n1";
    char value[] = "v1";
    FtTransaction t;
    // The two buffers are writable on purpose. They are overwritten once all entries are made, and
    // the checks for n1 and v1 pass only if setOwner() took copies instead of keeping the
    // pointers.
    t.setOwner(name, value);
    t.setOwner("n2", "v2");
    t.setGroup("g", "w");
    t.setMode("m1", 0600);
    t.setMode("m2", 0755);
    name[0] = value[0] = 'X';
    ASSERT_NE(t.owners, nullptr);
    // The second call put its entry in front, so the list reads n2, n1. The modes behave alike:
    // 0755, set last, comes before 0600.
    EXPECT_STREQ(t.owners->name, "n2");
    EXPECT_STREQ(t.owners->next->name, "n1");
    EXPECT_STREQ(t.owners->next->value.text, "v1");
    EXPECT_EQ(t.owners->next->kind, FtTransaction::Xact::kOwner);
    EXPECT_EQ(t.groups->kind, FtTransaction::Xact::kGroup);
    EXPECT_EQ(t.modes->value.mode, 0755);
    EXPECT_EQ(t.modes->next->value.mode, 0600);
    EXPECT_EQ(t.modes->kind, FtTransaction::Xact::kMode);
    // Written in list order; read back in the order read.
    auto back = decodeAs<FtTransaction>(kIdFtTransaction, encode(kIdFtTransaction, &t));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(describe(*back), describe(t));
}

// --- entries and their lists

TEST_F(FtRecordsTest, EntryFixtures) {
    struct Case {
        int id;
        int kind;
        const char* hex;
    };
    // Kind does not appear in the bytes, which hold only a name and a value. The reader must
    // derive it from the record id, so each row pairs an id with the kind expected after decoding.
    // In the last row 0755 is 493, written as 01 ED.
    const Case cases[] = {
        {kIdFtXactU, 1, "09 00 00 08 36 0B 01 06 00 00 00 01 61 0B 02 06 00 00 00 01 62 0A"},
        {kIdFtXactG, 2, "09 00 00 08 37 0B 01 06 00 00 00 01 61 0B 02 06 00 00 00 01 62 0A"},
        {kIdFtXactM, 0, "09 00 00 08 38 0B 01 06 00 00 00 01 61 0B 02 02 00 00 01 ED 0A"},
    };
    for (const Case& c : cases) {
        FtTransaction::Xact x;
        // Name and value point at literals, so this entry must not be passed to freeXacts(). Only
        // the decoded one, which owns its texts, goes there.
        x.name = const_cast<char*>("a");
        x.kind = c.kind;
        // Kind decides which member of value counts, so only that one is set. The checks after
        // decoding make the same choice.
        if (c.kind == 0) {
            x.value.mode = 0755;
        } else {
            x.value.text = const_cast<char*>("b");
        }
        EXPECT_EQ(toHex(encode(c.id, &x)), c.hex);
        Translatable* t = decode(c.id, fromHex(c.hex));
        ASSERT_NE(t, nullptr);
        auto* d = static_cast<FtTransaction::Xact*>(t);
        EXPECT_EQ(d->kind, c.kind);
        EXPECT_STREQ(d->name, "a");
        if (c.kind == 0) {
            EXPECT_EQ(d->value.mode, 0755);
        } else {
            EXPECT_STREQ(d->value.text, "b");
        }
        // Xact entries are released through freeXacts() here, not by delete as decodeAs() would
        // do.
        FtTransaction::freeXacts(d);

        Fields f{c.id, {{1, str("a")}, {2, c.kind == 0 ? int32Value(1) : str("b")}}};
        EXPECT_EQ(decode(c.id, f.without(1)), nullptr) << c.id;
        EXPECT_EQ(decode(c.id, f.without(2)), nullptr) << c.id;
        // Gives each entry the value type of the other sort: a text where a mode belongs, a number
        // where an owner or group text belongs.
        EXPECT_EQ(decode(c.id, f.with(2, c.kind == 0 ? str("b") : int32Value(1))), nullptr) << c.id;
    }
}

TEST_F(FtRecordsTest, ListsKeepTheirOrderAndFailWhole) {
    // Makes a complete group entry that differs only by name, so that the names read back in
    // sequence show the order of the list.
    auto entry = [](const char* name) {
        return object(kIdFtXactG, field(1, str(name)) + field(2, str("v")));
    };
    Fields f = transactionFields();
    // The null object between a and b is skipped: it neither fails the list nor leaves an empty
    // entry behind. Three entries remain and spell abc.
    auto t = decodeAs<FtTransaction>(
        kIdFtTransaction,
        f.with(8, container(kIdFtXactLG, entry("a") + nullObject() + entry("b") + entry("c"))));
    ASSERT_NE(t, nullptr);
    std::string names;
    for (auto* x = t->groups; x; x = x->next) names += x->name;
    EXPECT_EQ(names, "abc");

    // One bad element: the list and the transaction fail, nothing leaks.
    const std::string bad = object(kIdFtXactG, field(1, str("x")));
    EXPECT_EQ(
        decode(kIdFtTransaction, f.with(8, container(kIdFtXactLG, entry("a") + bad + entry("c")))),
        nullptr);
    // An element of another list's type is as bad.
    EXPECT_EQ(decode(kIdFtTransaction,
                     f.with(8, container(kIdFtXactLG, object(kIdFtXactU, field(1, str("a")) +
                                                                             field(2, str("v")))))),
              nullptr);
}

TEST_F(FtRecordsTest, FilterFixture) {
    const char hex[] = "09 00 00 08 40 0B 01 02 00 00 00 01 0B 02 06 00 00 00 02 2A 2A 0A";
    FtTransaction::FilterEntry* f = filter(FtTransaction::FilterEntry::kInclude, "**");
    // Takes ownership right away, so the entry is freed even if a later check ends the test early.
    // The raw pointer stays valid for encoding in the meantime.
    std::unique_ptr<Translatable> owned(f);
    EXPECT_EQ(toHex(encode(kIdFtFilter, f)), hex);
    auto back = decodeAs<FtTransaction::FilterEntry>(kIdFtFilter, fromHex(hex));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->kind, 1);
    EXPECT_STREQ(back->pattern, "**");
    EXPECT_EQ(back->next, nullptr);
    Fields fields{kIdFtFilter, {{1, int32Value(1)}, {2, str("**")}}};
    // A filter has no optional part: without its kind or its pattern it is not read at all.
    EXPECT_EQ(decode(kIdFtFilter, fields.without(1)), nullptr);
    EXPECT_EQ(decode(kIdFtFilter, fields.without(2)), nullptr);
}

// --- Ft

TEST_F(FtRecordsTest, JobFixture) {
    const std::string a = fromHex(kTransactionHex);
    // Two copies of the same transaction, simply written one after the other inside the list. This
    // shows that the reader finds where the first ends and links the second behind it.
    const std::string wire =
        object(kIdFt, field(1, container(kIdFtTransactionL, a + a)) + field(2, boolValue(true)) +
                          field(3, str("fb")) + field(4, int32Value(7)) + field(5, int32Value(8)));
    auto ft = decodeAs<Ft>(kIdFt, wire);
    ASSERT_NE(ft, nullptr);
    ASSERT_NE(ft->transactions, nullptr);
    ASSERT_NE(ft->transactions->next, nullptr);
    EXPECT_EQ(ft->transactions->next->next, nullptr);
    EXPECT_TRUE(ft->keepFallbacks);
    EXPECT_STREQ(ft->fallbackText, "fb");
    EXPECT_EQ(ft->fallbackValue1, 7);
    EXPECT_EQ(ft->fallbackValue2, 8);
    // No field of the message names a file system. A decoded job gets the native one, just as a
    // job made directly does in the test of add(). The progress members checked below are likewise
    // not on the wire and must start out clear.
    EXPECT_EQ(ft->fileSystem, getNativeFileSystem());
    EXPECT_FALSE(ft->preCopyDone);
    EXPECT_FALSE(ft->preCopyFailed);
    EXPECT_FALSE(ft->canceled);
    EXPECT_STREQ(ft->message, "");
    EXPECT_STREQ(ft->detail, "");
    EXPECT_EQ(ft->totalSize, 0);
    // Writing the job again must give the same bytes, so the members just checked as local state
    // add nothing to the message.
    EXPECT_EQ(encode(kIdFt, ft.get()), wire);
}

TEST_F(FtRecordsTest, JobFallbacksStopAtTheFirstMissingField) {
    Fields f{kIdFt,
             {{1, container(kIdFtTransactionL, "")},
              {2, boolValue(true)},
              {3, str("fb")},
              {4, int32Value(7)},
              {5, int32Value(8)}}};
    struct Case {
        int without;
        bool keep;
        const char* text;
        int v1, v2;
    };
    // Reading stops at the first gap, so a later value is lost even when it is there. Without
    // field 4 the job keeps true and the text fb, but the first value is the default 2 and the
    // second the default 30, although field 5 carried 8. This differs from the options of a
    // transaction, where each gap stands alone.
    const Case cases[] = {
        {2, false, nullptr, 2, 30},  // later fields present but not read
        {3, true, nullptr, 2, 30},
        {4, true, "fb", 2, 30},
        {5, true, "fb", 7, 30},
    };
    for (const Case& c : cases) {
        auto ft = decodeAs<Ft>(kIdFt, f.without(c.without));
        ASSERT_NE(ft, nullptr) << c.without;
        EXPECT_EQ(ft->keepFallbacks, c.keep) << c.without;
        if (c.text) {
            EXPECT_STREQ(ft->fallbackText, c.text);
        } else {
            EXPECT_EQ(ft->fallbackText, nullptr) << c.without;
        }
        EXPECT_EQ(ft->fallbackValue1, c.v1) << c.without;
        EXPECT_EQ(ft->fallbackValue2, c.v2) << c.without;
        // Field 1 is present but its list is empty, which is valid and gives a job with no
        // transactions. Leaving the field out is an error, as checked after the loop.
        EXPECT_EQ(ft->transactions, nullptr);
    }
    EXPECT_EQ(decode(kIdFt, f.without(1)), nullptr);
    // A gap ends the fallbacks quietly, but a field that is present with the wrong type fails the
    // whole job.
    EXPECT_EQ(decode(kIdFt, f.with(4, str("7"))), nullptr);
    // A transaction that cannot be read fails the job.
    EXPECT_EQ(
        decode(kIdFt, f.with(1, container(kIdFtTransactionL, transactionFields().without(2)))),
        nullptr);
}

TEST_F(FtRecordsTest, AddedTransactionsRunInReverseOrder) {
    Ft ft;
    EXPECT_EQ(ft.fileSystem, getNativeFileSystem());
    auto* a = new FtTransaction();
    auto* b = new FtTransaction();
    auto* c = new FtTransaction();
    // add() puts the new transaction at the head and returns the one that was there before, or
    // null for the first. After a, b and c the list is c, b, a.
    EXPECT_EQ(ft.add(a), nullptr);
    EXPECT_EQ(ft.add(b), a);
    EXPECT_EQ(ft.add(c), b);
    EXPECT_EQ(ft.transactions, c);
    EXPECT_EQ(c->next, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->next, nullptr);
}

TEST_F(FtRecordsTest, DecodedTransactionsRunInMessageOrder) {
    Fields f = transactionFields();
    // Only field 1 is sent, since the rest of a job is optional. The sources A, B and C mark the
    // three transactions, and the list must keep that sequence, the opposite of what add() gives
    // for the same calls.
    const std::string wire = object(
        kIdFt, field(1, container(kIdFtTransactionL, f.with(1, str("A")) + f.with(1, str("B")) +
                                                         f.with(1, str("C")))));
    auto ft = decodeAs<Ft>(kIdFt, wire);
    ASSERT_NE(ft, nullptr);
    std::string order;
    for (auto* t = ft->transactions; t; t = t->next) order += t->source;
    EXPECT_EQ(order, "ABC");
}

// --- FtStatus

const char kStatusHex[] =
    "09 00 00 08 3E"                                                      // FtStatus
    " 0B 01 01 01 0B 02 01 00"                                            // 1 on, 2 off
    " 0B 03 06 00 00 00 01 63 0B 04 06 00 00 00 01 64"                    // 3 "c", 4 "d"
    " 0B 05 06 00 00 00 01 65 0B 06 07 0B 07 06 00 00 00 01 67"           // 5, 6 null, 7
    " 0B 08 03 00 00 00 00 00 00 00 01 0B 09 03 FF FF FF FF FF FF FF FE"  // 8 1, 9 -2
    " 0B 0A 03 00 00 01 00 00 00 00 00 0B 0B 03 00 00 00 00 00 00 00 00"  // 10 2^40, 11 0
    " 0B 0C 06 00 00 00 01 6C"                                            // 12 "l"
    " 0A";

TEST_F(FtRecordsTest, StatusFixture) {
    // The members for fields 2, 6 and 11 are not set. The expected bytes show them as false, a
    // null text and zero, so this also fixes their initial values and that they are written rather
    // than left out.
    FtStatus s;
    s.flag1 = true;
    s.text3 = strdup("c");
    s.text4 = strdup("d");
    s.text5 = strdup("e");
    s.text7 = strdup("g");
    s.count8 = 1;
    // A negative count shows that the sign survives the trip, and 2^40 on the next line that all
    // 64 bits do: cut to 32 bits it would become 0.
    s.count9 = -2;
    s.count10 = 1LL << 40;
    s.text12 = strdup("l");
    EXPECT_EQ(toHex(encode(kIdFtStatus, &s)), kStatusHex);
    auto back = decodeAs<FtStatus>(kIdFtStatus, fromHex(kStatusHex));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(toHex(encode(kIdFtStatus, back.get())), kStatusHex);
    EXPECT_STREQ(back->text4, "d");
    // A null text has a mark of its own on the wire and comes back as null.
    EXPECT_EQ(back->text6, nullptr);
    EXPECT_EQ(back->count10, 1LL << 40);
}

TEST_F(FtRecordsTest, StatusNeedsFieldsOneToEleven) {
    Fields f{kIdFtStatus, {}};
    const std::string all = fromHex(kStatusHex);
    f.fields = {
        {1, boolValue(true)}, {2, boolValue(false)},       {3, str("c")},       {4, str("d")},
        {5, str("e")},        {6, nullString()},           {7, str("g")},       {8, int64Value(1)},
        {9, int64Value(-2)},  {10, int64Value(1LL << 40)}, {11, int64Value(0)}, {12, str("l")}};
    // Stops the test if the list and the fixture bytes differ, since the loop below would then say
    // nothing about the fixture message.
    ASSERT_EQ(f.encoded(), all);
    // Missing after strings were read: they are freed (the sanitizer run
    // checks for leaks).
    for (int n = 1; n <= 11; n++) EXPECT_EQ(decode(kIdFtStatus, f.without(n)), nullptr) << n;
    // Field 12 is the one that may be missing. Its text is then null, while those read before it
    // are kept.
    auto s = decodeAs<FtStatus>(kIdFtStatus, f.without(12));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->text12, nullptr);
    EXPECT_STREQ(s->text7, "g");
}

// --- the directory start

TEST(FtRegistrationTest, DirectoryStartRegistersTheRecordsAtTheirPlace) {
    // This test does not use the fixture class, so it has to start the directory itself.
    Directory::init();
    // Compares function addresses, so an id bound to another record's translator is caught here
    // and not only as an odd decode failure elsewhere.
    EXPECT_EQ(MessageBase::findXlatorFn(kIdFtTransaction), &FtTransactionXlator);
    EXPECT_EQ(MessageBase::findXlatorFn(kIdFtXactU), &FtXactXlatorU);
    EXPECT_EQ(MessageBase::findXlatorFn(kIdFtXactG), &FtXactXlatorG);
    EXPECT_EQ(MessageBase::findXlatorFn(kIdFtXactM), &FtXactXlatorM);
    EXPECT_EQ(MessageBase::findXlatorFn(kIdFtXactLU), &FtXactLXlatorU);
    EXPECT_EQ(MessageBase::findXlatorFn(kIdFtXactLG), &FtXactLXlatorG);
    EXPECT_EQ(MessageBase::findXlatorFn(kIdFtXactLM), &FtXactLXlatorM);
    EXPECT_EQ(MessageBase::findXlatorFn(kIdFtTransactionL), &FtTransactionLXlator);
    EXPECT_EQ(MessageBase::findXlatorFn(kIdFt), &FtXlator);
    EXPECT_EQ(MessageBase::findXlatorFn(kIdFtStatus), &FtStatusXlator);
    EXPECT_EQ(MessageBase::findXlatorFn(kIdFtFilterL), &FtFilterLXlator);
    EXPECT_EQ(MessageBase::findXlatorFn(kIdFtFilter), &FtFilterXlator);

    // Oldest first: the access list, the thirteen registrations, the class
    // enumeration.
    std::vector<int> registered;
    // The registry list runs from the newest entry to the oldest. Inserting each id at the front
    // turns it round into the order of registration.
    for (auto* e = MessageBase::_xlators; e; e = e->_next)
        registered.insert(registered.begin(), e->_id);
    // 2101 stands here twice, as the first of the thirteen and again after 2108. Both entries
    // belong to the expected order.
    const std::vector<int> expected = {1014, 2101, 2104, 2102, 2103, 2107, 2105, 2106,
                                       2108, 2101, 2109, 2110, 2112, 2111, 1020};
    // Looks for the start of the sequence instead of assuming it comes first, so registrations
    // made earlier do not disturb the comparison.
    auto at = std::find(registered.begin(), registered.end(), 1014);
    ASSERT_NE(at, registered.end());
    // Must come before the next check, which copies as many ids as expected holds and would run
    // past the end if fewer remained.
    ASSERT_GE(registered.end() - at, static_cast<long>(expected.size()));
    EXPECT_EQ(std::vector<int>(at, at + expected.size()), expected);
    // Counts over the whole registry, not only the compared stretch. If the init() calls of
    // earlier tests had registered the records again, there would be more than two.
    EXPECT_EQ(std::count(registered.begin(), registered.end(), 2101), 2);
}

}  // namespace
