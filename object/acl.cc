/*
 * Keeps an access list's text as its own heap copy and carries it over a message as one string,
 * written for op 1 and read otherwise.
 */
#include "object/acl.h"

#include <cstdlib>
#include <cstring>

#include "object/mesg.h"

Acl::Acl(const char* text) : Translatable(), _text(text == nullptr ? nullptr : strdup(text)) {}

Acl::~Acl() {
    free(_text);
}

char* Acl::toString(Parser*) {
    return _text == nullptr ? nullptr : strdup(_text);
}

int AclXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        m->writeStringField(1, static_cast<const Acl*>(*object)->getText());
        return 0;
    }
    char* text = nullptr;
    if (m->readStringField(1, text) != 0) return -1;
    *object = new Acl(text);
    // The Acl holds its own copy by now.
    MessageBase::freeString(text);
    return 0;
}
