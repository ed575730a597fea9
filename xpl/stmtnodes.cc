// The statement nodes' structure: destruction, building and the tree dump.

#include <cstdlib>
#include <cstring>

#include "object/any.h"
#include "xpl/parser.h"
#include "xpl/stmt.h"

// ---------------------------------------------------------------- StmtAstNode

StmtAstNode::~StmtAstNode() {
    // A base destructor runs after the derived one, so a node's own children are already gone when
    // its lead goes. Deleting a null lead does nothing.
    delete lead;
}

void StmtAstNode::dump(Parser* parser) {
    if (lead != nullptr) lead->dump(parser);
}

// The indent is raised for the label line and lowered again before returning, so successive calls
// on one node put their labels at the same depth. A null child leaves the label alone, which the
// else branch of an if relies on.
void StmtAstNode::dumpLabelled(Parser* parser, const char* label, AstNode* child) {
    _indent++;
    printIndent(parser);
    parser->printf(2, "%s", label);
    dumpChild(parser, child);
    _indent--;
}

AssignmentStmtAstNode::~AssignmentStmtAstNode() {
    delete expression;
}

void AssignmentStmtAstNode::dump(Parser* parser) {
    // The lead is dumped ahead of this node's header, matching execution, where the lead runs
    // before the statement.
    StmtAstNode::dump(parser);
    printHeader(parser, "assignment statement");
    dumpChild(parser, expression);
}

// A null text becomes an empty name, so the field is null only when strdup runs out of memory;
// execute reports that case as an incomplete node.
LetOrVarAstNode::LetOrVarAstNode(const char* text, ExprAstNode* value, int kind)
    : name(strdup(text != nullptr ? text : "")), value(value), kind(kind) {}

LetOrVarAstNode::~LetOrVarAstNode() {
    // The name came from strdup, so it needs free; the expression is a C++ object and needs
    // delete.
    free(name);
    delete value;
}

void LetOrVarAstNode::dump(Parser* parser) {
    StmtAstNode::dump(parser);
    printHeader(parser, "%s statement", kind == kLet ? "let" : "var");
    _indent++;
    printIndent(parser);
    parser->printf(2, "variable: '%s'\n", name);
    // A declaration without "=" has no value and prints only its name; execute defines such a
    // variable as undefined.
    if (value != nullptr) {
        printIndent(parser);
        parser->printf(2, "value:\n");
        dumpChild(parser, value);
    }
    _indent--;
}

ReturnStmtAstNode::~ReturnStmtAstNode() {
    delete expression;
}

void ReturnStmtAstNode::dump(Parser* parser) {
    StmtAstNode::dump(parser);
    printHeader(parser, "return");
    dumpChild(parser, expression);
}

void FlowStmtAstNode::dump(Parser* parser) {
    // Any kind other than kBreak shows as continue, the same split that execute makes.
    printHeader(parser, kind == kBreak ? "'break'" : "'continue'");
}

// ---------------------------------------------------------------- LabelList

LabelList::~LabelList() {
    Label* label = first;
    while (label != nullptr) {
        // The link is read before the record holding it is deleted.
        Label* next = label->next;
        delete label->value;
        delete label;
        label = next;
    }
}

// Adding in front needs no tail pointer but reverses the order: labels added as 1, 2, 3 are
// stored, searched and dumped as 3, 2, 1.
void LabelList::add(Any* value) {
    Label* label = new Label;
    label->value = value;
    label->next = first;
    first = label;
}

// The first equal label ends the search, so a duplicate changes nothing. A label whose value is
// null never matches.
bool LabelList::contains(const Any* value) const {
    if (value == nullptr) return false;
    for (Label* label = first; label != nullptr; label = label->next) {
        if (label->value != nullptr && *value == *label->value) return true;
    }
    return false;
}

// ---------------------------------------------------------------- StmtListAstNode

StmtListAstNode::~StmtListAstNode() {
    Entry* entry = first;
    while (entry != nullptr) {
        Entry* next = entry->next;
        delete entry->statement;
        delete entry->labels;
        delete entry;
        entry = next;
    }
}

StmtListAstNode::Entry* StmtListAstNode::addStatement(StmtAstNode* statement) {
    return addStatementWithCase(statement, nullptr, false);
}

// Entries stay in source order, which fall-through in execute depends on. On an empty list the
// entry becomes both first and last; after that, appending B behind A sets A's next to B and moves
// last to B. A null statement is accepted, and execute and dump step over it.
StmtListAstNode::Entry* StmtListAstNode::addStatementWithCase(StmtAstNode* statement,
                                                              LabelList* labels, bool isDefault) {
    Entry* entry = new Entry;
    entry->isDefault = isDefault;
    entry->labels = labels;
    entry->statement = statement;
    if (last != nullptr) {
        last->next = entry;
    } else {
        first = entry;
    }
    last = entry;
    return entry;
}

