/*
 * Builds the scope that a script run starts from and, before filling it, makes sure that the
 * built-in classes are registered. Each root set asks for that registration again, and a once flag
 * turns the later requests into no-ops. The small helpers wrap objects and float bit patterns as
 * the values stored under the global names.
 */
#include "xpl/rootvarset.h"

#include <bit>
#include <cstdint>
#include <mutex>

#include "object/any.h"
#include "object/auditlog.h"
#include "xpl/builtinobjects.h"
#include "xpl/date.h"
#include "xpl/function.h"
#include "xpl/parser.h"
#include "xpl/quenpattern.h"
#include "xpl/valueproto.h"
#include "xpl/varset.h"

namespace {

// The registry takes the prototype unless the class is registered already;
// then nothing holds it, and it is deleted here.
void registerClass(int id, const char* name, Translatable* prototype) {
    Parser::registerObject(id, name, prototype, false);
    if (prototype->useCount() == 0) delete prototype;
}

Any* objectValue(Translatable* object) {
    return new Any(object);
}

Any* floatFromBits(uint32_t bits) {
    return new Any(std::bit_cast<float>(bits));
}

}  // namespace

void registerBuiltinClasses() {
    static std::once_flag once;
    // A thread that arrives while another is still registering waits here, so no root set is
    // filled before the whole list is done.
    std::call_once(once, [] {
        registerClass(AuditLogEntry::kObjectId, "AuditLogEntry", new AuditLogEntryPrototype());
        registerMathObject();
        registerValuePrototypes();
        registerJSONObject();
        registerDatePrototype();
        registerClass(QuenPattern::kObjectId, "QuenPattern", new QuenPatternPrototype());
        registerConsoleObject();
        registerXObject();
    });
}

ObjRef* Parser::buildRootVarSet() {
    auto* set = new VarSet(nullptr);
    auto* root = new ObjRef(set);
    registerBuiltinClasses();

    set->define("console", newConsoleValue());
    // Exponent bits all ones with a zero fraction are positive infinity; 0x7FC00000 below also
    // sets the top fraction bit, which makes it a quiet NaN.
    set->define("Infinity", floatFromBits(0x7F800000u));
    set->define("NaN", floatFromBits(0x7FC00000u));
    auto* undefinedValue = new Any();
    undefinedValue->setType(Any::kUndefined);
    set->define("undefined", undefinedValue);
    set->define("eval", objectValue(new EvalFunction()));
    set->define("isset", objectValue(new IsSetFunction()));
    set->define("isDefined", objectValue(new IsSetFunction()));
    return root;
}
