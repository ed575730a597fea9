// Message buffers and frame reading, and the on-demand refilling read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "coms/message.h"

namespace {

using namespace std::string_literals;

std::string frame(uint32_t length, uint32_t type, const std::string& payload) {
    std::string f;
    for (int s = 24; s >= 0; s -= 8) f += static_cast<char>(length >> s);
    for (int s = 24; s >= 0; s -= 8) f += static_cast<char>(type >> s);
    return f + payload;
}

std::vector<size_t> capacities(const MessageBase& m) {
    std::vector<size_t> out;
    for (auto* b = m._firstBuffer; b; b = b->_next) out.push_back(b->_capacity);
    return out;
}

TEST(MessageTest, FrameFedOneByteAtATime) {
    std::string f = frame(5, 6, "\x02\x00\x00\x00\x07"s);
    Message m;
    for (size_t k = 0; k < f.size(); k++) {
        size_t n = 1;
        int r = m.read(reinterpret_cast<unsigned char*>(&f[k]), n);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(r, k + 1 == f.size() ? 1 : 0) << k;
    }
    EXPECT_EQ(m.getType(), 6);
    int v = 0;
    EXPECT_EQ(m.readInt32(v), 0);
    EXPECT_EQ(v, 7);
}

// Values are read while the frame is still arriving: looking ahead at the end
// of what has arrived, or a read that runs out, must not end reading.
TEST(MessageTest, ReadsWhileTheFrameArrivesSurviveItsEnd) {
    // int32 1, string "hello", int32 2
    std::string payload =
        "\x02\x00\x00\x00\x01"s + "\x06\x00\x00\x00\x05hello"s + "\x02\x00\x00\x00\x02"s;
    std::string f = frame(static_cast<uint32_t>(payload.size()), 4, payload);
    // Cuts: right after the first value, and inside the string's length and text.
    for (size_t cut : {size_t{13}, size_t{15}, size_t{20}}) {
        Message m;
        size_t n = cut;
        ASSERT_EQ(m.read(reinterpret_cast<unsigned char*>(f.data()), n), 0);
        int v = 0;
        ASSERT_EQ(m.readInt32(v), 0);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(m.hasNext(), cut > 13) << cut;
        char* text = nullptr;
        if (cut > 13) {
            // Cut by the arrival boundary: fails, and consumes nothing.
            EXPECT_EQ(m.readString(text), -1);
            EXPECT_EQ(m.getError(), -12);
            EXPECT_EQ(text, nullptr);
            m.recover();
        }
        n = f.size() - cut;
        ASSERT_EQ(m.read(reinterpret_cast<unsigned char*>(f.data() + cut), n), 1);
        EXPECT_TRUE(m.hasNext());
        ASSERT_EQ(m.readString(text), 0) << cut;
        EXPECT_STREQ(text, "hello");
        MessageBase::freeString(text);
        ASSERT_EQ(m.readInt32(v), 0);
        EXPECT_EQ(v, 2);
        EXPECT_EQ(m.getError(), 0);
    }
}

// Reads field 1 as an int32.
int OneFieldXlator(MessageBase* m, Translatable** object, int op) {
    int v;
    if (op != 2 || m->readInt32Field(1, v)) return -1;
    *object = nullptr;
    return v == 7 ? 0 : -1;
}

// An object cut between its fields by the arrival boundary fails with -16 and
// is read whole, from its start, once the rest is in: by readObject and by
// indexing at the read location.
TEST(MessageTest, ObjectCutBetweenFieldsReadsWholeOnceArrived) {
    MessageBase::registerObjectXlator(60020, OneFieldXlator);
    // object 60020 { 1: int32 7, 2: bool true }, then int32 3
    std::string payload = "\x09\x00\x00\xEA\x74\x0B\x01\x02\x00\x00\x00\x07\x0B\x02\x01\x01\x0A"s +
                          "\x02\x00\x00\x00\x03"s;
    std::string f = frame(static_cast<uint32_t>(payload.size()), 4, payload);
    for (bool index : {false, true}) {
        Message m;
        size_t cut = 9 + 12;  // after field 1
        size_t n = cut;
        ASSERT_EQ(m.read(reinterpret_cast<unsigned char*>(f.data()), n), 0);
        Translatable* t = nullptr;
        int any = 0;
        EXPECT_EQ(index ? m.indexObjectForRead(nullptr, &any) : m.readObject(60020, &t), -1);
        EXPECT_EQ(m.getError(), -16);
        m.recover();
        n = f.size() - cut;
        ASSERT_EQ(m.read(reinterpret_cast<unsigned char*>(f.data() + cut), n), 1);
        if (index) {
            ASSERT_EQ(m.indexObjectForRead(nullptr, &any), 0) << index;
            EXPECT_EQ(any, 60020);
            bool b = false;
            EXPECT_EQ(m.readBoolField(2, b), 0);
            EXPECT_TRUE(b);
            m.freeIndexObject();
        } else {
            EXPECT_EQ(m.readObject(60020, &t), 0);
        }
        int v = 0;
        ASSERT_EQ(m.readInt32(v), 0) << index;
        EXPECT_EQ(v, 3);
    }
    MessageBase::registerObjectXlator(60020, nullptr);
}

// A read of the chain that runs out gives a held byte back with the location.
TEST(MessageTest, ShortReadKeepsTheHeldByte) {
    std::string bytes = "\x01\x02"s;
    Message m(bytes.data(), bytes.size());
    MessageBase::_BufferLocation* loc = m.getLocation();
    ASSERT_NE(loc, nullptr);
    m.returnByte(0x09);
    unsigned char out[4] = {};
    EXPECT_EQ(m.readLocBytes(loc, out, 4), -1);
    ASSERT_EQ(m.readLocBytes(loc, out, 3), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "\x09\x01\x02"s);
}

TEST(MessageTest, WholeFrameLeavesTheNextFramesBytes) {
    std::string f = frame(2, 1, "\x01\x01") + "\x00\x00\x00"s;
    Message m;
    size_t n = f.size();
    EXPECT_EQ(m.read(reinterpret_cast<unsigned char*>(f.data()), n), 1);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(capacities(m), std::vector<size_t>{2});  // one buffer, exactly the payload
}

TEST(MessageTest, HeaderRefusals) {
    struct Case {
        uint32_t length, type;
        int result;
    } cases[] = {
        {0, 1, -1},         {0x80000000u, 1, -1}, {0x50000000u, 1, -1},
        {0x4FFFFFFF, 1, 0}, {1, 0x00FFFFFF, 0},   {1, 0x01000000, -1},
    };
    for (const Case& c : cases) {
        std::string f = frame(c.length, c.type, "");
        Message m;
        size_t n = f.size();
        EXPECT_EQ(m.read(reinterpret_cast<unsigned char*>(f.data()), n), c.result)
            << std::hex << c.length << " " << c.type;
    }
    // A refused length is seen as soon as its four bytes are in.
    std::string f = frame(0, 1, "");
    Message m;
    size_t n = 4;
    EXPECT_EQ(m.read(reinterpret_cast<unsigned char*>(f.data()), n), -1);
}

// Fed through read(), or in place as a connection reads a payload straight
// from TLS: memory follows the bytes that came, not the declared length.
TEST(MessageTest, DeclaredHugeFrameGetsMemoryOnlyAsBytesArrive) {
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "read");
        std::string f = frame(0x4FFFFFFF, 1, std::string(10, 'x'));
        Message m;
        size_t n = f.size();
        EXPECT_EQ(m.read(reinterpret_cast<unsigned char*>(f.data()), n), 0);
        size_t total = 0;
        for (size_t c : capacities(m)) total += c;
        EXPECT_LE(total, 4096u);
        std::string more(100000, 'y');
        for (size_t at = 0; at < more.size();) {
            size_t k = std::min<size_t>(1000, more.size() - at);
            if (inPlace) {
                size_t room = 0;
                unsigned char* p = m.payloadRoom(room);
                ASSERT_NE(p, nullptr);
                k = std::min(k, room);
                memcpy(p, &more[at], k);
                EXPECT_EQ(m.payloadAdded(k), 0);
            } else {
                size_t left = k;
                EXPECT_EQ(m.read(reinterpret_cast<unsigned char*>(&more[at]), left), 0);
            }
            at += k;
        }
        total = 0;
        for (size_t c : capacities(m)) total += c;
        EXPECT_LE(total, 2 * 100010u + 4096u);
    }
}

