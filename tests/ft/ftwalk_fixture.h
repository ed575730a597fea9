/*
 * Runs the sender against memory instead of a network: what it writes is collected in one stream
 * and read back value by value, and replies can be fed in through another. A test prepares files
 * below src, calls the transaction, then decodes the output in exactly the order it was written,
 * since the decoder has to ask for each value by its type. The capture and feed streams are
 * guarded by mutexes because a test and its helper threads may use them together. The fixture
 * replaces process-wide hooks and the time scale, so its TearDown must run to put them back.
 */
#pragma once

// What the walk and synchronisation tests share: a stream that captures what
// the sender writes, a stream fed by the test (for the reader thread), a
// decoder of captured values, a recording listener and a fixture with a temp
// tree, a job, a transaction and a session whose `out` is the capture.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "coms/aclfactory.h"
#include "coms/streammessage.h"
#include "dir/timescale.h"
#include "ft/ftprotocol.h"
#include "ft/ftrecords.h"
#include "ft/ftsession.h"
#include "object/acl.h"
#include "runtime/vfs.h"
#include "tests/support/tmpdir.h"

namespace ftwalktest {

// Keeps every flushed byte.
class CaptureStream : public StreamMessage {
  public:
    CaptureStream() : StreamMessage(nullptr, 1) {}
    // Everything written so far (flushes the caller's own pending bytes).
    std::string bytes() {
        // Flushing comes before the lock because it ends in sendOut, which takes the same
        // non-recursive mutex. Pending bytes are not guarded by that mutex, so only the writing
        // thread may call this.
        flush();
        std::lock_guard<std::mutex> g(_m);
        return _data;
    }
    // What has been flushed; any thread (no flush of its own).
    std::string flushedBytes() {
        std::lock_guard<std::mutex> g(_m);
        return _data;
    }
    // Waits (bounded) until the flushed bytes hold `needle`.
    bool waitFor(const std::string& needle, int ms = 10000) {
        // The predicate searches everything captured, so bytes that arrived before the call count
        // as well. False means the time ran out.
        std::unique_lock<std::mutex> g(_m);
        return _cv.wait_for(g, std::chrono::milliseconds(ms),
                            [&] { return _data.find(needle) != std::string::npos; });
    }

  protected:
    int sendOut(const void* data, size_t n) override {
        std::lock_guard<std::mutex> g(_m);
        _data.append(static_cast<const char*>(data), n);
        _cv.notify_all();
        return 0;
    }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    std::string _data;
};

// The encoded bytes of whatever `write` puts into a message.
template <class F>
std::string encode(F write) {
    // bytes() flushes, so short messages still held in the buffer are not lost. The result serves
    // as input for a feed or as a pattern to search for in a capture.
    CaptureStream s;
    write(s);
    return s.bytes();
}

// A read stream fed by the test; it ends once closed and drained.
class FeedStream : public StreamMessage {
  public:
    FeedStream() : StreamMessage(nullptr, 2) {}
    void push(const std::string& bytes) {
        std::lock_guard<std::mutex> g(_m);
        _data += bytes;
        _cv.notify_all();
    }
    // Bytes already pushed are still delivered after this; the end shows only when they are used
    // up.
    void close() {
        std::lock_guard<std::mutex> g(_m);
        _closed = true;
        _cv.notify_all();
    }

  protected:
    // Hands over what is there without waiting for n bytes: with 10 unread and n at 4, the calls
    // return 4, 4 and 2.
    long readSource(void* destination, size_t n) override {
        std::unique_lock<std::mutex> g(_m);
        // Bounded: a test that forgets to close still ends.
        _cv.wait_for(g, std::chrono::seconds(30), [&] { return _closed || _pos < _data.size(); });
        // Reached when the stream is closed and drained, or when 30 seconds passed without data;
        // the reader sees the end of the stream in both cases.
        if (_pos >= _data.size()) return 0;
        size_t k = std::min(n, _data.size() - _pos);
        memcpy(destination, _data.data() + _pos, k);
        _pos += k;
        return static_cast<long>(k);
    }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    std::string _data;
    size_t _pos = 0;
    bool _closed = false;
};

// Reads captured values back.
class Decoded {
  public:
    // Works on its own copy of the bytes, so output written later does not appear here.
    explicit Decoded(std::string bytes) : _m(std::move(bytes)) {}

