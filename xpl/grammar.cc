// The grammar: one recursive-descent rule per member function over the window
// of three tokens. A rule returns the node it built, or null after the first
// syntax error (recorded once; the rules above fail in turn without another).
//
// Stored scripts rely on the grammar's own decisions, kept here on purpose:
// every binary operator groups to the right, at most one prefix operator
// stands on an operand, object keys are quoted strings, case labels may stand
// before any statement, and a function declaration is an assignment ending in
// ";".
//
// Scripts run on threads with small stacks (Java's among them), so nesting is
// bounded (kMaxNesting) and the frames of the recursive rules are kept small:
// the binary levels are one rule climbing by level, and what a rule needs only
// on an error path lives in the error path.

#include <cstdlib>
#include <cstring>

#include "object/any.h"
#include "xpl/ast.h"
#include "xpl/function.h"
#include "xpl/location.h"
#include "xpl/parser.h"
#include "xpl/stmt.h"

namespace {

// The binary levels, loosest first; 0 is no operator.
enum Level : int {
    // The numeric order carries the precedence: binary() compares levels with "<", so a larger
    // number binds tighter. No operator must stay below kLogicalOr, and a new level has to be
    // inserted at its place in the order.
    kNoLevel = 0,
    kLogicalOr,
    kLogicalAnd,
    kBitwiseOr,
    kBitwiseXor,
    kBitwiseAnd,
    kEquals,
    kCompare,
    kShift,
    kAdd,
    kMul,
};

// Shared by the break, continue, return, expression and function declaration statements.
const char kExpectedSemicolon[] = "Expected ';' to follow statement.";

// An identifier's or a string's text; never null.
const char* textOf(const Token& token) {
    // The type is tested before getString() is called, and a null pointer becomes "" because
    // callers hand the result straight to strlen() and strdup().
    const char* text = token.value.getType() == Any::kString ? token.value.getString() : nullptr;
    return text != nullptr ? text : "";
}

// Gives the character code of a punctuation token and 0 for every other token, so the switches
// over it fall into their default without testing the kind first.
int punctOf(const Token& token) {
    return token.kind == Token::PUNCT && token.value.getType() == Any::kInt32
               ? token.value.getInt32()
               : 0;
}

// The kinds whose value basic() may negate after a leading "-".
bool isNumberKind(int kind) {
    return kind == Token::DOUBLE || kind == Token::FLOAT || kind == Token::INTEGER ||
           kind == Token::LONG_INTEGER;
}

// How many tokens the operator of `code` spans.
int operatorLength(int code) {
    // The lexical tokens are single characters, so ">>>" is three of them and pBinary() has to
    // advance three times. These lengths must agree with how far binaryOperator() looked ahead for
    // the same code; one-character operators take the default.
    switch (code) {
        case OP_IDENTICAL:
        case OP_NOT_IDENTICAL:
        case OP_SHIFT_RIGHT_UNSIGNED:
            return 3;
        case OP_LOGICAL_OR:
        case OP_LOGICAL_AND:
        case OP_EQUAL:
        case OP_NOT_EQUAL:
        case OP_LESS_EQUAL:
        case OP_GREATER_EQUAL:
        case OP_SHIFT_LEFT:
        case OP_SHIFT_RIGHT:
            return 2;
        default:
            return 1;
    }
}

}  // namespace

// ---- Nesting ----

bool Parser::enter() {
    // A refused enter() leaves _depth as it was, so a caller calls leave() only after a true
    // result. An extra leave() would let later nesting go past the limit.
    if (_depth >= kMaxNesting) {
        pError("Nesting too deep");
        return false;
    }
    _depth++;
    return true;
}

// For nodes that belong to a token the window has already left: the caller saves line and column
// before advancing. Column 0 is stored as 1.
void Parser::locate(AstNode* node, int line, int column) {
    Location at(_sourceName, line, column == 0 ? 1 : column);
    node->setLocation(this, &at);
}

// ---- Statements ----

StmtListAstNode* Parser::statements() {
    // Stops in front of END or "}" without consuming it, because block(), pFunction() and
    // switchStatement() each check for their own "}" and report its absence in their own words.
    StmtListAstNode* list = new StmtListAstNode(0);
    list->setLocation(this, _t1);
    for (;;) {
        if (_t1.kind == Token::END || _t1.isPunct('}')) {
            // Text standing before the closing token has no statement to lead, so it becomes an
            // output statement of its own at the end of the list.
            if (_t1.templateText != nullptr) {
                OutputStmt* text = new OutputStmt(_t1.takeTemplateText());
                text->setLocation(this, _t1);
                list->addStatement(text);
            }
            return list;
        }
        // Reset for each statement, so labels bind to the one statement that follows them.
        LabelList* labels = nullptr;
        bool isDefault = false;
        if (_t1.kind == Token::KEYWORD_CASE || _t1.kind == Token::KEYWORD_DEFAULT) {
            if (!caseLabels(&labels, &isDefault)) {
                // caseLabels() may have stored some values before it failed, and the list it made
                // still belongs to this rule.
                delete labels;
                delete list;
                return nullptr;
            }
        }
        StmtAstNode* statement = this->statement();
        // A null statement ends the list but does not discard it: the statements gathered so far
        // are returned even when an error stopped the last one. A non-null list is therefore no
        // proof of a clean parse.
        if (statement == nullptr) {
            delete labels;
            return list;
        }
        // A lone "default:" leaves labels null, hence the separate test of isDefault.
        if (labels != nullptr || isDefault) {
            list->addStatementWithCase(statement, labels, isDefault);
        } else {
            list->addStatement(statement);
        }
    }
}

