// The tagged encoding side by side with msgpack-c on the same logical data: a
// record of 16 mixed fields, a container of 1,000 such records, and forwarding
// an unknown 4 KiB nested object without decoding it. Each path is a fair pair
// (bench/pair.h); encoding a record also has a floor: a hand-written encoder
// of exactly our bytes into a block of the size our message ends with.
//
// Both decoders start from received bytes held in a buffer of their own, as a
// receiver holds them: ours copies the bytes into a new message (what reading a
// frame does), msgpack's into a new block it then parses in place (msgpack
// objects point into that block, so a receiver must keep one).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/pair.h"
#include "coms/message.h"
#include "object/fieldrun.h"
#include "object/mesg.h"
#include "object/translatable.h"

#ifdef HAVE_MSGPACK
#include <msgpack.h>
#endif

namespace {

// The first two ids get translators in registerBench. kBlobId and kBlobId + 1, which blobEnvelope
// uses for its nested objects, get none here, so that data has to travel as opaque bytes.
constexpr int kBenchRecId = 61001;
constexpr int kBenchListId = 61002;
constexpr int kBlobId = 61003;

// Six integers (32 and 64-bit), five doubles, five strings of 8 to 64 bytes.
struct BenchRec : Translatable {
    // The array slots map to consecutive field numbers: i32 to 1-3, i64 to 4-6, d to 7-11 and s to
    // 12-16. The translator, HandEncoder, packRec and unpackRec all depend on this numbering and
    // must change together.
    int i32[3] = {};
    long long i64[3] = {};
    double d[5] = {};
    // Owned C strings, released with free(), so they must come from strdup, strndup or malloc.
    // Null slots are allowed, which lets a partly decoded record be destroyed. A member-wise copy
    // would share the pointers and free them twice.
    char* s[5] = {};
    ~BenchRec() override {
        for (char* t : s) free(t);
    }
};

struct BenchList : Translatable {
    // The list owns its records and deletes them with itself.
    std::vector<BenchRec*> recs;
    ~BenchList() override {
        for (BenchRec* r : recs) delete r;
    }
};

// Exact equality, doubles included: both encodings carry the full 64 bits, so no tolerance is
// needed. A null record or a null string on either side counts as a difference, so a field missing
// after decoding is noticed.
bool sameRec(const BenchRec* a, const BenchRec* b) {
    if (!a || !b) return false;
    for (int k = 0; k < 3; k++)
        if (a->i32[k] != b->i32[k] || a->i64[k] != b->i64[k]) return false;
    for (int k = 0; k < 5; k++)
        if (a->d[k] != b->d[k] || !a->s[k] || !b->s[k] || strcmp(a->s[k], b->s[k]) != 0)
            return false;
    return true;
}

// Records are compared position by position, so a decoder has to keep the order as well as the
// contents.
bool sameList(const BenchList* a, const BenchList* b) {
    if (!a || !b || a->recs.size() != b->recs.size()) return false;
    for (size_t k = 0; k < a->recs.size(); k++)
        if (!sameRec(a->recs[k], b->recs[k])) return false;
    return true;
}

// The values depend on the seed alone, so each run encodes the same data. Seed 5 gives integers
// 155 to 157, 64-bit values from 5 * 2^33, doubles 1.25 to 5.25 and strings of 43, 56, 12, 25 and
// 38 bytes. The caller owns the record.
BenchRec* makeRec(int seed) {
    BenchRec* r = new BenchRec;
    for (int k = 0; k < 3; k++) {
        r->i32[k] = seed * 31 + k;
        r->i64[k] = (static_cast<long long>(seed) << 33) + k;
    }
    for (int k = 0; k < 5; k++) {
        r->d[k] = seed * 0.25 + k;
        // The remainder of 57 lies in 0 to 56, which keeps lengths within 8 to 64. For seed 5 and
        // k = 2 it is (35 + 26) % 57 = 4, so the string has 12 characters.
        std::string text(8 + (seed * 7 + k * 13) % 57, static_cast<char>('a' + k));
        r->s[k] = strdup(text.c_str());
    }
    return r;
}

// One function serves both directions: op 1 writes the fields of *object, any other value reads a
// new record. It handles the fields alone; the object header and trailer around them come from
// writeObject, as the comparison with HandEncoder's bytes shows.
int BenchRecXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const BenchRec* r = static_cast<const BenchRec*>(*object);
        FieldRun run(m);
        for (int k = 0; k < 3; k++) run.writeInt32Field(1 + k, r->i32[k]);
        for (int k = 0; k < 3; k++) run.writeInt64Field(4 + k, r->i64[k]);
        for (int k = 0; k < 5; k++) run.writeDoubleField(7 + k, r->d[k]);
        for (int k = 0; k < 5; k++) run.writeStringField(12 + k, r->s[k]);
        return 0;
    }
    auto r = std::make_unique<BenchRec>();
    for (int k = 0; k < 3; k++) m->readInt32Field(1 + k, r->i32[k]);
    for (int k = 0; k < 3; k++) m->readInt64Field(4 + k, r->i64[k]);
    for (int k = 0; k < 5; k++) m->readDoubleField(7 + k, r->d[k]);
    for (int k = 0; k < 5; k++) m->readStringField(12 + k, r->s[k]);
    // A single check covers all sixteen reads. On an error the unique_ptr deletes the half-filled
    // record and *object is left untouched; ownership passes to the caller only on success.
    if (m->getError()) return -1;
    *object = r.release();
    return 0;
}

