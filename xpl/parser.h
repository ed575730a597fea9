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
#include "xpl/error.h"
#include "xpl/lex.h"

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
class Translatable;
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

    // Parsing; true when the text parsed without error.
    bool parseScript();
    bool parseScriptlet();
    bool parse();
    // A new value (tag 8, referring to a new Attributes or AnyArray) owned by
    // the caller, or null after a syntax error.
    Any* parseJSON();

    // Running.
    bool executeScript(const Principal* principal, const ObjRef* scope);
    bool executeExpression(const Principal* principal, const ObjRef* scope, Any** result);
    // Runs a ".js" file, or every ".js" file of a directory tree; a status.
    static int source(const Principal* principal, const ObjRef* scope, const char* path,
                      const char* displayName);
    static int source(const Principal* principal, const ObjRef* scope, const char* path);

    // Errors. Only the first error is kept; every call sets the failed flag.
    void throwErrorCode(AstNode* node, Error::Type type, int code);
    void pError(const char* text);
    // `where` is taken over.
    void pError(const char* text, Location* where);
    void throwError(const Error* error);
    void recover();
    // A new null-terminated array of new Locations: the node's place (or the
    // current token's without a node), then the scope chain.
    Location** getTraceback(AstNode* node);
    bool hasFailed() const { return _failed; }

    // Scopes and the return value.
    AbstractVarSet* getCurrentScope() const;
    void push(int kind);
    void pop();
    void popAll();
    int define(const char* name, Any* value, int kind);
    void setReturnValue(Any* value);
    Any* getReturnValue();
    static Translatable* expectObject(Any* value, int id);

    // Reads a member of `object`, falling back to a bound member function.
    int getProperty(Translatable* object, Any** result, const char* name);

    // Trace output: written when `level` is at least the trace level; also
    // collected for the log while _debug_xpl is below 3.
    void printf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void vprintf(int level, const char* format, va_list args);
    // Dumps the expression tree, or else the statement tree.
    void dump();

    const char* getSourceName() const { return _sourceName; }
    const Principal* getPrincipal() const { return _principal; }
    ExprAstNode* getExpressionTree() const { return _expressionTree; }
    StmtListAstNode* getStatementTree() const { return _statementTree; }
    ObjRef* getGlobalScopeRef() const { return _globalScope; }
    ObjRef* getCurrentScopeRef() const { return _currentScope; }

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
    ObjRef* _currentScope = nullptr;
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
