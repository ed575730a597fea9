// The test receiver, driven by hand-written client sequences over loopback
// TLS: what it makes of a transfer, what it refuses (paths that leave its
// root, links it would write through, modes, oversized data, a principal that
// is not the certificate's), the single-file exchanges, indexes, delta sync
// and the faults it injects.

#include <gtest/gtest.h>
#include <algorithm>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coms/streamconn.h"
#include "ft/ftprotocol.h"
#include "tests/support/certfixture.h"
#include "tests/support/ftreceiver.h"
#include "tests/support/hangwatchdog.h"

namespace fs = std::filesystem;

namespace {

// A file that is missing or can't be opened reads as an empty string, so checks for empty or
// absent files need a separate test of existence or type.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces old content. The stream is flushed and closed when it goes out of scope, so the data is
// in place on return. Parent folders must exist already.
void writeFile(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Gives 32 lower-case hex digits, the form in which the tests expect digests in index records,
// block replies and checksum lists.
std::string md5Hex(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    std::string hex;
    // Two digits and the terminating NUL that snprintf writes.
    char two[3];
    for (unsigned i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02x", d[i]);
        hex += two;
    }
    return hex;
}

// The same length and seed give the same letters on each run, so failures repeat. Different seeds
// keep an appended part distinct from the part before it, as with seeds 7 and 9 in the index test.
std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        // Takes the upper half of the state, because the low bits of such a generator repeat after
        // short periods. Unsigned arithmetic wraps, so overflow is well defined.
        s[i] = static_cast<char>('a' + (x >> 16) % 26);
    }
    return s;
}

