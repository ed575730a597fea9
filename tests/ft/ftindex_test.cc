// The destination's index: the local file of the previous run (empty, cut,
// round trip, naming and unsafe names), the receiver's index records (progress,
// damage, error records), and where new entries go in the list.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dir/timescale.h"
#include "ft/ftprotocol.h"
#include "ft/ftrecords.h"
#include "ft/ftsession.h"
#include "runtime/perf.h"
#include "tests/ft/bytestreams.h"

namespace fs = std::filesystem;
using ftbytes::CaptureStream;
using ftbytes::encode;
using ftbytes::FeedStream;

namespace {

// Keeps a count and the last report, so a test can check both how often progress was reported and
// with what values. Errors and completion are dropped here, so a test reads failures from the
// session itself.
class CountingListener : public FtListener {
  public:
    void progress(const char* source, const char* destination, const char* name, long long done,
                  long long total, long long a, long long b) override {
        progressCalls++;
        // The arguments are joined in call order: three names parted by "|", then four numbers
        // parted by commas, as in "<index>|<index>|<index>|0,1,0,1".
        last = std::string(source) + "|" + destination + "|" + name + "|" + std::to_string(done) +
               "," + std::to_string(total) + "," + std::to_string(a) + "," + std::to_string(b);
    }
    void error(const char*, const char*, const char*, const char*) override {}
    void done(const char*, const char*, long long, long long) override {}
    int progressCalls = 0;
    std::string last;
};

// One index record as the receiver and the local file write it.
struct Rec {
    int type;
    const char* name;
    long long mtime = 0;
    long long size = 0;
    // May stay null only where writeRecords does not send it: for a link it is always written, for
    // a file only with digests, for other types not at all.
    const char* extra = nullptr;  // link target, or file digest
};

// Writes each record as type, name, mtime and size, then the one extra field its type may have.
// With `end` false the stream stops after the last record, which is how the tests make a cut
// index.
void writeRecords(StreamMessage& m, const std::vector<Rec>& recs, bool digests, bool end) {
    for (const Rec& r : recs) {
        m.writeInt32(r.type);
        m.writeString(r.name);
        m.writeInt64(r.mtime);
        m.writeInt64(r.size);
        if (r.type == FT_INDEX_LINK) m.writeString(r.extra);
        // The reader has to be told the same about digests. Nothing in the record says whether
        // this string is there, so a mismatch would make the next type be read from the wrong
        // place.
        if (r.type == FT_INDEX_FILE && digests) m.writeString(r.extra);
    }
    if (end) m.writeInt32(FT_INDEX_END);
}

// A file that cannot be opened gives an empty string, the same as an empty file, so tests that
// care about existence ask the file system.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content, and the stream is closed on return, so the session reads the
// complete bytes afterwards.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Gives each test a folder of its own, a session whose output is captured and a transaction for
// "/dest". Input is connected only by feed(), and newSession() does not do so again, so a test
// that needs a reply feeds it after making the session.
class FtIndexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setDirTimeScale(0.01);
        dir = fs::temp_directory_path() /
              ("ftindex_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are used again, so a folder of this name may be left from a run that ended
        // early; its index file would change what the test sees.
        fs::remove_all(dir);
        fs::create_directories(dir);
        transcriptPath = (dir / "transcript").string();
        newSession();
        t.destination = strdup("/dest");
        t.indexName = strdup((dir / "idx").string().c_str());
    }
    void TearDown() override {
        // The session goes before its folder does, since its transcript lies there.
        session.reset();
        setDirTimeScale(1);
        fs::remove_all(dir);
    }
    void newSession(int protocol = 1) {
        // The old session must go first: it holds a plain pointer to the stream that the next line
        // replaces and frees.
        session.reset();
        out = std::make_unique<CaptureStream>();
        session = std::make_unique<FtSession>(&ft, transcriptPath.c_str());
        session->out = out.get();
        session->protocol = protocol;
        session->targetName = "host";
    }
    // The suffix is the target name set in newSession(). It reads t.indexName, so it must be
    // called before a test sets that to null.
    std::string indexPath() const { return t.indexName + std::string("-host"); }
    void feed(const std::string& bytes) {
        in = std::make_unique<FeedStream>(bytes);
        // The session does not own the stream. Feeding again frees the previous one, so no thread
        // may still be reading from it.
        session->in = in.get();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        // Entries are taken in list order, which the tests compare as well as the names
        // themselves.
        for (_IndexEntry* e = session->index; e != nullptr; e = e->next)
            v.push_back(e->name != nullptr ? e->name : "(null)");
        return v;
    }
    std::string transcript() {
        // Text still buffered in the session would be missing from the file without this.
        session->flushTranscript();
        return readFile(transcriptPath);
    }
    // Runs the index phase while a reader thread answers the request with
    // `reply` (the records after FT_INDEX_MARK), as the receiver would once
    // the request is out.
    void runPhaseAgainst(const std::string& reply, bool digests = false) {
        // The reply is connected before the reader starts, so the thread finds it in place as soon
        // as the request appears.
        feed(reply);
        std::thread reader([&] {
            if (out->waitForBytes()) session->getIndex(digests);
        });
        // The phase runs on this thread and waits for the list that getIndex() builds on the other
        // one. Called in turn on a single thread, the two could not meet.
        session->runIndexPhase(&t);
        reader.join();
    }

