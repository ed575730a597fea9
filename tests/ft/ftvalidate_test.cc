// Validation rounds: a receiver stand-in answers each FT_GET_MD5_SUMS by
// filing the digests it is told to into the retry entries, as the reader
// does; the rounds, re-sends, pauses and the final failure are checked on the
// transcript, the bytes sent and the list.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dir/timescale.h"
#include "ft/ftprotocol.h"
#include "ft/ftrecords.h"
#include "ft/ftsession.h"
#include "runtime/vfs.h"
#include "tests/ft/bytestreams.h"

namespace fs = std::filesystem;
using ftbytes::CaptureStream;
using ftbytes::encode;

namespace {

// What the receiver answers in one round: name to digest (names left out
// are not named in the reply). `fail` answers with a failure instead.
struct Round {
    // Order matters: the names are encoded into one byte string that is searched for as a whole,
    // so a request with the names in another order, or with one name more, does not match.
    std::vector<std::string> expectedNames;  // what the request must list
    // An empty map still completes a round: nothing is filed, but the ready flag is raised all the
    // same.
    std::map<std::string, std::string> digests;
    bool fail = false;
};

// Moves one byte past each hit, so overlapping occurrences count too: "aa" is found twice in
// "aaa".
size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// The closing null string is part of the pattern, so a request for a.txt alone is not found inside
// one for a.txt and b.txt.
std::string request(const std::vector<std::string>& names) {
    return encode([&](StreamMessage& m) {
        m.writeInt32(FT_GET_MD5_SUMS);
        for (const std::string& n : names) m.writeString(n.c_str());
        m.writeString(nullptr);
    });
}

class FtValidateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Scaled waits shrink to a hundredth, so 10 seconds become 0.1; the transcript still names
        // the unscaled figure.
        setDirTimeScale(0.01);
        // Process id and test name keep tests that run at the same time apart; a leftover folder
        // from an earlier process with the same id is cleared first.
        dir = fs::temp_directory_path() /
              ("ftvalidate_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        transcriptPath = (dir / "transcript").string();
        session = std::make_unique<FtSession>(&ft, transcriptPath.c_str());
        session->out = &out;
        t.source = strdup(dir.c_str());
        t.destination = strdup("/dest");
        // Both options start switched on so that the tests can see whether the rounds turn them
        // off.
        t.modifiedOnly = true;
        t.validate = true;
    }
    void TearDown() override {
        // The session holds pointers to ft and out and has its transcript inside dir, so it goes
        // before the folder is removed.
        session.reset();
        setDirTimeScale(1);
        fs::remove_all(dir);
    }

    // A file below the source, registered as the walk would.
    std::string addFile(const std::string& name, const std::string& content) {
        std::string path = (dir / name).string();
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the digest is taken.
        std::ofstream(path, std::ios::binary) << content;
        t.addRetry(path.c_str(), name.c_str(), 0);
        return digestOf(path);
    }
    // Takes the digest through the Vfs, as text of 32 hex digits plus the terminator. The checks
    // are EXPECT because ASSERT cannot be used in a function that returns a value.
    static std::string digestOf(const std::string& path) {
        Vfs* native = getNativeFileSystem();
        VfsFile* f = nullptr;
        char text[33] = {};
        EXPECT_EQ(native->open(path.c_str(), &f, O_RDONLY, 0, false), 0);
        EXPECT_EQ(f->md5sum(1 << 20, text), 0);
        delete f;
        Vfs::dispose(native);
        return text;
    }