void StmtListAstNode::dump(Parser* parser) {
    StmtAstNode::dump(parser);
    printHeader(parser, "'{' statement list");
    _indent++;
    for (Entry* entry = first; entry != nullptr; entry = entry->next) {
        if (entry->labels != nullptr) {
            printIndent(parser);
            parser->printf(2, "case...");
            // Labels print in stored order, so "case 1: case 2:" gives "case... 2 1".
            for (LabelList::Label* label = entry->labels->first; label != nullptr;
                 label = label->next) {
                char* text = label->value != nullptr ? label->value->toString(parser) : nullptr;
                parser->printf(2, " %s", text != nullptr ? text : "(null)");
                // The text from toString belongs to the caller; free also accepts the null left by
                // a missing value.
                free(text);
            }
            parser->printf(2, "\n");
        }
        if (entry->isDefault) {
            printIndent(parser);
            parser->printf(2, "default:\n");
        }
        if (entry->statement != nullptr) entry->statement->dump(parser);
    }
    _indent--;
}

// ---------------------------------------------------------------- IfStmtAstNode

StmtHelperEntry::~StmtHelperEntry() {
    delete statement;
    delete condition;
}

IfStmtAstNode::~IfStmtAstNode() {
    StmtHelperEntry* entry = first;
    while (entry != nullptr) {
        StmtHelperEntry* next = entry->next;
        delete entry;
        entry = next;
    }
}

// Order matters: execute takes the first branch whose condition holds and treats a null condition
// as true, so nothing appended after the else can run. Clearing next keeps an old link from
// pulling other entries in behind the new tail.
void IfStmtAstNode::append(StmtHelperEntry* entry) {
    if (entry == nullptr) return;
    entry->next = nullptr;
    if (last != nullptr) {
        last->next = entry;
    } else {
        first = entry;
    }
    last = entry;
}

void IfStmtAstNode::dump(Parser* parser) {
    printHeader(parser, "'if'");
    for (StmtHelperEntry* entry = first; entry != nullptr; entry = entry->next) {
        if (entry->condition != nullptr) {
            dumpLabelled(parser, "expr: \n", entry->condition);
        } else {
            dumpLabelled(parser, "expr: <else>\n", nullptr);
        }
        dumpLabelled(parser, "stmt:\n", entry->statement);
    }
}

// ---------------------------------------------------------------- loops and switch

ForStmtAstNode::~ForStmtAstNode() {
    delete condition;
    delete update;
    delete initialiser;
    delete body;
}

void ForStmtAstNode::dump(Parser* parser) {
    printHeader(parser, "'for'");
    // The labels end without a newline: each part's first line follows its
    // label. The body stands at the parts' depth.
    dumpLabelled(parser, "init: ", initialiser);
    dumpLabelled(parser, "condition: ", condition);
    dumpLabelled(parser, "final: ", update);
    _indent++;
    dumpChild(parser, body);
    _indent--;
}

WhileStmtAstNode::~WhileStmtAstNode() {
    delete condition;
    delete body;
}

void WhileStmtAstNode::dump(Parser* parser) {
    printHeader(parser, "'while'");
    dumpLabelled(parser, "expr: \n", condition);
    dumpLabelled(parser, "stmt:\n", body);
}

DoWhileStmtAstNode::~DoWhileStmtAstNode() {
    delete condition;
    delete body;
}

void DoWhileStmtAstNode::dump(Parser* parser) {
    printHeader(parser, "'do-while'");
    // The condition is printed first, as for while, although execute runs the body before testing
    // it.
    dumpLabelled(parser, "expr: \n", condition);
    dumpLabelled(parser, "stmt:\n", body);
}

SwitchStmtAstNode::~SwitchStmtAstNode() {
    delete value;
    delete body;
}

void SwitchStmtAstNode::dump(Parser* parser) {
    printHeader(parser, "'switch'");
    dumpLabelled(parser, "expr: \n", value);
    dumpLabelled(parser, "stmt:\n", body);
}

// ---------------------------------------------------------------- OutputStmt

OutputStmt::~OutputStmt() {
    free(text);
    delete expression;
}

void OutputStmt::dump(Parser* parser) {
    StmtAstNode::dump(parser);
    // The header alone tells whether an expression follows the text.
    printHeader(parser, expression != nullptr ? "<output expr>" : "<output>");
    if (text != nullptr) {
        printIndent(parser);
        // The text is passed as an argument, not as the format, so percent signs in a template
        // print unchanged.
        parser->printf(2, "\"%s\"\n", text);
    }
}
