// The tree walk and the per-entry copy: what goes on the wire for each kind
// of entry, the compression levels, files that change while they are read
// (or are swapped for something else), links and their limits, the index
// decisions of a modified-only transaction and the choice of entry code.

#include <fcntl.h>
#include <zlib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ft/fmatch.h"
#include "ft/ftcopyutil.h"
#include "runtime/perf.h"
#include "runtime/sysutil.h"
#include "runtime/unixvfs.h"
#include "tests/ft/ftwalk_fixture.h"
#include "tests/ft/readfault.h"

using namespace ftwalktest;

namespace {

// A record with what followed it: file data, or a link's two values.
struct Sent {
    Record r;
    std::string data;
    // Filled in by zstream() while the entry's data is decoded, so it stays 0 for links and
    // directories, which carry no stream.
    int frames = 0;
    // Set for links alone, together with target; for the other kinds of entry the two keep their
    // defaults.
    bool followed = false;
    std::string target;
};

// Reads every entry of a walk (entries carry file data, no sync values).
std::vector<Sent> readWalk(Decoded& d) {
    // The mode in each record decides what must be read next: a boolean and a string for a link,
    // nothing for a directory, a zlib stream for the rest, a FIFO included. A walk made with a
    // sync algorithm puts an FT_SYNC_END after the record and cannot be read with this helper.
    std::vector<Sent> all;
    while (!d.atEnd()) {
        Sent s;
        s.r = readRecord(d);
        if (S_ISLNK(s.r.mode)) {
            s.followed = d.boolean();
            // The string is dereferenced unchecked, so a link that is not followed has to arrive
            // with an empty target and not with the null string.
            s.target = *d.str();
        } else if (!S_ISDIR(s.r.mode)) {
            s.data = d.zstream(&s.frames);
        }
        all.push_back(s);
        // Once a decode has failed, the position in the stream can no longer be relied on, and the
        // loop might not reach atEnd().
        if (::testing::Test::HasFailure()) break;
    }
    return all;
}

// Adds nothing to the fixture; it gives these tests a suite name apart from FtModifiedOnlyTest,
// which shares the same base.
class FtWalkTest : public WalkFixture {};

TEST_F(FtWalkTest, SourceGoesFirstThenItsTreeByRelativeNames) {
    write("a.txt", "hello, world");
    ASSERT_EQ(mkdir((src + "/d").c_str(), 0750), 0);
    write("d/empty.c", "");
    t->copyPart(session.get(), ft.get(), fs, src.c_str(), nullptr);
    ASSERT_FALSE(session->isFailed()) << session->message;

    Decoded d = sent();
    std::vector<Sent> all = readWalk(d);
    // The four are the source, a.txt, d and d/empty.c.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_FALSE(all[0].r.name.has_value());  // the source itself: the null string
    EXPECT_TRUE(S_ISDIR(all[0].r.mode));
    std::map<std::string, size_t> at;
    // Starts at 1 because the source has no name to file it under. The listing order of a
    // directory is not fixed, so entries are found by name, and the one order checked is that
    // d/empty.c comes straight after d.
    for (size_t i = 1; i < all.size(); i++) {
        ASSERT_TRUE(all[i].r.name.has_value());
        at[*all[i].r.name] = i;
        EXPECT_EQ(all[i].r.code, FT_RECV_PART);
        EXPECT_EQ(all[i].r.acl, aclTextFor(all[i].r.mode));
    }
    ASSERT_EQ(at.count("a.txt"), 1u);
    ASSERT_EQ(at.count("d"), 1u);
    ASSERT_EQ(at.count("d/empty.c"), 1u);
    EXPECT_EQ(at["d/empty.c"], at["d"] + 1);  // depth first
    EXPECT_EQ(all[at["a.txt"]].data, "hello, world");
    EXPECT_EQ(all[at["a.txt"]].r.size, 12);
    EXPECT_EQ(all[at["d"]].r.mode & 07777, 0750);

    // An empty file still carries a zlib stream, in one frame.
    const Sent& empty = all[at["d/empty.c"]];
    EXPECT_EQ(empty.r.size, 0);
    EXPECT_EQ(empty.data, "");
    EXPECT_EQ(empty.frames, 1);

    // Directories are not counted: a.txt and d/empty.c make 2 files, and their 12 and 0 bytes make
    // the 12 bytes read.
    EXPECT_EQ(session->filesCopied, 2);
    EXPECT_EQ(session->bytesRead, 12);
    EXPECT_GT(session->bytesSent, 0);
    std::string tr = transcript();
    EXPECT_NE(tr.find(" Directory           d\n"), std::string::npos) << tr;
    EXPECT_NE(tr.find("                  12 a.txt\n"), std::string::npos) << tr;
}

// Each case gives a file name, the transaction's level and the level expected for that file. A
// listed extension decides by itself, so x.TxT gets 8 although 1 was asked for; the match ignores
// case, and t.tar.gz goes by its last part. A name without a dot takes the transaction's level
// from 0 to 9, while -1, 10 and 12 give 3. An unknown extension also gives 3, and .profile counts
// as one.
TEST_F(FtWalkTest, CompressionLevelFollowsTheExtensionTable) {
    struct Case {
        const char* file;
        int compressionLevel;
        int level;
    } cases[] = {
        {"a.ZIP", 6, 0},  {"notes", 6, 6},    {"a.xyz", 6, 3},    {"notes", 12, 3},
        {"notes", -1, 3}, {"notes", 10, 3},   {"notes", 9, 9},    {"notes", 0, 0},
        {"x.TxT", 1, 8},  {"t.tar.gz", 6, 0}, {"disk.iso", 1, 9},
        {"p.tiff", 1, 7}, {".profile", 6, 3}, {"s.shar", 6, 2},
    };
    for (const Case& c : cases) {
        write(c.file, "some text");
        t->compressionLevel = c.compressionLevel;
        // A value no case expects, so that a level left over from the case before cannot pass for
        // a result of this one.
        t->currentLevel = -99;
        EXPECT_EQ(copyOne(c.file, 0), 0);
        EXPECT_EQ(t->currentLevel, c.level) << c.file << " at " << c.compressionLevel;
    }
    // A path without "/" takes the transaction's level whatever it ends with.
    write("plain.zip", "x");
    // The bare name has to resolve for copyFile itself, so the test moves into the source
    // directory. The working directory belongs to the whole process and is put back before the
    // results are checked.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(src.c_str()), 0);
    struct stat st = lstatOf(src + "/plain.zip");
    t->compressionLevel = 5;
    t->copyFile(session.get(), ft.get(), fs, "plain.zip", "plain.zip", &st, 0);
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(t->currentLevel, 5);
    EXPECT_FALSE(session->isFailed()) << session->message;
}

// Sets where full copies start to read ahead on a thread of their own, and
// puts the default back.
struct PipelineFrom {
    // The constructor only remembers the threshold; tests then assign ftPipelineFrom as they like.
    // The destructor also runs when an ASSERT returns early, so a failing test does not leave its
    // threshold to the next one.
    PipelineFrom() : saved(ftPipelineFrom) {}
    ~PipelineFrom() { ftPipelineFrom = saved; }
    long long saved;
};

// The file changes size after its first block has been read. Without
// tolerateChanges the copy fails; with it the file is read again whole
// rather than sent as a mix of two states.
std::string gChangeTo;
std::string gChangePath;
// The stream is a temporary, so the new content is flushed and closed before the hook returns and
// the next read sees it. Clearing gChangeTo limits the change to one: the second reading under
// tolerateChanges then meets a file that stays still, and the test can tell from the empty string
// that the hook did its work.
void changeOnce(const char* path, long long) {
    if (gChangeTo.empty() || gChangePath != path) return;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << gChangeTo;
    gChangeTo.clear();
}

TEST_F(FtWalkTest, FileThatGrowsOrShrinksWhileRead) {
    struct Case {
        // Bytes by which the file differs after its first block: with +1 the 100000 bytes become
        // 100001, with -1 they become 99999.
        int delta;
        bool tolerate;
        int protocol;
        const char* failure;  // null: not failed
    } cases[] = {
        {+1, false, 2, "File grew during copy: f"},
        {+1, true, 2, nullptr},
        {-1, false, 2, "File shrank during copy: f"},
        {-1, true, 2, nullptr},
        {-1, true, 1, nullptr},
        {+1, false, 1, "File grew during copy: f"},
    };
    const size_t size = 100000;  // several blocks
    ftReadHook = changeOnce;
    PipelineFrom inlineOrAhead;
    // The threshold is set to 2^40, far above the 100000 bytes, for an inline copy, and to 1 for a
    // copy that reads ahead. Both must give the same messages and counts.
    for (long long from : {1LL << 40, 1LL})
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delta << " tolerate " << c.tolerate << " protocol "
                                        << c.protocol << " read ahead " << (from == 1));
        // Every case needs a fresh session, transcript and output, since the checks below count
        // listener calls and copied files from zero. The path and status are therefore taken after
        // SetUp().
        TearDown();
        SetUp();
        ftPipelineFrom = from;
        t->tolerateChanges = c.tolerate;
        session->protocol = c.protocol;
        std::string content(size, 'q');
        for (size_t i = 0; i < size; i++) content[i] = static_cast<char>('a' + (i * 7) % 26);
        std::string p = write("f", content);
        struct stat st = lstatOf(p);
        gChangePath = p;
        gChangeTo = c.delta > 0 ? content + "Z" : content.substr(0, size - 1);
        // The return value is 0 even when the copy fails; the failure shows in the session and in
        // the call to the listener.
        EXPECT_EQ(t->copyFile(session.get(), ft.get(), fs, p.c_str(), "f", &st, 0), 0);
        EXPECT_TRUE(gChangeTo.empty()) << "the file was not changed during its read";

