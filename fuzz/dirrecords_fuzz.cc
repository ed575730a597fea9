// The directory's record translators over arbitrary bytes: an asset, an
// endpoint, a resolved object, an execute's progress or a piece of a file (the first byte picks
// which). Whatever decodes is printed and copied, and must encode to bytes
// that decode again and encode to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/endpoint.h"
#include "dir/executeupdate.h"
#include "dir/fileio.h"
#include "object/memcodec.h"
#include "object/translatable.h"
#include "runtime/log.h"

namespace {

const int kIds[] = {Asset::kObjectId, Endpoint::kObjectId, DirectoryObject::kObjectId,
                    ExecuteUpdate::kObjectId, FileIo::kObjectId};

std::string encoded(int id, const Translatable* object) {
    std::string out;
    if (!memcodec::encodeObject(id, object, out)) __builtin_trap();
    return out;
}

// Prints and copies the record by its own operations.
void exercise(int id, Translatable* object) {
    switch (id) {
        case Asset::kObjectId: {
            auto* a = static_cast<Asset*>(object);
            (void)a->getVantrelVersion();
            free(a->toString(nullptr));
            Asset copy(*a);
            if (encoded(id, &copy) != encoded(id, a)) __builtin_trap();
            break;
        }
        case Endpoint::kObjectId: {
            auto* e = static_cast<Endpoint*>(object);
            free(e->toString(nullptr));
            (void)Endpoint::endpointForType(e->type);
            Translatable* copy = nullptr;
            if (e->clone(nullptr, &copy) != 0 || copy == nullptr) __builtin_trap();
            delete copy;
            break;
        }
        case DirectoryObject::kObjectId: {
            auto* o = static_cast<DirectoryObject*>(object);
            DirectoryObject copy(*o);
            (void)copy.hashValue();
            (void)(copy == *o);
            break;
        }
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        // No assertion may be reachable from a peer's bytes: one ends the run.
        _vantrel_assert_enabled = true;
        Directory::init();
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    int id = kIds[data[0] % (sizeof(kIds) / sizeof(kIds[0]))];
    Translatable* object = nullptr;
    if (!memcodec::decodeObject(id, reinterpret_cast<const char*>(data + 1), size - 1, &object))
        return 0;
    std::unique_ptr<Translatable> owned(object);
    exercise(id, object);
    std::string once = encoded(id, object);
    Translatable* back = nullptr;
    if (!memcodec::decodeObject(id, once.data(), once.size(), &back)) __builtin_trap();
    std::unique_ptr<Translatable> ownedBack(back);
    if (encoded(id, back) != once) __builtin_trap();
    return 0;
}
