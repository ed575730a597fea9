// Remote files opened through a session: the relayed route (a reader that
// fetches the file by "readBytes" executes through a relayed provider, against
// the test peer's agent), the direct route (a file-transfer connection to the
// test receiver), the local provider's address, the reader's path rules, the
// FileIo record, and the provider's answers 11 and 12 feeding an input.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coms/message.h"
#include "dir/execdirthread.h"
#include "dir/fileio.h"
#include "dir/remotefile.h"
#include "ft/filecopy.h"
#include "ft/input.h"
#include "object/mesg.h"
#include "runtime/direrror.h"
#include "tests/dir/netclientfixture.h"
#include "tests/support/ftreceiver.h"

// The provider's request tracking, for the one request code nothing in the
// module sends (10).
struct NetClientSPITestAccess {
    static void track(NetClientSPI* spi, long long id, Connection* conn) { spi->track(id, conn); }
    static void untrack(NetClientSPI* spi, long long id) { spi->untrack(id); }
};

namespace {

using namespace netfix;
namespace fs = std::filesystem;

constexpr double kScale = 0.05;
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new netfix::Env(kScale, true));

int lockCount(DirectorySPI* spi) {
    CriticalBlockGuard g(spi->_lock);
    return spi->_lockCount;
}

// Reads until the end of the file (-1) or a failure (-2, returned in *rc).
std::string drain(Input* in, int* rc = nullptr) {
    std::string out;
    unsigned char b[4096];
    int n;
    while ((n = in->read(b, sizeof b)) > 0) out.append(reinterpret_cast<char*>(b), n);
    if (rc != nullptr) *rc = n;
    return out;
}

// Exactly `n` bytes (fewer only at the end or on a failure).
std::string readExactly(Input* in, size_t n) {
    std::string out;
    unsigned char b[4096];
    while (out.size() < n) {
        int r = in->read(b, static_cast<int>(std::min(sizeof b, n - out.size())));
        if (r <= 0) break;
        out.append(reinterpret_cast<char*>(b), r);
    }
    return out;
}

// A session reading through a provider of agent "a1" relayed through the test
// peer (a domain server that answers relayed requests itself and serves the
// agent's files). The provider is listed under the key a "//host:id=a1" name
// opens.
struct Relayed {
    Peer peer{peerOptions()};
    NetClientSPI parent;
    Directory* dir = session();
    NetClientSPI* spi = nullptr;
    Listed listed;
    Relayed() {
        // The reader's executes run through the exec-dir thread, which client
        // sessions start.
        ExecDirThread::ensureStarted(true);
        peer.serveFiles();
        parent.host = strdup("127.0.0.1");
        parent.port = strdup(std::to_string(peer.port()).c_str());
        dir->_principal = certificatePrincipal();
        Asset a = record("a1", 0, "");
        spi = new NetClientSPI(dir, &parent, "dom", &a, "Ha1", nullptr);
        listed.add(spi, "Ha1");
    }
    ~Relayed() {
        listed.clear();
        // The exec-dir thread frees a finished execute later, with its hold
        // on the provider.
        EXPECT_TRUE(waitFor([this] { return lockCount(spi) == 0; }, 10000));
        delete spi;
        Directory::dispose(dir);
    }
    bool connects() { return waitFor([this] { return spi->isConnected(); }, 5000); }
    std::unique_ptr<Input> open(const char* name, int* status) {
        auto n = nameOf(name);
        if (!n) return nullptr;
        return std::unique_ptr<Input>(dir->openForRead(n.get(), nullptr, status));
    }
};

constexpr const char* kLogName =
    "//host:id=\"a1\"/filesystem:/dir:name=\"var\"/dir:name=\"log\"/file:name=\"app.log\"";