        std::string tr = transcript();
        Decoded d = sent();
        Record r = readRecord(d);
        // The record goes out before the data is read, so it announces the old size of 100000 in
        // every case, whatever happens to the file afterwards.
        EXPECT_EQ(r.size, static_cast<long long>(size));
        if (c.failure != nullptr) {
            EXPECT_TRUE(session->isFailed());
            EXPECT_STREQ(session->message, c.failure);
            ASSERT_EQ(listener.calls.size(), 1u);
            EXPECT_EQ(listener.calls[0].source, src);
            EXPECT_EQ(listener.calls[0].destination, "/dest");
            EXPECT_EQ(listener.calls[0].message, c.failure);
            EXPECT_EQ(session->filesCopied, 0);
            EXPECT_NE(
                tr.find(c.delta > 0 ? "Error: f\n    File grew while being transferred.\n"
                                    : "Warning: f\n    File shrank while being transferred.\n"),
                std::string::npos)
                << tr;
            continue;
        }
        EXPECT_FALSE(session->isFailed()) << session->message;
        EXPECT_TRUE(listener.calls.empty());
        EXPECT_NE(tr.find("Warning: f\n    File changed while being read; sending it again.\n"),
                  std::string::npos)
            << tr;
        EXPECT_EQ(session->filesCopied, 1);
    }
    // The hook is a global that PipelineFrom does not restore, so it is taken out by hand.
    ftReadHook = nullptr;
}

