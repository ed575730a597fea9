// Chains of record nodes that own their tail: deleting the first node frees the
// whole chain, so whoever holds a chain (its record, or a caller of a list
// translator) frees it with one `delete`. The tail is freed in a loop, not by
// recursion, so a long chain from a peer cannot exhaust the stack.
//
// A node type declares `Node* _next` and calls deleteTail(this) from its
// destructor. Detach a node (set `_next` to null) before deleting it alone.
#pragma once

#include "object/chainxlator.h"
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

// The translator of such a chain (see chainXlator): deleting its first node
// frees what was read so far.
template <class Node>
void deleteOwningChain(Node* first) {
    delete first;
}

template <class Node>
int ownedChainXlator(MessageBase* m, Translatable** object, int op, int nodeId) {
    return chainXlator<Node, deleteOwningChain<Node>>(m, object, op, nodeId);
}
