#pragma once

// The steps of an expect-and-send dialogue. An `ExpectEntry` names a text to
// wait for (literally or as a regular expression), the text to send and the text
// that was actually received. An `ExpectList` is their order: a singly linked
// list of `ExpectEntryList` nodes, each pointing at one entry. The list owns its
// nodes and their entries; a node destroyed alone leaves its entry alone, so
// whoever unlinks a node decides what becomes of the entry. A node that a
// decoder hands out on its own (outside a list's container: inside a value or
// an event, from a peer) is the exception: it owns its entry until a list
// adopts it.
//
// Plain data, used by one thread at a time.

#include "object/translatable.h"

class MessageBase;
class Parser;

class ExpectEntry : public Translatable {
  public:
    static constexpr int kObjectId = 2390;

    ExpectEntry() = default;
    ExpectEntry(const ExpectEntry&) = delete;
    ExpectEntry& operator=(const ExpectEntry&) = delete;
    ~ExpectEntry() override;

    int getObjectID() const override { return kObjectId; }
    // { "send" : ..., "isRegex" : ..., "actual" : ... }; the caller frees it.
    char* toString(Parser* parser) override;

    // A compiled form of the pattern, set by the entry's user and deleted with
    // the entry; a decoded entry has none.
    Translatable* compiled = nullptr;
    char* expect = nullptr;  // owned texts, null when absent
    char* send = nullptr;
    bool isRegex = false;
    char* actual = nullptr;
};

class ExpectList : public Translatable {
  public:
    static constexpr int kObjectId = 2391;

    // One node (object id 2393 inside the list's container): the entry it points
    // at and the next node.
    class ExpectEntryList : public Translatable {
      public:
        static constexpr int kObjectId = 2393;
        explicit ExpectEntryList(ExpectEntry* entry) : _entry(entry) {}
        // Deletes the entry only when the node owns it.
        ~ExpectEntryList() override;

        ExpectEntry* _entry;
        ExpectEntryList* _next = nullptr;
        bool _ownsEntry = false;
    };

    ExpectList() = default;
    ExpectList(const ExpectList&) = delete;
    ExpectList& operator=(const ExpectList&) = delete;
    // Deletes every node and every entry.
    ~ExpectList() override;

    // Takes `entry` and links it at the end.
    void append(ExpectEntry* entry);
    int size() const;
    // The entry of node i (the list keeps it), null outside [0, size()).
    ExpectEntry* get(int i);

    int getObjectID() const override { return kObjectId; }
    // "[ " the entries' texts joined by ", " " ]"; the caller frees it.
    char* toString(Parser* parser) override;

    // Deletes the nodes from `first` on together with their entries.
    static void deleteChain(ExpectEntryList* first);

    ExpectEntryList* _first = nullptr;
};

// Translators: 2390 an entry (fields 1 expect, 2 send, 3 isRegex, 4 actual, all
// required); 2391 a list (field 1, container 2392); 2392 the container of
// nodes, handed the first node and giving back a chain (see deleteChain);
// 2393 one node (field 1, its entry as object 2390 or a null object).
int ExpectEntryXlator(MessageBase* m, Translatable** object, int op);
int ExpectListXlator(MessageBase* m, Translatable** object, int op);
int ExpectListLXlator(MessageBase* m, Translatable** object, int op);
int ExpectEntryListXlator(MessageBase* m, Translatable** object, int op);