    Ft ft;
    FtTransaction t;
    fs::path dir;
    std::string transcriptPath;
    std::unique_ptr<CaptureStream> out;
    std::unique_ptr<FeedStream> in;
    // Declared last and so destroyed first, while the streams and the Ft it points to still exist.
    std::unique_ptr<FtSession> session;
};

TEST_F(FtIndexTest, EmptyFileIsACompleteEmptyIndexInBothProtocols) {
    for (int protocol : {1, 2}) {
        newSession(protocol);
        writeFile(indexPath(), "");
        // No reader thread runs here and nothing is fed: the empty file alone has to complete the
        // phase.
        session->runIndexPhase(&t);
        EXPECT_EQ(session->index, nullptr);
        EXPECT_FALSE(session->isFailed());
        // FT_INSTALL_IN_PLACE alone: the receiver's index is not asked for.
        std::string expected = encode([&](StreamMessage& m) {
            if (protocol == 2)
                m.writeCmd(FT_INSTALL_IN_PLACE);
            else
                m.writeInt32(FT_INSTALL_IN_PLACE);
        });
        EXPECT_EQ(out->take(), expected) << protocol;
        EXPECT_NE(transcript().find("\nWill use index from prior run: " + indexPath() + "\n"),
                  std::string::npos);
    }
}

// The file holds a and a/f without an end record, so it is not complete and the receiver is asked
// as well. Its a/f, with mtime 7 and size 70, replaces the values 2 and 10 read from the file, and
// keeps its place in the list.
TEST_F(FtIndexTest, CutFileGivesItsRecordsAndTheReceiversIndex) {
    // The local file is written with digests although the reply below has none: the two formats
    // are independent of each other.
    writeFile(indexPath(), encode([](StreamMessage& m) {
                  writeRecords(m, {{FT_INDEX_DIR, "a", 1, 0}, {FT_INDEX_FILE, "a/f", 2, 10, "d1"}},
                               true, false);
              }));
    std::string reply = encode([](StreamMessage& m) {
        writeRecords(m,
                     {{FT_INDEX_DIR, "r", 5, 0},
                      {FT_INDEX_FILE, "a/f", 7, 70},
                      {FT_INDEX_LINK, "r/l", 8, 3, "tgt"}},
                     false, true);
    });
    runPhaseAgainst(reply);

    ASSERT_FALSE(session->isFailed()) << session->message;
    EXPECT_TRUE(session->indexComplete.load());
    // The file's records, then those of the receiver; a name in both is kept
    // once, with the receiver's values (a second, unseen copy would be
    // removed at the destination).
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "a/f", "r", "r/l"}));
    _IndexEntry* f = session->findIndexEntry("a/f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->mtime, 7);
    EXPECT_EQ(f->size, 70);
    // Reading an entry from either source does not mark it as seen.
    EXPECT_FALSE(f->seen);
    EXPECT_STREQ(session->findIndexEntry("r/l")->target, "tgt");

    std::string expected = encode([](StreamMessage& m) {
        m.writeInt32(FT_INDEX_START);
        m.writeString("/dest");
    });
    EXPECT_EQ(out->take(), expected);
    EXPECT_NE(transcript().find("\nRetrieving index from destination.\n"), std::string::npos);
}

