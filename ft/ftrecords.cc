/*
 * Keeps transfer jobs as linked records, frees them, and carries them to and from messages. Each
 * translator has two directions: op 1 writes the fields of the given object, any other op builds a
 * new object and stores it in `*object` only once the whole read has succeeded. Reads nest: the
 * job reads a list of transactions, each of which reads its own lists of entries and filters
 * through the shared list template. A node is attached to its owner as soon as it is read, so a
 * failure further on frees the whole partial tree. Message code finds the translators by id after
 * registerFtXlators has run, and a static initializer hands that function to the directory start.
 */
#include "ft/ftrecords.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "dir/directory.h"
#include "ft/fmatch.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "object/textcopy.h"
#include "runtime/vfs.h"

// --- records

namespace {

// Frees a chain whose nodes do not own the nodes after them.
template <class Node>
void deleteEach(Node* first) {
    while (first != nullptr) {
        // The link is saved first, because the node that holds it is gone after the delete.
        Node* next = first->next;
        delete first;
        first = next;
    }
}

}  // namespace

// The entry leaves `next` alone, so a chain has to be walked by its owner, as deleteEach does.
FtTransaction::FilterEntry::~FilterEntry() {
    free(pattern);
    ftFreeFilterCache(compiled);
}

// Works on a null chain too. Entries have no destructor that frees their texts, so deleting one
// any other way leaks its name and value.
void FtTransaction::freeXacts(Xact* first) {
    while (first != nullptr) {
        Xact* next = first->next;
        free(first->name);
        // `value` is a union and `kind` tells which member is live. For a mode entry the same
        // bytes hold a number such as 0644, and freeing them as a pointer would corrupt the heap.
        if (first->kind == Xact::kOwner || first->kind == Xact::kGroup) free(first->value.text);
        delete first;
        first = next;
    }
}

// Members never filled are null, which free and the chain walks accept, so a half-read transaction
// can be destroyed as well. `retriesLast` needs no step of its own, as it is only a second pointer
// into the `retries` chain.
FtTransaction::~FtTransaction() {
    free(source);
    free(destination);
    free(recvStartText);
    freeXacts(modes);
    freeXacts(groups);
    freeXacts(owners);
    deleteEach(filters);
    free(indexName);
    // A retry entry is a plain struct without a destructor, so its two texts are freed by hand
    // here; deleteEach would leak them.
    for (RetryEntry* r = retries; r != nullptr;) {
        RetryEntry* next = r->next;
        free(r->path);
        free(r->name);
        delete r;
        r = next;
    }
}

namespace {

// Leaves the value at its null start. The caller must fill the union member that matches `kind`,
// since freeXacts later relies on that match.
FtTransaction::Xact* newXact(const char* name, int kind, FtTransaction::Xact* next) {
    auto* x = new FtTransaction::Xact();
    x->name = copyText(name);
    x->kind = kind;
    x->next = next;
    return x;
}

}  // namespace

// Entries end up newest first: setting "a" and then "b" gives the chain b, a. A name set twice
// keeps both entries, the later one in front.
void FtTransaction::setMode(const char* name, int mode) {
    modes = newXact(name, Xact::kMode, modes);
    modes->value.mode = mode;
}

void FtTransaction::setOwner(const char* name, const char* value) {
    owners = newXact(name, Xact::kOwner, owners);
    owners->value.text = copyText(value);
}

void FtTransaction::setGroup(const char* name, const char* value) {
    groups = newXact(name, Xact::kGroup, groups);
    groups->value.text = copyText(value);
}

// The file system is borrowed: the destructor does not free it.
Ft::Ft() : fileSystem(getNativeFileSystem()) {}

Ft::~Ft() {
    deleteEach(transactions);
    free(fallbackText);
}

// Expects a single transaction, not a chain, because its `next` is overwritten. It must be
// allocated with new, as the job's destructor deletes it. The first call returns null.
FtTransaction* Ft::add(FtTransaction* transaction) {
    FtTransaction* former = transactions;
    transaction->next = former;
    transactions = transaction;
    return former;
}

