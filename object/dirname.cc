/*
 * Builds, prints, hashes and encodes slash-separated directory names, held as a singly linked list
 * with one entry per node. Text goes through createFromString, which turns the leading slashes
 * into flags, cuts the rest at unquoted slashes and leaves each piece to DirNameEntry. Decoding
 * instead receives a ready chain and relinks it node by node. Both paths end in appendNode, which
 * keeps _first, _last and _count in step; get relies on that count and does not look for a missing
 * node.
 */
#include "object/dirname.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "object/chainxlator.h"
#include "object/dirnameentry.h"
#include "object/mesg.h"

namespace {
constexpr int kEntryId = 1004;
constexpr int kNodeId = 1008;
constexpr int kNodeListId = 1009;
}  // namespace

DirName::NameList::~NameList() {
    // Frees the entry alone and leaves _next untouched: the owning name walks the chain, so a long
    // name is freed without recursion.
    delete _entry;
}

DirName::DirName(const DirName& other)
    : Translatable(), _absolute(other._absolute), _doubleSlash(other._doubleSlash) {
    for (NameList* n = other._first; n != nullptr; n = n->_next) {
        // A node without an entry is copied as such, so the copy keeps the same count and the same
        // indexes.
        appendNode(new NameList(n->_entry == nullptr ? nullptr : new DirNameEntry(*n->_entry)));
    }
}

DirName::~DirName() {
    while (_first != nullptr) {
        NameList* n = _first;
        _first = n->_next;
        delete n;
    }
}

void DirName::appendNode(NameList* node) {
    // Cuts the node off from its old chain, so a caller that moves a chain must read _next before
    // the call, as DirNameXlator does.
    node->_next = nullptr;
    if (_last == nullptr) {
        _first = node;
    } else {
        _last->_next = node;
    }
    _last = node;
    _count++;
}

void DirName::append(DirNameEntry* entry) {
    appendNode(new NameList(entry));
}

void DirName::prepend(DirNameEntry* entry) {
    NameList* node = new NameList(entry);
    node->_next = _first;
    _first = node;
    // In an empty name the new node is also the last one; without this a later append would
    // overwrite _first and lose it.
    if (_last == nullptr) _last = node;
    _count++;
}

DirNameEntry* DirName::get(int index) const {
    if (index < 0 || index >= _count) return nullptr;
    NameList* n = _first;
    for (int i = 0; i < index; i++) n = n->_next;
    return n->_entry;
}

DirName* DirName::createFromString(const char* text, int* error) {
    int dummy = 0;
    if (error == nullptr) error = &dummy;
    *error = 0;
    std::unique_ptr<DirName> name(new DirName());
    if (text == nullptr) return name.release();
    size_t pos = 0;
    // The double slash is tested first, since the test for a single one would match it too.
    if (text[0] == '/' && text[1] == '/') {
        name->_doubleSlash = true;
        pos = 2;
    } else if (text[0] == '/') {
        name->_absolute = true;
        pos = 1;
    }
    char buf[DirNameEntry::kMaxToken + 1];
    while (text[pos] != '\0') {
        // For /A:x="1"/B:y="2" the first round yields A:x=1 and leaves pos after the second slash,
        // the next yields B:y=2 with rc 2. An empty piece, as between two inner slashes, is
        // refused by the entry parser for its missing colon.
        int rc = DirNameEntry::parseNextString(text, pos, "/", buf, sizeof(buf));
        if (rc == 3 || rc == 1) {
            *error = rc == 3 ? DirNameEntry::kBufferTooSmall : DirNameEntry::kUnmatchedQuote;
            return nullptr;
        }
        DirNameEntry* entry = DirNameEntry::createFromString(buf, error);
        if (entry == nullptr) return nullptr;
        name->append(entry);
        if (rc == 2) break;  // a trailing "/" ends the loop by the test above
    }
    return name.release();
}

char* DirName::toString(Parser* parser) {
    std::string out = _doubleSlash ? "//" : _absolute ? "/" : "";
    for (NameList* n = _first; n != nullptr; n = n->_next) {
        if (n != _first) out += '/';
        char* text = n->_entry == nullptr ? nullptr : n->_entry->toString(parser);
        out += text == nullptr ? "null" : text;
        free(text);
    }
    return strdup(out.c_str());
}

char* DirName::toJSON(Parser* parser) {
    return toString(parser);
}

unsigned long DirName::hashValue() const {
    unsigned long h = 0;
    for (NameList* n = _first; n != nullptr; n = n->_next) {
        // Entry hashes 1 and 2 give 1 * 33 + 2 = 35, the reverse order gives 67. A missing entry
        // adds 0 but still multiplies what came before it.
        h = h * 33 + (n->_entry == nullptr ? 0 : n->_entry->hashValue());
    }
    return h;
}

int DirNameXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* name = static_cast<const DirName*>(*object);
        m->writeInt32Field(1, name->isAbsolute() ? 1 : 0);
        m->writeInt32Field(2, name->isDoubleSlash() ? 1 : 0);
        m->writeContainerField(3, kNodeListId, name->firstNode());
        return 0;
    }
    int absolute = 0;
    int doubleSlash = 0;
    Translatable* first = nullptr;
    int rc = m->readInt32Field(1, absolute);
    if (rc == 0) rc = m->readInt32Field(2, doubleSlash);
    if (rc == 0) rc = m->readContainerField(3, kNodeListId, &first);
    auto* name = new DirName();
    name->_absolute = absolute != 0;
    name->_doubleSlash = doubleSlash != 0;
    // Linked in also after a bad trailer, so that the nodes are freed with the name.
    for (auto* n = static_cast<DirName::NameList*>(first); n != nullptr;) {
        auto* next = n->_next;
        name->appendNode(n);
        n = next;
    }
    if (rc != 0) {
        delete name;
        return -1;
    }
    *object = name;
    return 0;
}

int DirNameNXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* node = static_cast<const DirName::NameList*>(*object);
        m->writeObjectField(1, kEntryId, node->_entry);
        return 0;
    }
    Translatable* entry = nullptr;
    // The entry may exist although the read failed, and no node owns it yet, so it is deleted
    // here.
    if (m->readObjectField(1, kEntryId, &entry) != 0) {
        delete entry;
        return -1;
    }
    *object = new DirName::NameList(static_cast<DirNameEntry*>(entry));
    return 0;
}

int DirNameNLXlator(MessageBase* m, Translatable** object, int op) {
    return chainXlator<DirName::NameList>(m, object, op, kNodeId);
}