// Protocol 2 sends the request as a command, protocol 1 as a plain number. The digest form exists
// only in protocol 2: with protocol 1 the md5Index option leaves the request as it is.
TEST_F(FtIndexTest, RequestFormByProtocolAndDigestOption) {
    struct Case {
        int protocol;
        bool md5Index;
        bool command;
        int code;
    };
    const Case cases[] = {
        {1, false, false, FT_INDEX_START},
        {1, true, false, FT_INDEX_START},
        {2, false, true, FT_INDEX_START},
        {2, true, true, FT_INDEX_START_MD5},
    };
    // Taken before indexName is cleared, because indexPath() reads it.
    const std::string file = indexPath();
    free(t.indexName);
    t.indexName = nullptr;  // no local file: the receiver is always asked
    for (const Case& c : cases) {
        newSession(c.protocol);
        t.md5Index = c.md5Index;
        // An end record alone is a complete index with no entries, enough to let the phase finish.
        runPhaseAgainst(encode([](StreamMessage& m) { m.writeInt32(FT_INDEX_END); }));
        std::string expected = encode([&](StreamMessage& m) {
            if (c.command)
                m.writeCmd(c.code);
            else
                m.writeInt32(c.code);
            m.writeString("/dest");
        });
        EXPECT_EQ(out->take(), expected) << c.protocol << c.md5Index;
        EXPECT_TRUE(session->indexComplete.load());
    }
    EXPECT_FALSE(fs::exists(file));
}

// The second phase starts with indexComplete still true and the list still filled. If it trusted
// them it would return at once with "old" and "old/f", without waiting for the new answer.
TEST_F(FtIndexTest, ListOfAnEarlierTransactionIsNotTakenForTheNext) {
    // Validation of the first transaction left its list, complete, behind.
    free(t.indexName);
    t.indexName = nullptr;
    runPhaseAgainst(encode([](StreamMessage& m) {
        writeRecords(m, {{FT_INDEX_DIR, "old", 1, 0}, {FT_INDEX_FILE, "old/f", 2, 3}}, false, true);
    }));
    ASSERT_TRUE(session->indexComplete.load());
    // Size of the first request, so that the reader below can tell when a second one has been
    // added to the output.
    const size_t firstRequest = out->take().size();

    std::string second = encode([](StreamMessage& m) {
        writeRecords(m, {{FT_INDEX_FILE, "new", 4, 5}}, false, true);
    });
    feed(second);
    // Set on the reader thread and read here before the join, hence atomic.
    std::atomic<bool> replied{false};
    std::thread reader([&] {
        // The receiver answers the second request only.
        if (out->waitUntil([&](const std::string& b) { return b.size() > firstRequest; })) {
            replied = true;
            session->getIndex(false);
        }
    });
    session->runIndexPhase(&t);
    // Checked before the join on purpose: afterwards the flag could be true even if the phase had
    // returned too early.
    EXPECT_TRUE(replied.load()) << "the phase ended before its index came";
    reader.join();
    EXPECT_EQ(names(), (std::vector<std::string>{"new"}));
}

// Lists are given by name; every entry a directory unless it has a ".".
std::unique_ptr<FtSession> sessionWith(Ft* ft, const std::vector<std::string>& list) {
    auto s = std::make_unique<FtSession>(ft, nullptr);
    for (const std::string& n : list) {
        auto* e = new _IndexEntry();
        e->name = strdup(n.c_str());
        // The "." is looked for in the whole name, so a directory part with a dot would make its
        // entry a file too.
        e->type = n.find('.') == std::string::npos ? FT_INDEX_DIR : FT_INDEX_FILE;
        // Entries made by hand need their hash set before they are appended, since lookups by name
        // depend on it.
        e->hash = makeHash(e->name);
        s->appendIndexEntry(e);
    }
    return s;
}

