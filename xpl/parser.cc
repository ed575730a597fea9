// The parse-and-run context: construction, the entry points, errors, scopes,
// the return value and the trace output. The grammar is in grammar.cc, JSON in
// json.cc and the sourcing of script files in source.cc.

#include "xpl/parser.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "object/any.h"
#include "runtime/direrror.h"
#include "runtime/log.h"
#include "runtime/vfs.h"
#include "xpl/ast.h"
#include "xpl/location.h"
#include "xpl/stmt.h"
#include "xpl/varset.h"

namespace {

// A `/` after this token starts a regular-expression literal: after any
// punctuation but `)`. The advance adds `typeof`; the constructor does not.
bool regexMayFollow(const Token& before) {
    // Identifiers, numbers and keywords give false, so in `a / 2` the slash divides. A `)` also
    // gives false, because it usually closes an operand, as in `(a) / 2`.
    return before.kind == Token::PUNCT && !before.isPunct(')');
}

// The caller owns the returned holder. An empty holder gives null just as a null one does, so a
// scope reference made here starts out either null or holding an object.
ObjRef* refTo(const ObjRef* scope) {
    if (scope == nullptr || scope->get() == nullptr) return nullptr;
    return new ObjRef(scope->get());
}

}  // namespace

// Two separate holders are made for the same object because push and pop move the current one,
// while the global one stays put as the mark where popping stops.
Parser::Parser(const char* sourceName, const char* text, const ObjRef* scope, int line, int column,
               bool templateMode)
    : _traceLevel(_debug_xpl),
      _globalScope(refTo(scope)),
      _currentScope(refTo(scope)),
      _lex(new Lex(text, line, column, templateMode)),
      _sourceName(strdup(sourceName != nullptr ? sourceName : "")),
      _startLine(line),
      _startColumn(column) {
    readFirstTokens();
}

Parser::~Parser() {
    // The outputs are not touched: the embedding may have released them
    // already, so the pops below trace nothing.
    _traceOutput = nullptr;
    // Dropping the output is not enough: while _debug_xpl is below 3, vprintf also feeds the log.
    // With this level the printf calls in the pops are filtered out before any formatting.
    _traceLevel = INT_MAX;
    // This must come before _globalScope is deleted, since popAll compares against it to know
    // where to stop. After executeScript both references are null and the loop ends at once.
    popAll();
    free(_sourceName);
    delete _error;
    delete _expressionTree;
    delete _statementTree;
    delete _globalScope;
    delete _currentScope;
    delete _returnValue;
    delete _switchValue;
    delete _lex;
}

void Parser::readFirstTokens() {
    // A text never starts with a regular-expression literal.
    _t1.regexAllowed = false;
    _lex->nextToken(&_t1);
    // Each hint must be set before its token is read, because it depends on the token before it.
    // In `f(/a/)` the `f` forbids a literal in t2, and the `(` in t2 then allows one in t3.
    _t2.regexAllowed = regexMayFollow(_t1);
    _lex->nextToken(&_t2);
    _t3.regexAllowed = regexMayFollow(_t2);
    _lex->nextToken(&_t3);
    if (_traceLevel <= 2) printState(2, "Inital State: ");
}

// The level reaches the printf calls but not the token prints, so callers test _traceLevel before
// calling.
void Parser::printState(int level, const char* title) {
    printf(level, "%s", title);
    printf(level, "t1: ");
    _t1.print(this);
    printf(level, ", t2: ");
    _t2.print(this);
    printf(level, ", t3: ");
    _t3.print(this);
    printf(level, "\n");
}

// Shifts the window by one token and returns false once the new t1 is the end of the text. The
// lexer runs two tokens ahead of t1, so the hint for the new t3 comes from t2.
bool Parser::advance() {
    _t1.moveTo(&_t2);
    _t2.moveTo(&_t3);
    _t3.regexAllowed = _t2.kind == Token::KEYWORD_TYPEOF || regexMayFollow(_t2);
    _lex->nextToken(&_t3);
    if (_traceLevel <= 2) printState(2, "State: ");
    return _t1.kind != Token::END;
}

// ---- Parse entry points ----