// Collects a whole run of labels for one statement: "case 1: case 2: default:" gives a list of two
// values and isDefault true. On failure the values stored so far stay in *labels for the caller to
// delete.
bool Parser::caseLabels(LabelList** labels, bool* isDefault) {
    for (;;) {
        if (_t1.kind == Token::KEYWORD_CASE) {
            advance();
            Any* value = basic();
            if (value == nullptr) {
                pError("Expected literal value after 'case'");
                return false;
            }
            // Created at the first value, so a run holding just "default:" allocates no list.
            if (*labels == nullptr) *labels = new LabelList();
            (*labels)->add(value);
            if (!_t1.isPunct(':')) {
                pError("Expected ':' after 'case' <literal>");
                return false;
            }
            advance();
        } else if (_t1.kind == Token::KEYWORD_DEFAULT) {
            advance();
            if (!_t1.isPunct(':')) {
                pError("Expected ':' after 'default'");
                return false;
            }
            advance();
            *isDefault = true;
        } else {
            return true;
        }
    }
}

// Reads the literal of a case label, which may be a constant but no expression. The caller owns
// the new Any. Null means no literal was found and nothing was reported; caseLabels() adds the
// message.
Any* Parser::basic() {
    bool negative = false;
    if (_t1.isPunct('-')) {
        negative = true;
        advance();
    }
    Any* value = nullptr;
    switch (_t1.kind) {
        case Token::STRING:
        case Token::DOUBLE:
        case Token::FLOAT:
        case Token::INTEGER:
        case Token::LONG_INTEGER:
        case Token::BOOL:
            value = new Any(_t1.value);
            // For "case -3:" the token holds 3 and the sign is set afterwards on the new Any. The
            // kind test keeps setSign() away from strings and booleans.
            if (negative && isNumberKind(_t1.kind)) value->setSign(-1);
            break;
        case Token::LITERAL_NULL:
            value = new Any();
            break;
        default:
            return nullptr;
    }
    // The value has been taken from _t1 by now; advancing earlier would read the next token
    // instead.
    advance();
    return value;
}

// Wraps _statement() with the two things common to all statements: the nesting count, and the
// template text that stands before the statement's first token.
StmtAstNode* Parser::statement() {
    if (!enter()) return nullptr;
    StmtAstNode* result = nullptr;
    if (_t1.templateText != nullptr) {
        OutputStmt* text = new OutputStmt(_t1.takeTemplateText());
        text->setLocation(this, _t1);
        if (_t1.expression) {
            // An expression scriptlet: its value is written after the text,
            // and no ";" follows it.
            text->expression = assignment();
            if (text->expression == nullptr) {
                delete text;
            } else {
                result = text;
            }
        } else {
            // The text is taken off the token before the statement is parsed, since parsing moves
            // the window on. It is then hung on the result as its lead, or deleted if there is no
            // result.
            result = _statement();
            if (result == nullptr) {
                delete text;
            } else {
                result->lead = text;
            }
        }
    } else {
        result = _statement();
    }
    // Reached on success and failure alike, which keeps enter() and leave() paired.
    leave();
    return result;
}

// Chooses the rule from the first token alone. At END or "}" it returns null without reporting
// anything, so null does not always mean an error: statements() ends its list there, and
// forStatement() supplies its own message.
StmtAstNode* Parser::_statement() {
    switch (_t1.kind) {
        case Token::END:
            return nullptr;
        case Token::KEYWORD_BREAK:
        case Token::KEYWORD_CONTINUE:
            return flowStatement();
        case Token::KEYWORD_DO:
            return doWhileStatement();
        case Token::KEYWORD_FOR:
            return forStatement();
        case Token::KEYWORD_IF:
            return ifStatement();
        case Token::KEYWORD_SWITCH:
            return switchStatement();
        case Token::KEYWORD_WHILE:
            return whileStatement();
        case Token::KEYWORD_FUNCTION:
            return functionDeclaration();
        case Token::KEYWORD_RETURN:
            return returnStatement();
        case Token::KEYWORD_VAR:
        case Token::KEYWORD_LET:
            return declarations();
        default:
            break;
    }
    // Tested before the expression rule, so "{" at the start of a statement opens a block. An
    // object literal can stand there only inside something else, such as parentheses.
    if (_t1.isPunct('{')) return block();
    if (_t1.isPunct('}')) return nullptr;
    return expressionStatement();
}

// On failure the window stays on the offending token, and the caller must delete the node it has
// built.
bool Parser::endOfStatement(const char* message) {
    if (!_t1.isPunct(';')) {
        pError(message);
        return false;
    }
    advance();
    return true;
}

StmtAstNode* Parser::block() {
    // Saved now because statements() moves the window far past the "{" that the error below points
    // to.
    int line = _t1.line;
    int column = _t1.column;
    advance();
    StmtListAstNode* list = statements();
    if (list == nullptr) return nullptr;
    // Set for braced blocks alone in this rule set: function and switch bodies call statements()
    // directly, and the list made by declarations() leaves scopeKind at its default too.
    list->scopeKind = 1;
    if (!_t1.isPunct('}')) {
        // The place of the "{" says more than the end of the text.
        pError("Unmatched '{'", new Location(_sourceName, line, column == 0 ? 1 : column));
        delete list;
        return nullptr;
    }
    advance();
    return list;
}

StmtAstNode* Parser::flowStatement() {
    // One node class serves both keywords; the token kind tells break from continue, so it must be
    // read before advance().
    FlowStmtAstNode* flow = new FlowStmtAstNode(_t1.kind);
    flow->setLocation(this, _t1);
    advance();
    if (!endOfStatement(kExpectedSemicolon)) {
        delete flow;
        return nullptr;
    }
    return flow;
}

StmtAstNode* Parser::returnStatement() {
    int line = _t1.line;
    int column = _t1.column;
    advance();
    // A value is required. For "return;" assignment() meets the ";" and fails with "Primary
    // expression expected".
    ExprAstNode* value = assignment();
    if (value == nullptr) return nullptr;
    ReturnStmtAstNode* result = new ReturnStmtAstNode(value);
    // At the keyword, like every other statement: errors of the run name it.
    locate(result, line, column);
    if (!endOfStatement(kExpectedSemicolon)) {
        delete result;
        return nullptr;
    }
    return result;
}

