/*
 * Gives the refusing defaults of the virtual operations and the few with a real answer: the
 * prototype field, the type and class names, and JSON through toString. Prototype and class
 * lookups go through hooks that start null and are filled in elsewhere, so each is tested before
 * its call. Operations that hand back an Any clear *result before they refuse.
 */
#include "object/translatable.h"

#include <cstring>

#include "runtime/log.h"

Translatable* (*TranslatableHooks::findPrototype)(const Translatable*) = nullptr;
const char* (*TranslatableHooks::findClassName)(int) = nullptr;
Any* (*TranslatableHooks::makePrototypeValue)(Translatable*) = nullptr;

Translatable::~Translatable() = default;

int Translatable::callMemberFn(Parser*, Any** result, Translatable*, const char*, Any**) {
    *result = nullptr;
    return 111;
}

int Translatable::call(Parser*, const Location*, Any** result, Any**) {
    *result = nullptr;
    return 108;
}

int Translatable::getField(Parser*, Any** result, const char* name) const {
    *result = nullptr;
    if (name == nullptr || strcmp(name, "prototype") != 0 || getObjectID() == -1) return 50;
    // With no registered prototype, null is passed on and the value hook turns it into the
    // undefined value.
    Translatable* prototype =
        TranslatableHooks::findPrototype ? TranslatableHooks::findPrototype(this) : nullptr;
    // Until the value layer is present there is no value to hand out: the field
    // exists (status 0) but has no value.
    if (TranslatableHooks::makePrototypeValue)
        *result = TranslatableHooks::makePrototypeValue(prototype);
    return 0;
}

int Translatable::setField(Parser*, const char*, Any*) {
    return 21;
}

int Translatable::getArrayElement(Parser*, Any** result, const Any*) const {
    *result = nullptr;
    return 21;
}

int Translatable::setArrayElement(Parser*, const Any*, Any*) {
    return 21;
}

int Translatable::findNext(Parser*, Any** result, const Any*) {
    *result = nullptr;
    return 21;
}

char* Translatable::toString(Parser*) {
    log(0, "VIRTUAL tostring called");
    return nullptr;
}

char* Translatable::toJSON(Parser* parser) {
    return toString(parser);
}

bool Translatable::copyToJavaAsRef() const {
    return false;
}

int Translatable::getObjectID() const {
    return -1;
}

bool Translatable::isAssignable() const {
    return false;
}

bool Translatable::isPrototype() const {
    return false;
}

// *copy is left as it was, so a caller must test the status first; isEqual, compareTo and
// construct do the same.
int Translatable::clone(const Principal*, Translatable**) const {
    return 21;
}

int Translatable::isEqual(const Principal*, bool*, const Translatable*) const {
    return 21;
}

int Translatable::compareTo(const Principal*, int*, const Translatable*) const {
    return 21;
}

int Translatable::construct(Parser*, Any**, Translatable**) const {
    return 21;
}

const char* Translatable::getTypeOf(Parser*) const {
    return isPrototype() ? "undefined" : "object";
}

const char* Translatable::getClassOf(Parser*) const {
    // Tested first, so that a prototype answers "prototype" even when its id has a registered
    // class name.
    if (isPrototype()) return "prototype";
    const char* name = TranslatableHooks::findClassName
                           ? TranslatableHooks::findClassName(getObjectID())
                           : nullptr;
    return name ? name : "object";
}

void ObjRef::adjustLock(int delta) {
    // With one reference held, a delta of 1 makes the count 2, so dropping that reference leaves 1
    // and the object lives on.
    if (_object) _object->_useCount += delta;
}

char* ObjRef::toString(Parser* parser) {
    return _object ? _object->toString(parser) : nullptr;
}
