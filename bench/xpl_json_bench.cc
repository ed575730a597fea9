// JSON texts to values: Parser::parseJSON beside RapidJSON's DOM (default
// flags) and nlohmann::json on the same generated text of 10 MiB (an array of
// records with nested objects and arrays, integers, decimals with and without
// exponents, strings with every escape, \u ones with surrogate pairs among
// them), and a floor that only scans the bytes for the structural characters.
//
// Before the timed loop each library's result is walked once and the three
// must agree on every count (values, members, objects, arrays, strings and
// their decoded bytes, booleans, nulls), on the sum of the integers and, within
// rounding, on the sum of the decimals; the floor's counts of "{" and "[" must
// match the objects and arrays walked. Inside the loop the sides run in turn,
// each checks that its parse succeeded and releases its tree inside its time.
//
// Counters: ours_MBps, rapidjson_MBps, nlohmann_MBps, floor_MBps, and
// ours_vs_rapidjson, ours_vs_nlohmann: our time over the peer's (below 1: ours
// is faster).
//
// The same document goes back to text in BM_XplJsonStringifyVsRapidJSON
// (below): JSON.stringify beside RapidJSON's Writer.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/xpl_bench.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/nodepool.h"
#include "object/translatable.h"
#include "xpl/parser.h"
#include "xpl/varset.h"

#if defined(HAVE_RAPIDJSON) && defined(HAVE_NLOHMANN_JSON)
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <nlohmann/json.hpp>

namespace {

// One record; no string holds "{" or "[", so the floor's counts are exact.
void appendRecord(std::string& out, long n) {
    const std::string k = std::to_string(n);
    out += "{\"id\": " + k + ", \"name\": \"host-" + k +
           " \\\"quoted\\\" back\\\\slash \\/path\\ttab\\r\\n\", ";
    out += "\"active\": ";
    out += (n % 3 == 0) ? "true" : "false";
    out += ", \"score\": -" + k + ".375, \"load\": 0." + std::to_string(n % 1000) + "5, ";
    out += "\"rate\": " + std::to_string(n % 97) + ".5e-3, \"peak\": 2.5E+" +
           std::to_string(n % 7) + ", ";
    out += "\"tags\": [\"alpha\", \"b\\u00e9ta\", \"\\u20ac " + k +
           "\", \"smile \\ud83d\\ude00\", " + std::to_string(n % 100) + ", null], ";
    out += "\"pos\": {\"x\": 1.25, \"y\": -3.5, \"z\": [1, 2, [3, 4, {\"deep\": \"v\\b\\f\"}]]}, ";
    out += "\"history\": [{\"t\": " + std::to_string(1700000000L + n) +
           ", \"v\": 0.5}, {\"t\": " + std::to_string(1700000600L + n) + ", \"v\": -" +
           std::to_string(n % 50) + ".125}], ";
    out += "\"note\": null, \"owner\": {\"uid\": " + std::to_string(n % 65536) +
           ", \"group\": \"ops\", \"empty\": {}, \"none\": []}}";
}

std::string generatedJson(size_t bytes) {
    std::string out;
    out.reserve(bytes + 4096);
    out += "[\n";
    for (long n = 0; out.size() < bytes; n++) {
        if (n > 0) out += ",\n";
        appendRecord(out, n);
    }
    out += "\n]\n";
    return out;
}

// What a walk of one result found.
struct Tally {
    long values = 0, members = 0, objects = 0, arrays = 0, strings = 0, stringBytes = 0;
    long bools = 0, nulls = 0, ints = 0, doubles = 0;
    long long intSum = 0;
    double doubleSum = 0;

