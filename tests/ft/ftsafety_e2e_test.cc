// Pushes against receivers that die, refuse, go silent or change files under
// the sender, over loopback TLS to the test receiver (in this process, or as
// a program of its own where it is killed): nothing lost is ever reported or
// recorded as delivered, and no wait outlasts its deadline or a cancel.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/endpoint.h"
#include "dir/timescale.h"
#include "ft/filecopy.h"
#include "ft/ftcopyutil.h"
#include "ft/ftrecords.h"
#include "ft/ftsession.h"
#include "tests/ft/readfault.h"
#include "tests/support/certfixture.h"
#include "tests/support/childpeer.h"
#include "tests/support/ftreceiver.h"
#include "tests/support/hangwatchdog.h"
#include "tests/support/opensslserver.h"

namespace fs = std::filesystem;

namespace {

const char kLost[] = "Unexpected protocol error reading from stream";
const char kSilent[] = "Timed out waiting for the receiver";

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Bytes that do not compress, so a few MiB fill the socket's buffers.
std::string noise(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x);
    }
    return s;
}

void setMtime(const fs::path& p, time_t seconds) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = seconds;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    utimensat(AT_FDCWD, p.c_str(), t, 0);
}

// Files that differ between two trees, by name.
std::vector<std::string> differences(const fs::path& a, const fs::path& b) {
    std::vector<std::string> d;
    for (const auto& e : fs::recursive_directory_iterator(a)) {
        if (!e.is_regular_file()) continue;
        fs::path rel = fs::relative(e.path(), a);
        if (!fs::exists(b / rel))
            d.push_back("missing " + rel.string());
        else if (readFile(e.path()) != readFile(b / rel))
            d.push_back("content " + rel.string());
    }
    return d;
}

class Listener : public FtListener {
  public:
    void progress(const char*, const char*, const char*, long long, long long, long long,
                  long long) override {}
    void error(const char*, const char*, const char* message, const char*) override {
        std::lock_guard<std::mutex> g(_m);
        errors.push_back(message ? message : "");
    }
    void done(const char* source, const char*, long long, long long) override {
        std::lock_guard<std::mutex> g(_m);
        if (source == nullptr) finalDone++;
    }
    // Done after preCopy and at the end, and no error.
    bool succeeded() const { return errors.empty() && finalDone == 2; }
    std::string last() const { return errors.empty() ? "" : errors.back(); }
    std::vector<std::string> errors;
    int finalDone = 0;

  private:
    std::mutex _m;
};