    // Runs the rounds against a receiver that answers `rounds` in order;
    // returns how many requests it answered.
    int validateAgainst(const std::vector<Round>& rounds) {
        std::atomic<bool> stop{false};
        // Needs no lock: only the receiver thread writes it, and it is read after the join.
        int answered = 0;
        std::thread receiver([&] {
            // Each search starts behind the previous match. Without this, five identical requests
            // for b.txt would all be satisfied by the first one.
            size_t consumed = 0;
            for (const Round& r : rounds) {
                std::string wanted = request(r.expectedNames);
                size_t at = std::string::npos;
                bool got = out.waitUntil([&](const std::string& bytes) {
                    at = bytes.find(wanted, consumed);
                    return at != std::string::npos || stop.load();
                });
                // When the rounds end first, the wait returns because of stop while at is still
                // npos; the unanswered round is then not counted.
                if (!got || at == std::string::npos) return;
                consumed = at + wanted.size();
                if (r.fail) {
                    // md5SumsReady stays as it is here, so the waiting sender has only the
                    // session's failure to go by.
                    session->failFromPeer("Receiver gave up", nullptr, nullptr, nullptr);
                } else {
                    // The digests are filed before the flag is raised; the other way round, the
                    // sender could compare against entries that are not filled yet.
                    for (const auto& [name, digest] : r.digests)
                        t.addRemoteCksum(strdup(name.c_str()), strdup(digest.c_str()));
                    // Flag and broadcast share the lock, so a waiter cannot check the flag, miss
                    // the broadcast and then sleep.
                    session->replyBlock.lock();
                    session->md5SumsReady = true;
                    session->replyBlock.broadcast();
                    session->replyBlock.unlock();
                }
                answered++;
            }
        });
        t.runValidation(session.get(), &ft, ft.fileSystem);
        // stop must be set before the wake, which makes the predicate look at it again. The join
        // has to come before the return because the thread uses this function's locals.
        stop = true;
        out.wake();
        receiver.join();
        return answered;
    }

