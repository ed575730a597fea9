// Parses arbitrary bytes as JSON and writes the value back with
// JSON.stringify's writer. Input: the text up to the first NUL. Whatever
// parses must give a JSON text without a raw control character that parses
// again, and after one pass through the writer the text is stable: writing,
// parsing and writing twice more (members flip order on every parse) gives the
// same text.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "object/any.h"
#include "runtime/log.h"
#include "xpl/jsonobject.h"
#include "xpl/parser.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

std::unique_ptr<Any> parse(const std::string& text) {
    Parser parser("json", text.c_str(), nullptr, 1, 1, false);
    return std::unique_ptr<Any>(parser.parseJSON());
}

// The writer's text of a parsed value, checked to be one line of escaped text
// that parses again into `next`.
std::string write(Any* value, std::unique_ptr<Any>* next) {
    char* raw = jsonText(nullptr, value);
    check(raw != nullptr);
    std::string text(raw);
    free(raw);
    for (unsigned char c : text) check(c >= 0x20);
    *next = parse(text);
    check(*next != nullptr);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    _debug_xpl = 3;
    std::string text(reinterpret_cast<const char*>(data),
                     strnlen(reinterpret_cast<const char*>(data), size));
    std::unique_ptr<Any> value = parse(text);
    if (value == nullptr) return 0;
    std::unique_ptr<Any> v2, v3, v4, v5;
    write(value.get(), &v2);
    std::string s2 = write(v2.get(), &v3);
    write(v3.get(), &v4);
    std::string s4 = write(v4.get(), &v5);
    check(s2 == s4);
    return 0;
}