// A file read ahead and compressed on several threads still goes as one
// zlib stream (header, the whole file, its Adler-32) in frames of at most
// 32768 bytes after the same record as an inline copy; sizes around the
// chunk edges, one of more chunks than the pipe holds at once, and every
// kind of level.
TEST_F(FtWalkTest, ReadAheadSendsOneZlibStreamOfTheWholeFile) {
    PipelineFrom restore;
    // The number in each line changes with i, so the text compresses but is not one short pattern
    // repeated, and a chunk lost or put in the wrong place would show in the comparison.
    std::string text;
    for (size_t i = 0; text.size() < 4800000; i++)
        text += "line " + std::to_string(i * 2654435761u % 100003) + " of the log\n";
    // 524288 and 1048576 are one and two times the same power of two, and 524289 goes one byte
    // past the first. 4800000 is nine such pieces with 81408 bytes over.
    for (size_t size : {size_t(1), size_t(32768), size_t(524288), size_t(524289),
                        size_t(1048576), size_t(1200000), size_t(4800000)})
    for (int level : {0, 1, 6, 9}) {
        SCOPED_TRACE(testing::Message() << size << " bytes at level " << level);
        std::string content = text.substr(0, size);
        write("big", content);
        t->compressionLevel = level;
        std::string bytes[2];
        long long from[2] = {1LL << 40, 1};
        for (int k = 0; k < 2; k++) {
            ftPipelineFrom = from[k];
            // The output is not reset between cases and keeps growing, so its length is noted
            // before the copy and only what the copy appended is decoded.
            size_t before = out->bytes().size();
            ASSERT_EQ(copyOne("big", 0), 0);
            ASSERT_FALSE(session->isFailed()) << session->message;
            bytes[k] = out->bytes().substr(before);
        }
        // The compressed bytes of the two copies are not compared, because the same content can be
        // deflated in different ways. What must agree is the record; the read-ahead stream must
        // then decode to the content, with nothing after it.
        Decoded inlineCopy(bytes[0]), ahead(bytes[1]);
        Record a = readRecord(inlineCopy), b = readRecord(ahead);
        EXPECT_EQ(a.code, b.code);
        EXPECT_EQ(a.size, b.size);
        EXPECT_EQ(a.mtime, b.mtime);
        EXPECT_EQ(a.acl, b.acl);
        EXPECT_EQ(ahead.zstream(), content);
        EXPECT_TRUE(ahead.atEnd());
        // Frames within the bound.
        Decoded again(bytes[1]);
        // The record has to be consumed first; from there to the end, everything is a frame whose
        // length can be checked.
        readRecord(again);
        while (!again.atEnd()) EXPECT_LE(again.bytes().size(), 32768u);
    }
}

// A read that fails partway, or a file removed while it is read: the copy
// fails with the file system's error (met on the thread that read it), the
// zlib stream is left unfinished so the receiver installs nothing, and the
// file never counts as copied. Inline and read ahead alike.
std::string gFaultPath;
// Atomic because the hook may run on the thread that reads ahead, while the test arms it and
// checks it from its own.
std::atomic<int> gFault{0};  // 1: reads fail from here on, 2: the file is removed
void faultOnce(const char* path, long long) {
    // Taking the value and clearing it in one step makes the fault strike once, whichever thread
    // gets here. Removing the file does not break reads through a descriptor that is already open,
    // so kind 2 causes no read error; the copy has to notice the removal in another way, which is
    // why its message differs from that of kind 1.
    int kind = gFault.exchange(0);
    if (kind == 0 || gFaultPath != path) return;
    if (kind == 2) {
        unlink(path);
        return;
    }
    breakReadsOf(path);
}

TEST_F(FtWalkTest, ReadFailureOrRemovalMidCopyFailsAndSendsNoFinishedStream) {
    PipelineFrom restore;
    struct Case {
        int fault;
        bool ahead;
        const char* failure;
        const char* detail;
    } cases[] = {
        {1, false, "Unable to read: ", "(21) Is a directory"},
        {1, true, "Unable to read: ", "(21) Is a directory"},
        {2, false, "File changed during copy: f", nullptr},
        {2, true, "File changed during copy: f", nullptr},
    };
    std::string content(300000, 'x');
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>('a' + (i * 13) % 23);
    ftReadHook = faultOnce;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fault " << c.fault << " read ahead " << c.ahead);
        TearDown();
        SetUp();
        ftPipelineFrom = c.ahead ? 1 : 1LL << 40;
        std::string p = write("f", content);
        struct stat st = lstatOf(p);
        // The path is stored before gFault is armed, because the hook looks at the path only after
        // it has taken a fault other than 0.
        gFaultPath = p;
        gFault = c.fault;
        EXPECT_EQ(t->copyFile(session.get(), ft.get(), fs, p.c_str(), "f", &st, 0), 0);
        EXPECT_EQ(gFault.load(), 0) << "the fault was not injected";
        ASSERT_TRUE(session->isFailed());
        std::string expected = c.failure;
        // The read error names the full path, while the message for a removed file ends in the
        // relative name f, which is already part of the table's text.
        if (c.fault == 1) expected += p;
        EXPECT_EQ(session->message, expected);
        if (c.detail != nullptr) {
            EXPECT_STREQ(session->detail, c.detail);
        }
        ASSERT_EQ(listener.calls.size(), 1u);
        EXPECT_EQ(listener.calls[0].message, expected);
        EXPECT_EQ(session->filesCopied, 0);

        // Whatever frames went out, none of them ends the zlib stream.
        Decoded d = sent();
        readRecord(d);
        z_stream z{};
        ASSERT_EQ(inflateInit(&z), Z_OK);
        int rc = Z_OK;
        // One inflater is fed frame after frame, as a receiver would do it. The inner loop repeats
        // while the output buffer was filled to the end, because more output may then be waiting
        // for the same input. A finished stream would return Z_STREAM_END and end both loops; an
        // unfinished one leaves the inflater asking for more.
        while (!d.atEnd() && rc == Z_OK) {
            // The frame must outlive the inner loop, since next_in points into it.
            std::string in = d.bytes();
            z.next_in = reinterpret_cast<Bytef*>(in.data());
            z.avail_in = static_cast<uInt>(in.size());
            do {
                char buf[65536];
                z.next_out = reinterpret_cast<Bytef*>(buf);
                z.avail_out = sizeof buf;
                rc = inflate(&z, Z_NO_FLUSH);
            } while (rc == Z_OK && z.avail_out == 0);
        }
        inflateEnd(&z);
        EXPECT_NE(rc, Z_STREAM_END) << "a finished stream would be installed";
    }
    ftReadHook = nullptr;
}