    std::string transcript() {
        session->flushTranscript();
        std::ifstream in(transcriptPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    size_t retryCount() const {
        size_t n = 0;
        for (auto* r = t.retries; r != nullptr; r = r->next) n++;
        return n;
    }

    Ft ft;
    // Held by value and not added to ft, so the fixture itself destroys it.
    FtTransaction t;
    fs::path dir;
    std::string transcriptPath;
    CaptureStream out;
    std::unique_ptr<FtSession> session;
};

TEST_F(FtValidateTest, AllMatchingIsOneRound) {
    std::string a = addFile("a.txt", "alpha");
    std::string b = addFile("b.txt", "beta");
    EXPECT_EQ(validateAgainst({{{"a.txt", "b.txt"}, {{"a.txt", a}, {"b.txt", b}}}}), 1);

    EXPECT_FALSE(session->isFailed()) << session->message;
    EXPECT_EQ(t.retries, nullptr);
    EXPECT_EQ(t.retriesLast, nullptr);
    // One request and nothing sent again.
    EXPECT_EQ(out.take(), request({"a.txt", "b.txt"}));
    std::string log = transcript();
    EXPECT_EQ(countOf(log, "\nWaiting 10 seconds before validation...\n"), 1u);
    EXPECT_EQ(countOf(log, "Requesting MD5 sums from remote...\n"), 1u);
    EXPECT_EQ(countOf(log, "Validating files list...\n"), 1u);
    EXPECT_NE(log.find("src: " + a + " dst: " + a + " a.txt (OK)\n"), std::string::npos);
    EXPECT_NE(log.find("src: " + b + " dst: " + b + " b.txt (OK)\n"), std::string::npos);
    // The rest of the transaction sees both options off: no removals, no
    // local index.
    EXPECT_FALSE(t.modifiedOnly);
    EXPECT_FALSE(t.validate);
    EXPECT_EQ(session->validating, nullptr);
}

// The first round settles a.txt, so the later requests list b.txt alone. One answer for both files
// plus four for b.txt make the expected 5; the sixth entry in the list would raise the count if
// another request came.
TEST_F(FtValidateTest, FileNeverNamedIsSentEveryRoundAndFailsAfterFive) {
    std::string a = addFile("a.txt", "alpha");
    addFile("b.txt", "beta");
    std::vector<Round> rounds{{{"a.txt", "b.txt"}, {{"a.txt", a}}}};
    for (int i = 1; i < 5; i++) rounds.push_back({{"b.txt"}, {}});
    rounds.push_back({{"b.txt"}, {}});  // a sixth request must not come
    EXPECT_EQ(validateAgainst(rounds), 5);

    EXPECT_TRUE(session->isFailed());
    EXPECT_STREQ(session->message, "One or more files were changed after 5 retries");
    EXPECT_STREQ(session->detail, "");
    ASSERT_EQ(retryCount(), 1u);
    EXPECT_STREQ(t.retries->name, "b.txt");
    std::string log = transcript();
    EXPECT_EQ(countOf(log, "\nWaiting 10 seconds before validation...\n"), 5u);
    // The two spaces after "dst:" enclose an empty digest: the receiver never named the file.
    EXPECT_EQ(countOf(log, " dst:  b.txt (invalid MD5)\n"), 5u);
    // Each round sent the file again, in full, as a plain entry.
    EXPECT_EQ(session->filesCopied, 5);
    std::string sent = out.take();
    // The record code and the name are enough to recognise a re-sent entry. A digest request does
    // not match, since its command stands in front of the name instead.
    std::string entry = encode([](StreamMessage& m) {
        m.writeInt32(FT_RECV_PART);
        m.writeString("b.txt");
    });
    EXPECT_EQ(countOf(sent, entry), 5u);
}

// Here the first digest is well formed but wrong, not missing. The file is sent again once,
// matches in round two, and the third prepared answer stays unused, hence 2 requests and 1 copy.
TEST_F(FtValidateTest, FileRightInTheSecondRoundEndsWithoutAThirdPause) {
    std::string a = addFile("a.txt", "alpha");
    const std::string wrong(32, '0');
    EXPECT_EQ(validateAgainst({{{"a.txt"}, {{"a.txt", wrong}}},
                               {{"a.txt"}, {{"a.txt", a}}},
                               {{"a.txt"}, {{"a.txt", a}}}}),
              2);
    EXPECT_FALSE(session->isFailed()) << session->message;
    EXPECT_EQ(t.retries, nullptr);
    std::string log = transcript();
    EXPECT_EQ(countOf(log, "\nWaiting 10 seconds before validation...\n"), 2u);
    EXPECT_NE(log.find("src: " + a + " dst: " + wrong + " a.txt (invalid MD5)\n"),
              std::string::npos);
    EXPECT_NE(log.find("src: " + a + " dst: " + a + " a.txt (OK)\n"), std::string::npos);
    EXPECT_EQ(session->filesCopied, 1);
}

// With no answers to give, the receiver thread ends at once; the result rests on runValidation
// returning without writing anything.
TEST_F(FtValidateTest, NoRetryEntriesMeansNoRound) {
    EXPECT_EQ(validateAgainst({}), 0);
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(transcript(), "");
    EXPECT_FALSE(session->isFailed());
    // No round ran, so the options stay for the rest of the transaction.
    EXPECT_TRUE(t.modifiedOnly);
}

// The file is deleted after it was registered, so the request still names it. Its absence on the
// sending side removes the entry; an existing file that the receiver leaves out is retried
// instead.
TEST_F(FtValidateTest, VanishedFileLeavesTheListWithoutAWord) {
    std::string a = addFile("a.txt", "alpha");
    addFile("gone.txt", "x");
    fs::remove(dir / "gone.txt");
    EXPECT_EQ(validateAgainst({{{"a.txt", "gone.txt"}, {{"a.txt", a}}}}), 1);
    EXPECT_FALSE(session->isFailed());
    EXPECT_EQ(t.retries, nullptr);
    EXPECT_EQ(transcript().find("gone.txt"), std::string::npos);
}

// The second answer is there to show that no further request follows the failure.
TEST_F(FtValidateTest, FailureDuringARoundKeepsItsMessageAndEndsTheRounds) {
    addFile("a.txt", "alpha");
    EXPECT_EQ(validateAgainst({{{"a.txt"}, {}, true}, {{"a.txt"}, {}}}), 1);
    EXPECT_STREQ(session->message, "Receiver gave up");
    EXPECT_EQ(countOf(transcript(), "\nWaiting 10 seconds before validation...\n"), 1u);
    // Nothing was checked or sent again once the transfer had failed.
    EXPECT_EQ(retryCount(), 1u);
    EXPECT_EQ(session->filesCopied, 0);
}

// Files digests without running a round, so the paths need not exist. Both entries called "same"
// get the digest, cut from 40 characters to 32; an unknown name and a null pair change nothing.
TEST_F(FtValidateTest, DigestsAreFiledByNameAndCut) {
    t.addRetry("/p1", "same", 0);
    t.addRetry("/p2", "same", 0);
    t.addRetry("/p3", "other", 0);
    t.addRemoteCksum(strdup("same"), strdup(std::string(40, 'f').c_str()));
    t.addRemoteCksum(strdup("unknown"), strdup("x"));
    t.addRemoteCksum(nullptr, nullptr);
    EXPECT_EQ(std::string(t.retries->remoteDigest), std::string(32, 'f'));
    EXPECT_EQ(std::string(t.retries->next->remoteDigest), std::string(32, 'f'));
    EXPECT_STREQ(t.retriesLast->remoteDigest, "");
    EXPECT_STREQ(t.retriesLast->path, "/p3");
}

}  // namespace