// The sending side, written by hand with the message writers.
class Client {
  public:
    // Connects at once and reports the result in connected rather than failing, so a test asserts
    // that before relying on the exchange. The default certificate is the one whose principal the
    // short openings claim.
    explicit Client(int port, const certs::Pair& who = certs::get().principal)
        : _c(std::make_unique<StreamConnection>("127.0.0.1", std::to_string(port).c_str(),
                                                who.cert, who.key, FT_CONNECTION_TYPE)) {
        connected = _c->connect() == 0;
        out = _c->getWriteMessage();
        in = _c->getReadMessage();
    }
    // Writes int32 1, the domain and the principal text. Nothing is flushed here: the opening
    // travels with whatever the test sends next.
    void opening1(const std::string& domain, const std::string& s) {
        out->writeInt32(1);
        out->writeString(domain.c_str());
        out->writeString(s.c_str());
    }
    void opening1() { opening1("Test Domain CA", certs::get().principalText); }
    // Protocol 2: the principal as object 97 (fields 1 s, 2 domain, 3 session,
    // 4 signature), int32 1 and an endpoint object.
    void opening2(const std::string& domain, const std::string& s) {
        out->writeInt32(2);
        out->writeObjectHeader(97);
        out->writeStringField(1, s.c_str());
        out->writeStringField(2, domain.c_str());
        out->writeInt32Field(3, 0);
        out->writeStringField(4, "PV");
        out->writeObjectTrailer();
        out->writeInt32(1);
        out->writeObjectHeader(4001);
        out->writeStringField(1, "ft");
        out->writeObjectTrailer();
    }
    void opening2() { opening2("Test Domain CA", certs::get().principalText); }
    // Protocol 2 sends these codes as commands, protocol 1 as plain integers. Entry records,
    // FT_RECV_END and the checksum request are int32 in both, and the closing FT_QUIT_ACK is a
    // command in both, so those bypass this method.
    void code(int c, int protocol) {
        if (protocol == 2)
            out->writeCmd(c);
        else
            out->writeInt32(c);
    }
    // Names sent after this are relative to the destination, until FT_RECV_END. A file named "f"
    // sent into "dst" ends up as dst/f under the root.
    void recvStart(const char* destination, int protocol = 1) {
        code(FT_RECV_START, protocol);
        out->writeString(destination);
        out->writeBool(false);
        out->writeString("src");
        out->writeString(nullptr);
    }
    // An entry record with the modification time.
    void entry(const char* name, int mode, long long size, long long mtime = 1600000000123LL) {
        // The mode holds the file type as well as the permissions, and the type decides what must
        // follow: a zlib stream for a regular file, a bool and the target for a link, nothing for
        // a folder. The time is in milliseconds, so 1600000000123 is second 1600000000 plus 123
        // ms.
        out->writeInt32(FT_RECV_PART2);
        out->writeString(name);
        out->writeInt32(mode);
        out->writeInt64(size);
        out->writeInt64(mtime);
        out->writeString(nullptr);
    }
    // The content as one zlib stream in frames of at most 32768 bytes.
    void data(const std::string& content) {
        // Zeroed fields make zlib use its own allocator.
        z_stream z{};
        deflateInit(&z, 6);
        // The cast only satisfies zlib's non-const pointer; deflate doesn't change its input.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
        z.avail_in = static_cast<uInt>(content.size());
        std::vector<char> buf(FT_FRAME_SIZE);
        int e;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf.data());
            z.avail_out = static_cast<uInt>(buf.size());
            // All the input is present from the start, so each call may use Z_FINISH. A full
            // buffer returns something other than Z_STREAM_END, and the loop goes round with the
            // buffer emptied.
            e = deflate(&z, Z_FINISH);
            size_t n = buf.size() - z.avail_out;
            // Empty content still makes a short zlib stream, so an empty file sends a frame too. A
            // round that produced nothing sends none.
            if (n) out->writeBytes(n, buf.data());
        } while (e != Z_STREAM_END);
        deflateEnd(&z);
    }
    // Announces the true length. Tests that need the announcement and the data to disagree write
    // the record themselves.
    void file(const char* name, const std::string& content, int mode = 0100644) {
        entry(name, mode, static_cast<long long>(content.size()));
        data(content);
    }
    // A link has size 0 and no zlib stream; the target is sent exactly as given, whether or not it
    // exists or lies under the root.
    void link(const char* name, const char* target) {
        entry(name, 0120777, 0);
        out->writeBool(true);
        out->writeString(target);
    }
    void dir(const char* name, int mode = 040755) { entry(name, mode, 4096); }
    // FT_RECV_END, then the quit handshake; the replies before FT_QUIT_ACK are
    // returned as their codes (payloads read where the code has one).
    std::vector<int> finish(int protocol = 1) {
        // Ends the transaction first, then quits. Everything must be flushed before the replies
        // are read, or both sides could wait for each other.
        out->writeInt32(FT_RECV_END);
        code(FT_QUIT, protocol);
        out->flush();
        std::vector<int> codes = replies();
        // Sent even if the session ended without an FT_QUIT_ACK from the receiver, as after a
        // refused principal. The write's result is not looked at, so the codes alone tell the test
        // what happened.
        out->writeCmd(FT_QUIT_ACK);
        out->flush();
        return codes;
    }
    // Reads replies up to FT_QUIT_ACK or the end of the stream.
    std::vector<int> replies() {
        std::vector<int> codes;
        int c;
        // Each known code's payload has to be read in full here, otherwise the next round would
        // take a payload value for a code. Any other code, such as the injected 4242, is recorded
        // as having no payload.
        while (in->readInt32(c) == 0) {
            codes.push_back(c);
            if (c == FT_QUIT_ACK) break;
            if (c == FT_ERROR) {
                // An FT_ERROR carries four strings, an int32 and a fifth string. Only the fourth
                // string is kept, in errors.
                std::string v[4];
                for (auto& s : v) s = str();
                int unused;
                in->readInt32(unused);
                errors.push_back(v[3]);
                str();
            } else if (c == FT_FAIL) {
                errors.push_back(str());
            } else if (c == FT_ACK_COMPLETE) {
                long long n;
                in->readInt64(n);
                ackBytes = n;
            }
        }
        return codes;
    }
    // Keeps three outcomes apart: a failed read gives "<unreadable>", a null string "<null>", and
    // an empty string stays empty. The checksum test depends on this, since a missing file has an
    // empty digest while null ends the list.
    std::string str() {
        char* t = nullptr;
        if (in->readString(t) != 0) return "<unreadable>";
        std::string s = t ? t : "<null>";
        MessageBase::freeString(t);
        return s;
    }

    bool connected = false;
    // Both message pointers come from _c and are never freed here, so they must not be used once
    // the client is gone.
    StreamMessage* out = nullptr;
    StreamMessage* in = nullptr;
    std::vector<std::string> errors;
    long long ackBytes = -1;

  private:
    std::unique_ptr<StreamConnection> _c;
};

// Gives each test its own folder with two siblings: root, which the receiver serves, and outside,
// where nothing it is sent may have an effect. The receiver starts only when a test calls start(),
// so options and files can be set up first.
class FtReceiverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep parallel runs apart.
        base = fs::temp_directory_path() / ("ftrecv-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left behind.
        fs::remove_all(base);
        root = base / "root";
        outside = base / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        // No test may hang: a stuck exchange ends the binary.
        _watchdog.start(std::chrono::seconds(90), "receiver test hung");
    }
    void TearDown() override {
        // The receiver goes first, so it is gone before its tree is deleted, and while the
        // watchdog still runs, so a hang in its shutdown is caught as well.
        receiver.reset();
        _watchdog.stop();
        fs::remove_all(base);
    }
    // Replaces any root in the options with the test's own. The reference stays valid until
    // TearDown or another call of start().
    ftrecv::Receiver& start(ftrecv::Options o = {}) {
        o.root = root.string();
        receiver = std::make_unique<ftrecv::Receiver>(o);
        // ASSERT_GT can't be used here, as it needs a function that returns void.
        EXPECT_GT(receiver->start(), 0);
        return *receiver;
    }

    fs::path base, root, outside;
    std::unique_ptr<ftrecv::Receiver> receiver;

  private:
    testsupport::HangWatchdog _watchdog;
};