StmtAstNode* Parser::expressionStatement() {
    // Made before the expression is parsed so that it carries the location of the statement's
    // first token. A lone ";" is no statement here, because assignment() needs an operand.
    AssignmentStmtAstNode* result = new AssignmentStmtAstNode();
    result->setLocation(this, _t1);
    result->expression = assignment();
    if (result->expression == nullptr || !endOfStatement(kExpectedSemicolon)) {
        delete result;
        return nullptr;
    }
    return result;
}

// Yields the bare node for a single name and a list for several. In "let a = 1, b;" the node for a
// is made first; on reaching b a list is created, a moves into it, then b joins, and the list is
// returned.
StmtAstNode* Parser::declarations() {
    int kind = _t1.kind == Token::KEYWORD_LET ? LetOrVarAstNode::kLet : LetOrVarAstNode::kVar;
    int line = _t1.line;
    int column = _t1.column;
    advance();
    StmtAstNode* result = nullptr;
    StmtListAstNode* list = nullptr;
    for (;;) {
        if (_t1.kind != Token::IDENT) {
            pError("Identifier expected after 'var' or 'let'");
            break;
        }
        LetOrVarAstNode* name = new LetOrVarAstNode(textOf(_t1), nullptr, kind);
        if (result == nullptr) {
            // The first name takes the place of the keyword, the later ones their own token.
            locate(name, line, column);
            result = name;
        } else {
            name->setLocation(this, _t1);
            if (list == nullptr) {
                // A second name: the names so far become a list.
                list = new StmtListAstNode(0);
                locate(list, line, column);
                list->addStatement(result);
                // From here the list holds the first name, so result must be redirected for the
                // single delete at the end to cover everything.
                result = list;
            }
            list->addStatement(name);
        }
        advance();
        if (_t1.isPunct('=')) {
            advance();
            name->value = assignment();
            // The name already hangs on result, directly or through the list, so leaving the loop
            // is enough to have it deleted.
            if (name->value == nullptr) break;
            if (!_t1.isPunct(';') && !_t1.isPunct(',')) {
                pError("Expected ';' or ',' to follow statement.");
                break;
            }
        } else if (!_t1.isPunct(';') && !_t1.isPunct(',')) {
            pError("'=' operator expected after 'var' or 'let' <identifier>");
            break;
        }
        // Read before advance() consumes the separator. The closing ";" is consumed here as well,
        // so callers must not ask endOfStatement() for another one.
        bool more = _t1.isPunct(',');
        advance();
        if (!more) return result;
    }
    delete result;
    return nullptr;
}

// Builds the same tree as "f = function (...) {...};" would: an identifier on the left and an
// object node holding the function on the right.
StmtAstNode* Parser::functionDeclaration() {
    int line = _t1.line;
    int column = _t1.column;
    advance();
    if (_t1.kind != Token::IDENT) {
        pError("function name expected after the 'function' keyword");
        return nullptr;
    }
    IdentAstNode* target = new IdentAstNode(textOf(_t1));
    // The name is located at the "function" keyword, and that place is passed on below to the
    // function and to the whole statement.
    locate(target, line, column);
    advance();
    Function* function = pFunction();
    if (function == nullptr) {
        // Until the assignment node below holds them, the parts belong to this rule and have to be
        // deleted one by one.
        delete target;
        return nullptr;
    }
    function->setName(target->name);
    function->setLocation(target->getLocation());
    // The declaration is an assignment made when the statement runs.
    ObjectAstNode* value = new ObjectAstNode(function);
    value->setLocation(this, _t1);
    AssignmentExprAstNode* assign = new AssignmentExprAstNode();
    assign->setLocation(this, _t1);
    // Once both sides are attached, deleting the statement is the one clean-up left for the error
    // path.
    assign->left = target;
    assign->right = value;
    AssignmentStmtAstNode* result = new AssignmentStmtAstNode(assign);
    result->setLocation(this, target->getLocation());
    // Unlike in JavaScript, the ";" after the closing "}" is required, as for any other
    // assignment.
    if (!endOfStatement(kExpectedSemicolon)) {
        delete result;
        return nullptr;
    }
    return result;
}

// Parses from the "(" of the argument list to the closing "}" for both declarations and function
// expressions. The name and location are set by those callers. The result belongs to the caller;
// on failure the partial function is deleted here.
Function* Parser::pFunction() {
    if (!_t1.isPunct('(')) {
        pError("Argument list starting with '(' expected after 'function <functionName>'");
        return nullptr;
    }
    advance();
    Function* function = new Function();
    if (_t1.isPunct(')')) {
        advance();
    } else if (_t1.kind != Token::IDENT) {
        pError("variable name expected after 'function <functionName> ('");
        delete function;
        return nullptr;
    } else {
        // Entered with an identifier in _t1, and each turn restores that: a comma must be followed
        // by another name. So "(a, b)" passes and "(a,)" is refused. Repeated names are handed to
        // addArgument() unchecked.
        for (;;) {
            function->addArgument(textOf(_t1));
            advance();
            if (_t1.isPunct(')')) {
                advance();
                break;
            }
            const char* error = nullptr;
            if (!_t1.isPunct(',')) {
                error = "Expected ')' after arguments";
            } else {
                advance();
                if (_t1.kind != Token::IDENT) error = "variable name expected in argument list";
            }
            if (error != nullptr) {
                pError(error);
                delete function;
                return nullptr;
            }
        }
    }
    const char* error = nullptr;
    if (!_t1.isPunct('{')) {
        error = "Expected '{' to start body of function after arguments";
    } else {
        advance();
        StmtListAstNode* body = statements();
        if (body == nullptr) {
            delete function;
            return nullptr;
        }
        // Attached before the "}" is checked, so that deleting the function on the error path
        // takes the body with it.
        function->setBody(body);
        if (_t1.isPunct('}')) {
            advance();
            return function;
        }
        error = "Expected '}' to terminate body of function";
    }
    pError(error);
    delete function;
    return nullptr;
}

