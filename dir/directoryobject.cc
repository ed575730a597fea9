#include "dir/directoryobject.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "object/any.h"
#include "object/mesg.h"
#include "object/textcopy.h"
#include "runtime/sysutil.h"

namespace {

Any* copyValue(const Any* value) {
    return value == nullptr ? nullptr : new Any(*value);
}

}  // namespace

DirectoryObject::DirectoryObject(const char* name_, const Any* id_)
    : name(copyText(name_)), id(copyValue(id_)) {}

DirectoryObject::DirectoryObject(const DirectoryObject& other)
    : Translatable(other), name(copyText(other.name)), id(copyValue(other.id)) {}

DirectoryObject::~DirectoryObject() {
    free(name);
    delete id;
}

uint64_t DirectoryObject::hashValue() const {
    uint64_t hash = static_cast<uint64_t>(getHashValue(name));
    if (id != nullptr) hash *= static_cast<uint64_t>(id->hashValue());
    return hash;
}

bool DirectoryObject::operator==(const DirectoryObject& other) const {
    if ((name == nullptr) != (other.name == nullptr)) return false;
    if (name != nullptr && strcmp(name, other.name) != 0) return false;
    if ((id == nullptr) != (other.id == nullptr)) return false;
    return id == nullptr || *id == *other.id;
}

int DirectoryObjectXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* o = static_cast<const DirectoryObject*>(*object);
        m->writeStringField(1, o->name);
        m->writeObjectField(2, Any::kObjectId, o->id);
        return 0;
    }
    auto o = std::make_unique<DirectoryObject>();
    Translatable* id = nullptr;
    int bad = m->readStringField(1, o->name);
    bad |= m->readObjectField(2, Any::kObjectId, &id);
    o->id = static_cast<Any*>(id);
    if (bad != 0 || m->getError() != 0) return -1;
    *object = o.release();
    return 0;
}
