/*
 * Looks up translators by id and host objects by name. registerObjectXlator puts each registration
 * on a linked list and into a hash table; findXlatorFn reads only the table, and unregisterAll
 * empties both. Either change raises _registryGen. Named objects live on a separate list, newest
 * first.
 */
#include "object/registry.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

MessageBase::_XlatorEntry* MessageBase::_xlators = nullptr;
std::atomic<unsigned> MessageBase::_registryGen{1};
Registry::_RegEntry* Registry::_regList = nullptr;

namespace {

// Every encode and decode looks its translator up, so the list is shadowed by
// an open-addressing table holding the newest registration of each id.
struct Slot {
    int id;
    bool used;
    ObjectXlator fn;
};

std::vector<Slot> s_table;
size_t s_count = 0;

// The mask works as a modulus only because the table size is a power of two: 128 at first, then
// doubled.
inline size_t slotOf(int id, size_t mask) {
    return (static_cast<uint32_t>(id) * 2654435761u >> 8) & mask;
}

void tableSet(int id, ObjectXlator fn) {
    // At most half the slots are used, so every probe meets an empty slot and ends. With 128
    // slots, a call that finds 64 used grows the table to 256, even when it only replaces an id.
    if ((s_count + 1) * 2 > s_table.size()) {
        std::vector<Slot> old;
        old.swap(s_table);
        s_table.assign(old.empty() ? 128 : old.size() * 2, Slot{0, false, nullptr});
        s_count = 0;
        for (const Slot& s : old)
            if (s.used) tableSet(s.id, s.fn);
    }
    size_t mask = s_table.size() - 1;
    for (size_t i = slotOf(id, mask);; i = (i + 1) & mask) {
        Slot& s = s_table[i];
        if (!s.used) {
            s = Slot{id, true, fn};
            s_count++;
            return;
        }
        if (s.id == id) {
            s.fn = fn;
            return;
        }
    }
}

}  // namespace

void MessageBase::registerObjectXlator(int id, ObjectXlator fn) {
    _XlatorEntry* e = new _XlatorEntry{id, fn, _xlators};
    _xlators = e;
    tableSet(id, fn);
    _registryGen.fetch_add(1, std::memory_order_release);
}

ObjectXlator MessageBase::findXlatorFn(int id) {
    if (id == 7) return _principalXlator;
    if (s_table.empty()) return nullptr;
    size_t mask = s_table.size() - 1;
    for (size_t i = slotOf(id, mask);; i = (i + 1) & mask) {
        const Slot& s = s_table[i];
        // Slots are never freed singly, so an empty one proves the id was not registered.
        if (!s.used) return nullptr;
        if (s.id == id) return s.fn;
    }
}

void MessageBase::unregisterAll() {
    while (_xlators) {
        _XlatorEntry* next = _xlators->_next;
        delete _xlators;
        _xlators = next;
    }
    s_table.clear();
    s_count = 0;
    _registryGen.fetch_add(1, std::memory_order_release);
}

void Registry::registerObject(const char* name, void* object) {
    _regList = new _RegEntry{object, strdup(name ? name : ""), _regList};
}

void* Registry::getObject(const char* name) {
    if (!name) return nullptr;
    for (_RegEntry* e = _regList; e; e = e->_next)
        if (strcmp(e->_name, name) == 0) return e->_object;
    return nullptr;
}

void Registry::unregisterObject(void* object) {
    // p is the link leading to the entry, so the head needs no special case; after a removal it
    // stays put to test the next entry.
    for (_RegEntry** p = &_regList; *p;) {
        _RegEntry* e = *p;
        if (e->_object == object) {
            *p = e->_next;
            free(e->_name);
            delete e;
        } else {
            p = &e->_next;
        }
    }
}
