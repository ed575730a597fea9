// Placeholder until the statements' execution lands.

#include "xpl/ast.h"
#include "xpl/error.h"
#include "xpl/parser.h"
#include "xpl/stmt.h"

namespace {

// Every operation here fails at once with 86 "Error but Not Defined".
bool notDefined(Parser* parser, AstNode* node) {
    if (parser != nullptr) parser->throwErrorCode(node, Error::EvalError, 86);
    return false;
}

}  // namespace

char* ObjectAssignable::toString(Parser* parser) {
    notDefined(parser, nullptr);
    return nullptr;
}

bool StmtAstNode::execute(Parser* parser) {
    return notDefined(parser, this);
}

bool AssignmentStmtAstNode::execute(Parser* parser) {
    return notDefined(parser, this);
}

bool LetOrVarAstNode::execute(Parser* parser) {
    return notDefined(parser, this);
}

bool ReturnStmtAstNode::execute(Parser* parser) {
    return notDefined(parser, this);
}

bool FlowStmtAstNode::execute(Parser* parser) {
    return notDefined(parser, this);
}

bool StmtListAstNode::execute(Parser* parser) {
    return notDefined(parser, this);
}

bool IfStmtAstNode::execute(Parser* parser) {
    return notDefined(parser, this);
}

bool ForStmtAstNode::execute(Parser* parser) {
    return notDefined(parser, this);
}

bool WhileStmtAstNode::execute(Parser* parser) {
    return notDefined(parser, this);
}

bool DoWhileStmtAstNode::execute(Parser* parser) {
    return notDefined(parser, this);
}

bool SwitchStmtAstNode::execute(Parser* parser) {
    return notDefined(parser, this);
}

bool OutputStmt::execute(Parser* parser) {
    return notDefined(parser, this);
}
