#include "dir/directoryobject.h"

#include <cstdlib>

#include "object/any.h"
#include "object/textcopy.h"

DirectoryObject::DirectoryObject(const char* name, const Any* id)
    : _name(copyText(name)), _id(id == nullptr ? nullptr : new Any(*id)) {}

DirectoryObject::DirectoryObject(const DirectoryObject& other)
    : Translatable(),
      _name(copyText(other._name)),
      _id(other._id == nullptr ? nullptr : new Any(*other._id)) {}

DirectoryObject::~DirectoryObject() {
    free(_name);
    delete _id;
}
