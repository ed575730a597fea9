/*
 * Moves an audit-log entry between memory and a message, and frees what such an entry owns. One
 * translator function serves both directions: op 1 writes the fields of the given object, while
 * other values build a new entry that reaches the caller only when the whole read succeeded. The
 * destructor completes the failure path, since a half-read entry is simply destroyed.
 */
#include "object/auditlog.h"

#include <cstdlib>
#include <memory>

#include "object/anyarray.h"
#include "object/javaobject.h"
#include "object/mesg.h"
#include "object/registry.h"

AuditLogEntry::~AuditLogEntry() {
    // The texts go back through free, so code that stores one in these public fields must have it
    // from malloc or strdup. Fields still null are harmless to both free and delete.
    for (char* t : {text1, text3, text7, text8, text9, text10, text12, text13, text14}) free(t);
    delete array5;
    delete array6;
    delete object11;
}

int AuditLogEntryPrototype::callMemberFn(Parser*, Any**, Translatable*, const char*, Any**) {
    return 21;
}

namespace {

// Reads an object field of a known type into `out`; a null object gives null.
template <class T>
int readTyped(MessageBase* m, int field, int id, T*& out) {
    Translatable* t = nullptr;
    int rc = m->readObjectField(field, id, &t);
    // No run-time check backs this cast: `id` must be the id of T's class. `out` is set even when
    // the read reports an error, so an object already delivered belongs to the entry.
    out = static_cast<T*>(t);
    return rc;
}

}  // namespace

int AuditLogEntryXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* e = static_cast<const AuditLogEntry*>(*object);
        m->writeStringField(1, e->text1);
        m->writeInt64Field(2, e->long2);
        m->writeStringField(3, e->text3);
        m->writeInt32Field(4, e->int4);
        m->writeObjectField(5, kIdAnyArray, e->array5);
        m->writeObjectField(6, kIdAnyArray, e->array6);
        m->writeStringField(7, e->text7);
        m->writeStringField(8, e->text8);
        m->writeStringField(9, e->text9);
        m->writeStringField(10, e->text10);
        m->writeObjectField(11, kIdJavaObject, e->object11);
        m->writeStringField(12, e->text12);
        m->writeStringField(13, e->text13);
        m->writeStringField(14, e->text14);
        m->writeInt64Field(15, e->long15);
        return 0;
    }
    // Every field is required: the codec's error is sticky, so the reads run in
    // a row and one test at the end says whether all of them succeeded.
    auto e = std::make_unique<AuditLogEntry>();
    int bad = 0;
    bad |= m->readStringField(1, e->text1);
    bad |= m->readInt64Field(2, e->long2);
    bad |= m->readStringField(3, e->text3);
    bad |= m->readInt32Field(4, e->int4);
    bad |= readTyped(m, 5, kIdAnyArray, e->array5);
    bad |= readTyped(m, 6, kIdAnyArray, e->array6);
    bad |= m->readStringField(7, e->text7);
    bad |= m->readStringField(8, e->text8);
    bad |= m->readStringField(9, e->text9);
    bad |= m->readStringField(10, e->text10);
    bad |= readTyped(m, 11, kIdJavaObject, e->object11);
    bad |= m->readStringField(12, e->text12);
    bad |= m->readStringField(13, e->text13);
    bad |= m->readStringField(14, e->text14);
    bad |= m->readInt64Field(15, e->long15);
    // Returning here destroys the entry with the fields read so far and leaves `*object`
    // untouched.
    if (bad != 0 || m->getError() != 0) return -1;
    *object = e.release();
    return 0;
}
