// The tagged encoding through the in-memory and on-demand transports: exact
// bytes, the readers' error codes, and decoding that stays total on bad input.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coms/message.h"
#include "object/mesg.h"
#include "runtime/blockcache.h"
#include "tests/coms/testrec.h"
#include "tests/object/codec_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                              void (*)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void*);
}
#else
#include <malloc.h>
#endif

namespace {

using testutil::toHex;

// Bytes the process's heap holds for live allocations; blocks kept for reuse
// (runtime/blockcache.h) belong to nothing live. Under a sanitizer the
// allocator is its own, so what the usual allocator would take is counted: its
// 8-byte header, 16-byte steps, 32 bytes at least.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
std::atomic<long long> g_heap{0};
size_t chunkOf(size_t n) {
    size_t c = (n + 8 + 15) & ~size_t{15};
    return c < 32 ? 32 : c;
}
void onMalloc(const volatile void*, size_t n) {
    g_heap += static_cast<long long>(chunkOf(n));
}
void onFree(const volatile void* p) {
    if (p) g_heap -= static_cast<long long>(chunkOf(__sanitizer_get_allocated_size(p)));
}
#endif

long long heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    (void)hooked;
    return g_heap - static_cast<long long>(s_blockCached());
#else
    struct mallinfo2 mi = mallinfo2();
    return static_cast<long long>(mi.uordblks + mi.hblkhd - s_blockCached());
#endif
}

std::string bytesOf(const MessageBase& m) {
    std::string out;
    for (const MessageBase::_Buffer* b = m._firstBuffer; b; b = b->_next)
        out.append(b->_data, b->_used);
    return out;
}

// What a write-mode message holds behind its frame header.
std::string payload(const Message& m) {
    return bytesOf(m).substr(9);
}

std::string unhex(const char* text) {
    std::string out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    return out;
}

// Reads a source that hands out at most `chunk` bytes per read.
class ChunkMessage : public RefillMessage {
  public:
    ChunkMessage(std::string data, size_t chunk)
        : RefillMessage(2), _data(std::move(data)), _chunk(chunk) {}
    size_t appendBytes(const void*, size_t n) override { return n; }
    int buffers() const {
        int n = 0;
        for (_Buffer* b = _firstBuffer; b; b = b->_next) n++;
        return n;
    }

  protected:
    long readSource(void* destination, size_t n) override {
        size_t k = std::min({n, _chunk, _data.size() - _pos});
        memcpy(destination, _data.data() + _pos, k);
        _pos += k;
        return static_cast<long>(k);
    }

  private:
    std::string _data;
    size_t _chunk;
    size_t _pos = 0;
};

class MesgTest : public ::testing::Test {
  protected:
    void SetUp() override { registerTestXlators(); }
};

TEST_F(MesgTest, PlainValuesEncodeExactly) {
    struct Case {
        const char* name;
        void (*write)(Message&);
        const char* bytes;
    } cases[] = {
        {"string ab", [](Message& m) { m.writeString("ab"); }, "06 00 00 00 02 61 62"},
        {"null string", [](Message& m) { m.writeString(nullptr); }, "07"},
        {"null object", [](Message& m) { m.writeObject(kRecId, nullptr); }, "08"},
        {"true", [](Message& m) { m.writeBool(true); }, "01 01"},
        {"int32 -2", [](Message& m) { m.writeInt32(-2); }, "02 FF FF FF FE"},
        {"int64 1", [](Message& m) { m.writeInt64(1); }, "03 00 00 00 00 00 00 00 01"},
        {"double 1.0", [](Message& m) { m.writeDouble(1.0); }, "05 3F F0 00 00 00 00 00 00"},
        {"float 1.0", [](Message& m) { m.writeFloat(1.0f); }, "04 3F 80 00 00"},
        {"bytes", [](Message& m) { m.writeBytes(2, "\x01\x02"); }, "0E 00 00 00 02 01 02"},
        {"empty bytes", [](Message& m) { m.writeBytes(0, nullptr); }, "0E 00 00 00 00"},
        {"string array",
         [](Message& m) {
             const char* a[] = {"a", "", nullptr};
             m.writeStringArray(const_cast<char**>(a));
         },
         "0F 00 00 00 02 00 00 00 01 61 00 00 00 00"},
        {"null string array", [](Message& m) { m.writeStringArray(nullptr); }, "07"},
        {"command", [](Message& m) { m.writeCmd(5); }, "10 00 00 00 05"},
        {"field 300 is 44", [](Message& m) { m.writeInt32Field(300, 1); }, "0B 2C 02 00 00 00 01"},
        {"containers",
         [](Message& m) {
             m.writeContainerHeader(3);
             m.writeContainerTrailer();
         },
         "0C 00 00 00 03 0D"},
        {"worked example",
         [](Message& m) {
             m.writeObjectHeader(1014);
             m.writeStringField(1, "ab");
             m.writeObjectTrailer();
         },
         "09 00 00 03 F6 0B 01 06 00 00 00 02 61 62 0A"},
    };
    for (const Case& c : cases) {
        Message m(0);
        c.write(m);
        EXPECT_EQ(toHex(payload(m)), c.bytes) << c.name;
    }
}