// No thread can be started for the read-ahead (a thread limit, no room
// left for a stack): the large file still goes whole, copied inline, and
// nothing is thrown out of the copy. The child runs out of address space
// for a thread's stack but keeps room for small allocations.
TEST_F(FtWalkTest, LargeFileGoesInlineWhenNoThreadCanBeStarted) {
    PipelineFrom restore;
    ftPipelineFrom = 1;
    std::string content(200000, 'x');
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>('a' + (i * 7) % 19);
    write("big", content);
    // In this style the child runs the test program again from the start and repeats the test up
    // to the statement below, instead of going on from a fork of a process that may already have
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The address space limit cannot be raised again by an ordinary process, so it is set in a
    // child. The limit is what the child uses now plus 2 MB. The exit codes tell the outcomes
    // apart: 0 for a whole copy, 1 for a wrong one, 3 if the limit could not be set up and 4 if a
    // thread started all the same.
    EXPECT_EXIT(
        {
            long pages = 0;
            FILE* f = fopen("/proc/self/statm", "r");
            if (f == nullptr || fscanf(f, "%ld", &pages) != 1) std::_Exit(3);
            fclose(f);
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max =
                static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (2 << 20);
            if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
            try {
                // Proves that the limit works before the copy is tried. Without this check the
                // test would also pass where threads can still start, and would say nothing about
                // the inline path.
                std::thread([] {}).join();
                std::_Exit(4);  // the limit does not stop threads here
            } catch (const std::system_error&) {
            }
            int r = copyOne("big", 0);
            Decoded d = sent();
            readRecord(d);
            bool ok = r == 0 && !session->isFailed() && d.zstream() == content && d.atEnd();
            fprintf(stderr, "copied %d\n", ok ? 1 : 0);
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "copied 1");
}

// A file swapped for a link (or another file) after its status was read is
// never read under the old name.
TEST_F(FtWalkTest, FileSwappedAfterItsStatusIsNotRead) {
    struct Case {
        bool asLink;
        bool tolerate;
    } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "link " << c.asLink << " tolerate " << c.tolerate);
        TearDown();
        SetUp();
        t->tolerateChanges = c.tolerate;
        std::string secret = root + "/secret";
        std::ofstream(secret) << "root:hash:secret";
        std::string p = write("f", "harmless text");
        // The status is taken first and the name is given to something else after it, so copyFile
        // works with a status that no longer fits what the path leads to.
        struct stat st = lstatOf(p);
        ASSERT_EQ(unlink(p.c_str()), 0);
        if (c.asLink)
            ASSERT_EQ(symlink(secret.c_str(), p.c_str()), 0);
        else
            ASSERT_EQ(rename(secret.c_str(), p.c_str()), 0);
        t->copyFile(session.get(), ft.get(), fs, p.c_str(), "f", &st, 0);

        Decoded d = sent();
        // The record has already gone out when the swap is noticed, in both modes. A copy that
        // fails sends nothing more; a tolerated one has to complete the entry so that the stream
        // stays readable, and does so with an empty zlib stream and an empty frame.
        readRecord(d);
        std::string tr = transcript();
        EXPECT_NE(tr.find("Warning: f\n    File changed while being transferred.\n"),
                  std::string::npos)
            << tr;
        if (!c.tolerate) {
            EXPECT_TRUE(session->isFailed());
            EXPECT_STREQ(session->message, "File changed during copy: f");
            EXPECT_TRUE(d.atEnd());
        } else {
            EXPECT_FALSE(session->isFailed()) << session->message;
            EXPECT_EQ(d.zstream(), "");  // nothing of the other file
            EXPECT_EQ(d.bytes(), "");    // and the stream is marked short
            EXPECT_TRUE(d.atEnd());
        }
        // Stricter than looking at the output: not one byte of the other file may be read, even if
        // it would have been thrown away.
        EXPECT_EQ(session->bytesRead, 0);
    }
}

TEST_F(FtWalkTest, SourceThatIsALinkToAFileIsSentThroughIt) {
    std::string real = root + "/real.txt";
    std::ofstream(real) << "through the link";
    std::string link = root + "/current";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    // The null name marks the source itself. For it the link is resolved and the record has the
    // mode of a regular file with its data behind it, unlike a link met inside the tree, which
    // goes as a link.
    t->copyPart(session.get(), ft.get(), fs, link.c_str(), nullptr);
    ASSERT_FALSE(session->isFailed()) << session->message;
    Decoded d = sent();
    Record r = readRecord(d);
    EXPECT_FALSE(r.name.has_value());
    EXPECT_TRUE(S_ISREG(r.mode));
    EXPECT_EQ(d.zstream(), "through the link");
    EXPECT_NE(transcript().find(" current\n"), std::string::npos);  // its short name
}

