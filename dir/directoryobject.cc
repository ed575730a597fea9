// Temporary: see directoryobject.h.

#include "dir/directoryobject.h"

#include <stdlib.h>
#include <string.h>

#include "object/any.h"

// A null argument leaves its member null; strdup pairs with the destructor's free, new with its
// delete.
DirectoryObject::DirectoryObject(const char* name_, const Any* id_)
    : name(name_ ? strdup(name_) : nullptr), id(id_ ? new Any(*id_) : nullptr) {}

DirectoryObject::~DirectoryObject() {
    free(name);
    delete id;
}