TEST_F(MesgTest, RecordRoundTripsThroughTranslator) {
    Rec r;
    r.i = -7;
    r.l = 1LL << 40;
    r.d = 2.5;
    r.s = strdup("hello");
    r.child = new Rec;
    r.child->s = strdup("inner");
    r.kids.push_back(new Rec);
    r.kids.push_back(new Rec);
    r.kids[1]->i = 9;
    Message m(0);
    m.writeObject(kRecId, &r);
    ASSERT_EQ(m.switchToRead(), 0);
    Translatable* out = nullptr;
    ASSERT_EQ(m.readObject(kRecId, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(static_cast<Rec*>(out)->same(r));
    EXPECT_EQ(m.getError(), 0);
    delete out;
}

// Object 9 id 1, fields given as hex after the header.
std::string object(const char* fields) {
    return unhex("09 00 00 00 01") + unhex(fields) + "\x0a";
}

TEST_F(MesgTest, FieldsAreFoundInAnyOrderAndFirstDuplicateWins) {
    std::string bytes = object(
        "0B 03 02 00 00 00 03"
        "0B 01 02 00 00 00 01"
        "0B 02 02 00 00 00 02"
        "0B 01 02 00 00 00 63"
        "0B 09 06 00 00 00 01 7A");  // a field nobody asks for
    Message m(bytes.data(), bytes.size());
    int id = 0;
    ASSERT_EQ(m.indexObjectForRead(nullptr, &id), 0);
    EXPECT_EQ(id, 1);
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(m.readInt32Field(2, b), 0);
    EXPECT_EQ(m.readInt32Field(1, a), 0);
    EXPECT_EQ(m.readInt32Field(3, c), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3);
    // A field is read once: the second read meets the next field header.
    EXPECT_EQ(m.readInt32Field(1, a), -1);
    EXPECT_EQ(m.getError(), -14);
    m.freeIndexObject();
}

TEST_F(MesgTest, FieldsReadOutOfOrderWithoutDuplicates) {
    std::string bytes = object(
        "0B 03 02 00 00 00 03"
        "0B 01 02 00 00 00 01"
        "0B 02 02 00 00 00 02");
    Message m(bytes.data(), bytes.size());
    ASSERT_EQ(m.indexObjectForRead(nullptr, nullptr), 0);
    for (int field : {2, 3, 1}) {
        int v = 0;
        EXPECT_EQ(m.readInt32Field(field, v), 0) << field;
        EXPECT_EQ(v, field);
    }
    int v = 0;
    EXPECT_EQ(m.readInt32Field(3, v), -1);
    EXPECT_EQ(m.getError(), -14);
    m.recover();
    EXPECT_EQ(m.readInt32Field(4, v), -1);
    EXPECT_EQ(m.getError(), -15);
    m.freeIndexObject();
}

TEST_F(MesgTest, IntegerFieldTolerances) {
    std::string bytes = object(
        "0B 01 03 00 00 00 01 00 00 00 02"  // int64 2^32 + 2
        "0B 02 02 FF FF FF FB");            // int32 -5
    Message m(bytes.data(), bytes.size());
    ASSERT_EQ(m.indexObjectForRead(nullptr, nullptr), 0);
    int small = 0;
    long long big = 0;
    EXPECT_EQ(m.readInt32Field(1, small), 0);
    EXPECT_EQ(small, 2);
    EXPECT_EQ(m.readInt64Field(2, big), 0);
    EXPECT_EQ(big, -5);
    m.freeIndexObject();
}

TEST_F(MesgTest, PlainReaderOnOtherTypeGivesTheTagBack) {
    Message m(0);
    m.writeInt64(1);
    m.writeBool(true);
    ASSERT_EQ(m.switchToRead(), 0);
    int small = 0;
    EXPECT_EQ(m.readInt32(small), -1);
    EXPECT_EQ(m.getError(), -14);
    long long big = 0;
    EXPECT_EQ(m.readInt64(big), -1);  // sticky until recover
    m.recover();
    EXPECT_EQ(m.readInt64(big), 0);
    EXPECT_EQ(big, 1);
    bool flag = false;
    EXPECT_EQ(m.readBool(flag), 0);
    EXPECT_TRUE(flag);
}

// A failed optional read followed by recover() must not feed its byte to the
// next field read elsewhere in the object.
TEST_F(MesgTest, RecoveredFieldFailureLeavesOtherFieldsIntact) {
    std::string bytes = object(
        "0B 01 02 00 00 00 2A"
        "0B 02 06 00 00 00 02 68 69");
    Message m(bytes.data(), bytes.size());
    ASSERT_EQ(m.indexObjectForRead(nullptr, nullptr), 0);
    char* text = nullptr;
    EXPECT_EQ(m.readStringField(1, text), -1);  // an int is not a string
    EXPECT_EQ(m.getError(), -14);
    m.recover();
    EXPECT_EQ(m.readStringField(2, text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "hi");
    MessageBase::freeString(text);
    int value = 0;
    EXPECT_EQ(m.readInt32Field(1, value), 0);  // still readable as what it is
    EXPECT_EQ(value, 42);
    m.freeIndexObject();
}

TEST_F(MesgTest, ReadBoolOnlyOneIsTrue) {
    std::string bytes = unhex("01 02 01 01");
    Message m(bytes.data(), bytes.size());
    bool v = true;
    EXPECT_EQ(m.readBool(v), 0);
    EXPECT_FALSE(v);
    EXPECT_EQ(m.readBool(v), 0);
    EXPECT_TRUE(v);
}

TEST_F(MesgTest, ErrorCodesOfEachPath) {
    struct Case {
        const char* name;
        const char* bytes;
        int (*read)(Message&);
        int result;
        int sticky;
    } cases[] = {
        {"end of data", "",
         [](Message& m) {
             int v;
             return m.readInt32(v);
         },
         -1, -11},
        {"short int", "02 00 00",
         [](Message& m) {
             int v;
             return m.readInt32(v);
         },
         -1, -12},
        {"wrong type", "01 01",
         [](Message& m) {
             int v;
             return m.readInt32(v);
         },
         -1, -14},
        {"short string", "06 00 00 00 05 61 62",
         [](Message& m) {
             char* s = reinterpret_cast<char*>(1);
             int r = m.readString(s);
             return s == nullptr ? r : 99;
         },
         -1, -12},
        {"negative length", "06 80 00 00 00",
         [](Message& m) {
             char* s;
             return m.readString(s);
         },
         -1, -12},
        {"huge length", "0E 7F FF FF FF 00",
         [](Message& m) {
             size_t n;
             char* b;
             return m.readBytes(n, b);
         },
         -1, -12},
        {"huge array count", "0F 7F FF FF FF 00 00 00 00",
         [](Message& m) {
             char** a;
             return m.readStringArray(a);
         },
         -1, -12},
        {"null string", "07",
         [](Message& m) {
             char* s;
             return m.readString(s) + (s ? 9 : 0);
         },
         0, 0},
        {"null object", "08",
         [](Message& m) {
             Translatable* t = reinterpret_cast<Translatable*>(1);
             return m.readObject(kRecId, &t) + (t ? 9 : 0);
         },
         0, 0},
        {"opaque null", "08",
         [](Message& m) {
             char* b;
             size_t n;
             return m.readOpaqueObjectField(-1, nullptr, &b, &n);
         },
         -19, 0},
        {"no translator", "09 00 00 13 88 0A",
         [](Message& m) {
             Translatable* t;
             return m.readObject(5000, &t);
         },
         -1, -18},
        {"unexpected id", "09 00 00 00 02 0A",
         [](Message& m) {
             Translatable* t;
             return m.readObject(kRecId, &t);
         },
         -1, -14},
        {"object ends in fields", "09 00 00 00 01 0B 01 02 00 00 00 01",
         [](Message& m) { return m.indexObjectForRead(nullptr, nullptr); }, -1, -16},
        {"stray byte between fields", "09 00 00 00 01 05",
         [](Message& m) { return m.indexObjectForRead(nullptr, nullptr); }, -1, -17},
        {"command as field value", "09 00 00 00 01 0B 01 10 00 00 00 01 0A",
         [](Message& m) { return m.indexObjectForRead(nullptr, nullptr); }, -1, -13},
        {"tag 0 as field value", "09 00 00 00 01 0B 01 00 0A",
         [](Message& m) { return m.indexObjectForRead(nullptr, nullptr); }, -1, -13},
        {"missing field", "09 00 00 00 01 0A",
         [](Message& m) {
             int v;
             m.indexObjectForRead(nullptr, nullptr);
             return m.readInt32Field(1, v);
         },
         -1, -15},
        {"trailer expected", "01", [](Message& m) { return m.readContainerTrailer(nullptr); }, 1,
         0},
        {"container of wrong id", "0C 00 00 00 09 0D",
         [](Message& m) {
             Translatable* t;
             return m.readContainer(kKidsId, &t);
         },
         -1, -14},
        {"container without trailer", "0C 00 00 EA 62",
         [](Message& m) {
             Translatable* t;
             int r = m.readContainer(kKidsId, &t);
             delete t;
             return r;
         },
         -1, -12},
    };
    for (const Case& c : cases) {
        std::string bytes = unhex(c.bytes);
        Message m(bytes.data(), bytes.size());
        EXPECT_EQ(c.read(m), c.result) << c.name;
        EXPECT_EQ(m.getError(), c.sticky) << c.name;
    }
}

TEST_F(MesgTest, ReadingWithoutBufferIsMarshallError) {
    Message m;
    int v;
    EXPECT_EQ(m.readInt32(v), -1);
    EXPECT_EQ(m.getError(), 18);
    EXPECT_EQ(m.readInt32(v), -1);
}

TEST_F(MesgTest, StickyErrorBlocksUntilRecover) {
    std::string bytes = unhex("09 00 00 00 01 0B 02 02 00 00 00 05 0A");
    Message m(bytes.data(), bytes.size());
    ASSERT_EQ(m.indexObjectForRead(nullptr, nullptr), 0);
    int v = 0;
    EXPECT_EQ(m.readInt32Field(1, v), -1);
    EXPECT_EQ(m.getError(), -15);
    EXPECT_EQ(m.readInt32Field(2, v), -1);
    m.recover();
    EXPECT_EQ(m.readInt32Field(2, v), 0);
    EXPECT_EQ(v, 5);
    m.freeIndexObject();
}

TEST_F(MesgTest, HasNextAcrossBuffersStopsBeforeTrailer) {
    Message m(0);
    m.writeContainerHeader(kKidsId);
    for (int k = 0; k < 3; k++) {
        Rec r;
        std::string text(200, 'a' + k);
        r.s = strdup(text.c_str());
        m.writeObject(kRecId, &r);
    }
    m.writeContainerTrailer();
    ASSERT_NE(m._firstBuffer->_next, nullptr);  // spans buffers, the first not full
    ASSERT_LT(m._firstBuffer->_used, m._firstBuffer->_capacity);
    ASSERT_EQ(m.switchToRead(), 0);
    MessageBase::_BufferLocation* loc = m.getLocation();
    int id = 0;
    ASSERT_EQ(m.readContainerHeader(loc, &id), 0);
    EXPECT_EQ(id, kKidsId);
    int seen = 0;
    while (m.hasNext(loc)) {
        ASSERT_EQ(m.skipObject(), 0);
        seen++;
    }
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(m.readContainerTrailer(loc), 0);
}

int FailingXlator(MessageBase*, Translatable**, int) {
    return -1;
}

// Reads a plain value where only fields can be read; reports what it saw.
int g_plainResult, g_plainError;
bool g_sawNext;
int PlainInsideXlator(MessageBase* m, Translatable** object, int) {
    int v;
    g_sawNext = m->hasNext();
    g_plainResult = m->readInt32(v);
    g_plainError = m->getError();
    *object = new Translatable;
    return 0;
}

TEST_F(MesgTest, PlainReadInsideObjectTranslatorFails) {
    MessageBase::registerObjectXlator(60011, PlainInsideXlator);
    std::string bytes = unhex("09 00 00 EA 6B 0A 02 00 00 00 01");
    Message m(bytes.data(), bytes.size());
    Translatable* t = nullptr;
    EXPECT_EQ(m.readObject(60011, &t), 0);
    delete t;
    EXPECT_FALSE(g_sawNext);
    EXPECT_EQ(g_plainResult, -1);
    EXPECT_EQ(g_plainError, -14);
    // The value after the object is still there for the caller.
    m.recover();
    int v = 0;
    EXPECT_EQ(m.readInt32(v), 0);
    EXPECT_EQ(v, 1);
}

TEST_F(MesgTest, NestedTranslatorFailureIsReturned) {
    MessageBase::registerObjectXlator(60010, FailingXlator);
    std::string bytes = unhex("09 00 00 00 01 0B 01 09 00 00 EA 6A 0A 0A");
    Message m(bytes.data(), bytes.size());
    ASSERT_EQ(m.indexObjectForRead(nullptr, nullptr), 0);
    Translatable* t = nullptr;
    EXPECT_EQ(m.readObjectField(1, 60010, &t), -1);
    EXPECT_EQ(t, nullptr);
    m.freeIndexObject();
}

TEST_F(MesgTest, OpaqueObjectSpanningBuffersCopiesThrough) {
    // A chunked source of 7-byte reads spreads the object over many buffers.
    Rec r;
    r.s = strdup(std::string(40000, 'q').c_str());
    r.child = new Rec;
    r.child->i = 77;
    Message w(0);
    w.writeObjectField(3, kRecId, &r);
    std::string field = payload(w);
    std::string object = field.substr(2);

    ChunkMessage m(unhex("09 00 00 00 05") + field + "\x0a", 7000);
    ASSERT_EQ(m.indexObjectForRead(nullptr, nullptr), 0);
    char* bytes = nullptr;
    size_t length = 0;
    ASSERT_EQ(m.readOpaqueObjectField(3, nullptr, &bytes, &length), 0);
    EXPECT_EQ(std::string(bytes, length), object);
    m.freeIndexObject();

    Message again(0);
    again.writeOpaqueObjectField(3, kRecId, bytes, length);
    EXPECT_EQ(payload(again), field);
    MessageBase::freeOpaqueObjectBuffer(bytes);
}

// The on-demand transport's first buffer holds 32768 bytes: an object whose tag
// is its last byte has its id in the next buffer, and reading the id leaves the
// first buffer behind while the object's start still lies there.
TEST_F(MesgTest, ObjectStartingAtTheEndOfABufferKeepsItsStart) {
    Rec r;
    r.i = 5;
    Message w(0);
    w.writeObject(kRecId, &r);
    std::string object = payload(w);
    std::string pad(32768 - 1 - 5, 'p');
    std::string bytes = unhex("06") + std::string("\x00\x00\x7F\xFA", 4) + pad + object + object;
    ASSERT_EQ(bytes.find(object), 32767u);
    for (size_t chunk : {7000, 1}) {
        ChunkMessage m(bytes, chunk);
        char* text = nullptr;
        ASSERT_EQ(m.readString(text), 0);
        MessageBase::freeString(text);
        char* copy = nullptr;
        size_t length = 0;
        ASSERT_EQ(m.readOpaqueObjectField(-1, nullptr, &copy, &length), 0) << chunk;
        EXPECT_EQ(std::string(copy, length), object) << chunk;
        MessageBase::freeOpaqueObjectBuffer(copy);
        Translatable* out = nullptr;
        ASSERT_EQ(m.readObject(kRecId, &out), 0) << chunk;
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(static_cast<Rec*>(out)->same(r));
        delete out;
    }
}

TEST_F(MesgTest, UnknownIdWritesDecodableNullObject) {
    Rec r;
    Message m(0);
    m.writeObjectField(1, 5001, &r);     // no translator: logs, asserts, writes a null
    m.writeContainerField(2, 5001, &r);  // no translator: nothing at all
    m.writeInt32Field(3, 4);
    EXPECT_EQ(toHex(payload(m)), "0B 01 08 0B 03 02 00 00 00 04");
}

namespace {
// A record that holds itself, as an object or as a container.
struct SelfRec : Translatable {
    bool container = false;
};
constexpr int kSelfId = 5177;
int SelfXlator(MessageBase* m, Translatable** object, int op) {
    if (op != 1) return -1;
    auto* r = static_cast<SelfRec*>(*object);
    if (r->container)
        m->writeContainerField(1, kSelfId, r);
    else
        m->writeObjectField(1, kSelfId, r);
    return 0;
}
}  // namespace

// Writing a structure that holds itself stops at the nesting bound with an
// error, on any thread, and leaves the bound whole for the next write.
TEST_F(MesgTest, SelfHoldingRecordStopsAtTheNestingBound) {
    MessageBase::registerObjectXlator(kSelfId, SelfXlator);
    auto writeAll = [] {
        for (bool container : {false, true}) {
            SCOPED_TRACE(container);
            SelfRec r;
            r.container = container;
            Message m(0);
            if (container)
                m.writeContainer(kSelfId, &r);
            else
                m.writeObject(kSelfId, &r);
            EXPECT_NE(m.getError(), 0);
            EXPECT_TRUE(MessageBase::canNest(MessageBase::kMaxDepth));
        }
    };
    writeAll();
    std::thread t(writeAll);
    t.join();
}

TEST_F(MesgTest, DeepNestingIsADecodeError) {
    // 100 nested objects, and 200000 nested containers (far past any stack).
    std::string deep;
    for (int k = 0; k < 100; k++) deep += unhex("09 00 00 EA 61 0B 06");
    deep += "\x08";
    for (int k = 0; k < 100; k++) deep += "\x0a";
    Message m(deep.data(), deep.size());
    Translatable* t = nullptr;
    EXPECT_EQ(m.readObject(kRecId, &t), -1);
    EXPECT_EQ(t, nullptr);
    EXPECT_NE(m.getError(), 0);

    std::string wide;
    for (int k = 0; k < 200000; k++) wide += unhex("0C 00 00 00 01");
    Message n(wide.data(), wide.size());
    EXPECT_EQ(n.skipObject(), -1);
    EXPECT_EQ(n.getError(), -14);
}

TEST_F(MesgTest, SkipToCmdFindsCommandAfterValues) {
    Message m(0);
    m.writeString("x");
    m.writeObjectHeader(4);
    m.writeInt32Field(1, 2);
    m.writeObjectTrailer();
    m.writeCmd(12);
    ASSERT_EQ(m.switchToRead(), 0);
    m.setError(-12);
    EXPECT_EQ(m.skipToCmd(), 0);
    int code = 0;
    EXPECT_EQ(m.readCmd(code), 0);
    EXPECT_EQ(code, 12);
    EXPECT_EQ(m.skipToCmd(), -1);
    EXPECT_EQ(m.getError(), -11);
}

TEST_F(MesgTest, RandomNestedRecordsRoundTrip) {
    std::mt19937 rng(4);
    for (int round = 0; round < 200; round++) {
        std::unique_ptr<Rec> r(randomRec(rng, 4));
        Message m(0);
        m.writeObject(kRecId, r.get());
        m.writeInt32(round);
        std::string bytes = payload(m);
        // In memory, and through a source that delivers a few bytes at a time.
        // Every other round a string first moves the record across the end of
        // that transport's first buffer (near 32704 for reads of 1 to 13 bytes).
        std::string pad;
        if (round % 2) {
            size_t start = 32704 - 150 + rng() % 170;
            pad = unhex("06") + std::string(4, '\0') + std::string(start - 5, 'p');
            for (int k = 0; k < 4; k++) pad[1 + k] = static_cast<char>((start - 5) >> (24 - 8 * k));
        }
        Message whole(bytes.data(), bytes.size());
        ChunkMessage chunked(pad + bytes, 1 + rng() % 13);
        if (!pad.empty()) {
            char* text = nullptr;
            ASSERT_EQ(chunked.readString(text), 0);
            MessageBase::freeString(text);
        }
        for (MessageBase* in :
             {static_cast<MessageBase*>(&whole), static_cast<MessageBase*>(&chunked)}) {
            Translatable* out = nullptr;
            ASSERT_EQ(in->readObject(kRecId, &out), 0);
            ASSERT_NE(out, nullptr);
            EXPECT_TRUE(static_cast<Rec*>(out)->same(*r));
            delete out;
            int tail = -1;
            EXPECT_EQ(in->readInt32(tail), 0);
            EXPECT_EQ(tail, round);
        }
    }
}

// More fields than the codec holds inline: an object's entries move to larger
// chunks while it is indexed, and an object indexed inside it must not move the
// entry it is read through.
TEST_F(MesgTest, ObjectsWithManyFieldsKeepTheirEntries) {
    Message inner(0);
    inner.writeObjectHeader(5);
    for (int f = 0; f < 100; f++) inner.writeInt32Field(f, 1000 + f);
    inner.writeObjectTrailer();
    std::string innerBytes = payload(inner);
    Message w(0);
    w.writeObjectHeader(4);
    for (int f = 0; f < 150; f++) w.writeInt32Field(f, f);
    w.writeInt32Field(7, -7);  // a duplicate: the first one still wins
    w.writeOpaqueObjectField(200, 5, innerBytes.data(), innerBytes.size());
    w.writeObjectTrailer();
    std::string bytes = payload(w);
    Message whole(bytes.data(), bytes.size());
    ChunkMessage chunked(bytes, 3);
    for (MessageBase* m :
         {static_cast<MessageBase*>(&whole), static_cast<MessageBase*>(&chunked)}) {
        ASSERT_EQ(m->indexObjectForRead(nullptr, nullptr), 0);
        MessageBase::_BufferLocation* at = m->findField(200);
        ASSERT_NE(at, nullptr);
        int id = 5;
        ASSERT_EQ(m->indexObjectForRead(at, &id), 0);
        for (int f = 99; f >= 0; f--) {
            int v = 0;
            ASSERT_EQ(m->readInt32Field(f, v), 0) << f;
            EXPECT_EQ(v, 1000 + f);
        }
        m->freeIndexObject();
        // The nested object was read through the outer entry: it stands after it.
        char* copy = nullptr;
        size_t length = 0;
        EXPECT_EQ(m->readOpaqueObjectField(200, nullptr, &copy, &length), -1);
        EXPECT_EQ(m->getError(), -14);
        m->recover();
        for (int f = 149; f >= 0; f--) {
            int v = -1;
            ASSERT_EQ(m->readInt32Field(f, v), 0) << f;
            EXPECT_EQ(v, f);
        }
        m->freeIndexObject();
    }
}

// A field number is one byte: an index holds at most one entry per number,
// however many fields stand in the object, and the entry blocks an object of
// many fields needed are given back once the last index is popped.
TEST_F(MesgTest, FieldIndexMemoryStaysBounded) {
    std::string fields;
    for (int k = 0; k < 300000; k++) fields += unhex("0B 05 07");  // 900 KB of field 5
    for (int f = 0; f < 256; f++) fields += "\x0b" + std::string(1, static_cast<char>(f)) + "\x07";
    std::string bytes = unhex("09 00 00 00 01") + fields + "\x0a";
    Message m(bytes.data(), bytes.size());
    long long before = heapInUse();
    ASSERT_EQ(m.indexObjectForRead(nullptr, nullptr), 0);
    EXPECT_LT(heapInUse() - before, 64 * 1024) << "the index outgrew the 256 field numbers";
    for (int f = 0; f < 256; f++) {
        char* text = reinterpret_cast<char*>(1);
        ASSERT_EQ(m.readStringField(f, text), 0) << f;  // tag 7: a null string
        EXPECT_EQ(text, nullptr);
    }
    m.freeIndexObject();
    EXPECT_LT(heapInUse() - before, 4 * 1024) << "entry blocks kept after the last index";
}

// 16.8 MB of empty strings once took 168 MB: the array is kept in one block.
TEST_F(MesgTest, StringArrayMemoryStaysNearItsBytes) {
    const uint32_t count = 200000;
    std::string bytes = unhex("0F") + testutil::be32(count) + std::string(size_t{4} * count, '\0');
    bytes += unhex("0F 00 00 00 03 00 00 00 01 61 00 00 00 00 00 00 00 02 62 00");
    for (MessageBase* m : {static_cast<MessageBase*>(new Message(bytes.data(), bytes.size())),
                           static_cast<MessageBase*>(new ChunkMessage(bytes, 777))}) {
        long long before = heapInUse();
        char** strings = nullptr;
        ASSERT_EQ(m->readStringArray(strings), 0);
        long long used = heapInUse() - before;
        EXPECT_LT(used, 3 * static_cast<long long>(bytes.size())) << used;
        size_t n = 0;
        for (; strings[n]; n++) ASSERT_STREQ(strings[n], "") << n;
        EXPECT_EQ(n, count);
        MessageBase::freeStringArray(strings);
        // Strings may hold NUL bytes; each keeps its own terminator.
        ASSERT_EQ(m->readStringArray(strings), 0);
        ASSERT_NE(strings, nullptr);
        EXPECT_STREQ(strings[0], "a");
        EXPECT_STREQ(strings[1], "");
        EXPECT_EQ(memcmp(strings[2], "b\0", 3), 0);
        EXPECT_EQ(strings[3], nullptr);
        MessageBase::freeStringArray(strings);
        delete m;
    }
}

// A string array straddling a buffer boundary is skipped byte by byte while its
// object is indexed: through the on-demand transport fed one byte at a time,
// and through a frame fed in pieces.
TEST_F(MesgTest, StringArraySkippedAcrossABufferBoundary) {
    using testutil::be32;
    std::string array =
        unhex("0F 00 00 00 03  00 00 00 03 61 62 63  00 00 00 00  00 00 00 0B") + "hello world";
    std::string obj = unhex("09 00 00 00 01 0B 01") + array + unhex("0B 02 02 00 00 00 09 0A");
    // The array starts 4 bytes before the boundary: 4096 for a frame's first
    // buffer, 32768 - 64 on demand (a smaller leftover is not read into).
    for (size_t boundary : {size_t{4096}, size_t{32704}}) {
        size_t padLength = boundary - 4 - 7 - 5;
        std::string bytes =
            testutil::str(std::string(padLength, 'p')) + obj + testutil::int32Value(11);
        std::unique_ptr<MessageBase> m;
        if (boundary == 4096) {
            auto frame = std::make_unique<Message>();
            std::string f = be32(static_cast<uint32_t>(bytes.size())) + be32(0) + bytes;
            for (size_t at = 0; at < f.size(); at += 7) {
                size_t n = std::min<size_t>(7, f.size() - at);
                frame->read(reinterpret_cast<unsigned char*>(&f[at]), n);
            }
            ASSERT_GE(frame->_firstBuffer->_capacity, 4096u);
            ASSERT_EQ(frame->_firstBuffer->_used, 4096u);
            m = std::move(frame);
        } else {
            m = std::make_unique<ChunkMessage>(bytes, 1);
        }
        char* pad = nullptr;
        ASSERT_EQ(m->readString(pad), 0);
        MessageBase::freeString(pad);
        ASSERT_EQ(m->indexObjectForRead(nullptr, nullptr), 0) << boundary;
        int v = 0;
        EXPECT_EQ(m->readInt32Field(2, v), 0);
        EXPECT_EQ(v, 9);
        char** strings = nullptr;
        ASSERT_EQ(m->readStringArrayField(1, strings), 0);
        ASSERT_NE(strings, nullptr);
        EXPECT_STREQ(strings[0], "abc");
        EXPECT_STREQ(strings[1], "");
        EXPECT_STREQ(strings[2], "hello world");
        EXPECT_EQ(strings[3], nullptr);
        MessageBase::freeStringArray(strings);
        m->freeIndexObject();
        EXPECT_EQ(m->readInt32(v), 0);
        EXPECT_EQ(v, 11);
        EXPECT_EQ(m->getError(), 0);
    }
}

// A container translator that takes every byte left, trailers included.
int DrainingXlator(MessageBase* m, Translatable**, int op) {
    if (op == 1) return 0;
    unsigned char c;
    while (m->readLocBytes(m->getLocation(), &c, 1) == 0) {
    }
    return 0;
}

// When the data ends where a container's trailer should stand, the field form
// reports the end of data (-11), the plain form an incomplete message (-12).
TEST_F(MesgTest, ContainerWithoutTrailerErrorsByForm) {
    MessageBase::registerObjectXlator(60010, DrainingXlator);
    std::string field = unhex("09 00 00 00 01 0B 01 0C 00 00 EA 6A 0D 0A");
    Message f(field.data(), field.size());
    ASSERT_EQ(f.indexObjectForRead(nullptr, nullptr), 0);
    Translatable* t = nullptr;
    EXPECT_EQ(f.readContainerField(1, 60010, &t), -1);
    EXPECT_EQ(f.getError(), -11);
    f.freeIndexObject();
    std::string plain = unhex("0C 00 00 EA 6A 0D");
    Message p(plain.data(), plain.size());
    EXPECT_EQ(p.readContainer(60010, &t), -1);
    EXPECT_EQ(p.getError(), -12);
    MessageBase::registerObjectXlator(60010, nullptr);
}

// A fixed-size value cut by the end of the data is skipped without a report,
// and what follows fails: its payload bytes are never taken for tags or fields.
TEST_F(MesgTest, CutFixedValueSkippedLeavesNothingToRead) {
    struct Case {
        const char* bytes;
        bool index;  // index the object, else skip a value then read a bool
        int result;
        int sticky;
    } cases[] = {
        {"03 01 01", false, -1, -11},
        {"02 01 01 01", false, -1, -11},
        {"09 00 00 EA 61 0B 01 02 0A", true, -1, -16},
        {"09 00 00 EA 61 0B 01 05 0B 02 01 01 0A", true, -1, -16},
        {"09 00 00 EA 61 0B 01 09 00 0A", true, -1, -12},
        {"09 00 00 EA 61 0B 01 0C 00 0D 0A", true, -1, -12},
    };
    for (const Case& c : cases) {
        std::string bytes = unhex(c.bytes);
        Message whole(bytes.data(), bytes.size());
        ChunkMessage chunked(bytes, 1);
        for (MessageBase* m :
             {static_cast<MessageBase*>(&whole), static_cast<MessageBase*>(&chunked)}) {
            int r;
            if (c.index) {
                r = m->indexObjectForRead(nullptr, nullptr);
                if (r == 0) m->freeIndexObject();
            } else {
                EXPECT_EQ(m->skipObject(), 0) << c.bytes;
                bool b;
                r = m->readBool(b);
            }
            EXPECT_EQ(r, c.result) << c.bytes;
            EXPECT_EQ(m->getError(), c.sticky) << c.bytes;
        }
    }
}

// Only a read that runs out of bytes goes back to where its value began (the
// rest may still arrive); one that fails on bytes that are there stops where
// the readers always stopped: a wrong id is consumed, a wrong tag is held.
TEST_F(MesgTest, OnlyAReadThatRunsOutGoesBack) {
    Rec r;
    r.i = 5;
    Message w(0);
    w.writeObject(kRecId, &r);
    w.writeInt32(7);
    std::string bytes = payload(w);
    Message m(bytes.data(), bytes.size());
    Translatable* t = nullptr;
    EXPECT_EQ(m.readObject(kKidsId, &t), -1);
    EXPECT_EQ(m.getError(), -14);
    m.recover();
    EXPECT_EQ(m.readObject(kRecId, &t), -1);  // the location is past the id
    EXPECT_EQ(m.getError(), -14);
    EXPECT_EQ(t, nullptr);
    std::string cut = unhex("03 00 00 00 00 00 00 00 09 02 00 00");
    Message c(cut.data(), cut.size());
    int v;
    EXPECT_EQ(c.readInt32(v), -1);
    c.recover();
    long long l;
    ASSERT_EQ(c.readInt64(l), 0);  // from the held tag
    EXPECT_EQ(l, 9);
    EXPECT_EQ(c.readInt32(v), -1);
    EXPECT_EQ(c.getError(), -12);
    c.recover();
    EXPECT_EQ(c.readInt32(v), -1);  // the same cut value again
    EXPECT_EQ(c.getError(), -12);
}

// A record's own copy of a list of texts, in the readers' one-block layout:
// each text is its own, and it writes as the list does.
TEST_F(MesgTest, MadeStringArrayCopiesEachText) {
    std::string a = "ab", c = "c";
    const char* texts[] = {a.c_str(), "", c.c_str(), nullptr};
    char** copy = MessageBase::makeStringArray(texts);
    ASSERT_NE(copy, nullptr);
    a[0] = c[0] = 'z';
    EXPECT_STREQ(copy[0], "ab");
    EXPECT_STREQ(copy[1], "");
    EXPECT_STREQ(copy[2], "c");
    EXPECT_EQ(copy[3], nullptr);
    Message w(0);
    w.writeStringArray(copy);
    EXPECT_EQ(toHex(payload(w)), "0F 00 00 00 03 00 00 00 02 61 62 00 00 00 00 00 00 00 01 63");
    MessageBase::freeStringArray(copy);
    EXPECT_EQ(MessageBase::makeStringArray(nullptr), nullptr);
}

// Each thread keeps its part of the count; parts outlive their threads and
// pass to later ones, and a message may end on another thread than it began.
TEST_F(MesgTest, LiveCountHoldsAcrossThreadsThatEnd) {
    const int before = MessageBase::_n_messages;
    std::vector<Message*> kept;
    std::mutex keptLock;
    for (int round = 0; round < 3; round++) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([&] {
                std::vector<Message*> mine;
                for (int k = 0; k < 40; k++) mine.push_back(new Message(1));
                for (int k = 0; k < 25; k++) {
                    delete mine.back();
                    mine.pop_back();
                }
                std::lock_guard<std::mutex> hold(keptLock);
                kept.insert(kept.end(), mine.begin(), mine.end());
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(MessageBase::_n_messages.load(), before + static_cast<int>(kept.size()));
    }
    std::thread([&] {
        for (Message* m : kept) delete m;
    }).join();
    EXPECT_EQ(MessageBase::_n_messages.load(), before);
}

// A message freed in a thread's teardown, after that thread's part of the
// count has gone to the next thread, is still counted out.
TEST_F(MesgTest, LiveCountTakesMessagesFreedInThreadTeardown) {
    struct FreedAtExit {
        Message* m = nullptr;
        ~FreedAtExit() { delete m; }
    };
    const int before = MessageBase::_n_messages;
    std::thread([] {
        // Made before the thread's count slot, so torn down after it.
        static thread_local FreedAtExit held;
        held.m = new Message(1);
        delete new Message(2);
    }).join();
    EXPECT_EQ(MessageBase::_n_messages.load(), before);
    std::thread([] { delete new Message(3); }).join();
    EXPECT_EQ(MessageBase::_n_messages.load(), before);
}

// Threads that come and go one after another reuse the parts of those that
// ended, also when they free a message in their teardown: the parts stay
// bounded by the threads alive at once, not by the threads ever run.
TEST_F(MesgTest, LiveCountPartsAreReusedByLaterThreads) {
    struct FreedAtExit {
        Message* m = nullptr;
        ~FreedAtExit() { delete m; }
    };
    delete new Message(1);
    std::thread([] { delete new Message(1); }).join();
    const int before = MessageBase::_n_messages.load();
    const int parts = MessageBase::_n_messages.parts();
    for (int k = 0; k < 100; k++) {
        std::thread([] { delete new Message(1); }).join();
        std::thread([] {
            static thread_local FreedAtExit held;
            held.m = new Message(2);
        }).join();
    }
    EXPECT_EQ(MessageBase::_n_messages.load(), before);
    // A little slack for a thread of the runtime that counts meanwhile.
    EXPECT_LE(MessageBase::_n_messages.parts(), parts + 4);
}

TEST_F(MesgTest, LiveMessagesAreCounted) {
    int before = MessageBase::_n_messages;
    {
        Message a(0), b;
        EXPECT_EQ(MessageBase::_n_messages, before + 2);
    }
    EXPECT_EQ(MessageBase::_n_messages, before);
}

}  // namespace

namespace {

// An index keeps every buffer from its object's start; once it is freed, the
// on-demand transport lets them go.
TEST_F(MesgTest, OnDemandBuffersAreReleasedAfterTheIndex) {
    Rec r;
    r.s = strdup(std::string(100000, 'w').c_str());
    Message w(0);
    w.writeObject(kRecId, &r);
    w.writeString("after");
    ChunkMessage m(payload(w), 5000);
    ASSERT_EQ(m.indexObjectForRead(nullptr, nullptr), 0);
    EXPECT_GE(m.buffers(), 5);
    char* text = nullptr;
    ASSERT_EQ(m.readStringField(4, text), 0);
    EXPECT_EQ(strlen(text), 100000u);
    MessageBase::freeString(text);
    m.freeIndexObject();
    ASSERT_EQ(m.readString(text), 0);
    EXPECT_STREQ(text, "after");
    MessageBase::freeString(text);
    EXPECT_LE(m.buffers(), 2);
}

}  // namespace

namespace {

int WritesOne(MessageBase* m, Translatable**, int op) {
    if (op == 1) m->writeInt32Field(1, 1);
    return 0;
}
int WritesTwo(MessageBase* m, Translatable**, int op) {
    if (op == 1) m->writeInt32Field(1, 2);
    return 0;
}

}  // namespace

// A codec keeps the translators it looked up last; every change of the
// registry (a new registration of the id, the principal's translator) must
// reach a codec that is already in use.
// Translators are remembered per thread: a thread that met two ids sees the
// one it met last replaced by another thread, though it asks for the other
// one first.
TEST_F(MesgTest, RegistryChangeReachesAThreadThatRememberedIt) {
    Translatable object;
    MessageBase::registerObjectXlator(60022, WritesOne);
    MessageBase::registerObjectXlator(60023, WritesOne);
    std::promise<void> met, replaced;
    std::string bytes;
    std::thread t([&] {
        Message m(0);
        m.writeObject(60022, &object);
        m.writeObject(60023, &object);
        met.set_value();
        replaced.get_future().wait();
        m.writeObject(60022, &object);
        m.writeObject(60023, &object);
        bytes = payload(m);
    });
    met.get_future().wait();
    MessageBase::registerObjectXlator(60023, WritesTwo);
    replaced.set_value();
    t.join();
    EXPECT_EQ(toHex(bytes),
              "09 00 00 EA 76 0B 01 02 00 00 00 01 0A "
              "09 00 00 EA 77 0B 01 02 00 00 00 01 0A "
              "09 00 00 EA 76 0B 01 02 00 00 00 01 0A "
              "09 00 00 EA 77 0B 01 02 00 00 00 02 0A");
}

TEST_F(MesgTest, RegistryChangeReachesACodecInUse) {
    ObjectXlator principal = MessageBase::findXlatorFn(7);
    Translatable object;
    Message m(0);
    MessageBase::registerObjectXlator(60021, WritesOne);
    m.writeObject(60021, &object);
    MessageBase::registerObjectXlator(60021, WritesTwo);
    m.writeObject(60021, &object);
    MessageBase::setPrincipalXlator(WritesOne);
    m.writeObject(7, &object);
    MessageBase::setPrincipalXlator(WritesTwo);
    m.writeObject(7, &object);
    MessageBase::setPrincipalXlator(principal);
    EXPECT_EQ(toHex(payload(m)),
              "09 00 00 EA 75 0B 01 02 00 00 00 01 0A "
              "09 00 00 EA 75 0B 01 02 00 00 00 02 0A "
              "09 00 00 00 07 0B 01 02 00 00 00 01 0A "
              "09 00 00 00 07 0B 01 02 00 00 00 02 0A");
}