bool Parser::parseScript() {
    if (_traceLevel <= 1) printState(1, "Inital State: ");
    delete _statementTree;
    _statementTree = statements();
    // The flag is tested although pError keeps an existing error: after recover() the flag is set
    // with no error recorded, and pError would then record a new, misleading one.
    if (!_failed && _t1.kind != Token::END) pError("Unexpected input at end");
    if (!_failed && _traceLevel == 1 && _statementTree != nullptr) _statementTree->dump(this);
    return !_failed;
}

bool Parser::parseScriptlet() {
    // The template flag given to the constructor is what makes a template.
    return parseScript();
}

bool Parser::parse() {
    if (_traceLevel <= 1) printState(1, "Inital State: ");
    delete _expressionTree;
    _expressionTree = assignment();
    // One expression is read and the rest must be empty: in `1 2` the 2 is still in t1 here and
    // becomes the error.
    if (!_failed && _t1.kind != Token::END) pError("Unexpected input at end");
    if (_traceLevel == 1) {
        if (_expressionTree == nullptr) {
            printf(1, "result is NULL\n");
        } else if (!_failed) {
            _expressionTree->dump(this);
        }
    }
    return !_failed;
}

// ---- Running ----

void Parser::setScopes(const ObjRef* scope) {
    // Both new references are taken before the old ones are deleted, because `scope` may be one of
    // this parser's own holders, which getGlobalScopeRef and getCurrentScopeRef hand out.
    ObjRef* global = refTo(scope);
    ObjRef* current = refTo(scope);
    _pendingBlocks = 0;
    delete _currentScope;
    delete _globalScope;
    _globalScope = global;
    _currentScope = current;
}

bool Parser::executeScript(const Principal* principal, const ObjRef* scope) {
    _principal = principal;
    setScopes(scope);
    if (_statementTree == nullptr) return false;
    bool ok = _statementTree->execute(this);
    // A run that stops early can leave scopes pushed. They are popped while _globalScope still
    // marks the bottom.
    popAll();
    delete _currentScope;
    delete _globalScope;
    // Cleared because setScopes and the destructor delete both holders again.
    _currentScope = nullptr;
    _globalScope = nullptr;
    return ok;
}

bool Parser::executeExpression(const Principal* principal, const ObjRef* scope, Any** result) {
    _principal = principal;
    setScopes(scope);
    if (result != nullptr) *result = nullptr;
    if (_expressionTree == nullptr || result == nullptr) return false;
    return _expressionTree->evaluateToValue(this, result);
}

// ---- Errors ----

void Parser::throwErrorCode(AstNode* node, Error::Type type, int code) {
    if (_error == nullptr)
        _error = new Error(type, code, DirError::getErrorDescription(code), getTraceback(node));
    _failed = true;
}

void Parser::pError(const char* text) {
    if (_error == nullptr) _error = new Error(Error::SyntaxError, 105, text, getTraceback(nullptr));
    _failed = true;
}

void Parser::pError(const char* text, Location* where) {
    if (_error == nullptr && where != nullptr) {
        Location** traceback = new Location*[2];
        traceback[0] = where;
        traceback[1] = nullptr;
        _error = new Error(Error::SyntaxError, 105, text, traceback);
    } else {
        // `where` belongs to this method in every case: it goes into the traceback, or is freed
        // here when an earlier error is kept. A null `where` falls back to the current token's
        // place.
        delete where;
        if (_error == nullptr) pError(text);
    }
    _failed = true;
}

void Parser::throwError(const Error* error) {
    if (error != nullptr) {
        // Copied before the old error is deleted, since `error` may be _error itself. A null
        // argument sets the flag and leaves any recorded error in place.
        Error* copy = new Error(*error);
        delete _error;
        _error = copy;
    }
    _failed = true;
}

void Parser::recover() {
    delete _error;
    // With the pointer null, the next throwErrorCode or pError can record its error again.
    _error = nullptr;
}

Location** Parser::getTraceback(AstNode* node) {
    Location* first = nullptr;
    if (node == nullptr) {
        first = _t1.getLocation(this);
    } else if (const Location* at = node->getLocation()) {
        // The node keeps its own location, so the traceback gets a copy. A node without a location
        // leaves `first` null.
        first = new Location(*at);
    }
    return Error::makeTraceback(
        first, getCurrentScope(),
        _globalScope != nullptr ? static_cast<AbstractVarSet*>(_globalScope->get()) : nullptr);
}

