// How the statement nodes run. Loops and switches steer through the parser's
// flags word: a `break` or `continue` sets its bit, every statement list stops
// after a statement that leaves a bit set, a loop clears both bits after each
// pass and a switch only the break bit. A `return` sets no flag at all: it only
// replaces the parser's pending return value, and the statements after it
// still run. Stored scripts rely on these rules; keep them.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "object/any.h"
#include "runtime/vfs.h"
#include "xpl/ast.h"
#include "xpl/error.h"
#include "xpl/parser.h"
#include "xpl/stmt.h"
#include "xpl/varset.h"

namespace {

constexpr int kContinueFlag = 1;
constexpr int kBreakFlag = 2;

// Status codes recorded where a failure would otherwise leave no Error.
constexpr int kWriteFailure = 22;  // "Write Failure": no output file, or it refused
constexpr int kNotDefined = 86;    // "Error but Not Defined": a node the parser left incomplete
constexpr int kBudgetSpent = 13;   // "Timeout": the parser's step budget ran out

// Pops the scope pushed by the statement on every way out.
class ScopeGuard {
  public:
    ScopeGuard(Parser* parser, int kind) : _parser(parser) { _parser->push(kind); }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ~ScopeGuard() { _parser->pop(); }

  private:
    Parser* _parser;
};

using AnyPtr = std::unique_ptr<Any>;

// A node whose child the parser never set fails with an Error rather than
// crashing; the grammar always sets them.
bool incomplete(Parser* parser, AstNode* node) {
    parser->throwErrorCode(node, Error::EvalError, kNotDefined);
    return false;
}

// Runs a nested statement in a block scope of its own (if, while, do).
bool runInBlock(Parser* parser, StmtAstNode* statement) {
    if (statement == nullptr) return true;
    ScopeGuard scope(parser, AbstractVarSet::kBlockScope);
    return statement->execute(parser);
}

// A loop's bookkeeping after one pass of its body: true when the pass ended
// on a break. Both bits are cleared, so a continue ends only the pass.
bool endPass(Parser* parser) {
    bool broke = (parser->_flags & kBreakFlag) != 0;
    parser->_flags &= ~(kBreakFlag | kContinueFlag);
    return broke;
}

// Writes all of `text` in pieces that fit the file's 32-bit count.
bool writeAll(VfsFile* file, const char* text, size_t length) {
    while (length > 0) {
        int piece = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
        if (file->write(text, piece) != piece) return false;
        text += piece;
        length -= static_cast<size_t>(piece);
    }
    return true;
}

}  // namespace

char* ObjectAssignable::toString(Parser*) {
    return strdup("<object assignable>");
}

bool StmtAstNode::budgetSpent(Parser* parser) {
    parser->throwErrorCode(this, Error::EvalError, kBudgetSpent);
    return false;
}

bool AssignmentStmtAstNode::execute(Parser* parser) {
    if (!StmtAstNode::execute(parser)) return false;
    if (expression == nullptr) return incomplete(parser, this);
    return expression->execute(parser);
}

bool LetOrVarAstNode::execute(Parser* parser) {
    if (!StmtAstNode::execute(parser)) return false;
    parser->printf(1, "LetOrVar statement, var = %s\n", name != nullptr ? name : "");
    if (name == nullptr) return incomplete(parser, this);
    AnyPtr initial;
    if (value != nullptr) {
        Any* result = nullptr;
        bool ok = value->evaluateToValue(parser, &result);
        initial.reset(result);
        if (!ok) {
            parser->printf(1, "LetOrVar: eval of left failed\n");
            return false;
        }
        if (initial == nullptr) initial = std::make_unique<Any>();
    } else {
        initial = std::make_unique<Any>();
        initial->setType(Any::kUndefined);
    }
    int status = parser->define(name, initial.release(), kind);
    if (status == 0) return true;
    // define records nothing itself (113 when a `var` finds no function scope).
    parser->throwErrorCode(this, Error::ReferenceError, status);
    return false;
}

bool ReturnStmtAstNode::execute(Parser* parser) {
    if (!StmtAstNode::execute(parser)) return false;
    if (expression == nullptr) return incomplete(parser, this);
    // The value is read now: the caller takes it after the body has run on,
    // and a reference read then would see what later statements wrote.
    Any* value = nullptr;
    if (!expression->evaluateToValue(parser, &value)) {
        delete value;
        return false;
    }
    parser->setReturnValue(value != nullptr ? value : new Any());
    return true;
}

bool FlowStmtAstNode::execute(Parser* parser) {
    if (!StmtAstNode::execute(parser)) return false;
    if (kind == kBreak) {
        parser->printf(1, "Flow: executing break\n");
        parser->_flags |= kBreakFlag;
    } else {
        parser->printf(1, "Flow: executing continue\n");
        parser->_flags |= kContinueFlag;
    }
    return true;
}

