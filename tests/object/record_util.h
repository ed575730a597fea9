#pragma once

// Test helpers for records: a record's encoding as a list of fields that a
// test can drop or retype one at a time, and the encoded forms of the plain
// values that codec_util.h does not spell out.

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "tests/object/codec_util.h"

namespace testutil {

inline std::string boolValue(bool b) {
    return tag(1) + std::string(1, b ? '\1' : '\0');
}
inline std::string int64Value(long long v) {
    return tag(3) + be32(static_cast<uint32_t>(static_cast<unsigned long long>(v) >> 32)) +
           be32(static_cast<uint32_t>(v));
}
inline std::string floatValue(float f) {
    uint32_t bits;
    memcpy(&bits, &f, 4);
    return tag(4) + be32(bits);
}
inline std::string bytesValue(const std::string& b) {
    return tag(14) + be32(static_cast<uint32_t>(b.size())) + b;
}
inline std::string stringArray(const std::vector<std::string>& strings) {
    std::string out = tag(15) + be32(static_cast<uint32_t>(strings.size()));
    for (const std::string& s : strings) out += be32(static_cast<uint32_t>(s.size())) + s;
    return out;
}

// The fields of one encoded object, in the order they are written.
struct Fields {
    int id;
    std::vector<std::pair<int, std::string>> fields;

    std::string encoded() const { return build(-1, nullptr); }
    std::string without(int number) const { return build(number, nullptr); }
    // The field `number` holding `value` instead.
    std::string with(int number, const std::string& value) const { return build(number, &value); }

  private:
    std::string build(int number, const std::string* value) const {
        std::string body;
        for (const auto& [n, v] : fields) {
            if (n != number) {
                body += field(n, v);
            } else if (value != nullptr) {
                body += field(n, *value);
            }
        }
        return object(id, body);
    }
};

// What the text form shows for a time member of `seconds`.
inline std::string timeText(int seconds) {
    char when[128];
    time_t t = seconds;
    struct tm local;
    if (localtime_r(&t, &local) == nullptr || strftime(when, sizeof when, "%x %X", &local) == 0)
        when[0] = 0;
    return std::to_string(seconds) + " /* " + when + " */";
}

}  // namespace testutil
