#pragma once

// Configuration-item updates as the host reports them: a `CiUpdate` holds a few
// descriptive values and a chain of changes, each a `Ci` of three texts and an
// attribute set. What the texts and the number mean lies with the host and the
// Java side; here only their order, types and encoding are fixed.
//
// Ownership: a record owns its texts and attributes; an update owns its chain,
// whose entries own their Ci and the entries after them. No lock: one thread
// at a time.

#include "object/translatable.h"

class Attributes;
class MessageBase;

class Ci : public Translatable {
  public:
    static constexpr int kObjectId = 4881;

    // Copies the texts (each may be null) and takes `attributes`.
    Ci(const char* text1, const char* text2, const char* text3, Attributes* attributes);
    Ci(const Ci& other);
    Ci& operator=(const Ci&) = delete;
    ~Ci() override;

    // Texts 2 and 3 and the attribute sets; text 1 takes no part.
    bool operator==(const Ci& other) const;
    bool operator!=(const Ci& other) const { return !(*this == other); }

    int getObjectID() const override { return kObjectId; }

    char* _text1;
    char* _text2;
    char* _text3;
    Attributes* _attributes;
};

class CiUpdateIterator;

class CiUpdate : public Translatable {
  public:
    static constexpr int kObjectId = 4882;

    // One change of the chain.
    class Entry : public Translatable {
      public:
        // Takes `ci`.
        explicit Entry(Ci* ci) : _ci(ci) {}
        // Frees its Ci and the entries after this one.
        ~Entry() override;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        Ci* _ci;
        Entry* _next = nullptr;
    };

    // Copies the texts (each may be null).
    CiUpdate(const char* text1, int number, const char* text3, const char* text4);
    // A copy of every text, the number and a copy of every change, in order.
    CiUpdate(const CiUpdate& other);
    CiUpdate& operator=(const CiUpdate&) = delete;
    ~CiUpdate() override;

    // Takes `ci` and puts it first in the chain (so changes stand newest
    // first); returns its entry, which the update keeps.
    Entry* add(Ci* ci);

    // A new iterator at the first change; free it with freeIterator.
    CiUpdateIterator* createIterator() const;
    static void freeIterator(CiUpdateIterator* iterator);

    // Chains of equal length with equal changes at equal positions; the
    // update's own texts and number take no part.
    bool operator==(const CiUpdate& other) const;
    bool operator!=(const CiUpdate& other) const { return !(*this == other); }

    int getObjectID() const override { return kObjectId; }

    char* _text1;
    int _number;
    Entry* _changes = nullptr;
    char* _text3;
    char* _text4;
};

// A cursor over the changes of an update, which must outlive it.
class CiUpdateIterator {
  public:
    explicit CiUpdateIterator(CiUpdate::Entry* first) : _current(first) {}
    // The change at the cursor (kept by the update), moving the cursor on;
    // null past the last.
    Ci* next();

    CiUpdate::Entry* _current;
};

// Translators of ids 4881 (a record), 4882 (an update) and 4883 (its changes).
int CiXlator(MessageBase* m, Translatable** object, int op);
int CiUpdateXlator(MessageBase* m, Translatable** object, int op);
int CiUpdateEntryLXlator(MessageBase* m, Translatable** object, int op);