// Elements are written as plain objects one after another, with no count in front. The reading
// side therefore loops until hasNext() reports the end.
int BenchListXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const BenchList* l = static_cast<const BenchList*>(*object);
        for (BenchRec* r : l->recs) m->writeObject(kBenchRecId, r);
        return 0;
    }
    auto l = std::make_unique<BenchList>();
    // Sized for the list makeList builds; it saves regrowth during the measurement and sets no
    // limit on the number of elements.
    l->recs.reserve(1000);
    while (m->hasNext()) {
        Translatable* t = nullptr;
        // A failed or null element gives up the whole list. The records read so far are deleted by
        // the BenchList destructor through the unique_ptr.
        if (m->readObject(kBenchRecId, &t) || !t) return -1;
        l->recs.push_back(static_cast<BenchRec*>(t));
    }
    *object = l.release();
    return 0;
}

// Must run before a benchmark writes or reads records or lists through a message. The flag makes
// repeated calls harmless, so each such benchmark calls it itself and works when run alone through
// a filter.
void registerBench() {
    static bool done = false;
    if (done) return;
    done = true;
    MessageBase::registerObjectXlator(kBenchRecId, BenchRecXlator);
    MessageBase::registerObjectXlator(kBenchListId, BenchListXlator);
}

// Joins the used part of each block in the chain and drops the 9-byte frame header, leaving the
// form that the Message(data, size) constructor is given for reading. The message must hold at
// least 9 bytes, since substr throws if its start lies past the end.
std::string bytesOf(const MessageBase& m) {
    std::string out;
    for (const MessageBase::_Buffer* b = m._firstBuffer; b; b = b->_next)
        out.append(b->_data, b->_used);
    return out.substr(9);
}

// Seeds 0 to 999 make records that differ in values and string lengths. The caller owns the list
// and, through it, the records.
BenchList* makeList() {
    BenchList* l = new BenchList;
    for (int k = 0; k < 1000; k++) l->recs.push_back(makeRec(k));
    return l;
}

// An object of an id nobody here decodes: nested objects of strings and
// numbers, about 4 KiB, carried in field 2 of a small envelope.
std::string blobEnvelope() {
    Message e(6);
    e.writeObjectHeader(1);
    e.writeInt32Field(1, 99);
    // The field header is written by hand as the marker 11 and field number 2. The object header
    // that follows directly takes the place where a plain field has its type byte and value.
    unsigned char fh[2] = {11, 2};
    e.appendBytes(fh, 2);
    e.writeObjectHeader(kBlobId);
    // In the layout HandEncoder spells out, an inner object takes 260 bytes: 2 for the field
    // header, 5 for the object header, 6 * 31 for strings, 6 * 11 for integers and 1 for the
    // trailer. Sixteen of them make 4,160.
    for (int k = 0; k < 16; k++) {
        unsigned char h[2] = {11, static_cast<unsigned char>(k)};
        e.appendBytes(h, 2);
        e.writeObjectHeader(kBlobId + 1);
        for (int j = 0; j < 6; j++) {
            e.writeStringField(j, std::string(24, static_cast<char>('a' + j)).c_str());
            e.writeInt64Field(10 + j, j * 1000003LL);
        }
        e.writeObjectTrailer();
    }
    // Trailers close objects from the inside out: this one ends the blob, the next the envelope.
    // The sixteen inner objects were closed in the loop.
    e.writeObjectTrailer();
    e.writeObjectTrailer();
    return bytesOf(e);
}

