// The data of the function classes: building, destruction, fields and text
// forms. Their `call`s are in functions.cc.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "object/any.h"
#include "object/scriptregistry.h"
#include "xpl/function.h"
#include "xpl/location.h"
#include "xpl/stmt.h"

namespace {

constexpr const char* kAnonymous = "<anonymous>";

// Rows of the shared member-name table.
const char* fieldName(int row) {
    return ScriptObjectRegistry::_strings[row];
}
constexpr int kRowLength = 18;
constexpr int kRowName = 19;
constexpr int kRowPrototype = 27;

// A null name matches no row, so getField passes it on to the base class.
bool isField(const char* name, int row) {
    return name != nullptr && strcmp(name, fieldName(row)) == 0;
}

}  // namespace

// ---------------------------------------------------------------- Function

Function::Function() = default;

// Names came from strdup and the array from realloc, so they go back through free; the location
// and body are objects and need delete.
Function::~Function() {
    free(_name);
    for (int i = 0; i < _argumentCount; i++) free(_arguments[i]);
    free(_arguments);
    delete _location;
    delete _body;
}

void Function::setName(const char* name) {
    // Copying before freeing keeps setName(getName()) correct, where `name` points into the text
    // about to be freed.
    char* copy = name != nullptr ? strdup(name) : nullptr;
    free(_name);
    _name = copy;
}

void Function::addArgument(const char* name) {
    if (_argumentCount == _argumentCapacity) {
        // Capacity runs 4, 8, 16 and so on: the fifth parameter finds count and capacity both 4
        // and grows the array to 8.
        int capacity = _argumentCapacity == 0 ? 4 : _argumentCapacity * 2;
        void* grown = realloc(_arguments, sizeof(char*) * static_cast<size_t>(capacity));
        if (grown == nullptr) abort();
        _arguments = static_cast<char**>(grown);
        _argumentCapacity = capacity;
    }
    // A null name is stored as "" so that later parameters keep their positions and getArgument
    // returns null only outside the range.
    _arguments[_argumentCount++] = strdup(name != nullptr ? name : "");
}

void Function::setBody(StmtAstNode* body) {
    // Without this test, setting the body already held would delete it and keep a dangling
    // pointer.
    if (body == _body) return;
    delete _body;
    _body = body;
}

void Function::setLocation(const Location* location) {
    // The copy is made before the delete because `location` may be the one held now, as
    // getLocation returns it.
    Location* copy = location != nullptr ? new Location(*location) : nullptr;
    delete _location;
    _location = copy;
}

const char* Function::getDisplayName() const {
    return _name != nullptr ? _name : kAnonymous;
}

const char* Function::getArgument(int i) const {
    return i >= 0 && i < _argumentCount ? _arguments[i] : nullptr;
}

int Function::getField(Parser* parser, Any** result, const char* name) const {
    // A function expression reports "<anonymous>" here, whereas getName returns null for it.
    if (isField(name, kRowName)) {
        *result = new Any(getDisplayName());
        return 0;
    }
    if (isField(name, kRowLength)) {
        *result = new Any(_argumentCount);
        return 0;
    }
    return Translatable::getField(parser, result, name);
}

char* Function::toString(Parser* parser) {
    // This text is allocated for the caller, so it is freed below; without a location it stays
    // null, which free accepts.
    char* where = _location != nullptr ? _location->toString(parser) : nullptr;
    char text[4096];
    if (where != nullptr) {
        snprintf(text, sizeof text, "%s %s", getDisplayName(), where);
    } else {
        snprintf(text, sizeof text, "%s", getDisplayName());
    }
    free(where);
    // The buffer lives on the stack, so the caller gets a heap copy to free.
    return strdup(text);
}

// ---------------------------------------------------------------- ShadowFunction

ShadowFunction::ShadowFunction(Translatable* prototype, Translatable* object,
                               const char* memberName)
    : _prototype(prototype),
      _object(object),
      _memberName(strdup(memberName != nullptr ? memberName : "")) {}

ShadowFunction::~ShadowFunction() {
    // The use of the object is given up here, before the member name is freed.
    _object.set(nullptr);
    free(_memberName);
}

int ShadowFunction::getField(Parser* parser, Any** result, const char* name) const {
    if (isField(name, kRowName)) {
        *result = new Any(_memberName);
        return 0;
    }
    return Translatable::getField(parser, result, name);
}

// ---------------------------------------------------------------- NativeFunction

int NativeFunction::getField(Parser* parser, Any** result, const char* name) const {
    if (isField(name, kRowPrototype)) {
        // The value is made first and then marked undefined, so a script reading "prototype" gets
        // a real value and status 0 instead of an error.
        Any* value = new Any();
        value->setType(Any::kUndefined);
        *result = value;
        return 0;
    }
    return Translatable::getField(parser, result, name);
}
