// Pushes over loopback TLS to the test receiver, end to end through
// Ft::preCopy and Ft::copyTo: a tree of 10,000 small files with links in
// full; modified files only through the receiver's index (which leaves a
// local index); modified files only after two files changed, through the
// local index; an append to a growing log by delta sync. After each run the
// receiver's copy must equal the source byte for byte.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "ft/ftrecords.h"
#include "ft/ftsession.h"
#include "tests/support/certfixture.h"
#include "tests/support/ftreceiver.h"
#include "tests/support/hangwatchdog.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;  // 10,000 files

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string text(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(' ' + (x >> 16) % 90);
    }
    return s;
}

void setMtime(const fs::path& p, time_t seconds) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = seconds;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

// Every difference between two trees, as lines ("missing x", "content x", ...).
void compareTrees(const fs::path& a, const fs::path& b, const std::string& name,
                  std::vector<std::string>& diffs) {
    std::map<std::string, fs::file_status> left, right;
    for (const auto& e : fs::directory_iterator(a)) left[e.path().filename()] = e.symlink_status();
    for (const auto& e : fs::directory_iterator(b)) right[e.path().filename()] = e.symlink_status();
    for (const auto& [n, st] : right)
        if (!left.count(n)) diffs.push_back("extra " + name + n);
    for (const auto& [n, st] : left) {
        std::string here = name + n;
        auto it = right.find(n);
        if (it == right.end()) {
            diffs.push_back("missing " + here);
            continue;
        }
        if (st.type() != it->second.type()) {
            diffs.push_back("kind " + here);
        } else if (st.type() == fs::file_type::symlink) {
            if (fs::read_symlink(a / n) != fs::read_symlink(b / n)) diffs.push_back("target " + here);
        } else if (st.type() == fs::file_type::directory) {
            compareTrees(a / n, b / n, here + "/", diffs);
        } else if (readFile(a / n) != readFile(b / n)) {
            diffs.push_back("content " + here);
        } else if ((st.permissions() & fs::perms::mask) != (it->second.permissions() & fs::perms::mask)) {
            diffs.push_back("mode " + here);
        }
    }
}

class Listener : public FtListener {
  public:
    void progress(const char*, const char*, const char*, long long, long long, long long,
                  long long) override {}
    void error(const char* source, const char* destination, const char* message,
               const char* detail) override {
        std::lock_guard<std::mutex> g(_m);
        errors.push_back(std::string(source ? source : "") + " -> " +
                         (destination ? destination : "") + ": " + (message ? message : "") +
                         " " + (detail ? detail : ""));
    }
    void done(const char* source, const char*, long long, long long) override {
        std::lock_guard<std::mutex> g(_m);
        if (source == nullptr) finalDone++;
    }
    std::vector<std::string> errors;
    int finalDone = 0;

  private:
    std::mutex _m;
};

class FtPushE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Directory::init();
        // A tenth: the validation pause is short, while the silence allowed
        // a receiver that works through 10,000 files (9 s) stays ample on a
        // loaded machine.
        setDirTimeScale(0.1);
        const certs::Fixture& f = certs::get();
        Connection::setTrustFile(f.caFile.c_str());
        principal.reset(Principal::createFromCertificate(f.principal.cert));
        ASSERT_NE(principal, nullptr);
        base = fs::temp_directory_path() / ("ftpush-e2e-" + std::to_string(getpid()));
        fs::remove_all(base);
        src = base / "src";
        root = base / "root";
        fs::create_directories(src);
        fs::create_directories(root);
        ftrecv::Options o;
        o.root = root.string();
        receiver = std::make_unique<ftrecv::Receiver>(o);
        ASSERT_GT(receiver->start(), 0);
        // No run may hang: a stuck transfer ends the binary.
        _watchdog.start(std::chrono::seconds(240), "push hung");
    }
    void TearDown() override {
        receiver.reset();
        _watchdog.stop();
        setDirTimeScale(1);
        Connection::setTrustFile(nullptr);
        fs::remove_all(base);
    }

    // One push of `src` to "dst" (to the asset, in the second opening form,
    // when one is given); returns the transcript.
    std::string push(const std::function<void(FtTransaction*)>& options, Listener& listener,
                     const Asset* asset = nullptr) {
        auto ft = std::make_unique<Ft>();
        auto* t = new FtTransaction();
        t->source = strdup(src.c_str());
        t->destination = strdup("dst");
        t->compressionLevel = 6;
        t->copyLinks = true;
        t->createDestination = true;
        options(t);
        ft->add(t);
        ft->preCopy(&listener);
        std::string transcript = (base / ("transcript-" + std::to_string(++runs))).string();
        const certs::Fixture& f = certs::get();
        if (asset != nullptr) {
            Endpoint endpoint("ep1", "ft", Endpoint::kFtp, "file transfer", asset->name, nullptr);
            ft->copyTo(principal.get(), asset, &endpoint, f.principal.cert, f.principal.key,
                       nullptr, &listener, transcript.c_str());
        } else {
            ft->copyTo(principal.get(), "127.0.0.1", receiver->portText().c_str(),
                       f.principal.cert, f.principal.key, &listener, transcript.c_str());
        }
        EXPECT_TRUE(receiver->waitSessionsEnded(runs));
        return readFile(transcript);
    }

    std::vector<std::string> differences() {
        std::vector<std::string> d;
        compareTrees(src, root / "dst", "", d);
        return d;
    }

    // The receiver's record of run i as texts.
    std::vector<std::string> values(int i) { return receiver->texts(i); }

    std::unique_ptr<Principal> principal;
    fs::path base, src, root;
    std::unique_ptr<ftrecv::Receiver> receiver;
    int runs = 0;

  private:
    testsupport::HangWatchdog _watchdog;
};