TEST_F(FtWalkTest, FifoGoesAsAnEmptyStreamWithoutBeingRead) {
    std::string p = src + "/pipe";
    ASSERT_EQ(mkfifo(p.c_str(), 0640), 0);
    // Bytes wait in the FIFO: a walk that read it would send them (or block).
    int fd = open(p.c_str(), O_RDWR | O_NONBLOCK);
    // One descriptor opened for both reading and writing keeps the FIFO alive with its 5 bytes,
    // and O_NONBLOCK keeps the final read from hanging if the walk had drained them.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    t->copyPart(session.get(), ft.get(), fs, src.c_str(), nullptr);
    EXPECT_FALSE(session->isFailed()) << session->message;

    Decoded d = sent();
    std::vector<Sent> all = readWalk(d);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(S_ISFIFO(all[1].r.mode));
    EXPECT_EQ(all[1].data, "");
    char buf[16] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    close(fd);
}

TEST_F(FtWalkTest, FifoAnnouncedForSyncGivesUpAtOnceAndGoesInFull) {
    std::string p = src + "/pipe";
    ASSERT_EQ(mkfifo(p.c_str(), 0640), 0);
    t->algorithm = 1;  // not modified-only: the entry goes as FT_RECV_PART with it
    EXPECT_EQ(copyOne("pipe", 1), 0);
    Decoded d = sent();
    // The expected order is the first record, FT_SYNC_END in place of block data, a second record
    // for the same entry and then an empty stream.
    Record first = readRecord(d);
    EXPECT_EQ(first.code, FT_RECV_PART);
    EXPECT_EQ(d.cmd(), FT_SYNC_END);
    Record again = readRecord(d);
    EXPECT_EQ(again.code, FT_RECV_PART);
    EXPECT_EQ(d.zstream(), "");
    EXPECT_TRUE(d.atEnd());
}

TEST_F(FtWalkTest, LinkTable) {
    ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
    write("sub/file", "x");
    std::ofstream(root + "/outside") << "o";
    struct Case {
        const char* link;
        // The text stored in the link. A leading @ stands for the source directory, whose path is
        // known only after SetUp(), so @/sub/file becomes the source path followed by /sub/file.
        std::string target;
        bool copyLinks, outOfTree, otherFs;
        // What the wire says, which is not the same as being copied: loop1 is announced as
        // followed with its target, but only draws a warning and is not counted.
        bool followed;
        const char* note;  // the transcript line's ending, null for none
    } cases[] = {
        {"rel", "sub/file", true, true, true, true, "    -> sub/file\n"},
        {"abs", "@/sub/file", true, true, true, true, "\n"},  // @: the source
        {"plain", "../outside", true, false, false, true, "    -> ../outside\n"},
        {"out", "../outside", true, true, false, false, "(Ignored -- Out of tree)\n"},
        // A sibling whose name begins with the source's is still out of it.
        {"sibling", "../srcx/file", true, true, false, false, "(Ignored -- Out of tree)\n"},
        {"outfs", "../outside", true, false, true, true, "    -> ../outside\n"},
        {"proc", "/proc", true, false, true, false, "(Ignored -- Out of file system)\n"},
        {"loop1", "loop2", true, true, false, true, "(Warning: link creates a loop)\n"},
        {"dangling", "nowhere", true, true, false, false, nullptr},
        {"off", "sub/file", false, true, true, false, nullptr},
    };
    ASSERT_EQ(symlink("loop1", (src + "/loop2").c_str()), 0);
    struct stat procSt, tmpSt;
    ASSERT_EQ(stat("/proc", &procSt), 0);
    ASSERT_EQ(stat(src.c_str(), &tmpSt), 0);
    // The proc case depends on this: its link has to lead to another device than the source for
    // the file system limit to apply.
    ASSERT_NE(procSt.st_dev, tmpSt.st_dev) << "/proc should be another file system";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        TearDown();
        SetUp();
        ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
        write("sub/file", "x");
        std::ofstream(root + "/outside") << "o";
        ASSERT_EQ(mkdir((root + "/srcx").c_str(), 0755), 0);
        std::ofstream(root + "/srcx/file") << "s";
        // loop2 points to loop1, and the loop1 case adds the link back to loop2, which closes the
        // circle.
        ASSERT_EQ(symlink("loop1", (src + "/loop2").c_str()), 0);
        const std::string target = c.target[0] == '@' ? src + c.target.substr(1) : c.target;
        ASSERT_EQ(symlink(target.c_str(), (src + "/" + c.link).c_str()), 0);
        t->copyLinks = c.copyLinks;
        t->ignoreOutOfTreeLinks = c.outOfTree;
        t->ignoreOtherFsLinks = c.otherFs;
        EXPECT_EQ(copyOne(c.link, 0), 0);
        Decoded d = sent();
        Record r = readRecord(d);
        EXPECT_TRUE(S_ISLNK(r.mode));
        EXPECT_EQ(d.boolean(), c.followed);
        // A followed link sends its text as stored, relative or absolute, and not the path it
        // resolves to. A link that is not followed still sends the string, but empty, so the
        // reader finds two values either way.
        EXPECT_EQ(*d.str(), c.followed ? target : "");
        EXPECT_TRUE(d.atEnd());
        EXPECT_FALSE(session->isFailed());
        std::string tr = transcript();
        // A null note asks for more than the absence of a remark: the link may leave no trace in
        // the transcript at all.
        if (c.note == nullptr) {
            EXPECT_EQ(tr, "");
        } else {
            EXPECT_NE(tr.find(" Link                " + std::string(c.link) + "\n    -> " + target),
                      std::string::npos)
                << tr;
            EXPECT_NE(tr.find(c.note), std::string::npos) << tr;
        }
        bool counted = c.followed && std::string(c.link) != "loop1";
        EXPECT_EQ(session->filesCopied, counted ? 1 : 0);
    }
}