TEST(RemoteFileTest, RelayedReadStartsAtZeroWithThePathOfTheNameAttributes) {
    Relayed r;
    ASSERT_TRUE(r.connects());
    r.peer.setFile("var/log/app.log", "hello relayed world");
    int status = -1;
    auto in = r.open(kLogName, &status);
    ASSERT_EQ(0, status);
    ASSERT_TRUE(in);
    EXPECT_NE(nullptr, in->masqReader);
    EXPECT_EQ(nullptr, in->fileCopy);
    // The reader holds the relay provider until it ends (its executes may
    // hold it too meanwhile).
    EXPECT_GE(lockCount(r.spi), 1);
    int rc = 0;
    EXPECT_EQ("hello relayed world", drain(in.get(), &rc));
    EXPECT_EQ(-1, rc);
    std::vector<Peer::FileRead> reads = r.peer.fileReads();
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(0, reads[0].offset);
    EXPECT_EQ("var/log/app.log", reads[0].path);
    // The execute went to the agent's file system object.
    EXPECT_EQ("filesystem", reads[0].target);
    in.reset();
    EXPECT_TRUE(waitFor([&] { return lockCount(r.spi) == 0; }, 5000));
}

TEST(RemoteFileTest, NoBytesBacksOffAndAsksForTheSameOffset) {
    Relayed r;
    ASSERT_TRUE(r.connects());
    r.peer.setFile("var/log/app.log", "abc");
    int status = -1;
    auto in = r.open(kLogName, &status);
    ASSERT_TRUE(in);
    EXPECT_EQ("abc", drain(in.get()));
    // 0 (3 bytes), 3 (none: the pause), 3 again.
    ASSERT_TRUE(r.peer.waitFileReads(3, 10000));
    std::vector<Peer::FileRead> reads = r.peer.fileReads();
    EXPECT_EQ(0, reads[0].offset);
    EXPECT_EQ(3, reads[1].offset);
    EXPECT_EQ(3, reads[2].offset);
    long long pauseMs = static_cast<long long>(2 * MasqInputReader::kPauseMs * kScale);
    EXPECT_GE(reads[2].atMs - reads[1].atMs, pauseMs - 5);
}

TEST(RemoteFileTest, FailuresEndTheReaderWithTheirStatus) {
    struct Case {
        const char* what;
        int code;              // expected status
        const char* text;      // expected text
        std::function<void(Peer&)> arm;
    };
    const std::string path = "var/log/app.log";
    std::vector<Case> cases = {
        {"execute time-out", 13, "Timeout",
         [](Peer& p) {
             p.setHandler(P::M_EXECUTE,
                          [](Peer& q, dirpeer::Request& rq) { q.reply(rq, Peer::execError(rq.id, 13)); });
         }},
        {"FileIo error", 2, "No such file", [&](Peer& p) { p.setFileError(path, 2, "No such file"); }},
        {"answer without a FileIo", 14, "Protocol Error",
         [&](Peer& p) { p.setFileNoRecord(path); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Relayed r;
        ASSERT_TRUE(r.connects());
        c.arm(r.peer);
        int status = -1;
        auto in = r.open(kLogName, &status);
        ASSERT_TRUE(in);
        unsigned char b[16];
        EXPECT_EQ(-2, in->read(b, sizeof b));
        in->dataBlock.lock();
        int code = in->status;
        std::string text = in->errorText ? in->errorText : "";
        in->dataBlock.unlock();
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.text, text);
        // The reader ended: it gave up its hold on the provider and asks no
        // more.
        EXPECT_TRUE(waitFor([&] { return lockCount(r.spi) == 0; }, 5000));
        size_t asked = r.peer.seen().size();
        usleep(static_cast<useconds_t>(4 * MasqInputReader::kPauseMs * kScale * 1000));
        EXPECT_EQ(asked, r.peer.seen().size());
    }
}

TEST(RemoteFileTest, GrowingFileIsFollowedInOrder) {
    Relayed r;
    ASSERT_TRUE(r.connects());
    r.peer.serveFiles(4);  // small pieces, so that the order shows
    r.peer.setFile("var/log/app.log", "first-part|");
    int status = -1;
    auto in = r.open(kLogName, &status);
    ASSERT_TRUE(in);
    EXPECT_EQ("first-part|", readExactly(in.get(), 11));
    r.peer.setFile("var/log/app.log", "first-part|second-part|third");
    ASSERT_TRUE(waitFor([&] { return in->available() >= 17; }, 10000));
    EXPECT_EQ("second-part|third", readExactly(in.get(), 17));
    long long last = -1;
    for (const Peer::FileRead& f : r.peer.fileReads()) {
        EXPECT_GE(f.offset, last);
        last = f.offset;
    }
}

TEST(RemoteFileTest, CancelIsPrompt) {
    // Real time: a pause is 2 s and an execute may wait 30 s.
    setDirTimeScale(1.0);
    struct Restore {
        ~Restore() { setDirTimeScale(kScale); }
    } restore;
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "waiting for an execute" : "pausing at the end of the data");
        Relayed r;
        ASSERT_TRUE(r.connects());
        r.peer.setFile("var/log/app.log", "xyz");
        if (silent) r.peer.setFault(P::M_EXECUTE, Fault::Silent);
        int status = -1;
        auto in = r.open(kLogName, &status);
        ASSERT_TRUE(in);
        if (silent) {
            ASSERT_TRUE(r.peer.waitCode(P::M_EXECUTE + 10000, 5000));
        } else {
            EXPECT_EQ("xyz", drain(in.get()));
            ASSERT_TRUE(r.peer.waitFileReads(2, 5000));  // the empty answer
            // Its answer is back well within this: the reader is in the first
            // of its two 1 s pauses, not in the execute wait.
            usleep(300000);
        }
        auto start = std::chrono::steady_clock::now();
        in->close();
        auto took = std::chrono::steady_clock::now() - start;
        // Well under the reader's 1 s fallback poll of the execute wait: the
        // cancel must wake the wait, not outlast it.
        EXPECT_LT(took, std::chrono::milliseconds(500));
        in.reset();
        if (silent) {
            // The execute the reader gave up on still holds the provider
            // until it is answered.
            for (const dirpeer::Seen& seen : r.peer.seen())
                if (seen.wireCode == P::M_EXECUTE + 10000)
                    r.peer.send(seen.conn, Peer::execError(seen.id, 13));
        }
        EXPECT_TRUE(waitFor([&] { return lockCount(r.spi) == 0; }, 10000));
    }
}