    int i32() {
        // A failed read is recorded and leaves a value that should not match what the test expects
        // next.
        int v = -12345;
        EXPECT_EQ(_m.readInt32(v), 0) << "int32 expected";
        return v;
    }
    long long i64() {
        long long v = -12345;
        EXPECT_EQ(_m.readInt64(v), 0) << "int64 expected";
        return v;
    }
    bool boolean() {
        bool v = false;
        EXPECT_EQ(_m.readBool(v), 0) << "bool expected";
        return v;
    }
    // Counterpart of writeCmd. The code of an entry record is read with i32 instead, so the two
    // must not be swapped.
    int cmd() {
        int v = -12345;
        EXPECT_EQ(_m.readCmd(v), 0) << "command expected";
        return v;
    }
    // nullopt for the null string.
    std::optional<std::string> str() {
        // The string comes back allocated and is copied before MessageBase releases it.
        char* t = nullptr;
        EXPECT_EQ(_m.readString(t), 0) << "string expected";
        if (t == nullptr) return std::nullopt;
        std::string s(t);
        MessageBase::freeString(t);
        return s;
    }
    std::string bytes() {
        size_t n = 0;
        char* b = nullptr;
        EXPECT_EQ(_m.readBytes(n, b), 0) << "bytes expected";
        // Built with an explicit length, so zero bytes inside compressed data survive.
        std::string s(b != nullptr ? b : "", n);
        MessageBase::freeBytes(b);
        return s;
    }
    // One zlib stream of bytes values, inflated; `frames` gets their count.
    std::string zstream(int* frames = nullptr) {
        // Zeroing the structure leaves the allocator fields null, which makes zlib use its
        // defaults.
        z_stream z{};
        inflateInit(&z);
        std::string out;
        int count = 0;
        int rc = Z_OK;
        // Takes one bytes value per pass and stops at the end mark of the zlib stream, so the
        // values behind it are left for the next call.
        while (rc != Z_STREAM_END) {
            std::string in = bytes();
            // Leaves before a failed read is counted as a frame.
            if (_m.getError() != 0) break;
            count++;
            z.next_in = reinterpret_cast<Bytef*>(in.data());
            z.avail_in = static_cast<uInt>(in.size());
            do {
                char buf[65536];
                z.next_out = reinterpret_cast<Bytef*>(buf);
                z.avail_out = sizeof buf;
                rc = inflate(&z, Z_NO_FLUSH);
                out.append(buf, sizeof buf - z.avail_out);
            } while (rc == Z_OK && z.avail_out == 0);
            if (rc != Z_OK && rc != Z_STREAM_END) break;
        }
        EXPECT_EQ(rc, Z_STREAM_END) << "zlib stream not ended";
        inflateEnd(&z);
        if (frames != nullptr) *frames = count;
        return out;
    }
    // Every value read.
    bool atEnd() { return !_m.hasNext(); }

  private:
    // Unlike FeedStream it holds all its bytes from the start, so it neither waits nor locks; once
    // they are used up it returns 0, which ends the stream.
    class Source : public StreamMessage {
      public:
        explicit Source(std::string bytes) : StreamMessage(nullptr, 2), _data(std::move(bytes)) {}

      protected:
        long readSource(void* destination, size_t n) override {
            size_t k = std::min(n, _data.size() - _pos);
            memcpy(destination, _data.data() + _pos, k);
            _pos += k;
            return static_cast<long>(k);
        }

