#include "xpl/builtinobjects.h"

#include "object/any.h"
#include "xpl/console.h"
#include "xpl/jsmath.h"
#include "xpl/jsonobject.h"
#include "xpl/parser.h"
#include "xpl/xutil.h"

namespace {

// The registry takes the prototype unless the class is registered already;
// then nothing holds it, and it is deleted here.
void registerClass(int id, const char* name, Translatable* prototype) {
    Parser::registerObject(id, name, prototype, false);
    if (prototype->useCount() == 0) delete prototype;
}

}  // namespace

void registerMathObject() {
    registerClass(JSMath::kObjectId, "Math", new JSMathPrototype());
}

void registerJSONObject() {
    registerClass(JSON::kObjectId, "JSON", new JSONPrototype());
}

void registerConsoleObject() {
    registerClass(Console::kObjectId, "Console", new ConsolePrototype());
}

void registerXObject() {
    registerClass(X::kObjectId, "X", new XPrototype());
}

void registerObjectPrototypes() {
    registerMathObject();
    registerJSONObject();
    registerConsoleObject();
    registerXObject();
}

Any* newConsoleValue() {
    return new Any(static_cast<Translatable*>(new Console()));
}
