// The tagged encoding side by side with msgpack-c on the same logical data: a
// record of 16 mixed fields, a container of 1,000 such records, and forwarding
// an unknown 4 KiB nested object without decoding it.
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

#include "coms/message.h"
#include "object/mesg.h"
#include "object/translatable.h"

#ifdef HAVE_MSGPACK
#include <msgpack.h>
#endif

namespace {

constexpr int kBenchRecId = 61001;
constexpr int kBenchListId = 61002;
constexpr int kBlobId = 61003;

// Six integers (32 and 64-bit), five doubles, five strings of 8 to 64 bytes.
struct BenchRec : Translatable {
    int i32[3] = {};
    long long i64[3] = {};
    double d[5] = {};
    char* s[5] = {};
    ~BenchRec() override {
        for (char* t : s) free(t);
    }
};

struct BenchList : Translatable {
    std::vector<BenchRec*> recs;
    ~BenchList() override {
        for (BenchRec* r : recs) delete r;
    }
};

bool sameRec(const BenchRec* a, const BenchRec* b) {
    if (!a || !b) return false;
    for (int k = 0; k < 3; k++)
        if (a->i32[k] != b->i32[k] || a->i64[k] != b->i64[k]) return false;
    for (int k = 0; k < 5; k++)
        if (a->d[k] != b->d[k] || !a->s[k] || !b->s[k] || strcmp(a->s[k], b->s[k]) != 0)
            return false;
    return true;
}

bool sameList(const BenchList* a, const BenchList* b) {
    if (!a || !b || a->recs.size() != b->recs.size()) return false;
    for (size_t k = 0; k < a->recs.size(); k++)
        if (!sameRec(a->recs[k], b->recs[k])) return false;
    return true;
}

BenchRec* makeRec(int seed) {
    BenchRec* r = new BenchRec;
    for (int k = 0; k < 3; k++) {
        r->i32[k] = seed * 31 + k;
        r->i64[k] = (static_cast<long long>(seed) << 33) + k;
    }
    for (int k = 0; k < 5; k++) {
        r->d[k] = seed * 0.25 + k;
        std::string text(8 + (seed * 7 + k * 13) % 57, static_cast<char>('a' + k));
        r->s[k] = strdup(text.c_str());
    }
    return r;
}

int BenchRecXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const BenchRec* r = static_cast<const BenchRec*>(*object);
        for (int k = 0; k < 3; k++) m->writeInt32Field(1 + k, r->i32[k]);
        for (int k = 0; k < 3; k++) m->writeInt64Field(4 + k, r->i64[k]);
        for (int k = 0; k < 5; k++) m->writeDoubleField(7 + k, r->d[k]);
        for (int k = 0; k < 5; k++) m->writeStringField(12 + k, r->s[k]);
        return 0;
    }
    auto r = std::make_unique<BenchRec>();
    for (int k = 0; k < 3; k++) m->readInt32Field(1 + k, r->i32[k]);
    for (int k = 0; k < 3; k++) m->readInt64Field(4 + k, r->i64[k]);
    for (int k = 0; k < 5; k++) m->readDoubleField(7 + k, r->d[k]);
    for (int k = 0; k < 5; k++) m->readStringField(12 + k, r->s[k]);
    if (m->getError()) return -1;
    *object = r.release();
    return 0;
}

int BenchListXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const BenchList* l = static_cast<const BenchList*>(*object);
        for (BenchRec* r : l->recs) m->writeObject(kBenchRecId, r);
        return 0;
    }
    auto l = std::make_unique<BenchList>();
    l->recs.reserve(1000);
    while (m->hasNext()) {
        Translatable* t = nullptr;
        if (m->readObject(kBenchRecId, &t) || !t) return -1;
        l->recs.push_back(static_cast<BenchRec*>(t));
    }
    *object = l.release();
    return 0;
}

void registerBench() {
    static bool done = false;
    if (done) return;
    done = true;
    MessageBase::registerObjectXlator(kBenchRecId, BenchRecXlator);
    MessageBase::registerObjectXlator(kBenchListId, BenchListXlator);
}

std::string bytesOf(const MessageBase& m) {
    std::string out;
    for (const MessageBase::_Buffer* b = m._firstBuffer; b; b = b->_next)
        out.append(b->_data, b->_used);
    return out.substr(9);
}

// --- ours

void BM_Codec_RecordEncode_Vantrel(benchmark::State& state) {
    registerBench();
    std::unique_ptr<BenchRec> r(makeRec(5));
    for (auto _ : state) {
        Message m(6);
        m.writeObject(kBenchRecId, r.get());
        benchmark::DoNotOptimize(m._firstBuffer);
    }
}
BENCHMARK(BM_Codec_RecordEncode_Vantrel);

