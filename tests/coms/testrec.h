/*
 * Defines a heap-owned tree record and the two translators that carry it through MessageBase, plus
 * a deep comparison and a random generator, so that a round trip can be checked by value. Both
 * translators write when op is 1 and read otherwise. RecXlator handles the plain fields and the
 * nested record, and hands the children to KidsXlator as a container, which sends each one under
 * kRecId. registerTestXlators has to run before records are sent or read by id.
 */
#pragma once

// A small record type with a translator, for the codec's tests, fuzz target and
// benchmarks: plain fields, an optional nested record and an optional container
// of child records.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "object/mesg.h"
#include "object/translatable.h"

constexpr int kRecId = 60001;
constexpr int kKidsId = 60002;

struct Rec : Translatable {
    int i = 0;
    long long l = 0;
    double d = 0;
    char* s = nullptr;
    bool b = false;
    Rec* child = nullptr;
    std::vector<Rec*> kids;

    ~Rec() override {
        free(s);
        delete child;
        for (Rec* k : kids) delete k;
    }
    int getObjectID() const override { return kRecId; }

    bool same(const Rec& o) const {
        if (i != o.i || l != o.l || d != o.d || b != o.b) return false;
        // A null text differs from an empty one. The null test comes first, so strcmp sees two
        // real strings.
        if ((s == nullptr) != (o.s == nullptr) || (s && strcmp(s, o.s) != 0)) return false;
        if ((child == nullptr) != (o.child == nullptr) || (child && !child->same(*o.child)))
            return false;
        if (kids.size() != o.kids.size()) return false;
        for (size_t k = 0; k < kids.size(); k++)
            if (!kids[k]->same(*o.kids[k])) return false;
        return true;
    }
};

// Holds children only while a container is read: if a later child fails, the destructor frees
// those already decoded.
struct KidList : Translatable {
    std::vector<Rec*> kids;
    ~KidList() override {
        for (Rec* k : kids) delete k;
    }
};

inline int KidsXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const Rec* r = static_cast<const Rec*>(*object);
        if (r)
            for (Rec* k : r->kids) m->writeObject(kRecId, k);
        return 0;
    }
    auto list = std::make_unique<KidList>();
    while (m->hasNext()) {
        Translatable* t = nullptr;
        if (m->readObject(kRecId, &t) || !t) {
            delete t;
            return -1;
        }
        list->kids.push_back(static_cast<Rec*>(t));
    }
    *object = list.release();
    return 0;
}

inline int RecXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const Rec* r = static_cast<const Rec*>(*object);
        m->writeInt32Field(1, r->i);
        m->writeInt64Field(2, r->l);
        m->writeDoubleField(3, r->d);
        m->writeStringField(4, r->s);
        m->writeBoolField(5, r->b);
        m->writeObjectField(6, kRecId, r->child);
        // An empty list leaves field 7 out. The record itself is passed, so KidsXlator casts to
        // Rec when writing, though it builds a KidList when reading.
        if (!r->kids.empty()) m->writeContainerField(7, kKidsId, r);
        return 0;
    }
    auto r = std::make_unique<Rec>();
    Translatable* child = nullptr;
    m->readInt32Field(1, r->i);
    m->readInt64Field(2, r->l);
    m->readDoubleField(3, r->d);
    m->readStringField(4, r->s);
    m->readBoolField(5, r->b);
    m->readObjectField(6, kRecId, &child);
    // Ownership is taken before the error check, so a decoded child is freed with r if the read
    // fails.
    r->child = static_cast<Rec*>(child);
    if (m->getError()) return -1;
    // Optional, read last: absent means no children.
    Translatable* kids = nullptr;
    if (m->readContainerField(7, kKidsId, &kids)) {
        delete kids;
        // Error -15 alone is recovered from and leaves kids empty; another error fails the whole
        // record.
        if (m->getError() != -15) return -1;
        m->recover();
    } else if (kids) {
        // The swap leaves the list empty, so deleting it frees no child.
        r->kids.swap(static_cast<KidList*>(kids)->kids);
        delete kids;
    }
    *object = r.release();
    return 0;
}

inline void registerTestXlators() {
    static bool done = false;
    if (done) return;
    done = true;
    MessageBase::registerObjectXlator(kRecId, RecXlator);
    MessageBase::registerObjectXlator(kKidsId, KidsXlator);
}

// A random tree of records, `depth` levels at most.
inline Rec* randomRec(std::mt19937& rng, int depth) {
    Rec* r = new Rec;
    r->i = static_cast<int>(rng());
    r->l = static_cast<long long>((uint64_t(rng()) << 32) | rng());
    r->d = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    r->b = rng() & 1;
    if (rng() % 4) {
        std::string text(rng() % 80, 'x');
        for (char& c : text) c = static_cast<char>('a' + rng() % 26);
        r->s = strdup(text.c_str());
    }
    if (depth > 0 && rng() % 2) r->child = randomRec(rng, depth - 1);
    // Gives 1 to 4 children, each one level shallower; depth 0 ends the recursion.
    if (depth > 0 && rng() % 2) {
        int n = 1 + rng() % 4;
        for (int k = 0; k < n; k++) r->kids.push_back(randomRec(rng, depth - 1));
    }
    return r;
}