std::string allBytes(const MessageBase& m) {
    std::string out;
    for (auto* b = m._firstBuffer; b; b = b->_next) out.append(b->_data, b->_used);
    return out;
}

// The writers build values in place in the buffer when they fit and through
// the transport when they do not: either way the bytes are the same, also for
// a value cut by the end of a buffer (filler of every length before it), and
// the message's first buffers come from its own block without changing sizes.
TEST(MessageTest, WritersGiveTheSameBytesInPlaceAndAcrossBuffers) {
    struct Case {
        const char* name;
        void (*write)(MessageBase& m);
        std::string bytes;
    };
    const Case cases[] = {
        {"bool field", [](MessageBase& m) { m.writeBoolField(300, true); }, "\x0b\x2c\x01\x01"s},
        {"int32 field", [](MessageBase& m) { m.writeInt32Field(1, -2); },
         "\x0b\x01\x02\xff\xff\xff\xfe"s},
        {"int64 field", [](MessageBase& m) { m.writeInt64Field(2, 0x0102030405060708LL); },
         "\x0b\x02\x03\x01\x02\x03\x04\x05\x06\x07\x08"s},
        {"double field", [](MessageBase& m) { m.writeDoubleField(3, 1.0); },
         "\x0b\x03\x05\x3f\xf0\x00\x00\x00\x00\x00\x00"s},
        {"float field", [](MessageBase& m) { m.writeFloatField(4, 1.0f); },
         "\x0b\x04\x04\x3f\x80\x00\x00"s},
        {"string field", [](MessageBase& m) { m.writeStringField(5, "ab"); },
         "\x0b\x05\x06\x00\x00\x00\x02"
         "ab"s},
        {"int32", [](MessageBase& m) { m.writeInt32(7); }, "\x02\x00\x00\x00\x07"s},
        {"int64", [](MessageBase& m) { m.writeInt64(1); }, "\x03\x00\x00\x00\x00\x00\x00\x00\x01"s},
        {"double", [](MessageBase& m) { m.writeDouble(1.0); },
         "\x05\x3f\xf0\x00\x00\x00\x00\x00\x00"s},
        {"bool", [](MessageBase& m) { m.writeBool(true); }, "\x01\x01"s},
        {"object header and trailer",
         [](MessageBase& m) {
             m.writeObjectHeader(1014);
             m.writeObjectTrailer();
         },
         "\x09\x00\x00\x03\xf6\x0a"s},
        {"container header and trailer",
         [](MessageBase& m) {
             m.writeContainerHeader(1003);
             m.writeContainerTrailer();
         },
         "\x0c\x00\x00\x03\xeb\x0d"s},
    };
    for (const Case& c : cases) {
        for (size_t fill = 230; fill < 256; fill++) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(fill));
            Message m(3);
            std::string filler(fill - 9, 'f');
            m.appendBytes(filler.data(), filler.size());
            c.write(m);
            c.write(m);
            EXPECT_EQ(allBytes(m).substr(fill), c.bytes + c.bytes);
            std::vector<size_t> caps = capacities(m);
            EXPECT_EQ(caps[0], 256u);
            if (caps.size() > 1) {
                EXPECT_EQ(caps[1], 512u);
            }
        }
    }
}

