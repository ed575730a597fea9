/*
 * Copies, compares and frees updates with their chains of changes, and translates them to and from
 * messages. An update writes and reads its chain as one container field under the chain's own id,
 * and the chain's translator handles the elements one record at a time. Reads build an object of
 * their own and store it in `*object` only on success; a failed read frees its partial result.
 * Copying and reading append at the tail to keep the order, whereas adding puts a change in front.
 */
#include "object/ci.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "object/attributes.h"
#include "object/mesg.h"
#include "object/registry.h"

namespace {

char* dupText(const char* text) {
    return text == nullptr ? nullptr : strdup(text);
}

bool sameText(const char* a, const char* b) {
    // With at least one side null, the pointers are equal only if both are: null matches null but
    // not an empty text.
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}

}  // namespace

// --- Ci

Ci::Ci(const char* text1, const char* text2, const char* text3, Attributes* attributes)
    : _text1(dupText(text1)),
      _text2(dupText(text2)),
      _text3(dupText(text3)),
      _attributes(attributes) {}

Ci::Ci(const Ci& other)
    : Translatable(),
      _text1(dupText(other._text1)),
      _text2(dupText(other._text2)),
      _text3(dupText(other._text3)),
      _attributes(other._attributes ? new Attributes(*other._attributes) : nullptr) {}

Ci::~Ci() {
    free(_text1);
    free(_text2);
    free(_text3);
    delete _attributes;
}

bool Ci::operator==(const Ci& other) const {
    if (!sameText(_text2, other._text2) || !sameText(_text3, other._text3)) return false;
    if (_attributes == nullptr || other._attributes == nullptr) {
        // A missing attribute set equals only another missing one, so null differs from an empty
        // set.
        return _attributes == other._attributes;
    }
    return *_attributes == *other._attributes;
}

// --- CiUpdate

CiUpdate::Entry::~Entry() {
    // Iteratively: a chain from a peer may be long.
    Entry* n = _next;
    _next = nullptr;
    while (n != nullptr) {
        Entry* next = n->_next;
        // Cutting the link first keeps the nested destructor from walking the rest: deleting A of
        // A, B, C takes off B and then C, each without followers, before A's own Ci goes.
        n->_next = nullptr;
        delete n;
        n = next;
    }
    delete _ci;
}

CiUpdate::CiUpdate(const char* text1, int number, const char* text3, const char* text4)
    : _text1(dupText(text1)), _number(number), _text3(dupText(text3)), _text4(dupText(text4)) {}

CiUpdate::CiUpdate(const CiUpdate& other)
    : Translatable(),
      _text1(dupText(other._text1)),
      _number(other._number),
      _text3(dupText(other._text3)),
      _text4(dupText(other._text4)) {
    // `at` is the link to fill next: first the head, then the last entry's `_next`. Going through
    // add() instead would turn a chain C, B, A into A, B, C.
    Entry** at = &_changes;
    for (const Entry* e = other._changes; e != nullptr; e = e->_next) {
        *at = new Entry(e->_ci ? new Ci(*e->_ci) : nullptr);
        at = &(*at)->_next;
    }
}

CiUpdate::~CiUpdate() {
    free(_text1);
    free(_text3);
    free(_text4);
    delete _changes;
}

CiUpdate::Entry* CiUpdate::add(Ci* ci) {
    auto* e = new Entry(ci);
    e->_next = _changes;
    _changes = e;
    return e;
}

CiUpdateIterator* CiUpdate::createIterator() const {
    return new CiUpdateIterator(_changes);
}

void CiUpdate::freeIterator(CiUpdateIterator* iterator) {
    delete iterator;
}

bool CiUpdate::operator==(const CiUpdate& other) const {
    const Entry* a = _changes;
    const Entry* b = other._changes;
    for (; a != nullptr && b != nullptr; a = a->_next, b = b->_next) {
        if (a->_ci == nullptr || b->_ci == nullptr) {
            if (a->_ci != b->_ci) return false;
        } else if (*a->_ci != *b->_ci) {
            return false;
        }
    }
    // The loop stops when either chain ends; two changes against three leave `b` non-null, and the
    // updates differ.
    return a == nullptr && b == nullptr;
}

// A null result can also come from an entry whose Ci is null; `_current` being null is what marks
// the end.
Ci* CiUpdateIterator::next() {
    if (_current == nullptr) return nullptr;
    Ci* ci = _current->_ci;
    _current = _current->_next;
    return ci;
}

// --- translators

int CiXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* c = static_cast<const Ci*>(*object);
        m->writeStringField(1, c->_text1);
        m->writeStringField(2, c->_text2);
        m->writeStringField(3, c->_text3);
        m->writeObjectField(4, kIdAttributes, c->_attributes);
        return 0;
    }
    auto c = std::make_unique<Ci>(nullptr, nullptr, nullptr, nullptr);
    Translatable* attributes = nullptr;
    // The results of these reads are dropped because the codec's error stays set once raised; the
    // getError test below covers all four.
    m->readStringField(1, c->_text1);
    m->readStringField(2, c->_text2);
    m->readStringField(3, c->_text3);
    m->readObjectField(4, kIdAttributes, &attributes);
    // Handed over before the error test, so that a failed read frees the attributes along with the
    // record.
    c->_attributes = static_cast<Attributes*>(attributes);
    if (m->getError() != 0) return -1;
    *object = c.release();
    return 0;
}

int CiUpdateXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* u = static_cast<const CiUpdate*>(*object);
        m->writeStringField(1, u->_text1);
        m->writeInt32Field(2, u->_number);
        m->writeStringField(3, u->_text3);
        m->writeStringField(4, u->_text4);
        m->writeContainerField(5, kIdCiUpdateEntryL, u->_changes);
        return 0;
    }
    auto u = std::make_unique<CiUpdate>(nullptr, 0, nullptr, nullptr);
    Translatable* changes = nullptr;
    m->readStringField(1, u->_text1);
    m->readInt32Field(2, u->_number);
    m->readStringField(3, u->_text3);
    m->readStringField(4, u->_text4);
    m->readContainerField(5, kIdCiUpdateEntryL, &changes);
    // Kept also after a bad trailer, so that they are freed with the update.
    u->_changes = static_cast<CiUpdate::Entry*>(changes);
    if (m->getError() != 0) return -1;
    *object = u.release();
    return 0;
}

int CiUpdateEntryLXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        // Each change in chain order, as the record itself.
        for (auto* e = static_cast<const CiUpdate::Entry*>(*object); e != nullptr; e = e->_next) {
            m->writeObject(kIdCi, e->_ci);
        }
        return 0;
    }
    CiUpdate::Entry* first = nullptr;
    CiUpdate::Entry** at = &first;
    while (m->hasNext()) {
        Translatable* t = nullptr;
        if (m->readObject(kIdCi, &t) != 0) {
            // One delete is enough: the first entry's destructor frees all the entries linked so
            // far.
            delete first;
            return -1;
        }
        if (t == nullptr) continue;  // a null element carries no change
        *at = new CiUpdate::Entry(static_cast<Ci*>(t));
        at = &(*at)->_next;
    }
    *object = first;
    return 0;
}