bool StmtListAstNode::execute(Parser* parser) {
    if (!StmtAstNode::execute(parser)) return false;
    std::optional<ScopeGuard> scope;
    if (scopeKind != 0) scope.emplace(parser, scopeKind);

    Entry* start = first;
    if (parser->_switchValue != nullptr) {
        // Only a switch body meets a pending value: the switch runs its body
        // right after storing it. Taking it lets every list nested in the
        // chosen statements, and every later list, run whole.
        AnyPtr value(parser->_switchValue);
        parser->_switchValue = nullptr;
        if (parser->_traceLevel <= 1) {
            char* text = value->toString(parser);
            parser->printf(1, "Skipping to case label %s\n", text != nullptr ? text : "");
            free(text);
        }
        start = nullptr;
        Entry* lastDefault = nullptr;
        for (Entry* entry = first; entry != nullptr; entry = entry->next) {
            if (entry->isDefault) lastDefault = entry;
            if (entry->labels != nullptr && entry->labels->contains(value.get())) {
                start = entry;
                break;
            }
        }
        if (start == nullptr) {
            parser->printf(1, "Skipping to default case\n");
            start = lastDefault;
            if (start == nullptr) {
                parser->printf(1, "No case and no default, switch is a no-op\n");
                return true;
            }
        }
    }

    // Later labels are not looked at: execution falls through.
    for (Entry* entry = start; entry != nullptr; entry = entry->next) {
        if (entry->statement != nullptr && !entry->statement->execute(parser)) return false;
        if (parser->_traceLevel <= 1)
            parser->printf(1, "StmtList: Flags after statement are: %d\n", parser->_flags);
        if (parser->_flags != 0) break;
    }
    return true;
}

bool IfStmtAstNode::execute(Parser* parser) {
    if (!StmtAstNode::execute(parser)) return false;
    for (StmtHelperEntry* entry = first; entry != nullptr; entry = entry->next) {
        bool taken = true;
        if (entry->condition != nullptr &&
            !ExprAstNode::expectBoolean(parser, entry->condition, &taken)) {
            return false;
        }
        if (taken) return runInBlock(parser, entry->statement);
    }
    return true;
}

bool WhileStmtAstNode::execute(Parser* parser) {
    if (!StmtAstNode::execute(parser)) return false;
    if (condition == nullptr) return incomplete(parser, this);
    for (;;) {
        bool go = false;
        if (!ExprAstNode::expectBoolean(parser, condition, &go)) return false;
        if (!go) return true;
        if (!runInBlock(parser, body)) return false;
        if (endPass(parser)) return true;
    }
}

bool DoWhileStmtAstNode::execute(Parser* parser) {
    if (!StmtAstNode::execute(parser)) return false;
    if (condition == nullptr) return incomplete(parser, this);
    for (;;) {
        if (!runInBlock(parser, body)) return false;
        bool broke = endPass(parser);
        // The condition runs after every pass, a pass that broke included.
        bool go = false;
        if (!ExprAstNode::expectBoolean(parser, condition, &go)) return false;
        if (broke || !go) return true;
    }
}

bool ForStmtAstNode::execute(Parser* parser) {
    if (!StmtAstNode::execute(parser)) return false;
    if (condition == nullptr || update == nullptr) return incomplete(parser, this);
    // One block scope for the whole statement: what the initialiser defines
    // with `let` is seen by the condition, the body and the update.
    ScopeGuard scope(parser, AbstractVarSet::kBlockScope);
    if (initialiser != nullptr && !initialiser->execute(parser)) return false;
    bool go = false;
    if (!ExprAstNode::expectBoolean(parser, condition, &go)) return false;
    while (go) {
        if (body != nullptr && !body->execute(parser)) return false;
        if (endPass(parser)) return true;
        if (!update->execute(parser)) return false;
        if (!ExprAstNode::expectBoolean(parser, condition, &go)) return false;
    }
    return true;
}

bool SwitchStmtAstNode::execute(Parser* parser) {
    if (!StmtAstNode::execute(parser)) return false;
    if (value == nullptr) return incomplete(parser, this);
    Any* selected = nullptr;
    if (!value->evaluateToValue(parser, &selected)) {
        delete selected;
        return false;
    }
    if (selected == nullptr) selected = new Any();
    ScopeGuard scope(parser, AbstractVarSet::kBlockScope);
    delete parser->_switchValue;
    parser->_switchValue = selected;
    bool ok = body == nullptr || body->execute(parser);
    // The body takes the value before its first statement; one it did not
    // take (its lead failed) must not steer whichever list runs next.
    delete parser->_switchValue;
    parser->_switchValue = nullptr;
    if (!ok) return false;
    // A continue stays set so that it reaches the enclosing loop.
    parser->_flags &= ~kBreakFlag;
    return true;
}

bool OutputStmt::execute(Parser* parser) {
    if (!StmtAstNode::execute(parser)) return false;
    VfsFile* out = parser->_stdOutput;
    if (out == nullptr) {
        parser->throwErrorCode(this, Error::EvalError, kWriteFailure);
        return false;
    }
    if (text != nullptr && !writeAll(out, text, strlen(text))) {
        parser->throwErrorCode(this, Error::EvalError, kWriteFailure);
        return false;
    }
    if (expression == nullptr) return true;

    Any* result = nullptr;
    bool ok = expression->evaluateToValue(parser, &result);
    AnyPtr shown(result);
    if (!ok) return false;
    if (shown == nullptr) return incomplete(parser, this);
    bool written;
    if (shown->getType() == Any::kString) {
        const char* chars = shown->getString();
        written = chars == nullptr || writeAll(out, chars, strlen(chars));
    } else {
        char* formatted = shown->toString(parser);
        written = formatted == nullptr || writeAll(out, formatted, strlen(formatted));
        free(formatted);
    }
    if (!written) {
        parser->throwErrorCode(this, Error::EvalError, kWriteFailure);
        return false;
    }
    return true;
}
