// Parses arbitrary bytes as JSON and walks the value. Input: the text up to the
// first NUL. A parse gives a reference to an array or an attribute map, whose
// elements are nulls, booleans, 64-bit or 32-bit integers, floating numbers,
// strings of subtype 1 and references to nested containers, no deeper than
// the nesting limit; or it gives nothing and records a SyntaxError 105.
// Plain texts are read straight from their bytes, the others by the tokens:
// the same text read by the tokens alone must give the same values, or the
// same error at the same place. A container kept from a released parse keeps
// its values.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "runtime/log.h"
#include "xpl/error.h"
#include "xpl/location.h"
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

// The value with every number and text exact, for comparing two parses.
void exact(const Any* value, std::string& out) {
    if (value == nullptr) {
        out += '_';
        return;
    }
    out += std::to_string(value->getType()) + "/" + std::to_string(value->getMtsType()) + ":";
    switch (value->getType()) {
        case Any::kBool:
            out += value->getBool() ? 't' : 'f';
            break;
        case Any::kInt32:
            out += std::to_string(value->getInt32());
            break;
        case Any::kInt64:
            out += std::to_string(value->getInt64());
            break;
        case Any::kFloat:
        case Any::kDouble: {
            double d = value->getType() == Any::kFloat ? value->getFloat() : value->getDouble();
            uint64_t bits;
            memcpy(&bits, &d, sizeof bits);
            out += std::to_string(bits);
            break;
        }
        case Any::kString:
            out += std::to_string(strlen(value->getString())) + "'" + value->getString();
            break;
        case Any::kReference: {
            Translatable* object = value->getRef()->get();
            if (object->getObjectID() == AnyArray::kObjectId) {
                auto* array = static_cast<AnyArray*>(object);
                out += '[';
                for (int i = 0; i < array->size(); i++) {
                    exact(array->get(i), out);
                    out += ',';
                }
                out += ']';
            } else {
                out += '{';
                for (auto* a = static_cast<Attributes*>(object)->first(); a != nullptr;
                     a = a->_next) {
                    out += std::to_string(strlen(a->_name)) + "'" + a->_name + ":";
                    exact(a->getValue(), out);
                    out += ',';
                }
                out += '}';
            }
            break;
        }
        default:
            break;
    }
}

// The first container inside the value's container, or null.
Translatable* firstInner(const Any* value) {
    Translatable* object = value->getRef()->get();
    if (object->getObjectID() == AnyArray::kObjectId) {
        auto* array = static_cast<AnyArray*>(object);
        for (int i = 0; i < array->size(); i++) {
            const Any* e = array->get(i);
            if (e != nullptr && e->getType() == Any::kReference) return e->getRef()->get();
        }
        return nullptr;
    }
    for (auto* a = static_cast<Attributes*>(object)->first(); a != nullptr; a = a->_next) {
        const Any* e = a->getValue();
        if (e != nullptr && e->getType() == Any::kReference) return e->getRef()->get();
    }
    return nullptr;
}

std::string outcome(Parser& parser, const Any* value) {
    std::string out;
    if (value != nullptr) {
        exact(value, out);
    } else {
        const Location* at = parser._error->getTraceback()[0];
        out = std::string(parser._error->getMessage()) + "@" + std::to_string(at->getLine()) +
              ":" + std::to_string(at->getColumn());
    }
    return out;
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
    Parser tokens("json", text.c_str(), nullptr, 1, 1, false);
    // A parse whose states are traced takes the token reader.
    tokens._traceLevel = 2;
    std::unique_ptr<Any> again(tokens.parseJSON());
    check(outcome(parser, value.get()) == outcome(tokens, again.get()));
    // A part kept from a released tree stays whole: trees share their storage.
    if (value != nullptr) {
        if (Translatable* inner = firstInner(value.get())) {
            Any kept(inner);
            std::string before;
            exact(&kept, before);
            value.reset();
            std::string after;
            exact(&kept, after);
            check(before == after);
        }
    }
    return 0;
}
