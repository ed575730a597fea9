#pragma once

// `Parser` is the unit in which one text of the expression language is parsed
// and run: it holds the lexer and its three tokens of look-ahead, the syntax
// trees, the scopes of the run, the principal the run acts for, the first
// error, the pending return value, the outputs and the trace level.
//
// A parser is made for one text, parsed once (script, template, expression or
// JSON), run zero or more times, read (error, outputs) and destroyed. The
// grammar is hand-written recursive descent: every rule is one member function
// returning the node it built, or null after the first syntax error, which is
// recorded and makes every rule above it fail in turn.
//
// Ownership: the parser owns its lexer, tokens, trees, error, source name,
// return value, switch value and its two scope references; the outputs, the
// principal and the host environment are the embedding's. A parser belongs to
// one thread at a time; the scopes it runs over have no lock, so an embedding
// that runs scripts from several threads serialises the runs.

#include <cstdarg>

#include "object/scriptregistry.h"
#include "object/translatable.h"
#include "xpl/error.h"
#include "xpl/lex.h"
#include "xpl/varset.h"

class AbstractVarSet;
class Any;
class ArrayDerefAstNode;
class AstNode;
class BinaryExprAstNode;
class ExprAstNode;
class FnCallAstNode;
class Function;
class LabelList;
class Location;
class ObjRef;
class Principal;
class StmtAstNode;
class StmtListAstNode;
class TextIndex;
class Translatable;
class VarSet;
class VfsFile;

class Parser : public ScriptObjectRegistry {
  public:
    // Parsing nests at most this deep (expressions, statements, JSON values);
    // deeper text is a syntax error rather than a stack overflow.
    static constexpr int kMaxNesting = 256;

    // Makes the lexer over a copy of `text` (line, column, template flag),
    // copies the source name, takes two references to the scope's object as
    // global and current scope when `scope` holds one, sets the trace level
    // from _debug_xpl and reads the first three tokens.
    Parser(const char* sourceName, const char* text, const ObjRef* scope, int line, int column,
           bool templateMode);
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    // Pops back to the global scope, then releases everything the parser owns.
    // The outputs are not touched.
    virtual ~Parser();

    // Parsing, once per parser; true when the text parsed without error (the
    // failed flag is clear). The tree is kept even after a failure: it holds
    // the statements parsed before it. parseScriptlet is parseScript: the
    // template flag given to the constructor makes a template.
    bool parseScript();
    bool parseScriptlet();
    // One expression into the expression tree.
    bool parse();
    // The whole text read again under the JSON rules (64-bit integers, UTF-8
    // escapes): a new value (tag 8, referring to a new Attributes or
    // AnyArray) owned by the caller, or null after a syntax error. What
    // follows the closing bracket is not read.
    Any* parseJSON();

    // Runs the statement tree over `scope` (both scope references are
    // replaced by it) and releases both references when the run ends. False
    // without a tree; the failed flag is not looked at.
    bool executeScript(const Principal* principal, const ObjRef* scope);
    // Evaluates the expression tree over `scope` into *result, a new value
    // the caller owns; false without a tree. The scope references stay set
    // until the next run or the destruction.
    bool executeExpression(const Principal* principal, const ObjRef* scope, Any** result);
    // Runs a ".js" file, or every ".js" file of a directory tree, in listing
    // order, each with a parser of its own over `scope`, on the local file
    // system without chroot adjustment. Every failure is a log line; the
    // result is the status of `path` itself (0, a file system status, or the
    // run's error code, 105 without one). A directory is listed once per
    // call, so link loops end; an entry whose path does not fit 1023
    // characters is skipped with a log line.
    static int source(const Principal* principal, const ObjRef* scope, const char* path,
                      const char* displayName);
    static int source(const Principal* principal, const ObjRef* scope, const char* path);

    // Errors. Only the first error is kept; every call sets the failed flag.
    // The code's status text as message, the traceback from `node`.
    void throwErrorCode(AstNode* node, Error::Type type, int code);
    // A SyntaxError 105 with `text`, traceback from the current token.
    void pError(const char* text);
    // The same with `where` (taken over) as the whole traceback.
    void pError(const char* text, Location* where);
    // Records a copy of `error`, replacing any earlier error.
    void throwError(const Error* error);
    // Releases the error; the failed flag stays.
    void recover();
    // A new null-terminated array of new Locations: the node's place (or the
    // current token's without a node), then the scope chain.
    Location** getTraceback(AstNode* node);
    bool hasFailed() const { return _failed; }
    // Sets the failed flag alone, as an error recorded and then dropped
    // (recover) leaves it.
    void markFailed() { _failed = true; }

