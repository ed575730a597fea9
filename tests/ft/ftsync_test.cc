// Synchronisation of changed files: the append exchange with the receiver's
// digest (answered through the session's reader thread), giving up on gross
// changes, missing or late digests, and the block exchange's opening.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "ft/blocksum.h"
#include "ft/ftcopyutil.h"
#include "runtime/perf.h"
#include "runtime/sysutil.h"
#include "tests/ft/ftwalk_fixture.h"

using namespace ftwalktest;

namespace {

std::string md5Hex(const std::string& bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
    char text[33];
    md5_digestToString(d, text);
    return text;
}

std::string contentOf(size_t n, char salt) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(salt + (i * 13) % 91);
    return s;
}

std::string findMd5Bytes(int length) {
    return encode([&](StreamMessage& m) {
        m.writeCmd(FT_SYNC_FIND_MD5);
        m.writeInt64(0);
        m.writeInt32(length);
    });
}

// A null digest writes the null string.
std::string replyBytes(int status, const char* digest) {
    return encode([&](StreamMessage& m) {
        m.writeInt32(FT_SYNC_FIND_MD5_REPLY);
        m.writeInt32(status);
        m.writeString(digest);
    });
}

// The session's reader runs over a stream the test feeds; a helper thread
// answers FT_SYNC_FIND_MD5 requests once they are out.
class FtSyncTest : public WalkFixture {
  protected:
    void SetUp() override {
        WalkFixture::SetUp();
        // The digest wait (90 s) becomes 18 s: long enough for an answer on a
        // loaded machine; the test that lets it run out shortens it.
        setDirTimeScale(0.2);
        // In protocol 1 the end of the fed stream after FT_QUIT ends the
        // reader quietly.
        session->protocol = 1;
        session->quitStarted = true;
        session->in = &feed;
        reader = std::make_unique<FtSessionReadThread>(session.get());
        reader->start();
    }
    void TearDown() override {
        if (answerer.joinable()) answerer.join();
        feed.close();
        reader->join();
        reader.reset();
        WalkFixture::TearDown();
    }
    // Answers the `nth` request (counting from 1) once it has been flushed.
    void answerWhenAsked(int length, int status, std::optional<std::string> digest, int nth = 1) {
        answerer = std::thread([this, length, status, digest, nth] {
            std::string needle = findMd5Bytes(length);
            for (int i = 1; i <= 100; i++) {
                std::string all = out->flushedBytes();
                size_t count = 0;
                for (size_t at = all.find(needle); at != std::string::npos;
                     at = all.find(needle, at + 1))
                    count++;
                if (count >= size_t(nth)) break;
                out->waitFor(needle, 100);
            }
            feed.push(replyBytes(status, digest ? digest->c_str() : nullptr));
        });
    }
    int alg1(const std::string& rel, long long indexSize, long long indexTime) {
        std::string p = src + "/" + rel;
        struct stat st = lstatOf(p);
        return t->syncFileAlg1(session.get(), ft.get(), fs, p.c_str(), rel.c_str(), rel.c_str(),
                               &st, 1, indexSize, indexTime);
    }
    long long mtimeOf(const std::string& rel) {
        struct stat st = lstatOf(src + "/" + rel);
        return s_fixFileTime(&st.st_mtim);
    }

    FeedStream feed;
    std::unique_ptr<FtSessionReadThread> reader;
    std::thread answerer;
};

