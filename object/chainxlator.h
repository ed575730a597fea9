// The translator of a chain of nodes linked through `_next`: written as its
// nodes one after the other, read back as long as elements follow (a null
// element carries no node). The chain's owner takes the whole chain, from its
// first node; on failure nothing is left behind, freed by `Free`.
#pragma once

#include "object/mesg.h"
#include "object/translatable.h"

// Frees a chain whose nodes do not own the nodes after them.
template <class Node>
void deleteEachNode(Node* first) {
    while (first != nullptr) {
        Node* next = first->_next;
        delete first;
        first = next;
    }
}

template <class Node, void (*Free)(Node*) = deleteEachNode<Node>>
int chainXlator(MessageBase* m, Translatable** object, int op, int nodeId) {
    if (op == 1) {
        for (auto* n = static_cast<const Node*>(*object); n != nullptr; n = n->_next) {
            m->writeObject(nodeId, n);
        }
        return 0;
    }
    Node* first = nullptr;
    Node* last = nullptr;
    while (m->hasNext()) {
        Translatable* t = nullptr;
        if (m->readObject(nodeId, &t) != 0) {
            Free(first);
            return -1;
        }
        if (t == nullptr) continue;
        auto* n = static_cast<Node*>(t);
        if (last == nullptr) {
            first = n;
        } else {
            last->_next = n;
        }
        last = n;
    }
    *object = first;
    return 0;
}
