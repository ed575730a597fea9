// Placeholder until the function calls land.

#include "xpl/error.h"
#include "xpl/function.h"
#include "xpl/parser.h"

namespace {

// Every call here fails at once with 86 "Error but Not Defined".
int notDefined(Parser* parser, Any** result) {
    if (result != nullptr) *result = nullptr;
    if (parser != nullptr) parser->throwErrorCode(nullptr, Error::EvalError, 86);
    return 86;
}

}  // namespace

int Function::call(Parser* parser, const Location*, Any** result, Any**) {
    return notDefined(parser, result);
}

int ShadowFunction::call(Parser* parser, const Location*, Any** result, Any**) {
    return notDefined(parser, result);
}

int NativeFunction::call(Parser* parser, const Location*, Any** result, Any**) {
    return notDefined(parser, result);
}

int EvalFunction::call(Parser* parser, const Location*, Any** result, Any**) {
    return notDefined(parser, result);
}

int IsSetFunction::call(Parser* parser, const Location*, Any** result, Any**) {
    return notDefined(parser, result);
}
