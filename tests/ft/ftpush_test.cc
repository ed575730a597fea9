// The push driver: measuring, the host-facing reports, the summary, and whole
// runs against a scripted receiver over loopback TLS.

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/endpoint.h"
#include "dir/timescale.h"
#include "ft/ftprotocol.h"
#include "ft/ftrecords.h"
#include "ft/ftsession.h"
#include "object/mesg.h"
#include "object/textcopy.h"
#include "runtime/sysutil.h"
#include "tests/coms/streamfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/ftreceiver.h"

namespace {

// One listener callback as it arrived. Only a done fills bytes and total, and only an error fills
// message and detail, so the unused fields stay empty or zero and can be compared without special
// cases.
struct Call {
    std::string kind, source, destination, message, detail;
    long long bytes = 0, total = 0;
};

// Keeps the error and done callbacks in arrival order, so a test can check both what was reported
// and that nothing came after it. The tests read the list once preCopy or copyTo has returned, not
// while a run is under way.
class RecordingListener : public FtListener {
  public:
    // Progress is counted and its arguments dropped: the number of calls is what the stress test
    // compares with the number of entries sent.
    void progress(const char*, const char*, const char*, long long, long long, long long,
                  long long) override {
        progressCalls++;
    }
    // Atomic, so the count holds whichever thread of the run delivers the callback.
    std::atomic<int> progressCalls{0};
    void error(const char* s, const char* d, const char* m, const char* det) override {
        calls.push_back({"error", str(s), str(d), str(m), str(det)});
    }
    void done(const char* s, const char* d, long long bytes, long long total) override {
        calls.push_back({"done", str(s), str(d), "", "", bytes, total});
    }
    // A null text becomes "(null)" while an empty one stays empty. The tests lean on the
    // difference: a null source marks a report about the whole run, whereas a detail can be
    // present and empty. Building a std::string straight from a null pointer would be undefined.
    static std::string str(const char* t) { return t ? t : "(null)"; }
    std::vector<Call> calls;
};

// Returns the whole file, or an empty string when it cannot be opened. A missing and an empty file
// therefore look alike here; a test that must tell them apart calls stat or lstat as well.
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

// Creates the file or replaces what it held. The helper returns void because ASSERT_NE needs that,
// and a failed assertion leaves only this helper: the calling test carries on with the failure
// recorded.
void writeFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Builds a transaction with its own copies of both texts, so the caller's strings may go out of
// scope. Further options are set on the returned pointer before it is handed to an Ft; the tests
// never delete it themselves.
FtTransaction* newTransaction(const std::string& source, const char* destination) {
    auto* t = new FtTransaction();
    t->source = copyText(source.c_str());
    t->destination = copyText(destination);
    t->compressionLevel = 6;
    return t;
}

// Gives each test a fresh directory holding a small source tree: a.txt with 1000 bytes, b.log with
// 2 and sub/c with 3, 1005 in all. The sizes differ so that a total shows which files were
// counted.
class FtPushTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Shrinks the time limits to a hundredth, so a 90 s deadline passes in 0.9 s. The setting
        // outlives the test object, which is why TearDown puts it back to 1.
        setDirTimeScale(0.01);
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/ftpush_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        transcript = dir + "/transcript";
        mkdir((dir + "/src").c_str(), 0755);
        writeFile(dir + "/src/a.txt", std::string(1000, 'a'));
        writeFile(dir + "/src/b.log", "bb");
        mkdir((dir + "/src/sub").c_str(), 0755);
        writeFile(dir + "/src/sub/c", "ccc");
    }
    void TearDown() override {
        setDirTimeScale(1);
        // The chmod comes first because a test may have taken all permissions from src/sub, and rm
        // could then not list it. The semicolon lets rm run whatever chmod returned, and the
        // checked exit status is that of rm.
        std::string cmd = "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir, transcript;
    RecordingListener listener;
};

// --- measuring

TEST_F(FtPushTest, PreCopyMeasuresWhatTheFiltersLetThrough) {
    Ft ft;
    FtTransaction* t = newTransaction(dir + "/src", "/dst");
    // The exclusion matches b.log and nothing else in the tree, so the measured total must be 1000
    // + 3 = 1003 instead of 1005.
    auto* f = new FtTransaction::FilterEntry();
    f->kind = FtTransaction::FilterEntry::kExclude;
    f->pattern = copyText(".*\\.log");
    t->filters = f;
    ft.add(t);
    ft.preCopy(&listener);
    EXPECT_TRUE(ft.preCopyDone);
    EXPECT_EQ(ft.totalSize, 1003);
    ASSERT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(listener.calls[0].kind, "done");
    // The null source shows that this report covers the whole measurement and not a single
    // transaction.
    EXPECT_EQ(listener.calls[0].source, "(null)");
    EXPECT_EQ(listener.calls[0].total, 1003);
}