// An "else if" continues this loop instead of recursing through statement(), so a long chain uses
// neither stack nor nesting levels. The result is a flat list of condition and branch pairs, tried
// in source order.
StmtAstNode* Parser::ifStatement() {
    IfStmtAstNode* result = new IfStmtAstNode();
    result->setLocation(this, _t1);
    bool first = true;
    for (;;) {
        // Skips "if" in every round: on the first the statement starts there, and on later ones
        // the step below has moved from "else" onto it.
        advance();
        if (!_t1.isPunct('(')) {
            pError("Expected '(' after 'if' keyword");
            break;
        }
        advance();
        ExprAstNode* condition = assignment();
        if (condition == nullptr) break;
        if (!_t1.isPunct(')')) {
            pError(first ? "Expected ')' after 'if ( <expression> '"
                         : "Expected ')' after 'else if ( <expression> '");
            // The condition is not part of result until its entry is appended, so it has to be
            // deleted separately up to that point.
            delete condition;
            break;
        }
        advance();
        // END or "}" in place of a branch drops the whole chain, silently.
        StmtAstNode* branch = statement();
        if (branch == nullptr) {
            delete condition;
            break;
        }
        result->append(new StmtHelperEntry(condition, branch));
        first = false;
        if (_t1.kind != Token::KEYWORD_ELSE) return result;
        // Needs the second token of the window, as "else" alone does not tell whether the chain
        // goes on or ends with a plain branch.
        if (_t2.kind == Token::KEYWORD_IF) {
            advance();
            continue;
        }
        advance();
        StmtAstNode* last = statement();
        if (last == nullptr) break;
        // A null condition marks the final else branch, which is why no further entry follows it.
        result->append(new StmtHelperEntry(nullptr, last));
        return result;
    }
    delete result;
    return nullptr;
}

// Called with the keyword still in _t1: the first advance() skips it. Leaves the window behind the
// ")". The two messages come from the caller so that they name its keyword.
ExprAstNode* Parser::parenthesised(const char* open, const char* close) {
    advance();
    if (!_t1.isPunct('(')) {
        pError(open);
        return nullptr;
    }
    advance();
    ExprAstNode* expression = assignment();
    if (expression == nullptr) return nullptr;
    if (!_t1.isPunct(')')) {
        pError(close);
        delete expression;
        return nullptr;
    }
    advance();
    return expression;
}

StmtAstNode* Parser::whileStatement() {
    WhileStmtAstNode* result = new WhileStmtAstNode();
    result->setLocation(this, _t1);
    result->condition = parenthesised("Expected '(' after 'while' keyword",
                                      "Expected ')' after 'while ( <expression> '");
    if (result->condition != nullptr) result->body = statement();
    // This one test covers a failed condition as well, because the body is then still unset. It
    // relies on the node starting with a null body.
    if (result->body == nullptr) {
        delete result;
        return nullptr;
    }
    return result;
}

StmtAstNode* Parser::doWhileStatement() {
    DoWhileStmtAstNode* result = new DoWhileStmtAstNode();
    result->setLocation(this, _t1);
    advance();
    result->body = statement();
    if (result->body != nullptr) {
        if (_t1.kind != Token::KEYWORD_WHILE) {
            pError("Expected 'while' after 'do' <statement>");
        } else {
            // parenthesised() skips the "while" just tested for.
            result->condition = parenthesised("Expected '(' after 'while' keyword",
                                              "Expected ')' after 'while ( <expression> '");
            if (result->condition != nullptr &&
                endOfStatement("Expected ';' after 'do .. while ( <expression> )'"))
                return result;
        }
    }
    delete result;
    return nullptr;
}

StmtAstNode* Parser::switchStatement() {
    SwitchStmtAstNode* result = new SwitchStmtAstNode();
    result->setLocation(this, _t1);
    result->value = parenthesised("Expected '(' after 'switch' keyword",
                                  "Expected ')' after 'switch ( <expression> '");
    if (result->value != nullptr) {
        if (!_t1.isPunct('{')) {
            pError("Expected '{' to start body of switch statement");
        } else {
            advance();
            // The case labels are not handled here; statements() attaches them to the statements
            // of the body.
            result->body = statements();
            if (result->body != nullptr) {
                if (_t1.isPunct('}')) {
                    advance();
                    return result;
                }
                pError("Expected '}' to end body of switch statement");
            }
        }
    }
    delete result;
    return nullptr;
}

// Any failure falls through to the common end. error is set just for what this rule finds itself;
// where an inner rule has failed it stays null.
StmtAstNode* Parser::forStatement() {
    ForStmtAstNode* result = new ForStmtAstNode();
    result->setLocation(this, _t1);
    advance();
    const char* error = nullptr;
    if (!_t1.isPunct('(')) {
        error = "Expected '(' after 'for' keyword";
    } else {
        advance();
        // The initialiser is a whole statement and consumes its own ";", so none is checked before
        // the condition. That is also why the first part cannot be left empty: "for (;" fails on
        // the missing operand.
        result->initialiser = statement();
        if (result->initialiser == nullptr) {
            if (!_failed) error = "Expected a statement after 'for ('";
        } else {
            // conditional() keeps a bare "a = b" out of the condition; in parentheses it is
            // accepted. The update below is parsed by assignment() and may assign. Neither part
            // may be empty.
            result->condition = conditional();
            if (result->condition != nullptr) {
                if (!_t1.isPunct(';')) {
                    error = "Expected ';' after 'for ( <expression> ; <condition> '";
                } else {
                    advance();
                    result->update = assignment();
                    if (result->update != nullptr) {
                        if (!_t1.isPunct(')')) {
                            error =
                                "Expected ')' after 'for ( <expression> ; <condition> ; "
                                "<expression> '";
                        } else {
                            advance();
                            result->body = statement();
                            if (result->body != nullptr) return result;
                        }
                    }
                }
            }
        }
    }
    if (error != nullptr) pError(error);
    delete result;
    return nullptr;
}