// Reads field 1 and the opaque field 2 of the envelope and writes them out
// again; the bytes written when `keep`, else consumed in place.
std::string forward(const std::string& bytes, bool keep) {
    Message in(bytes.data(), bytes.size());
    // The fields are indexed before they are read by number, and the index is released once both
    // have been taken.
    in.indexObjectForRead(nullptr, nullptr);
    int v = 0;
    in.readInt32Field(1, v);
    char* blob = nullptr;
    size_t length = 0;
    in.readOpaqueObjectField(2, nullptr, &blob, &length);
    in.freeIndexObject();
    Message out(6);
    out.writeObjectHeader(1);
    out.writeInt32Field(1, v);
    out.writeOpaqueObjectField(2, kBlobId, blob, length);
    out.writeObjectTrailer();
    // The blob is a buffer handed over by the read, so it is released with the matching function,
    // and only after the output message has been written from it.
    MessageBase::freeOpaqueObjectBuffer(blob);
    benchmark::DoNotOptimize(out._firstBuffer);
    if (in.getError()) return std::string();
    // An empty string means failure to the callers. When the bytes are not wanted, a one-character
    // string stands for success and spares the timed path a copy of the whole envelope.
    return keep ? bytesOf(out) : std::string(1, 'x');
}

// The floor of record encoding: our exact bytes, written by hand behind a
// 9-byte frame header into one block of the size our message ends with.
class HandEncoder {
  public:
    // encode writes without checking bounds, so the capacity must cover the 9 header bytes and the
    // whole record. For seed 5 that is 9 + 324 = 333 bytes.
    explicit HandEncoder(size_t capacity) : capacity_(capacity) {}
    // The bytes behind the header when `keep`; consumed in any case.
    std::string encode(const BenchRec* r, bool keep) {
        // Allocating and freeing inside each call makes the floor pay for one block per record.
        unsigned char* buf = static_cast<unsigned char*>(malloc(capacity_));
        unsigned char* p = buf;
        *p++ = 3;
        // These eight bytes stay unset, which is why the kept result starts at offset 9 and a
        // comparison never looks at them.
        p += 8;  // length and type, filled in by a sender
        *p++ = 9;
        // Numbers are big-endian: id 61001 is 0xEE49 and goes out as 00 00 EE 49.
        p = be32(p, kBenchRecId);
        for (int k = 0; k < 3; k++) {
            *p++ = 11;
            *p++ = static_cast<unsigned char>(1 + k);
            *p++ = 2;
            // An integer field takes 7 bytes whatever its value. The first one of seed 5 is 11, 1,
            // 2, then 0, 0, 0, 155.
            p = be32(p, static_cast<uint32_t>(r->i32[k]));
        }
        for (int k = 0; k < 3; k++) {
            *p++ = 11;
            *p++ = static_cast<unsigned char>(4 + k);
            *p++ = 3;
            p = be64(p, static_cast<uint64_t>(r->i64[k]));
        }
        for (int k = 0; k < 5; k++) {
            *p++ = 11;
            *p++ = static_cast<unsigned char>(7 + k);
            *p++ = 5;
            uint64_t bits;
            // memcpy takes the double's bit pattern without breaking aliasing rules, and be64 then
            // fixes the byte order. 1.25 becomes 3F F4 followed by six zero bytes.
            memcpy(&bits, &r->d[k], 8);
            p = be64(p, bits);
        }
        for (int k = 0; k < 5; k++) {
            *p++ = 11;
            *p++ = static_cast<unsigned char>(12 + k);
            *p++ = 6;
            size_t len = strlen(r->s[k]);
            // The length goes first and no terminator follows, so a string field costs 7 bytes
            // plus its text.
            p = be32(p, static_cast<uint32_t>(len));
            memcpy(p, r->s[k], len);
            p += len;
        }
        *p++ = 10;
        // Lets the pointer escape, so the compiler can't drop the stores when the bytes aren't
        // kept.
        benchmark::DoNotOptimize(buf);
        std::string out;
        if (keep) out.assign(reinterpret_cast<char*>(buf) + 9, static_cast<size_t>(p - buf - 9));
        free(buf);
        return out;
    }

