/*
 * Stores an expect-and-send list as a singly linked chain, prints it and carries it through
 * messages. Appending, counting and lookup walk the chain from `_first`; the destructor and the
 * failed decoding paths free it through `deleteChain`. A list travels as one container field, in
 * which each node is an object holding its entry. On decoding, a node first owns its entry and
 * gives that up when the container translator links it, so that from then on the chain decides
 * when entries die.
 */
#include "object/expectlist.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "object/jsonbuilder.h"
#include "object/mesg.h"
#include "object/registry.h"

ExpectEntry::~ExpectEntry() {
    delete compiled;
    free(expect);
    free(send);
    free(actual);
}

char* ExpectEntry::toString(Parser*) {
    return buildJSON("sbs", "send", send, "isRegex", isRegex ? 1 : 0, "actual", actual);
}

ExpectList::~ExpectList() {
    deleteChain(_first);
}

// Deletes each entry itself, so the nodes must have `_ownsEntry` false; a node that still owned
// its entry would delete it a second time. Null is an empty chain.
void ExpectList::deleteChain(ExpectEntryList* first) {
    while (first != nullptr) {
        ExpectEntryList* next = first->_next;
        delete first->_entry;
        delete first;
        first = next;
    }
}

void ExpectList::append(ExpectEntry* entry) {
    auto* node = new ExpectEntryList(entry);
    // `at` is the link to fill in, not a node, so an empty list needs no special case: the link is
    // then `_first` itself.
    ExpectEntryList** at = &_first;
    while (*at != nullptr) at = &(*at)->_next;
    *at = node;
}

int ExpectList::size() const {
    int n = 0;
    for (ExpectEntryList* e = _first; e != nullptr; e = e->_next) n++;
    return n;
}

ExpectEntry* ExpectList::get(int i) {
    if (i < 0) return nullptr;
    for (ExpectEntryList* e = _first; e != nullptr; e = e->_next) {
        // For i = 2 the test sees 2, 1, 0 and returns the third node's entry; a larger index than
        // the chain has nodes runs off the end.
        if (i-- == 0) return e->_entry;
    }
    return nullptr;
}

char* ExpectList::toString(Parser* parser) {
    std::string out = "[ ";
    for (ExpectEntryList* e = _first; e != nullptr; e = e->_next) {
        if (e != _first) out += ", ";
        char* text = e->_entry != nullptr ? e->_entry->toString(parser) : nullptr;
        out += text != nullptr ? text : "null";
        free(text);
    }
    out += " ]";
    // Copied with strdup because the caller releases it with free(). An empty list gives "[  ]",
    // with two spaces.
    return strdup(out.c_str());
}

int ExpectEntryXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* e = static_cast<const ExpectEntry*>(*object);
        m->writeStringField(1, e->expect);
        m->writeStringField(2, e->send);
        m->writeBoolField(3, e->isRegex);
        m->writeStringField(4, e->actual);
        return 0;
    }
    // Held by unique_ptr so that a failed read frees the entry with whatever strings it had
    // already received; `*object` is set only on success.
    auto e = std::make_unique<ExpectEntry>();
    int bad = 0;
    bad |= m->readStringField(1, e->expect);
    bad |= m->readStringField(2, e->send);
    bad |= m->readBoolField(3, e->isRegex);
    bad |= m->readStringField(4, e->actual);
    if (bad != 0 || m->getError() != 0) return -1;
    *object = e.release();
    return 0;
}

int ExpectListXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        m->writeContainerField(1, kIdExpectListL, static_cast<const ExpectList*>(*object)->_first);
        return 0;
    }
    Translatable* chain = nullptr;
    if (m->readContainerField(1, kIdExpectListL, &chain) != 0) {
        ExpectList::deleteChain(static_cast<ExpectList::ExpectEntryList*>(chain));
        return -1;
    }
    auto* list = new ExpectList();
    list->_first = static_cast<ExpectList::ExpectEntryList*>(chain);
    *object = list;
    return 0;
}

int ExpectListLXlator(MessageBase* m, Translatable** object, int op) {
    using Node = ExpectList::ExpectEntryList;
    if (op == 1) {
        for (auto* n = static_cast<const Node*>(*object); n != nullptr; n = n->_next) {
            m->writeObject(kIdExpectEntryList, n);
        }
        return 0;
    }
    Node* first = nullptr;
    Node** at = &first;
    while (m->hasNext()) {
        Translatable* t = nullptr;
        if (m->readObject(kIdExpectEntryList, &t) != 0) {
            // The nodes linked so far have given up their entries, which is what `deleteChain`
            // requires.
            ExpectList::deleteChain(first);
            return -1;
        }
        if (t == nullptr) continue;  // a null element carries no node
        *at = static_cast<Node*>(t);
        (*at)->_ownsEntry = false;  // the chain's owner deletes the entries
        // Moving on to the new node's link keeps the chain in arrival order.
        at = &(*at)->_next;
    }
    *object = first;
    return 0;
}

ExpectList::ExpectEntryList::~ExpectEntryList() {
    if (_ownsEntry) delete _entry;
}

int ExpectEntryListXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        m->writeObjectField(1, kIdExpectEntry,
                            static_cast<const ExpectList::ExpectEntryList*>(*object)->_entry);
        return 0;
    }
    Translatable* entry = nullptr;
    if (m->readObjectField(1, kIdExpectEntry, &entry) != 0) {
        delete entry;
        return -1;
    }
    auto* node = new ExpectList::ExpectEntryList(static_cast<ExpectEntry*>(entry));
    node->_ownsEntry = true;
    *object = node;
    return 0;
}