// With a chroot every link is resolved inside it, even when no option asks
// for it: a link that climbs out is not followed.
TEST_F(FtWalkTest, LinksAreResolvedInsideTheChroot) {
    std::string jail = root + "/jail";
    ASSERT_EQ(mkdir(jail.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((jail + "/src").c_str(), 0755), 0);
    std::ofstream(jail + "/src/f") << "in";
    // Climbs more levels than the link is deep inside the jail, so resolving it against the real
    // root would reach a file of the host.
    ASSERT_EQ(symlink("../../../../../../etc/passwd", (jail + "/src/escape").c_str()), 0);
    ASSERT_EQ(symlink("/src/f", (jail + "/src/absolute").c_str()), 0);
    ASSERT_EQ(symlink("f", (jail + "/src/relative").c_str()), 0);

    std::unique_ptr<UnixVfs> jfs(new UnixVfs);
    jfs->chroot(jail.c_str());
    // The string is malloc memory, so the old one is freed before strdup replaces it. The new
    // source is named as seen from inside the jail, without the jail's own path.
    free(t->source);
    t->source = strdup("/src");
    t->copyLinks = true;
    char buf[4096];
    const char* top = jfs->adjustForChroot(buf, sizeof buf, "/src");
    ASSERT_NE(top, nullptr);
    t->copyPart(session.get(), ft.get(), jfs.get(), top, nullptr);
    ASSERT_FALSE(session->isFailed()) << session->message;

    Decoded d = sent();
    std::map<std::string, Sent> byName;
    for (Sent& s : readWalk(d))
        if (s.r.name) byName[*s.r.name] = s;
    // The names are f, escape, absolute and relative; the source has none and was left out of the
    // map.
    ASSERT_EQ(byName.size(), 4u);
    EXPECT_FALSE(byName["escape"].followed);
    EXPECT_EQ(byName["escape"].target, "");
    EXPECT_TRUE(byName["absolute"].followed);
    // The target keeps the form it has inside the jail, with no trace of the jail's real path.
    EXPECT_EQ(byName["absolute"].target, "/src/f");
    EXPECT_TRUE(byName["relative"].followed);
    EXPECT_EQ(byName["f"].data, "in");
}

TEST_F(FtWalkTest, ExcludedEntriesAreNotSentAndLeaveTheTotal) {
    write("keep.c", "k");
    write("drop.o", "12345");
    ASSERT_EQ(mkdir((src + "/build").c_str(), 0755), 0);
    write("build/inner.c", "i");
    // The filters form a linked list with f1 as its head. Patterns are strdup copies, so that they
    // can be freed like the other strings of the transaction.
    auto* f1 = new FtTransaction::FilterEntry;
    f1->kind = FtTransaction::FilterEntry::kExclude;
    f1->pattern = strdup(".*[.]o");
    auto* f2 = new FtTransaction::FilterEntry;
    f2->kind = FtTransaction::FilterEntry::kExclude;
    f2->pattern = strdup("build/");
    f1->next = f2;
    t->filters = f1;
    ft->totalSize = 100;
    t->copyPart(session.get(), ft.get(), fs, src.c_str(), nullptr);
    Decoded d = sent();
    std::vector<Sent> all = readWalk(d);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].r.name, "keep.c");
    // Only the 5 bytes of drop.o leave the total, 100 - 5 = 95. The excluded directory takes
    // nothing off, and since the walk does not enter it, inner.c is neither subtracted nor
    // mentioned.
    EXPECT_EQ(ft->totalSize, 95);
    std::string tr = transcript();
    EXPECT_NE(tr.find("Excluded by filter...                 drop.o\n"), std::string::npos) << tr;
    EXPECT_NE(tr.find("Excluded by filter...                 build\n"), std::string::npos) << tr;
    EXPECT_EQ(tr.find("inner"), std::string::npos) << tr;
}