    // Scopes and the return value. The current scope, or null.
    AbstractVarSet* getCurrentScope() const;
    // The nearest scope that exists: the current one, or what is below the
    // block scopes not made yet (see push). For reads and writes of existing
    // variables, which an empty block scope passes on unchanged; null when none.
    // Inline: every read of a variable starts here.
    AbstractVarSet* getLookupScope() const {
        if (_currentScope == nullptr) return nullptr;
        // Only scopes are ever stored in the scope references.
        return static_cast<AbstractVarSet*>(_currentScope->get());
    }
    // A new VarSet of `kind` (1 block, 2 function) below the current scope
    // becomes current. A block scope is made only once something asks for
    // the current scope (getCurrentScope, getCurrentScopeRef): most blocks
    // define nothing, and an empty one changes no lookup.
    // Inline for the blocks not made yet, which most blocks stay.
    void push(int kind) {
        // A trace shows every scope as it is made.
        if (kind == AbstractVarSet::kBlockScope && _traceLevel > 1) {
            printf(1, "Parser: pushing varset, scope = %d\n", kind);
            _pendingBlocks++;
            return;
        }
        pushScope(kind);
    }
    // The parent becomes current; nothing at the global scope or without one.
    void pop() {
        if (_pendingBlocks > 0) {
            printf(1, "Parser: popping varset\n");
            _pendingBlocks--;
            return;
        }
        popScope();
    }
    void popAll();
    // Defines `name` in the current scope (kind 1) or in the nearest scope of
    // kind 2 (any other kind), taking `value` in every case. 0; 113 ("No
    // proper stack frame") when there is no such scope, 23 when the scope is
    // read-only; the value is then freed.
    int define(const char* name, Any* value, int kind);
    // Takes `value` as the pending return value, freeing the previous one.
    void setReturnValue(Any* value);
    // Hands the pending return value to the caller (null when none).
    Any* getReturnValue();
    // The object of a reference value when its object id is `id`, else null.
    static Translatable* expectObject(Any* value, int id);

    // A new root scope for a script run (console, Infinity, NaN, undefined,
    // eval, isset, isDefined), owned by the caller; the first call in the
    // process also registers the built-in script classes (xpl/rootvarset.h).
    static ObjRef* buildRootVarSet();

    // Reads a member of `object`, falling back to a bound member function.
    int getProperty(Translatable* object, Any** result, const char* name);

    // Trace output: written when `level` is at least the trace level (cut to
    // 4095 characters); also collected for the log while _debug_xpl is below
    // 3, one "Xpl: " line per message line.
    // The level check is inline so that, with tracing off, a call costs a compare.
    template <typename... Args>
    void printf(int level, const char* format, Args... args) {
        if (level >= _traceLevel) tracef(level, format, args...);
    }
    void vprintf(int level, const char* format, va_list args);
    // printf past the level check.
    void tracef(int level, const char* format, ...);
    // Dumps the expression tree, or else the statement tree.
    void dump();

    const char* getSourceName() const { return _sourceName; }
    const Principal* getPrincipal() const { return _principal; }
    ExprAstNode* getExpressionTree() const { return _expressionTree; }
    StmtListAstNode* getStatementTree() const { return _statementTree; }
    ObjRef* getGlobalScopeRef() const { return _globalScope; }
    ObjRef* getCurrentScopeRef() const {
        if (_pendingBlocks != 0) makePendingBlocks();
        return _currentScope;
    }

    // Public for the embedding, which sets them after construction.
    int _traceLevel = 0;
    VfsFile* _traceOutput = nullptr;
    VfsFile* _stdOutput = nullptr;
    void* _hostEnvironment = nullptr;
    // Bit 0: a `continue` is pending; bit 1: a `break` is pending.
    int _flags = 0;
    // The first error recorded, or null; read by the caller after a failure.
    Error* _error = nullptr;
    // The value of the `switch` being run, or null.
    Any* _switchValue = nullptr;
    // Statements the runs of this parser may still start, the bodies of the
    // functions and evals they call included; negative (the default) is no
    // limit. A host running scripts it does not trust sets it before a run;
    // once spent, the next statement fails with EvalError 13 ("Timeout").
    long long _stepBudget = -1;
    // The longest text, in bytes, that concatenation, the string members
    // concat and replace, an array's join and JSON.stringify may build; past
    // it they fail with "System resource not available" (39) instead of asking for memory without end (a
    // string doubled forty times is a terabyte). A host may lower it.
    static constexpr size_t kMaxStringLength = size_t{1} << 26;
    size_t _maxStringLength = kMaxStringLength;
    // For the length of one member call on a string that the call borrowed
    // from a variable: that value and the positions index of its text, which
    // the variable's entry keeps (xpl/textindex.h). Null otherwise.
    const Any* _borrowedSelf = nullptr;
    TextIndex* _borrowedIndex = nullptr;

