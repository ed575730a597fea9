/*
 * Builds, copies, prints and exposes to scripts the failures that end a run. makeTraceback walks
 * the scopes outward from the failing place and returns a null-terminated array, which the
 * constructor then takes over and the destructor deletes. The text form and the script fields both
 * read that array, so an entry's order and function name must be settled before the constructor
 * gets it. Every loop here stops at the null entry, as no length is stored.
 */
#include "xpl/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "object/any.h"
#include "object/scriptregistry.h"
#include "runtime/direrror.h"
#include "xpl/varset.h"

namespace {

// Rows of the member-name table that name the script fields of an error.
constexpr int kRowName = 19;
constexpr int kRowColumnNumber = 20;
constexpr int kRowLineNumber = 21;
constexpr int kRowFileName = 22;
constexpr int kRowMessage = 23;
constexpr int kRowStack = 24;

bool isRow(const char* name, int row) {
    return strcmp(name, ScriptObjectRegistry::_strings[row]) == 0;
}

// Gives an error without locations a one-slot array holding only the terminator, so the loops and
// `_traceback[0]` need no null test. It comes from new[] because the destructor uses delete[].
Location** emptyTraceback() {
    Location** traceback = new Location*[1];
    traceback[0] = nullptr;
    return traceback;
}

}  // namespace

const char* const Error::errorTypes[kTypeCount] = {
    "", "SyntaxError", "EvalError", "RangeError", "ReferenceError", "TypeError", "URIError",
};

// The bounds check keeps a number cast to Type from reading past the table: 6 gives "URIError", 7
// and -1 give "".
const char* Error::typeName(int type) {
    return type >= 0 && type < kTypeCount ? errorTypes[type] : "";
}

Error::Error(Type type, int code, const char* message, Location** traceback)
    : _traceback(traceback != nullptr ? traceback : emptyTraceback()),
      _type(type),
      _code(code),
      _message(strdup(message != nullptr ? message : "")) {}

Error::Error(const Error& other)
    : Translatable(other),
      _type(other._type),
      _code(other._code),
      _message(strdup(other._message)) {
    // Counts up to the terminator first, since the new array needs n + 1 slots. Each Location is
    // copied because both errors delete their own.
    size_t n = 0;
    while (other._traceback[n] != nullptr) n++;
    _traceback = new Location*[n + 1];
    for (size_t i = 0; i < n; i++) _traceback[i] = new Location(*other._traceback[i]);
    _traceback[n] = nullptr;
}

Error::~Error() {
    for (Location** l = _traceback; *l != nullptr; l++) delete *l;
    delete[] _traceback;
    free(_message);
}

char* Error::toString(Parser*) {
    // Each line has its own 4096-byte buffer: an over-long line is cut, the
    // lines after it still appear.
    char line[4096];
    std::string text;
    snprintf(line, sizeof line, "%s: %s", typeName(_type), _message);
    text += line;
    for (Location** l = _traceback; *l != nullptr; l++) {
        const Location& at = **l;
        if (at.getFunctionName() != nullptr) {
            snprintf(line, sizeof line, "    at: %s (%s:%d:%d)", at.getFunctionName(),
                     at.getSourceName(), at.getLine(), at.getColumn());
        } else {
            snprintf(line, sizeof line, "    at: %s:%d:%d", at.getSourceName(), at.getLine(),
                     at.getColumn());
        }
        // The newline goes before each location line, so the text never ends in one.
        text += '\n';
        text += line;
    }
    return strdup(text.c_str());
}

int Error::getField(Parser* parser, Any** result, const char* name) const {
    // strcmp must not see a null name, so this test comes before the first isRow.
    if (name == nullptr) return Translatable::getField(parser, result, name);
    const Location* first = _traceback[0];
    if (isRow(name, kRowName)) {
        *result = new Any(typeName(_type));
    } else if (isRow(name, kRowColumnNumber)) {
        *result = new Any(first != nullptr ? first->getColumn() : 0);
    } else if (isRow(name, kRowLineNumber)) {
        *result = new Any(first != nullptr ? first->getLine() : 0);
    } else if (isRow(name, kRowFileName)) {
        *result = new Any(first != nullptr ? first->getSourceName() : nullptr);
    } else if (isRow(name, kRowMessage)) {
        // Callers rely on the code's fixed text here; the precise message of a
        // syntax error shows in "stack".
        *result = new Any(DirError::getErrorDescription(_code));
    } else if (isRow(name, kRowStack)) {
        // toString is not const in the base class, hence the cast; this override changes no
        // member.
        char* text = const_cast<Error*>(this)->toString(parser);
        *result = new Any(text);
        free(text);
    } else {
        return Translatable::getField(parser, result, name);
    }
    return 0;
}

Location** Error::makeTraceback(Location* first, const AbstractVarSet* current,
                                const AbstractVarSet* global) {
    std::vector<Location*> entries;
    if (first != nullptr) {
        entries.push_back(first);
        if (current != nullptr && current->getFunctionName() != nullptr)
            first->setFunctionName(current->getFunctionName());
    }
    // Example: the top level calls f, f calls g, and g fails. The entries are the failing place
    // named "g", the call of g named "f", and the call of f without a name.
    for (const AbstractVarSet* scope = current; scope != nullptr && scope != global;
         scope = scope->getParent()) {
        // Scopes without a location add no entry, as no call was made there.
        if (scope->getLocation() == nullptr) continue;
        Location* call = new Location(*scope->getLocation());
        const char* caller = nullptr;
        // The call's location belongs to the function containing it, not to the one called, so the
        // name comes from the next scope outward that has a location.
        for (const AbstractVarSet* outer = scope->getParent(); outer != nullptr && outer != global;
             outer = outer->getParent()) {
            if (outer->getLocation() != nullptr) {
                caller = outer->getFunctionName();
                break;
            }
        }
        call->setFunctionName(caller);
        entries.push_back(call);
    }
    Location** traceback = new Location*[entries.size() + 1];
    for (size_t i = 0; i < entries.size(); i++) traceback[i] = entries[i];
    traceback[entries.size()] = nullptr;
    return traceback;
}