    bool sameAs(const Tally& o) const {
        return values == o.values && members == o.members && objects == o.objects &&
               arrays == o.arrays && strings == o.strings && stringBytes == o.stringBytes &&
               bools == o.bools && nulls == o.nulls && ints == o.ints && doubles == o.doubles &&
               intSum == o.intSum &&
               std::fabs(doubleSum - o.doubleSum) <= 1e-9 * std::fabs(doubleSum) + 1e-9;
    }
    std::string text() const {
        return "values " + std::to_string(values) + ", members " + std::to_string(members) +
               ", objects " + std::to_string(objects) + ", arrays " + std::to_string(arrays) +
               ", strings " + std::to_string(strings) + " (" + std::to_string(stringBytes) +
               " bytes), ints " + std::to_string(ints) + " (sum " + std::to_string(intSum) +
               "), doubles " + std::to_string(doubles) + " (sum " + std::to_string(doubleSum) + ")";
    }
};

// Ours: a value is a number, a text, a boolean, null, or a reference to an
// Attributes (object) or an AnyArray.
bool walkOurs(const Any* v, Tally& t) {
    t.values++;
    switch (v->getType()) {
        case Any::kNull:
            t.nulls++;
            return true;
        case Any::kBool:
            t.bools++;
            return true;
        case Any::kInt32:
            t.ints++;
            t.intSum += v->getInt32();
            return true;
        case Any::kInt64:
            t.ints++;
            t.intSum += v->getInt64();
            return true;
        case Any::kFloat:
            t.doubles++;
            t.doubleSum += v->getFloat();
            return true;
        case Any::kDouble:
            t.doubles++;
            t.doubleSum += v->getDouble();
            return true;
        case Any::kString:
            t.strings++;
            t.stringBytes += static_cast<long>(strlen(v->getString()));
            return true;
        case Any::kReference:
            break;
        default:
            return false;
    }
    Translatable* object = v->getRef() != nullptr ? v->getRef()->get() : nullptr;
    if (auto* a = dynamic_cast<Attributes*>(object)) {
        t.objects++;
        for (const Attributes::AttrList* m = a->first(); m != nullptr; m = m->_next) {
            t.members++;
            const Any* value = m->getValue();
            if (value == nullptr || !walkOurs(value, t)) return false;
        }
        return true;
    }
    if (auto* a = dynamic_cast<AnyArray*>(object)) {
        t.arrays++;
        for (int i = 0; i < a->size(); i++) {
            const Any* value = a->get(i);
            if (value == nullptr || !walkOurs(value, t)) return false;
        }
        return true;
    }
    return false;
}

void walkRapid(const rapidjson::Value& v, Tally& t) {
    t.values++;
    if (v.IsObject()) {
        t.objects++;
        for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
            t.members++;
            walkRapid(m->value, t);
        }
    } else if (v.IsArray()) {
        t.arrays++;
        for (const auto& e : v.GetArray()) walkRapid(e, t);
    } else if (v.IsString()) {
        t.strings++;
        t.stringBytes += static_cast<long>(v.GetStringLength());
    } else if (v.IsBool()) {
        t.bools++;
    } else if (v.IsNull()) {
        t.nulls++;
    } else if (v.IsInt64()) {
        t.ints++;
        t.intSum += v.GetInt64();
    } else if (v.IsDouble()) {
        t.doubles++;
        t.doubleSum += v.GetDouble();
    }
}

void walkNlohmann(const nlohmann::json& v, Tally& t) {
    t.values++;
    if (v.is_object()) {
        t.objects++;
        for (const auto& m : v.items()) {
            t.members++;
            walkNlohmann(m.value(), t);
        }
    } else if (v.is_array()) {
        t.arrays++;
        for (const auto& e : v) walkNlohmann(e, t);
    } else if (v.is_string()) {
        t.strings++;
        t.stringBytes += static_cast<long>(v.get_ref<const std::string&>().size());
    } else if (v.is_boolean()) {
        t.bools++;
    } else if (v.is_null()) {
        t.nulls++;
    } else if (v.is_number_integer()) {
        t.ints++;
        t.intSum += v.get<long long>();
    } else if (v.is_number_float()) {
        t.doubles++;
        t.doubleSum += v.get<double>();
    }
}

Any* oursParse(const std::string& text) {
    Parser parser("json", text.c_str(), nullptr, 1, 0, false);
    return parser.parseJSON();
}

// The floor: one pass over the bytes counting "{" and "[".
void scanStructure(const std::string& text, long* objects, long* arrays) {
    long o = 0, a = 0;
    for (char c : text) {
        o += c == '{';
        a += c == '[';
    }
    *objects = o;
    *arrays = a;
}