  private:
    // Reads the first three tokens with their regular-expression hints.
    void readFirstTokens();
    // A new lexer over the same text, JSON rules on or off, and the first
    // three tokens again.
    void restartLexer(bool json);
    // "<title>t1: ..., t2: ..., t3: ...\n" at `level`.
    void printState(int level, const char* title);
    // Both scope references become new references to the scope's object (none
    // for a null or empty scope).
    void setScopes(const ObjRef* scope);

    // Nesting: one more level, or the SyntaxError "Nesting too deep" (false)
    // once kMaxNesting levels are open.
    bool enter();
    void leave() { _depth--; }
    // Gives the node a location of this parser's source at line and column.
    void locate(AstNode* node, int line, int column);

    // The grammar; each rule returns a new node, or null after a failure.
    bool advance();
    StmtListAstNode* statements();
    bool caseLabels(LabelList** labels, bool* isDefault);
    StmtAstNode* statement();
    StmtAstNode* _statement();
    bool endOfStatement(const char* message);
    StmtAstNode* block();
    StmtAstNode* flowStatement();
    StmtAstNode* returnStatement();
    StmtAstNode* expressionStatement();
    StmtAstNode* declarations();
    StmtAstNode* functionDeclaration();
    StmtAstNode* ifStatement();
    StmtAstNode* doWhileStatement();
    StmtAstNode* whileStatement();
    StmtAstNode* switchStatement();
    StmtAstNode* forStatement();
    // Consumes the keyword, then "(" expression ")"; the texts of the errors.
    ExprAstNode* parenthesised(const char* open, const char* close);
    Any* basic();
    Function* pFunction();
    ExprAstNode* assignment();
    // The assignment operator at t1 (its operator code, OP_ASSIGN for "="),
    // or 0.
    int assignmentOperator() const;
    bool pAssignment(BinaryExprAstNode** operation);
    ExprAstNode* conditional();
    ExprAstNode* logicalOr();
    ExprAstNode* compare();
    // The binary levels from `level` to the tightest.
    ExprAstNode* binary(int level);
    ExprAstNode* typeofExpression();
    // The level of the binary operator at t1 (0: none) and its code; consumes
    // nothing.
    int binaryOperator(int* code) const;
    // Consumes that operator and gives its empty node, located at it.
    BinaryExprAstNode* pBinary(int level, int code);
    ExprAstNode* prePrimaryExpression();
    ExprAstNode* primaryExpression();
    bool memberLink(ExprAstNode** chain, bool firstLink);
    bool indexes(ArrayDerefAstNode* node);
    ExprAstNode* prePrimary();
    ExprAstNode* newExpression();
    ExprAstNode* primary();
    ExprAstNode* functionExpression();
    ExprAstNode* jsObject();
    ExprAstNode* jsArray();
    bool arguments(FnCallAstNode* call);

    // JSON. A value position gives a new value or none (null), false after a
    // syntax error.
    bool parseJSONValue(Any** value);
    Any* parseJSONArray();
    Any* parseJSONObject();

    const Principal* _principal = nullptr;
    ObjRef* _globalScope = nullptr;
    // Mutable: block scopes pushed but not made yet are made on first sight,
    // which changes nothing a caller can tell.
    mutable ObjRef* _currentScope = nullptr;
    // Block scopes pushed above _currentScope and not made yet; a function
    // scope keeps the count of the blocks below it (AbstractVarSet's
    // pendingBelow) and pop gives it back.
    mutable int _pendingBlocks = 0;
    // push and pop past the blocks not made yet.
    void pushScope(int kind);
    void popScope();
    // Makes the pending block scopes, innermost last, and makes it current.
    void makePendingBlocks() const;
    // A new scope below `parent`, made from a spare one when there is one,
    // held by *holder.
    VarSet* newScope(AbstractVarSet* parent, ObjRef* holder) const;
    // Scopes popped while nothing else held them, emptied for the next push:
    // every call pushes one. Each holds its only use.
    static constexpr int kSpareScopes = 16;
    mutable ObjRef _spareScopes[kSpareScopes];
    mutable int _spareCount = 0;
    Lex* _lex = nullptr;
    Token _t1;
    Token _t2;
    Token _t3;
    ExprAstNode* _expressionTree = nullptr;
    StmtListAstNode* _statementTree = nullptr;
    bool _failed = false;
    char* _sourceName = nullptr;
    Any* _returnValue = nullptr;
    char _logLine[4096] = {};
    int _logLength = 0;
    // Where the text starts, for reading it again as JSON.
    int _startLine = 0;
    int _startColumn = 0;
    // Levels of nesting open in the grammar rules and JSON values.
    int _depth = 0;
};