TEST(RemoteFileTest, NamesThatWouldLeaveTheFolderAreRefused) {
    Relayed r;
    ASSERT_TRUE(r.connects());
    const char* refused[] = {
        "//host:id=\"a1\"/filesystem:/dir:name=\"a/b\"/file:name=\"x\"",
        "//host:id=\"a1\"/filesystem:/dir:name=\"..\"/file:name=\"x\"",
        "//host:id=\"a1\"/filesystem:/dir:name=\".\"/file:name=\"x\"",
        "//host:id=\"a1\"/filesystem:/dir:name=\"\"/file:name=\"x\"",
    };
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        int status = -1;
        auto in = r.open(name, &status);
        EXPECT_FALSE(in);
        EXPECT_EQ(24, status);
        EXPECT_EQ(0, lockCount(r.spi));
    }
    EXPECT_TRUE(r.peer.fileReads().empty());
}

TEST(RemoteFileTest, PathTakesTheNameValuesOfTheComponentsAfterTheFirst) {
    struct Case {
        const char* remote;
        const char* path;
    } cases[] = {
        // The first component's own name is not part of the path.
        {"obj://m:name=\"top\"/dir:name=\"a\"/file:name=\"b\"", "a/b"},
        {"obj:/dir:name=\"a\"/file:name=\"b\"", "b"},
        // Components without a name value are passed over.
        {"obj://m:id=\"1\"/filesystem:/dir:name=\"a\"/x:id=\"2\"/file:name=\"b\"", "a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote);
        std::string path = "stale";
        EXPECT_EQ(0, MasqInputReader::buildPath(c.remote, path));
        EXPECT_EQ(c.path, path);
    }
}

TEST(RemoteFileTest, PathLengthIsBoundedNotCut) {
    // 81 components of 100 bytes and one of 11, with their separators: 8192.
    std::string name = "host:id=\"a1\"";
    std::string expect;
    for (int i = 0; i < 82; i++) {
        std::string v(i < 81 ? 100 : 11, static_cast<char>('a' + i % 26));
        name += "/dir:name=\"" + v + "\"";
        expect += (expect.empty() ? "" : "/") + v;
    }
    ASSERT_EQ(MasqInputReader::kMaxPath, expect.size());
    std::string path;
    EXPECT_EQ(0, MasqInputReader::buildPath(("obj:" + name).c_str(), path));
    EXPECT_EQ(expect, path);
    std::string longer = name + "/file:name=\"z\"";
    EXPECT_EQ(24, MasqInputReader::buildPath(("obj:" + longer).c_str(), path));
    EXPECT_TRUE(path.empty() || path.size() <= MasqInputReader::kMaxPath);

    // Through the session: refused before anything is asked.
    Relayed r;
    ASSERT_TRUE(r.connects());
    int status = -1;
    auto in = r.open(("//" + longer).c_str(), &status);
    EXPECT_FALSE(in);
    EXPECT_EQ(24, status);
    EXPECT_TRUE(r.peer.fileReads().empty());
}

// A local provider's files come from this host's own receiver at the fixed
// 127.0.0.1:14001. Any process on the machine may hold that port (and, not
// answering, stall the open for minutes), so the helper opens the file in a
// network namespace of its own with the test receiver on that port.
// Returns the helper's "<key> <value>" lines (a "skip" line under "skip");
// a failure when it does not print "done" or ends with a status but 0.
std::map<std::string, std::string> runLocalFile(const std::vector<std::string>& args) {
    std::map<std::string, std::string> out;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return out;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VANTREL_HELPER_LOCALFILE));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    bool done = false;
    // A bound on the helper as a whole; far beyond what it needs.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (pid > 0 && !done && std::chrono::steady_clock::now() < end) {
        std::string line = readLine(fds[0], 120000);
        if (line.empty() || line.back() != '\n') break;
        line.pop_back();
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        out[key] = space == std::string::npos ? "" : line.substr(space + 1);
        done = key == "done" || key == "skip";
    }
    close(fds[0]);
    if (pid <= 0) return out;
    if (!done) kill(pid, SIGKILL);
    int ws = 0;
    waitpid(pid, &ws, 0);
    EXPECT_TRUE(done) << "the helper did not finish";
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "helper status " << ws;
    return out;
}