// ---- Scopes and the return value ----

AbstractVarSet* Parser::getCurrentScope() const {
    if (_pendingBlocks != 0) makePendingBlocks();
    return getLookupScope();
}

VarSet* Parser::newScope(AbstractVarSet* parent, ObjRef* holder) const {
    if (_spareCount == 0) {
        holder->set(new VarSet(parent));
    } else {
        ObjRef& spare = _spareScopes[--_spareCount];
        // The holder takes its reference before the spare slot lets go, so the scope's use count
        // does not reach zero in between.
        holder->set(spare.get());
        spare.set(nullptr);
        static_cast<VarSet*>(holder->get())->adopt(parent);
    }
    return static_cast<VarSet*>(holder->get());
}

void Parser::makePendingBlocks() const {
    // Each round uses the scope made by the previous one as parent. With two blocks pending above
    // function scope F, the first gets F as parent, the second gets the first, and the second ends
    // up current.
    for (; _pendingBlocks > 0; _pendingBlocks--) {
        ObjRef made;
        VarSet* scope = newScope(getLookupScope(), &made);
        scope->setScopeKind(AbstractVarSet::kBlockScope);
        if (_currentScope == nullptr) {
            _currentScope = new ObjRef(scope);
        } else {
            _currentScope->set(scope);
        }
    }
}

void Parser::pushScope(int kind) {
    printf(1, "Parser: pushing varset, scope = %d\n", kind);
    // A traced block goes on the blocks made so far; a function scope keeps
    // the count and goes below them, as they hold nothing.
    if (kind == AbstractVarSet::kBlockScope && _pendingBlocks != 0) makePendingBlocks();
    ObjRef made;
    VarSet* scope = newScope(getLookupScope(), &made);
    scope->setScopeKind(kind);
    // With three blocks pending, a function scope is attached straight to the last scope that
    // exists, stores 3, and the count restarts at 0. popScope puts the 3 back, so the pops of
    // those blocks still match their pushes.
    scope->setPendingBelow(_pendingBlocks);
    _pendingBlocks = 0;
    if (_currentScope == nullptr) {
        _currentScope = new ObjRef(scope);
    } else {
        _currentScope->set(scope);
    }
}

void Parser::popScope() {
    AbstractVarSet* current = getLookupScope();
    if (current == nullptr) return;
    // Surplus pops stop here, so the global scope stays current however often pop is called.
    if (_globalScope != nullptr && current == _globalScope->get()) return;
    printf(1, "Parser: popping varset\n");
    _pendingBlocks = current->getPendingBelow();
    // A scope nobody else holds is kept for the next push, emptied as its
    // destruction would have emptied it (the Java trace of destroyed sets
    // wants each one destroyed).
    if (_spareCount < kSpareScopes && current->isPlain() && current->useCount() == 1 &&
        _debug_java != 1) {
        ObjRef& spare = _spareScopes[_spareCount];
        // The slot raises the use count from 1 to 2, so the scope survives when _currentScope
        // moves to the parent on the next line. That move also secures the parent before recycle()
        // empties the scope.
        spare.set(current);
        _currentScope->set(current->getParent());
        // The slot counts as filled only if recycling succeeds; otherwise clearing it drops the
        // last reference.
        if (static_cast<VarSet*>(current)->recycle()) {
            _spareCount++;
        } else {
            spare.set(nullptr);
        }
        return;
    }
    // The new reference is taken before the old one goes, so the parent stays
    // alive while the popped scope is released.
    _currentScope->set(current->getParent());
}

void Parser::popAll() {
    _pendingBlocks = 0;
    AbstractVarSet* global =
        _globalScope != nullptr ? static_cast<AbstractVarSet*>(_globalScope->get()) : nullptr;
    while (AbstractVarSet* current = getLookupScope()) {
        if (current == global) break;
        pop();
        // popScope may have restored a count of blocks that were not made. They need no popping,
        // and a count left over would sit on top of the global scope.
        _pendingBlocks = 0;
    }
}

