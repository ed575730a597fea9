// Reads arbitrary bytes as a date text and as a script's strftime format.
// Input: one byte of flags, then the text up to the first NUL. Flag bit 0
// chooses the date parser or the "format" member. A date text gives a date
// (status 0) or status 24 and none; a format gives a text of at most 255
// characters or a status (24 unchecked conversion, 3 too long) and no text.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "object/any.h"
#include "runtime/log.h"
#include "xpl/date.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

Date* dateOf(const Any* value) {
    if (value == nullptr || value->getType() != Any::kReference || value->getRef() == nullptr)
        return nullptr;
    return dynamic_cast<Date*>(value->getRef()->get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    _debug_xpl = 3;
    static bool zoned = [] {
        setenv("TZ", "UTC", 1);
        return true;
    }();
    (void)zoned;
    std::string text(reinterpret_cast<const char*>(data + 1),
                     strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
    DatePrototype prototype;
    Any* raw = nullptr;
    if ((data[0] & 1) == 0) {
        int status = DatePrototype::complexParse(nullptr, text.c_str(), &raw);
        std::unique_ptr<Any> value(raw);
        check(status == 0 || status == 24);
        check((status == 0) == (value != nullptr));
        if (status != 0) return 0;
        Date* date = dateOf(value.get());
        check(date != nullptr && date->milliseconds >= 0 && date->milliseconds <= 999);
        char* json = date->toJSON(nullptr);
        char* shown = date->toString(nullptr);
        check(json != nullptr && shown != nullptr);
        free(json);
        free(shown);
        return 0;
    }
    Date date;
    date.setTime(static_cast<long long>(data[0]) * 86400000LL * 365);
    Any format(text.c_str());
    Any* args[] = {&format, nullptr};
    int status = prototype.callMemberFn(nullptr, &raw, &date, "format", args);
    std::unique_ptr<Any> value(raw);
    check(status == 0 || status == 24 || status == 3);
    check((status == 0) == (value != nullptr));
    if (status == 0) {
        check(value->getType() == Any::kString && value->getString() != nullptr);
        check(strlen(value->getString()) <= 255);
    }
    return 0;
}
