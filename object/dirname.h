#pragma once

// A directory name: a path of entries (`DirNameEntry`) separated by "/", for
// example /A:name="one"/B:name="two",kind="x". A name that begins with "//"
// starts at a domain, host or endpoint, one that begins with a single "/" at
// the session's domain, any other is relative; the directory service gives
// these meanings.
//
// In a full name double quotes protect "/" only: the name parser drops them, so
// a value holding "," or a class holding ":" cannot be written inside a full
// name. The syntax, the printing and the encoding (ids 1007 to 1009) are shared
// with peers and kept exactly. A name owns its entries. No lock.

#include "object/translatable.h"

class DirNameEntry;
class MessageBase;
class Parser;

class DirName : public Translatable {
  public:
    // One node of the list of entries; its Translatable base is what the
    // encoding carries as object 1008.
    class NameList : public Translatable {
      public:
        explicit NameList(DirNameEntry* entry) : _entry(entry), _next(nullptr) {}
        ~NameList() override;
        NameList(const NameList&) = delete;
        NameList& operator=(const NameList&) = delete;

        DirNameEntry* _entry;  // owned; null only when a peer sent none
        NameList* _next;
    };

    DirName() = default;
    DirName(const DirName& other);
    DirName& operator=(const DirName&) = delete;
    ~DirName() override;

    // Parses the text form; null with `*error` set to a parser code of
    // `DirNameEntry` on failure (`error` may be null and is set to 0 first).
    static DirName* createFromString(const char* text, int* error);

    // "//" or "/" as flagged, then the entries joined by "/".
    char* toString(Parser* parser) override;
    char* toJSON(Parser* parser) override;

    // Take `entry` and add it last or first.
    void append(DirNameEntry* entry);
    void prepend(DirNameEntry* entry);
    // The entry at a zero-based index (the name keeps it), or null.
    DirNameEntry* get(int index) const;
    int size() const { return _count; }
    bool isAbsolute() const { return _absolute; }
    bool isDoubleSlash() const { return _doubleSlash; }
    void setAbsolute(bool absolute) { _absolute = absolute; }
    void setDoubleSlash(bool doubleSlash) { _doubleSlash = doubleSlash; }
    NameList* firstNode() const { return _first; }

    // Over the entries in order (h * 33 + entry hash); the flags take no part.
    unsigned long hashValue() const;

    virtual const char* getObjectName() const { return "com.quen.DirName"; }

  private:
    friend int DirNameXlator(MessageBase* m, Translatable** object, int op);
    void appendNode(NameList* node);

    NameList* _first = nullptr;
    NameList* _last = nullptr;
    int _count = 0;
    bool _absolute = false;
    bool _doubleSlash = false;
};

// Translators of ids 1007 (the name), 1008 (one node) and 1009 (its entries).
int DirNameXlator(MessageBase* m, Translatable** object, int op);
int DirNameNXlator(MessageBase* m, Translatable** object, int op);
int DirNameNLXlator(MessageBase* m, Translatable** object, int op);