TEST_F(FtPushTest, PreCopyErrors) {
    struct Case {
        const char* what;
        // A function and not a string, because it runs only when its case comes up: the chmod of
        // the second case must not have happened while an earlier case is still being measured.
        std::function<std::string()> source;  // the source; may change the tree
        std::string message;
        const char* detail;
    };
    std::string missing = dir + "/missing";
    std::vector<Case> cases = {
        {"a source that does not exist", [&] { return missing; },
         "Unable to stat: " + missing + " [1]", "(2) No such file or directory"},
    };
    // Root is not held back by permission bits, so for root the directory would still open and the
    // expected error would never come.
    if (geteuid() != 0) {
        cases.push_back({"a directory that cannot be listed",
                         [&] {
                             chmod((dir + "/src/sub").c_str(), 0);
                             return dir + "/src";
                         },
                         "Unable to open directory: " + dir + "/src/sub",
                         "(13) Permission denied"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingListener l;
        Ft ft;
        ft.add(newTransaction(c.source(), "/dst"));
        ft.preCopy(&l);
        // Both flags are checked: a failed measurement is not merely "not done". The run below
        // tells the two states apart, answering "preCopy failed" here and "preCopy must be called
        // first" when measuring was never tried.
        EXPECT_FALSE(ft.preCopyDone);
        EXPECT_TRUE(ft.preCopyFailed);
        ASSERT_EQ(l.calls.size(), 1u);
        EXPECT_EQ(l.calls[0].kind, "error");
        EXPECT_EQ(l.calls[0].message, c.message);
        EXPECT_EQ(l.calls[0].detail, c.detail);

        // The run refuses and connects nowhere; the transcript is still made.
        l.calls.clear();
        // Null credentials and a port with no receiver set up are enough here, since the refusal
        // has to come before they are needed.
        ft.copyTo(nullptr, "127.0.0.1", "1", nullptr, nullptr, &l, transcript.c_str());
        ASSERT_EQ(l.calls.size(), 1u);
        EXPECT_EQ(l.calls[0].message, "preCopy failed");
        EXPECT_EQ(readFile(transcript), "");
    }
}

TEST_F(FtPushTest, CopyWithoutPreCopyIsRefused) {
    Ft ft;
    ft.add(newTransaction(dir + "/src", "/dst"));
    ft.copyTo(nullptr, "127.0.0.1", "1", nullptr, nullptr, &listener, transcript.c_str());
    ASSERT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(listener.calls[0].kind, "error");
    EXPECT_EQ(listener.calls[0].source, "(null)");
    EXPECT_EQ(listener.calls[0].message, "preCopy must be called first");
    EXPECT_EQ(listener.calls[0].detail, "");
    // The stat proves that the transcript was created, which readFile could not show, as it
    // returns an empty string for a missing file too.
    struct stat st;
    ASSERT_EQ(stat(transcript.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// --- the summary

TEST_F(FtPushTest, SummaryLines) {
    Ft ft;
    {
        // The inner scope destroys the session before the transcript is read back, so the
        // comparison sees the file as the finished session leaves it.
        FtSession s(&ft, transcript.c_str());
        // Everything else stays at zero. The lines for skipped files and failed removals are then
        // left out, and the compression is printed as 0.00% although there are no bytes read to
        // divide by.
        s.transactionCount = 1;
        s.writeSummary(5);
    }
    EXPECT_EQ(readFile(transcript),
              "\n-----\n"
              "            Elapsed Time: 0:00:05 (seconds)\n"
              "            Transactions: 1\n"
              "      Total Files Copied: 0\n"
              "        Total Bytes Read: 0\n"
              " Total Bytes Transmitted: 0\n"
              "             Compression: 0.00%\n");
    {
        // A second session on the same path. The expected text holds only this summary, so opening
        // the transcript again must replace the earlier contents and not append to them.
        FtSession s(&ft, transcript.c_str());
        s.transactionCount = 3;
        s.filesCopied = 3000;
        // The percentage is taken of copied and skipped files together: 1000 / (3000 + 1000) =
        // 25.00%.
        s.filesSkipped = 1000;
        s.removeFailures = 2;
        // Compression is the share of the read bytes that did not have to be sent: 1 - 1000000 /
        // 1234567 is about 0.19, printed as 19.00%.
        s.bytesRead = 1234567;
        s.bytesSent = 1000000;
        // 26 hours, to show that the hours run on past 24 and do not turn into days or wrap to
        // 2:00:00.
        s.writeSummary(26 * 3600);
    }
    EXPECT_EQ(readFile(transcript),
              "\n-----\n"
              "            Elapsed Time: 26:00:00 (seconds)\n"
              "            Transactions: 3\n"
              "      Total Files Copied: 3,000\n"
              "        Unable to Remove: 2\n"
              "     Total Files Skipped: 1,000 (25.00%)\n"
              "        Total Bytes Read: 1,234,567\n"
              " Total Bytes Transmitted: 1,000,000\n"
              "             Compression: 19.00%\n");
}

// --- whole runs against a scripted receiver

// One value as the client wrote it: "i5" int32, "c3" command, "l7" int64,
// "d1500" double, "b1" bool, "s<text>", "n" null text, "x<len>" bytes,
// "o<id>" object start, "e" object end, and so on.
using Tokens = std::vector<std::string>;

// Reads the client's values and answers as told. The default answers are a
// well-behaved receiver's; `hook` may answer first (return true to skip the
// default) or close the stream (set `closeNow`).
class ScriptedReceiver {
  public:
    using Hook = std::function<bool(ScriptedReceiver&, const std::string& token)>;

    // The server exists from construction on, so its port can be handed to the client; the
    // connection itself is taken only by the thread that start launches.
    explicit ScriptedReceiver(const certs::Pair& identity) : server(identity) {}
    // Joins even when a failed ASSERT has left the test early, because destroying a std::thread
    // that is still joinable would terminate the whole process.
    ~ScriptedReceiver() {
        if (thread.joinable()) thread.join();
    }

    // The receiver runs on a thread of its own since copyTo blocks the test's thread until the run
    // is over. The protocol number selects only which values get the default answers; it does not
    // change how values are read.
    void start(int protocol, Hook hookFn = nullptr) {
        hook = std::move(hookFn);
        thread = std::thread([this, protocol] { run(protocol); });
    }
    // Has to come before a test looks at tokens or at plain variables a hook has changed: they are
    // written on the receiver's thread without a lock, and the join is what orders those writes
    // before the reads. A second join, as in the destructor, does nothing.
    void join() {
        if (thread.joinable()) thread.join();
    }

    // The reply helpers only write into the connection's outgoing message. The loop in run flushes
    // once a value has been dealt with, so a hook needs to flush itself only when it wants a reply
    // out earlier.
    void replyInt32(int v) { conn->getWriteMessage()->writeInt32(v); }
    void replyInt64(long long v) { conn->getWriteMessage()->writeInt64(v); }
    void replyString(const char* s) { conn->getWriteMessage()->writeString(s); }
    void flush() { conn->getWriteMessage()->flush(); }
    // Compares whole tokens, with no regard to what a value meant in its place: "i1" counts each
    // int32 of value 1, whether it was a command or an argument. Tests have to pick tokens that
    // are unambiguous in the session they look at.
    int count(const std::string& token) const {
        int n = 0;
        for (const auto& t : tokens)
            if (t == token) n++;
        return n;
    }

    streamfix::Server server;
    // Set, used and released on the receiver's thread. Hooks may use it freely because they are
    // called from that same thread.
    std::unique_ptr<StreamConnection> conn;
    Tokens tokens;
    Hook hook;
    // Looked at before the next read, so the value in hand is still answered and flushed before
    // the stream is closed.
    bool closeNow = false;
    bool recvEnded = false;  // FT_RECV_END seen: 3 and 5 are commands again

  private:
    bool readN(char* b, size_t n) { return streamfix::readExactly(*conn, b, n); }
    // Puts four bytes together with the highest first: 00 00 03 E8 gives 1000. The first byte is
    // widened to an unsigned type before the shift, since moving a byte of 0x80 or more into the
    // sign bit of an int would be troublesome.
    bool read32(int& v) {
        unsigned char b[4];
        if (!readN(reinterpret_cast<char*>(b), 4)) return false;
        v = static_cast<int>((uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
        return true;
    }
    // Reads one value, a tag byte and then whatever that tag carries, and turns it into its token.
    // False means the stream ended, a length was out of range or the tag is unknown; in each case
    // run stops reading and closes.
    bool next(std::string& token) {
        unsigned char tag;
        if (!readN(reinterpret_cast<char*>(&tag), 1)) return false;
        int v = 0;
        switch (tag) {
            case 1: {
                char b;
                if (!readN(&b, 1)) return false;
                // The char is promoted to int, so a byte of value 1 gives "b1" and not a control
                // character.
                token = "b" + std::to_string(b);
                return true;
            }
            case 2:
                if (!read32(v)) return false;
                token = "i" + std::to_string(v);
                return true;
            // Laid out like an int32 but under a tag of its own, and kept apart as "c": protocol 2
            // sends as commands a number of the steps that protocol 1 sends as plain int32 values.
            case 16:
                if (!read32(v)) return false;
                token = "c" + std::to_string(v);
                return true;
            case 3:
            case 5: {
                char b[8];
                if (!readN(b, 8)) return false;
                // Both eight-byte kinds arrive highest byte first. They are gathered as an
                // unsigned number, and only then read as a signed integer or as the bits of a
                // double.
                uint64_t u = 0;
                for (char c : b) u = (u << 8) | static_cast<unsigned char>(c);
                if (tag == 3) {
                    token = "l" + std::to_string(static_cast<long long>(u));
                } else {
                    double d;
                    // Copying the bits is the defined way to read them as a double. The token then
                    // keeps only the whole part, so 1500.0 becomes "d1500" and tests need not
                    // compare floating-point text.
                    memcpy(&d, &u, sizeof d);
                    token = "d" + std::to_string(static_cast<long long>(d));
                }
                return true;
            }
            case 6:
            case 14: {
                // The length is checked before memory is set aside for it: a negative one or one
                // above 1 MiB ends the session.
                if (!read32(v) || v < 0 || v > (1 << 20)) return false;
                std::string s(static_cast<size_t>(v), '\0');
                if (v > 0 && !readN(s.data(), s.size())) return false;
                // Text is kept in full, while for raw bytes the length alone is recorded, so file
                // contents do not fill up the token list.
                token = tag == 6 ? "s" + s : "x" + std::to_string(v);
                return true;
            }
            case 7: token = "n"; return true;
            case 8: token = "N"; return true;
            case 9:
            case 12:
                if (!read32(v)) return false;
                token = "o" + std::to_string(v);
                return true;
            case 10:
            case 13: token = "e"; return true;
            case 11: {
                char b;
                // The byte is read and dropped so that the next tag is looked for in the right
                // place.
                if (!readN(&b, 1)) return false;
                token = "f";
                return true;
            }
            // Without knowing the tag there is no telling how many bytes belong to it, so reading
            // cannot go on.
            default: return false;
        }
    }
    // The receiver's loop: record a value, offer it to the hook, otherwise give the default
    // answer, then flush. It ends when the client's stream ends, on a value next cannot read, on
    // closeNow, or on c55, the client's closing command.
    void run(int protocol) {
        // With no connection taken, the thread ends with an empty token list, so a test that
        // counts tokens after a refused connection finds none.
        conn = server.take(20000);
        if (!conn) return;
        std::string t;
        while (!closeNow && next(t)) {
            tokens.push_back(t);
            // Passed over before the hook sees it: this value asks for no answer, but it stays in
            // the token list.
            if (t == "f") continue;
            // A hook that returns true has replaced the default answer entirely, including its
            // changes to recvEnded. One that takes over "i4" must therefore set recvEnded itself
            // if later steps depend on it.
            if (hook && hook(*this, t)) {
                flush();
                continue;
            }
            // The start, mark and quit values are int32 in protocol 1 and commands in protocol 2.
            // The end marker "i4" and the closing "c55" have the same form in both, so they are
            // compared literally.
            const std::string code = protocol == 2 ? "c" : "i";
            if (t == "i4") {
                recvEnded = true;
            } else if (t == "c58") {
                replyInt32(FT_TRANSACTION_SYNC);
            } else if (recvEnded && t == code + "5") {
                // The acknowledgement is a reply code followed by an int64. It is given only after
                // the end marker, because the same numbers 3 and 5 have other meanings while
                // entries are being sent: "i3" there belongs to an entry.
                replyInt32(FT_ACK_COMPLETE);
                replyInt64(1000);
            } else if (recvEnded && t == code + "3") {
                replyInt32(FT_QUIT_ACK);
            } else if (t == "c55") {
                break;
            } else if (t == code + "1" || t == code + "24") {
                // A new transaction brings entries again, so 3 and 5 stop being commands until its
                // own end marker arrives.
                recvEnded = false;
            }
            flush();
        }
        // Closes the stream on this thread, before join returns, so the client sees the end of the
        // stream without the test having to destroy the receiver.
        conn.reset();
    }
    std::thread thread;
};

// Adds what a real connection needs: a trust file, the object translators and a principal with a
// matching certificate and key. Runs go through runTo for protocol 1 or runToAsset for protocol 2,
// against a ScriptedReceiver.
class FtPushRunTest : public FtPushTest {
  protected:
    void SetUp() override {
        FtPushTest::SetUp();
        // The trust file is a static setting of Connection, not part of one run, so TearDown
        // clears it again for the tests that follow.
        Connection::setTrustFile(certs::get().caFile.c_str());
        MessageBase::registerObjectXlator(97, PrincipalXlator);
        MessageBase::registerObjectXlator(Endpoint::kObjectId, EndpointXlator);
        // Made from the same certificate that the runs present as the client's, so the identity
        // sent in the session and the one used for TLS agree.
        principal.reset(Principal::createFromCertificate(certs::get().principal.cert));
        ASSERT_NE(principal, nullptr);
    }
    void TearDown() override {
        Connection::setTrustFile(nullptr);
        FtPushTest::TearDown();
    }
    // An Ft of the given transactions (in order), measured.
    std::unique_ptr<Ft> job(std::vector<FtTransaction*> ts) {
        auto ft = std::make_unique<Ft>();
        // Added from last to first, because the transaction added last is the one that runs first.
        // A job of {one, two, three} thus runs in the order it is written.
        for (auto it = ts.rbegin(); it != ts.rend(); ++it) ft->add(*it);
        ft->preCopy(&listener);
        // EXPECT and not ASSERT, since the fatal form cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(ft->preCopyDone);
        // Drops the report that preCopy itself made, so the tests see only calls that belong to
        // the run.
        listener.calls.clear();
        return ft;
    }
    // Uses the form of copyTo that takes a host and a port, which negotiates protocol 1. It
    // returns after the receiver's thread has ended, so tokens can be read straight away.
    void runTo(Ft& ft, ScriptedReceiver& peer) {
        const certs::Pair& me = certs::get().principal;
        ft.copyTo(principal.get(), "127.0.0.1", peer.server.port().c_str(), me.cert, me.key,
                  &listener, transcript.c_str());
        peer.join();
    }
    // Uses the form of copyTo that takes an asset and an endpoint. With the agent versions the
    // tests pass, this one speaks protocol 2. Both objects live on this stack frame, which is
    // enough because copyTo returns only when the run is over.
    void runToAsset(Ft& ft, ScriptedReceiver& peer, const char* version) {
        Asset asset;
        asset.name = copyText("web1");
        asset.hostname = copyText("127.0.0.1");
        asset.ftport = atoi(peer.server.port().c_str());
        asset.agentVersion = copyText(version);
        Endpoint endpoint("ep1", "files", Endpoint::kFtp, "", "asset1", nullptr);
        const certs::Pair& me = certs::get().principal;
        ft.copyTo(principal.get(), &asset, &endpoint, me.cert, me.key, nullptr, &listener,
                  transcript.c_str());
        peer.join();
    }
    std::unique_ptr<Principal> principal;
};

TEST_F(FtPushRunTest, ProtocolOneRunSendsTheSessionInOrder) {
    FtTransaction* t = newTransaction(dir + "/src/a.txt", "/dst");
    t->bandwidthUnit = 2;
    // A bandwidth of 1.5 in unit 2 comes out as 1500 kbps: "d1500" on the wire and 1500.000000 in
    // the transcript. The value 1.5 is exact in a float, so no rounding can disturb the
    // comparison.
    t->bandwidth = 1.5f;
    auto ft = job({t});
    ScriptedReceiver peer(certs::get().leaf);
    peer.start(1);
    runTo(*ft, peer);

    // Guards the iterator arithmetic below: begin() + 12 and end() - 6 would be invalid on a
    // shorter list.
    ASSERT_GE(peer.tokens.size(), 14u);
    const Tokens head(peer.tokens.begin(), peer.tokens.begin() + 12);
    // The order matters as much as the values: protocol and identity first, then the bandwidth
    // limit, and only then the transaction's start with its destination and its first entry.
    EXPECT_EQ(head, (Tokens{"i100", "i1", "s" + std::string(principal->getDomain()),
                            "s" + std::string(principal->getPrincipalString()), "i27", "d1500",
                            "i1", "s/dst", "b0", "sa.txt", "n", "i3"}));
    const Tokens tail(peer.tokens.end() - 6, peer.tokens.end());
    // After the end marker the client asks for an acknowledgement with "i5", asks once more after
    // "i2", and quits with "i3". "c55" comes last, when the quit has been answered.
    EXPECT_EQ(tail, (Tokens{"i4", "i5", "i2", "i5", "i3", "c55"}));

    // A single transaction gives two reports: its own done, naming the source, and then the done
    // for the whole run with a null source and the totals.
    ASSERT_EQ(listener.calls.size(), 2u);
    EXPECT_EQ(listener.calls[0].kind, "done");
    EXPECT_EQ(listener.calls[0].source, dir + "/src/a.txt");
    EXPECT_EQ(listener.calls[1].kind, "done");
    EXPECT_EQ(listener.calls[1].source, "(null)");
    EXPECT_EQ(listener.calls[1].bytes, 1000);
    EXPECT_EQ(listener.calls[1].total, 1000);
    std::string text = readFile(transcript);
    EXPECT_NE(text.find("Starting file transfer.\nConnecting to 127.0.0.1." + peer.server.port() +
                        "\nConnected OK\nNegotiated protocol: 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nBandwidth will be limited to: 1500.000000 kbps\n"), std::string::npos);
    EXPECT_NE(text.find("\nFile transfer complete.\n"), std::string::npos);
    EXPECT_NE(text.find("            Transactions: 1\n"), std::string::npos);
}

TEST_F(FtPushRunTest, ThreeTransactionsTheMiddleOneFailing) {
    auto ft = job({newTransaction(dir + "/src/a.txt", "/one"),
                   newTransaction(dir + "/src/b.log", "/two"),
                   newTransaction(dir + "/src/sub", "/three")});
    ScriptedReceiver peer(certs::get().leaf);
    int starts = 0;
    peer.start(2, [&](ScriptedReceiver& p, const std::string& t) {
        // The counter moves only on "c1", as the second operand is evaluated only then. The first
        // start falls through to the default handling and the second is answered with an error.
        if (t == "c1" && ++starts == 2) {
            // An error reply is the code followed by its fields in a fixed order. The first text
            // is reported as the destination, the second as the source, the fourth as the message
            // and the last as the detail, as the checks below show.
            p.replyInt32(FT_ERROR);
            p.replyString("/two/b.log");
            p.replyString("b.log");
            p.replyString("");
            p.replyString("No space left");
            p.replyInt32(28);
            p.replyString("(28) No space left on device");
            return true;
        }
        return false;
    });
    runToAsset(*ft, peer, "vantrel-1.7.1");

    // Checked on the wire as well as in the reports: neither the third destination nor a third
    // start command may have been sent.
    EXPECT_EQ(peer.count("s/three"), 0);
    EXPECT_EQ(peer.count("c1"), 2);  // the third never started
    // The first transaction keeps its done although the run fails, and the error is the last
    // report: no done for the whole run may follow it.
    ASSERT_EQ(listener.calls.size(), 2u);
    EXPECT_EQ(listener.calls[0].kind, "done");
    EXPECT_EQ(listener.calls[0].destination, "/one");
    EXPECT_EQ(listener.calls[1].kind, "error");
    EXPECT_EQ(listener.calls[1].message, "No space left");
    EXPECT_EQ(listener.calls[1].detail, "(28) No space left on device");
    EXPECT_EQ(listener.calls[1].source, "b.log");
    EXPECT_EQ(listener.calls[1].destination, "/two/b.log");
    std::string text = readFile(transcript);
    EXPECT_NE(text.find("Negotiated protocol: 2\n"), std::string::npos);
    EXPECT_NE(text.find("\nFile transfer failed.\nNo space left\n    (1) (28) No space left on device\n"),
              std::string::npos);
    // Quit handshake still done.
    EXPECT_EQ(peer.tokens.back(), "c55");
}

TEST_F(FtPushRunTest, EndOfStreamBeforeTheAcknowledgementFails) {
    for (int protocol : {1, 2}) {
        SCOPED_TRACE(protocol);
        listener.calls.clear();
        auto ft = job({newTransaction(dir + "/src/a.txt", "/dst")});
        ScriptedReceiver peer(certs::get().leaf);
        peer.start(protocol, [](ScriptedReceiver& p, const std::string& t) {
            // Returning false still lets the default note the end marker. The loop then sees
            // closeNow and closes the stream before reading the client's request for an
            // acknowledgement.
            if (t == "i4") p.closeNow = true;  // gone before acknowledging anything
            return false;
        });
        if (protocol == 1)
            runTo(*ft, peer);
        else
            runToAsset(*ft, peer, "vantrel-2.0.0");
        ASSERT_FALSE(listener.calls.empty());
        EXPECT_EQ(listener.calls.back().kind, "error");
        EXPECT_EQ(listener.calls.back().message, "Unexpected protocol error reading from stream");
        // Only the whole run's done, the one with a null source, is ruled out.
        for (const Call& c : listener.calls)
            EXPECT_FALSE(c.kind == "done" && c.source == "(null)") << "a lost stream reported done";
    }
}

// A receiver that quits before it acknowledges the transfer has not taken it.
TEST_F(FtPushRunTest, QuitBeforeTheAcknowledgementFails) {
    auto ft = job({newTransaction(dir + "/src/a.txt", "/dst")});
    ScriptedReceiver peer(certs::get().leaf);
    peer.start(1, [](ScriptedReceiver& p, const std::string& t) {
        if (t == "i4") {
            // The hook takes over "i4", so the default no longer sets this. Without it the "i5"
            // below would not be recognised and the quit would go unanswered later.
            p.recvEnded = true;
            p.replyInt32(FT_QUIT_ACK);
            return true;
        }
        // Returning true without writing anything swallows the requests for an acknowledgement,
        // while the other values still get their default answers.
        return p.recvEnded && t == "i5";  // never acknowledged
    });
    runTo(*ft, peer);
    ASSERT_FALSE(listener.calls.empty());
    EXPECT_EQ(listener.calls.back().kind, "error");
    EXPECT_EQ(listener.calls.back().message, "Unexpected protocol error reading from stream");
    EXPECT_EQ(readFile(transcript).find("\nFile transfer complete.\n"), std::string::npos);
    // The client still closes the session in the ordinary way after the failure.
    EXPECT_EQ(peer.tokens.back(), "c55");
}

// A receiver that neither answers the quit nor ends the stream: the run still
// returns (the socket is shut down in the end), and fails, since in the first
// form the quit's answer is the only confirmation of the install.
TEST_F(FtPushRunTest, ReceiverThatNeverAnswersTheQuitDoesNotHoldTheRun) {
    auto ft = job({newTransaction(dir + "/src/a.txt", "/dst")});
    ScriptedReceiver peer(certs::get().leaf);
    std::atomic<bool> release{false};
    std::atomic<bool> gaveUp{false};
    peer.start(1, [&release, &gaveUp](ScriptedReceiver& p, const std::string& t) {
        if (!(p.recvEnded && t == "i3")) return false;
        int i = 0;
        // Waits for the test to release it, at most 3000 times 10 ms, or 30 s. Reaching that limit
        // means copyTo was still waiting for the receiver, which gaveUp reports.
        for (; i < 3000 && !release.load(); i++) usleep(10000);
        gaveUp = i == 3000;
        return true;
    });
    const certs::Pair& me = certs::get().principal;
    // Not done through runTo, which would join the receiver inside the call: release has to be set
    // between the return of copyTo and the join, or the hook would sleep for its full 30 s.
    ft->copyTo(principal.get(), "127.0.0.1", peer.server.port().c_str(), me.cert, me.key,
               &listener, transcript.c_str());
    EXPECT_FALSE(gaveUp.load()) << "the run waited for the receiver to let go";
    release = true;
    peer.join();
    ASSERT_FALSE(listener.calls.empty());
    EXPECT_EQ(listener.calls.back().kind, "error");
    EXPECT_EQ(listener.calls.back().message, "Unexpected protocol error reading from stream");
}

TEST_F(FtPushRunTest, FailFromTheReceiverAtAStep) {
    auto ft = job({newTransaction(dir + "/src/a.txt", "/dst")});
    ScriptedReceiver peer(certs::get().leaf);
    peer.start(1, [](ScriptedReceiver& p, const std::string& t) {
        if (t == "i4") {
            p.recvEnded = true;
            // A fail reply carries just one text and no paths, so the listener gets it as the
            // message with a null source, unlike an error reply, which names the entry.
            p.replyInt32(FT_FAIL);
            p.replyString("quota exceeded");
            return true;
        }
        return false;
    });
    runTo(*ft, peer);
    ASSERT_FALSE(listener.calls.empty());
    EXPECT_EQ(listener.calls.back().kind, "error");
    EXPECT_EQ(listener.calls.back().message, "quota exceeded");
    EXPECT_EQ(listener.calls.back().source, "(null)");
    EXPECT_EQ(peer.tokens.back(), "c55");
}

// The second form's options go out only when set.
TEST_F(FtPushRunTest, SecondFormOptionsOnlyWhenSet) {
    for (bool set : {false, true}) {
        SCOPED_TRACE(set);
        FtTransaction* t = newTransaction(dir + "/src/a.txt", "/dst");
        // Both options follow the same flag, so one pass shows that each command goes out once and
        // the other that neither goes out at all.
        t->noBackups = set;
        t->tolerateChanges = set;
        auto ft = job({t});
        ScriptedReceiver peer(certs::get().leaf);
        peer.start(2);
        runToAsset(*ft, peer, "vantrel-1.7.1");
        EXPECT_EQ(peer.count("c31"), set ? 1 : 0);
        EXPECT_EQ(peer.count("c61"), set ? 1 : 0);
        ASSERT_FALSE(listener.calls.empty());
        EXPECT_EQ(listener.calls.back().kind, "done");
    }
}

// In the second form the run waits for the answer to its last FT_MARK_COMPLETE:
// a failure the receiver reports before it is the run's result.
TEST_F(FtPushRunTest, SecondFormWaitsForTheLastAcknowledgement) {
    auto ft = job({newTransaction(dir + "/src/a.txt", "/dst")});
    ScriptedReceiver peer(certs::get().leaf);
    int marks = 0;
    peer.start(2, [&marks](ScriptedReceiver& p, const std::string& t) {
        // Counts only marks sent after the end marker. The first is left to the default
        // acknowledgement and the second gets the answer below.
        if (!(p.recvEnded && t == "c5") || ++marks < 2) return false;
        p.replyInt32(FT_ERROR);
        p.replyString("/dst/a.txt");
        p.replyString("a.txt");
        p.replyString("");
        p.replyString("refused at install");
        p.replyInt32(1);
        p.replyString("");
        // The awaited acknowledgement does arrive, right behind the error. The run must fail all
        // the same, so an acknowledgement may not cover up a failure that came before it.
        p.replyInt32(FT_ACK_COMPLETE);
        p.replyInt64(1000);
        return true;
    });
    runToAsset(*ft, peer, "vantrel-1.7.1");
    EXPECT_EQ(marks, 2);
    EXPECT_NE(readFile(transcript).find("\nFile transfer failed.\nrefused at install\n"),
              std::string::npos);
    ASSERT_FALSE(listener.calls.empty());
    EXPECT_EQ(listener.calls.back().kind, "error");
    EXPECT_EQ(listener.calls.back().message, "refused at install");
}

// The job has two transactions, but a connection that was never made belongs to neither. It is
// reported once, under the source and destination of the first.
TEST_F(FtPushRunTest, ConnectionFailuresReportTheFirstTransaction) {
    struct Case {
        const char* what;
        const certs::Pair* receiver;  // null: nobody listens
        const char* message;
    };
    const certs::Fixture& f = certs::get();
    for (const Case& c : {Case{"nobody listens", nullptr, "Unable to connect: Unable to connect"},
                          Case{"a receiver the trust anchors do not vouch for", &f.selfSigned,
                               "Unable to connect: Authentication failure"}}) {
        SCOPED_TRACE(c.what);
        listener.calls.clear();
        auto ft = job({newTransaction(dir + "/src/a.txt", "/one"),
                       newTransaction(dir + "/src/b.log", "/two")});
        std::unique_ptr<ScriptedReceiver> peer;
        // A port on which nobody listens serves the first case; the second replaces it with the
        // port of a real server that presents a self-signed certificate.
        std::string port = std::to_string(streamfix::freePort());
        if (c.receiver != nullptr) {
            peer = std::make_unique<ScriptedReceiver>(*c.receiver);
            peer->start(1);
            port = peer->server.port();
        }
        ft->copyTo(principal.get(), "127.0.0.1", port.c_str(), f.principal.cert, f.principal.key,
                   &listener, transcript.c_str());
        if (peer) peer->join();
        ASSERT_EQ(listener.calls.size(), 1u);
        EXPECT_EQ(listener.calls[0].kind, "error");
        EXPECT_EQ(listener.calls[0].message, c.message);
        EXPECT_EQ(listener.calls[0].source, dir + "/src/a.txt");
        EXPECT_EQ(listener.calls[0].destination, "/one");
        EXPECT_NE(readFile(transcript).find(std::string("\nError: ") + c.message + "\n"),
                  std::string::npos);
        if (peer) {
            // "i1" is among the first values of a protocol 1 session, so its absence shows that
            // not even the session's opening went out.
            EXPECT_EQ(peer->count("i1"), 0) << "nothing is sent to an unverified receiver";
        }
    }
}

// The sender writes entries back to back while the reader takes a reply for
// each of them on the same TLS session.
TEST_F(FtPushRunTest, RepliesWhileSendingStress) {
    // Many small files rather than a few large ones, since it is the number of replies crossing
    // the outgoing entries that puts the shared session under strain.
    const int kDirs = 10, kFiles = 30;
    std::string tree = dir + "/tree";
    mkdir(tree.c_str(), 0755);
    for (int d = 0; d < kDirs; d++) {
        std::string sub = tree + "/d" + std::to_string(d);
        mkdir(sub.c_str(), 0755);
        for (int f = 0; f < kFiles; f++)
            writeFile(sub + "/f" + std::to_string(f), std::string(100 + f * 37, 'a' + f % 26));
    }
    auto ft = job({newTransaction(tree, "/dst")});
    ScriptedReceiver peer(certs::get().leaf);
    peer.start(2, [](ScriptedReceiver& p, const std::string& t) {
        // Before the end marker "i3" belongs to an entry, so the hook answers once for each file
        // and directory. Afterwards the same value is left alone.
        if (t != "i3" || p.recvEnded) return false;
        // Two replies go out for each entry: an update, which reaches the listener as progress,
        // and a line of output for the transcript. Counting both shows whether one was lost or
        // misread.
        p.replyInt32(FT_UPDATE);
        p.replyString("/dst/x");
        p.replyString("x");
        p.replyString("x");
        p.replyInt64(1);
        p.replyInt64(2);
        p.replyInt64(3);
        p.replyInt32(FT_OUTPUT);
        p.replyString("entry\n");
        return true;
    });
    runToAsset(*ft, peer, "vantrel-1.7.1");
    // The top directory, then ten directories with thirty files each: 1 + 10 * (1 + 30) = 311
    // entries.
    const int entries = 1 + kDirs * (1 + kFiles);
    EXPECT_EQ(peer.count("i3"), entries);
    EXPECT_EQ(listener.progressCalls.load(), entries);
    ASSERT_FALSE(listener.calls.empty());
    EXPECT_EQ(listener.calls.back().kind, "done");
    EXPECT_EQ(listener.calls.back().source, "(null)");
    std::string text = readFile(transcript);
    size_t lines = 0;
    // The search resumes one character after each match. The text cannot overlap with itself, so
    // no line is counted twice.
    for (size_t at = 0; (at = text.find("entry\n", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, static_cast<size_t>(entries));
}

// --- against the test receiver

class FtPushReceiverTest : public FtPushRunTest {
  protected:
    void SetUp() override {
        FtPushRunTest::SetUp();
        root = dir + "/root";
        mkdir(root.c_str(), 0755);
        ftrecv::Options o;
        o.root = root;
        receiver = std::make_unique<ftrecv::Receiver>(o);
        ASSERT_GT(receiver->start(), 0);
    }
    void TearDown() override {
        // The receiver is stopped before the base class deletes the directory it writes into.
        receiver.reset();
        FtPushRunTest::TearDown();
    }
    // For the first run of a test: it waits until one session has ended. A test that goes on to a
    // second run calls copyTo itself and waits for two, as the receiver counts its sessions over
    // its whole life.
    void run(Ft& ft) {
        const certs::Pair& me = certs::get().principal;
        ft.copyTo(principal.get(), "127.0.0.1", receiver->portText().c_str(), me.cert, me.key,
                  &listener, transcript.c_str());
        EXPECT_TRUE(receiver->waitSessionsEnded(1));
    }
    std::string root;
    std::unique_ptr<ftrecv::Receiver> receiver;
};

TEST_F(FtPushReceiverTest, TreeArrivesWhole) {
    // The destination does not exist yet and the whole directory is sent, so its contents land
    // directly below out, not below out/src.
    auto ft = job({newTransaction(dir + "/src", "out")});
    run(*ft);
    ASSERT_FALSE(listener.calls.empty());
    EXPECT_EQ(listener.calls.back().kind, "done") << listener.calls.back().message;
    EXPECT_EQ(readFile(root + "/out/a.txt"), std::string(1000, 'a'));
    EXPECT_EQ(readFile(root + "/out/b.log"), "bb");
    EXPECT_EQ(readFile(root + "/out/sub/c"), "ccc");
    EXPECT_TRUE(receiver->session(0).quitHandshake);
}

TEST_F(FtPushReceiverTest, FaultsAtAStep) {
    struct Case {
        const char* what;
        ftrecv::FaultKind kind;
        int step;
        const char* message;  // of the final error; null: the run succeeds
        bool thirdStarts;
    };
    // Protocol 2, so a transaction ends only once the receiver has synced it.
    // The transactions are three files; each takes four steps (start, entry,
    // end, sync), so step 5 is the second one's start.
    const Case cases[] = {
        {"an error at the second transaction", ftrecv::FaultKind::Error, 5, "Injected failure",
         false},
        {"a failure at the second transaction", ftrecv::FaultKind::Fail, 5, "Injected failure",
         false},
        {"an early close", ftrecv::FaultKind::Close, 2,
         "Unexpected protocol error reading from stream", false},
        {"an unknown reply is passed over", ftrecv::FaultKind::UnknownReply, 5, nullptr, true},
    };
    int sessions = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        listener.calls.clear();
        ftrecv::Fault f;
        f.kind = c.kind;
        f.step = c.step;
        // One receiver serves all the cases, so the fault is set again before each run and each
        // case adds one session to the count.
        receiver->setFault(f);
        auto ft = job({newTransaction(dir + "/src/a.txt", "one"),
                       newTransaction(dir + "/src/b.log", "two"),
                       newTransaction(dir + "/src/sub/c", "three")});
        Asset asset;
        asset.name = copyText("web1");
        asset.hostname = copyText("127.0.0.1");
        asset.ftport = receiver->port();
        asset.agentVersion = copyText("vantrel-1.7.1");
        Endpoint endpoint("ep1", "files", Endpoint::kFtp, "", "asset1", nullptr);
        const certs::Pair& me = certs::get().principal;
        ft->copyTo(principal.get(), &asset, &endpoint, me.cert, me.key, nullptr, &listener,
                   transcript.c_str());
        ASSERT_TRUE(receiver->waitSessionsEnded(++sessions));
        ASSERT_FALSE(listener.calls.empty());
        const Call& last = listener.calls.back();
        if (c.message == nullptr) {
            EXPECT_EQ(last.kind, "done") << last.message;
            EXPECT_EQ(last.source, "(null)");
        } else {
            EXPECT_EQ(last.kind, "error");
            EXPECT_EQ(last.message, c.message);
            for (const Call& call : listener.calls)
                EXPECT_FALSE(call.kind == "done" && call.source == "(null)");
        }
        // The third transaction's start can be recognised by its destination text. texts counts
        // sessions from 0, so the run just finished is sessions - 1.
        bool third = false;
        for (const std::string& v : receiver->texts(sessions - 1))
            if (v == "str three") third = true;
        EXPECT_EQ(third, c.thirdStarts);
    }
}

TEST_F(FtPushReceiverTest, MoveRemovesWhatWasSentButNotLinkTargetsOrTheDirectory) {
    std::string outside = dir + "/outside";
    writeFile(outside, "stays");
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    FtTransaction* contents = newTransaction(dir + "/src", "moved");
    // Only what lies below src is sent and moved, so src itself has to be left standing, but empty
    // of the files that went.
    contents->contentsOnly = true;
    contents->move = true;
    FtTransaction* linked = newTransaction(link, "linked");
    linked->move = true;
    auto ft = job({contents, linked});
    Asset asset;
    asset.name = copyText("web1");
    asset.hostname = copyText("127.0.0.1");
    asset.ftport = receiver->port();
    asset.agentVersion = copyText("vantrel-1.7.1");
    Endpoint endpoint("ep1", "files", Endpoint::kFtp, "", "asset1", nullptr);
    const certs::Pair& me = certs::get().principal;
    ft->copyTo(principal.get(), &asset, &endpoint, me.cert, me.key, nullptr, &listener,
               transcript.c_str());
    ASSERT_TRUE(receiver->waitSessionsEnded(1));
    ASSERT_FALSE(listener.calls.empty());
    EXPECT_EQ(listener.calls.back().kind, "done") << listener.calls.back().message;

    struct stat st;
    // stat is enough for the directory. The checks after it use lstat, which looks at the name
    // itself: stat would follow a link and could not show whether the link is gone.
    EXPECT_EQ(stat((dir + "/src").c_str(), &st), 0) << "the directory itself stays";
    EXPECT_NE(lstat((dir + "/src/a.txt").c_str(), &st), 0);
    EXPECT_NE(lstat((dir + "/src/sub").c_str(), &st), 0);
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed";
    EXPECT_EQ(readFile(outside), "stays") << "its target is not";
    std::string text = readFile(transcript);
    EXPECT_NE(text.find("\nMove selected.  Removing source files.\n"), std::string::npos);
    EXPECT_NE(text.find("    " + link + "\n"), std::string::npos);
}

// A source that cannot be removed after the move is reported once, as that
// failure, and counted in the summary; in the first form nothing is moved.
TEST_F(FtPushReceiverTest, MoveFailureIsReportedOnceAndTheFirstFormMovesNothing) {
    // Provokes a failed removal at just the right moment. The transaction's own done arrives
    // before the moved sources are removed, so deleting the file there lets the copy succeed and
    // the removal fail.
    class VanishingListener : public RecordingListener {
      public:
        void done(const char* s, const char* d, long long bytes, long long total) override {
            // The source goes away once its transaction is over.
            if (s != nullptr && !removeOnDone.empty()) unlink(removeOnDone.c_str());
            RecordingListener::done(s, d, bytes, total);
        }
        std::string removeOnDone;
    };
    const std::string gone = dir + "/src/b.log";
    VanishingListener vanishing;
    vanishing.removeOnDone = gone;
    FtTransaction* t = newTransaction(gone, "moved");
    t->move = true;
    auto ft = job({t});
    Asset asset;
    asset.name = copyText("web1");
    asset.hostname = copyText("127.0.0.1");
    asset.ftport = receiver->port();
    asset.agentVersion = copyText("vantrel-1.7.1");
    Endpoint endpoint("ep1", "files", Endpoint::kFtp, "", "asset1", nullptr);
    const certs::Pair& me = certs::get().principal;
    ft->copyTo(principal.get(), &asset, &endpoint, me.cert, me.key, nullptr, &vanishing,
               transcript.c_str());
    ASSERT_TRUE(receiver->waitSessionsEnded(1));
    // Exactly two calls: the transaction did succeed, and the run then ends with the removal error
    // instead of a done. The file's name is left to the transcript, so the error has a null
    // source.
    ASSERT_EQ(vanishing.calls.size(), 2u);
    EXPECT_EQ(vanishing.calls[0].kind, "done");
    EXPECT_EQ(vanishing.calls[1].kind, "error");
    EXPECT_EQ(vanishing.calls[1].source, "(null)");
    EXPECT_EQ(vanishing.calls[1].message,
              "One or more files could not be removed on the source after they were copied");
    EXPECT_EQ(vanishing.calls[1].detail, "");
    std::string text = readFile(transcript);
    EXPECT_NE(text.find("Error: unable to remove " + gone + ".  Unable to stat file.\n"),
              std::string::npos);
    EXPECT_NE(text.find("        Unable to Remove: 1\n"), std::string::npos);

    // Without an asset: protocol 1, and the source stays.
    const std::string kept = dir + "/src/a.txt";
    // Asks for a move exactly as above. Only the form of copyTo differs, so the surviving file can
    // be put down to the protocol.
    FtTransaction* first = newTransaction(kept, "kept");
    first->move = true;
    auto plain = job({first});
    plain->copyTo(principal.get(), "127.0.0.1", receiver->portText().c_str(), me.cert, me.key,
                  &listener, transcript.c_str());
    ASSERT_TRUE(receiver->waitSessionsEnded(2));
    ASSERT_FALSE(listener.calls.empty());
    EXPECT_EQ(listener.calls.back().kind, "done") << listener.calls.back().message;
    EXPECT_EQ(readFile(root + "/kept"), std::string(1000, 'a'));
    struct stat st;
    EXPECT_EQ(lstat(kept.c_str(), &st), 0);
}

// Validation turns the transaction's modified-only option off: nothing gone
// from the source is removed and no local index is written for it.
TEST_F(FtPushReceiverTest, ValidatedTransactionRemovesNothingAndWritesNoIndex) {
    auto first = job({newTransaction(dir + "/src", "out")});
    run(*first);
    // Gives the second run something it could remove at the destination: b.log is there from the
    // first run and no longer at the source.
    ASSERT_EQ(unlink((dir + "/src/b.log").c_str()), 0);
    FtTransaction* t = newTransaction(dir + "/src", "out");
    t->modifiedOnly = true;
    t->removeNotOnSource = true;
    // Set together with modifiedOnly and removeNotOnSource, whose effects it has to switch off.
    // The transcript shows that MD5 sums were requested instead.
    t->validate = true;
    t->indexName = copyText((dir + "/idx").c_str());
    auto second = job({t});
    const certs::Pair& me = certs::get().principal;
    second->copyTo(principal.get(), "127.0.0.1", receiver->portText().c_str(), me.cert, me.key,
                   &listener, transcript.c_str());
    ASSERT_TRUE(receiver->waitSessionsEnded(2));
    ASSERT_FALSE(listener.calls.empty());
    EXPECT_EQ(listener.calls.back().kind, "done") << listener.calls.back().message;
    std::string text = readFile(transcript);
    EXPECT_NE(text.find("Requesting MD5 sums from remote...\n"), std::string::npos);
    EXPECT_EQ(text.find("Removing files not found on source"), std::string::npos);
    EXPECT_EQ(readFile(root + "/out/b.log"), "bb");
    struct stat st;
    // The index would be named after indexName with the host added to it, hence the -127.0.0.1.
    EXPECT_NE(lstat((dir + "/idx-127.0.0.1").c_str(), &st), 0);
}

TEST_F(FtPushReceiverTest, ModifiedOnlySendsChangesAndRemovesWhatIsGone) {
    auto first = job({newTransaction(dir + "/src", "out")});
    run(*first);
    ASSERT_EQ(readFile(root + "/out/b.log"), "bb");

    // The file shrinks from 1000 to 7 bytes, so the change shows in its size as well and does not
    // rest on the file time alone, which could be the same for two quick writes.
    writeFile(dir + "/src/a.txt", "changed");
    ASSERT_EQ(unlink((dir + "/src/b.log").c_str()), 0);
    FtTransaction* t = newTransaction(dir + "/src", "out");
    t->modifiedOnly = true;
    t->removeNotOnSource = true;
    auto second = job({t});
    listener.calls.clear();
    const certs::Pair& me = certs::get().principal;
    second->copyTo(principal.get(), "127.0.0.1", receiver->portText().c_str(), me.cert, me.key,
                   &listener, transcript.c_str());
    ASSERT_TRUE(receiver->waitSessionsEnded(2));
    ASSERT_FALSE(listener.calls.empty());
    EXPECT_EQ(listener.calls.back().kind, "done") << listener.calls.back().message;
    EXPECT_EQ(readFile(root + "/out/a.txt"), "changed");
    EXPECT_EQ(readFile(root + "/out/sub/c"), "ccc");
    struct stat st;
    // Removal at the destination takes both options: modifiedOnly brings the receiver's index, and
    // removeNotOnSource acts on the names in it that the source no longer has.
    EXPECT_NE(lstat((root + "/out/b.log").c_str(), &st), 0);
    std::string text = readFile(transcript);
    EXPECT_NE(text.find("\nSending modified files only.\n"), std::string::npos);
    EXPECT_NE(text.find("Index received OK.\n"), std::string::npos);
    EXPECT_NE(text.find("\nRemoving files not found on source...\n"), std::string::npos);
    EXPECT_NE(text.find("     Total Files Skipped: "), std::string::npos);
}

// What a receiver sends is bounded before it is stored: a reply text that
// announces more than its bound, or a digest list nobody asked for, fails
// the transfer where it passes the bound instead of being taken in whole.
TEST_F(FtPushRunTest, FloodsFromTheReceiverAreRefusedAtTheirBound) {
    // A string value's head announcing 1 GiB; only a little of it follows.
    auto hugeString = [](ScriptedReceiver& p) {
        // Tag 6 is a text, and the four bytes after it are the length with the highest byte first:
        // 0x40000000 is 1073741824 bytes.
        const unsigned char head[] = {6, 0x40, 0, 0, 0};
        // The bytes below go straight to the connection, past the outgoing message. Whatever is
        // still waiting in that message has to leave first, or the head would arrive before the
        // reply it belongs to.
        p.conn->getWriteMessage()->flush();
        p.conn->writeBytes(reinterpret_cast<const char*>(head), sizeof head);
        std::string some(70000, 'x');
        p.conn->writeBytes(some.data(), static_cast<int>(some.size()));
    };
    struct Case {
        const char* what;
        std::function<void(ScriptedReceiver&)> reply;
        const char* message;
    } cases[] = {
        {"a transcript text",
         [&](ScriptedReceiver& p) {
             p.replyInt32(FT_OUTPUT);
             hugeString(p);
         },
         "Unexpected protocol error reading from stream"},
        {"an error message",
         [&](ScriptedReceiver& p) {
             p.replyInt32(FT_ERROR);
             p.replyString("/dst");
             p.replyString("/src");
             p.replyString("");
             hugeString(p);
         },
         "Unexpected protocol error reading from stream"},
        {"a digest list nobody asked for",
         [](ScriptedReceiver& p) {
             p.replyInt32(FT_MD5_SUMS);
             // Pairs of name and digest, closed by a null text. A thousand of them are well
             // formed, so the refusal must come from their number and not from their shape.
             for (int i = 0; i < 1000; i++) {
                 p.replyString(("f" + std::to_string(i)).c_str());
                 p.replyString("0123456789abcdef0123456789abcdef");
             }
             p.replyString(nullptr);
         },
         "Protocol error: digest list longer than asked for"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        listener.calls.clear();
        auto ft = job({newTransaction(dir + "/src/a.txt", "/dst")});
        ScriptedReceiver peer(certs::get().leaf);
        peer.start(1, [&c](ScriptedReceiver& p, const std::string& t) {
            if (t != "i4") return false;
            // Set here because the hook takes the end marker over from the default handling, and
            // the client's later requests should still be recognised.
            p.recvEnded = true;
            c.reply(p);
            return true;
        });
        runTo(*ft, peer);
        ASSERT_FALSE(listener.calls.empty());
        EXPECT_EQ(listener.calls.back().kind, "error");
        EXPECT_EQ(listener.calls.back().message, c.message);
    }
}

// A receiver hook that answers the index request for "/dst" with `files`
// and leaves every other value to the default answers.
struct IndexFile {
    std::string name;
    long long modified;
    long long size;
    // Only the pointer is kept, so the text must stay alive until the run has ended.
    const char* target = nullptr;  // a link's: the record is FT_INDEX_LINK
};
ScriptedReceiver::Hook answersIndex(std::vector<IndexFile> files) {
    // The hook owns its list and carries the asked flag from one call to the next, which is why
    // the lambda is mutable. It matches the protocol 1 form of the request; a protocol 2 run asks
    // with a command.
    return [files = std::move(files), asked = false](ScriptedReceiver& p,
                                                      const std::string& token) mutable {
        // The request comes as two values, the command and then the destination. Nothing can be
        // answered yet, so this only notes that an index was asked for.
        if (token == "i20") {
            asked = true;
            return true;
        }
        // The flag is needed because the same destination text is sent again when the transaction
        // starts, and an index there would be out of place.
        if (!asked || token != "s/dst") return false;
        asked = false;
        // The index is an opening mark, one record for each entry and an end. A record gives its
        // kind, name, modification time and size, and a link adds its target.
        p.replyInt32(FT_INDEX_MARK);
        for (const IndexFile& f : files) {
            p.replyInt32(f.target != nullptr ? FT_INDEX_LINK : FT_INDEX_FILE);
            p.replyString(f.name.c_str());
            p.replyInt64(f.modified);
            p.replyInt64(f.size);
            if (f.target != nullptr) p.replyString(f.target);
        }
        p.replyInt32(FT_INDEX_END);
        return true;
    };
}

// Index records from the receiver name entries below the destination and
// hold sizes a file can have: one that reaches out of it ("../..") or a
// negative size fails the transfer, and nothing is removed or skipped on
// their word.
TEST_F(FtPushRunTest, IndexRecordsOutsideTheDestinationOrWithImpossibleSizesAreRefused) {
    struct Record {
        const char* name;
        long long size;
    };
    // The third name starts inside the destination and leaves it on the way: sub/.. is back at the
    // top, and the next .. goes above it. The last has no name at all, so it would stand for the
    // destination itself.
    const std::vector<std::vector<Record>> cases = {
        {{"../../outside", 5}},
        {{"a.txt", -5}},
        {{"sub/../../x", 1}},
        {{"", 1}},
    };
    for (const auto& records : cases) {
        SCOPED_TRACE(records[0].name);
        listener.calls.clear();
        FtTransaction* t = newTransaction(dir + "/src", "/dst");
        t->modifiedOnly = true;
        // Switched on so that a record wrongly accepted would have consequences: the source has no
        // such entry, and the client would ask for its removal.
        t->removeNotOnSource = true;
        auto ft = job({t});
        ScriptedReceiver peer(certs::get().leaf);
        std::vector<IndexFile> files;
        for (const Record& r : records) files.push_back({r.name, 0, r.size});
        peer.start(1, answersIndex(files));
        runTo(*ft, peer);
        ASSERT_FALSE(listener.calls.empty());
        EXPECT_EQ(listener.calls.back().kind, "error");
        EXPECT_EQ(listener.calls.back().message, "Protocol error receiving index");
        EXPECT_EQ(peer.count("i23"), 0);  // no FT_REMOVE
        // None of the values the client wrote may contain "..", so a refused name is not sent back
        // in another command either.
        for (const std::string& token : peer.tokens)
            EXPECT_EQ(token.find(".."), std::string::npos) << token;
    }
}

// Index names are taken in the walk's own form: a receiver's "./sub//c"
// names the entry sub/c, which is then not sent again.
TEST_F(FtPushRunTest, IndexNamesAreNormalised) {
    FtTransaction* t = newTransaction(dir + "/src", "/dst");
    t->modifiedOnly = true;
    auto ft = job({t});
    struct stat st;
    // The record must match the file in time and size, or the entry would count as modified and be
    // sent whatever became of its name.
    ASSERT_EQ(stat((dir + "/src/sub/c").c_str(), &st), 0);
    ScriptedReceiver peer(certs::get().leaf);
    peer.start(1, answersIndex({{"./sub//c", s_fixFileTime(&st.st_mtim),
                                 static_cast<long long>(st.st_size)}}));
    runTo(*ft, peer);
    ASSERT_FALSE(listener.calls.empty());
    EXPECT_EQ(listener.calls.back().kind, "done") << listener.calls.back().message;
    EXPECT_NE(readFile(transcript).find("Not modified...                       sub/c\n"),
              std::string::npos)
        << readFile(transcript);
}

}  // namespace

// Receivers that keep the silence deadline (90 s, scaled to 0.9 s) from ever
// passing by sending a little every 100 ms: replies that may come at any
// time instead of the awaited acknowledgement, or an index one record at a
// time. The push fails within its bounds all the same: the acknowledgement
// must come within the deadline once the receiver holds everything sent,
// and an index must bring kFtIndexMinimumRecords records a deadline. The
// receiver's pacing is its own; the test waits for the run to return.
TEST_F(FtPushRunTest, TricklingReceiverFailsWithinItsBounds) {
    // Calls `send` every 100 ms until the stream is gone (true) or 30 s have
    // passed (false).
    auto trickle = [](ScriptedReceiver& p, const std::function<void(ScriptedReceiver&)>& send) {
        for (int i = 0; i < 300; i++) {
            send(p);
            if (p.conn->flush() != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    struct Case {
        const char* what;
        bool modifiedOnly;
        const char* trigger;  // the client's value the trickle answers
        // Sent once before the trickle begins. The index case needs it, because records make sense
        // only after the opening mark; the other case has nothing to send here.
        std::function<void(ScriptedReceiver&)> first;
        std::function<void(ScriptedReceiver&)> each;
    } cases[] = {
        {"chatter instead of the acknowledgement", false, "i5", [](ScriptedReceiver&) {},
         [](ScriptedReceiver& p) {
             p.replyInt32(FT_OUTPUT);
             p.replyString("still working\n");
         }},
        {"an index a record at a time", true, "s/dst",
         [](ScriptedReceiver& p) { p.replyInt32(FT_INDEX_MARK); },
         [n = 0](ScriptedReceiver& p) mutable {
             p.replyInt32(FT_INDEX_FILE);
             p.replyString(("f" + std::to_string(n++)).c_str());
             p.replyInt64(0);
             p.replyInt64(1);
         }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        listener.calls.clear();
        FtTransaction* t = newTransaction(dir + "/src/a.txt", "/dst");
        t->modifiedOnly = c.modifiedOnly;
        auto ft = job({t});
        ScriptedReceiver peer(certs::get().leaf);
        std::atomic<bool> dropped{false};
        peer.start(1, [&](ScriptedReceiver& p, const std::string& token) {
            if (token == "i4") p.recvEnded = true;
            // In the chatter case an "i5" counts only after the end marker, when it is the request
            // for an acknowledgement. The index is asked for earlier, so that case must not wait
            // for the marker.
            if (token != c.trigger || (!c.modifiedOnly && !p.recvEnded)) return false;
            c.first(p);
            dropped = trickle(p, c.each);
            // Ends the receiver's loop after the trickle whichever way it stopped, so the join in
            // runTo cannot be held up by another read.
            p.closeNow = true;
            return true;
        });
        runTo(*ft, peer);
        EXPECT_TRUE(dropped.load()) << "the push followed the trickle";
        ASSERT_FALSE(listener.calls.empty());
        EXPECT_EQ(listener.calls.back().kind, "error");
        EXPECT_EQ(listener.calls.back().message, "Timed out waiting for the receiver");
    }
}

// An index is bounded in bytes as well as entries: long names, long link
// targets, or a name nested so deep that its directories' keys alone take
// megabytes, are
// refused once the index passes its budget (lowered here to 1 MiB; the
// default 2 GB takes too long to send), before the rest is read, and
// nothing is removed on their word.
TEST_F(FtPushRunTest, IndexPastItsByteBudgetIsRefused) {
    // Changes the static limit for this test alone. The destructor restores it even when an ASSERT
    // leaves the test early, so later tests get the usual budget.
    struct Budget {
        Budget() { FtSession::_maxIndexBytes = 1 << 20; }
        ~Budget() { FtSession::_maxIndexBytes = kFtMaxIndexBytes; }
    } budget;
    // Repeats "d/" for as long as the final "f" still fits, so the name stays within kFtMaxName.
    // Its own length is then acceptable, and only the sum of its directories' keys, d, d/d, d/d/d
    // and so on, passes the budget.
    std::string deep;
    while (deep.size() + 2 < kFtMaxName) deep += "d/";
    deep += "f";
    struct Case {
        const char* what;
        std::vector<IndexFile> files;
    } cases[] = {
        {"long names", {}}, {"long link targets", {}}, {"a deeply nested name", {{deep, 0, 1}}}};
    // Declared outside the loop because the records keep only a pointer to it; it has to outlive
    // all the runs below.
    const std::string target(4000, 't');
    // 400 texts of 4000 bytes are 1,600,000 bytes, above the 1,048,576 allowed, while each single
    // text is modest. The number in each name keeps the entries distinct.
    for (int i = 0; i < 400; i++) {
        cases[0].files.push_back({std::to_string(i) + std::string(4000, 'n'), 0, 1});
        cases[1].files.push_back({"l" + std::to_string(i), 0, 1, target.c_str()});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        listener.calls.clear();
        FtTransaction* t = newTransaction(dir + "/src", "/dst");
        t->modifiedOnly = true;
        t->removeNotOnSource = true;
        auto ft = job({t});
        ScriptedReceiver peer(certs::get().leaf);
        peer.start(1, answersIndex(c.files));
        runTo(*ft, peer);
        ASSERT_FALSE(listener.calls.empty());
        EXPECT_EQ(listener.calls.back().kind, "error");
        EXPECT_EQ(listener.calls.back().message, "Protocol error receiving index");
        EXPECT_EQ(peer.count("i23"), 0);  // no FT_REMOVE
    }
}

// A receiver digesting big files for a digest index sends a record only
// after each file's digest (here one every 100 ms, a 5 GB file every 10 s
// at the unscaled deadline): far fewer than kFtIndexMinimumRecords a
// deadline, yet it is working, not trickling, and the push goes on. The
// same pace with small files is a trickle and fails.
TEST_F(FtPushRunTest, DigestIndexOfBigFilesIsWaitedFor) {
    struct Case {
        // 5 GiB in the first case. The constant has to be a long long, as 5 << 30 does not fit
        // into an int.
        long long size;
        const char* kind;
        const char* message;
    } cases[] = {{5LL << 30, "done", ""}, {1, "error", "Timed out waiting for the receiver"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        listener.calls.clear();
        FtTransaction* t = newTransaction(dir + "/src/a.txt", "/dst");
        t->modifiedOnly = true;
        t->md5Index = true;
        auto ft = job({t});
        ScriptedReceiver peer(certs::get().leaf);
        peer.start(2, [&c, asked = false](ScriptedReceiver& p, const std::string& token) mutable {
            // The protocol 2 request for a digest index, again a command followed by the
            // destination, so the flag works as it does in answersIndex.
            if (token == "c101") {
                asked = true;
                return true;
            }
            if (!asked || token != "s/dst") return false;
            asked = false;
            p.replyInt32(FT_INDEX_MARK_MD5);
            // The mark is sent at once and does not wait for the first record, so the client knows
            // that the index has begun before the pauses start.
            p.flush();
            // Twenty records at 100 ms take about 2 s, more than two scaled deadlines of 0.9 s.
            // The run has to survive past a deadline and cannot pass just because the index ended
            // in time.
            for (int i = 0; i < 20; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                p.replyInt32(FT_INDEX_FILE);
                p.replyString(("big" + std::to_string(i) + ".img").c_str());
                p.replyInt64(1);
                p.replyInt64(c.size);
                // In this kind of index each record also carries its digest as a text after the
                // size.
                p.replyString("0123456789abcdef0123456789abcdef");
                // With small files the push gives up partway. The failing flush then ends the
                // pacing early, so the receiver does not go on writing to a closed stream.
                if (p.conn->flush() != 0) return true;
            }
            p.replyInt32(FT_INDEX_END);
            return true;
        });
        runToAsset(*ft, peer, "vantrel-1.7.1");
        ASSERT_FALSE(listener.calls.empty());
        EXPECT_EQ(listener.calls.back().kind, c.kind) << listener.calls.back().message;
        // The recorder leaves the message empty for a done, so one comparison serves both cases.
        EXPECT_EQ(listener.calls.back().message, c.message);
    }
}