  private:
    // Shifts give the same byte order on any host. The returned pointer is just past the written
    // bytes, so calls can be chained.
    static unsigned char* be32(unsigned char* p, uint32_t v) {
        p[0] = static_cast<unsigned char>(v >> 24);
        p[1] = static_cast<unsigned char>(v >> 16);
        p[2] = static_cast<unsigned char>(v >> 8);
        p[3] = static_cast<unsigned char>(v);
        return p + 4;
    }
    static unsigned char* be64(unsigned char* p, uint64_t v) {
        be32(p, static_cast<uint32_t>(v >> 32));
        return be32(p + 4, static_cast<uint32_t>(v));
    }
    size_t capacity_;
};

#ifdef HAVE_MSGPACK

// The received bytes in a block of their own, as our side's Message holds them.
struct Received {
    char* data;
    size_t size;
    // data is declared before size and thus initialised first, so malloc has to take bytes.size()
    // rather than the size member, which is not yet set.
    explicit Received(const std::string& bytes)
        : data(static_cast<char*>(malloc(bytes.size()))), size(bytes.size()) {
        memcpy(data, bytes.data(), size);
    }
    ~Received() { free(data); }
    // Copying is ruled out because two owners would free the same block.
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;
};

// The same record as a map from field numbers to values.
void packRec(msgpack_packer* pk, const BenchRec* r) {
    // The map header announces the number of pairs up front, and it must equal what the loops
    // write: 3 + 3 + 5 + 5 = 16. A new field needs a change here too, or the output no longer
    // parses as one map.
    msgpack_pack_map(pk, 16);
    for (int k = 0; k < 3; k++) {
        msgpack_pack_int(pk, 1 + k);
        // msgpack picks the shortest form that holds an integer, so unlike our fixed-width fields
        // the packed size depends on the values.
        msgpack_pack_int32(pk, r->i32[k]);
    }
    for (int k = 0; k < 3; k++) {
        msgpack_pack_int(pk, 4 + k);
        msgpack_pack_int64(pk, r->i64[k]);
    }
    for (int k = 0; k < 5; k++) {
        msgpack_pack_int(pk, 7 + k);
        msgpack_pack_double(pk, r->d[k]);
    }
    for (int k = 0; k < 5; k++) {
        msgpack_pack_int(pk, 12 + k);
        size_t len = strlen(r->s[k]);
        msgpack_pack_str(pk, len);
        msgpack_pack_str_body(pk, r->s[k], len);
    }
}

// Fills a record from a map, finding fields by number as our reader does.
BenchRec* unpackRec(const msgpack_object& o) {
    // Anything but a map gives null. Keys outside 1 to 16 are skipped, and fields that are absent
    // keep their zero or null, which sameRec then reports as a difference.
    if (o.type != MSGPACK_OBJECT_MAP) return nullptr;
    auto r = std::make_unique<BenchRec>();
    for (uint32_t k = 0; k < o.via.map.size; k++) {
        const msgpack_object_kv& kv = o.via.map.ptr[k];
        // msgpack stores non-negative integers as unsigned in the same union. Reading them through
        // i64 gives the same number up to 2^63 - 1, which covers the keys and values packed here.
        long long key = kv.key.via.i64;
        const msgpack_object& v = kv.val;
        if (key >= 1 && key <= 3)
            r->i32[key - 1] = static_cast<int>(v.via.i64);
        else if (key >= 4 && key <= 6)
            r->i64[key - 4] = v.via.i64;
        else if (key >= 7 && key <= 11)
            r->d[key - 7] = v.via.f64;
        else if (key >= 12 && key <= 16 && v.type == MSGPACK_OBJECT_STR)
            r->s[key - 12] = strndup(v.via.str.ptr, v.via.str.size);
    }
    return r.release();
}

// The timed peer of encoding one record: the buffer is set up, grown and destroyed for each call,
// as our side builds a Message per record. Returning just the size avoids copying the result.
size_t packRecSize(const BenchRec* r) {
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    packRec(&pk, r);
    size_t n = sb.size;
    // Keeps the packed bytes observable, since otherwise only their count would be used.
    benchmark::DoNotOptimize(sb.data);
    msgpack_sbuffer_destroy(&sb);
    return n;
}

std::string packedRec(const BenchRec* r) {
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    packRec(&pk, r);
    std::string out(sb.data, sb.size);
    msgpack_sbuffer_destroy(&sb);
    return out;
}

