// Attribute maps through the tagged encoding, side by side with a msgpack-c map
// of the same content (fair pairs, bench/pair.h; msgpack's decode also builds
// the same attribute set from what it parsed, so both sides end with equal
// sets), and directory names parsed, printed and hashed.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/pair.h"
#include "coms/message.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/valuexlators.h"

#ifdef HAVE_MSGPACK
#include <msgpack.h>
#endif

namespace {

// 16 mixed values: int32s, int64s, doubles, booleans and strings of 8 to 64 bytes.
struct Field {
    // Doubles as the map key; unpackAttributes copies it into a 64-byte buffer, so a name must
    // stay under 64 bytes to come back whole.
    const char* name;
    int kind;  // 0 int32, 1 int64, 2 double, 3 bool, 4 string
    // Holds the value for kinds 0 and 1, and for kind 3, where nonzero means true; the other kinds
    // leave it 0.
    long long i;
    double d;
    // Set for kind 4 only. packMap calls strlen on it, so a string row must not leave it null.
    const char* s;
};

// Both encoders draw on this table, so they carry the same content. The count 16 is repeated in
// packMap's map header and must change with it. The two int64 values lie above INT32_MAX
// (2147483647), which lets unpackAttributes give them back as long long.
const Field kFields[16] = {
    {"id", 0, 4711, 0, nullptr},
    {"port", 0, 8443, 0, nullptr},
    {"created", 1, 1700000000123LL, 0, nullptr},
    {"size", 1, 987654321012LL, 0, nullptr},
    {"load", 2, 0, 0.75, nullptr},
    {"ratio", 2, 0, 3.14159, nullptr},
    {"enabled", 3, 1, 0, nullptr},
    {"locked", 3, 0, 0, nullptr},
    {"name", 4, 0, 0, "web-01.ex"},
    {"domain", 4, 0, 0, "corp.example.com"},
    {"os", 4, 0, 0, "Debian GNU/Linux 12 (bookworm)"},
    {"path", 4, 0, 0, "/opt/vantrel/var/spool/agent/inbox/0001/"},
    {"owner", 4, 0, 0, "operations-team@corp.example.com/g"},
    {"guid", 4, 0, 0, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"},
    {"note", 4, 0, 0, "rebooted by maintenance window; kernel 6.1.0-13-amd64 loaded ok"},
    {"state", 4, 0, 0, "running!"},
};

// Builds a new set from kFields on each call. The caller owns it; the callers here hold it in a
// unique_ptr.
Attributes* makeAttributes() {
    auto* a = new Attributes();
    for (const Field& f : kFields) {
        switch (f.kind) {
            case 0:
                // The cast passes an int; without it this row would go in as a long long, like
                // kind 1.
                a->setAttribute(f.name, static_cast<int>(f.i), 0);
                break;
            case 1:
                a->setAttribute(f.name, f.i, 0);
                break;
            case 2:
                a->setAttribute(f.name, f.d, 0);
                break;
            case 3:
                a->setAttribute(f.name, f.i != 0, 0);
                break;
            default:
                a->setAttribute(f.name, f.s, 0);
                break;
        }
    }
    return a;
}

// Encodes the sample set once and joins the message's buffer chain into one string, the input for
// the decode benchmark and the size reference for the encode one.
std::string encodedAttributes() {
    std::unique_ptr<Attributes> a(makeAttributes());
    Message m(0);
    m.writeObject(Attributes::kObjectId, a.get());
    std::string out;
    // A message can span several buffers, so the whole chain is walked and only the used part of
    // each one is taken.
    for (auto* b = m._firstBuffer; b != nullptr; b = b->_next) out.append(b->_data, b->_used);
    return out.substr(9);  // behind the frame header
}

#ifdef HAVE_MSGPACK
// Writes the header with the pair count, then each key followed by its value. A msgpack map has no
// end marker, so the count must equal the number of pairs that follow.
void packMap(msgpack_packer* pk) {
    msgpack_pack_map(pk, 16);
    for (const Field& f : kFields) {
        size_t n = strlen(f.name);
        // A string goes out as a length header and then its bytes, with no terminating null; the
        // reader has to add one.
        msgpack_pack_str(pk, n);
        msgpack_pack_str_body(pk, f.name, n);
        switch (f.kind) {
            case 0:
                // msgpack picks the shortest form that fits the value: 8443 takes 3 bytes, a type
                // byte and a 16-bit number.
                msgpack_pack_int32(pk, static_cast<int32_t>(f.i));
                break;
            case 1:
                msgpack_pack_int64(pk, f.i);
                break;
            case 2:
                msgpack_pack_double(pk, f.d);
                break;
            case 3:
                if (f.i != 0) {
                    msgpack_pack_true(pk);
                } else {
                    msgpack_pack_false(pk);
                }
                break;
            default: {
                size_t len = strlen(f.s);
                msgpack_pack_str(pk, len);
                msgpack_pack_str_body(pk, f.s, len);
                break;
            }
        }
    }
}

// msgpack's unpacker over received bytes held in a block of their own (its
// objects point into it), then the same structure built from what it parsed:
// an attribute set of the same names and values. msgpack keeps no integer
// width, so one that fits 32 bits becomes an int32, as the sample's are.
Attributes* unpackAttributes(const char* bytes, size_t size) {
    // Expects a map as packMap writes it, with string keys. The result belongs to the caller and
    // is null when the bytes do not parse or are not a map.
    char* in = static_cast<char*>(malloc(size));
    memcpy(in, bytes, size);
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    size_t off = 0;
    Attributes* set = nullptr;
    if (msgpack_unpack_next(&result, in, size, &off) == MSGPACK_UNPACK_SUCCESS &&
        result.data.type == MSGPACK_OBJECT_MAP) {
        set = new Attributes();
        const msgpack_object_map& map = result.data.via.map;
        for (uint32_t k = 0; k < map.size; k++) {
            const msgpack_object& key = map.ptr[k].key;
            const msgpack_object& v = map.ptr[k].val;
            char name[64];
            // Clips the key to leave room for the null: "created" gives n = 7 and the null at
            // name[7], while a key of 64 bytes or more would be cut to 63.
            size_t n = key.via.str.size < sizeof name ? key.via.str.size : sizeof name - 1;
            memcpy(name, key.via.str.ptr, n);
            name[n] = 0;
            Any* value = nullptr;
            switch (v.type) {
                case MSGPACK_OBJECT_POSITIVE_INTEGER:
                case MSGPACK_OBJECT_NEGATIVE_INTEGER:
                    // For example 4711 fits and becomes an int, while 987654321012 does not and
                    // becomes a long long.
                    if (v.via.i64 >= INT32_MIN && v.via.i64 <= INT32_MAX)
                        value = new Any(static_cast<int>(v.via.i64));
                    else
                        value = new Any(static_cast<long long>(v.via.i64));
                    break;
                case MSGPACK_OBJECT_FLOAT64:
                    value = new Any(v.via.f64);
                    break;
                case MSGPACK_OBJECT_BOOLEAN:
                    value = new Any(v.via.boolean);
                    break;
                case MSGPACK_OBJECT_STR: {
                    // msgpack's string is a pointer and a length without a null at the end, so a
                    // terminated copy is made for Any.
                    char* text = strndup(v.via.str.ptr, v.via.str.size);
                    value = new Any(text);
                    free(text);
                    break;
                }
                default:
                    // Other msgpack types become an empty Any, so the name still enters the set;
                    // packMap writes none of them.
                    value = new Any();
            }
            set->addAttribute(name, value, 0);
        }
    }
    // Released only after the loop, because the keys and strings read there point into `in`.
    msgpack_unpacked_destroy(&result);
    free(in);
    return set;
}
#endif

#ifdef HAVE_MSGPACK
// Variadic, so that a lambda containing a comma outside parentheses still arrives as one piece.
#define PEER(...) __VA_ARGS__
#else
// Drops its argument unexpanded, so the peer lambdas may name packMap or `packed`, which do not
// exist without msgpack.
#define PEER(...) \
    benchpair::Pair::None {}
#endif

// Maps handled per side in one iteration. The loops and the Pair constructor must use the same
// number; it is independent of the 16 fields in a map.
constexpr int kMapBatch = 16;

void BM_AttributesEncode(benchmark::State& state) {
    // Called in both map benchmarks ahead of any encoding, so either one can run alone under a
    // filter.
    registerValueTranslators();
    std::unique_ptr<Attributes> a(makeAttributes());
    // encodedAttributes cuts off the 9-byte frame header; it is added back here because the timed
    // loop counts whole messages.
    const size_t ourBytes = encodedAttributes().size() + 9;
#ifdef HAVE_MSGPACK
    // The size of one packed map, taken before the loop as the value the peer's total is checked
    // against.
    size_t packed = 0;
    {
        msgpack_sbuffer sbuf;
        msgpack_sbuffer_init(&sbuf);
        msgpack_packer pk;
        msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
        packMap(&pk);
        packed = sbuf.size;
        msgpack_sbuffer_destroy(&sbuf);
    }
#endif
    benchpair::Pair pair(state, "attribute map of 16, encode", benchpair::Unit::kNanoseconds,
                         kMapBatch);
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                size_t total = 0;
                for (int k = 0; k < kMapBatch; k++) {
                    Message m(0);
                    m.writeObject(Attributes::kObjectId, a.get());
                    for (auto* b = m._firstBuffer; b != nullptr; b = b->_next) total += b->_used;
                }
                // Every message must have the reference size, so 16 of them must add up to 16
                // times ourBytes.
                return total == ourBytes * kMapBatch;
            },
            PEER([&] {
                size_t total = 0;
                for (int k = 0; k < kMapBatch; k++) {
                    // A fresh buffer for each map, as our side builds a fresh Message each time;
                    // allocation and release count for both.
                    msgpack_sbuffer sbuf;
                    msgpack_sbuffer_init(&sbuf);
                    msgpack_packer pk;
                    msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
                    packMap(&pk);
                    benchmark::DoNotOptimize(sbuf.data);
                    total += sbuf.size;
                    msgpack_sbuffer_destroy(&sbuf);
                }
                return total == packed * kMapBatch;
            }),
            benchpair::Pair::None{});
        // A wrong result ends the loop early, but finish() below still runs.
        if (!ok) break;
    }
    pair.finish();
    state.counters["bytes"] = static_cast<double>(ourBytes);
}
BENCHMARK(BM_AttributesEncode);

