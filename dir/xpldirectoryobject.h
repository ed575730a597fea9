#pragma once

// The directory object of one search result, as scripts reach it: made from
// the enumeration's directory and base name and the result's entry, attributes
// and access list. What exists of it so far is what result enumerations need:
// it keeps its own copies of what it is built from and is held by scripts
// through a value's object reference (so it is freed with its last reference).
// The directory is only pointed to. No lock: one thread at a time.

#include "object/translatable.h"

class Acl;
class Attributes;
class Directory;
class DirName;
class DirNameEntry;

class XplDirectoryObject : public Translatable {
  public:
    // Copies what it is given (each may be null); `directory` is not owned.
    XplDirectoryObject(Directory* directory, const DirName* base, const DirNameEntry* entry,
                       const Attributes* attributes, const Acl* acl);
    XplDirectoryObject(const XplDirectoryObject&) = delete;
    XplDirectoryObject& operator=(const XplDirectoryObject&) = delete;
    ~XplDirectoryObject() override;

    Directory* getDirectory() const { return _directory; }
    const DirName* getBaseName() const { return _base; }
    const DirNameEntry* getEntry() const { return _entry; }
    const Attributes* getAttributes() const { return _attributes; }
    const Acl* getAcl() const { return _acl; }

    // Lets result enumerations build these objects for scripts.
    static void installMaker();

  private:
    Directory* _directory;
    DirName* _base;
    DirNameEntry* _entry;
    Attributes* _attributes;
    Acl* _acl;
};