// A value never straddles buffers: each writer leaves the chain exactly as
// the appends it stands for would (one per value; a long text is three: field
// header, string header, text), wherever the first buffer ends.
TEST(MessageTest, WritersLeaveTheChainAsTheirAppendsWould) {
    struct Case {
        const char* name;
        void (*write)(MessageBase& m);
        std::vector<size_t> appends;
    };
    static const std::string text100(100, 's');
    static const std::string text120(120, 't');
    static const std::string text121(121, 'u');
    const Case cases[] = {
        {"int32 field", [](MessageBase& m) { m.writeInt32Field(1, 5); }, {7}},
        {"int64 field", [](MessageBase& m) { m.writeInt64Field(2, 5); }, {11}},
        {"double field", [](MessageBase& m) { m.writeDoubleField(3, 0.5); }, {11}},
        {"bool field", [](MessageBase& m) { m.writeBoolField(4, true); }, {4}},
        {"text of 100", [](MessageBase& m) { m.writeStringField(5, text100.c_str()); }, {107}},
        {"text of 120", [](MessageBase& m) { m.writeStringField(5, text120.c_str()); }, {127}},
        {"text of 121", [](MessageBase& m) { m.writeStringField(5, text121.c_str()); },
         {2, 5, 121}},
        {"null text", [](MessageBase& m) { m.writeStringField(6, nullptr); }, {2, 1}},
        {"object header and trailer",
         [](MessageBase& m) {
             m.writeObjectHeader(9);
             m.writeObjectTrailer();
         },
         {5, 1}},
    };
    auto layout = [](const MessageBase& m) {
        std::vector<std::pair<size_t, size_t>> out;
        for (auto* b = m._firstBuffer; b; b = b->_next) out.emplace_back(b->_capacity, b->_used);
        return out;
    };
    for (const Case& c : cases) {
        for (size_t fill = 100; fill <= 256; fill++) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(fill));
            Message written(3), appended(3);
            std::string filler(fill - 9, 'f');
            written.appendBytes(filler.data(), filler.size());
            appended.appendBytes(filler.data(), filler.size());
            for (int k = 0; k < 3; k++) c.write(written);
            std::string bytes = allBytes(written).substr(fill);
            size_t at = 0;
            for (int k = 0; k < 3; k++)
                for (size_t n : c.appends) {
                    ASSERT_LE(at + n, bytes.size());
                    appended.appendBytes(bytes.data() + at, n);
                    at += n;
                }
            EXPECT_EQ(at, bytes.size());
            EXPECT_EQ(layout(written), layout(appended));
        }
    }
}