BenchRec* unpackOneRec(const std::string& bytes) {
    Received in(bytes);
    msgpack_unpacked u;
    msgpack_unpacked_init(&u);
    size_t off = 0;
    msgpack_unpack_next(&u, in.data, in.size, &off);
    // The record must be filled before u and in go away, because the parsed strings point into the
    // received block. strndup in unpackRec makes the copies that outlive both.
    BenchRec* r = unpackRec(u.data);
    msgpack_unpacked_destroy(&u);
    return r;
}

std::string packedList(const BenchList* l) {
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    // The array header carries the element count, where our container relies on hasNext() to find
    // the end.
    msgpack_pack_array(&pk, l->recs.size());
    for (BenchRec* r : l->recs) packRec(&pk, r);
    std::string out(sb.data, sb.size);
    msgpack_sbuffer_destroy(&sb);
    return out;
}

BenchList* unpackList(const std::string& bytes) {
    Received in(bytes);
    msgpack_unpacked u;
    msgpack_unpacked_init(&u);
    size_t off = 0;
    msgpack_unpack_next(&u, in.data, in.size, &off);
    auto out = std::make_unique<BenchList>();
    // The same reservation as in BenchListXlator, so neither side gains from fewer vector
    // regrowths.
    out->recs.reserve(1000);
    for (uint32_t k = 0; k < u.data.via.array.size; k++)
        out->recs.push_back(unpackRec(u.data.via.array.ptr[k]));
    msgpack_unpacked_destroy(&u);
    return out.release();
}

// The same envelope: {1: 99, 2: <16 maps of 6 strings and 6 integers>}.
std::string packedEnvelope() {
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    msgpack_pack_map(&pk, 2);
    msgpack_pack_int(&pk, 1);
    msgpack_pack_int(&pk, 99);
    msgpack_pack_int(&pk, 2);
    msgpack_pack_map(&pk, 16);
    for (int k = 0; k < 16; k++) {
        msgpack_pack_int(&pk, k);
        // Twelve pairs: six strings under keys 0 to 5 and six integers under 10 to 15, the numbers
        // blobEnvelope uses for its fields.
        msgpack_pack_map(&pk, 12);
        for (int j = 0; j < 6; j++) {
            msgpack_pack_int(&pk, j);
            msgpack_pack_str(&pk, 24);
            msgpack_pack_str_body(&pk, std::string(24, static_cast<char>('a' + j)).data(), 24);
            msgpack_pack_int(&pk, 10 + j);
            msgpack_pack_int64(&pk, j * 1000003LL);
        }
    }
    std::string bytes(sb.data, sb.size);
    msgpack_sbuffer_destroy(&sb);
    return bytes;
}

// msgpack must parse the whole nested value to find where it ends; its bytes
// are then copied through as they are. Returns the forwarded envelope when
// `keep`, else consumes it in place.
std::string forwardPacked(const std::string& bytes, bool keep) {
    std::string kept;
    Received in(bytes);
    msgpack_unpacked u;
    msgpack_unpacked_init(&u);
    // Skip the map header by hand (fixmap, one byte), then parse values.
    size_t off = 1;
    // Each call parses one value and moves off past it, so the calls must follow the exact order
    // packedEnvelope wrote.
    msgpack_unpack_next(&u, in.data, in.size, &off);  // key 1
    msgpack_unpack_next(&u, in.data, in.size, &off);  // 99
    // Taken out at once, because the next call reuses u and replaces its data.
    int v = static_cast<int>(u.data.via.i64);
    msgpack_unpack_next(&u, in.data, in.size, &off);  // key 2
    // The map header, key 1, the value 99 and key 2 take one byte each, so the nested value starts
    // at offset 4 and ends where the next call leaves off.
    size_t start = off;
    msgpack_unpack_next(&u, in.data, in.size, &off);  // the nested value
    // The nested bytes pass through a block of their own, as our side gets the blob in a separate
    // buffer.
    char* blob = static_cast<char*>(malloc(off - start));
    memcpy(blob, in.data + start, off - start);
    msgpack_sbuffer ob;
    msgpack_sbuffer_init(&ob);
    msgpack_packer op;
    msgpack_packer_init(&op, &ob, msgpack_sbuffer_write);
    msgpack_pack_map(&op, 2);
    msgpack_pack_int(&op, 1);
    msgpack_pack_int(&op, v);
    msgpack_pack_int(&op, 2);
    // The raw bytes are already a complete msgpack value, so appending them supplies the value of
    // key 2 and completes the two announced pairs.
    msgpack_sbuffer_write(&ob, blob, off - start);
    free(blob);
    if (keep) kept.assign(ob.data, ob.size);
    benchmark::DoNotOptimize(ob.data);
    msgpack_sbuffer_destroy(&ob);
    msgpack_unpacked_destroy(&u);
    return keep ? kept : std::string(1, 'x');
}