// Returns the names from head to tail and checks the links on the way. For an empty list both
// indexLast and prev are null, so the last check holds there too.
std::vector<std::string> order(const FtSession& s) {
    std::vector<std::string> v;
    const _IndexEntry* prev = nullptr;
    for (const _IndexEntry* e = s.index; e != nullptr; e = e->next) {
        EXPECT_EQ(e->prev, prev);  // both directions stay linked
        prev = e;
        v.push_back(e->name);
    }
    EXPECT_EQ(s.indexLast, prev);
    return v;
}

// A name without a directory goes right after the head, or becomes the head of an empty list: "z"
// added to a, a/b, a/b/x gives a, z, a/b, a/b/x. A name below a directory goes after the first
// entry of the deepest directory the walk reaches.
TEST_F(FtIndexTest, PlacementTable) {
    struct Case {
        std::vector<std::string> list;
        std::vector<std::string> added;  // in this order
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"a", "a/b", "a/b/x"}, {"a/b/new"}, {"a", "a/b", "a/b/new", "a/b/x"}},
        {{"a", "a/b", "a/b/x"}, {"z"}, {"a", "z", "a/b", "a/b/x"}},
        {{}, {"a"}, {"a"}},
        {{"a", "a/b", "a/b/x", "c"}, {"c/d"}, {"a", "a/b", "a/b/x", "c", "c/d"}},
        // The walk stops at the first directory the list lacks.
        {{"a", "a/b", "c"}, {"a/q/new"}, {"a", "a/q/new", "a/b", "c"}},
        // Each new entry goes right after its directory's first entry.
        {{"a"}, {"a/1", "a/2"}, {"a", "a/2", "a/1"}},
        // A directory that is new itself places its own entries after it.
        {{"a", "b"}, {"a/n", "a/n/x"}, {"a", "a/n", "a/n/x", "b"}},
        // Directories are matched whole: "ab" does not begin the directory a.
        {{"ab", "ab/1", "a", "a/x"}, {"a/new"}, {"ab", "ab/1", "a", "a/new", "a/x"}},
        // A directory whose own entry is missing: its first entry below it.
        {{"r", "a/x", "a/y"}, {"a/new"}, {"r", "a/x", "a/new", "a/y"}},
        // Once that directory is added (after the head), it is its first.
        {{"r", "a/x"}, {"a", "a/new"}, {"r", "a", "a/new", "a/x"}},
    };
    for (const Case& c : cases) {
        auto s = sessionWith(&ft, c.list);
        for (const std::string& n : c.added) {
            // Every addition is typed as a file, even "a/n", which then serves as the directory of
            // "a/n/x": placement goes by the names and not by the types.
            _IndexEntry* e = s->insertIndexEntry(n.c_str(), FT_INDEX_FILE, nullptr, "");
            EXPECT_TRUE(e->seen);
            EXPECT_STREQ(e->digest, "");
            // The entry must be found at once, as the next addition may lie below it.
            EXPECT_EQ(s->findIndexEntry(n.c_str()), e);
        }
        EXPECT_EQ(order(*s), c.expected) << c.expected.back();
    }
}

