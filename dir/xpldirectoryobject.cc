#include "dir/xpldirectoryobject.h"

#include "object/acl.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"

namespace {

Translatable* makeXplDirectoryObject(Directory* directory, const DirName* base,
                                     const DirNameEntry* entry, const Attributes* attributes,
                                     const Acl* acl) {
    return new XplDirectoryObject(directory, base, entry, attributes, acl);
}

}  // namespace

XplDirectoryObject::XplDirectoryObject(Directory* directory, const DirName* base,
                                       const DirNameEntry* entry, const Attributes* attributes,
                                       const Acl* acl)
    : _directory(directory),
      _base(base ? new DirName(*base) : nullptr),
      _entry(entry ? new DirNameEntry(*entry) : nullptr),
      _attributes(attributes ? new Attributes(*attributes) : nullptr),
      _acl(acl ? new Acl(acl->getText()) : nullptr) {}

XplDirectoryObject::~XplDirectoryObject() {
    delete _base;
    delete _entry;
    delete _attributes;
    delete _acl;
}

void XplDirectoryObject::installMaker() {
    DirectoryEnumeration::_makeDirectoryObject = makeXplDirectoryObject;
}
