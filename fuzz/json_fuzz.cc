// Parses arbitrary bytes as JSON and walks the value. Input: the text up to the
// first NUL. A parse gives a reference to an array or an attribute map, whose
// elements are nulls, booleans, 64-bit or 32-bit integers, floating numbers,
// strings of subtype 1 and references to nested containers, no deeper than
// the nesting limit; or it gives nothing and records a SyntaxError 105.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "runtime/log.h"
#include "xpl/error.h"
#include "xpl/parser.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void walk(const Any* value, int depth);

void walkContainer(const Any* value, int depth) {
    check(depth <= Parser::kMaxNesting);
    check(!value->isEncoded() && value->getRef() != nullptr);
    Translatable* object = value->getRef()->get();
    check(object != nullptr && object->useCount() == 1);
    if (object->getObjectID() == AnyArray::kObjectId) {
        auto* array = static_cast<AnyArray*>(object);
        for (int i = 0; i < array->size(); i++) walk(array->get(i), depth);
    } else {
        check(object->getObjectID() == Attributes::kObjectId);
        auto* map = static_cast<Attributes*>(object);
        int count = 0;
        for (Attributes::AttrList* a = map->first(); a != nullptr; a = a->_next) {
            check(a->_name != nullptr && a->_hint == 0);
            // Names are unique: a repeated one replaced its earlier value.
            check(map->getAttribute(a->_name) == a->getValue());
            walk(a->getValue(), depth);
            count++;
        }
        check(count == map->size());
    }
}

void walk(const Any* value, int depth) {
    if (value == nullptr) return;  // an empty slot, or a member without value
    switch (value->getType()) {
        case Any::kNull:
        case Any::kBool:
        case Any::kInt32:
        case Any::kInt64:
        case Any::kFloat:
        case Any::kDouble:
            break;
        case Any::kString:
            check(value->getMtsType() == Any::kMtsString && value->getString() != nullptr);
            break;
        case Any::kReference:
            walkContainer(value, depth + 1);
            break;
        default:
            check(false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    _debug_xpl = 3;
    std::string text(reinterpret_cast<const char*>(data),
                     strnlen(reinterpret_cast<const char*>(data), size));
    Parser parser("json", text.c_str(), nullptr, 1, 1, false);
    std::unique_ptr<Any> value(parser.parseJSON());
    if (value != nullptr) {
        check(parser._error == nullptr && value->getType() == Any::kReference);
        walkContainer(value.get(), 1);
    } else {
        check(parser._error != nullptr && parser._error->getCode() == 105 &&
              parser._error->getType() == Error::SyntaxError);
    }
    return 0;
}
