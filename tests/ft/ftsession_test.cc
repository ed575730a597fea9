// The reply reader over scripted reply bytes, the waits, and the values the
// session writes, checked byte for byte.

#include "ft/ftsession.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coms/principal.h"
#include "coms/streammessage.h"
#include "dir/asset.h"
#include "dir/endpoint.h"
#include "dir/timescale.h"
#include "ft/ftprotocol.h"
#include "object/textcopy.h"

namespace {

// Writes values the way a peer would and hands back the bytes.
class Capture : public StreamMessage {
  public:
    Capture() : StreamMessage(nullptr, 1) {}
    std::string take() {
        // The base class can hold written values back, so flush pushes them through sendOut before
        // the string is taken. The swap leaves bytes empty, so the next take returns only what was
        // written after this one.
        flush();
        std::string b;
        b.swap(bytes);
        return b;
    }
    std::string bytes;

  protected:
    int sendOut(const void* data, size_t n) override {
        bytes.append(static_cast<const char*>(data), n);
        return 0;
    }
};

// Reads from a byte string; the end of the string is the end of the stream.
class BytesIn : public StreamMessage {
  public:
    explicit BytesIn(std::string bytes) : StreamMessage(nullptr, 2), _bytes(std::move(bytes)) {}

  protected:
    // Hands out at most what is left. With 3 bytes left, a request for 8 returns 3 and the next
    // one returns 0, which the base class sees as the end of the stream.
    long readSource(void* destination, size_t n) override {
        size_t left = _bytes.size() - _at;
        if (left == 0) return 0;
        if (n > left) n = left;
        memcpy(destination, _bytes.data() + _at, n);
        _at += n;
        return static_cast<long>(n);
    }

  private:
    std::string _bytes;
    size_t _at = 0;
};

// Blocks at the end of its bytes until released, as a live stream does.
class GatedIn : public StreamMessage {
  public:
    explicit GatedIn(std::string bytes) : StreamMessage(nullptr, 2), _bytes(std::move(bytes)) {}
    // The flag is set under the mutex so that a reader about to wait cannot miss it. It stays set,
    // so a release that comes before the reader reaches the end works too.
    void release() {
        std::lock_guard<std::mutex> g(_m);
        _open = true;
        _cv.notify_all();
    }

  protected:
    // The scripted bytes are served without the lock because only the reading thread touches
    // _bytes and _at. Only the end of the bytes waits on the gate.
    long readSource(void* destination, size_t n) override {
        size_t left = _bytes.size() - _at;
        if (left == 0) {
            std::unique_lock<std::mutex> g(_m);
            // The predicate covers both a spurious wakeup and a release that happened before this
            // wait began.
            _cv.wait(g, [&] { return _open; });
            return 0;
        }
        if (n > left) n = left;
        memcpy(destination, _bytes.data() + _at, n);
        _at += n;
        return static_cast<long>(n);
    }