void BM_AttributesDecode(benchmark::State& state) {
    registerValueTranslators();
    std::unique_ptr<Attributes> original(makeAttributes());
    std::string bytes = encodedAttributes();
#ifdef HAVE_MSGPACK
    std::string packed;
    {
        msgpack_sbuffer sbuf;
        msgpack_sbuffer_init(&sbuf);
        msgpack_packer pk;
        msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
        packMap(&pk);
        packed.assign(sbuf.data, sbuf.size);
        msgpack_sbuffer_destroy(&sbuf);
    }
#endif
    benchpair::Pair pair(state, "attribute map of 16, decode", benchpair::Unit::kNanoseconds,
                         kMapBatch);
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                bool same = true;
                for (int k = 0; k < kMapBatch; k++) {
                    Message m(bytes.data(), bytes.size());
                    Translatable* object = nullptr;
                    if (m.readObject(Attributes::kObjectId, &object) != 0) same = false;
                    auto* set = static_cast<Attributes*>(object);
                    // The full comparison is made for the first map of a batch only; the other 15
                    // are just checked to be non-empty, which keeps checking a small part of the
                    // timed work.
                    if (k == 0) same = same && set && *set == *original;
                    same = same && set && set->first() != nullptr;
                    // Freeing the set is part of the measured work, as it is for the peer, whose
                    // unique_ptr frees it inside the loop.
                    delete set;
                }
                return same;
            },
            PEER([&] {
                bool same = true;
                for (int k = 0; k < kMapBatch; k++) {
                    std::unique_ptr<Attributes> set(unpackAttributes(packed.data(), packed.size()));
                    if (k == 0) same = same && set && *set == *original;
                    same = same && set && set->first() != nullptr;
                }
                return same;
            }),
            benchpair::Pair::None{});
        if (!ok) break;
    }
    pair.finish();
}
BENCHMARK(BM_AttributesDecode);