TEST(MessageTest, WriteBuffersGrowByDoubling) {
    Message m(3);
    std::string bytes(1000, 'z');
    m.appendBytes(bytes.data(), 10);
    m.appendBytes(bytes.data(), 300);
    m.appendBytes(bytes.data(), 1000);
    EXPECT_EQ(capacities(m), (std::vector<size_t>{256, 512, 1024}));
    EXPECT_EQ(m._firstBuffer->_used, 19u);
    EXPECT_EQ(m._firstBuffer->_next->_used, 300u);
    const unsigned char* h = reinterpret_cast<unsigned char*>(m._firstBuffer->_data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 9),
              std::string("\x03\0\0\0\0\0\0\0\x03", 9));

    Message big(1);
    std::string large(40000, 'q');
    big.appendBytes(large.data(), large.size());
    EXPECT_EQ(capacities(big), std::vector<size_t>{40009});
}

// Doubling stops at 32768: the buffers after 16384 all have that size.
TEST(MessageTest, WriteBuffersStopDoublingAt32768) {
    Message m(3);
    std::string bytes(100, 'z');
    for (int k = 0; k < 2000; k++) m.appendBytes(bytes.data(), bytes.size());
    std::vector<size_t> caps = capacities(m);
    ASSERT_GE(caps.size(), 10u);
    EXPECT_EQ(std::vector<size_t>(caps.begin(), caps.begin() + 9),
              (std::vector<size_t>{256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 32768}));
    for (size_t k = 7; k < caps.size(); k++) EXPECT_EQ(caps[k], 32768u) << k;
}