void BM_XplJsonVsPeers(benchmark::State& state) {
    const std::string text = generatedJson(10u << 20);

    Tally ours, rapid, nl;
    {
        std::unique_ptr<Any> value(oursParse(text));
        if (value == nullptr || !walkOurs(value.get(), ours)) {
            state.SkipWithError("ours did not parse the text to values");
            return;
        }
        rapidjson::Document d;
        d.Parse(text.c_str(), text.size());
        if (d.HasParseError()) {
            state.SkipWithError("RapidJSON did not parse the text");
            return;
        }
        walkRapid(d, rapid);
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded()) {
            state.SkipWithError("nlohmann::json did not parse the text");
            return;
        }
        walkNlohmann(j, nl);
    }
    long floorObjects = 0, floorArrays = 0;
    scanStructure(text, &floorObjects, &floorArrays);
    if (!ours.sameAs(rapid) || !ours.sameAs(nl) || floorObjects != ours.objects ||
        floorArrays != ours.arrays) {
        state.SkipWithError(("the results differ: ours " + ours.text() + "; RapidJSON " +
                             rapid.text() + "; nlohmann " + nl.text())
                                .c_str());
        return;
    }

    xplbench::Sides<4> sides({"ours", "rapidjson", "nlohmann", "floor"});
    for (auto _ : state) {
        bool ok = sides.iteration(
            [&] {
                std::unique_ptr<Any> value(oursParse(text));
                benchmark::DoNotOptimize(value.get());
                return value != nullptr && value->getType() == Any::kReference;
            },
            [&] {
                rapidjson::Document d;
                d.Parse(text.c_str(), text.size());
                benchmark::DoNotOptimize(&d);
                return !d.HasParseError() && d.IsArray();
            },
            [&] {
                nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
                benchmark::DoNotOptimize(&j);
                return !j.is_discarded() && j.is_array();
            },
            [&] {
                long o = 0, a = 0;
                scanStructure(text, &o, &a);
                benchmark::DoNotOptimize(o);
                return o == ours.objects && a == ours.arrays;
            });
        if (!ok) {
            state.SkipWithError(sides.failed().c_str());
            break;
        }
    }
    double mb = static_cast<double>(text.size()) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["ours_MBps"] = mb / sides.seconds(0);
    state.counters["rapidjson_MBps"] = mb / sides.seconds(1);
    state.counters["nlohmann_MBps"] = mb / sides.seconds(2);
    state.counters["floor_MBps"] = mb / sides.seconds(3);
    state.counters["ours_vs_rapidjson"] = sides.seconds(0) / sides.seconds(1);
    state.counters["ours_vs_nlohmann"] = sides.seconds(0) / sides.seconds(2);
    state.counters["values"] = static_cast<double>(ours.values);
    state.SetLabel("generated 10 MiB");
}

BENCHMARK(BM_XplJsonVsPeers)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- stringify

// `JSON.stringify(v)` as a script writes it: one expression, parsed once and
// run over a root variable set in which `v` refers to the parsed value. The
// result is a new string value owned by the caller (null on failure).
class OursStringify {
  public:
    explicit OursStringify(const Any& value)
        : _root(Parser::buildRootVarSet()),
          _parser("stringify", "JSON.stringify(v)", nullptr, 1, 0, false) {
        auto* set = dynamic_cast<VarSet*>(_root->get());
        _ready = set != nullptr && value.getType() == Any::kReference &&
                 value.getRef() != nullptr && set->define("v", new Any(value.getRef()->get())) &&
                 _parser.parse();
    }

    Any* run() {
        Any* result = nullptr;
        if (!_ready || !_parser.executeExpression(nullptr, _root.get(), &result)) {
            delete result;
            return nullptr;
        }
        return result;
    }

  private:
    std::unique_ptr<ObjRef> _root;
    Parser _parser;
    bool _ready = false;
};

// The text of a string value, or null.
const char* textOf(const Any* value) {
    if (value == nullptr || value->isEncoded() || value->getType() != Any::kString) return nullptr;
    return value->getString();
}

