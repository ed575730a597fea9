#include "object/anyarray.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "object/any.h"
#include "object/mesg.h"
#include "object/nesting.h"
#include "object/nodepool.h"
#include "runtime/log.h"

namespace {
constexpr int kNotImplemented = 21;
constexpr int kIllegalArgument = 24;
}  // namespace

AnyArray* AnyArray::newPooled(int count) {
    auto* array = new (nodepool::allocate(sizeof(AnyArray))) AnyArray(SlotAllocator(true));
    array->_pooled = true;
    try {
        array->reserve(count);
    } catch (...) {
        delete array;  // its block back, or its slab stays counted
        throw;
    }
    return array;
}

// Out of line, so that the compiler pairs the class's own allocation and
// release functions rather than what they call.
void* AnyArray::operator new(size_t bytes) {
    return ::operator new(bytes);
}

void AnyArray::operator delete(void* block) {
    ::operator delete(block);
}

void AnyArray::operator delete(AnyArray* array, std::destroying_delete_t) {
    bool pooled = array->_pooled;
    array->~AnyArray();
    if (pooled) {
        nodepool::release(array, sizeof(AnyArray));
    } else {
        ::operator delete(array);
    }
}

Any** AnyArray::SlotAllocator::allocate(size_t n) {
    if (pooled && n * sizeof(Any*) <= nodepool::kMaxBlock)
        return static_cast<Any**>(nodepool::allocate(n * sizeof(Any*)));
    return std::allocator<Any*>().allocate(n);
}

void AnyArray::SlotAllocator::deallocate(Any** p, size_t n) {
    if (pooled && n * sizeof(Any*) <= nodepool::kMaxBlock) {
        nodepool::release(p, n * sizeof(Any*));
    } else {
        std::allocator<Any*>().deallocate(p, n);
    }
}

AnyArray::AnyArray(const AnyArray& other) : Translatable() {
    _elements.reserve(other._elements.size());
    for (const Any* e : other._elements) _elements.push_back(e == nullptr ? nullptr : new Any(*e));
}

AnyArray::~AnyArray() {
    clear();
}

void AnyArray::append(Any* value) {
    _elements.push_back(value);
}

void AnyArray::reserve(int count) {
    if (count > 0) _elements.reserve(static_cast<size_t>(count));
}

void AnyArray::clear() {
    // The values of a large parsed array lie far apart: asking for a few
    // ahead lets the reads of their memory overlap.
    Any** e = _elements.data();
    size_t n = _elements.size();
    for (size_t i = 0; i < n; i++) {
        if (i + 4 < n) __builtin_prefetch(e[i + 4]);
        delete e[i];
    }
    _elements.clear();
}

Any* AnyArray::get(int index) const {
    if (index < 0 || index >= size()) return nullptr;
    return _elements[static_cast<size_t>(index)];
}

bool AnyArray::set(int index, Any* value) {
    if (index < 0 || index >= size()) return false;
    Any*& slot = _elements[static_cast<size_t>(index)];
    if (slot == value) return true;
    delete slot;
    slot = value;
    return true;
}

bool AnyArray::operator==(const AnyArray& other) const {
    // No shortcut for an array compared with itself: its slots may hold values
    // equal to nothing (NaN, encoded objects).
    if (size() != other.size()) return false;
    NestingGuard guard(this);
    if (guard.tooDeep()) return false;
    for (size_t i = 0; i < _elements.size(); i++) {
        const Any* a = _elements[i];
        const Any* b = other._elements[i];
        if (a == nullptr || b == nullptr) {
            if (a != b) return false;
        } else if (!(*a == *b)) {
            return false;
        }
    }
    return true;
}

int AnyArray::isEqual(const Principal*, bool* equal, const Translatable* other) const {
    const AnyArray* o = dynamic_cast<const AnyArray*>(other);
    if (o == nullptr) return kNotImplemented;
    *equal = *this == *o;
    return 0;
}

char* AnyArray::toString(Parser* parser) {
    NestingGuard guard(this);
    if (guard.tooDeep()) return strdup("[ ... ]");
    // One pass to collect the element texts, one copy into the result.
    std::string out = "[ ";
    bool first = true;
    for (Any* e : _elements) {
        if (!first) out += ", ";
        first = false;
        char* text = e == nullptr ? nullptr : e->toString(parser);
        out += text == nullptr ? "null" : text;
        free(text);
    }
    out += " ]";
    return strdup(out.c_str());
}

char* AnyArray::toJSON(Parser* parser) {
    return toString(parser);
}

int AnyArray::getArrayElement(Parser*, Any** result, const Any* index) const {
    int i;
    if (index == nullptr || index->isEncoded()) {
        *result = nullptr;
        return kIllegalArgument;
    }
    if (index->getType() == Any::kInt32) {
        i = index->getInt32();
    } else if (index->getType() == Any::kInt64) {
        // Read as the signed 32-bit number in its low half.
        i = static_cast<int>(static_cast<unsigned>(index->getInt64() & 0xFFFFFFFF));
    } else {
        *result = nullptr;
        return kIllegalArgument;
    }
    const Any* e = get(i);
    if (e == nullptr) {
        Any* undefined = new Any();
        undefined->setType(Any::kUndefined);
        *result = undefined;
    } else {
        *result = e->createReference();
    }
    return 0;
}

int AnyArray::setArrayElement(Parser*, const Any* index, Any* value) {
    if (index == nullptr || index->isEncoded() || index->getType() != Any::kInt32) {
        return kIllegalArgument;
    }
    // The array never grows through an index; outside it the value stays with
    // the caller.
    if (!set(index->getInt32(), value)) return kIllegalArgument;
    return 0;
}

int AnyArray::getField(Parser* parser, Any** result, const char* name) const {
    if (name != nullptr && strcmp(name, "length") == 0) {
        *result = new Any(size());
        return 0;
    }
    return Translatable::getField(parser, result, name);
}

int AnyArrayXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const AnyArray* a = static_cast<const AnyArray*>(*object);
        int count = a->size();
        if (count > AnyArray::kMaxEncodedCount) {
            // Field numbers stop at 255. The count goes out as it is, so the
            // receiver rejects the array instead of taking a shortened one.
            log(0, "Error: array of %d elements cannot be encoded whole (at most %d)", count,
                AnyArray::kMaxEncodedCount);
        }
        m->writeInt32Field(1, count);
        int n = count > AnyArray::kMaxEncodedCount ? AnyArray::kMaxEncodedCount : count;
        for (int i = 0; i < n; i++) m->writeObjectField(i + 2, Any::kObjectId, a->get(i));
        return 0;
    }

    int count = 0;
    if (m->readInt32Field(1, count) != 0) return -1;
    // Checked before any slot is allocated: a larger count cannot be complete,
    // since the field of element 254 cannot exist.
    if (count > AnyArray::kMaxEncodedCount) {
        m->setError(-14);
        return -1;
    }
    AnyArray* a = new AnyArray();
    if (count > 0) {
        a->_elements.assign(static_cast<size_t>(count), nullptr);
        for (int i = 0; i < count; i++) {
            Translatable* e = nullptr;
            if (m->readObjectField(i + 2, Any::kObjectId, &e) != 0) {
                delete a;
                return -1;
            }
            a->_elements[static_cast<size_t>(i)] = static_cast<Any*>(e);
        }
    }
    *object = a;
    return 0;
}