FtStatus::~FtStatus() {
    free(text4);
    free(text3);
    free(text5);
    free(text6);
    free(text7);
    free(text12);
}

// --- translators

namespace {

// Whether the indexed object has `field`. Only called with no sticky error,
// which a missing field would otherwise leave behind.
bool hasField(MessageBase* m, int field) {
    if (m->findField(field) != nullptr) return true;
    m->recover();
    return false;
}

// One body for the three entry kinds. The kind is not a field on the wire: it comes from the
// wrapper, and so from the object id, and decides whether field 2 is a number or a text.
int xactXlator(MessageBase* m, Translatable** object, int op, int kind) {
    if (op == 1) {
        const auto* x = static_cast<const FtTransaction::Xact*>(*object);
        m->writeStringField(1, x->name);
        if (kind == FtTransaction::Xact::kMode) {
            m->writeInt32Field(2, x->value.mode);
        } else {
            m->writeStringField(2, x->value.text);
        }
        return 0;
    }
    char* name = nullptr;
    if (m->readStringField(1, name) != 0) return -1;
    auto* x = new FtTransaction::Xact();
    // The entry takes over the name before anything else can fail, so the single freeXacts call
    // below covers it.
    x->name = name;
    x->kind = kind;
    // `kind` is already set here, so a failed read frees the right union member. The value of an
    // owner or group entry starts as null, which is harmless to free.
    int r = kind == FtTransaction::Xact::kMode ? m->readInt32Field(2, x->value.mode)
                                               : m->readStringField(2, x->value.text);
    if (r != 0) {
        FtTransaction::freeXacts(x);
        return -1;
    }
    *object = x;
    return 0;
}

// Gives freeXacts the shape of the `Free` template argument. The default, deleteEach, would lose
// the texts of the entries.
void freeXactChain(FtTransaction::Xact* first) {
    FtTransaction::freeXacts(first);
}

// A list: one object `nodeId` per node, in chain order; read back while
// values follow, chained in the order read (a null element makes no node).
// An element that cannot be read fails the list, freed by `Free`.
template <class Node, void (*Free)(Node*) = deleteEach<Node>>
int listXlator(MessageBase* m, Translatable** object, int op, int nodeId) {
    // An empty chain writes no elements, and reading that back gives a null chain.
    if (op == 1) {
        for (auto* n = static_cast<const Node*>(*object); n != nullptr; n = n->next)
            m->writeObject(nodeId, n);
        return 0;
    }
    Node* first = nullptr;
    // `at` points to the link to be filled next: first the list head, then the `next` of the
    // latest node. Elements A, null, B therefore give first = A and A.next = B, with no special
    // case for the first node.
    Node** at = &first;
    while (m->hasNext()) {
        Translatable* t = nullptr;
        if (m->readObject(nodeId, &t) != 0) {
            // The chain is properly ended at this point, because each new node starts with a null
            // `next`. `*object` is not touched.
            Free(first);
            return -1;
        }
        if (t == nullptr) continue;
        *at = static_cast<Node*>(t);
        at = &(*at)->next;
    }
    *object = first;
    return 0;
}

// Fields 2 to 5 of an Ft stop at the first missing one: the later ones keep
// their defaults even when present, as peers expect.
int readFallbacks(MessageBase* m, Ft* f) {
    // Example: with fields 2 and 4 present but 3 missing, only `keepFallbacks` is read, and
    // `fallbackValue1` stays 2. Each probe runs only after the read before it succeeded, as
    // hasField requires.
    if (!hasField(m, 2)) return 0;
    if (m->readBoolField(2, f->keepFallbacks) != 0) return -1;
    if (!hasField(m, 3)) return 0;
    if (m->readStringField(3, f->fallbackText) != 0) return -1;
    if (!hasField(m, 4)) return 0;
    if (m->readInt32Field(4, f->fallbackValue1) != 0) return -1;
    if (!hasField(m, 5)) return 0;
    return m->readInt32Field(5, f->fallbackValue2) != 0 ? -1 : 0;
}

// Reads container field `field` of id `id` into *out; false on failure (what
// the list translator read so far is already freed).
template <class Node>
bool readList(MessageBase* m, int field, int id, Node** out) {
    Translatable* t = nullptr;
    // The cast below is right only if the translator registered for `id` makes nodes of type Node,
    // so the two must be changed together. When a list read fails, listXlator leaves `t` null and
    // `*out` becomes null.
    int r = m->readContainerField(field, id, &t);
    *out = static_cast<Node*>(t);
    return r == 0;
}

}  // namespace

