// The text conversions of values (object/convert.cc) over arbitrary texts:
// int32, int64, floating-point, enumeration and boolean texts as rules, script
// arguments and peers send them. Plain decimal texts must give what strtoll
// gives, wrapped to the width; the boolean text only ever takes yes, true, 1.

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "object/any.h"

namespace {

// A text of an optional "-" and 1 to 18 digits, nothing else.
bool plainDecimal(const std::string& t) {
    size_t i = t.size() > 0 && t[0] == '-' ? 1 : 0;
    size_t digits = t.size() - i;
    if (digits == 0 || digits > 18) return false;
    for (; i < t.size(); i++)
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

Any textValue(const std::string& text, int mts) {
    Any v(text.c_str());
    v.setMtsType(mts);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, strnlen(text.c_str(), text.size()));

    int i32 = 0;
    bool ok32 = textValue(text, Any::kMtsInt32Text).convertToInt32(i32);
    long long i64 = 0;
    bool ok64 = textValue(text, Any::kMtsInt64Text).convertToInt64(i64);
    // The int64 reader takes every text the int32 reader takes.
    if (ok32 && !ok64) abort();
    if (plainDecimal(text)) {
        errno = 0;
        long long want = strtoll(text.c_str(), nullptr, 10);
        if (!ok32 || !ok64 || i64 != want) abort();
        if (static_cast<uint32_t>(i32) != static_cast<uint32_t>(static_cast<uint64_t>(want)))
            abort();
    }

    double d = 0;
    textValue(text, Any::kMtsDoubleText).convertToDouble(d);
    textValue(text, Any::kMtsDoubleText2).convertToDouble(d);
    int e = 0;
    textValue(text, Any::kMtsEnumText).convertToEnum(e);

    bool b = false;
    if (!textValue(text, Any::kMtsBoolText).convertToBool(b)) abort();
    bool want = strcasecmp(text.c_str(), "yes") == 0 || strcasecmp(text.c_str(), "true") == 0 ||
                text == "1";
    if (b != want) abort();

    // A text of another subtype is no number and no boolean.
    int none = 0;
    if (textValue(text, Any::kMtsString).convertToInt32(none)) abort();
    return 0;
}
