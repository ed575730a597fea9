// The encoding over a file: values written through a file read back, a short
// write's sticky error, and a long file read in bounded memory.

#include "coms/filemessage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/unixvfs.h"

namespace {

struct TempFile {
    std::string path;
    TempFile() {
        char tmpl[] = "/tmp/filemessage_test.XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        ::close(fd);
        path = tmpl;
    }
    ~TempFile() { ::unlink(path.c_str()); }
};

std::unique_ptr<VfsFile> openFile(UnixVfs& vfs, const std::string& path, int flags) {
    VfsFile* f = nullptr;
    EXPECT_EQ(vfs.open(path.c_str(), &f, flags, 0600, false), 0) << vfs.getErrorString();
    return std::unique_ptr<VfsFile>(f);
}

TEST(FileMessageTest, ValuesWrittenToAFileReadBack) {
    UnixVfs vfs;
    TempFile t;
    {
        auto f = openFile(vfs, t.path, O_WRONLY | O_TRUNC);
        FileMessage out(f.get(), 1);
        out.writeInt32(42);
        out.writeString("through the file");
        out.writeInt64Field(3, -7);
        EXPECT_EQ(out.getError(), 0);
        EXPECT_EQ(out._firstBuffer, nullptr);  // nothing is kept in memory
    }
    auto f = openFile(vfs, t.path, O_RDONLY);
    FileMessage in(f.get(), 2);
    int i = 0;
    char* s = nullptr;
    ASSERT_EQ(in.readInt32(i), 0);
    ASSERT_EQ(in.readString(s), 0);
    EXPECT_EQ(i, 42);
    EXPECT_STREQ(s, "through the file");
    MessageBase::freeString(s);
    // The file holds the values alone: no frame header.
    char first;
    ASSERT_EQ(f->seek(0), 0);
    ASSERT_EQ(f->read(&first, 1), 1);
    EXPECT_EQ(first, 2);  // the int32 tag
}

// Takes at most `room` bytes in all, then reports what it took.
class ShortFile : public MemoryFile {
  public:
    explicit ShortFile(int room) : _room(room) {}
    int write(const void* buf, int len) override {
        int n = std::min(len, _room);
        _room -= n;
        return n > 0 ? MemoryFile::write(buf, n) : 0;
    }

  private:
    int _room;
};

TEST(FileMessageTest, AShortWriteSetsTheStickyError) {
    ShortFile file(7);
    FileMessage out(&file, 1);
    out.writeInt32(1);  // 5 bytes
    EXPECT_EQ(out.getError(), 0);
    unsigned char eight[8] = {};
    EXPECT_EQ(out.appendBytes(eight, sizeof eight), 2u);
    EXPECT_EQ(out.getError(), -10);
    // A failed write (a full device) counts as nothing written.
    UnixVfs vfs;
    auto full = openFile(vfs, "/dev/full", O_WRONLY);
    FileMessage toFull(full.get(), 1);
    toFull.writeString("lost");
    EXPECT_EQ(toFull.getError(), -10);
    EXPECT_EQ(toFull.appendBytes(eight, 3), 0u);
}

TEST(FileMessageTest, LongFileIsReadWithTheBuffersBehindTheReaderFreed) {
    UnixVfs vfs;
    TempFile t;
    std::vector<unsigned char> bytes(100000);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
    {
        auto f = openFile(vfs, t.path, O_WRONLY | O_TRUNC);
        ASSERT_EQ(f->write(bytes.data(), static_cast<int>(bytes.size())), 100000);
    }
    auto f = openFile(vfs, t.path, O_RDONLY);
    FileMessage in(f.get(), 2);
    MessageBase::_BufferLocation* loc = in.getLocation();
    std::vector<unsigned char> got(1000);
    size_t most = 0;
    bool firstFilled = false;
    for (size_t pos = 0; pos < bytes.size(); pos += got.size()) {
        ASSERT_EQ(in.readLocBytes(loc, got.data(), got.size()), 0) << pos;
        ASSERT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + pos)) << pos;
        size_t count = 0;
        for (auto* b = in._firstBuffer; b; b = b->_next) {
            count++;
            if (b == in._firstBuffer && b->_capacity == 32768 && b->_used == 32768)
                firstFilled = true;
            if (b != in._firstBuffer || pos >= 32768) {
                EXPECT_EQ(b->_capacity, 16384u);
            }
        }
        most = std::max(most, count);
    }
    EXPECT_TRUE(firstFilled);
    EXPECT_LE(most, 2u);  // the buffers the reader has left are gone
    unsigned char b;
    EXPECT_EQ(in.readLocBytes(loc, &b, 1), -1);
    // A pushed-back byte still comes first.
    EXPECT_EQ(in.returnByte(0x0D), 0);
    EXPECT_EQ(in.readLocBytes(loc, &b, 1), 0);
    EXPECT_EQ(b, 0x0D);
}

// Serves `data` in reads of at most `chunk` bytes.
class ChunkedFile : public MemoryFile {
  public:
    ChunkedFile(const std::vector<unsigned char>& data, int chunk) : _data(data), _chunk(chunk) {}
    int read(char* buf, int len) override {
        int n = std::min({len, _chunk, static_cast<int>(_data.size() - _at)});
        memcpy(buf, _data.data() + _at, static_cast<size_t>(n));
        _at += static_cast<size_t>(n);
        return n;
    }

  private:
    const std::vector<unsigned char>& _data;
    int _chunk;
    size_t _at = 0;
};

TEST(FileMessageTest, ALeftoverBelow65BytesIsNotReadInto) {
    std::vector<unsigned char> bytes(60000);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<unsigned char>(i * 13);
    // Three reads leave 38 bytes of the first buffer free: too few for a read.
    ChunkedFile file(bytes, 10910);
    FileMessage in(&file, 2);
    MessageBase::_BufferLocation* loc = in.getLocation();
    std::vector<unsigned char> got(bytes.size());
    ASSERT_EQ(in.readLocBytes(loc, got.data(), 3 * 10910), 0);
    ASSERT_EQ(in._firstBuffer->_used, 3u * 10910);
    ASSERT_EQ(in.readLocBytes(loc, got.data() + 3 * 10910, 1), 0);
    // The next read went to a new 16384-byte buffer, and the first is gone.
    EXPECT_EQ(in._firstBuffer->_capacity, 16384u);
    EXPECT_EQ(in._firstBuffer->_used, 10910u);
    ASSERT_EQ(in.readLocBytes(loc, got.data() + 3 * 10910 + 1, bytes.size() - 3 * 10910 - 1), 0);
    EXPECT_EQ(got, bytes);
}

TEST(FileMessageTest, AFailingReadEndsTheData) {
    UnixVfs vfs;
    TempFile t;
    auto f = openFile(vfs, t.path, O_WRONLY);  // reading it fails
    FileMessage in(f.get(), 2);
    int v;
    EXPECT_EQ(in.readInt32(v), -1);
    EXPECT_NE(in.getError(), 0);
}

}  // namespace