int FtXactXlatorU(MessageBase* m, Translatable** object, int op) {
    return xactXlator(m, object, op, FtTransaction::Xact::kOwner);
}

int FtXactXlatorG(MessageBase* m, Translatable** object, int op) {
    return xactXlator(m, object, op, FtTransaction::Xact::kGroup);
}

int FtXactXlatorM(MessageBase* m, Translatable** object, int op) {
    return xactXlator(m, object, op, FtTransaction::Xact::kMode);
}

// `nodeId` must name the element translator of the same kind. With another one, entries would
// carry the wrong `kind` and their values would be freed wrongly.
int FtXactLXlatorU(MessageBase* m, Translatable** object, int op) {
    return listXlator<FtTransaction::Xact, freeXactChain>(m, object, op, kIdFtXactU);
}

int FtXactLXlatorG(MessageBase* m, Translatable** object, int op) {
    return listXlator<FtTransaction::Xact, freeXactChain>(m, object, op, kIdFtXactG);
}

int FtXactLXlatorM(MessageBase* m, Translatable** object, int op) {
    return listXlator<FtTransaction::Xact, freeXactChain>(m, object, op, kIdFtXactM);
}

// Plain deletion is enough on failure here, since a transaction's destructor frees all it owns.
int FtTransactionLXlator(MessageBase* m, Translatable** object, int op) {
    return listXlator<FtTransaction>(m, object, op, kIdFtTransaction);
}

int FtFilterLXlator(MessageBase* m, Translatable** object, int op) {
    return listXlator<FtTransaction::FilterEntry>(m, object, op, kIdFtFilter);
}

// The compiled form stays out of the message. An entry that was read starts without one and is
// compiled on first use.
int FtFilterXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* f = static_cast<const FtTransaction::FilterEntry*>(*object);
        m->writeInt32Field(1, f->kind);
        m->writeStringField(2, f->pattern);
        return 0;
    }
    auto f = std::make_unique<FtTransaction::FilterEntry>();
    if (m->readInt32Field(1, f->kind) != 0) return -1;
    if (m->readStringField(2, f->pattern) != 0) return -1;
    *object = f.release();
    return 0;
}

