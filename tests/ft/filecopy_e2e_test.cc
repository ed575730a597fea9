// Single remote files against the test receiver over loopback TLS: a large
// file fetched by two Inputs at once, each drained by its own reader, one of
// which writes what it reads back through an Output; every copy is checked by
// its MD5 digest. The file is 64 MiB here (the sanitizers make the suite
// slow); the 1 GiB run is the benchmark's (bench/ftstream_bench.cc). And a
// fetch of a file the receiver does not have.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coms/principal.h"
#include "coms/tlsutil.h"
#include "ft/filecopy.h"
#include "ft/input.h"
#include "tests/support/certfixture.h"
#include "tests/support/ftreceiver.h"

namespace fs = std::filesystem;

namespace {

// 67,108,864 bytes, a multiple of the 1 MiB buffer that writes the source, so the write loop ends
// exactly on this size.
constexpr size_t kFileBytes = 64u << 20;

// A running MD5 digest: take() may be called for piece after piece, then done() once, which
// finishes the context. The destructor frees the context, so an instance is used in place and not
// copied.
class Md5 {
  public:
    Md5() : _ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(_ctx, EVP_md5(), nullptr); }
    ~Md5() { EVP_MD_CTX_free(_ctx); }
    void take(const void* p, size_t n) { EVP_DigestUpdate(_ctx, p, n); }
    // Returns the raw digest bytes, not hex text, so results are compared only with each other.
    std::string done() {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(_ctx, d, &n);
        return std::string(reinterpret_cast<char*>(d), n);
    }

  private:
    EVP_MD_CTX* _ctx;
};

// Digest of a whole file, read in pieces of 1 MiB. A file that cannot be opened gives an empty
// string, which cannot equal a finished digest.
std::string fileDigest(const std::string& path) {
    Md5 md5;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::vector<char> b(1 << 20);
    ssize_t r;
    while ((r = read(fd, b.data(), b.size())) > 0) md5.take(b.data(), static_cast<size_t>(r));
    close(fd);
    return md5.done();
}

class FileCopyE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const certs::Fixture& f = certs::get();
        s_setTrustFile(f.caFile.c_str());
        // The receiver ties the claimed principal to the client certificate.
        principal.reset(Principal::createFromCertificate(f.principal.cert));
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // principal and the receiver without checking them again.
        ASSERT_NE(principal, nullptr);
        // The process id keeps test processes that run side by side out of each other's directory;
        // what an earlier process with the same id left there is removed first.
        root = fs::temp_directory_path() / ("filecopy-e2e-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        ftrecv::Options o;
        o.root = root.string();
        o.record = false;
        receiver = std::make_unique<ftrecv::Receiver>(o);
        ASSERT_GT(receiver->start(), 0);
    }
    void TearDown() override {
        // The receiver goes first, since it serves files from the directory that is removed next.
        receiver.reset();
        fs::remove_all(root);
        s_setTrustFile(nullptr);
    }

    // An Input fed by a fetch of `name`; the input owns the fetch.
    std::unique_ptr<Input> fetch(const char* name) {
        const certs::Fixture& f = certs::get();
        auto input = std::make_unique<Input>(-1, nullptr, nullptr);
        auto* copy = new FileCopy("127.0.0.1", receiver->portText().c_str(), name, principal.get(),
                                  f.principal.cert, f.principal.key, input.get());
        // Attached before start(), so the input owns the copy whether or not the start succeeds.
        input->setFileCopy(copy);
        EXPECT_EQ(copy->start(), 0);
        return input;
    }

    std::unique_ptr<Principal> principal;
    fs::path root;
    std::unique_ptr<ftrecv::Receiver> receiver;
};

TEST_F(FileCopyE2eTest, ALargeFileIsReadByTwoInputsAndWrittenBack) {
    const std::string source = (root / "big.bin").string();
    {
        int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<unsigned char> b(1 << 20);
        // Xorshift generator with a fixed start value: the file is the same on every run, and a
        // lost or swapped piece changes the digest. The start must not be zero, because zero would
        // stay zero through all three shifts.
        uint64_t x = 0x2545F4914F6CDD1Dull;
        for (size_t at = 0; at < kFileBytes; at += b.size()) {
            for (size_t k = 0; k < b.size(); k += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                memcpy(&b[k], &x, 8);
            }
            ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
        }
        close(fd);
    }
    const std::string want = fileDigest(source);

    const certs::Fixture& f = certs::get();
    // The writer is opened first and then given to `out`, which owns it from there on. setOutput
    // adds the link back, by which the writer reports failures to the output.
    auto* w = new RemoteWriter("127.0.0.1", receiver->portText().c_str(), "back.bin",
                               principal.get(), f.principal.cert, f.principal.key, 0644);
    ASSERT_EQ(w->start(), 0);
    Output out(w, 0644);
    w->setOutput(&out);

    std::unique_ptr<Input> first = fetch("big.bin");
    std::unique_ptr<Input> second = fetch("big.bin");
    struct Result {
        std::string digest;
        long long bytes = 0;
        int last = 0;
        bool written = true;
    };
    // Reads one input to its end on its own thread, with its own digest and buffer. `last` keeps
    // the final read result, which tells the end of the file (-1) from a failure (-2).
    auto drain = [](Input* in, Output* copyTo) {
        Result r;
        Md5 md5;
        std::vector<unsigned char> b(100000);  // not a multiple of the frame
        int n;
        while ((n = in->read(b.data(), static_cast<int>(b.size()))) > 0) {
            md5.take(b.data(), static_cast<size_t>(n));
            r.bytes += n;
            // A short or failed write is only noted and reading goes on, so the digest of the
            // fetched bytes still says whether the fetch itself was right.
            if (copyTo && copyTo->write(b.data(), n) != n) r.written = false;
        }
        r.last = n;
        r.digest = md5.done();
        return r;
    };
    auto a = std::async(std::launch::async, drain, first.get(), &out);
    auto b = std::async(std::launch::async, drain, second.get(), nullptr);
    // Both waits are bounded, so a stalled transfer shows up as a failed check here before get()
    // is called.
    ASSERT_EQ(a.wait_for(std::chrono::seconds(240)), std::future_status::ready);
    ASSERT_EQ(b.wait_for(std::chrono::seconds(240)), std::future_status::ready);
    Result ra = a.get();
    Result rb = b.get();
    for (const Result* r : {&ra, &rb}) {
        EXPECT_EQ(r->last, -1);
        EXPECT_EQ(r->bytes, static_cast<long long>(kFileBytes));
        EXPECT_TRUE(r->digest == want);
    }
    EXPECT_EQ(first->status, 0);
    EXPECT_EQ(second->status, 0);
    EXPECT_TRUE(ra.written);
    EXPECT_EQ(out.offset, static_cast<long long>(kFileBytes));
    // Closing has to come before the digest of back.bin: its 0 is the receiver's answer to the end
    // of the writing.
    EXPECT_EQ(out.close(), 0);
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(fileDigest((root / "back.bin").string()) == want);
}

TEST_F(FileCopyE2eTest, AMissingFileFailsTheInputWithTheReceiversStatus) {
    std::unique_ptr<Input> input = fetch("no/such/file");
    unsigned char b[16];
    // The read fails with -2 rather than -1, so a missing file cannot be taken for an empty one.
    // The status and the text, which names the file, explain the failure.
    EXPECT_EQ(input->read(b, sizeof b), -2);
    EXPECT_EQ(input->status, 15);
    ASSERT_NE(input->errorText, nullptr);
    EXPECT_NE(strstr(input->errorText, "no/such/file"), nullptr);
}

}  // namespace
