// Decodes arbitrary bytes as a value, an array, an attribute set, a directory
// name, a name entry or an access list (the first byte picks which), then
// prints, copies and re-encodes what decoded. Every input must give an object
// or a decode error: no crash, no hang, no huge allocation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "object/any.h"
#include "object/memcodec.h"
#include "object/translatable.h"
#include "object/valuexlators.h"

namespace {
const int kIds[] = {1000, 1030, 1001, 1007, 1004, 1014};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    registerValueTranslators();
    if (size < 1) return 0;
    int id = kIds[data[0] % (sizeof(kIds) / sizeof(kIds[0]))];
    Translatable* object = nullptr;
    if (!memcodec::decodeObject(id, reinterpret_cast<const char*>(data + 1), size - 1, &object)) {
        return 0;
    }
    std::unique_ptr<Translatable> owned(object);
    free(object->toString(nullptr));
    free(object->toJSON(nullptr));
    std::string again;
    memcodec::encodeObject(id, object, again);
    Translatable* copy = nullptr;
    if (memcodec::copyObject(id, object, &copy)) delete copy;
    if (id == Any::kObjectId) {
        Any* v = static_cast<Any*>(object);
        Any duplicate(*v);
        (void)v->hashValue();
        (void)(duplicate == *v);
        Translatable* inner = nullptr;
        v->getObject(&inner);  // decodes a held object in place
        free(v->toString(nullptr));
    }
    return 0;
}
