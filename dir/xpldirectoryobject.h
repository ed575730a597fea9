#pragma once

// A directory object as scripts see it: the entry of a search result (made
// when a script indexes the result enumeration) or any named object, whose
// member calls become synchronous executes on its name. It carries the
// object's name and, when made from a search result, copies of the result's
// attributes and access list, which it hands out once; later requests fetch
// them from the provider again.
//
// Held by scripts through a value's object reference, so it is freed with its
// last reference. The session is only pointed to and must outlive it. No lock:
// one thread at a time. A member call other than "getAttributes" and "getAcl"
// blocks its thread until the execute completes, so it is refused on the
// exec-dir thread, which would have to run that execute.

#include "object/translatable.h"

class Acl;
class Any;
class Attributes;
class Directory;
class DirName;
class DirNameEntry;
class Parser;

class XplDirectoryObject : public Translatable {
  public:
    // The object of search-result entry `entry` of a search of `searched`:
    // the searched name's prefix flags and components but the last two,
    // followed by a copy of `entry`. Copies `attributes` (null: none held)
    // and the text of `acl` (null: an empty list).
    XplDirectoryObject(Directory* session, const DirName* searched, const DirNameEntry* entry,
                       const Attributes* attributes, const Acl* acl);
    // The object named by a copy of `name` (null: an empty name); nothing
    // held.
    XplDirectoryObject(Directory* session, const DirName* name);
    XplDirectoryObject(const XplDirectoryObject&) = delete;
    XplDirectoryObject& operator=(const XplDirectoryObject&) = delete;
    ~XplDirectoryObject() override;

    // The held name, not a copy.
    const DirName* getName() const { return _name; }
    Directory* getDirectory() const { return _session; }

    // The held attributes, handed over (the caller owns them and none are
    // held afterwards), else fetched through the session; 0 or the fetch's
    // status, `*out` null on failure.
    int getAttributes(Attributes** out);
    // The same for the access list.
    int getAcl(Acl** out);

    // "getAttributes" and "getAcl" as above, the result a new value referring
    // to what was taken. Any other member is executed on the name and waited
    // for: its result copied into a new value, or its error code with no
    // result. 34 on the exec-dir thread, where that wait could never end.
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override;
    virtual const char* getObjectType() const { return "XplDirectoryObject"; }

    // Lets result enumerations build these objects for scripts.
    static void installMaker();

  private:
    DirName* _name;           // owned
    Attributes* _attributes;  // owned, or null
    Acl* _acl;                // owned, or null
    Directory* _session;      // not owned
};