void BM_Codec_RecordDecode_Vantrel(benchmark::State& state) {
    registerBench();
    std::unique_ptr<BenchRec> r(makeRec(5));
    Message w(6);
    w.writeObject(kBenchRecId, r.get());
    std::string bytes = bytesOf(w);
    {
        Message m(bytes.data(), bytes.size());
        Translatable* t = nullptr;
        m.readObject(kBenchRecId, &t);
        bool same = sameRec(static_cast<BenchRec*>(t), r.get());
        delete t;
        if (!same) state.SkipWithError("decoded record differs");
    }
    for (auto _ : state) {
        Message m(bytes.data(), bytes.size());
        Translatable* t = nullptr;
        m.readObject(kBenchRecId, &t);
        benchmark::DoNotOptimize(t);
        delete t;
    }
}
BENCHMARK(BM_Codec_RecordDecode_Vantrel);

BenchList* makeList() {
    BenchList* l = new BenchList;
    for (int k = 0; k < 1000; k++) l->recs.push_back(makeRec(k));
    return l;
}

void BM_Codec_ListEncode_Vantrel(benchmark::State& state) {
    registerBench();
    std::unique_ptr<BenchList> l(makeList());
    for (auto _ : state) {
        Message m(6);
        m.writeContainer(kBenchListId, l.get());
        benchmark::DoNotOptimize(m._firstBuffer);
    }
}
BENCHMARK(BM_Codec_ListEncode_Vantrel);

void BM_Codec_ListDecode_Vantrel(benchmark::State& state) {
    registerBench();
    std::unique_ptr<BenchList> l(makeList());
    Message w(6);
    w.writeContainer(kBenchListId, l.get());
    std::string bytes = bytesOf(w);
    {
        Message m(bytes.data(), bytes.size());
        Translatable* t = nullptr;
        m.readContainer(kBenchListId, &t);
        bool same = sameList(static_cast<BenchList*>(t), l.get());
        delete t;
        if (!same) state.SkipWithError("decoded list differs");
    }
    for (auto _ : state) {
        Message m(bytes.data(), bytes.size());
        Translatable* t = nullptr;
        m.readContainer(kBenchListId, &t);
        benchmark::DoNotOptimize(t);
        delete t;
    }
}
BENCHMARK(BM_Codec_ListDecode_Vantrel);

// An object of an id nobody here decodes: nested objects of strings and
// numbers, about 4 KiB, carried in field 2 of a small envelope.
std::string blobEnvelope() {
    Message e(6);
    e.writeObjectHeader(1);
    e.writeInt32Field(1, 99);
    unsigned char fh[2] = {11, 2};
    e.appendBytes(fh, 2);
    e.writeObjectHeader(kBlobId);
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
    e.writeObjectTrailer();
    e.writeObjectTrailer();
    return bytesOf(e);
}

// Reads field 1 and the opaque field 2 of the envelope and writes them out again.
std::string forward(const std::string& bytes) {
    Message in(bytes.data(), bytes.size());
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
    MessageBase::freeOpaqueObjectBuffer(blob);
    return in.getError() ? std::string() : bytesOf(out);
}

void BM_Codec_OpaqueForward_Vantrel(benchmark::State& state) {
    std::string bytes = blobEnvelope();
    state.counters["bytes"] = static_cast<double>(bytes.size());
    if (forward(bytes) != bytes) state.SkipWithError("forwarded bytes differ");
    for (auto _ : state) {
        Message in(bytes.data(), bytes.size());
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
        MessageBase::freeOpaqueObjectBuffer(blob);
        benchmark::DoNotOptimize(out._firstBuffer);
    }
}
BENCHMARK(BM_Codec_OpaqueForward_Vantrel);

#ifdef HAVE_MSGPACK

// The received bytes in a block of their own, as our side's Message holds them.
struct Received {
    char* data;
    size_t size;
    explicit Received(const std::string& bytes)
        : data(static_cast<char*>(malloc(bytes.size()))), size(bytes.size()) {
        memcpy(data, bytes.data(), size);
    }
    ~Received() { free(data); }
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;
};