TEST_F(FtIndexTest, SideTablesPlaceAsTheWalkFromTheHead) {
    // Random trees in walk order, then new entries: the placement through the
    // side tables matches the walk over the list (insertIt from the head).
    std::mt19937 rng(24);
    // A fixed seed gives the same trees on each run, so a failing round can be repeated.
    for (int round = 0; round < 20; round++) {
        // The empty string stands for the top, so some of the new entries have no directory at
        // all.
        std::vector<std::string> dirs{""};
        std::vector<std::string> list;
        std::function<void(const std::string&, int)> tree = [&](const std::string& at, int depth) {
            int n = static_cast<int>(rng() % 4);
            for (int i = 0; i < n; i++) {
                // The running number keeps siblings apart, as in "a0", "c1", "a2", so the starting
                // list has no name twice.
                std::string name = (at.empty() ? "" : at + "/") + std::string(1, 'a' + rng() % 3) +
                                   std::to_string(i);
                // A name is added before its children are made, which puts each directory ahead of
                // what it holds. Names get up to four parts, as the recursion stops at depth 3.
                list.push_back(name);
                dirs.push_back(name);
                if (depth < 3) tree(name, depth + 1);
            }
        };
        tree("", 0);
        auto fast = sessionWith(&ft, list);
        auto walk = sessionWith(&ft, list);
        for (int i = 0; i < 40; i++) {
            const std::string& d = dirs[rng() % dirs.size()];
            // Tree names begin with a, b or c, so "n" and the number cannot meet one of them.
            std::string name = (d.empty() ? "" : d + "/") + "n" + std::to_string(i);
            // About one name in four gets a further part, as in "a0/n7/deeper7". Its directory
            // "a0/n7" is not in the list, so both methods must fall back to the directory above.
            if (rng() % 4 == 0) name += "/deeper" + std::to_string(i);
            fast->insertIndexEntry(name.c_str(), FT_INDEX_FILE, nullptr, "");
            auto* e = new _IndexEntry();
            e->name = strdup(name.c_str());
            e->hash = makeHash(e->name);
            // Starts from the head each time, using no side table; this slower path is the
            // reference for the other.
            walk->insertIt(0, walk->index, e);
            // Later insertions of the walk find the new directory too.
        }
        ASSERT_EQ(order(*fast), order(*walk)) << "round " << round;
    }
}

// The new "a" has no directory, so it goes right after the head "x" and thus before the "a"
// already there. The lookup must then return the new one: place in the list decides, not which was
// added first.
TEST_F(FtIndexTest, FirstEntryOfANameWins) {
    auto s = sessionWith(&ft, {"x", "a", "b"});
    // A second "a" placed before the first one in the list.
    auto* e = new _IndexEntry();
    e->name = strdup("a");
    e->hash = makeHash(e->name);
    s->insertIt(0, s->index, e);  // right after "x"
    EXPECT_EQ(order(*s), (std::vector<std::string>{"x", "a", "a", "b"}));
    EXPECT_EQ(s->findIndexEntry("a"), e);
    EXPECT_EQ(s->findIndexEntry("nothing"), nullptr);
}

TEST_F(FtIndexTest, TwoHundredFiftyRecordsGiveOneProgressReport) {
    CountingListener listener;
    session->listener = &listener;
    feed(encode([](StreamMessage& m) {
        std::vector<Rec> recs;
        std::vector<std::string> keep;
        keep.reserve(250);
        for (int i = 0; i < 250; i++) keep.push_back("f" + std::to_string(i));
        // The records hold pointers into `keep`, so they are made only once it is full: growing it
        // could move the strings and leave the pointers dangling.
        for (const std::string& n : keep) recs.push_back({FT_INDEX_FILE, n.c_str(), 1, 1});
        writeRecords(m, recs, false, true);
    }));
    session->getIndex(false);
    EXPECT_TRUE(session->indexComplete.load());
    EXPECT_EQ(names().size(), 250u);
    EXPECT_EQ(listener.progressCalls, 1);
    // The numbers are fixed values and not a count of the 250 records read.
    EXPECT_EQ(listener.last, "<index>|<index>|<index>|0,1,0,1");
}

// Pins the boundary from both sides. With 101 records the end record is the 102nd type read, and
// still there is no report, so only real records count.
TEST_F(FtIndexTest, FirstProgressCheckIsAtTheHundredAndSecondRecord) {
    for (const auto& [records, reports] : {std::pair{101, 0}, std::pair{102, 1}}) {
        newSession();
        CountingListener listener;
        session->listener = &listener;
        std::vector<std::string> keep;
        for (int i = 0; i < records; i++) keep.push_back("f" + std::to_string(i));
        feed(encode([&](StreamMessage& m) {
            std::vector<Rec> recs;
            for (const std::string& n : keep) recs.push_back({FT_INDEX_FILE, n.c_str(), 1, 1});
            writeRecords(m, recs, false, true);
        }));
        session->getIndex(false);
        EXPECT_TRUE(session->indexComplete.load());
        EXPECT_EQ(listener.progressCalls, reports) << records << " records";
        // The listener ends with this pass of the loop, while the session lives on until the next
        // newSession() or TearDown().
        session->listener = nullptr;
    }
}