// The receiver as a program of its own, which the test can kill.
class ReceiverProcess {
  public:
    ReceiverProcess(const fs::path& root, const fs::path& caKey, std::vector<std::string> fault) {
        const certs::Fixture& f = certs::get();
        std::vector<std::string> args = {VANTREL_HELPER_FTRECEIVER, f.caFile, caKey.string(),
                                         root.string()};
        args.insert(args.end(), fault.begin(), fault.end());
        childpeer::Child c = childpeer::start(args);
        _pid = c.pid;
        _in = c.in;
        _out = c.out;
        sscanf(line().c_str(), "port %d", &_port);
    }
    ~ReceiverProcess() {
        if (_in >= 0) close(_in);
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_out >= 0) close(_out);
    }
    // The next line the program prints ("" at its end).
    std::string line() {
        std::string s;
        char c;
        while (read(_out, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    void killNow() {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }
    int port() const { return _port; }

  private:
    pid_t _pid = -1;
    int _in = -1, _out = -1;
    int _port = 0;
};

class FtSafetyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Directory::init();
        setDirTimeScale(0.01);
        const certs::Fixture& f = certs::get();
        Connection::setTrustFile(f.caFile.c_str());
        principal.reset(Principal::createFromCertificate(f.principal.cert));
        ASSERT_NE(principal, nullptr);
        base = fs::temp_directory_path() / ("ftsafety-" + std::to_string(getpid()));
        fs::remove_all(base);
        src = base / "src";
        root = base / "root";
        fs::create_directories(src);
        fs::create_directories(root);
        // No run may hang: a stuck transfer ends the binary.
        _watchdog.start(std::chrono::seconds(240), "push hung");
    }
    void TearDown() override {
        receiver.reset();
        _watchdog.stop();
        ftReadHook = nullptr;
        setDirTimeScale(1);
        Connection::setTrustFile(nullptr);
        fs::remove_all(base);
    }

    void startReceiver(ftrecv::Fault fault = {}) {
        ftrecv::Options o;
        o.root = root.string();
        o.fault = fault;
        receiver = std::make_unique<ftrecv::Receiver>(o);
        ASSERT_GT(receiver->start(), 0);
    }

    // An Ft pushing `src` to `destination`, measured.
    std::unique_ptr<Ft> job(const std::string& destination,
                            const std::function<void(FtTransaction*)>& options, Listener& l) {
        auto ft = std::make_unique<Ft>();
        auto* t = new FtTransaction();
        t->source = strdup(src.c_str());
        t->destination = strdup(destination.c_str());
        t->compressionLevel = 1;
        t->createDestination = true;
        options(t);
        ft->add(t);
        ft->preCopy(&l);
        return ft;
    }

    // Runs the job to `port` (in the second opening form with `protocol` 2);
    // returns the transcript.
    std::string run(Ft& ft, int port, int protocol, Listener& l) {
        std::string transcript = (base / ("transcript-" + std::to_string(++runs))).string();
        const certs::Fixture& f = certs::get();
        if (protocol == 2) {
            Asset asset;
            asset.name = strdup("web1");
            asset.hostname = strdup("127.0.0.1");
            asset.ftport = port;
            asset.agentVersion = strdup("trunk");
            Endpoint endpoint("ep1", "ft", Endpoint::kFtp, "file transfer", asset.name, nullptr);
            ft.copyTo(principal.get(), &asset, &endpoint, f.principal.cert, f.principal.key,
                      nullptr, &l, transcript.c_str());
        } else {
            ft.copyTo(principal.get(), "127.0.0.1", std::to_string(port).c_str(), f.principal.cert,
                      f.principal.key, &l, transcript.c_str());
        }
        return readFile(transcript);
    }

    std::string push(const std::string& destination,
                     const std::function<void(FtTransaction*)>& options, Listener& l,
                     int protocol = 1) {
        auto ft = job(destination, options, l);
        return run(*ft, receiver->port(), protocol, l);
    }

    std::unique_ptr<Principal> principal;
    fs::path base, src, root;
    std::unique_ptr<ftrecv::Receiver> receiver;
    int runs = 0;

  private:
    testsupport::HangWatchdog _watchdog;
};

// A tree of `dirs` folders of `files` files of `size` bytes, all a day old.
void makeTree(const fs::path& src, int dirs, int files, size_t size) {
    for (int d = 0; d < dirs; d++) {
        fs::create_directories(src / ("d" + std::to_string(d)));
        for (int i = 0; i < files; i++) {
            fs::path p = src / ("d" + std::to_string(d)) / ("f" + std::to_string(i));
            writeFile(p, noise(size, static_cast<unsigned>(d * 100 + i)));
            setMtime(p, time(nullptr) - 86400);
        }
    }
}

// D1: the receiver is killed in the middle of a modified-only push in the
// first form with a local index. The index is left as it was, so the next
// push sends every file the killed one did not deliver.
TEST_F(FtSafetyTest, ReceiverKilledMidPushLeavesTheIndexAsItWas) {
    makeTree(src, 3, 20, 64 * 1024);
    const certs::Fixture& f = certs::get();
    fs::path caKey = base / "ca.key";
    writeFile(caKey, certs::keyPem(f.ca.key));
    fs::permissions(caKey, fs::perms::owner_read | fs::perms::owner_write);
    std::string indexName = (base / "idx").string();
    auto options = [&](FtTransaction* t) {
        t->modifiedOnly = true;
        t->indexName = strdup(indexName.c_str());
    };
    {
        ReceiverProcess r(root, caKey, {});
        Listener l;
        auto ft = job("dst", options, l);
        run(*ft, r.port(), 1, l);
        ASSERT_TRUE(l.succeeded()) << l.last();
    }
    ASSERT_TRUE(differences(src, root / "dst").empty());

    const std::vector<std::string> changed = {"d0/f5", "d1/f10", "d2/f15"};
    for (const std::string& c : changed) writeFile(src / c, noise(64 * 1024, 777));
    {
        // Stops reading at d1/f10's entry; killed once it has.
        ReceiverProcess r(root, caKey, {"stall", "d1/f10"});
        Listener l;
        auto ft = job("dst", options, l);
        std::thread killer([&r] {
            if (r.line() == "stalled") r.killNow();
        });
        run(*ft, r.port(), 1, l);
        killer.join();
        EXPECT_FALSE(l.succeeded());
    }
    {
        ReceiverProcess r(root, caKey, {});
        Listener l;
        auto ft = job("dst", options, l);
        std::string transcript = run(*ft, r.port(), 1, l);
        EXPECT_TRUE(l.succeeded()) << l.last();
        for (const std::string& c : changed) {
            EXPECT_NE(transcript.find(" " + c + "\n"), std::string::npos) << c << " not sent";
            EXPECT_EQ(transcript.find("Not modified...                       " + c + "\n"),
                      std::string::npos)
                << c << " skipped";
        }
    }
    std::vector<std::string> d = differences(src, root / "dst");
    EXPECT_TRUE(d.empty()) << d.size() << " differences, first: " << d[0];
}