#endif  // HAVE_MSGPACK

#ifdef HAVE_MSGPACK
// Variadic because braces don't shield commas from the preprocessor: a lambda containing one would
// otherwise be split into several arguments.
#define PEER(...) __VA_ARGS__
#else
// Without msgpack the lambda's text is dropped before compilation, so it may name msgpack types
// freely, and None fills the peer's place.
#define PEER(...) \
    benchpair::Pair::None {}
#endif

// Records handled per timed call. The loops and the count given to Pair must both use it, or the
// count would not match the work done.
constexpr int kRecBatch = 64;

void BM_Codec_RecordEncode(benchmark::State& state) {
    registerBench();
    std::unique_ptr<BenchRec> r(makeRec(5));
    size_t ourBytes = 0, ourCapacity = 0;
    {
        // An untimed first encoding supplies the expected size and the block capacity for the
        // floor, and proves that the hand-written bytes match ours.
        Message m(6);
        m.writeObject(kBenchRecId, r.get());
        for (auto* b = m._firstBuffer; b; b = b->_next) {
            ourBytes += b->_used;
            // Overwritten for each block, so it ends as the capacity of the last one. ourBytes, in
            // contrast, sums over the chain and includes the 9-byte frame header.
            ourCapacity = b->_capacity;
        }
        HandEncoder check(ourCapacity);
        // After SkipWithError the state loop below does not run, so no timing is reported for a
        // floor that encodes something else.
        if (check.encode(r.get(), true) != bytesOf(m)) state.SkipWithError("hand bytes differ");
    }
    HandEncoder hand(ourCapacity);
#ifdef HAVE_MSGPACK
    const size_t packed = packRecSize(r.get());
#endif
    benchpair::Pair pair(state, "record of 16 fields, encode", benchpair::Unit::kNanoseconds,
                         kRecBatch);
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                size_t total = 0;
                for (int k = 0; k < kRecBatch; k++) {
                    Message m(6);
                    m.writeObject(kBenchRecId, r.get());
                    for (auto* b = m._firstBuffer; b; b = b->_next) total += b->_used;
                }
                // Comparing totals is a cheap check that each record was encoded in full; the
                // bytes themselves were compared once before the loop.
                return total == ourBytes * kRecBatch;
            },
            PEER([&] {
                size_t total = 0;
                for (int k = 0; k < kRecBatch; k++) total += packRecSize(r.get());
                return total == packed * kRecBatch;
            }),
            [&] {
                for (int k = 0; k < kRecBatch; k++) hand.encode(r.get(), false);
                return true;
            });
        if (!ok) break;
    }
    pair.finish();
}
BENCHMARK(BM_Codec_RecordEncode);

void BM_Codec_RecordDecode(benchmark::State& state) {
    registerBench();
    std::unique_ptr<BenchRec> r(makeRec(5));
    Message w(6);
    w.writeObject(kBenchRecId, r.get());
    std::string bytes = bytesOf(w);
#ifdef HAVE_MSGPACK
    std::string packed = packedRec(r.get());
#endif
    benchpair::Pair pair(state, "record of 16 fields, decode", benchpair::Unit::kNanoseconds,
                         kRecBatch);
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                bool same = true;
                for (int k = 0; k < kRecBatch; k++) {
                    Message m(bytes.data(), bytes.size());
                    Translatable* t = nullptr;
                    m.readObject(kBenchRecId, &t);
                    // Just the first record of a batch is compared field by field, to keep
                    // checking cheap against decoding. The others need only be non-null.
                    if (k == 0) same = sameRec(static_cast<BenchRec*>(t), r.get());
                    same = same && t != nullptr;
                    delete t;
                }
                return same;
            },
            PEER([&] {
                bool same = true;
                for (int k = 0; k < kRecBatch; k++) {
                    std::unique_ptr<BenchRec> got(unpackOneRec(packed));
                    if (k == 0) same = sameRec(got.get(), r.get());
                    same = same && got != nullptr;
                }
                return same;
            }),
            benchpair::Pair::None{});
        if (!ok) break;
    }
    pair.finish();
}
BENCHMARK(BM_Codec_RecordDecode);