int Parser::define(const char* name, Any* value, int kind) {
    if (_traceLevel <= 1) {
        char* text = value != nullptr ? value->toString(this) : nullptr;
        printf(1, "Parser: asked to define %s, scope = %d, value = %s\n",
               name != nullptr ? name : "", kind, text != nullptr ? text : "NULL");
        free(text);
    }
    if (value == nullptr)
        printf(1, "Parser: logic error. Cannot define value to NULL should be Any(NULL)");
    // Only a block-scoped definition lands in a block scope.
    AbstractVarSet* scope = kind == AbstractVarSet::kBlockScope || _traceLevel <= 1
                                ? getCurrentScope()
                                : getLookupScope();
    if (kind != AbstractVarSet::kBlockScope) {
        // With block, block, function as the chain, two steps up reach the function scope. Running
        // off the end leaves `scope` null, which becomes 113 below.
        for (; scope != nullptr; scope = scope->getParent()) {
            printf(1, "frame is scope = %d\n", kind);
            if (scope->getScopeKind() == AbstractVarSet::kFunctionScope) {
                printf(1, "Parser: will define: %s, in this scope\n", name != nullptr ? name : "");
                break;
            }
            printf(1, "Parser: moving up the stack\n");
        }
    }
    // The value is ours from here on: a scope that cannot take it must not
    // leave it behind, and a refusal is not a success.
    if (scope == nullptr) {
        delete value;
        return 113;
    }
    // On success the scope has taken the value. On both failures it is freed, so the caller must
    // not touch it after any return.
    if (!scope->define(name, value)) {
        delete value;
        return 23;
    }
    return 0;
}

void Parser::setReturnValue(Any* value) {
    // Setting the same pointer again must not free it, or the field would be left dangling.
    if (value != _returnValue) delete _returnValue;
    _returnValue = value;
}

Any* Parser::getReturnValue() {
    Any* value = _returnValue;
    // Ownership moves to the caller; without this the destructor or the next setReturnValue would
    // free the value a second time.
    _returnValue = nullptr;
    return value;
}

Translatable* Parser::expectObject(Any* value, int id) {
    if (value == nullptr || value->isEncoded() || value->getType() != Any::kReference)
        return nullptr;
    ObjRef* ref = value->getRef();
    if (ref == nullptr || ref->get() == nullptr) return nullptr;
    // The pointer is borrowed: no reference is added, so it is good only while `value` or another
    // holder keeps the object alive.
    return ref->get()->getObjectID() == id ? ref->get() : nullptr;
}

// ---- Output ----

void Parser::tracef(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(level, format, args);
    va_end(args);
}

void Parser::vprintf(int level, const char* format, va_list args) {
    if (level < _traceLevel || format == nullptr) return;
    char buffer[4096];
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) return;
    // vsnprintf returns the length the whole text would need. For 5000 characters n is 5000 but
    // the buffer holds 4095 and a terminator, so length becomes 4095.
    int length = n < static_cast<int>(sizeof buffer) ? n : static_cast<int>(sizeof buffer) - 1;
    if (_traceOutput != nullptr && length > 0) _traceOutput->write(buffer, length);
    if (_debug_xpl >= 3) return;
    // Pieces gather in _logLine until one ends in a newline, which is how the many calls in
    // printState become a single log line. A newline inside a piece does not split it, and a piece
    // cut at 4095 loses its final newline, so the line stays open.
    bool endsLine = length > 0 && buffer[length - 1] == '\n';
    if (endsLine) length--;
    // One byte is kept for the terminator. With 4000 characters gathered there is room for 95, so
    // a piece of 200 is cut to 95 and the rest is left out of the log.
    int room = static_cast<int>(sizeof _logLine) - 1 - _logLength;
    int take = length < room ? length : room;
    memcpy(_logLine + _logLength, buffer, static_cast<size_t>(take));
    _logLength += take;
    _logLine[_logLength] = '\0';
    if (endsLine) {
        log(0, "Xpl: %s", _logLine);
        _logLength = 0;
        _logLine[0] = '\0';
    }
}

void Parser::dump() {
    if (_expressionTree != nullptr) {
        _expressionTree->dump(this);
    } else if (_statementTree != nullptr) {
        _statementTree->dump(this);
    }
}