// D1: in the first form nothing answers FT_INSTALL_FILE but the receiver's
// FT_QUIT_ACK. A receiver that stops there has not confirmed the install
// (the push now fails, as with any quit left unanswered), so the index
// stays as it was and the next push sends the changed file again.
TEST_F(FtSafetyTest, InstallNeverConfirmedLeavesTheIndexAsItWas) {
    makeTree(src, 1, 4, 4096);
    std::string indexName = (base / "idx").string();
    auto options = [&](FtTransaction* t) {
        t->modifiedOnly = true;
        t->indexName = strdup(indexName.c_str());
    };
    startReceiver();
    {
        Listener l;
        push("dst", options, l);
        ASSERT_TRUE(l.succeeded()) << l.last();
    }
    writeFile(src / "d0/f1", noise(4096, 99));
    ftrecv::Fault atInstall;
    atInstall.kind = ftrecv::FaultKind::Stall;
    atInstall.code = 2;  // FT_INSTALL_FILE
    startReceiver(atInstall);
    {
        // No confirmation comes after the install in the first form but the
        // quit's answer: without it the push has failed.
        Listener l;
        push("dst", options, l);
        EXPECT_TRUE(receiver->waitStalled(0));
        EXPECT_FALSE(l.succeeded());
        EXPECT_EQ(l.last(), "Unexpected protocol error reading from stream");
        EXPECT_EQ(l.finalDone, 1);  // preCopy's only
    }
    startReceiver();
    Listener l;
    std::string transcript = push("dst", options, l);
    EXPECT_TRUE(l.succeeded()) << l.last();
    EXPECT_EQ(transcript.find("Not modified...                       d0/f1\n"), std::string::npos)
        << transcript;
    EXPECT_NE(transcript.find("      Total Files Copied: 1\n"), std::string::npos) << transcript;
}

// D1: a receiver that refuses the last file fails the push; the next push
// (the receiver willing again) delivers it, in both opening forms.
TEST_F(FtSafetyTest, RefusedFileIsSentAgainByTheNextPush) {
    makeTree(src, 2, 5, 1000);
    startReceiver();
    for (int protocol : {1, 2}) {
        SCOPED_TRACE(protocol);
        std::string dst = "dst" + std::to_string(protocol);
        std::string indexName = (base / ("idx" + std::to_string(protocol))).string();
        auto options = [&](FtTransaction* t) {
            t->modifiedOnly = true;
            t->indexName = strdup(indexName.c_str());
        };
        receiver->setFault({});
        {
            Listener l;
            push(dst, options, l, protocol);
            ASSERT_TRUE(l.succeeded()) << l.last();
        }
        writeFile(src / "d1/f4", "changed " + std::to_string(protocol));
        ftrecv::Fault refuse;
        refuse.kind = ftrecv::FaultKind::RefuseFile;
        refuse.name = "d1/f4";
        receiver->setFault(refuse);
        {
            Listener l;
            push(dst, options, l, protocol);
            EXPECT_FALSE(l.succeeded());
            EXPECT_NE(l.last().find("Refused by the receiver"), std::string::npos) << l.last();
        }
        receiver->setFault({});
        for (int again = 0; again < 2; again++) {
            Listener l;
            push(dst, options, l, protocol);
            EXPECT_TRUE(l.succeeded()) << l.last();
            EXPECT_EQ(readFile(root / dst / "d1/f4"), "changed " + std::to_string(protocol));
        }
    }
}