  private:
    std::string _bytes;
    size_t _at = 0;
    std::mutex _m;
    std::condition_variable _cv;
    bool _open = false;
};

// One recorded progress call. The texts are copied into strings, so a test can compare them after
// the reader is done with its own.
struct Progress {
    std::string source, destination, name;
    long long done, total, a, b;
};

// Keeps the calls for later checks. Null texts are replaced because a std::string cannot be built
// from a null pointer. There is no lock: only read() installs this listener, and it runs the
// reader on the test's own thread.
class RecordingListener : public FtListener {
  public:
    void progress(const char* s, const char* d, const char* n, long long done, long long total,
                  long long a, long long b) override {
        progressCalls.push_back({s ? s : "(null)", d ? d : "(null)", n ? n : "(null)", done, total,
                                 a, b});
    }
    void error(const char*, const char*, const char* m, const char*) override {
        errors.push_back(m ? m : "");
    }
    void done(const char*, const char*, long long, long long) override { doneCalls++; }
    std::vector<Progress> progressCalls;
    std::vector<std::string> errors;
    int doneCalls = 0;
};

// A file that cannot be opened gives the same empty text as an empty file, so the checks that use
// this compare against text that is not empty.
std::string readFile(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

// The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes after
// the shift. The byte 0x2f gives "2f".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The captures live as long as one test and are shared by the sessions it makes. A test that runs
// several sessions has to take() the bytes between them, or they run together.
class FtSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The scale is set outside the fixture's own state, so TearDown puts it back to 1 for the
        // tests that follow.
        setDirTimeScale(0.01);
        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/ftsession_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        transcriptPath = dir + "/transcript";
    }
    void TearDown() override {
        setDirTimeScale(1);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Runs the reader to its end over `replies` in `protocol`.
    std::unique_ptr<FtSession> read(const std::string& replies, int protocol,
                                    const std::function<void(FtSession*)>& prepare = nullptr) {
        auto s = std::make_unique<FtSession>(&ft, transcriptPath.c_str());
        in = std::make_unique<BytesIn>(replies);
        // The session gets a raw pointer, so the fixture keeps the input alive after this method
        // returns. The next call to read() replaces it, and an earlier session must not read from
        // its stream after that.
        s->in = in.get();
        s->out = &sent;
        s->protocol = protocol;
        s->listener = &listener;
        // Runs after the defaults are set and before the first reply is read, so a test can
        // override a field or set up state the reader depends on.
        if (prepare) prepare(s.get());
        // Called directly instead of through FtSessionReadThread. The replies have been handled by
        // the time it returns, so tests check plain fields without waiting or locking.
        s->runReadThread();
        return s;
    }

    Ft ft;
    Capture script;  // the peer's replies
    Capture sent;    // what the session writes
    std::unique_ptr<BytesIn> in;
    RecordingListener listener;
    std::string dir, transcriptPath;
};

// --- the reader's handling of each reply, both forms of the stream's end

struct ReaderCase {
    // One row of the reader table: the script writes the peer's replies, while failed and message
    // are what the session must show once the reader has ended. The message is empty where no
    // failure is expected.
    const char* what;
    int protocol;
    std::function<void(Capture&)> script;
    bool failed;
    const char* message;
    // The stream ends before the client's FT_QUIT (else after it).
    bool beforeQuit = false;
};

TEST_F(FtSessionTest, ReaderHandlesRepliesAndTheEndOfTheStream) {
    const char* kLost = "Unexpected protocol error reading from stream";
    // On the wire the destination comes before the source. The message is the fourth text, and a
    // number stands between it and the detail text.
    auto errorReply = [](Capture& c, const char* text) {
        c.writeInt32(FT_ERROR);
        c.writeString("/dst/a");
        c.writeString("/src/a");
        c.writeString("unused");
        c.writeString(text);
        c.writeInt32(5);
        c.writeString("(2) No such file");
    };
    const std::vector<ReaderCase> cases = {
        {"end of stream after FT_QUIT, protocol 1: the session's end", 1, [](Capture&) {}, false,
         ""},
        {"end of stream before FT_QUIT, protocol 1: the receiver is gone", 1, [](Capture&) {},
         true, kLost, true},
        {"end of stream, protocol 2: a failure", 2, [](Capture&) {}, true, kLost},
        {"an unknown reply is skipped", 1,
         [](Capture& c) {
             // Only a code is written, with no fields behind it. The reader has to step over it
             // and go on to the next reply without failing the session.
             c.writeInt32(4242);
             c.writeInt32(FT_TRANSACTION_SYNC);
         },
         false, ""},
        {"FT_ERROR fails with its message", 1, [&](Capture& c) { errorReply(c, "disk full"); },
         true, "disk full"},
        {"a later FT_ERROR keeps the first message", 2,
         [&](Capture& c) {
             // Two later failures compete with the first: the second reply and, in protocol 2, the
             // end of the stream itself. Neither may replace the message already stored.
             errorReply(c, "first");
             errorReply(c, "second");
         },
         true, "first"},
        {"a damaged FT_ERROR is dropped whole (protocol 1)", 1,
         [](Capture& c) {
             c.writeInt32(FT_ERROR);
             c.writeString("/dst/a");
             c.writeString("/src/a");
             // The texts read before the bad field must not leave a half-filled failure behind.
             // With FT_QUIT already started in protocol 1, the end of the stream adds no failure
             // either, so the session ends with an empty message.
             c.writeInt32(9);  // a number where a text belongs
             c.writeString("never taken");
         },
         false, ""},
        {"a damaged FT_ERROR is dropped whole (protocol 2)", 2,
         [](Capture& c) {
             // The same damage as in the protocol 1 case, but here the session still fails: the
             // end of the stream is a failure in protocol 2, and that is where the expected
             // message comes from.
             c.writeInt32(FT_ERROR);
             c.writeString("/dst/a");
             c.writeInt32(9);
         },
         true, kLost},
        {"FT_FAIL fails with its reason", 1,
         [](Capture& c) {
             c.writeInt32(FT_FAIL);
             c.writeString("receiver refused");
         },
         true, "receiver refused"},
        {"a reply code sent as a command ends the reader", 1,
         [](Capture& c) {
             // Replies are written with writeInt32, while writeCmd puts a different tag in front
             // of the code. The reader must not treat this as FT_FAIL, so its text never becomes
             // the message.
             c.writeCmd(FT_FAIL);
             c.writeString("not a reply");
         },
         false, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Capture c;
        tc.script(c);
        // quitStarted decides how protocol 1 judges the end of the stream, so it has to be set
        // before the reader runs.
        auto s = read(c.take(), tc.protocol,
                      [&](FtSession* s) { s->quitStarted = !tc.beforeQuit; });
        EXPECT_EQ(s->isFailed(), tc.failed);
        EXPECT_STREQ(s->message, tc.message);
        // Expected in failing and in ordinary endings alike, since a thread waiting for a reply
        // has to learn that no more will come.
        EXPECT_TRUE(s->readerEnded.load());
    }
}

TEST_F(FtSessionTest, ErrorReplyFillsEveryFailureField) {
    script.writeInt32(FT_ERROR);
    script.writeString("/dst/a");
    script.writeString("/src/a");
    script.writeString("unused");
    script.writeString("disk full");
    script.writeInt32(5);
    script.writeString("(28) No space left on device");
    // quitStarted is left unset, so the end of the stream is a failure as well. The four fields
    // must still hold the peer's values and not those of the lost stream.
    auto s = read(script.take(), 1);
    EXPECT_STREQ(s->message, "disk full");
    EXPECT_STREQ(s->detail, "(28) No space left on device");
    EXPECT_STREQ(s->errorSource, "/src/a");
    EXPECT_STREQ(s->errorDestination, "/dst/a");
}

TEST_F(FtSessionTest, AcknowledgementsUpdatesAndOutput) {
    // The total in a progress call comes from here and not from the reply. FT_UPDATE carries three
    // numbers: the first is reported as done, the other two are passed on as the last arguments.
    ft.totalSize = 999;
    script.writeInt32(FT_UPDATE);
    script.writeString("/dst/f");
    script.writeString("/src/f");
    script.writeString("f");
    script.writeInt64(10);
    script.writeInt64(20);
    script.writeInt64(30);
    script.writeInt32(FT_OUTPUT);
    // The percent sign shows that the peer's text is written as data. Used as a format string,
    // "%s" would read an argument that does not exist.
    script.writeString("peer says 100%s done\n");
    script.writeInt32(FT_ACK_COMPLETE);
    script.writeInt64(4096);
    script.writeInt32(FT_UPDATE);  // damaged: the name is missing
    script.writeString("/dst/g");
    script.writeString("/src/g");
    script.writeInt64(1);
    auto s = read(script.take(), 1);
    EXPECT_TRUE(s->ackComplete);
    EXPECT_EQ(s->bytesDone, 4096);
    // The damaged second update must not reach the listener, not even with the two paths that were
    // read before the missing name.
    ASSERT_EQ(listener.progressCalls.size(), 1u);
    const Progress& p = listener.progressCalls[0];
    EXPECT_EQ(p.source, "/src/f");
    EXPECT_EQ(p.destination, "/dst/f");
    EXPECT_EQ(p.name, "f");
    EXPECT_EQ(p.done, 10);
    EXPECT_EQ(p.total, 999);
    EXPECT_EQ(p.a, 20);
    EXPECT_EQ(p.b, 30);
    // Destroying the session also gets its buffered transcript text into the file before it is
    // read back.
    s.reset();  // closes the transcript
    EXPECT_EQ(readFile(transcriptPath), "peer says 100%s done\n");
}

TEST_F(FtSessionTest, IndexNobodyAskedForIsNotReadIntoTheList) {
    for (bool requested : {true, false}) {
        SCOPED_TRACE(requested ? "requested" : "not requested");
        script.writeInt32(FT_INDEX_MARK);
        script.writeInt32(FT_INDEX_FILE);
        script.writeString("f");
        script.writeInt64(1);
        script.writeInt64(2);
        script.writeInt32(FT_INDEX_END);
        script.writeInt32(FT_TRANSACTION_SYNC);
        auto s = read(script.take(), 1, [&](FtSession* s) {
            s->indexRequested = requested;
            // Keeps the end of the stream from counting as a failure, so the outcome depends on
            // the index alone.
            s->quitStarted = true;
        });
        EXPECT_FALSE(s->indexRequested.load());
        if (requested) {
            EXPECT_FALSE(s->isFailed()) << s->message;
            EXPECT_TRUE(s->indexComplete.load());
            ASSERT_NE(s->index, nullptr);
            EXPECT_STREQ(s->index->name, "f");
            // The sync follows FT_INDEX_END, so seeing it shows that the index reader stopped at
            // the right byte and ordinary replies are handled again.
            EXPECT_TRUE(s->transactionSynced);
        } else {
            // The walk may be using the list: it is left alone and the
            // transfer fails.
            EXPECT_TRUE(s->isFailed());
            EXPECT_STREQ(s->message, "Protocol error receiving index");
            EXPECT_EQ(s->index, nullptr);
            EXPECT_FALSE(s->indexComplete.load());
            EXPECT_TRUE(s->readerEnded.load());
        }
    }
}

// The text stands where the 64-bit count belongs. Setting the flag on the code alone would let
// waitForReply return as if the peer had confirmed the data.
TEST_F(FtSessionTest, DamagedAcknowledgementIsNotTakenForOne) {
    script.writeInt32(FT_ACK_COMPLETE);
    script.writeString("x");
    auto s = read(script.take(), 1);
    EXPECT_FALSE(s->ackComplete);
}

TEST_F(FtSessionTest, DigestSumsAreFiledIntoTheValidatingRetries) {
    FtTransaction t;
    for (const char* name : {"a2", "b", "a"}) {
        auto* r = new FtTransaction::RetryEntry();
        r->name = copyText(strcmp(name, "a2") == 0 ? "a" : name);
        r->path = copyText(name);
        // Each entry is pushed at the front, so the list runs opposite to the names in the loop:
        // path "a", then "b", then "a2". The first and last share the name "a", and both must
        // receive its digest.
        r->next = t.retries;
        t.retries = r;
    }
    // A digest set beforehand on "b", which the reply does not mention, shows that entries without
    // a sum are left as they were.
    strcpy(t.retries->next->remoteDigest, "old");
    script.writeInt32(FT_MD5_SUMS);
    script.writeString("a");
    script.writeString("0123456789abcdef0123456789abcdef");
    script.writeString("zzz");  // names no entry
    script.writeString("ffffffffffffffffffffffffffffffff");
    // The sums come as pairs of name and digest, and a null text in place of a name ends them. The
    // pair for "zzz" has to be read in full to reach it.
    script.writeString(nullptr);
    auto s = read(script.take(), 1, [&](FtSession* s) {
        s->validating = &t;
        s->md5SumsAsked = 3;
    });
    EXPECT_TRUE(s->md5SumsReady);
    EXPECT_STREQ(t.retries->remoteDigest, "0123456789abcdef0123456789abcdef");
    EXPECT_STREQ(t.retries->next->remoteDigest, "old");
    EXPECT_STREQ(t.retries->next->next->remoteDigest, "0123456789abcdef0123456789abcdef");
}

TEST_F(FtSessionTest, LateDigestRepliesAreDroppedNotTakenForTheNextFile) {
    script.writeInt32(FT_SYNC_FIND_MD5_REPLY);
    script.writeInt32(0);
    script.writeString("late-late-late");
    script.writeInt32(FT_SYNC_FIND_MD5_REPLY);
    script.writeInt32(0);
    script.writeString("the-answer");
    // One earlier request was given up, so one reply is still owed to it. The first reply uses up
    // that count, from 1 to 0, and only the second is stored as the answer.
    auto s = read(script.take(), 1, [](FtSession* s) { s->md5Abandoned = 1; });
    EXPECT_EQ(s->md5Abandoned, 0);
    EXPECT_TRUE(s->md5ReplyReady);
    EXPECT_EQ(s->md5ReplyStatus, 0);
    EXPECT_STREQ(s->md5ReplyText, "the-answer");
    // unblockReply is called with md5Block held. It drops the stored answer, so status -1 and a
    // null text mean that no reply is present.
    s->md5Block.lock();
    s->unblockReply();
    EXPECT_EQ(s->md5ReplyStatus, -1);
    EXPECT_EQ(s->md5ReplyText, nullptr);
}

TEST_F(FtSessionTest, DamagedDigestReplyHasStatusOne) {
    script.writeInt32(FT_SYNC_FIND_MD5_REPLY);
    script.writeInt32(0);
    script.writeInt32(7);  // not a text
    auto s = read(script.take(), 1);
    EXPECT_TRUE(s->md5ReplyReady);
    // The peer sent status 0, but the text behind it was unreadable, so the status becomes 1. The
    // reply is still marked ready, which lets a waiting caller go on and see the failure.
    EXPECT_EQ(s->md5ReplyStatus, 1);
}

TEST_F(FtSessionTest, QuitAcknowledgementIsAnsweredOnceAfterTheQuit) {
    // After FT_QUIT went out the reader answers.
    script.writeInt32(FT_QUIT_ACK);
    std::string replies = script.take();
    // The expected bytes are a tag and a four-byte code, high byte first. Tag 10 is the command
    // form.
    auto s = read(replies, 2, [](FtSession* s) { s->quitSent = true; });
    EXPECT_TRUE(s->quitAcknowledged);
    EXPECT_EQ(hex(sent.take()), "1000000037");

    // Before it, the answer is owed and follows the quit.
    auto early = read(replies, 1);
    // The acknowledgement is noted at once, but writing the answer now would put it ahead of
    // FT_QUIT. sendQuit writes both in order. In protocol 1 the quit has the integer tag 02, while
    // the answer keeps the command tag 10.
    EXPECT_TRUE(early->quitAcknowledged);
    EXPECT_TRUE(sent.take().empty());
    early->sendQuit();
    EXPECT_EQ(hex(sent.take()), "0200000003" "1000000037");
}

// --- waits

TEST_F(FtSessionTest, WaitsEndWhenTheReaderEnds) {
    using namespace std::chrono_literals;
    struct WaitCase {
        const char* what;
        int protocol;
        bool index;
    };
    for (const WaitCase& wc : {WaitCase{"reply, protocol 1", 1, false},
                               WaitCase{"reply, protocol 2", 2, false},
                               WaitCase{"index, protocol 1", 1, true}}) {
        SCOPED_TRACE(wc.what);
        FtSession s(&ft, nullptr);
        // Declared before the reader thread and joined with it before the scope ends, so the
        // stream outlives the thread that reads from it.
        GatedIn gated("");
        s.in = &gated;
        s.out = &sent;
        s.protocol = wc.protocol;
        FtSessionReadThread reader(&s);
        reader.start();
        // The wait needs a thread of its own so that the test can see it blocked and then open the
        // gate.
        auto waited = std::async(std::launch::async, [&] {
            if (wc.index)
                s.waitForIndex();
            else
                s.waitForReply(&s.ackComplete);
        });
        // A silent stream is not an ended one, so the wait must still be blocked at this point.
        EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
        // readSource now returns 0 and the reader ends without the awaited reply. That alone has
        // to wake the waiter. The ten seconds below are only an upper limit.
        gated.release();  // the stream drops
        ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
        reader.join();
        EXPECT_TRUE(s.isFailed());
        EXPECT_STREQ(s.message, "Unexpected protocol error reading from stream");
    }
}

TEST_F(FtSessionTest, WaitEndsOnItsReplyAndClearsIt) {
    script.writeInt32(FT_TRANSACTION_SYNC);
    FtSession s(&ft, nullptr);
    // The gate holds the stream open after the one reply, so the wait can end only because of that
    // reply and not because the reader ended.
    GatedIn gated(script.take());
    s.in = &gated;
    s.out = &sent;
    s.protocol = 2;
    FtSessionReadThread reader(&s);
    reader.start();
    s.waitForReply(&s.transactionSynced);
    // The wait clears the flag it returns on. Left set, it would let the next wait for the same
    // reply return before the peer had answered.
    EXPECT_FALSE(s.transactionSynced);
    // This has to be checked before the release, because in protocol 2 the end of the stream is
    // itself a failure.
    EXPECT_FALSE(s.isFailed());
    gated.release();
    reader.join();
}

// --- failures and the transcript

TEST_F(FtSessionTest, SenderFailureOverwritesAndPeerFailureKeeps) {
    FtSession s(&ft, nullptr);
    s.failFromPeer("from peer", "(1) x", "src", "dst");
    // Null texts in a later report must not clear the source and destination kept from the first
    // one.
    s.failFromPeer("second peer", nullptr, nullptr, nullptr);
    EXPECT_STREQ(s.message, "from peer");
    EXPECT_STREQ(s.errorSource, "src");
    s.fail("sender %d", 7);
    EXPECT_STREQ(s.message, "sender 7");
    std::string longText(5000, 'm');
    s.fail("%s", longText.c_str());
    // The text is cut to 4095 characters, which makes 4096 bytes with the terminator.
    EXPECT_EQ(strlen(s.message), 4095u);
}

TEST_F(FtSessionTest, TranscriptIsPrivateAndNeverFollowsALink) {
    {
        // An existing regular file is reused, but its old contents have to be gone: the first
        // session's transcript is expected to hold its own line and nothing else.
        FILE* f = fopen(transcriptPath.c_str(), "w");
        fputs("old contents", f);
        fclose(f);
        FtSession s(&ft, transcriptPath.c_str());
        ASSERT_NE(s.transcript, nullptr);
        s.transcriptf("line %d\n", 1);
    }
    EXPECT_EQ(readFile(transcriptPath), "line 1\n");

    std::string fresh = dir + "/fresh";
    { FtSession s(&ft, fresh.c_str()); }
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // Fails on a permission bit outside 0640. Equality would be too strict, since the umask may
    // take more bits away: 0600 passes, while 0644 leaves 0004 and fails.
    EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);

    std::string victim = dir + "/victim";
    std::string link = dir + "/link";
    FILE* f = fopen(victim.c_str(), "w");
    fputs("keep", f);
    fclose(f);
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    {
        FtSession s(&ft, link.c_str());
        // The session is still usable when its transcript cannot be opened, and transcriptf then
        // has to do nothing. The unchanged "keep" shows that the link's target was neither emptied
        // nor appended to.
        EXPECT_EQ(s.transcript, nullptr);
        s.transcriptf("never written\n");
    }
    EXPECT_EQ(readFile(victim), "keep");
}

// --- what the session writes, by opening form

TEST_F(FtSessionTest, GoldenBytesByProtocol) {
    FtTransaction t;
    t.source = copyText("/data/www");
    t.destination = copyText("/srv");
    t.recvStartFlag = true;
    struct Golden {
        const char* what;
        int protocol;
        std::function<void(FtSession&)> write;
        const char* bytes;
    };
    // Texts are written as tag 06, a four-byte length and the characters. The destination "/srv"
    // is therefore 06, 00000004, 2f737276. Of the source "/data/www" only the last part goes out,
    // as 06, 00000003, 777777. Between the two protocols only the tag of the leading code changes,
    // from 02 to 10.
    const std::vector<Golden> table = {
        {"FT_QUIT", 1, [](FtSession& s) { s.writeCode(FT_QUIT); }, "0200000003"},
        {"FT_QUIT", 2, [](FtSession& s) { s.writeCode(FT_QUIT); }, "1000000003"},
        {"FT_MARK_COMPLETE", 1, [](FtSession& s) { s.writeCode(FT_MARK_COMPLETE); },
         "0200000005"},
        {"FT_MARK_COMPLETE", 2, [](FtSession& s) { s.writeCode(FT_MARK_COMPLETE); },
         "1000000005"},
        {"FT_RECV_START of a file", 1, [&](FtSession& s) { s.sendRecvStart(&t, false); },
         "0200000001" "0600000004" "2f737276" "0101" "0600000003" "777777" "07"},
        {"FT_RECV_START of a file", 2, [&](FtSession& s) { s.sendRecvStart(&t, false); },
         "1000000001" "0600000004" "2f737276" "0101" "0600000003" "777777" "07"},
        {"contentsOnly directory: FT_RECV_START2", 2,
         [&](FtSession& s) {
             // The rows share one transaction, so the flag is put back after the write.
             // FT_RECV_START2, code 0x18, needs both this flag and a directory. With a file the
             // flag leaves the bytes unchanged.
             t.contentsOnly = true;
             s.sendRecvStart(&t, true);
             t.contentsOnly = false;
         },
         "1000000018" "0600000004" "2f737276" "0101" "0600000003" "777777" "07"},
        {"contentsOnly file: FT_RECV_START", 1,
         [&](FtSession& s) {
             t.contentsOnly = true;
             s.sendRecvStart(&t, false);
             t.contentsOnly = false;
         },
         "0200000001" "0600000004" "2f737276" "0101" "0600000003" "777777" "07"},
    };
    for (const Golden& g : table) {
        SCOPED_TRACE(std::string(g.what) + " protocol " + std::to_string(g.protocol));
        FtSession s(&ft, nullptr);
        s.out = &sent;
        s.protocol = g.protocol;
        g.write(s);
        EXPECT_EQ(hex(sent.take()), g.bytes);
    }
}

TEST_F(FtSessionTest, OpeningFollowsTheAgentVersion) {
    // The translators have to be registered before an object with one of these ids is written or
    // read back.
    MessageBase::registerObjectXlator(97, PrincipalXlator);
    MessageBase::registerObjectXlator(Endpoint::kObjectId, EndpointXlator);
    Principal principal("`h`u@d", "d.test", "sig", 3);
    Endpoint endpoint("ep1", "files", Endpoint::kFtp, "", "asset1", nullptr);

    // Without an asset, and with an agent of exactly 10700: protocol 1.
    Asset old;
    old.agentVersion = copyText("vantrel-1.7.0");
    // The version becomes one number, 1 * 10000 + 7 * 100 + 0. Checking it here makes sure that
    // the loop below tests the last version that still gets protocol 1.
    ASSERT_EQ(old.getVantrelVersion(), 10700);
    // The casts give both elements the same type, which the braced list needs for its element type
    // to be deduced.
    for (const Asset* asset : {static_cast<const Asset*>(nullptr), static_cast<const Asset*>(&old)}) {
        FtSession s(&ft, nullptr);
        s.out = &sent;
        EXPECT_EQ(s.sendOpening(&principal, asset, &endpoint), 1);
        // Protocol 1 sends the domain and then the principal as plain texts of six characters
        // each. The endpoint is not sent at all.
        EXPECT_EQ(hex(sent.take()), "0200000001" "0600000006" + hex("d.test") + "0600000006" +
                                        hex("`h`u@d"));
    }

    // 10701: protocol 2, the principal and the endpoint as objects.
    Asset current;
    current.agentVersion = copyText("vantrel-1.7.1");
    FtSession s(&ft, nullptr);
    s.out = &sent;
    EXPECT_EQ(s.sendOpening(&principal, &current, &endpoint), 2);
    EXPECT_EQ(s.protocol, 2);
    std::string opening = sent.take();
    SCOPED_TRACE(hex(opening));
    BytesIn back(opening);
    int v = 0;
    ASSERT_EQ(back.readInt32(v), 0);
    EXPECT_EQ(v, 2);
    Translatable* p = nullptr;
    ASSERT_EQ(back.readObject(97, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(static_cast<Principal*>(p)->getPrincipalString(), "`h`u@d");
    // readObject hands over a new object, which the caller has to delete.
    delete p;
    ASSERT_EQ(back.readInt32(v), 0);
    EXPECT_EQ(v, 1);
    // The endpoint follows as its own translator writes it, and ends the opening.
    Capture expected;
    expected.writeObject(Endpoint::kObjectId, &endpoint);
    std::string endpointBytes = expected.take();
    ASSERT_GT(opening.size(), endpointBytes.size());
    EXPECT_EQ(hex(opening.substr(opening.size() - endpointBytes.size())), hex(endpointBytes));
    // The comparison above would still hold if the translator's output changed, since both sides
    // come from it. These ten digits, the tag and the number 0x0fa1, pin the start of the format
    // itself.
    EXPECT_EQ(hex(endpointBytes).substr(0, 10), "0900000fa1");
}

// --- entries the source no longer has

TEST_F(FtSessionTest, RemovalSkipsSeenProtectedLostFoundAndChildrenOfRemovedDirectories) {
    FtTransaction t;
    t.destination = copyText("/dst");
    auto* protect = new FtTransaction::FilterEntry();
    protect->kind = FtTransaction::FilterEntry::kProtect;
    protect->pattern = copyText("keep");
    t.filters = protect;
    FtSession s(&ft, nullptr);
    s.out = &sent;
    s.protocol = 2;
    struct Entry {
        const char* name;
        int type;
        bool seen;
    };
    // Type 1 stands for a directory here, and each directory comes before its contents. Removing
    // "old" covers "old/a", "old/sub" and "old/sub/b", so none of them gets a command of its own.
    // "here" is spared as seen and "keep" by the filter.
    for (const Entry& e : {Entry{"old", 1, false}, Entry{"old/a", 2, false},
                           Entry{"old/sub", 1, false}, Entry{"old/sub/b", 2, false},
                           Entry{"older", 2, false}, Entry{"here", 2, true},
                           Entry{"keep", 2, false}, Entry{"lost+found", 1, false},
                           Entry{"lost+found/x", 2, false}}) {
        auto* entry = new _IndexEntry();
        entry->name = copyText(e.name);
        entry->type = e.type;
        entry->seen = e.seen;
        // The entry goes to the session's list, and the test does not free it.
        s.appendIndexEntry(entry);
    }
    s.removeNotOnSource(&t);
    BytesIn back(sent.take());
    std::vector<std::string> removed;
    int code = 0;
    // Protocol 2 writes its codes in the command form, so they are read with readCmd. The loop
    // ends when no further command can be read.
    while (back.readCmd(code) == 0) {
        EXPECT_EQ(code, FT_REMOVE);
        char* path = nullptr;
        ASSERT_EQ(back.readString(path), 0);
        // The vector makes its own copy, so the text that readString returned can be freed right
        // after.
        removed.push_back(path);
        MessageBase::freeString(path);
    }
    // "older" only begins with "old": it is not below it. lost+found's own
    // entries are not protected by it.
    EXPECT_EQ(removed, (std::vector<std::string>{"/dst/old", "/dst/older", "/dst/lost+found/x"}));
}

}  // namespace