TEST_F(FtIndexTest, DamagedStreamIsAProtocolError) {
    const std::string whole = encode([](StreamMessage& m) {
        writeRecords(m, {{FT_INDEX_DIR, "a", 1, 0}, {FT_INDEX_LINK, "a/l", 2, 1, "t"}}, false,
                     false);
    });
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"ends before the end record", whole},
        {"cut inside a record", whole.substr(0, whole.size() - 3)},
        {"a name that is no text", encode([](StreamMessage& m) {
             // Puts a number where the name belongs: the field is present but of the wrong kind.
             m.writeInt32(FT_INDEX_FILE);
             m.writeInt32(5);
         })},
        {"a size that is no number", encode([](StreamMessage& m) {
             m.writeInt32(FT_INDEX_FILE);
             m.writeString("f");
             m.writeInt64(1);
             m.writeString("x");
             // With the end record in place, a reader that skipped the bad size would report a
             // complete index.
             m.writeInt32(FT_INDEX_END);
         })},
        {"a type that is no number", encode([](StreamMessage& m) { m.writeString("x"); })},
    };
    for (const Case& c : cases) {
        newSession();
        feed(c.bytes);
        session->getIndex(false);
        EXPECT_TRUE(session->isFailed()) << c.what;
        EXPECT_STREQ(session->message, "Protocol error receiving index") << c.what;
        // The flag separates damage from an error record: after damage the list is not complete,
        // after an error record it can be.
        EXPECT_FALSE(session->indexComplete.load()) << c.what;
    }
}

// An error record has its own form: name, error number and text, without mtime or size. Reading it
// in full keeps the stream in step, so that "after" still arrives. The session is then both failed
// and complete.
TEST_F(FtIndexTest, ErrorRecordFailsButTheIndexIsReadOn) {
    feed(encode([](StreamMessage& m) {
        m.writeInt32(FT_INDEX_ERROR);
        m.writeString("locked");
        m.writeInt32(13);
        m.writeString("Permission denied");
        m.writeInt32(77);  // a type of no kind: its name alone
        m.writeString("odd");
        writeRecords(m, {{FT_INDEX_FILE, "after", 3, 4}}, false, true);
    }));
    session->getIndex(false);
    EXPECT_TRUE(session->isFailed());
    EXPECT_STREQ(session->message, "Error indexing file: locked, Permission denied");
    EXPECT_STREQ(session->detail, "Permission denied");
    EXPECT_STREQ(session->errorSource, "locked");
    EXPECT_TRUE(session->indexComplete.load());
    // Neither the error record nor the unknown type leaves an entry in the list.
    EXPECT_EQ(names(), (std::vector<std::string>{"after"}));
}