// A large file read ahead of the sending thread whose read fails partway:
// the push fails, the receiver keeps its old copy (nothing torn installed),
// and the local index does not count the file as delivered, so the next
// push sends it. Both forms.
std::string gBreakPath;
std::atomic<bool> gBreak{false};
void breakOnce(const char* path, long long done) {
    if (gBreakPath != path || done < (1 << 20) || !gBreak.exchange(false)) return;
    breakReadsOf(path);
}

TEST_F(FtSafetyTest, ReadFailingAheadOfTheSenderIsSentAgainByTheNextPush) {
    makeTree(src, 1, 3, 3 << 20);
    startReceiver();
    for (int protocol : {1, 2}) {
        SCOPED_TRACE(protocol);
        std::string dst = "dst" + std::to_string(protocol);
        std::string indexName = (base / ("idx" + std::to_string(protocol))).string();
        auto options = [&](FtTransaction* t) {
            t->modifiedOnly = true;
            t->indexName = strdup(indexName.c_str());
        };
        {
            Listener l;
            push(dst, options, l, protocol);
            ASSERT_TRUE(l.succeeded()) << l.last();
        }
        std::string old = readFile(src / "d0/f1");
        std::string now = noise(3 << 20, 7000u + static_cast<unsigned>(protocol));
        writeFile(src / "d0/f1", now);
        gBreakPath = (src / "d0/f1").string();
        gBreak = true;
        ftReadHook = breakOnce;
        {
            Listener l;
            push(dst, options, l, protocol);
            ftReadHook = nullptr;
            EXPECT_FALSE(gBreak.load()) << "the read was not broken";
            EXPECT_FALSE(l.succeeded());
            EXPECT_NE(l.last().find("Unable to read"), std::string::npos) << l.last();
            EXPECT_TRUE(readFile(root / dst / "d0/f1") == old) << "a torn copy was installed";
        }
        Listener l;
        push(dst, options, l, protocol);
        EXPECT_TRUE(l.succeeded()) << l.last();
        EXPECT_TRUE(readFile(root / dst / "d0/f1") == now) << "the file was not sent again";
    }
}

struct Silence {
    const char* what;
    ftrecv::Fault fault;
    bool modifiedOnly;
    const char* message;  // null: either of the stream's failures
};

std::vector<Silence> silences() {
    auto stall = [](int step, int code) {
        ftrecv::Fault f;
        f.kind = ftrecv::FaultKind::Stall;
        f.step = step;
        f.code = code;
        return f;
    };
    return {
        {"reads nothing", stall(1, -1), false, "Timed out writing to the receiver"},
        {"never acknowledges", stall(0, 5), false, kSilent},  // FT_MARK_COMPLETE
        {"never sends the index", stall(0, 20), true, kSilent},  // FT_INDEX_START
    };
}

// D2: a receiver that goes silent fails the push within its deadline (90 s,
// here scaled to 0.9 s) instead of holding it for ever.
TEST_F(FtSafetyTest, SilentReceiverFailsWithinItsDeadline) {
    makeTree(src, 1, 8, 2 << 20);  // 16 MiB that does not compress
    for (const Silence& c : silences()) {
        SCOPED_TRACE(c.what);
        startReceiver(c.fault);
        Listener l;
        push("dst", [&](FtTransaction* t) { t->modifiedOnly = c.modifiedOnly; }, l);
        EXPECT_FALSE(l.succeeded());
        EXPECT_EQ(l.last(), c.message);
        receiver.reset();
    }
}

// D2: `canceled` ends a wait on a silent receiver within about a second,
// long before the wait's own (unscaled, 90 s) deadline.
TEST_F(FtSafetyTest, CancelEndsAWaitOnASilentReceiver) {
    setDirTimeScale(1);
    makeTree(src, 1, 8, 2 << 20);
    for (const Silence& c : silences()) {
        SCOPED_TRACE(c.what);
        startReceiver(c.fault);
        Listener l;
        auto ft = job("dst", [&](FtTransaction* t) { t->modifiedOnly = c.modifiedOnly; }, l);
        std::chrono::steady_clock::time_point cancelledAt;
        std::thread canceller([&] {
            ASSERT_TRUE(receiver->waitStalled());
            cancelledAt = std::chrono::steady_clock::now();
            ft->canceled = true;
        });
        run(*ft, receiver->port(), 1, l);
        auto returned = std::chrono::steady_clock::now();
        canceller.join();
        // Generous for a loaded machine; the deadline would be 90 s.
        EXPECT_LT(returned - cancelledAt, std::chrono::seconds(15));
        receiver.reset();
    }
}