TEST(RemoteFileTest, LocalProviderUsesTheHostsOwnReceiver) {
    const char* text = "/file:name=\"x\"";
    auto name = nameOf(text);
    ASSERT_TRUE(name);
    char* full = name->toString(nullptr);
    // The local provider names the resolved object after its class.
    std::string remote = std::string("file:") + full;
    free(full);
    fs::path root = fs::temp_directory_path() / ("localfile-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::path onDisk = root / remote;  // the receiver splits at "/" and skips empty parts
    fs::create_directories(onDisk.parent_path());
    std::string content(50000, '\0');
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 13 + 5);
    std::ofstream(onDisk, std::ios::binary) << content;
    const std::string payload = "written to the host's own receiver";
    fs::path copy = root.string() + ".read";
    struct Cleanup {
        fs::path a, b;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(a, ec);
            fs::remove(b, ec);
        }
    } cleanup{root, copy};

    auto got = runLocalFile({root.string(), text, payload, copy.string()});
    if (got.count("skip")) GTEST_SKIP() << "no network namespace here: " << got["skip"];
    ASSERT_EQ("14001", got["receiver"]);
    EXPECT_EQ("0", got["read-status"]);
    EXPECT_EQ("127.0.0.1", got["read-host"]);
    EXPECT_EQ("14001", got["read-port"]);
    EXPECT_EQ(remote, got["read-name"]);
    EXPECT_EQ("-1", got["read-end"]);
    std::ifstream readBack(copy, std::ios::binary);
    std::stringstream read;
    read << readBack.rdbuf();
    EXPECT_EQ(content, read.str());
    EXPECT_EQ("0", got["write-status"]);
    EXPECT_EQ("127.0.0.1", got["write-host"]);
    EXPECT_EQ("14001", got["write-port"]);
    EXPECT_EQ(std::to_string(payload.size()), got["write-count"]);
    EXPECT_EQ("0", got["write-close"]);
    // One session for the read, one for the write, both with the receiver.
    EXPECT_EQ("2", got["sessions-ended"]);
    EXPECT_EQ("2", got["sessions"]);
    std::ifstream writeBack(onDisk, std::ios::binary);
    std::stringstream written;
    written << writeBack.rdbuf();
    EXPECT_EQ(payload, written.str());
}