TEST(MessageTest, ReturnedByteComesFirst) {
    Message m("\x01\x02", 2);
    MessageBase::_BufferLocation* loc = m.getLocation();
    unsigned char b = 0;
    ASSERT_EQ(m.readLocBytes(loc, &b, 1), 0);
    EXPECT_EQ(m.returnByte(0x0D), 0);
    ASSERT_EQ(m.readLocBytes(loc, &b, 1), 0);
    EXPECT_EQ(b, 0x0D);
    ASSERT_EQ(m.readLocBytes(loc, &b, 1), 0);
    EXPECT_EQ(b, 0x02);
    EXPECT_EQ(m.readLocBytes(loc, &b, 1), -1);
    // Running out leaves the location at the end of what arrived.
    EXPECT_EQ(loc->_bs, m._firstBuffer);
    EXPECT_EQ(loc->_off, 2u);
}

TEST(MessageTest, EmptyCopyReadsNothing) {
    Message m("", 0);
    int v;
    EXPECT_EQ(m.readInt32(v), -1);
    EXPECT_EQ(m.getError(), -11);
}

class Source : public RefillMessage {
  public:
    explicit Source(size_t size) : RefillMessage(2), _size(size) {}
    size_t appendBytes(const void*, size_t n) override { return n; }
    std::vector<size_t> caps() const { return capacities(*this); }

  protected:
    long readSource(void* destination, size_t n) override {
        size_t k = std::min(n, _size - _pos);
        for (size_t i = 0; i < k; i++)
            static_cast<unsigned char*>(destination)[i] = (_pos + i) & 0xFF;
        _pos += k;
        return static_cast<long>(k);
    }

  private:
    size_t _size, _pos = 0;
};

// Hands out at most the next of `limits` bytes per read of the source.
class Metered : public RefillMessage {
  public:
    explicit Metered(std::vector<size_t> limits) : RefillMessage(2), _limits(std::move(limits)) {}
    size_t appendBytes(const void*, size_t n) override { return n; }

  protected:
    long readSource(void* destination, size_t n) override {
        if (_next == _limits.size()) return 0;
        size_t k = std::min(n, _limits[_next++]);
        memset(destination, 'm', k);
        return static_cast<long>(k);
    }

  private:
    std::vector<size_t> _limits;
    size_t _next = 0;
};

// A leftover of 65 bytes is still read into; with 64 a new 16384-byte buffer is
// added.
TEST(MessageTest, RefillAddsABufferOnlyBelow65BytesOfRoom) {
    Metered m({32768 - 65, 1, 1});
    MessageBase::_BufferLocation* loc = m.getLocation();
    std::vector<char> got(32768 - 65);
    ASSERT_EQ(m.readLocBytes(loc, got.data(), got.size()), 0);
    MessageBase::_Buffer* first = m._lastBuffer;
    char c;
    ASSERT_EQ(m.readLocBytes(loc, &c, 1), 0);  // 65 bytes of room: read into
    EXPECT_EQ(m._lastBuffer, first);
    EXPECT_EQ(first->_used, 32768u - 64);
    ASSERT_EQ(m.readLocBytes(loc, &c, 1), 0);  // 64: a new buffer
    EXPECT_NE(m._lastBuffer, first);
    EXPECT_EQ(m._lastBuffer->_capacity, 16384u);
    EXPECT_EQ(m._lastBuffer->_used, 1u);
}

TEST(MessageTest, RefillReadsInBoundedMemory) {
    Source m(100000);
    MessageBase::_BufferLocation* loc = m.getLocation();
    std::vector<unsigned char> got(1000);
    size_t pos = 0;
    bool sawFirstFull = false;
    size_t most = 0;
    while (pos < 100000) {
        ASSERT_EQ(m.readLocBytes(loc, got.data(), 1000), 0);
        for (size_t i = 0; i < 1000; i++) ASSERT_EQ(got[i], (pos + i) & 0xFF);
        pos += 1000;
        std::vector<size_t> caps = m.caps();
        most = std::max(most, caps.size());
        if (caps[0] == 32768 && m._firstBuffer->_used == 32768) sawFirstFull = true;
        for (size_t k = 1; k < caps.size(); k++) EXPECT_EQ(caps[k], 16384u);
    }
    EXPECT_TRUE(sawFirstFull);
    EXPECT_LE(most, 2u);  // buffers left behind are freed
    unsigned char b;
    EXPECT_EQ(m.readLocBytes(loc, &b, 1), -1);
}

}  // namespace
