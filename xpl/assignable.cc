// The references through which expressions read and write variables, members
// and elements.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "object/any.h"
#include "xpl/ast.h"
#include "xpl/parser.h"

namespace {

// Encoded values are ruled out before the type is asked. The pointer returned is borrowed: it
// stays valid only while value, or some other holder, keeps its use of the object.
Assignable* assignableOf(const Any* value) {
    if (value == nullptr || value->isEncoded() || value->getType() != Any::kReference)
        return nullptr;
    Translatable* object = value->getRef() != nullptr ? value->getRef()->get() : nullptr;
    if (object == nullptr || !object->isAssignable()) return nullptr;
    // Only Assignable answers isAssignable() with true.
    return static_cast<Assignable*>(object);
}

}  // namespace

// True without touching *result means value was no variable reference, so a caller that sets
// *result to null beforehand can tell "nothing to read" from "read". The status of a failing get()
// is reduced to false here.
bool Assignable::purify(Parser* parser, Any* value, Any** result) {
    Assignable* assignable = assignableOf(value);
    if (assignable == nullptr) return true;
    return assignable->get(parser, result) == 0;
}

// ---------------------------------------------------------------- MemberAssignable

MemberAssignable::MemberAssignable(const char* name, Translatable* object)
    : _name(strdup(name != nullptr ? name : "")), _object(object) {}

MemberAssignable::~MemberAssignable() {
    free(_name);
    _object.set(nullptr);
}

int MemberAssignable::get(Parser* parser, Any** result) {
    return read(parser, _object.get(), _name, result);
}

// On 0 the caller owns *result, which is then not null; on any other status *result is null.
// Expression nodes call this directly to read a name without building a MemberAssignable.
int MemberAssignable::read(Parser* parser, Translatable* object, const char* name, Any** result) {
    *result = nullptr;
    if (name == nullptr) name = "";
    if (parser != nullptr)
        parser->printf(1, "MemberAssignable::get(): will get value of field '%s'\n", name);
    // Registered classes win over variables and members of the same name.
    if (Any* prototype = Parser::findPrototypeByName(name)) {
        if (parser != nullptr) parser->printf(1, "MemberAssignable::get(): returning class name\n");
        *result = prototype;
        return 0;
    }
    // No scope (a parser that has not run) holds no variable.
    if (object == nullptr) return 46;
    // With a parser, getProperty() may also answer with a bound member function; without one, only
    // the object's own fields are found.
    int status = parser != nullptr ? parser->getProperty(object, result, name)
                                   : object->getField(nullptr, result, name);
    if (status != 0) {
        if (parser != nullptr)
            parser->printf(1, "MemberAssignable::get(): getProperty() returned error %d\n", status);
        // A failed lookup may still have left a value behind. It is dropped, so a nonzero status
        // goes with a null *result.
        delete *result;
        *result = nullptr;
        return status;
    }
    if (*result == nullptr) *result = new Any();
    if (parser != nullptr) {
        Any* value = *result;
        parser->printf(1, "MemberAssignable::get(): value is of type %d\n", value->getType());
        if (!value->isEncoded() && value->getType() == Any::kString) {
            const char* text = value->getString();
            parser->printf(1, "MemberAssignable::get(): string result is '%s'\n",
                           text != nullptr ? text : "");
        }
    }
    return 0;
}

// The target takes value over only when 0 is returned; after any other status the caller still has
// to delete it.
int MemberAssignable::set(Parser* parser, Any* value) {
    if (_object.get() == nullptr) return 46;
    return _object.get()->setField(parser, _name, value);
}

// ---------------------------------------------------------------- ArrayAssignable

ArrayAssignable::ArrayAssignable(Translatable* container, Any* index)
    : _container(container), _index(index) {}

ArrayAssignable::~ArrayAssignable() {
    _container.set(nullptr);
    delete _index;
}

// In a[i] the index is itself a reference to i, read afresh at each get or set. With status 0 and
// *resolved null, the stored _index is a plain value and is used as it is.
int ArrayAssignable::resolveIndex(Parser* parser, Any** resolved) const {
    *resolved = nullptr;
    Assignable* reference = assignableOf(_index);
    if (reference == nullptr) return 0;
    int status = reference->get(parser, resolved);
    if (status != 0) {
        delete *resolved;
        *resolved = nullptr;
        return status;
    }
    if (*resolved == nullptr) *resolved = new Any();
    return 0;
}

// The index is read before the container is tested, so a[i] with an undeclared i reports the
// status of reading i, even if the container is empty.
int ArrayAssignable::get(Parser* parser, Any** result) {
    *result = nullptr;
    Any* resolvedRaw = nullptr;
    int status = resolveIndex(parser, &resolvedRaw);
    std::unique_ptr<Any> resolved(resolvedRaw);
    if (status != 0) return status;
    if (_container.get() == nullptr) return 110;
    if (parser != nullptr) parser->printf(1, "getting array field on array\n");
    const Any* index = resolved != nullptr ? resolved.get() : _index;
    if (index == nullptr) return 24;
    return _container.get()->getArrayElement(parser, result, index);
}

int ArrayAssignable::set(Parser* parser, Any* value) {
    Any* resolvedRaw = nullptr;
    int status = resolveIndex(parser, &resolvedRaw);
    // Takes hold of the value before the status is tested, so each return below frees it.
    std::unique_ptr<Any> resolved(resolvedRaw);
    if (status != 0) return status;
    if (_container.get() == nullptr) return 110;
    const Any* index = resolved != nullptr ? resolved.get() : _index;
    if (index == nullptr) return 24;
    return _container.get()->setArrayElement(parser, index, value);
}

// ---------------------------------------------------------------- ObjectAssignable

ObjectAssignable::ObjectAssignable(Translatable* object) : _object(object) {}

ObjectAssignable::~ObjectAssignable() {
    _object.set(nullptr);
}

int ObjectAssignable::get(Parser*, Any** result) {
    *result = new Any(_object.get());
    return 0;
}

// An object made by a literal has no place to store into: [1] = 2 names its target without trouble
// and fails here, after the right side has run.
int ObjectAssignable::set(Parser*, Any*) {
    return 100;
}