TEST_F(FtReceiverTest, FirstOpeningTreeIsWrittenAndEveryValueRecorded) {
    auto& r = start();
    Client c(r.port());
    ASSERT_TRUE(c.connected);
    c.opening1();
    c.code(FT_CREATE_DEST, 1);
    c.out->writeString("dst");
    c.recvStart("dst");
    // The record with a null name stands for the destination itself.
    c.dir(nullptr);
    c.dir("a", 040750);
    std::string big = pattern(100000);
    c.file("a/big.txt", big);
    c.file("empty", "");
    c.link("a/l", "big.txt");
    c.out->writeInt32(FT_RECV_END);
    c.code(FT_MARK_COMPLETE, 1);
    c.out->flush();
    int code = 0;
    ASSERT_EQ(c.in->readInt32(code), 0);
    ASSERT_EQ(code, FT_ACK_COMPLETE);
    long long done = 0;
    c.in->readInt64(done);
    // Only file content counts: 100000 bytes for big.txt and 0 for the empty file. The 4096
    // announced by each folder record and the link add nothing.
    EXPECT_EQ(done, 100000);
    c.code(FT_INSTALL_FILE, 1);
    c.code(FT_MARK_COMPLETE, 1);  // not answered in the first form
    c.code(FT_QUIT, 1);           // outside a transaction 3 is the quit
    c.out->flush();
    EXPECT_EQ(c.replies(), std::vector<int>{FT_QUIT_ACK});
    c.out->writeCmd(FT_QUIT_ACK);
    c.out->flush();
    // The receiver works alongside the test, so its files and records are examined only after the
    // session has ended. The argument is the total of sessions ended since the receiver started,
    // not those of this client.
    ASSERT_TRUE(r.waitSessionsEnded(1));

    EXPECT_EQ(readFile(root / "dst/a/big.txt"), big);
    EXPECT_TRUE(fs::is_regular_file(root / "dst/empty"));
    EXPECT_EQ(fs::file_size(root / "dst/empty"), 0u);
    EXPECT_EQ(fs::read_symlink(root / "dst/a/l"), "big.txt");
    struct stat st;
    ASSERT_EQ(stat((root / "dst/a/big.txt").c_str(), &st), 0);
    // The mask drops the file type bits that were sent along with the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    // Compared in milliseconds, the precision the record carries.
    EXPECT_EQ(st.st_mtim.tv_nsec / 1000000, 123);
    ASSERT_EQ(stat((root / "dst/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    ftrecv::SessionRecord s = r.session(0);
    EXPECT_EQ(s.protocol, 1);
    EXPECT_TRUE(s.quitHandshake);
    // The streamed part is evaluated only when the check fails, so notes[0] is not touched while
    // notes is empty.
    EXPECT_TRUE(s.notes.empty()) << s.notes[0];
    std::vector<std::string> t = r.texts(0);
    std::vector<std::string> head(t.begin(), t.begin() + 16);
    // After the leading 100, which precedes the opening, come three values from opening1, two for
    // FT_CREATE_DEST, five from recvStart and five of the first entry. There 16877 is 040755 in
    // decimal. The sixteen values stop just before the null string that closes that entry.
    EXPECT_EQ(head, (std::vector<std::string>{
                        "i32 100", "i32 1", "str Test Domain CA", "str " + certs::get().principalText,
                        "i32 25", "str dst", "i32 1", "str dst", "bool false", "str src",
                        "str null", "i32 22", "str null", "i32 16877", "i64 4096",
                        "i64 1600000000123"}));
    EXPECT_EQ(t.back(), "cmd 55");
}

// Each case is one entry sent into "dst"; none may leave a trace outside the
// root, and each is answered with FT_ERROR while the session goes on.
TEST_F(FtReceiverTest, PathsThatLeaveTheRootAreRefused) {
    auto& r = start();
    // Made beforehand because these sequences send no record for the destination itself.
    fs::create_directories(root / "dst");
    writeFile(outside / "victim", "untouched");
    struct Case {
        const char* label;
        std::function<void(Client&)> send;
    };
    std::string outsideDir = outside.string();
    std::string victim = (outside / "victim").string();
    std::vector<Case> cases = {
        {"absolute", [](Client& c) { c.file("/abs", "x"); }},
        {"dotdot", [](Client& c) { c.file("../escape", "x"); }},
        {"inner dotdot", [](Client& c) { c.file("a/../../escape", "x"); }},
        {"NUL", [](Client& c) {
             // A string value holding "ok\0../escape": the writer cannot make it,
             // so its bytes go in raw.
             c.out->writeInt32(FT_RECV_PART2);
             // The explicit length of 13 keeps the NUL and what follows it; built from the pointer
             // alone, the string would end after "ok".
             std::string name("ok\0/../escape", 13);
             // A string goes out as the type byte 6, a four-byte length with the high byte first,
             // then the bytes. Here the length is 0, 0, 0, 13.
             unsigned char head[5] = {6, 0, 0, 0, static_cast<unsigned char>(name.size())};
             c.out->appendBytes(head, 5);
             c.out->appendBytes(name.data(), name.size());
             c.out->writeInt32(0100644);
             c.out->writeInt64(1);
             c.out->writeInt64(0);
             c.out->writeString(nullptr);
             c.data("x");
         }},
        {"through a planted link", [outsideDir](Client& c) {
             // The link itself is accepted, even with a target outside the root. What must be
             // refused is the next entry, whose path would pass through it.
             c.link("lnk", outsideDir.c_str());
             c.file("lnk/escape", "x");
         }},
        {"folder through a planted link", [outsideDir](Client& c) {
             c.link("lnk2", outsideDir.c_str());
             c.dir("lnk2/sub");
         }},
    };
    int session = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        Client c(r.port());
        ASSERT_TRUE(c.connected);
        c.opening1();
        c.recvStart("dst");
        k.send(c);
        // Also shows that the refused entry's data was read past: if it weren't, this record would
        // be read out of step.
        c.file("after", "still served");  // the session goes on
        std::vector<int> codes = c.finish();
        // Guards front() and back() below, and asks for at least the error and the quit reply.
        ASSERT_GE(codes.size(), 2u);
        EXPECT_EQ(codes.front(), FT_ERROR);
        EXPECT_EQ(codes.back(), FT_QUIT_ACK);
        ASSERT_TRUE(r.waitSessionsEnded(++session));
        EXPECT_EQ(readFile(root / "dst/after"), "still served");
        // Where an escape would land depends on how the name is resolved: "../escape" is
        // root/escape when taken from dst, but base/escape when taken from the root. Both are
        // checked, along with the target of the planted links.
        EXPECT_FALSE(fs::exists(base / "escape"));
        EXPECT_FALSE(fs::exists(root / "escape"));
        EXPECT_FALSE(fs::exists(outside / "escape"));
        EXPECT_FALSE(fs::exists(outside / "sub"));
        // Otherwise the next case could pass on the file left by this one.
        fs::remove(root / "dst/after");
    }
    // A receiver that cut the name at its NUL would have made this file.
    EXPECT_FALSE(fs::exists(root / "dst/ok"));
    // A file sent over a link the receiver was sent replaces the link: the
    // link's target is never written.
    Client c(r.port());
    c.opening1();
    c.recvStart("dst");
    c.link("over", victim.c_str());
    c.file("over", "replaced");
    // A folder sent over a link it was sent replaces the link too.
    c.link("folder", outsideDir.c_str());
    c.dir("folder");
    c.file("folder/inside", "in");
    // Ends the transaction, so the removals that follow name paths from the root ("dst/lnk") and
    // no longer from the destination.
    c.out->writeInt32(FT_RECV_END);
    c.code(FT_REMOVE, 1);
    c.out->writeString("dst/lnk");  // removes the link, not what it names
    c.code(FT_REMOVE, 1);
    c.out->writeString("..");
    std::vector<int> codes = c.finish();
    // The single error belongs to the removal of "..". Links that point outside, the entries that
    // replace them and the removal of a link all pass without one.
    EXPECT_EQ(codes, (std::vector<int>{FT_ERROR, FT_QUIT_ACK}));
    ASSERT_TRUE(r.waitSessionsEnded(++session));
    EXPECT_EQ(readFile(outside / "victim"), "untouched");
    EXPECT_EQ(readFile(root / "dst/over"), "replaced");
    EXPECT_FALSE(fs::is_symlink(root / "dst/over"));
    EXPECT_FALSE(fs::is_symlink(root / "dst/folder"));
    EXPECT_EQ(readFile(root / "dst/folder/inside"), "in");
    EXPECT_FALSE(fs::exists(outside / "inside"));
    // symlink_status looks at the link itself, so a link left behind would be found whether or not
    // its target exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dst/lnk")));
    EXPECT_TRUE(fs::is_directory(outside));
}

TEST_F(FtReceiverTest, ModesLoseSetIdBitsAndOnlyKnownKindsAreMade) {
    auto& r = start();
    Client c(r.port());
    c.opening1();
    c.recvStart("dst");
    c.dir(nullptr);
    // 0106755 is a regular file (0100000) with set-user-ID and set-group-ID (06000) and
    // permissions 0755. The folder below has set-group-ID (02000) on top of 0775.
    c.file("suid", "x", 0106755);
    c.dir("sgid", 042775);
    // A FIFO's record comes with an empty stream: nothing is made of it.
    c.file("fifo", "", 010644);
    EXPECT_EQ(c.finish(), std::vector<int>{FT_QUIT_ACK});
    ASSERT_TRUE(r.waitSessionsEnded(1));
    struct stat st;
    // lstat, so that a link in place of the file would not pass for it.
    ASSERT_EQ(lstat((root / "dst/suid").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat((root / "dst/sgid").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dst/fifo")));
}

TEST_F(FtReceiverTest, InflatedDataIsBounded) {
    ftrecv::Options o;
    // Far below the 1048576 bytes that "bomb" inflates to, yet above everything else this test
    // sends.
    o.maxFileBytes = 4096;
    auto& r = start(o);
    fs::create_directories(root / "dst");
    writeFile(root / "dst/log", std::string(1000, 'L'));
    Client c(r.port());
    c.opening1();
    c.recvStart("dst");
    c.file("bomb", std::string(1 << 20, '\0'));  // a megabyte of zeros, a kilobyte on the wire
    c.file("small", "fits");
    // A stretch that inflates beyond the length it announced.
    c.out->writeInt32(FT_RECV_PART3);
    c.out->writeInt32(1);
    c.out->writeString("log");
    c.out->writeInt32(0100644);
    // The old 1000 bytes plus the 100 announced below. The stretch really inflates to 3000, which
    // would make 4000 in all, still under the 4096 limit, so only the announced length can cause
    // the refusal.
    c.out->writeInt64(1100);
    c.out->writeInt64(0);
    c.out->writeString(nullptr);
    c.out->writeCmd(FT_SYNC_WRITE);
    c.out->writeInt64(1000);
    c.out->writeInt64(100);
    c.data(std::string(3000, 'X'));
    c.out->writeCmd(FT_SYNC_END);
    std::vector<int> codes = c.finish();
    // One error for "bomb" and one for the stretch; "small" between them is accepted and the
    // session runs to its normal end.
    EXPECT_EQ(codes, (std::vector<int>{FT_ERROR, FT_ERROR, FT_QUIT_ACK}));
    ASSERT_TRUE(r.waitSessionsEnded(1));
    EXPECT_FALSE(fs::exists(root / "dst/bomb"));
    EXPECT_EQ(readFile(root / "dst/small"), "fits");
    // Neither the excess nor the announced 100 bytes may reach the file.
    EXPECT_EQ(readFile(root / "dst/log"), std::string(1000, 'L'));
    // rfind with position 0 tests for a prefix: a refused transfer must not leave a file whose
    // name starts with ".ftrecv-".
    for (const auto& e : fs::directory_iterator(root / "dst"))
        EXPECT_NE(e.path().filename().string().rfind(".ftrecv-", 0), 0u) << e.path();
}

// A frame declared larger than any sender writes is refused before anything
// is allocated or awaited for it; the session ends.
TEST_F(FtReceiverTest, OversizedFrameEndsTheSession) {
    auto& r = start();
    Client c(r.port());
    c.opening1();
    c.recvStart("dst");
    c.dir(nullptr);
    c.entry("huge", 0100644, 1);
    // Type byte 14 for a bytes frame, then the length 0x7ffffff0, which is 2147483632 and appears
    // in the expected note. Only 16 bytes follow, so a receiver that waited for the rest would
    // hang.
    unsigned char head[5] = {14, 0x7f, 0xff, 0xff, 0xf0};
    c.out->appendBytes(head, 5);
    c.out->appendBytes("0123456789abcdef", 16);
    c.out->flush();
    // No FT_QUIT_ACK: replies() returns because the stream ended.
    EXPECT_EQ(c.replies(), std::vector<int>{FT_ERROR});
    ASSERT_TRUE(r.waitSessionsEnded(1));
    std::vector<std::string> notes = r.session(0).notes;
    EXPECT_NE(std::find(notes.begin(), notes.end(), "oversized frame: 2147483632 bytes"),
              notes.end());
    EXPECT_FALSE(fs::exists(root / "dst/huge"));
}

TEST_F(FtReceiverTest, ClaimedPrincipalMustBeTheCertificates) {
    auto& r = start();
    const certs::Fixture& f = certs::get();
    struct Case {
        const char* label;
        // The certificate the client presents. The domain and s below are what it claims in the
        // opening, and accepted says whether the two should agree.
        const certs::Pair* who;
        int protocol;
        std::string domain;
        std::string s;
        bool accepted;
    };
    std::vector<Case> cases = {
        {"first form, same", &f.principal, 1, "Test Domain CA", f.principalText, true},
        {"second form, same", &f.principal, 2, "Test Domain CA", f.principalText, true},
        {"other principal", &f.principal, 1, "Test Domain CA", "1,`mallory,t,g`mallory@p,t,Administrators`", false},
        {"other domain", &f.principal, 2, "elsewhere", f.principalText, false},
        {"no principal in the certificate", &f.leaf, 1, "Test Domain CA", f.principalText, false},
        {"certificate of another CA", &f.otherCaLeaf, 1, "Other CA", "", false},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        Client c(r.port(), *k.who);
        // Expected even for the certificate of another CA: the refusal comes as a reply inside the
        // protocol, not as a failed connection.
        ASSERT_TRUE(c.connected);
        if (k.protocol == 1)
            c.opening1(k.domain, k.s);
        else
            c.opening2(k.domain, k.s);
        c.recvStart("dst", k.protocol);
        c.dir(nullptr);
        c.file("f", "data");
        std::vector<int> codes = c.finish(k.protocol);
        ASSERT_TRUE(r.waitSessionsEnded(++n));
        if (k.accepted) {
            EXPECT_EQ(codes, std::vector<int>{FT_QUIT_ACK});
            EXPECT_EQ(readFile(root / "dst/f"), "data");
        } else {
            // The refusal ends the session, so no quit reply follows, although the client has
            // already sent the whole transfer.
            EXPECT_EQ(codes, std::vector<int>{FT_FAIL});
            ASSERT_EQ(c.errors.size(), 1u);
            EXPECT_EQ(c.errors[0], "Principal does not match the client certificate");
            EXPECT_FALSE(fs::exists(root / "dst/f"));
        }
        // The accepted cases leave dst/f behind, which would make the check of a refused case
        // fail.
        fs::remove_all(root / "dst");
    }
}

TEST_F(FtReceiverTest, GetFileSendsFramesOrAnErrorFrame) {
    auto& r = start();
    fs::create_directories(root / "d");
    // More than two frames of 32768 bytes, so the loop below has to join pieces.
    std::string content = pattern(70000);
    writeFile(root / "d/file", content);
    fs::create_symlink(outside / "x", root / "d/link");
    // If the receiver followed the link, the reply would be this text instead of status 28.
    writeFile(outside / "x", "secret");
    struct Case {
        const char* name;
        std::string expect;  // content, or "status N"
    };
    std::vector<Case> cases = {{"d/file", content},
                               {"d/missing", "status 15"},
                               {"../x", "status 24"},
                               {"d/link", "status 28"}};
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c(r.port());
        c.opening1();
        c.out->writeInt32(FT_GET_FILE);
        c.out->writeString(k.name);
        c.out->flush();
        std::string got;
        long long size;
        // For a file that is sent, the loop ends when the stream does. A negative size announces
        // an error instead: an int32 status and a text follow.
        while (c.in->readInt64(size) == 0) {
            if (size < 0) {
                int status = 0;
                c.in->readInt32(status);
                got = "status " + std::to_string(status);
                EXPECT_NE(c.str(), "<unreadable>");
                break;
            }
            // Each frame is preceded by the size of the whole file, not by that of the frame.
            EXPECT_EQ(size, static_cast<long long>(content.size()));
            size_t len;
            char* bytes;
            ASSERT_EQ(c.in->readBytes(len, bytes), 0);
            got.append(bytes, len);
            MessageBase::freeBytes(bytes);
        }
        EXPECT_EQ(got, k.expect);
        ASSERT_TRUE(r.waitSessionsEnded(++n));
    }
    // A refusal injected where a size is expected.
    ftrecv::Fault f;
    f.kind = ftrecv::FaultKind::Fail;
    // Step 1 is the first request after the opening, here the fetch itself.
    f.step = 1;
    f.message = "no fetch today";
    r.setFault(f);
    Client c(r.port());
    c.opening1();
    c.out->writeInt32(FT_GET_FILE);
    c.out->writeString("d/file");
    c.out->flush();
    long long size;
    // The refusal arrives as an int32 code where an int64 size is expected, so this read fails.
    // After recover() the same value can be read as the code.
    EXPECT_NE(c.in->readInt64(size), 0);
    c.in->recover();
    int code = 0;
    ASSERT_EQ(c.in->readInt32(code), 0);
    EXPECT_EQ(code, FT_FAIL);
    EXPECT_EQ(c.str(), "no fetch today");
}

TEST_F(FtReceiverTest, WriteFileWritesAtEachOffset) {
    auto& r = start();
    {
        Client c(r.port());
        c.opening1();
        c.out->writeInt32(FT_WRITE_FILE);
        c.out->writeString("w/out.bin");
        c.out->writeInt32(0);
        c.out->flush();
        // Starts at a value other than the expected one, so a reply that was never stored can't
        // pass. The refusals below start from 0 for the same reason.
        int status = -1;
        ASSERT_EQ(c.in->readInt32(status), 0);
        EXPECT_EQ(status, 0);
        // The second half is sent first, so the result is "helloworld" only if each offset is
        // honoured; plain appending would give "worldhello".
        c.out->writeInt64(5);
        c.out->writeBytes(5, "world");
        c.out->writeInt64(0);
        c.out->writeBytes(5, "hello");
        // An empty frame at the end of the ten bytes must not change the file.
        c.out->writeInt64(10);
        c.out->writeBytes(0, "");
        // A negative offset ends the data and brings the final status.
        c.out->writeInt64(-1);
        c.out->flush();
        ASSERT_EQ(c.in->readInt32(status), 0);
        EXPECT_EQ(status, 0);
    }
    ASSERT_TRUE(r.waitSessionsEnded(1));
    EXPECT_EQ(readFile(root / "w/out.bin"), "helloworld");

    // The target doesn't exist, so opening the link for writing would create it outside the root.
    // The check after the loop looks for exactly that.
    fs::create_symlink(outside / "target", root / "w/link");
    for (const char* path : {"/etc/passwd-copy", "w/link"}) {
        SCOPED_TRACE(path);
        Client c(r.port());
        c.opening1();
        c.out->writeInt32(FT_WRITE_FILE);
        c.out->writeString(path);
        c.out->writeInt32(0);
        c.out->flush();
        int status = 0;
        ASSERT_EQ(c.in->readInt32(status), 0);
        EXPECT_NE(status, 0);
        EXPECT_NE(c.str(), "<unreadable>");
    }
    EXPECT_FALSE(fs::exists(outside / "target"));
}

// The second form: an index with digests of the destination, an append by
// delta sync, digests of named files, a removal and the transaction sync.
TEST_F(FtReceiverTest, IndexSyncDigestsAndRemoval) {
    auto& r = start();
    fs::create_directories(root / "dst/d/e");
    std::string log = pattern(10000, 7);
    writeFile(root / "dst/log", log);
    writeFile(root / "dst/d/e/f", "f");
    fs::create_symlink("log", root / "dst/l");
    Client c(r.port());
    c.opening2();
    c.out->writeCmd(FT_INDEX_START_MD5);
    c.out->writeString("dst");
    c.out->flush();
    int code = 0;
    ASSERT_EQ(c.in->readInt32(code), 0);
    ASSERT_EQ(code, FT_INDEX_MARK_MD5);
    std::vector<std::string> records;
    for (;;) {
        int type = 0;
        ASSERT_EQ(c.in->readInt32(type), 0);
        if (type == FT_INDEX_END) break;
        // Type, name, time and size come with each record. Links add their target and files their
        // digest, so that extra string must be read before the next type.
        std::string name = c.str();
        long long mtime, size;
        c.in->readInt64(mtime);
        c.in->readInt64(size);
        std::string extra;
        if (type == FT_INDEX_LINK || type == FT_INDEX_FILE) extra = " " + c.str();
        // A folder's size depends on the file system, so it is left out of the comparison.
        if (type == FT_INDEX_DIR) size = 0;
        records.push_back(std::to_string(type) + " " + name + " " + std::to_string(size) + extra);
    }
    // A folder comes before its contents and the destination itself has no record. The link's size
    // of 3 is the length of its target, "log".
    EXPECT_EQ(records, (std::vector<std::string>{"1 d 0", "1 d/e 0", "2 d/e/f 1 " + md5Hex("f"),
                                                 "5 l 3 log", "2 log 10000 " + md5Hex(log)}));

    std::string grown = log + pattern(2000, 9);
    c.recvStart("dst", 2);
    c.out->writeInt32(FT_RECV_PART3);
    c.out->writeInt32(1);
    c.out->writeString("log");
    c.out->writeInt32(0100600);
    // The final length: 10000 bytes already there plus the 2000 to be appended.
    c.out->writeInt64(12000);
    c.out->writeInt64(1700000000000LL);
    c.out->writeString(nullptr);
    c.out->writeCmd(FT_SYNC_FIND_MD5);
    c.out->writeInt64(0);
    c.out->writeInt32(4096);
    c.out->flush();
    ASSERT_EQ(c.in->readInt32(code), 0);
    ASSERT_EQ(code, FT_SYNC_FIND_MD5_REPLY);
    int status = -1;
    c.in->readInt32(status);
    EXPECT_EQ(status, 0);
    // The digest covers the first 4096 bytes of the old file, which tells a sender that this
    // stretch need not be sent again.
    EXPECT_EQ(c.str(), md5Hex(log.substr(0, 4096)));
    c.out->writeCmd(FT_SYNC_WRITE);
    c.out->writeInt64(10000);
    c.out->writeInt64(2000);
    c.data(grown.substr(10000));
    c.out->writeCmd(FT_SYNC_END);
    // Asked inside the transaction, so names are relative to the destination; null ends the list.
    // The reply pairs each name with a digest, empty for a file that doesn't exist, and also ends
    // with null.
    c.out->writeInt32(FT_GET_MD5_SUMS);
    c.out->writeString("log");
    c.out->writeString("nothing");
    c.out->writeString(nullptr);
    c.out->flush();
    ASSERT_EQ(c.in->readInt32(code), 0);
    ASSERT_EQ(code, FT_MD5_SUMS);
    EXPECT_EQ(c.str(), "log");
    // The digest of all 12000 bytes, so the append has taken effect by the time the request is
    // answered.
    EXPECT_EQ(c.str(), md5Hex(grown));
    EXPECT_EQ(c.str(), "nothing");
    EXPECT_EQ(c.str(), "");
    EXPECT_EQ(c.str(), "<null>");
    c.out->writeInt32(FT_RECV_END);
    c.out->writeCmd(FT_REMOVE);
    // A path from the root again, and a folder that isn't empty: d/e/f has to go with it.
    c.out->writeString("dst/d");
    c.out->writeCmd(FT_TRANSACTION_SYNC);
    c.out->flush();
    ASSERT_EQ(c.in->readInt32(code), 0);
    EXPECT_EQ(code, FT_TRANSACTION_SYNC);
    // Quits by hand because finish() would send FT_RECV_END once more, and this transaction has
    // already ended.
    c.out->writeCmd(FT_QUIT);
    c.out->flush();
    EXPECT_EQ(c.replies(), std::vector<int>{FT_QUIT_ACK});
    c.out->writeCmd(FT_QUIT_ACK);
    c.out->flush();
    ASSERT_TRUE(r.waitSessionsEnded(1));
    EXPECT_EQ(readFile(root / "dst/log"), grown);
    struct stat st;
    ASSERT_EQ(stat((root / "dst/log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_FALSE(fs::exists(root / "dst/d"));
    EXPECT_TRUE(r.session(0).quitHandshake);
}

TEST_F(FtReceiverTest, InjectedFaults) {
    auto& r = start();
    struct Case {
        ftrecv::FaultKind kind;
        // An injected error, failure or unknown code is just one extra reply, and the session
        // still ends normally. Closing leaves no reply at all, and a slow step changes only the
        // timing.
        std::vector<int> codes;
    };
    // Step 2 is the first entry; every case then finishes the transfer.
    std::vector<Case> cases = {
        {ftrecv::FaultKind::Error, {FT_ERROR, FT_QUIT_ACK}},
        {ftrecv::FaultKind::Fail, {FT_FAIL, FT_QUIT_ACK}},
        {ftrecv::FaultKind::UnknownReply, {4242, FT_QUIT_ACK}},
        {ftrecv::FaultKind::Close, {}},
        {ftrecv::FaultKind::Slow, {FT_QUIT_ACK}},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.kind));
        ftrecv::Fault f;
        f.kind = k.kind;
        f.step = 2;
        f.delayMs = 50;
        // Set before the client connects, so that it is in force for that client's session.
        r.setFault(f);
        Client c(r.port());
        c.opening1();
        c.recvStart("dst");
        c.dir(nullptr);
        EXPECT_EQ(c.finish(), k.codes);
        ASSERT_TRUE(r.waitSessionsEnded(++n));
    }
    // A damaged reply: FT_ERROR whose first value is not a string.
    ftrecv::Fault f;
    f.kind = ftrecv::FaultKind::Damage;
    f.step = 1;
    r.setFault(f);
    Client c(r.port());
    c.opening1();
    c.recvStart("dst");
    c.out->flush();
    int code = 0;
    // Read by hand, since replies() would turn the damaged string into "<unreadable>" and go on.
    ASSERT_EQ(c.in->readInt32(code), 0);
    EXPECT_EQ(code, FT_ERROR);
    char* text = nullptr;
    EXPECT_NE(c.in->readString(text), 0);
}

// The receiver as a program of its own: its port on the first line, served
// until its input ends.
TEST_F(FtReceiverTest, ProgramServesUntilItsInputEnds) {
    const certs::Fixture& f = certs::get();
    fs::path caKey = base / "ca.key";
    writeFile(caKey, certs::keyPem(f.ca.key));
    // Keeps the private key readable by its owner only.
    fs::permissions(caKey, fs::perms::owner_read | fs::perms::owner_write);
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        // The child must not hold the write end of its own input, or it would never see that input
        // end. Between fork and exec it makes only plain system calls, as other threads, and any
        // locks they held, don't carry on in it.
        close(toChild[1]);
        close(fromChild[0]);
        execl(VANTREL_HELPER_FTRECEIVER, VANTREL_HELPER_FTRECEIVER, f.caFile.c_str(),
              caKey.c_str(), root.c_str(), static_cast<char*>(nullptr));
        // Reached only if the program can't be started; _exit keeps the child from running the
        // test program's own exit handlers.
        _exit(127);
    }
    close(toChild[0]);
    // Without this the read below would wait for ever if the child died before printing its port.
    close(fromChild[1]);
    std::string line;
    char ch;
    while (read(fromChild[0], &ch, 1) == 1 && ch != '\n') line += ch;
    int port = 0;
    ASSERT_EQ(sscanf(line.c_str(), "port %d", &port), 1) << line;
    {
        Client c(port);
        ASSERT_TRUE(c.connected);
        c.opening1();
        c.recvStart("dst");
        c.dir(nullptr);
        c.file("f", "from the program");
        EXPECT_EQ(c.finish(), std::vector<int>{FT_QUIT_ACK});
        // The session ends when this client goes.
    }
    // Closes the last write end of the child's input. Its read then returns 0, it leaves its loop
    // and shuts the receiver down.
    close(toChild[1]);
    int status = 0;
    // Waits up to 400 times 50 ms, about 20 seconds. Once the child is reaped here its status is
    // stored, and the next waitpid returns -1 rather than 0, so the kill branch is taken only for
    // a child that is still running.
    for (int i = 0; i < 400 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(50000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the receiver program did not end";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    close(fromChild[0]);
    EXPECT_EQ(readFile(root / "dst/f"), "from the program");
}

}  // namespace