TEST_F(FtSyncTest, AppendSendsOnlyTheBytesBeyondTheDestinationsCopy) {
    std::string content = contentOf(10000, 'a');
    write("log", content);
    ft->totalSize = 10000;
    answerWhenAsked(4096, 0, md5Hex(content.substr(0, 4096)));
    EXPECT_EQ(alg1("log", 8000, mtimeOf("log") - 60000), 0);
    ASSERT_FALSE(session->isFailed()) << session->message;

    Decoded d = sent();
    EXPECT_EQ(d.cmd(), FT_SYNC_FIND_MD5);
    EXPECT_EQ(d.i64(), 0);
    EXPECT_EQ(d.i32(), 4096);
    EXPECT_EQ(d.cmd(), FT_SYNC_WRITE);
    EXPECT_EQ(d.i64(), 8000);
    EXPECT_EQ(d.i64(), 2000);
    EXPECT_EQ(d.zstream(), content.substr(8000));
    EXPECT_EQ(d.cmd(), FT_SYNC_END);
    EXPECT_TRUE(d.atEnd());
    EXPECT_EQ(session->filesCopied, 1);
    EXPECT_EQ(ft->totalSize, 2000);
    EXPECT_EQ(session->bytesRead, 2000);
    EXPECT_NE(transcript().find("              10,000 log\n"), std::string::npos);
}

TEST_F(FtSyncTest, SameSizeIsSynchronisedByTheDigestAlone) {
    std::string content = contentOf(5000, 'b');
    write("f", content);
    answerWhenAsked(4096, 0, md5Hex(content.substr(0, 4096)));
    EXPECT_EQ(alg1("f", 5000, mtimeOf("f") - 2000), 0);
    Decoded d = sent();
    EXPECT_EQ(d.cmd(), FT_SYNC_FIND_MD5);
    d.i64();
    d.i32();
    EXPECT_EQ(d.cmd(), FT_SYNC_END);
    EXPECT_TRUE(d.atEnd());
    EXPECT_EQ(session->filesCopied, 1);
}

TEST_F(FtSyncTest, SmallFileAsksForTheDigestOfItsWholeLength) {
    std::string content = contentOf(150, 'c');
    write("f", content);
    answerWhenAsked(150, 0, md5Hex(content));
    EXPECT_EQ(alg1("f", 100, 0), 0);
    Decoded d = sent();
    EXPECT_EQ(d.cmd(), FT_SYNC_FIND_MD5);
    EXPECT_EQ(d.i64(), 0);
    EXPECT_EQ(d.i32(), 150);
    EXPECT_EQ(d.cmd(), FT_SYNC_WRITE);
    EXPECT_EQ(d.i64(), 100);
    EXPECT_EQ(d.i64(), 50);
    EXPECT_EQ(d.zstream(), content.substr(100));
    EXPECT_EQ(d.cmd(), FT_SYNC_END);
}

