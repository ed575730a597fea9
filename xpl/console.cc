/*
 * Serves script calls on the console by comparing the name with each known member in turn and
 * passing other names to Translatable. The result is cleared first, and of the members handled
 * here just "identity" fills it. The printing members share one helper, which dereferences its
 * value untested and so relies on the caller's null check.
 */
#include "xpl/console.h"

#include <cstdlib>
#include <cstring>

#include "object/any.h"
#include "runtime/log.h"
#include "runtime/vfs.h"
#include "xpl/parser.h"

namespace {

constexpr int kIllegalArgument = 24;

bool isString(const Any* value) {
    return !value->isEncoded() && value->getType() == Any::kString;
}

// Writes the value's text to the parser's output file: a string as its
// characters, anything else as its text form ("(null)" without one).
void print(Parser* parser, Any* value, bool newline) {
    VfsFile* out = parser != nullptr ? parser->_stdOutput : nullptr;
    // The script sees no error here: callMemberFn still returns 0.
    if (out == nullptr) return;
    if (isString(value) && value->getString() != nullptr) {
        const char* text = value->getString();
        out->write(text, static_cast<int>(strlen(text)));
    } else {
        // A string whose text is null also lands here. The text from toString must be freed, while
        // getString's pointer stays with the value.
        char* text = value->toString(parser);
        const char* shown = text != nullptr ? text : "(null)";
        out->write(shown, static_cast<int>(strlen(shown)));
        free(text);
    }
    if (newline) out->write("\n", 1);
}

}  // namespace

int ConsolePrototype::callMemberFn(Parser* parser, Any** result, Translatable* self,
                                   const char* name, Any** args) {
    *result = nullptr;
    Any* arg = args != nullptr ? args[0] : nullptr;
    if (strcmp(name, "log") == 0) {
        if (arg == nullptr || !isString(arg)) return kIllegalArgument;
        const char* text = arg->getString();
        log(0, "%s", text != nullptr ? text : "");
        return 0;
    }
    if (strcmp(name, "identity") == 0) {
        if (arg == nullptr) return kIllegalArgument;
        *result = new Any(*arg);
        return 0;
    }
    // Doubles as the newline argument: println of "a" writes "a" then "\n", echo just "a".
    bool println = strcmp(name, "println") == 0;
    if (println || strcmp(name, "print") == 0 || strcmp(name, "echo") == 0) {
        if (arg == nullptr) return kIllegalArgument;
        print(parser, arg, println);
        return 0;
    }
    return Translatable::callMemberFn(parser, result, self, name, args);
}

int ConsoleXlator(MessageBase*, Translatable**, int) {
    return -1;
}
