#pragma once

// The statement nodes of the syntax tree. A script's top-level statement list,
// a function body and the statements of template text run through
// `execute(Parser*)`, which returns true when the statement completed (also
// when it stopped on a break or continue) and false when it failed; the parser
// then holds the first Error of the run, except where a failure records none.
// Loops and switches steer through the parser's flags word (bit 0 continue,
// bit 1 break); scopes change only through Parser::push and Parser::pop, and
// every statement leaves the current scope as it found it.
//
// Ownership: each node deletes what it owns in its destructor (in the order
// given at each class), then its `lead`, then its location. Texts are
// malloc'ed and freed with free(). The parser fills the fields directly.
//
// Threads: a tree belongs to the one thread that runs its parser.

#include "xpl/ast.h"

class Any;
class Parser;

// Root of the statement nodes.
class StmtAstNode : public AstNode {
  public:
    StmtAstNode() = default;
    // Deletes `lead`.
    ~StmtAstNode() override;

    // Dumps `lead`, when there is one.
    void dump(Parser* parser) override;
    // Spends one step of the parser's budget, then runs `lead` (true when
    // there is none); false, with EvalError 13 recorded, when the budget is
    // spent. Every statement passes here first, so loops and recursion spend
    // it; inline, as every statement's own execute calls it.
    virtual bool execute(Parser* parser) {
        if (parser->_stepBudget == 0) return budgetSpent(parser);
        if (parser->_stepBudget > 0) parser->_stepBudget--;
        return lead == nullptr || lead->execute(parser);
    }

    // Template text that preceded the statement (an OutputStmt), written
    // before the statement runs; owned, usually null.
    StmtAstNode* lead = nullptr;

  protected:
    // Records the spent budget at this statement; false.
    bool budgetSpent(Parser* parser);
    // One level below the header: the label, then `child` (when present) one
    // level deeper still.
    void dumpLabelled(Parser* parser, const char* label, AstNode* child);
};

// An expression followed by ";" (also `function name(...) {...};`).
class AssignmentStmtAstNode : public StmtAstNode {
  public:
    explicit AssignmentStmtAstNode(ExprAstNode* expression = nullptr) : expression(expression) {}
    // Deletes the expression.
    ~AssignmentStmtAstNode() override;

    void dump(Parser* parser) override;
    bool execute(Parser* parser) override;

    ExprAstNode* expression;
};

// One name of a `let` (kind 1) or `var` (kind 2) declaration.
class LetOrVarAstNode : public StmtAstNode {
  public:
    static constexpr int kLet = 1;
    static constexpr int kVar = 2;

    // Copies `name`; takes `value` (null: no "=").
    LetOrVarAstNode(const char* name, ExprAstNode* value, int kind);
    // Deletes the name, then the value expression.
    ~LetOrVarAstNode() override;

    void dump(Parser* parser) override;
    bool execute(Parser* parser) override;

    char* name;
    ExprAstNode* value;
    int kind;
};

// return E;
class ReturnStmtAstNode : public StmtAstNode {
  public:
    explicit ReturnStmtAstNode(ExprAstNode* expression = nullptr) : expression(expression) {}
    // Deletes the expression.
    ~ReturnStmtAstNode() override;

    void dump(Parser* parser) override;
    bool execute(Parser* parser) override;

    ExprAstNode* expression;
};

// break; (kind 10) and continue; (kind 13), the keywords' token kinds.
class FlowStmtAstNode : public StmtAstNode {
  public:
    static constexpr int kBreak = Token::KEYWORD_BREAK;
    static constexpr int kContinue = Token::KEYWORD_CONTINUE;

    explicit FlowStmtAstNode(int kind) : kind(kind) {}

    void dump(Parser* parser) override;
    bool execute(Parser* parser) override;

    int kind;
};

// The case labels of one statement, most recent first.
class LabelList {
  public:
    struct Label {
        Any* value = nullptr;  // owned
        Label* next = nullptr;
    };

    LabelList() = default;
    LabelList(const LabelList&) = delete;
    LabelList& operator=(const LabelList&) = delete;
    // Deletes each label value and record.
    virtual ~LabelList();

    // Puts the label in front; takes `value`.
    void add(Any* value);
    // True when some label equals `value` (Any::operator==); false for a null
    // value or an empty list.
    bool contains(const Any* value) const;

    Label* first = nullptr;
};