TEST_F(FtSyncTest, MissingOrDifferentDigestGivesUp) {
    struct Case {
        int status;
        const char* digest;
    } cases[] = {{0, "00000000000000000000000000000000"}, {1, nullptr}, {0, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        TearDown();
        SetUp();
        write("f", contentOf(6000, 'd'));
        answerWhenAsked(4096, c.status,
                        c.digest ? std::optional<std::string>(c.digest) : std::nullopt);
        EXPECT_EQ(alg1("f", 3000, 0), -2);
        Decoded d = sent();
        EXPECT_EQ(d.cmd(), FT_SYNC_FIND_MD5);
        d.i64();
        d.i32();
        EXPECT_EQ(d.cmd(), FT_SYNC_END);
        EXPECT_TRUE(d.atEnd());
        EXPECT_EQ(session->filesCopied, 0);
        EXPECT_FALSE(session->isFailed());
    }
}

TEST_F(FtSyncTest, GrossChangeEndsTheSyncAtOnce) {
    struct Case {
        long long indexSize;
        long long newerBy;  // ms the destination's copy is newer
    } cases[] = {{500, 1001}, {1001, 0}, {500, 5000}, {1001, -60000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.indexSize << " " << c.newerBy);
        TearDown();
        SetUp();
        std::string p = write("f", contentOf(1000, 'e'));
        long long indexTime = mtimeOf("f") + c.newerBy;
        EXPECT_EQ(alg1("f", c.indexSize, indexTime), -2);
        struct stat st = lstatOf(p);
        EXPECT_EQ(t->syncFileAlg2(session.get(), ft.get(), fs, p.c_str(), "f", "f", &st, 2,
                                  c.indexSize, indexTime),
                  -2);
        Decoded d = sent();
        EXPECT_EQ(d.cmd(), FT_SYNC_END);
        EXPECT_EQ(d.cmd(), FT_SYNC_END);
        EXPECT_TRUE(d.atEnd());
    }
}

// Through the walk: a copy that gave up is followed by the whole file.
TEST_F(FtSyncTest, GivingUpSendsTheCompleteEntryAfterwards) {
    t->modifiedOnly = true;
    std::string content = contentOf(3000, 'f');
    std::string p = write("f", content);
    auto* e = new _IndexEntry;
    e->hash = makeHash("f");
    e->name = strdup("f");
    e->type = 2;
    e->size = 1000;
    e->mtime = mtimeOf("f") + 1001;  // the destination's copy is newer
    session->appendIndexEntry(e);
    struct stat st = lstatOf(p);
    EXPECT_EQ(t->copyFile(session.get(), ft.get(), fs, p.c_str(), "f", &st, 1), 0);
    Decoded d = sent();
    Record first = readRecord(d);
    EXPECT_EQ(first.code, FT_RECV_PART3);
    EXPECT_EQ(first.algorithm, 1);
    EXPECT_EQ(d.cmd(), FT_SYNC_END);
    Record again = readRecord(d);
    EXPECT_EQ(again.code, FT_RECV_PART2);
    EXPECT_EQ(d.zstream(), content);
    EXPECT_TRUE(d.atEnd());
    EXPECT_EQ(session->filesCopied, 1);
}

TEST_F(FtSyncTest, OpenFailureFailsTheTransferAndEndsTheEntry) {
    std::string p = write("f", "x");
    struct stat st = lstatOf(p);
    ASSERT_EQ(unlink(p.c_str()), 0);
    EXPECT_EQ(t->syncFileAlg1(session.get(), ft.get(), fs, p.c_str(), "f", "f", &st, 1, 0, 0), 0);
    EXPECT_TRUE(session->isFailed());
    EXPECT_EQ(std::string(session->message), "Unable to open file: " + p);
    ASSERT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(listener.calls[0].message, "Unable to open file: " + p);
    EXPECT_NE(transcript().find("Error: f\n    Unable to open file\n"), std::string::npos);
    Decoded d = sent();
    EXPECT_EQ(d.cmd(), FT_SYNC_END);
    EXPECT_TRUE(d.atEnd());
}

// A reply that comes after its request was given up belongs to nobody: were
// it held, the next file would take it for its own answer and append to a
// prefix nobody checked.
TEST_F(FtSyncTest, LateDigestReplyIsNotTakenForTheNextFile) {
    std::string shared = contentOf(4096, 'g');
    write("a", shared + "tail of a");
    write("b", shared + "tail of b, longer");
    // No answer: the (scaled) 90 s wait runs out.
    setDirTimeScale(0.01);
    EXPECT_EQ(alg1("a", 4100, 0), -2);
    setDirTimeScale(0.2);
    session->md5Block.lock();
    EXPECT_EQ(session->md5Abandoned, 1);
    session->md5Block.unlock();

    // The late answer would match b's prefix too; b's own answer says no.
    feed.push(replyBytes(0, md5Hex(shared).c_str()));
    answerWhenAsked(4096, 1, "", 2);
    EXPECT_EQ(alg1("b", 4100, 0), -2);

    Decoded d = sent();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(d.cmd(), FT_SYNC_FIND_MD5);
        d.i64();
        d.i32();
        EXPECT_EQ(d.cmd(), FT_SYNC_END);  // never an FT_SYNC_WRITE
    }
    EXPECT_TRUE(d.atEnd());
    session->md5Block.lock();
    EXPECT_EQ(session->md5Abandoned, 0);
    EXPECT_FALSE(session->md5ReplyReady);
    session->md5Block.unlock();
}