// Writing sends all 26 fields, even those at their defaults. `next`, `currentLevel` and the retry
// entries are working state and do not travel.
int FtTransactionXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* t = static_cast<const FtTransaction*>(*object);
        m->writeStringField(1, t->source);
        m->writeStringField(2, t->destination);
        m->writeInt32Field(3, t->compressionLevel);
        m->writeBoolField(4, t->recvStartFlag);
        m->writeStringField(5, t->recvStartText);
        m->writeContainerField(6, kIdFtXactLM, t->modes);
        m->writeContainerField(7, kIdFtXactLU, t->owners);
        m->writeContainerField(8, kIdFtXactLG, t->groups);
        m->writeBoolField(9, t->modifiedOnly);
        m->writeBoolField(10, t->removeNotOnSource);
        m->writeBoolField(11, t->contentsOnly);
        m->writeBoolField(12, t->createDestination);
        m->writeBoolField(13, t->flag13);
        m->writeStringField(14, t->indexName);
        m->writeFloatField(15, t->bandwidth);
        m->writeInt32Field(16, t->bandwidthUnit);
        m->writeContainerField(17, kIdFtFilterL, t->filters);
        m->writeBoolField(18, t->copyLinks);
        m->writeBoolField(19, t->ignoreOutOfTreeLinks);
        m->writeBoolField(20, t->ignoreOtherFsLinks);
        m->writeBoolField(21, t->tolerateChanges);
        m->writeBoolField(22, t->move);
        m->writeBoolField(23, t->noBackups);
        m->writeInt32Field(24, t->algorithm);
        m->writeBoolField(25, t->md5Index);
        m->writeBoolField(26, t->validate);
        return 0;
    }
    // Held by a unique_ptr so that each early return deletes the transaction with the texts and
    // lists attached so far.
    auto t = std::make_unique<FtTransaction>();
    // Required, in order: the first one missing ends the read. Lists are kept
    // even when their read fails, having freed what they read.
    if (m->readStringField(1, t->source) != 0 || m->readStringField(2, t->destination) != 0 ||
        m->readInt32Field(3, t->compressionLevel) != 0 ||
        m->readBoolField(4, t->recvStartFlag) != 0 ||
        m->readStringField(5, t->recvStartText) != 0 || !readList(m, 6, kIdFtXactLM, &t->modes) ||
        !readList(m, 7, kIdFtXactLU, &t->owners) || !readList(m, 8, kIdFtXactLG, &t->groups)) {
        return -1;
    }
    // Optional, each on its own: missing gives the default (the members'
    // initial values); present but unreadable fails the read, so that a
    // damaged option (a lost protect filter, say) is never taken as "off".
    bool* flags[] = {&t->modifiedOnly, &t->removeNotOnSource, &t->contentsOnly,
                     &t->createDestination, &t->flag13};
    // The array order is the field order: i = 2 reads field 11 into `contentsOnly`. A failed read
    // returns at once, so the next hasField never starts with an error pending.
    for (int i = 0; i < 5; i++)
        if (hasField(m, 9 + i) && m->readBoolField(9 + i, *flags[i]) != 0) return -1;
    if (hasField(m, 14)) {
        if (m->readStringField(14, t->indexName) != 0) return -1;
        // An empty name is turned into null, so that code using it has one test for "no index
        // name".
        if (t->indexName != nullptr && t->indexName[0] == 0) {
            free(t->indexName);
            t->indexName = nullptr;
        }
    }
    if (hasField(m, 15) && m->readFloatField(15, t->bandwidth) != 0) return -1;
    if (hasField(m, 16) && m->readInt32Field(16, t->bandwidthUnit) != 0) return -1;
    if (hasField(m, 17) && !readList(m, 17, kIdFtFilterL, &t->filters)) return -1;
    bool* links[] = {&t->copyLinks,
                     &t->ignoreOutOfTreeLinks,
                     &t->ignoreOtherFsLinks,
                     &t->tolerateChanges,
                     &t->move,
                     &t->noBackups};
    // Same pairing for fields 18 to 23: i = 4 reads field 22 into `move`. A new flag put in the
    // middle of the array would shift all those after it.
    for (int i = 0; i < 6; i++)
        if (hasField(m, 18 + i) && m->readBoolField(18 + i, *links[i]) != 0) return -1;
    if (hasField(m, 24) && m->readInt32Field(24, t->algorithm) != 0) return -1;
    if (hasField(m, 25) && m->readBoolField(25, t->md5Index) != 0) return -1;
    if (hasField(m, 26) && m->readBoolField(26, t->validate) != 0) return -1;
    *object = t.release();
    return 0;
}

