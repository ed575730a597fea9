// Placeholder until the calls land.

#include "xpl/ast.h"
#include "xpl/error.h"
#include "xpl/parser.h"

bool FnCallAstNode::evaluate(Parser* parser, Any**) {
    // Fails at once with 86 "Error but Not Defined".
    if (parser != nullptr) parser->throwErrorCode(this, Error::EvalError, 86);
    return false;
}