// The same record as a map from field numbers to values.
void packRec(msgpack_packer* pk, const BenchRec* r) {
    msgpack_pack_map(pk, 16);
    for (int k = 0; k < 3; k++) {
        msgpack_pack_int(pk, 1 + k);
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
    if (o.type != MSGPACK_OBJECT_MAP) return nullptr;
    auto r = std::make_unique<BenchRec>();
    for (uint32_t k = 0; k < o.via.map.size; k++) {
        const msgpack_object_kv& kv = o.via.map.ptr[k];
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

void BM_Codec_RecordEncode_Msgpack(benchmark::State& state) {
    std::unique_ptr<BenchRec> r(makeRec(5));
    for (auto _ : state) {
        msgpack_sbuffer sb;
        msgpack_sbuffer_init(&sb);
        msgpack_packer pk;
        msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
        packRec(&pk, r.get());
        benchmark::DoNotOptimize(sb.data);
        msgpack_sbuffer_destroy(&sb);
    }
}
BENCHMARK(BM_Codec_RecordEncode_Msgpack);

std::string packedRec() {
    std::unique_ptr<BenchRec> r(makeRec(5));
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    packRec(&pk, r.get());
    std::string out(sb.data, sb.size);
    msgpack_sbuffer_destroy(&sb);
    return out;
}

BenchRec* unpackOneRec(const std::string& bytes) {
    msgpack_unpacked u;
    msgpack_unpacked_init(&u);
    size_t off = 0;
    msgpack_unpack_next(&u, bytes.data(), bytes.size(), &off);
    BenchRec* r = unpackRec(u.data);
    msgpack_unpacked_destroy(&u);
    return r;
}

void BM_Codec_RecordDecode_Msgpack(benchmark::State& state) {
    std::string bytes = packedRec();
    {
        std::unique_ptr<BenchRec> want(makeRec(5)), got(unpackOneRec(bytes));
        if (!sameRec(got.get(), want.get())) state.SkipWithError("decoded record differs");
    }
    for (auto _ : state) {
        Received in(bytes);
        msgpack_unpacked u;
        msgpack_unpacked_init(&u);
        size_t off = 0;
        msgpack_unpack_next(&u, in.data, in.size, &off);
        BenchRec* r = unpackRec(u.data);
        benchmark::DoNotOptimize(r);
        delete r;
        msgpack_unpacked_destroy(&u);
    }
}
BENCHMARK(BM_Codec_RecordDecode_Msgpack);

void BM_Codec_ListEncode_Msgpack(benchmark::State& state) {
    std::unique_ptr<BenchList> l(makeList());
    for (auto _ : state) {
        msgpack_sbuffer sb;
        msgpack_sbuffer_init(&sb);
        msgpack_packer pk;
        msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
        msgpack_pack_array(&pk, l->recs.size());
        for (BenchRec* r : l->recs) packRec(&pk, r);
        benchmark::DoNotOptimize(sb.data);
        msgpack_sbuffer_destroy(&sb);
    }
}
BENCHMARK(BM_Codec_ListEncode_Msgpack);

void BM_Codec_ListDecode_Msgpack(benchmark::State& state) {
    std::unique_ptr<BenchList> l(makeList());
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    msgpack_pack_array(&pk, l->recs.size());
    for (BenchRec* r : l->recs) packRec(&pk, r);
    std::string bytes(sb.data, sb.size);
    msgpack_sbuffer_destroy(&sb);
    auto unpackList = [&bytes] {
        msgpack_unpacked u;
        msgpack_unpacked_init(&u);
        size_t off = 0;
        msgpack_unpack_next(&u, bytes.data(), bytes.size(), &off);
        auto out = std::make_unique<BenchList>();
        out->recs.reserve(1000);
        for (uint32_t k = 0; k < u.data.via.array.size; k++)
            out->recs.push_back(unpackRec(u.data.via.array.ptr[k]));
        msgpack_unpacked_destroy(&u);
        return out;
    };
    if (!sameList(unpackList().get(), l.get())) state.SkipWithError("decoded list differs");
    for (auto _ : state) {
        Received in(bytes);
        msgpack_unpacked u;
        msgpack_unpacked_init(&u);
        size_t off = 0;
        msgpack_unpack_next(&u, in.data, in.size, &off);
        auto out = std::make_unique<BenchList>();
        out->recs.reserve(1000);
        for (uint32_t k = 0; k < u.data.via.array.size; k++)
            out->recs.push_back(unpackRec(u.data.via.array.ptr[k]));
        benchmark::DoNotOptimize(out.get());
        msgpack_unpacked_destroy(&u);
    }
}
BENCHMARK(BM_Codec_ListDecode_Msgpack);

// The same envelope: {1: 99, 2: <16 maps of 6 strings and 6 integers>}. msgpack
// must parse the whole value to find where the nested one ends; its bytes are
// then copied through as they are.
void BM_Codec_OpaqueForward_Msgpack(benchmark::State& state) {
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
    state.counters["bytes"] = static_cast<double>(bytes.size());
    // Returns the forwarded envelope when `keep`, else consumes it in place.
    auto forwardPacked = [&bytes](bool keep) {
        std::string kept;
        Received in(bytes);
        msgpack_unpacked u;
        msgpack_unpacked_init(&u);
        // Skip the map header by hand (fixmap, one byte), then parse values.
        size_t off = 1;
        msgpack_unpack_next(&u, in.data, in.size, &off);  // key 1
        msgpack_unpack_next(&u, in.data, in.size, &off);  // 99
        int v = static_cast<int>(u.data.via.i64);
        msgpack_unpack_next(&u, in.data, in.size, &off);  // key 2
        size_t start = off;
        msgpack_unpack_next(&u, in.data, in.size, &off);  // the nested value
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
        msgpack_sbuffer_write(&ob, blob, off - start);
        free(blob);
        if (keep) kept.assign(ob.data, ob.size);
        benchmark::DoNotOptimize(ob.data);
        msgpack_sbuffer_destroy(&ob);
        msgpack_unpacked_destroy(&u);
        return kept;
    };
    if (forwardPacked(true) != bytes) state.SkipWithError("forwarded bytes differ");
    for (auto _ : state) forwardPacked(false);
}
BENCHMARK(BM_Codec_OpaqueForward_Msgpack);

#endif

}  // namespace
