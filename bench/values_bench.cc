// Attribute maps through the tagged encoding, side by side with a msgpack-c map
// of the same content, and directory names parsed, printed and hashed.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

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
    const char* name;
    int kind;  // 0 int32, 1 int64, 2 double, 3 bool, 4 string
    long long i;
    double d;
    const char* s;
};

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

Attributes* makeAttributes() {
    auto* a = new Attributes();
    for (const Field& f : kFields) {
        switch (f.kind) {
            case 0:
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

void BM_AttributesEncode(benchmark::State& state) {
    registerValueTranslators();
    std::unique_ptr<Attributes> a(makeAttributes());
    size_t bytes = 0;
    for (auto _ : state) {
        Message m(0);
        m.writeObject(Attributes::kObjectId, a.get());
        benchmark::DoNotOptimize(m._lastBuffer);
        bytes = 0;
        for (auto* b = m._firstBuffer; b != nullptr; b = b->_next) bytes += b->_used;
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttributesEncode);

std::string encodedAttributes() {
    std::unique_ptr<Attributes> a(makeAttributes());
    Message m(0);
    m.writeObject(Attributes::kObjectId, a.get());
    std::string out;
    for (auto* b = m._firstBuffer; b != nullptr; b = b->_next) out.append(b->_data, b->_used);
    return out.substr(9);  // behind the frame header
}

void BM_AttributesDecode(benchmark::State& state) {
    registerValueTranslators();
    std::string bytes = encodedAttributes();
    for (auto _ : state) {
        Message m(bytes.data(), bytes.size());
        Translatable* object = nullptr;
        if (m.readObject(Attributes::kObjectId, &object) != 0) state.SkipWithError("decode");
        delete object;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttributesDecode);

#ifdef HAVE_MSGPACK
void packMap(msgpack_packer* pk) {
    msgpack_pack_map(pk, 16);
    for (const Field& f : kFields) {
        size_t n = strlen(f.name);
        msgpack_pack_str(pk, n);
        msgpack_pack_str_body(pk, f.name, n);
        switch (f.kind) {
            case 0:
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

void BM_MsgpackMapEncode(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        msgpack_sbuffer sbuf;
        msgpack_sbuffer_init(&sbuf);
        msgpack_packer pk;
        msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
        packMap(&pk);
        benchmark::DoNotOptimize(sbuf.data);
        bytes = sbuf.size;
        msgpack_sbuffer_destroy(&sbuf);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgpackMapEncode);

void BM_MsgpackMapDecode(benchmark::State& state) {
    msgpack_sbuffer sbuf;
    msgpack_sbuffer_init(&sbuf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
    packMap(&pk);
    for (auto _ : state) {
        // The received bytes in a block of their own, as our decoder's message
        // holds them; msgpack's objects point into it.
        char* in = static_cast<char*>(malloc(sbuf.size));
        memcpy(in, sbuf.data, sbuf.size);
        msgpack_unpacked result;
        msgpack_unpacked_init(&result);
        size_t off = 0;
        if (msgpack_unpack_next(&result, in, sbuf.size, &off) != MSGPACK_UNPACK_SUCCESS) {
            state.SkipWithError("unpack");
        }
        benchmark::DoNotOptimize(result.data.via.map.size);
        msgpack_unpacked_destroy(&result);
        free(in);
    }
    msgpack_sbuffer_destroy(&sbuf);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgpackMapDecode);
#endif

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
            std::unique_ptr<DirName> name(DirName::createFromString(text, &error));
            benchmark::DoNotOptimize(name.get());
        }
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_DirNameParse);

bool parseAll(std::unique_ptr<DirName> (&names)[4]) {
    for (int i = 0; i < 4; i++) {
        names[i].reset(DirName::createFromString(kNames[i], nullptr));
        if (names[i] == nullptr) return false;
    }
    return true;
}

void BM_DirNamePrint(benchmark::State& state) {
    std::unique_ptr<DirName> names[4];
    if (!parseAll(names)) state.SkipWithError("parse");
    for (auto _ : state) {
        for (auto& name : names) free(name->toString(nullptr));
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_DirNamePrint);

void BM_DirNameHash(benchmark::State& state) {
    std::unique_ptr<DirName> names[4];
    if (!parseAll(names)) state.SkipWithError("parse");
    for (auto _ : state) {
        for (auto& name : names) benchmark::DoNotOptimize(name->hashValue());
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_DirNameHash);

}  // namespace