TEST_F(FtWalkTest, VanishedEntryAndOverlongPath) {
    // Removed between the listing and its status: a warning when tolerated.
    std::string gone = src + "/gone";
    t->tolerateChanges = true;
    t->copyPart(session.get(), ft.get(), fs, gone.c_str(), "gone");
    EXPECT_FALSE(session->isFailed());
    EXPECT_NE(transcript().find("Warning: " + gone + "\n    Removed during copy.\n"),
              std::string::npos);
    t->tolerateChanges = false;
    t->copyPart(session.get(), ft.get(), fs, gone.c_str(), "gone");
    EXPECT_TRUE(session->isFailed());
    // 2 is ENOENT on Linux. Only the number is compared in the detail, since the text after it
    // comes from the system.
    EXPECT_EQ(std::string(session->message), "Unable to stat: " + gone + " [2]");
    EXPECT_EQ(std::string(session->detail).substr(0, 4), "(2) ");

    // A tree deeper than a path can name: the entry fails, nothing is cut.
    TearDown();
    SetUp();
    // The tree is built step by step from directory descriptors, because a path this long could
    // not be given to mkdir in one piece. Each level closes its parent, so one descriptor is open
    // between steps.
    int dfd = open(src.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    std::string part(200, 'd');
    size_t length = src.size();
    // Each level adds 201 characters, the slash and 200 letters. The loop ends above 4296, which
    // is at least one whole level past the 4095 characters a path may have.
    while (length <= 4095 + 201) {
        ASSERT_EQ(mkdirat(dfd, part.c_str(), 0755), 0);
        int next = openat(dfd, part.c_str(), O_RDONLY | O_DIRECTORY);
        close(dfd);
        ASSERT_GE(next, 0);
        dfd = next;
        length += 201;
    }
    close(dfd);
    t->copyPart(session.get(), ft.get(), fs, src.c_str(), nullptr);
    EXPECT_TRUE(session->isFailed());
    std::string msg = session->message;
    EXPECT_EQ(msg.substr(0, 16), "Unable to stat: ");
    EXPECT_GT(msg.size(), 4095u - 100);  // the whole path, not a cut one
    // 36 is ENAMETOOLONG on Linux.
    EXPECT_EQ(std::string(session->detail), "(36) File name too long");
}

TEST_F(FtWalkTest, CancelStopsTheWalkAndTheFileBeingCopied) {
    write("a", "a");
    // The flag stays set for the rest of the test. A walk that starts cancelled sends nothing and
    // is not a failure, whereas a file already begun is one, because the receiver has its record
    // but not all its data.
    ft->canceled = true;
    t->copyPart(session.get(), ft.get(), fs, src.c_str(), nullptr);
    EXPECT_EQ(out->bytes(), "");
    EXPECT_FALSE(session->isFailed());

    // Cancelled while a file is read: it stops after the block in hand.
    write("big", std::string(100000, 'b'));
    EXPECT_EQ(copyOne("big", 0), 0);
    EXPECT_TRUE(session->isFailed());
    EXPECT_STREQ(session->message, "File not copied due to cancel: big");
    // One block of 32768 out of 100000 bytes.
    EXPECT_EQ(session->bytesRead, 32768);
    EXPECT_EQ(session->filesCopied, 0);
    EXPECT_NE(transcript().find("Error: big\n    File was not copied due to cancel\n"),
              std::string::npos);
}

// --- modified-only

class FtModifiedOnlyTest : public WalkFixture {
  protected:
    // Cases call SetUp() again for a fresh state, and this override turns modifiedOnly back on
    // each time; a case that wants a full copy has to switch it off afterwards.
    void SetUp() override {
        WalkFixture::SetUp();
        t->modifiedOnly = true;
    }
    // Adds an entry to the session's index as if the destination had reported it, with type 2 for
    // a regular file and 5 for a link. The hash is made from the same name before the entry is
    // appended. The entry is not freed here; the returned pointer lets a test look at it again
    // after the copy.
    _IndexEntry* indexed(const char* name, int type, long long mtime, long long size,
                         const char* digest = nullptr) {
        auto* e = new _IndexEntry;
        e->hash = makeHash(name);
        e->name = strdup(name);
        e->type = type;
        e->mtime = mtime;
        e->size = size;
        e->digest = digest ? strdup(digest) : nullptr;
        session->appendIndexEntry(e);
        return e;
    }
    long long mtimeOf(const std::string& p) {
        struct stat st = lstatOf(p);
        // Goes through the same conversion as the program's own file times, so that the result can
        // be compared with a record or an index entry; the differences in the tables are in
        // milliseconds.
        return s_fixFileTime(&st.st_mtim);
    }
};

TEST_F(FtModifiedOnlyTest, IndexDecidesWhatIsSent) {
    const char* kContent = "0123456789";
    const char* kDigest = "781e5e245d69b566979b86e28d23f2c7";  // of kContent
    struct Case {
        const char* what;
        // Added to the file's own time to make the index time, so a negative value is an older
        // copy at the destination. A difference of up to 1000 either way counts as equal, and 1001
        // causes a copy.
        long long timeDiff;
        long long sizeDiff;
        bool md5Index;
        const char* digest;
        bool sent;
    } cases[] = {
        {"same", 0, 0, false, nullptr, false},
        {"1000 ms older", -1000, 0, false, nullptr, false},
        {"1000 ms newer", 1000, 0, false, nullptr, false},
        {"1001 ms older", -1001, 0, false, nullptr, true},
        {"1001 ms newer", 1001, 0, false, nullptr, true},
        {"size", 0, 1, false, nullptr, true},
        {"same digest", 0, 0, true, kDigest, false},
        {"other digest", 0, 0, true, "00000000000000000000000000000000", true},
        {"digest not asked", 0, 0, false, "00000000000000000000000000000000", false},
        {"empty digest", 0, 0, true, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        t->md5Index = c.md5Index;
        std::string p = write("f", kContent);
        // The content is 10 bytes long, so the size case puts 11 in the index and must find 10
        // there after the copy.
        _IndexEntry* e = indexed("f", 2, mtimeOf(p) + c.timeDiff, 10 + c.sizeDiff, c.digest);
        ft->totalSize = 1000;
        EXPECT_EQ(copyOne("f", 0), 0);
        EXPECT_TRUE(e->seen);
        Decoded d = sent();
        std::string tr = transcript();
        if (!c.sent) {
            EXPECT_TRUE(d.atEnd());
            EXPECT_NE(tr.find("Not modified...                       f\n"), std::string::npos);
            // A skipped file is taken off the total as well, 1000 - 10 = 990, so that progress can
            // still reach its end.
            EXPECT_EQ(ft->totalSize, 990);
            EXPECT_EQ(session->filesSkipped, 1);
            continue;
        }
        Record r = readRecord(d);
        EXPECT_EQ(r.code, FT_RECV_PART2);
        EXPECT_EQ(r.mtime, mtimeOf(p));
        EXPECT_EQ(d.zstream(), kContent);
        EXPECT_EQ(e->size, 10);  // the index takes what was sent
        EXPECT_EQ(e->mtime, mtimeOf(p));
        // The two digests are logged when they were compared and differ. In the case that does not
        // ask for them, the wrong digest is ignored and the file is skipped.
        if (c.digest != nullptr && c.md5Index) {
            EXPECT_NE(tr.find(std::string("    f: local: ") + kDigest + ", remote: " + c.digest),
                      std::string::npos)
                << tr;
        }
    }
}

TEST_F(FtModifiedOnlyTest, EntryCodeFollowsIndexAndAlgorithm) {
    struct Case {
        const char* what;
        bool modifiedOnly;
        bool inIndex;
        int algorithm;
        int code;
        bool blocks;  // a block synchronisation: given up, then the whole file
    } cases[] = {
        {"full copy", false, false, 0, FT_RECV_PART, false},
        {"full copy, sync", false, false, 2, FT_RECV_PART, true},
        {"missing from index", true, false, 2, FT_RECV_PART2, false},
        {"changed, no algorithm", true, true, 0, FT_RECV_PART2, false},
        {"changed, algorithm -1", true, true, -1, FT_RECV_PART2, false},
        {"changed, blocks", true, true, 2, FT_RECV_PART3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        t->modifiedOnly = c.modifiedOnly;
        std::string p = write("f", "content");
        // The size of 7 matches the text, so it is the time, 5000 ms behind, that makes the file
        // count as changed.
        if (c.inIndex) indexed("f", 2, mtimeOf(p) - 5000, 7);
        EXPECT_EQ(copyOne("f", c.algorithm), 0);
        Decoded d = sent();
        Record r = readRecord(d);
        EXPECT_EQ(r.code, c.code);
        // The other codes are not checked for an algorithm; FT_RECV_PART3 has to name the one that
        // was asked for.
        if (c.code == FT_RECV_PART3) {
            EXPECT_EQ(r.algorithm, c.algorithm);
        }
        if (c.blocks) {
            // Giving up ends the synchronisation and starts the entry anew. The second record no
            // longer announces blocks: it has FT_RECV_PART2 in a modified-only transaction and
            // FT_RECV_PART in a full copy, and the whole file follows. A file missing from the
            // index skips this detour even with algorithm 2.
            EXPECT_EQ(d.cmd(), FT_SYNC_END);
            Record again = readRecord(d);
            EXPECT_EQ(again.code, c.modifiedOnly ? FT_RECV_PART2 : FT_RECV_PART);
        }
        EXPECT_EQ(d.zstream(), "content");
        EXPECT_TRUE(d.atEnd());
    }

    // The source directory itself goes as FT_RECV_PART without a lookup.
    TearDown();
    SetUp();
    t->copyPart(session.get(), ft.get(), fs, src.c_str(), nullptr);
    Decoded d = sent();
    EXPECT_EQ(readRecord(d).code, FT_RECV_PART);
}

TEST_F(FtModifiedOnlyTest, NewEntriesJoinTheIndexAndLinksCompareTargets) {
    t->indexName = strdup("idx");
    t->copyLinks = true;
    write("new.txt", "n");
    ASSERT_EQ(symlink("new.txt", (src + "/same").c_str()), 0);
    ASSERT_EQ(symlink("new.txt", (src + "/moved").c_str()), 0);
    // Time and size are 0 and cannot match the real link, so the skip below shows that the target
    // alone decides for links.
    _IndexEntry* same = indexed("same", 5, 0, 0);
    same->target = strdup("new.txt");
    _IndexEntry* moved = indexed("moved", 5, 0, 0);
    moved->target = strdup("old.txt");

    EXPECT_EQ(copyOne("same", 0), 0);
    EXPECT_EQ(session->filesSkipped, 1);
    EXPECT_EQ(out->bytes(), "");  // unchanged link: nothing sent
    EXPECT_EQ(copyOne("moved", 0), 0);
    EXPECT_EQ(copyOne("new.txt", 0), 0);
    _IndexEntry* added = session->findIndexEntry("new.txt");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->type, 2);
    EXPECT_TRUE(added->seen);
    EXPECT_EQ(added->size, 1);
    EXPECT_EQ(added->mtime, mtimeOf(src + "/new.txt"));

    // The skipped link left no bytes, so the first record in the output is that of moved, followed
    // by its two link values and then new.txt.
    Decoded d = sent();
    Record r = readRecord(d);
    EXPECT_EQ(r.name, "moved");
    EXPECT_TRUE(d.boolean());
    EXPECT_EQ(d.str(), "new.txt");
    r = readRecord(d);
    EXPECT_EQ(r.name, "new.txt");
    EXPECT_EQ(r.code, FT_RECV_PART2);
}

TEST_F(FtModifiedOnlyTest, ValidationRegistersEveryRegularFileLookedUp) {
    t->validate = true;
    std::string a = write("a", "a");
    write("b", "b");
    // The time and the size of 1 both match, so a is skipped as not modified.
    indexed("a", 2, mtimeOf(a), 1);  // unchanged: still registered
    EXPECT_EQ(copyOne("a", 0), 0);
    EXPECT_EQ(copyOne("b", 0), 0);
    // An append that gives up (the destination's copy is newer) sends the
    // file again in full: it is still registered once.
    std::string c = write("c", "c");
    indexed("c", 2, mtimeOf(c) + 5000, 1);
    EXPECT_EQ(copyOne("c", 1), 0);
    std::vector<std::string> names;
    // The list is compared whole and in order, so a second registration of c would fail the test
    // just as a missing one would.
    for (auto* r = t->retries; r != nullptr; r = r->next) names.push_back(r->name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