// The id of the sending thread (the thread that runs the push); set once
// the read hook shows the walk has begun reading.
std::atomic<pid_t> gSender{0};
std::atomic<pid_t> gPusher{0};
void noteSender(const char*, long long) { gSender = gPusher.load(); }

// Thread `tid` of this process is inside poll(): for the sending thread that
// is only the wait of a socket write the receiver does not take.
bool inPoll(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (f >> number) && (number == SYS_poll || number == SYS_ppoll);
}

// D2: a socket write held up by a receiver that reads nothing ends soon
// after the cancel, long before the write deadline (90 s, unscaled here).
TEST_F(FtSafetyTest, CancelEndsAWriteHeldUpByAReceiverThatReadsNothing) {
    setDirTimeScale(1);
    makeTree(src, 1, 8, 2 << 20);
    ftrecv::Fault stall;
    stall.kind = ftrecv::FaultKind::Stall;
    stall.step = 1;
    startReceiver(stall);
    Listener l;
    auto ft = job("dst", [](FtTransaction*) {}, l);
    gSender = 0;
    gPusher = static_cast<pid_t>(syscall(SYS_gettid));
    ftReadHook = noteSender;
    std::atomic<bool> blocked{false};
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
        EXPECT_TRUE(receiver->waitStalled());
        // The cancel must find the sender inside the write, not between two.
        for (int i = 0; i < 3000 && !blocked; i++) {
            pid_t tid = gSender.load();
            if (tid != 0 && inPoll(tid))
                blocked = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        cancelledAt = std::chrono::steady_clock::now();
        ft->canceled = true;
    });
    run(*ft, receiver->port(), 1, l);
    auto returned = std::chrono::steady_clock::now();
    canceller.join();
    ftReadHook = nullptr;
    EXPECT_TRUE(blocked.load());
    EXPECT_FALSE(l.succeeded());
    // Generous for a loaded machine; the write deadline would be 90 s.
    EXPECT_LT(returned - cancelledAt, std::chrono::seconds(15));
    receiver.reset();
}

// D2: a receiver of somebody else's making (`openssl s_server`), which
// takes every byte and never answers, fails the push within the deadline.
TEST_F(FtSafetyTest, ForeignServerThatNeverAnswersFailsWithinTheDeadline) {
    makeTree(src, 1, 4, 64 * 1024);
    const certs::Fixture& f = certs::get();
    sslsrv::OpensslServer server(f.leaf.cert, f.leaf.key, "");
    ASSERT_GT(server.port(), 0);
    Listener l;
    auto ft = job("dst", [](FtTransaction*) {}, l);
    run(*ft, server.port(), 1, l);
    EXPECT_FALSE(l.succeeded());
    EXPECT_EQ(l.last(), kSilent);
}

// D2: a remote write whose opening or closing is never answered fails within
// its deadline (40 s, scaled to 0.4 s).
TEST_F(FtSafetyTest, RemoteWriteToASilentReceiverFailsWithinItsDeadline) {
    const certs::Fixture& f = certs::get();
    ftrecv::Fault openSilent;
    openSilent.kind = ftrecv::FaultKind::Stall;
    openSilent.code = 10;  // FT_WRITE_FILE
    startReceiver(openSilent);
    {
        RemoteWriter w("127.0.0.1", receiver->portText().c_str(), "out/file", principal.get(),
                       f.principal.cert, f.principal.key, 0);
        EXPECT_EQ(w.start(), 14);
    }
    ftrecv::Fault closeSilent;
    closeSilent.kind = ftrecv::FaultKind::StallAtClose;
    startReceiver(closeSilent);
    {
        RemoteWriter w("127.0.0.1", receiver->portText().c_str(), "out/file", principal.get(),
                       f.principal.cert, f.principal.key, 0);
        ASSERT_EQ(w.start(), 0);
        unsigned char bytes[] = "abc";
        EXPECT_EQ(w.write(0, bytes, 3), 3);
        EXPECT_EQ(w.close(), -1);
    }
}