TEST_F(FtPushE2eTest, FullThenModifiedOnlyThenAppend) {
    // The tree: 100 folders of 100 files each, a link in every folder, a
    // link to a folder, one out of the tree, an empty file and a log.
    const time_t past = 1600000000;
    for (int d = 0; d < kDirs; d++) {
        char dn[24];
        snprintf(dn, sizeof dn, "d%03d", d);
        fs::create_directories(src / dn);
        for (int i = 0; i < kFilesPerDir; i++) {
            char fnm[24];
            snprintf(fnm, sizeof fnm, "f%03d.txt", i);
            fs::path p = src / dn / fnm;
            writeFile(p, text(16 + (d * 31 + i * 17) % 300, static_cast<unsigned>(d * 1000 + i)));
            setMtime(p, past);
        }
        fs::create_symlink("f000.txt", src / dn / "ln");
    }
    fs::permissions(src / "d001/f001.txt", fs::perms(0600));
    fs::create_symlink("d000", src / "dirlink");
    fs::create_symlink("/nonexistent/outside", src / "outlink");
    writeFile(src / "empty", "");
    std::string log = text(10000, 4242);
    writeFile(src / "app.log", log);
    setMtime(src / "app.log", past);

    // 1. Everything.
    {
        Listener l;
        std::string transcript = push([](FtTransaction*) {}, l);
        EXPECT_TRUE(l.errors.empty()) << l.errors[0];
        EXPECT_EQ(l.finalDone, 2);  // after preCopy and at the end
        EXPECT_NE(transcript.find("\nFile transfer complete.\n"), std::string::npos) << transcript;
        EXPECT_NE(transcript.find("      Total Files Copied: 10,104\n"), std::string::npos);
        std::vector<std::string> d = differences();
        EXPECT_TRUE(d.empty()) << d.size() << " differences, first: " << d[0];
        ftrecv::SessionRecord s = receiver->session(0);
        EXPECT_TRUE(s.quitHandshake);
        EXPECT_TRUE(s.notes.empty()) << s.notes[0];
    }

    // 2. Modified files only, through the receiver's index. A full push
    // carries no times, so every file goes again, now with its time; links
    // and folders are recognised. A local index is left for the next run.
    std::string indexName = (base / "idx").string();
    auto modifiedOnly = [&](FtTransaction* t) {
        t->modifiedOnly = true;
        t->indexName = strdup(indexName.c_str());
    };
    {
        Listener l;
        std::string transcript = push(modifiedOnly, l);
        EXPECT_TRUE(l.errors.empty()) << l.errors[0];
        EXPECT_NE(transcript.find("Retrieving index from destination."), std::string::npos);
        EXPECT_NE(transcript.find("      Total Files Copied: 10,002\n"), std::string::npos)
            << transcript.substr(transcript.size() > 600 ? transcript.size() - 600 : 0);
        EXPECT_NE(transcript.find("     Total Files Skipped: 202 "), std::string::npos);
        EXPECT_TRUE(fs::exists(indexName + "-127.0.0.1"));
        std::vector<std::string> v = values(1);
        EXPECT_NE(std::find(v.begin(), v.end(), "i32 20"), v.end());  // FT_INDEX_START
        std::vector<std::string> d = differences();
        EXPECT_TRUE(d.empty()) << d.size() << " differences, first: " << d[0];
        struct stat st;
        ASSERT_EQ(stat((root / "dst/d000/f000.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, past);
    }

    // 3. Two files change: one grows, one keeps its size with a newer time.
    // The local index says what the receiver holds.
    writeFile(src / "d010/f005.txt", readFile(src / "d010/f005.txt") + "more");
    std::string same = readFile(src / "d020/f020.txt");
    std::reverse(same.begin(), same.end());
    writeFile(src / "d020/f020.txt", same);
    {
        Listener l;
        std::string transcript = push(modifiedOnly, l);
        EXPECT_TRUE(l.errors.empty()) << l.errors[0];
        EXPECT_EQ(transcript.find("Retrieving index from destination."), std::string::npos);
        EXPECT_NE(transcript.find("Not modified...                       d000/f000.txt\n"),
                  std::string::npos);
        EXPECT_EQ(transcript.find("Not modified...                       d010/f005.txt\n"),
                  std::string::npos);
        EXPECT_NE(transcript.find(" d010/f005.txt\n"), std::string::npos);
        EXPECT_NE(transcript.find(" d020/f020.txt\n"), std::string::npos);
        EXPECT_NE(transcript.find("      Total Files Copied: 2\n"), std::string::npos)
            << transcript.substr(transcript.size() > 600 ? transcript.size() - 600 : 0);
        std::vector<std::string> d = differences();
        EXPECT_TRUE(d.empty()) << d.size() << " differences, first: " << d[0];
        // Only the two files went with their data.
        std::vector<std::string> v = values(2);
        int frames = static_cast<int>(std::count_if(v.begin(), v.end(), [](const std::string& s) {
            return s.rfind("bytes ", 0) == 0;
        }));
        EXPECT_EQ(frames, 2);
    }

    // 4. The log grows; the local index says what the receiver holds and the
    // append goes by delta sync: the digest of the first 4096 bytes, then the
    // new 3000 bytes only.
    std::string grown = log + text(3000, 99);
    writeFile(src / "app.log", grown);
    {
        Listener l;
        std::string transcript = push(
            [&](FtTransaction* t) {
                modifiedOnly(t);
                t->algorithm = 1;
            },
            l);
        EXPECT_TRUE(l.errors.empty()) << l.errors[0];
        EXPECT_NE(transcript.find("Using algorithm: 1\n"), std::string::npos);
        EXPECT_EQ(transcript.find("Retrieving index from destination."), std::string::npos);
        EXPECT_NE(transcript.find("      Total Files Copied: 1\n"), std::string::npos) << transcript;
        EXPECT_EQ(readFile(root / "dst/app.log"), grown);
        std::vector<std::string> d = differences();
        EXPECT_TRUE(d.empty()) << d.size() << " differences, first: " << d[0];
        std::vector<std::string> v = values(3);
        auto at = std::find(v.begin(), v.end(), "str app.log");
        ASSERT_NE(at, v.end());
        ASSERT_GE(at - v.begin(), 2);
        EXPECT_EQ(*(at - 2), "i32 34");  // FT_RECV_PART3
        EXPECT_EQ(*(at - 1), "i32 1");   // algorithm 1
        auto sync = std::find(at, v.end(), "cmd 1001");
        ASSERT_NE(sync, v.end());
        EXPECT_EQ(std::vector<std::string>(sync, sync + 6),
                  (std::vector<std::string>{"cmd 1001", "i64 0", "i32 4096", "cmd 1000",
                                            "i64 10000", "i64 3000"}));
        EXPECT_NE(std::find(sync, v.end(), "cmd 0"), v.end());
    }
}

// The second opening form (an agent newer than 10700): a full push with its
// protocol-2 options; modified files only with digests in the index, removal
// of what the source no longer has and an append by delta sync; then
// validation of the copies by their digests.
TEST_F(FtPushE2eTest, SecondFormWithDigestsRemovalAndValidation) {
    fs::create_directories(src / "sub/deeper");
    for (int i = 0; i < 50; i++)
        writeFile(src / ("sub/f" + std::to_string(i)), text(100 + i * 37, static_cast<unsigned>(i)));
    writeFile(src / "sub/deeper/gone.txt", "soon removed");
    std::string log = text(9000, 5);
    writeFile(src / "app.log", log);
    fs::create_symlink("sub/f1", src / "link");
    Asset asset;
    asset.name = strdup("web1");
    asset.hostname = strdup("127.0.0.1");
    asset.ftport = receiver->port();
    asset.agentVersion = strdup("trunk");

    {
        Listener l;
        std::string transcript = push(
            [](FtTransaction* t) {
                t->noBackups = true;
                t->tolerateChanges = true;
            },
            l, &asset);
        EXPECT_TRUE(l.errors.empty()) << l.errors[0];
        EXPECT_NE(transcript.find("Negotiated protocol: 2\n"), std::string::npos);
        EXPECT_NE(transcript.find("\nFile transfer complete.\n"), std::string::npos);
        std::vector<std::string> d = differences();
        EXPECT_TRUE(d.empty()) << d.size() << " differences, first: " << d[0];
        ftrecv::SessionRecord s = receiver->session(0);
        EXPECT_EQ(s.protocol, 2);
        EXPECT_TRUE(s.quitHandshake);
        std::vector<std::string> v = values(0);
        for (const char* expected : {"obj 97", "obj 4001", "cmd 31", "cmd 61", "cmd 58"})
            EXPECT_NE(std::find(v.begin(), v.end(), expected), v.end()) << expected;
        // Both completion marks are answered in this form.
        EXPECT_EQ(std::count(v.begin(), v.end(), "cmd 5"), 2);
    }

    fs::remove(src / "sub/deeper/gone.txt");
    std::string grown = log + text(1500, 6);
    writeFile(src / "app.log", grown);
    writeFile(src / "sub/f3", "changed");
    {
        Listener l;
        std::string transcript = push(
            [](FtTransaction* t) {
                t->modifiedOnly = true;
                t->md5Index = true;
                t->removeNotOnSource = true;
                t->algorithm = 1;
            },
            l, &asset);
        EXPECT_TRUE(l.errors.empty()) << l.errors[0];
        EXPECT_NE(transcript.find("Destination replied: FT_INDEX_MARK_MD5\n"), std::string::npos);
        EXPECT_NE(transcript.find("\nRemoving files not found on source...\n    sub/deeper/gone.txt\n"),
                  std::string::npos)
            << transcript;
        EXPECT_NE(transcript.find("\nFile transfer complete.\n"), std::string::npos);
        std::vector<std::string> d = differences();
        EXPECT_TRUE(d.empty()) << d.size() << " differences, first: " << d[0];
        std::vector<std::string> v = values(1);
        for (const char* expected : {"cmd 101", "cmd 23", "str dst/sub/deeper/gone.txt"})
            EXPECT_NE(std::find(v.begin(), v.end(), expected), v.end()) << expected;
    }

    // Validation: the receiver's digests of every file checked agree.
    writeFile(src / "sub/f4", "changed too");
    {
        Listener l;
        std::string transcript = push(
            [](FtTransaction* t) {
                t->modifiedOnly = true;
                t->validate = true;
            },
            l, &asset);
        EXPECT_TRUE(l.errors.empty()) << l.errors[0];
        EXPECT_NE(transcript.find("Requesting MD5 sums from remote...\n"), std::string::npos);
        EXPECT_NE(transcript.find(" sub/f4 (OK)\n"), std::string::npos) << transcript;
        EXPECT_EQ(transcript.find("(invalid MD5)"), std::string::npos);
        EXPECT_NE(transcript.find("\nFile transfer complete.\n"), std::string::npos);
        std::vector<std::string> d = differences();
        EXPECT_TRUE(d.empty()) << d.size() << " differences, first: " << d[0];
        std::vector<std::string> v = values(2);
        EXPECT_NE(std::find(v.begin(), v.end(), "i32 110"), v.end());
    }
}

// A receiver whose certificate the domain's CA did not sign is never sent a
// byte of the tree, and a receiver that fails a transfer is not taken for a
// success.
TEST_F(FtPushE2eTest, UnverifiedOrFailingReceiverFailsTheTransfer) {
    writeFile(src / "f", "secret");
    const certs::Fixture& f = certs::get();
    ftrecv::Options o;
    o.root = root.string();
    o.cert = f.selfSigned.cert;
    o.key = f.selfSigned.key;
    ftrecv::Receiver impostor(o);
    ASSERT_GT(impostor.start(), 0);
    {
        auto ft = std::make_unique<Ft>();
        auto* t = new FtTransaction();
        t->source = strdup(src.c_str());
        t->destination = strdup("dst");
        ft->add(t);
        Listener l;
        ft->preCopy(&l);
        ft->copyTo(principal.get(), "127.0.0.1", impostor.portText().c_str(), f.principal.cert,
                   f.principal.key, &l, nullptr);
        ASSERT_EQ(l.errors.size(), 1u);
        EXPECT_NE(l.errors[0].find("Unable to connect: "), std::string::npos) << l.errors[0];
        ASSERT_TRUE(impostor.waitSessionsEnded(1));
        std::vector<std::string> v = impostor.texts(0);
        EXPECT_TRUE(v.size() <= 1) << v.size();  // at most the connection type
        EXPECT_FALSE(fs::exists(root / "dst"));
    }

    // The trusted receiver fails the transfer at its first entry.
    ftrecv::Fault fault;
    fault.kind = ftrecv::FaultKind::Fail;
    fault.step = 2;
    fault.message = "disk full";
    receiver->setFault(fault);
    Listener l;
    std::string transcript = push([](FtTransaction*) {}, l);
    ASSERT_FALSE(l.errors.empty());
    EXPECT_NE(l.errors.back().find("disk full"), std::string::npos) << l.errors.back();
    EXPECT_EQ(l.finalDone, 1);  // preCopy's only
    EXPECT_NE(transcript.find("\nFile transfer failed.\ndisk full\n"), std::string::npos)
        << transcript;
}

}  // namespace