TEST(RemoteFileTest, ResolutionFailureGivesItsStatus) {
    spifix::TestSPI refusing;  // resolves nothing: 21
    Directory* dir = session();
    dir->_provider = &refusing;
    auto name = nameOf("/file:name=\"x\"");
    int status = -1;
    EXPECT_EQ(nullptr, dir->openForRead(name.get(), nullptr, &status));
    EXPECT_EQ(21, status);
    status = -1;
    EXPECT_EQ(nullptr, dir->openForWrite(name.get(), 0644, &status));
    EXPECT_EQ(21, status);
    dir->_provider = nullptr;
    Directory::dispose(dir);
}

// The direct route: an asset provider whose file-transfer port is the test
// receiver's.
TEST(RemoteFileTest, DirectRouteReadsAndWritesThroughTheReceiver) {
    fs::path root = fs::temp_directory_path() / ("remotefile-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    ftrecv::Options o;
    o.root = root.string();
    o.record = false;
    ftrecv::Receiver receiver(o);
    ASSERT_GT(receiver.start(), 0);

    Peer peer(peerOptions());
    Directory* dir = session();
    dir->_principal = certificatePrincipal();
    Asset a = record("a1", peer.port(), peer.keyOnFilePem());
    a.ftport = receiver.port();
    auto* spi = new NetClientSPI(dir, nullptr, "dom", &a, "Ha1", nullptr);
    {
        Listed listed;
        listed.add(spi, "Ha1");
        ASSERT_TRUE(waitFor([&] { return spi->isConnected(); }, 5000));

        const char* text = "//host:id=\"a1\"/file:name=\"data.bin\"";
        auto name = nameOf(text);
        char* full = name->toString(nullptr);
        // The peer names the resolved object after its class.
        std::string remote = std::string("file:") + full;
        free(full);
        std::string content(100000, '\0');
        for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 7 + 3);
        fs::path onDisk = root / remote;  // the receiver splits at "/" and skips empty parts
        fs::create_directories(onDisk.parent_path());
        std::ofstream(onDisk, std::ios::binary) << content;

        int status = -1;
        std::unique_ptr<Input> in(dir->openForRead(name.get(), nullptr, &status));
        ASSERT_TRUE(in);
        EXPECT_EQ(0, status);
        ASSERT_NE(nullptr, in->fileCopy);
        EXPECT_EQ(remote, in->fileCopy->fileName);
        EXPECT_EQ(std::to_string(receiver.port()), in->fileCopy->port);
        int rc = 0;
        EXPECT_EQ(content, drain(in.get(), &rc));
        EXPECT_EQ(-1, rc);
        in.reset();

        auto outName = nameOf("//host:id=\"a1\"/file:name=\"written.bin\"");
        char* outText = outName->toString(nullptr);
        std::string outRemote = std::string("file:") + outText;
        free(outText);
        status = -1;
        std::unique_ptr<Output> out(dir->openForWrite(outName.get(), 0644, &status));
        ASSERT_TRUE(out);
        ASSERT_EQ(0, status);
        std::string payload = "written through the directory";
        EXPECT_EQ(static_cast<int>(payload.size()),
                  out->write(reinterpret_cast<unsigned char*>(payload.data()),
                             static_cast<int>(payload.size())));
        EXPECT_EQ(0, out->close());
        std::ifstream back(root / outRemote, std::ios::binary);
        std::stringstream got;
        got << back.rdbuf();
        EXPECT_EQ(payload, got.str());
        listed.clear();
    }
    delete spi;
    Directory::dispose(dir);
    fs::remove_all(root);
}