// The reply to a request whose local digest could not be computed may come
// before the sender gives up on it; held, it would answer the next file.
TEST_F(FtSyncTest, ReplyHeldBeforeALocalDigestFailureIsNotTakenForTheNextFile) {
    std::string shared = contentOf(4096, 'h');
    write("b", shared + "tail of b");
    // Reading a folder fails, so its digest cannot be computed; its answer
    // (matching b's prefix) is already held when the sender learns that.
    ASSERT_EQ(mkdir((src + "/d").c_str(), 0755), 0);
    feed.push(replyBytes(0, md5Hex(shared).c_str()));
    bool held = false;
    for (int i = 0; i < 1000 && !held; i++) {
        session->md5Block.lock();
        held = session->md5ReplyReady;
        session->md5Block.unlock();
        if (!held) usleep(10000);
    }
    ASSERT_TRUE(held);
    struct stat dst = lstatOf(src + "/d");
    dst.st_size = 4096;
    EXPECT_EQ(t->syncFileAlg1(session.get(), ft.get(), fs, (src + "/d").c_str(), "d", "d", &dst,
                              1, 100, 0),
              -2);

    answerWhenAsked(4096, 1, "", 2);
    EXPECT_EQ(alg1("b", 4100, 0), -2);
    Decoded d = sent();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(d.cmd(), FT_SYNC_FIND_MD5);
        d.i64();
        d.i32();
        EXPECT_EQ(d.cmd(), FT_SYNC_END);  // never an FT_SYNC_WRITE
    }
    EXPECT_TRUE(d.atEnd());
}

// A stream that ends while the sender waits for the digest ends the wait:
// the unscaled 90 s (here 900 s) are not sat out.
TEST_F(FtSyncTest, DigestWaitEndsWithTheStream) {
    write("f", contentOf(5000, 'i'));
    setDirTimeScale(10);
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread sender([&] { result.set_value(alg1("f", 4000, 0)); });
    ASSERT_TRUE(out->waitFor(findMd5Bytes(4096)));
    feed.close();
    bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the digest wait outlasted the reader";
    if (!ended) session->fail("test gives up");  // the wait also ends on failure
    sender.join();
    EXPECT_EQ(done.get(), -2);
    Decoded d = sent();
    EXPECT_EQ(d.cmd(), FT_SYNC_FIND_MD5);
    d.i64();
    d.i32();
    EXPECT_EQ(d.cmd(), FT_SYNC_END);
    EXPECT_TRUE(d.atEnd());
}

TEST(FtBlockSizeTest, SquareRootRoundedWithinItsBounds) {
    struct Case {
        long long size;
        int blockSize;
    } cases[] = {
        {0, 1024},       {100, 1024},           {1050624, 1024},     {1050625, 1088},
        {2000000, 1472}, {10000000000, 100032}, {1LL << 36, 262144}, {1LL << 40, 262144},
    };
    for (const Case& c : cases) EXPECT_EQ(ftBlockSize(c.size), c.blockSize) << c.size;
}

// Nothing here carries a block exchange past its opening request, so the
// synchronisation gives up before it and the whole file follows: a receiver
// never keeps a stale copy that was reported as copied.
TEST_F(FtSyncTest, BlockSynchronisationFallsBackToTheWholeFile) {
    std::string p = write("f", contentOf(5000, 'b'));
    struct stat st = lstatOf(p);
    EXPECT_EQ(t->syncFileAlg2(session.get(), ft.get(), fs, p.c_str(), "f", "f", &st, 2, 4000,
                              s_fixFileTime(&st.st_mtim) - 60000),
              -2);
    EXPECT_FALSE(session->isFailed()) << session->message;
    EXPECT_EQ(session->filesCopied, 0);
    Decoded d = sent();
    EXPECT_EQ(d.cmd(), FT_SYNC_END);
    EXPECT_TRUE(d.atEnd());
}

}  // namespace