// D4: in the first form a receiver that goes away is noticed at once: the
// push fails as a lost stream and stops reading the tree.
TEST_F(FtSafetyTest, DeadReceiverIsNoticedAtOnceInTheFirstForm) {
    makeTree(src, 1, 40, 1 << 20);
    ftrecv::Fault close;
    close.kind = ftrecv::FaultKind::Close;
    close.step = 3;  // the first file's entry
    startReceiver(close);
    Listener l;
    std::string transcript = push("dst", [](FtTransaction*) {}, l);
    EXPECT_EQ(l.last(), kLost);
    size_t at = transcript.find("Total Bytes Read: ");
    ASSERT_NE(at, std::string::npos) << transcript;
    std::string n = transcript.substr(at + 18, transcript.find('\n', at) - at - 18);
    n.erase(std::remove(n.begin(), n.end(), ','), n.end());
    // Far less than the 40 MiB of the tree.
    EXPECT_LT(std::stoll(n), 20LL << 20) << n;
}

// D3: a changed file under block synchronisation reaches the receiver whole
// (the synchronisation gives up and the file goes in full).
TEST_F(FtSafetyTest, BlockSynchronisationNeverLeavesAStaleCopy) {
    makeTree(src, 1, 3, 50000);
    startReceiver();
    std::string indexName = (base / "idx").string();
    auto options = [&](FtTransaction* t) {
        t->modifiedOnly = true;
        t->indexName = strdup(indexName.c_str());
        t->algorithm = 2;
    };
    {
        Listener l;
        push("dst", options, l);
        ASSERT_TRUE(l.succeeded()) << l.last();
    }
    writeFile(src / "d0/f1", noise(50000, 4242));  // same size, newer
    Listener l;
    std::string transcript = push("dst", options, l);
    EXPECT_TRUE(l.succeeded()) << l.last();
    EXPECT_NE(transcript.find("      Total Files Copied: 1\n"), std::string::npos) << transcript;
    EXPECT_EQ(readFile(root / "dst/d0/f1"), readFile(src / "d0/f1"));
}

// D8: a file rewritten in place at the same size while it is read is never
// installed as a mix of old and new bytes. Written once, it is read again
// and arrives whole; rewritten at every read, the push fails (or, with
// tolerateChanges, the receiver keeps its old copy).
std::string gPath;
std::string gOld, gNew;
std::atomic<int> gRewrites{0};
bool gEveryTime = false;
void rewriteInPlace(const char* path, long long bytesRead) {
    if (gPath != path || bytesRead != 32768) return;
    if (!gEveryTime && gRewrites.load() > 0) return;
    int n = ++gRewrites;
    // Same size, new bytes, a time of its own: only its contents change.
    int fd = open(path, O_WRONLY);
    const std::string& text = n % 2 ? gNew : gOld;
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = time(nullptr) + n;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    futimens(fd, t);
    close(fd);
}

TEST_F(FtSafetyTest, FileRewrittenWhileReadIsNeverInstalledTorn) {
    struct Case {
        int protocol;
        bool everyTime;
        bool tolerate;
    } cases[] = {{1, false, false}, {2, false, false}, {1, true, false},
                 {2, true, false},  {2, true, true},   {1, true, true}};
    gOld = noise(300000, 1);
    gNew = noise(300000, 2);
    startReceiver();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << " every time "
                                        << c.everyTime << " tolerate " << c.tolerate);
        std::string dst = "dst" + std::to_string(++n);
        fs::remove(src / "big");
        writeFile(src / "big", gOld);
        {
            Listener l;
            push(dst, [](FtTransaction*) {}, l, c.protocol);
            ASSERT_TRUE(l.succeeded()) << l.last();
        }
        gPath = (src / "big").string();
        gRewrites = 0;
        gEveryTime = c.everyTime;
        writeFile(src / "big", gOld);
        ftReadHook = rewriteInPlace;
        Listener l;
        std::string transcript =
            push(dst, [&](FtTransaction* t) { t->tolerateChanges = c.tolerate; }, l, c.protocol);
        ftReadHook = nullptr;
        ASSERT_GT(gRewrites.load(), 0) << "the file was not rewritten during its read";
        std::string there = readFile(root / dst / "big");
        EXPECT_TRUE(there == gOld || there == gNew) << "a torn copy was installed";
        if (!c.everyTime) {
            EXPECT_TRUE(l.succeeded()) << l.last();
            EXPECT_EQ(there, readFile(src / "big"));
        } else if (!c.tolerate) {
            EXPECT_EQ(l.last(), "File changed during copy: big");
        } else {
            EXPECT_TRUE(l.succeeded()) << l.last();
            EXPECT_EQ(there, gOld);  // the receiver kept what it had
        }
    }
}

}  // namespace