// ---- Expressions ----

ExprAstNode* Parser::assignment() {
    // Groups to the right by calling itself for the value: "a = b = 3" becomes a = (b = 3), and
    // each further "=" counts as one nesting level.
    if (!enter()) return nullptr;
    ExprAstNode* target = conditional();
    if (target != nullptr && assignmentOperator() != 0) {
        AssignmentExprAstNode* assign = new AssignmentExprAstNode();
        assign->setLocation(this, _t1);
        assign->left = target;
        BinaryExprAstNode* operation = nullptr;
        // Consumes the operator. For "a += 2" it also yields an addition node still without
        // operands; for a plain "=" operation stays null.
        pAssignment(&operation);
        ExprAstNode* value = assignment();
        if (value == nullptr) {
            delete operation;
            // The target was attached as the left side, so it goes with the assignment, and the
            // pointer must be cleared before it is returned.
            delete assign;
            target = nullptr;
        } else if (operation != nullptr) {
            // a op= b is a = a op b with the one node a: the assignment owns it.
            operation->left = target;
            operation->right = value;
            assign->right = operation;
            target = assign;
        } else {
            assign->right = value;
            target = assign;
        }
    }
    leave();
    return target;
}

// Returns the arithmetic opcode of a compound assignment, which pAssignment() uses directly for
// the operation node. Only + - * / % combine with "=". A plain "=" needs no look at the next
// token, since conditional() has consumed any "==" before this is asked.
int Parser::assignmentOperator() const {
    switch (punctOf(_t1)) {
        case '=':
            return OP_ASSIGN;
        case '+':
            return _t2.isPunct('=') ? OP_PLUS : 0;
        case '-':
            return _t2.isPunct('=') ? OP_MINUS : 0;
        case '*':
            return _t2.isPunct('=') ? OP_TIMES : 0;
        case '/':
            return _t2.isPunct('=') ? OP_DIVIDE : 0;
        case '%':
            return _t2.isPunct('=') ? OP_MODULO : 0;
        default:
            return 0;
    }
}

bool Parser::pAssignment(BinaryExprAstNode** operation) {
    *operation = nullptr;
    int code = assignmentOperator();
    // Nothing has been consumed in this case.
    if (code == 0) return false;
    if (code != OP_ASSIGN) {
        _OPCODE op = static_cast<_OPCODE>(code);
        if (code == OP_PLUS || code == OP_MINUS) {
            *operation = new AddAstNode(op);
        } else {
            *operation = new MulAstNode(op);
        }
        (*operation)->setLocation(this, _t1);
        // Compound operators are two tokens, so this skips the arithmetic sign and the advance()
        // below skips the "=".
        advance();
    }
    advance();
    return true;
}

ExprAstNode* Parser::conditional() {
    // Saved because whether this is a conditional is not known until the whole condition has been
    // read.
    int line = _t1.line;
    int column = _t1.column;
    ExprAstNode* condition = logicalOr();
    if (condition == nullptr || !_t1.isPunct('?')) return condition;
    advance();
    ConditionalExpressionAstNode* result = new ConditionalExpressionAstNode();
    locate(result, line, column);
    result->condition = condition;
    // The then part takes no assignment; the else part does.
    if (enter()) {
        // Counted separately because conditional() does not call enter() itself, and "a ? b ? c
        // ..." would otherwise recurse without a limit.
        result->thenExpression = conditional();
        leave();
    }
    // Still null if enter() refused, so that case ends in the same clean-up as a failed then part.
    if (result->thenExpression != nullptr) {
        if (!_t1.isPunct(':')) {
            pError("Expected ':' after 'expression ? expression ");
        } else {
            advance();
            // assignment() makes "a ? b : c = 1" read as a ? b : (c = 1), and lets conditionals
            // chain in the else part.
            result->elseExpression = assignment();
            if (result->elseExpression != nullptr) return result;
        }
    }
    delete result;
    return nullptr;
}

ExprAstNode* Parser::logicalOr() {
    return binary(kLogicalOr);
}

// The operand level of typeof, see typeofExpression().
ExprAstNode* Parser::compare() {
    return binary(kCompare);
}

// Every level groups to the right: the right operand of an operator is parsed
// at the operator's own level, so it takes every later operator of that level
// and of the tighter ones, and the loop goes on only with looser operators.
ExprAstNode* Parser::binary(int level) {
    // typeof is accepted where an operand of level kCompare or looser starts, so "1 == typeof x"
    // parses, while "1 + typeof x" asks for an operand at kAdd and fails there.
    ExprAstNode* left = level <= kCompare && _t1.kind == Token::KEYWORD_TYPEOF
                            ? typeofExpression()
                            : prePrimaryExpression();
    while (left != nullptr) {
        int code = 0;
        int found = binaryOperator(&code);
        // A looser operator is left to a caller. In "2 * 3 + 4" the operand after "*" is parsed at
        // kMul, stops at "+" and returns 3; the loop then makes 2 * 3 the left side of the
        // addition. "10 - 4 - 3" instead becomes 10 - (4 - 3), which is 9.
        if (found == kNoLevel || found < level) break;
        BinaryExprAstNode* operation = pBinary(found, code);
        // Attached at once, so that deleting the operation on either error path below also
        // disposes of the left side.
        operation->left = left;
        left = operation;
        // Each operator costs a level while its right operand is parsed, so a long "a + b + c"
        // chain is bounded by kMaxNesting. Growth on the left needs no count: every turn of the
        // loop finds a looser level than the last, so there are at most ten.
        if (!enter()) {
            delete operation;
            return nullptr;
        }
        operation->right = binary(found);
        leave();
        if (operation->right == nullptr) {
            delete operation;
            return nullptr;
        }
    }
    return left;
}