// Transactions keep their order across a message, since the list is written from the head and read
// back by appending. Progress, messages and `canceled` are local to the job and start afresh in
// the one read.
int FtXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* f = static_cast<const Ft*>(*object);
        m->writeContainerField(1, kIdFtTransactionL, f->transactions);
        m->writeBoolField(2, f->keepFallbacks);
        m->writeStringField(3, f->fallbackText);
        m->writeInt32Field(4, f->fallbackValue1);
        m->writeInt32Field(5, f->fallbackValue2);
        return 0;
    }
    auto f = std::make_unique<Ft>();
    if (!readList(m, 1, kIdFtTransactionL, &f->transactions)) return -1;
    if (readFallbacks(m, f.get()) != 0) return -1;
    *object = f.release();
    return 0;
}

// The numbers passed here define the layout, not the order of the members, which differs: `text4`
// is declared before `text3`.
int FtStatusXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* s = static_cast<const FtStatus*>(*object);
        m->writeBoolField(1, s->flag1);
        m->writeBoolField(2, s->flag2);
        m->writeStringField(3, s->text3);
        m->writeStringField(4, s->text4);
        m->writeStringField(5, s->text5);
        m->writeStringField(6, s->text6);
        m->writeStringField(7, s->text7);
        m->writeInt64Field(8, s->count8);
        m->writeInt64Field(9, s->count9);
        m->writeInt64Field(10, s->count10);
        m->writeInt64Field(11, s->count11);
        m->writeStringField(12, s->text12);
        return 0;
    }
    // The record frees whatever strings it read before a field went missing.
    auto s = std::make_unique<FtStatus>();
    if (m->readBoolField(1, s->flag1) != 0 || m->readBoolField(2, s->flag2) != 0 ||
        m->readStringField(3, s->text3) != 0 || m->readStringField(4, s->text4) != 0 ||
        m->readStringField(5, s->text5) != 0 || m->readStringField(6, s->text6) != 0 ||
        m->readStringField(7, s->text7) != 0 || m->readInt64Field(8, s->count8) != 0 ||
        m->readInt64Field(9, s->count9) != 0 || m->readInt64Field(10, s->count10) != 0 ||
        m->readInt64Field(11, s->count11) != 0) {
        return -1;
    }
    // Reached only when fields 1 to 11 were read without failure, which is the state hasField
    // needs. Without field 12 the text stays null.
    if (hasField(m, 12) && m->readStringField(12, s->text12) != 0) return -1;
    *object = s.release();
    return 0;
}

// Has to run before a message with these ids is translated. The second call for kIdFtTransaction
// passes the same function as the first.
void registerFtXlators() {
    MessageBase::registerObjectXlator(kIdFtTransaction, FtTransactionXlator);
    MessageBase::registerObjectXlator(kIdFtXactM, FtXactXlatorM);
    MessageBase::registerObjectXlator(kIdFtXactU, FtXactXlatorU);
    MessageBase::registerObjectXlator(kIdFtXactG, FtXactXlatorG);
    MessageBase::registerObjectXlator(kIdFtXactLM, FtXactLXlatorM);
    MessageBase::registerObjectXlator(kIdFtXactLU, FtXactLXlatorU);
    MessageBase::registerObjectXlator(kIdFtXactLG, FtXactLXlatorG);
    MessageBase::registerObjectXlator(kIdFtTransactionL, FtTransactionLXlator);
    MessageBase::registerObjectXlator(kIdFtTransaction, FtTransactionXlator);
    MessageBase::registerObjectXlator(kIdFt, FtXlator);
    MessageBase::registerObjectXlator(kIdFtStatus, FtStatusXlator);
    MessageBase::registerObjectXlator(kIdFtFilter, FtFilterXlator);
    MessageBase::registerObjectXlator(kIdFtFilterL, FtFilterLXlator);
}

namespace {

// The directory start lies below this area: it calls the registrations
// through its hook, which is filled here when the area is loaded. Every
// program that uses these records links this file, and the module takes
// every object of every area.
[[maybe_unused]] const bool kHooked = [] {
    // Only the function pointer is stored at load; the registrations happen later, when the hook
    // is called. The constant exists just to make the lambda run, and nothing reads it.
    Directory::_registerFtXlators = registerFtXlators;
    return true;
}();

}  // namespace