std::string rapidWrite(const rapidjson::Document& d) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Whether two documents hold the same values: objects with the same members
// in any order, arrays element by element, strings byte for byte, integers
// exactly, decimals within `tolerance`. *where names the first difference.
bool sameValues(const rapidjson::Value& a, const rapidjson::Value& b, double tolerance,
                std::string* where) {
    if (a.IsObject() && b.IsObject()) {
        if (a.MemberCount() != b.MemberCount()) {
            *where = "member count";
            return false;
        }
        for (auto m = a.MemberBegin(); m != a.MemberEnd(); ++m) {
            auto other = b.FindMember(m->name);
            if (other == b.MemberEnd()) {
                *where = std::string("member ") + m->name.GetString();
                return false;
            }
            if (!sameValues(m->value, other->value, tolerance, where)) {
                *where = std::string(m->name.GetString()) + "." + *where;
                return false;
            }
        }
        return true;
    }
    if (a.IsArray() && b.IsArray()) {
        if (a.Size() != b.Size()) {
            *where = "array size";
            return false;
        }
        for (rapidjson::SizeType i = 0; i < a.Size(); i++) {
            if (!sameValues(a[i], b[i], tolerance, where)) {
                *where = "[" + std::to_string(i) + "]." + *where;
                return false;
            }
        }
        return true;
    }
    bool same;
    if (a.IsString() && b.IsString()) {
        same = a.GetStringLength() == b.GetStringLength() &&
               memcmp(a.GetString(), b.GetString(), a.GetStringLength()) == 0;
    } else if (a.IsInt64() && b.IsInt64()) {
        same = a.GetInt64() == b.GetInt64();
    } else if (a.IsDouble() && b.IsDouble()) {
        same = std::fabs(a.GetDouble() - b.GetDouble()) <= tolerance;
    } else {
        same = a.GetType() == b.GetType() && (a.IsNull() || a.IsBool()) &&
               (a.IsNull() || a.GetBool() == b.GetBool());
    }
    if (!same) *where = "a value";
    return same;
}

// Whether a JSON text, read back by RapidJSON, holds the values of `source`;
// *error says why not.
bool readsBackAs(const std::string& text, const rapidjson::Document& source, double tolerance,
                 std::string* error) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    if (d.HasParseError()) {
        *error = "is not JSON (at byte " + std::to_string(d.GetErrorOffset()) + ")";
        return false;
    }
    std::string where;
    if (!sameValues(source, d, tolerance, &where)) {
        *error = "differs from the document at " + where;
        return false;
    }
    return true;
}

// A value to JSON text: ours (JSON.stringify over the value that
// Parser::parseJSON made of the generated 10 MiB text) beside RapidJSON's
// Writer over its DOM of the same text, and a floor that copies as many bytes
// as our output holds into a buffer made before the loop.
//
// Before the loop each side's output is read back by RapidJSON and must hold
// the document's values (members in any order; our decimals within the six
// places of their text forms, RapidJSON's exactly). Our text keeps the layout
// of the values' text forms (spaces around ":" and after ",", members in the
// order the value holds them), so the two outputs differ in length but not in
// content. Inside the loop each side's output must have the length it had
// then; our string is freed and RapidJSON's buffer released inside their time.
//
// Counters: ours_MBps, rapidjson_MBps, floor_MBps (megabytes of the source
// text per second, the same figure for all sides), ours_bytes and
// rapidjson_bytes (output sizes), ours_vs_rapidjson: our time over
// RapidJSON's (below 1: ours is faster).
void BM_XplJsonStringifyVsRapidJSON(benchmark::State& state) {
    const std::string text = generatedJson(10u << 20);
    std::unique_ptr<Any> value(oursParse(text));
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    if (value == nullptr || d.HasParseError()) {
        state.SkipWithError("the generated text did not parse");
        return;
    }
    OursStringify ours(*value);
    std::string oursText, rapidText;
    {
        std::unique_ptr<Any> result(ours.run());
        const char* t = textOf(result.get());
        if (t == nullptr) {
            state.SkipWithError("JSON.stringify gave no string");
            return;
        }
        oursText = t;
    }
    rapidText = rapidWrite(d);
    // Our decimals are the values' text forms, six places after the point.
    std::string error;
    if (!readsBackAs(oursText, d, 5e-7, &error)) {
        state.SkipWithError(("our JSON.stringify output " + error).c_str());
        return;
    }
    if (!readsBackAs(rapidText, d, 0, &error)) {
        state.SkipWithError(("RapidJSON's output " + error).c_str());
        return;
    }

    const size_t oursSize = oursText.size(), rapidSize = rapidText.size();
    std::string copy(oursSize, '\0');
    xplbench::Sides<3> sides({"ours", "rapidjson", "floor"});
    for (auto _ : state) {
        bool ok = sides.iteration(
            [&] {
                std::unique_ptr<Any> result(ours.run());
                const char* t = textOf(result.get());
                // strlen reads the whole text; the check uses what it found.
                return t != nullptr && strlen(t) == oursSize && t[0] == oursText[0];
            },
            [&] {
                rapidjson::StringBuffer buffer;
                rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
                d.Accept(writer);
                return buffer.GetSize() == rapidSize &&
                       buffer.GetString()[rapidSize - 1] == rapidText.back();
            },
            [&] {
                memcpy(copy.data(), oursText.data(), oursSize);
                benchmark::DoNotOptimize(copy.data());
                benchmark::ClobberMemory();
                return copy.back() == oursText.back();
            });
        if (!ok) {
            state.SkipWithError(sides.failed().c_str());
            break;
        }
    }
    double mb = static_cast<double>(text.size()) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["ours_MBps"] = mb / sides.seconds(0);
    state.counters["rapidjson_MBps"] = mb / sides.seconds(1);
    state.counters["floor_MBps"] = mb / sides.seconds(2);
    state.counters["ours_vs_rapidjson"] = sides.seconds(0) / sides.seconds(1);
    state.counters["ours_bytes"] = static_cast<double>(oursSize);
    state.counters["rapidjson_bytes"] = static_cast<double>(rapidSize);
    state.SetLabel("generated 10 MiB");
}