// A list of statements: a block `{ ... }` (scope kind 1), the top level of a
// script or template, a switch body or a declaration list (scope kind 0).
class StmtListAstNode : public StmtAstNode {
  public:
    // One statement with the labels that stand before it.
    struct Entry {
        bool isDefault = false;            // a "default:" label stands before it
        LabelList* labels = nullptr;       // owned; null without "case" labels
        StmtAstNode* statement = nullptr;  // owned
        Entry* next = nullptr;
    };

    explicit StmtListAstNode(int scopeKind = 0) : scopeKind(scopeKind) {}
    // For each entry in order: the statement, the labels, the entry.
    ~StmtListAstNode() override;

    // Appends `statement` with no labels; takes it. Returns the new entry.
    Entry* addStatement(StmtAstNode* statement);
    // Appends `statement` with `labels` (null allowed) and the default mark;
    // takes both. Returns the new entry.
    Entry* addStatementWithCase(StmtAstNode* statement, LabelList* labels, bool isDefault);

    void dump(Parser* parser) override;
    bool execute(Parser* parser) override;

    Entry* first = nullptr;
    Entry* last = nullptr;
    // 0 none, 1 a block scope pushed while the list runs.
    int scopeKind;
};

// One branch of an `if` chain: a condition (null for the final `else`) and a
// statement.
class StmtHelperEntry {
  public:
    // Takes both.
    StmtHelperEntry(ExprAstNode* condition, StmtAstNode* statement)
        : condition(condition), statement(statement) {}
    StmtHelperEntry(const StmtHelperEntry&) = delete;
    StmtHelperEntry& operator=(const StmtHelperEntry&) = delete;
    // Deletes the statement, then the condition.
    virtual ~StmtHelperEntry();

    StmtHelperEntry* next = nullptr;
    ExprAstNode* condition;
    StmtAstNode* statement;
};

// if, each else if, a final else.
class IfStmtAstNode : public StmtAstNode {
  public:
    IfStmtAstNode() = default;
    // Deletes each entry.
    ~IfStmtAstNode() override;

    // Clears the entry's next field and puts it at the end; takes it.
    void append(StmtHelperEntry* entry);

    void dump(Parser* parser) override;
    bool execute(Parser* parser) override;

    StmtHelperEntry* first = nullptr;
    StmtHelperEntry* last = nullptr;
};

// for (S cond; update) S
class ForStmtAstNode : public StmtAstNode {
  public:
    ForStmtAstNode() = default;
    // Deletes the condition, update, initialiser and body.
    ~ForStmtAstNode() override;

    void dump(Parser* parser) override;
    bool execute(Parser* parser) override;

    ExprAstNode* condition = nullptr;
    ExprAstNode* update = nullptr;
    // A whole statement with its ";".
    StmtAstNode* initialiser = nullptr;
    StmtAstNode* body = nullptr;
};

// while (cond) S
class WhileStmtAstNode : public StmtAstNode {
  public:
    WhileStmtAstNode() = default;
    // Deletes the condition, then the body.
    ~WhileStmtAstNode() override;

    void dump(Parser* parser) override;
    bool execute(Parser* parser) override;

    ExprAstNode* condition = nullptr;
    StmtAstNode* body = nullptr;
};

// do S while (cond);
class DoWhileStmtAstNode : public StmtAstNode {
  public:
    DoWhileStmtAstNode() = default;
    // Deletes the condition, then the body.
    ~DoWhileStmtAstNode() override;

    void dump(Parser* parser) override;
    bool execute(Parser* parser) override;

    ExprAstNode* condition = nullptr;
    StmtAstNode* body = nullptr;
};

// switch (E) { ... }
class SwitchStmtAstNode : public StmtAstNode {
  public:
    SwitchStmtAstNode() = default;
    // Deletes the value expression, then the body.
    ~SwitchStmtAstNode() override;

    void dump(Parser* parser) override;
    bool execute(Parser* parser) override;

    ExprAstNode* value = nullptr;
    StmtListAstNode* body = nullptr;
};

// Template text, and template text followed by a `<? expression ?>` scriptlet.
class OutputStmt : public StmtAstNode {
  public:
    // Takes `text` (malloc'ed, null allowed) and `expression` (null allowed).
    explicit OutputStmt(char* text = nullptr, ExprAstNode* expression = nullptr)
        : text(text), expression(expression) {}
    // Deletes the text, then the expression.
    ~OutputStmt() override;

    void dump(Parser* parser) override;
    bool execute(Parser* parser) override;

    char* text;
    ExprAstNode* expression;
};