// Four shapes of name: one leading slash, two, none, and a value in angle brackets instead of
// quotes. The count 4 is written out in parseAll, in the arrays passed to it and in the item
// counts.
const char* const kNames[] = {
    "/Asset:name=\"web-01\"/Service:name=\"httpd\",port=\"443\"",
    "//Domain:name=\"corp.example.com\"/Asset:name=\"db-07\"",
    "Folder:path=\"/var/log\"/File:name=\"syslog.1\"",
    "/Asset:name=<asset.name>/Endpoint:kind=\"agent\",id=\"0a1b2c3d\"",
};

void BM_DirNameParse(benchmark::State& state) {
    for (auto _ : state) {
        for (const char* text : kNames) {
            int error = 0;
            // The unique_ptr destroys the name within the loop, so the time covers parsing and
            // destruction.
            std::unique_ptr<DirName> name(DirName::createFromString(text, &error));
            benchmark::DoNotOptimize(name.get());
        }
    }
    // Counts names, not passes: 1000 iterations report 4000 items.
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_DirNameParse);

// Stops at the first name that does not parse, leaving the later entries null; callers must not
// use the array after false.
bool parseAll(std::unique_ptr<DirName> (&names)[4]) {
    for (int i = 0; i < 4; i++) {
        names[i].reset(DirName::createFromString(kNames[i], nullptr));
        if (names[i] == nullptr) return false;
    }
    return true;
}

void BM_DirNamePrint(benchmark::State& state) {
    std::unique_ptr<DirName> names[4];
    // After SkipWithError the loop below runs no iterations, so null names are never dereferenced.
    if (!parseAll(names)) state.SkipWithError("parse");
    for (auto _ : state) {
        // toString hands over a string to be released with free(), and that release is timed too.
        for (auto& name : names) free(name->toString(nullptr));
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_DirNamePrint);

void BM_DirNameHash(benchmark::State& state) {
    std::unique_ptr<DirName> names[4];
    if (!parseAll(names)) state.SkipWithError("parse");
    for (auto _ : state) {
        // Without DoNotOptimize the unused hash could be dropped by the compiler. The names are
        // parsed once, before the loop.
        for (auto& name : names) benchmark::DoNotOptimize(name->hashValue());
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_DirNameHash);

}  // namespace