ExprAstNode* Parser::typeofExpression() {
    TypeofAstNode* result = new TypeofAstNode();
    result->setLocation(this, _t1);
    advance();
    if (enter()) {
        // The operand reaches over comparisons and everything tighter: "typeof a < b" is typeof (a
        // < b). It stops at "==", so in typeof x == "string" the comparison with the string is
        // made on the result of typeof.
        result->operand = compare();
        leave();
    }
    // Covers a refused enter() too, where the operand was never set.
    if (result->operand == nullptr) {
        delete result;
        return nullptr;
    }
    return result;
}

// Only looks and consumes nothing; pBinary() advances over the tokens. *code is written only when
// a level other than kNoLevel is returned.
int Parser::binaryOperator(int* code) const {
    // Every operator is punctuation; the longer ones are formed from
    // consecutive punctuation tokens, white space between them or not.
    switch (punctOf(_t1)) {
        case '|':
            // The longer form is tested first, since "|" alone would match both. "|=" is not a
            // compound assignment: it reads as "|" followed by an operand that cannot start with
            // "=". The same holds for "&", "^" and the shifts.
            if (_t2.isPunct('|')) {
                *code = OP_LOGICAL_OR;
                return kLogicalOr;
            }
            *code = OP_BITWISE_OR;
            return kBitwiseOr;
        case '&':
            if (_t2.isPunct('&')) {
                *code = OP_LOGICAL_AND;
                return kLogicalAnd;
            }
            *code = OP_BITWISE_AND;
            return kBitwiseAnd;
        case '^':
            *code = OP_BITWISE_XOR;
            return kBitwiseXor;
        case '=':
            // A single "=" belongs to assignment(), so the expression ends here.
            if (!_t2.isPunct('=')) return kNoLevel;
            *code = _t3.isPunct('=') ? OP_IDENTICAL : OP_EQUAL;
            return kEquals;
        case '!':
            if (!_t2.isPunct('=')) return kNoLevel;
            *code = _t3.isPunct('=') ? OP_NOT_IDENTICAL : OP_NOT_EQUAL;
            return kEquals;
        case '<':
            if (_t2.isPunct('=')) {
                *code = OP_LESS_EQUAL;
                return kCompare;
            }
            if (_t2.isPunct('<')) {
                *code = OP_SHIFT_LEFT;
                return kShift;
            }
            *code = OP_LESS;
            return kCompare;
        case '>':
            if (_t2.isPunct('=')) {
                *code = OP_GREATER_EQUAL;
                return kCompare;
            }
            if (_t2.isPunct('>')) {
                *code = _t3.isPunct('>') ? OP_SHIFT_RIGHT_UNSIGNED : OP_SHIFT_RIGHT;
                return kShift;
            }
            *code = OP_GREATER;
            return kCompare;
        case '+':
        case '-':
            // Followed by "=" it is a compound assignment.
            if (_t2.isPunct('=')) return kNoLevel;
            *code = _t1.isPunct('+') ? OP_PLUS : OP_MINUS;
            return kAdd;
        case '*':
        case '/':
        case '%':
            if (_t2.isPunct('=')) return kNoLevel;
            *code = _t1.isPunct('*') ? OP_TIMES : _t1.isPunct('/') ? OP_DIVIDE : OP_MODULO;
            return kMul;
        default:
            return kNoLevel;
    }
}

// The level selects the node class and the code the operation within it. The logical and bitwise
// levels have one operator each, so their nodes need no code. The caller supplies both operands.
BinaryExprAstNode* Parser::pBinary(int level, int code) {
    BinaryExprAstNode* result;
    _OPCODE op = static_cast<_OPCODE>(code);
    switch (level) {
        case kLogicalOr:
            result = new LogicalOrAstNode();
            break;
        case kLogicalAnd:
            result = new LogicalAndAstNode();
            break;
        case kBitwiseOr:
            result = new BitwiseOrAstNode();
            break;
        case kBitwiseXor:
            result = new BitwiseXorAstNode();
            break;
        case kBitwiseAnd:
            result = new BitwiseAndAstNode();
            break;
        case kEquals:
            result = new EqualsAstNode(op);
            break;
        case kCompare:
            result = new CompareAstNode(op);
            break;
        case kShift:
            result = new ShiftAstNode(op);
            break;
        case kAdd:
            result = new AddAstNode(op);
            break;
        // Stands for kMul, the one level left; binary() does not call this with kNoLevel.
        default:
            result = new MulAstNode(op);
            break;
    }
    // Located at the operator's first token, so it must come before the tokens are skipped.
    result->setLocation(this, _t1);
    for (int n = operatorLength(code); n > 0; n--) advance();
    return result;
}

ExprAstNode* Parser::prePrimaryExpression() {
    UnaryExprAstNode* prefix = nullptr;
    int c = punctOf(_t1);
    // The two signs must touch: "--x" decrements, while "- -x" is read as a negation whose operand
    // starts with "-" and is refused, as one prefix is the limit.
    if ((c == '+' || c == '-') && _t2.isPunct(c) && !_t2.spaceBefore) {
        if (c == '+') {
            prefix = new IncrementAstNode(true);
        } else {
            prefix = new DecrementAstNode(true);
        }
        prefix->setLocation(this, _t1);
        advance();
        advance();
    } else if (c == '+') {
        // A unary plus is skipped and leaves no trace in the tree.
        advance();
    } else if (c == '-' || c == '~' || c == '!') {
        if (c == '-') {
            prefix = new NegativeAstNode();
        } else if (c == '~') {
            prefix = new BitwiseNotAstNode();
        } else {
            prefix = new BooleanNotAstNode();
        }
        prefix->setLocation(this, _t1);
        advance();
    }
    // The operand is a postfix chain, never another unary expression.
    ExprAstNode* operand = primaryExpression();
    if (operand == nullptr) {
        // Lower rules return null both after reporting an error and when they simply found no
        // operand; _failed tells the two apart.
        if (!_failed) pError("Primary expression expected");
        delete prefix;
        return nullptr;
    }
    ExprAstNode* result = operand;
    if (prefix != nullptr) {
        prefix->operand = operand;
        result = prefix;
    }
    c = punctOf(_t1);
    if ((c == '+' || c == '-') && _t2.isPunct(c)) {
        UnaryExprAstNode* postfix;
        if (c == '+') {
            postfix = new IncrementAstNode(false);
        } else {
            postfix = new DecrementAstNode(false);
        }
        postfix->setLocation(this, _t1);
        advance();
        advance();
        postfix->operand = result;
        result = postfix;
    }
    return result;
}