      private:
        std::string _data;
        size_t _pos = 0;
    };
    Source _m;
};

// One entry record as sent.
struct Record {
    int code = 0;
    int algorithm = 0;  // FT_RECV_PART3 only
    std::optional<std::string> name;
    int mode = 0;
    long long size = 0;
    long long mtime = 0;  // FT_RECV_PART2 and FT_RECV_PART3
    std::optional<std::string> acl;
};

// Follows the order on the wire, where two fields depend on the code: the algorithm exists for
// FT_RECV_PART3 alone, and FT_RECV_PART has no mtime. Reading a field that was not sent would
// shift everything after it. The decoder is left at the first value behind the record, such as the
// file's content.
inline Record readRecord(Decoded& d) {
    Record r;
    r.code = d.i32();
    if (r.code == FT_RECV_PART3) r.algorithm = d.i32();
    r.name = d.str();
    r.mode = d.i32();
    r.size = d.i64();
    if (r.code != FT_RECV_PART) r.mtime = d.i64();
    r.acl = d.str();
    return r;
}

struct ListenerCall {
    std::string kind, source, destination, message, detail;
};

// Keeps errors and completions in the order they arrive and drops progress, so tests can count
// calls exactly.
class RecordingListener : public FtListener {
  public:
    void progress(const char*, const char*, const char*, long long, long long, long long,
                  long long) override {}
    // Null arguments are stored as empty strings, so a test cannot tell the two apart.
    void error(const char* s, const char* d, const char* m, const char* det) override {
        calls.push_back({"error", s ? s : "", d ? d : "", m ? m : "", det ? det : ""});
    }
    void done(const char* s, const char* d, long long, long long) override {
        calls.push_back({"done", s ? s : "", d ? d : "", "", ""});
    }
    std::vector<ListenerCall> calls;
};

inline int fakeUser(int, char* b, size_t n) {
    snprintf(b, n, "alice");
    return 0;
}
inline int fakeGroup(int, char* b, size_t n) {
    snprintf(b, n, "staff");
    return 0;
}

// Gives the text to expect for a mode, built with the same names that the fake lookups return. The
// text is copied into the result before the Acl is destroyed.
inline std::string aclTextFor(int mode) {
    std::unique_ptr<Acl> acl(AclFactory::createUNIXAcl("alice", "staff", mode));
    return acl->getText();
}

class WalkFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hooks are static and shared by the whole process, so the old ones are saved before
        // they are replaced.
        savedUser_ = VfsHooks::getUserName;
        savedGroup_ = VfsHooks::getGroupName;
        savedAcl_ = VfsHooks::createUNIXAcl;
        // Names come from fakes: no lookup leaves the test.
        VfsHooks::getUserName = &fakeUser;
        VfsHooks::getGroupName = &fakeGroup;
        VfsHooks::createUNIXAcl = &AclFactory::createUNIXAcl;
        setDirTimeScale(0.01);

        std::string tmpl = testtmp::path("ftwalk.XXXXXX");
        // mkdtemp writes the final name into the buffer it is given; root takes it over only after
        // success.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        src = root + "/src";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);

        fs = getNativeFileSystem();
        ft = std::make_unique<Ft>();
        t = new FtTransaction;
        // From here ft owns the transaction, and t is just a way to reach it.
        ft->add(t);
        t->source = strdup(src.c_str());
        t->destination = strdup("/dest");
        t->compressionLevel = 6;
        transcriptPath = root + "/transcript";
        out = std::make_unique<CaptureStream>();
        // A test may call TearDown and SetUp again in its body to start afresh. The listener is a
        // plain member that survives this, so its calls are cleared by hand.
        listener.calls.clear();
        session = std::make_unique<FtSession>(ft.get(), transcriptPath.c_str());
        session->out = out.get();
        session->listener = &listener;
        session->protocol = 2;
    }
    void TearDown() override {
        // The session points to out and ft, so it is destroyed first. Resetting ft also ends the
        // transaction, after which t must not be used until the next SetUp.
        session.reset();
        out.reset();
        ft.reset();
        Vfs::dispose(fs);
        VfsHooks::getUserName = savedUser_;
        VfsHooks::getGroupName = savedGroup_;
        VfsHooks::createUNIXAcl = savedAcl_;
        setDirTimeScale(1);
        std::string cmd = "rm -rf '" + root + "'";
        // root is empty if no folder was ever created, and then there is nothing to remove.
        if (!root.empty()) {
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
    }

    std::string write(const std::string& rel, const std::string& content) {
        std::string p = src + "/" + rel;
        // The temporary stream closes at the end of the statement, so a status read afterwards
        // sees the full size.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Does not follow symbolic links: a link is described as itself, not as its target.
    struct stat lstatOf(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    }
    std::string transcript() {
        // The session's buffered lines must reach the file first, because it is read back through
        // a separate stream.
        fflush(session->transcript);
        std::ifstream f(transcriptPath);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The capture is not emptied, so every call decodes from the first byte again; keep one
    // Decoded to read on from where it stands.
    Decoded sent() { return Decoded(out->bytes()); }
    // copyFile on one entry below the source, its status read now.
    int copyOne(const std::string& rel, int algorithm) {
        std::string p = src + "/" + rel;
        struct stat st = lstatOf(p);
        return t->copyFile(session.get(), ft.get(), fs, p.c_str(), rel.c_str(), &st, algorithm);
    }

    std::string root, src, transcriptPath;
    Vfs* fs = nullptr;
    std::unique_ptr<Ft> ft;
    FtTransaction* t = nullptr;  // owned by ft
    std::unique_ptr<CaptureStream> out;
    RecordingListener listener;
    std::unique_ptr<FtSession> session;

  private:
    int (*savedUser_)(int, char*, size_t) = nullptr;
    int (*savedGroup_)(int, char*, size_t) = nullptr;
    Acl* (*savedAcl_)(const char*, const char*, int) = nullptr;
};

}  // namespace ftwalktest
