// Placeholder until the operators land.

#include "xpl/ast.h"
#include "xpl/error.h"
#include "xpl/parser.h"

namespace {

// Every operation here fails at once with 86 "Error but Not Defined".
bool notDefined(Parser* parser, AstNode* node) {
    if (parser != nullptr) parser->throwErrorCode(node, Error::EvalError, 86);
    return false;
}

}  // namespace

bool UnaryExprAstNode::doIncDec(Parser* parser, Any**, bool, int) {
    return notDefined(parser, this);
}

bool UnaryExprAstNode::doMath(Parser* parser, Any*, int) {
    return notDefined(parser, this);
}

bool BinaryExprAstNode::mathOp(Parser* parser, _OPCODE, Any**) {
    return notDefined(parser, this);
}

bool BinaryExprAstNode::bitOp(Parser* parser, _OPCODE, Any**) {
    return notDefined(parser, this);
}

bool IncrementAstNode::evaluate(Parser* parser, Any**) {
    return notDefined(parser, this);
}

bool DecrementAstNode::evaluate(Parser* parser, Any**) {
    return notDefined(parser, this);
}

bool NegativeAstNode::evaluate(Parser* parser, Any**) {
    return notDefined(parser, this);
}

bool BooleanNotAstNode::evaluate(Parser* parser, Any**) {
    return notDefined(parser, this);
}

bool BitwiseNotAstNode::evaluate(Parser* parser, Any**) {
    return notDefined(parser, this);
}

bool MulAstNode::evaluate(Parser* parser, Any**) {
    return notDefined(parser, this);
}

bool AddAstNode::evaluate(Parser* parser, Any**) {
    return notDefined(parser, this);
}

bool ShiftAstNode::evaluate(Parser* parser, Any**) {
    return notDefined(parser, this);
}

bool CompareAstNode::evaluate(Parser* parser, Any**) {
    return notDefined(parser, this);
}

bool EqualsAstNode::evaluate(Parser* parser, Any**) {
    return notDefined(parser, this);
}

bool BitwiseAndAstNode::evaluate(Parser* parser, Any**) {
    return notDefined(parser, this);
}

bool BitwiseXorAstNode::evaluate(Parser* parser, Any**) {
    return notDefined(parser, this);
}

bool BitwiseOrAstNode::evaluate(Parser* parser, Any**) {
    return notDefined(parser, this);
}