// Parses an operand with its trailing member, index and call links, such as a.b[1](2). The links
// are taken in a loop and wrap from the inside out, the last link ending up as the root.
ExprAstNode* Parser::primaryExpression() {
    ExprAstNode* chain = prePrimary();
    // Each link wraps the chain so far, so each counts as one level: the tree
    // stays as shallow as the limit, for its evaluation and its destruction.
    int links = 0;
    bool ok = chain != nullptr;
    while (ok) {
        int c = punctOf(_t1);
        if (c != '.' && c != '[' && c != '(') break;
        // A refused level is not added to links, so the subtraction at the end returns exactly
        // what was taken.
        if (!enter()) {
            ok = false;
            break;
        }
        links++;
        if (c == '.') {
            ok = memberLink(&chain, links == 1);
        } else if (c == '[') {
            ArrayDerefAstNode* index = new ArrayDerefAstNode();
            index->setLocation(this, _t1);
            // The chain is moved into the new node before the link's contents are parsed. If that
            // fails, deleting chain removes the whole construct once.
            index->base = chain;
            chain = index;
            ok = indexes(index);
        } else {
            FnCallAstNode* call = new FnCallAstNode();
            call->setLocation(this, _t1);
            call->object = chain;
            chain = call;
            ok = arguments(call);
        }
    }
    // The levels stay taken until the chain is complete, so arguments and indexes nested in it
    // count on top of them. They are given back on failure too.
    _depth -= links;
    if (!ok) {
        delete chain;
        return nullptr;
    }
    return chain;
}

bool Parser::memberLink(ExprAstNode** chain, bool firstLink) {
    printf(2, "token is a . so case 1\n");
    // Looks two tokens past the "." to tell a call from a plain member. As the first link, a.f(x)
    // goes the other way: a member node here, then the "(" is picked up by primaryExpression() as
    // a call link of its own.
    if (!firstLink && _t2.kind == Token::IDENT && _t3.isPunct('(')) {
        // a.b.f(x): a call of the member function f on a.b.
        printf(2, "token implies a function call\n");
        advance();
        FnCallAstNode* call = new FnCallAstNode();
        call->setLocation(this, _t1);
        // Copied because the token leaves the window with the advance() below, which puts "(" into
        // _t1 as arguments() requires.
        call->functionName = strdup(textOf(_t1));
        call->object = *chain;
        *chain = call;
        advance();
        return arguments(call);
    }
    MemberDerefAstNode* member = new MemberDerefAstNode();
    member->setLocation(this, _t1);
    member->object = *chain;
    *chain = member;
    advance();
    // Whatever prePrimary() accepts may follow the "."; the rule does not insist on an identifier.
    member->member = prePrimary();
    if (member->member == nullptr) {
        if (!_failed) pError("Member name expected after '.'");
        return false;
    }
    return true;
}

bool Parser::indexes(ArrayDerefAstNode* node) {
    // Consecutive indexes share one node, so a[1][2] is one link holding two array operations, in
    // source order. The caller has seen the first "[", so there is at least one.
    while (_t1.isPunct('[')) {
        advance();
        ExprAstNode* index = assignment();
        if (index == nullptr) return false;
        // Handed over before the "]" is checked, so the error path has nothing of its own to
        // delete.
        node->addArrayOperation(index);
        if (!_t1.isPunct(']')) {
            pError("']' expected");
            return false;
        }
        advance();
    }
    return true;
}

ExprAstNode* Parser::prePrimary() {
    if (_t1.kind == Token::KEYWORD_NEW) return newExpression();
    return primary();
}

ExprAstNode* Parser::newExpression() {
    // The class name is cut at 255 bytes.
    constexpr size_t kMaxClassName = 255;
    // Joins the dotted parts of the class name into one string. For "new java.util.X()" the length
    // grows from 4 to 9 to 11.
    advance();
    char* name = nullptr;
    size_t length = 0;
    for (;;) {
        if (_t1.kind != Token::IDENT) {
            pError("Expected class name after 'new'");
            free(name);
            return nullptr;
        }
        const char* part = textOf(_t1);
        size_t room = kMaxClassName - length;
        // From the second part on, one byte more is needed for the dot. With 250 bytes in place
        // and a part of 10, add is 11 but room is 5, so the dot and 4 bytes are copied and the
        // name ends at 255.
        size_t add = strlen(part) + (name != nullptr ? 1 : 0);
        if (add > room) add = room;
        // The first round passes a null name, which makes realloc() allocate. The extra byte is
        // for the terminator. On failure the old block is still valid and has to be freed.
        char* grown = static_cast<char*>(realloc(name, length + add + 1));
        if (grown == nullptr) {
            free(name);
            return nullptr;
        }
        name = grown;
        // add includes the dot, so add - 1 bytes of the part follow it. Testing add first keeps
        // that subtraction from wrapping once the room is used up.
        if (add > 0 && length > 0) {
            name[length] = '.';
            memcpy(name + length + 1, part, add - 1);
        } else {
            memcpy(name + length, part, add);
        }
        length += add;
        name[length] = '\0';
        advance();
        if (!_t1.isPunct('.')) break;
        advance();
    }
    FnCallAstNode* call = new FnCallAstNode();
    call->isNew = true;
    // From here the name belongs to the call, so the error path deletes the call and does not free
    // the name again.
    call->className = name;
    call->setLocation(this, _t1);
    // Without an argument list there is no operand.
    if (!arguments(call)) {
        delete call;
        return nullptr;
    }
    return call;
}