// Takes an index from the receiver, marks part of it as seen, writes it out and reads it back in a
// new session. The list must come back with the same types, times, targets and digests, less the
// entries that were not seen.
TEST_F(FtIndexTest, SeenEntriesOfEveryKindGoThroughTheLocalFile) {
    runPhaseAgainst(encode([](StreamMessage& m) {
                        writeRecords(m,
                                     {{FT_INDEX_DIR, "d", 1, 0},
                                      {FT_INDEX_OTHER, "d/fifo", 2, 0},
                                      {FT_INDEX_LINK, "d/l", 3, 1, "t"},
                                      {FT_INDEX_FILE, "d/f", 4, 5, "0123456789abcdef0123456789abcdef"},
                                      {FT_INDEX_FILE, "gone", 6, 7, "ffff"}},
                                     true, true);
                    }),
                    true);
    ASSERT_TRUE(session->indexComplete.load());
    // "gone" is left unmarked, so it must be missing from the file. The added entry below needs no
    // mark, since insertIndexEntry() sets it.
    for (const char* n : {"d", "d/fifo", "d/l", "d/f"}) session->findIndexEntry(n)->seen = true;
    _IndexEntry* added = session->insertIndexEntry("d/new", FT_INDEX_FILE, nullptr, nullptr);
    added->mtime = 9;
    added->size = 10;
    session->writeLocalIndex(&t);
    // Written aside: the previous run's index stays until the session is
    // confirmed.
    EXPECT_FALSE(fs::exists(indexPath()));
    session->commitLocalIndexes(true);
    EXPECT_EQ(session->index, nullptr);
    EXPECT_FALSE(session->indexComplete.load());

    struct stat st;
    ASSERT_EQ(stat(indexPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it lists the tree

    // The next run takes it whole: no request, the entries as they were.
    newSession();
    // Nothing is fed and no reader runs, so the phase can finish only if the file ends with a
    // proper end record.
    session->runIndexPhase(&t);
    EXPECT_EQ(out->take(), encode([](StreamMessage& m) { m.writeInt32(FT_INSTALL_IN_PLACE); }));
    // "d/new" was inserted right after its directory, ahead of the older entries, and the file
    // keeps that order.
    EXPECT_EQ(names(), (std::vector<std::string>{"d", "d/new", "d/fifo", "d/l", "d/f"}));
    _IndexEntry* fifo = session->findIndexEntry("d/fifo");
    EXPECT_EQ(fifo->type, FT_INDEX_OTHER);
    EXPECT_EQ(fifo->mtime, 2);
    // The mark belongs to one run and is not carried over through the file.
    EXPECT_FALSE(fifo->seen);
    EXPECT_STREQ(session->findIndexEntry("d/l")->target, "t");
    EXPECT_STREQ(session->findIndexEntry("d/f")->digest, "0123456789abcdef0123456789abcdef");
    // A missing digest comes back as null and not as an empty string.
    EXPECT_EQ(session->findIndexEntry("d/new")->digest, nullptr);
    EXPECT_EQ(session->findIndexEntry("d/new")->size, 10);
}

TEST_F(FtIndexTest, FileIsNamedAfterTheIndexNameAndTheTarget) {
    session->targetName = "web1";
    char path[4096];
    ASSERT_TRUE(session->indexFilePath(&t, path, sizeof path));
    EXPECT_EQ(std::string(path), (dir / "idx-web1").string());
    // Too small a buffer is refused, never cut.
    EXPECT_FALSE(session->indexFilePath(&t, path, 8));
    // Without an index name there is no path to build.
    FtTransaction none;
    EXPECT_FALSE(session->indexFilePath(&none, path, sizeof path));
}

TEST_F(FtIndexTest, UnsafeTargetNamesMakeNoFile) {
    // The length 3 is needed for the name with a zero byte: without it the string would end at
    // "x", which is a valid name.
    const std::string names[] = {"../x", "a/b", "..", std::string("x\0y", 3), "/abs"};
    for (const std::string& name : names) {
        newSession();
        session->targetName = name;
        char path[4096];
        EXPECT_FALSE(session->indexFilePath(&t, path, sizeof path)) << name;
        // Writing reports the error and frees the list; reading asks the
        // receiver.
        session->insertIndexEntry("e", FT_INDEX_DIR, nullptr, nullptr);
        session->writeLocalIndex(&t);
        session->commitLocalIndexes(true);
        EXPECT_EQ(session->index, nullptr);
        EXPECT_NE(transcript().find("\nError: Unable to write index, "), std::string::npos);
        runPhaseAgainst(encode([](StreamMessage& m) { m.writeInt32(FT_INDEX_END); }));
        std::string sent = out->take();
        // A number takes five bytes in the stream, so this compares just the code of the request
        // and leaves out the destination after it.
        EXPECT_EQ(sent.substr(0, 5), encode([](StreamMessage& m) { m.writeInt32(FT_INDEX_START); }));
    }
    // No file was made anywhere below the folder of the index name.
    std::vector<std::string> made;
    for (const auto& e : fs::recursive_directory_iterator(dir)) made.push_back(e.path().filename());
    // The transcript is the fixture's own file; any other name here would mean that a target name
    // had led to a file being made.
    EXPECT_EQ(made, (std::vector<std::string>{"transcript"}));
}

// Both the final path and the ".part" file written first are links to the same victim, so a write
// through either of them would change its content.
TEST_F(FtIndexTest, LinkAtTheIndexPathIsNeitherReadNorWrittenThrough) {
    std::string victim = (dir / "victim").string();
    writeFile(victim, "keep");
    fs::create_symlink(victim, indexPath());
    fs::create_symlink(victim, indexPath() + ".part");

    session->insertIndexEntry("e", FT_INDEX_DIR, nullptr, nullptr);
    session->writeLocalIndex(&t);
    session->commitLocalIndexes(true);
    EXPECT_EQ(readFile(victim), "keep");
    // 40 is ELOOP on Linux, the error open gives for a link it was told not to follow.
    EXPECT_NE(transcript().find("\nError: Unable to write index, " + indexPath() + "\n    (40) "),
              std::string::npos)
        << transcript();

    // An empty file behind the link would make a complete index; the link is
    // not followed, so the receiver is asked.
    writeFile(victim, "");
    runPhaseAgainst(encode([](StreamMessage& m) { m.writeInt32(FT_INDEX_END); }));
    EXPECT_EQ(out->take().substr(0, 5),
              encode([](StreamMessage& m) { m.writeInt32(FT_INDEX_START); }));
}

// A record type that does not belong in the file ends its reading but does not fail the session.
// What came before, here "a", is kept, and the receiver's list is added to it.
TEST_F(FtIndexTest, FileWithARecordOfAnotherTypeAsksTheReceiver) {
    writeFile(indexPath(), encode([](StreamMessage& m) {
                  writeRecords(m, {{FT_INDEX_DIR, "a", 1, 0}}, true, false);
                  m.writeInt32(FT_INDEX_ERROR);  // never in a local file
                  m.writeString("x");
              }));
    runPhaseAgainst(encode([](StreamMessage& m) {
        writeRecords(m, {{FT_INDEX_DIR, "b", 1, 0}}, false, true);
    }));
    EXPECT_FALSE(session->isFailed());
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace

// The byte budget is no bound for real trees: entries shaped like those of
// /usr (paths of about 53 bytes, one directory in ten, digests) cost well
// under the 512 bytes an entry the budget allows at the entry bound.
TEST_F(FtIndexTest, RealTreesFitTheByteBudgetAtTheEntryBound) {
    std::vector<Rec> recs;
    std::vector<std::string> keep;
    const int n = 20000;
    keep.reserve(n);
    const char* digest = "0123456789abcdef0123456789abcdef";
    for (int i = 0; i < n; i++) {
        char name[128];
        // Each directory is followed by its nine files: i = 20 gives "share/doc/package-00002", i
        // = 23 gives "share/doc/package-00002/changelog.Debian-003.gz-info", 52 characters long.
        if (i % 10 == 0)
            snprintf(name, sizeof name, "share/doc/package-%05d", i / 10);
        else
            snprintf(name, sizeof name, "share/doc/package-%05d/changelog.Debian-%03d.gz-info",
                     i / 10, i % 10);
        keep.push_back(name);
    }
    for (int i = 0; i < n; i++)
        recs.push_back({i % 10 == 0 ? FT_INDEX_DIR : FT_INDEX_FILE, keep[i].c_str(), 1, 1, digest});
    feed(encode([&](StreamMessage& m) { writeRecords(m, recs, true, true); }));
    session->getIndex(true);
    // Stops here if reading ended early, since the average below would then divide the bytes of a
    // few entries by all 20000.
    ASSERT_TRUE(session->indexComplete.load());
    EXPECT_FALSE(session->isFailed());
    // Both sides are whole-number divisions. With a budget of 512 bytes an entry, the check holds
    // as long as the 20000 entries take less than 10,240,000 bytes together.
    EXPECT_LT(session->indexBytes / n, kFtMaxIndexBytes / kFtMaxIndexEntries);
}