void BM_Codec_ListEncode(benchmark::State& state) {
    registerBench();
    std::unique_ptr<BenchList> l(makeList());
    size_t ourBytes = 0;
    {
        Message m(6);
        m.writeContainer(kBenchListId, l.get());
        // Counted without the frame header, because bytesOf strips it. The timed check below sums
        // whole blocks and therefore adds 9.
        ourBytes = bytesOf(m).size();
    }
#ifdef HAVE_MSGPACK
    const size_t packed = packedList(l.get()).size();
#endif
    benchpair::Pair pair(state, "list of 1,000 records, encode", benchpair::Unit::kMicroseconds, 1);
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                Message m(6);
                m.writeContainer(kBenchListId, l.get());
                size_t total = 0;
                for (auto* b = m._firstBuffer; b; b = b->_next) total += b->_used;
                return total == ourBytes + 9;
            },
            PEER([&] {
                // Packed in place rather than through packedList, whose copy into a std::string
                // would be charged to msgpack.
                msgpack_sbuffer sb;
                msgpack_sbuffer_init(&sb);
                msgpack_packer pk;
                msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
                msgpack_pack_array(&pk, l->recs.size());
                for (BenchRec* rec : l->recs) packRec(&pk, rec);
                bool ok = sb.size == packed;
                benchmark::DoNotOptimize(sb.data);
                msgpack_sbuffer_destroy(&sb);
                return ok;
            }),
            benchpair::Pair::None{});
        if (!ok) break;
    }
    pair.finish();
}
BENCHMARK(BM_Codec_ListEncode)->Unit(benchmark::kMicrosecond);

void BM_Codec_ListDecode(benchmark::State& state) {
    registerBench();
    std::unique_ptr<BenchList> l(makeList());
    Message w(6);
    w.writeContainer(kBenchListId, l.get());
    std::string bytes = bytesOf(w);
#ifdef HAVE_MSGPACK
    std::string packed = packedList(l.get());
#endif
    // Turns true after the first iteration in which both decoders passed. Until then whole lists
    // are compared; later iterations check just the record count, so the deep comparison weighs on
    // one iteration alone.
    bool checked = false;
    benchpair::Pair pair(state, "list of 1,000 records, decode", benchpair::Unit::kMicroseconds, 1);
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                Message m(bytes.data(), bytes.size());
                Translatable* t = nullptr;
                m.readContainer(kBenchListId, &t);
                // Takes ownership even when t is null; the test of got below then fails before the
                // list is touched.
                std::unique_ptr<BenchList> got(static_cast<BenchList*>(t));
                return got && got->recs.size() == 1000 && (checked || sameList(got.get(), l.get()));
            },
            PEER([&] {
                std::unique_ptr<BenchList> got(unpackList(packed));
                return got && got->recs.size() == 1000 && (checked || sameList(got.get(), l.get()));
            }),
            benchpair::Pair::None{});
        if (!ok) break;
        checked = true;
    }
    pair.finish();
}
BENCHMARK(BM_Codec_ListDecode)->Unit(benchmark::kMicrosecond);

void BM_Codec_OpaqueForward(benchmark::State& state) {
    std::string bytes = blobEnvelope();
    // Full equality is checked once, untimed, with the bytes kept. The loop then passes false and
    // just tests for the empty string that signals an error. No translator is registered, since
    // forwarding never decodes the blob.
    if (forward(bytes, true) != bytes) state.SkipWithError("forwarded bytes differ");
#ifdef HAVE_MSGPACK
    std::string packed = packedEnvelope();
    if (forwardPacked(packed, true) != packed) state.SkipWithError("msgpack forward differs");
#endif
    benchpair::Pair pair(state, "forward a 4 KiB object unread", benchpair::Unit::kNanoseconds, 1);
    for (auto _ : state) {
        bool ok = pair.iteration([&] { return !forward(bytes, false).empty(); },
                                 PEER([&] { return !forwardPacked(packed, false).empty(); }),
                                 benchpair::Pair::None{});
        if (!ok) break;
    }
    pair.finish();
}
BENCHMARK(BM_Codec_OpaqueForward);

}  // namespace
