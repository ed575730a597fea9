/*
 * Holds an opaque block of bytes, copied from a caller or taken over from the decoder, and writes
 * it to messages unchanged.
 */
#include "object/javaobject.h"

#include <cstdlib>
#include <cstring>

#include "object/mesg.h"

JavaObject::JavaObject(const void* bytes, size_t length) : _length(length) {
    // With length 0 nothing is allocated and `_bytes` stays null, which free() in the destructor
    // accepts.
    if (length > 0) {
        _bytes = static_cast<char*>(malloc(length));
        memcpy(_bytes, bytes, length);
    }
}

JavaObject::~JavaObject() {
    free(_bytes);
}

int JavaObjectXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* j = static_cast<const JavaObject*>(*object);
        m->writeBytesField(1, j->_length, j->_bytes);
        return 0;
    }
    size_t length = 0;
    char* bytes = nullptr;
    if (m->readBytesField(1, length, bytes) != 0) return -1;
    // The codec's block is exactly the received length: the object takes it.
    auto* j = new JavaObject();
    j->_bytes = bytes;
    j->_length = length;
    *object = j;
    return 0;
}