bool Parser::arguments(FnCallAstNode* call) {
    // Fails without a message when there is no "(". The chain rules have already seen one; for
    // "new X" the caller's null leads to "Primary expression expected".
    if (!_t1.isPunct('(')) return false;
    advance();
    if (_t1.isPunct(')')) {
        advance();
        return true;
    }
    for (;;) {
        ExprAstNode* argument = assignment();
        if (argument == nullptr) return false;
        // The call takes each argument as soon as it is parsed, so on failure the caller deletes
        // just the call. After a comma another argument is required: "f(a,)" is refused.
        call->addArgument(argument);
        if (_t1.isPunct(')')) {
            advance();
            return true;
        }
        if (!_t1.isPunct(',')) {
            pError("Expected ')' after arguments");
            return false;
        }
        advance();
    }
}

// Null from the end of this rule means that no operand starts here and nothing was reported,
// whereas the sub-rules it calls report their own errors.
ExprAstNode* Parser::primary() {
    switch (_t1.kind) {
        case Token::IDENT: {
            IdentAstNode* result = new IdentAstNode(textOf(_t1));
            result->setLocation(this, _t1);
            advance();
            return result;
        }
        case Token::STRING:
        case Token::DOUBLE:
        case Token::FLOAT:
        case Token::INTEGER:
        case Token::LONG_INTEGER:
        case Token::BOOL:
        case Token::LITERAL_NULL:
        case Token::LITERAL_UNDEFINED:
        case Token::LITERAL_REGEX: {
            // Built from the token in the window, so it has to come before advance(); the location
            // is then read from the node's own token.
            LiteralAstNode* result = new LiteralAstNode(&_t1);
            result->setLocation(this, result->token);
            advance();
            return result;
        }
        case Token::KEYWORD_FUNCTION:
            return functionExpression();
        default:
            break;
    }
    int c = punctOf(_t1);
    if (c == '(') {
        advance();
        // Parentheses allow a full assignment inside and add no node: the grouping survives only
        // in the shape of the tree. Nested ones are bounded by the enter() in assignment().
        ExprAstNode* inner = assignment();
        if (inner == nullptr) return nullptr;
        // Moves the inner node's location to the token after the expression, normally the ")".
        inner->setLocation(this, _t1);
        if (!_t1.isPunct(')')) {
            pError("Expected ')'");
            delete inner;
            return nullptr;
        }
        advance();
        return inner;
    }
    // In operand position "{" starts an object literal; at the start of a statement _statement()
    // has already claimed it for a block.
    if (c == '{') return jsObject();
    if (c == '[') return jsArray();
    // No primary; the unary level reports it. An ERROR token's own message
    // is not reported.
    return nullptr;
}

ExprAstNode* Parser::functionExpression() {
    int line = _t1.line;
    int column = _t1.column;
    advance();
    // pFunction() expects "(" right after the keyword, so a function expression cannot carry a
    // name.
    Function* function = pFunction();
    if (function == nullptr) return nullptr;
    Location at(_sourceName, line, column == 0 ? 1 : column);
    // The function is located at its keyword, while the node around it gets the token after the
    // body.
    function->setLocation(&at);
    ObjectAstNode* result = new ObjectAstNode(function);
    result->setLocation(this, _t1);
    return result;
}

ExprAstNode* Parser::jsObject() {
    ObjectFactoryAstNode* result = new ObjectFactoryAstNode(ObjectFactoryAstNode::kObject);
    result->setLocation(this, _t1);
    advance();
    // The empty object is settled first, because the loop below requires a member in every round.
    // For the same reason a comma before "}" is an error.
    if (_t1.isPunct('}')) {
        advance();
        return result;
    }
    for (;;) {
        if (_t1.kind != Token::STRING) {
            pError("Member name as quoted string expected in object");
            break;
        }
        // Copied because the key's token leaves the window before the value is parsed. Until add()
        // takes it, every error path in the loop must free it.
        char* name = strdup(textOf(_t1));
        advance();
        if (!_t1.isPunct(':')) {
            free(name);
            pError("Expected ':' between member name and value");
            break;
        }
        advance();
        ExprAstNode* value = assignment();
        if (value == nullptr) {
            free(name);
            break;
        }
        result->add(name, value);
        if (_t1.isPunct('}')) {
            advance();
            return result;
        }
        if (!_t1.isPunct(',')) {
            pError("Expected '}' to end object. Were there too many commas?");
            break;
        }
        advance();
    }
    delete result;
    return nullptr;
}

ExprAstNode* Parser::jsArray() {
    ObjectFactoryAstNode* result = new ObjectFactoryAstNode(ObjectFactoryAstNode::kArray);
    result->setLocation(this, _t1);
    advance();
    if (_t1.isPunct(']')) {
        advance();
        return result;
    }
    for (;;) {
        ExprAstNode* value = assignment();
        if (value == nullptr) break;
        // Arrays use the same node as objects; their elements are added with a null name.
        result->add(nullptr, value);
        if (_t1.isPunct(']')) {
            advance();
            return result;
        }
        // After a comma the loop needs another value, so "[1,]" fails on the missing operand and
        // holes such as "[1,,2]" are refused as well.
        if (!_t1.isPunct(',')) {
            pError("Expected ']' to end array. Were there too many or too few commas?");
            break;
        }
        advance();
    }
    delete result;
    return nullptr;
}
