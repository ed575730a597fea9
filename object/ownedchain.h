// Chains of record nodes that own their tail: deleting the first node frees the
// whole chain, so whoever holds a chain (its record, or a caller of a list
// translator) frees it with one `delete`. The tail is freed in a loop, not by
// recursion, so a long chain from a peer cannot exhaust the stack.
//
// A node type declares `Node* _next` and calls deleteTail(this) from its
// destructor. Detach a node (set `_next` to null) before deleting it alone.
#pragma once

#include "object/mesg.h"
#include "object/translatable.h"

template <class Node>
void deleteTail(Node* node) {
    Node* n = node->_next;
    node->_next = nullptr;
    while (n != nullptr) {
        Node* next = n->_next;
        n->_next = nullptr;
        delete n;
        n = next;
    }
}

// The translator of such a chain: its nodes written one after the other as
// objects of `nodeId`, read back while elements follow. A null element carries
// no node. On failure nothing is left behind.
template <class Node>
int ownedChainXlator(MessageBase* m, Translatable** object, int op, int nodeId) {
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
            delete first;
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