BENCHMARK(BM_XplJsonStringifyVsRapidJSON)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- kept parts

// A host that keeps a small part of each of many messages: 1000 texts of
// about 7 KB parsed, the two-member "config" object of each kept, the rest
// released. Counters (after the 1000, before the kept parts go): slabs (node
// pool slabs in use), rss_KiB and maps (lines of /proc/self/maps) over the
// figures before the first parse.
long mapsLines() {
    FILE* f = fopen("/proc/self/maps", "r");
    if (f == nullptr) return -1;
    long lines = 0;
    for (int c; (c = fgetc(f)) != EOF;) lines += c == '\n';
    fclose(f);
    return lines;
}

long rssKiB() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long size = 0, resident = 0;
    if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_XplJsonKeptParts(benchmark::State& state) {
    constexpr int kMessages = 1000;
    std::string data = generatedJson(6500);
    data.pop_back();  // the newline after the array
    double slabs = 0, rss = 0, maps = 0;
    for (auto _ : state) {
        const long slabs0 = nodepool::slabsInUse(), rss0 = rssKiB(), maps0 = mapsLines();
        std::vector<std::unique_ptr<ObjRef>> kept;
        kept.reserve(kMessages);
        for (int i = 0; i < kMessages; i++) {
            std::string text = "{\"id\":" + std::to_string(i) +
                               ",\"config\":{\"mode\":\"watch\",\"interval\":" +
                               std::to_string(30 + i % 7) + "},\"data\":" + data + "}";
            std::unique_ptr<Any> value(oursParse(text));
            Any* config = nullptr;
            if (value != nullptr && value->getType() == Any::kReference)
                if (auto* top = dynamic_cast<Attributes*>(value->getRef()->get()))
                    config = top->getAttribute("config");
            if (config == nullptr || config->getType() != Any::kReference) {
                state.SkipWithError("a message did not parse to an object with a config");
                return;
            }
            kept.push_back(std::make_unique<ObjRef>(config->getRef()->get()));
        }
        slabs = static_cast<double>(nodepool::slabsInUse() - slabs0);
        rss = static_cast<double>(rssKiB() - rss0);
        maps = static_cast<double>(mapsLines() - maps0);
        benchmark::DoNotOptimize(kept.data());
    }
    state.counters["slabs"] = slabs;
    state.counters["rss_KiB"] = rss;
    state.counters["maps"] = maps;
}
BENCHMARK(BM_XplJsonKeptParts)->Unit(benchmark::kMillisecond)->Iterations(1);

// The memory of one parse of the 10 MiB text: counters peak_KiB (resident
// with the tree built, the parser's copy of the text gone) and kept_KiB (once
// the tree is released), over the figure before the parse.
void BM_XplJsonBigParseMemory(benchmark::State& state) {
    const std::string text = generatedJson(10u << 20);
    double peak = 0, kept = 0;
    for (auto _ : state) {
        const long rss0 = rssKiB();
        std::unique_ptr<Any> value(oursParse(text));
        if (value == nullptr) {
            state.SkipWithError("ours did not parse the text");
            return;
        }
        peak = static_cast<double>(rssKiB() - rss0);
        value.reset();
        kept = static_cast<double>(rssKiB() - rss0);
    }
    state.counters["peak_KiB"] = peak;
    state.counters["kept_KiB"] = kept;
}
BENCHMARK(BM_XplJsonBigParseMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

#endif
