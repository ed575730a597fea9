#pragma once

// The results of a directory search (`DirectoryEnumeration`: for each found
// object its entry, attributes and access list) and of a request for the class
// names a provider knows (`ClassEnumeration`). The directory service fills
// them from providers' replies, possibly several in a row, and hands them on;
// their owner walks them with a cursor. Scripts index a directory enumeration
// and get a directory object for a result.
//
// Ownership: an enumeration owns its entries and what they hold, and its base
// name; the directory and the search filter are only pointed to. Entries are
// linked in arrival order; each owns the entries after it. An enumeration is
// used by one thread at a time and takes no lock.

#include "object/translatable.h"

class Acl;
class Any;
class Attributes;
class Directory;
class DirName;
class DirNameEntry;
class MessageBase;
class Parser;

// The directory object of one search result, made by the directory service
// (which fills the hook in when it starts): a new object built from the
// directory, the base name and the result's entry, attributes and access list,
// none of which it takes. Null until the service has started.
using DirectoryObjectMaker = Translatable* (*)(Directory* directory, const DirName* base,
                                               const DirNameEntry* entry,
                                               const Attributes* attributes, const Acl* acl);

class DirectoryEnumeration : public Translatable {
  public:
    // One result. Its Translatable base is what the encoding carries as object 1011.
    class EnumEntry : public Translatable {
      public:
        // Takes the three objects (each may be null).
        EnumEntry(DirNameEntry* name, Attributes* attributes, Acl* acl);
        // Also frees the entries after this one.
        ~EnumEntry() override;
        EnumEntry(const EnumEntry&) = delete;
        EnumEntry& operator=(const EnumEntry&) = delete;

        DirNameEntry* _name;
        Attributes* _attributes;
        Acl* _acl;
        EnumEntry* _next = nullptr;
    };

    static DirectoryObjectMaker _makeDirectoryObject;

    DirectoryEnumeration() = default;
    DirectoryEnumeration(const DirectoryEnumeration&) = delete;
    DirectoryEnumeration& operator=(const DirectoryEnumeration&) = delete;
    ~DirectoryEnumeration() override;

    // Adds a result at the end; takes the three objects.
    void append(DirNameEntry* name, Attributes* attributes, Acl* acl);
    // Moves the cursor on (to the first entry when there is none); false after
    // the last entry, where the cursor becomes none again, so the next call
    // starts over.
    bool next();
    // The cursor entry's objects (the enumeration keeps them), or null.
    DirNameEntry* getName() const;
    Attributes* getAttributes() const;
    Acl* getAcl() const;
    // Moves every entry of `other` to the end of this one in one step; `other`
    // is left empty, with count 0 and no cursor. Null, empty or this itself
    // changes nothing.
    void takeContents(DirectoryEnumeration* other);

    int getCount() const { return _count; }
    EnumEntry* first() const { return _first; }

    // Takes a copy of `base` (null clears it).
    void setBaseName(const DirName* base);
    const DirName* getBaseName() const { return _base; }
    void setDirectory(Directory* directory) { _directory = directory; }
    Directory* getDirectory() const { return _directory; }
    // The search's filter, whose type belongs to the directory service; not owned.
    void setFilter(void* filter) { _filter = filter; }
    void* getFilter() const { return _filter; }

    const char* getObjectType() const { return "DirectoryEnumeration"; }

    // Script operations. An index must be an int32 (else 24) within the count
    // (else 56); the result is a new value referring to a new directory object.
    int getArrayElement(Parser* parser, Any** result, const Any* index) const override;
    // The index after `previous` when it is an int32, else 1; null past the end.
    int findNext(Parser* parser, Any** result, const Any* previous) override;
    // "size" gives the count; any other member 21.
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override;

  private:
    friend int DirectoryEnumerationXlator(MessageBase* m, Translatable** object, int op);

    EnumEntry* _first = nullptr;
    EnumEntry* _last = nullptr;
    EnumEntry* _cursor = nullptr;
    int _count = 0;
    DirName* _base = nullptr;
    Directory* _directory = nullptr;
    void* _filter = nullptr;
};

class ClassEnumeration : public Translatable {
  public:
    // One class name (object 1021 on the wire).
    class EnumEntry : public Translatable {
      public:
        // Keeps a copy of `name` (null stays null).
        explicit EnumEntry(const char* name);
        // Also frees the entries after this one.
        ~EnumEntry() override;
        EnumEntry(const EnumEntry&) = delete;
        EnumEntry& operator=(const EnumEntry&) = delete;

        char* _name;
        EnumEntry* _next = nullptr;
    };

    ClassEnumeration() = default;
    ClassEnumeration(const ClassEnumeration&) = delete;
    ClassEnumeration& operator=(const ClassEnumeration&) = delete;
    ~ClassEnumeration() override;

    // Adds a copy of `name` at the end.
    void append(const char* name);
    // As DirectoryEnumeration::next.
    bool next();
    // The cursor entry's name (kept by the enumeration), or null.
    const char* getClass() const;
    // As DirectoryEnumeration::takeContents.
    void takeContents(ClassEnumeration* other);
    EnumEntry* first() const { return _first; }

  private:
    friend int ClassEnumerationXlator(MessageBase* m, Translatable** object, int op);

    EnumEntry* _first = nullptr;
    EnumEntry* _last = nullptr;
    EnumEntry* _cursor = nullptr;
};

// Translators of ids 1010 (the enumeration), 1011 (one result), 1012 (its
// results), 1020, 1021 and 1022 (the same for class names).
int DirectoryEnumerationXlator(MessageBase* m, Translatable** object, int op);
int DirectoryEnumerationEEXlator(MessageBase* m, Translatable** object, int op);
int DirectoryEnumerationEELXlator(MessageBase* m, Translatable** object, int op);
int ClassEnumerationXlator(MessageBase* m, Translatable** object, int op);
int ClassEnumerationEEXlator(MessageBase* m, Translatable** object, int op);
int ClassEnumerationEELXlator(MessageBase* m, Translatable** object, int op);