TEST(RemoteFileTest, AnswersElevenAndTwelveFeedAnInput) {
    Peer peer(peerOptions());
    Client c(peer.port());
    ASSERT_TRUE(c.connects());
    Connection* conn = c.spi->currentConnection();
    ASSERT_NE(nullptr, conn);
    auto* w = new DelayedEvent(nullptr);
    long long id = w->_id;
    NetClientSPITestAccess::track(c.spi, id, conn);

    auto eleven = [](long long rid, long long size) {
        auto* m = new Message(P::M_READ_REMOTE_FILE_REPLY);
        m->writeInt64(rid);
        m->writeInt64(size);
        return m;
    };
    auto twelve = [](long long rid, long long size, const std::string& bytes) {
        auto* m = new Message(P::M_READ_REMOTE_FILE_DATA);
        m->writeInt64(rid);
        m->writeInt64(size);
        m->writeBytes(bytes.size(), bytes.data());
        return m;
    };
    ASSERT_TRUE(peer.send(1, eleven(id, 10)));
    ASSERT_TRUE(w->waitResult(5000));
    auto* input = static_cast<Input*>(w->_value);
    ASSERT_NE(nullptr, input);
    EXPECT_EQ(10, input->remoteSize);
    // Data of another request is not this input's, nor data of this id that
    // comes on another provider's connection (the list is process-wide).
    ASSERT_TRUE(peer.send(1, twelve(id + 1000, 10, "XXXXXXXXXX")));
    Client other(peer.port());
    ASSERT_TRUE(other.connects());
    ASSERT_NE(conn, other.spi->currentConnection());
    ASSERT_TRUE(peer.send(2, twelve(id, 10, "YYYYYYYYYY")));
    usleep(200000);  // handled before the data below, when it were fed
    ASSERT_TRUE(peer.send(1, twelve(id, 10, "hello")));
    ASSERT_TRUE(peer.send(1, twelve(id, 10, "world")));
    EXPECT_EQ("helloworld", drain(input));
    // A second 11 is not a second answer.
    ASSERT_TRUE(peer.send(1, eleven(id, 3)));
    delete input;
    {
        CriticalBlockGuard g(NetClientSPI::_inputListLock.value);
        for (auto* e = NetClientSPI::_inputList; e != nullptr; e = e->next)
            EXPECT_NE(input, e->input);
    }
    // Data after the input is gone finds nothing to feed.
    ASSERT_TRUE(peer.send(1, twelve(id, 10, "late")));
    ASSERT_TRUE(peer.send(1, eleven(id + 2000, 3)));
    usleep(100000);
    NetClientSPITestAccess::untrack(c.spi, id);
    delete w;
}

TEST(FileIoTest, RoundTripAndMissingFieldsAreRefused) {
    char* data = static_cast<char*>(malloc(4));
    memcpy(data, "abcd", 4);
    FileIo f(1234, 7, 4, data);
    f.further = 9;
    auto* m = new Message(1);
    m->writeObject(FileIo::kObjectId, &f);
    std::unique_ptr<Message> in(readable(m));
    Translatable* t = nullptr;
    ASSERT_EQ(0, in->readObject(FileIo::kObjectId, &t));
    std::unique_ptr<FileIo> back(static_cast<FileIo*>(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(0, back->errorCode);
    EXPECT_EQ(1234, back->size);
    EXPECT_EQ(7, back->second);
    EXPECT_EQ(9, back->further);
    ASSERT_EQ(4, back->length);
    EXPECT_EQ(0, memcmp(back->data, "abcd", 4));

    FileIo e(2, "No such file");
    auto* em = new Message(1);
    em->writeObject(FileIo::kObjectId, &e);
    std::unique_ptr<Message> ein(readable(em));
    t = nullptr;
    ASSERT_EQ(0, ein->readObject(FileIo::kObjectId, &t));
    std::unique_ptr<FileIo> eback(static_cast<FileIo*>(t));
    EXPECT_EQ(2, eback->errorCode);
    EXPECT_STREQ("No such file", eback->errorText);
    EXPECT_EQ(0, eback->length);

    // Five of the six fields: refused, nothing made.
    auto* part = new Message(1);
    part->writeObjectHeader(FileIo::kObjectId);
    part->writeInt32Field(1, 0);
    part->writeStringField(2, nullptr);
    part->writeInt64Field(3, 1);
    part->writeInt64Field(4, 0);
    part->writeBytesField(5, 0, nullptr);
    part->writeObjectTrailer();
    std::unique_ptr<Message> pin(readable(part));
    t = nullptr;
    EXPECT_NE(0, pin->readObject(FileIo::kObjectId, &t));
    EXPECT_EQ(nullptr, t);
}

}  // namespace
