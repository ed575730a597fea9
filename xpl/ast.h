#pragma once

// The syntax tree of the expression language: the node classes the parser
// builds, the contract by which an expression node evaluates to a value, and
// the references (assignables) through which assignments write.
//
// Evaluation gives an `Any`. A node that can be assigned to gives a reference:
// an `Any` of tag 8 whose object is an `Assignable` (a small object that reads
// and writes one variable, member or element). Readers decide whether they want
// the reference (assignment, `++`, member access) or the value
// (`evaluateToValue`). `evaluate` returns true with a new value or reference
// the caller owns, or false after the first error of the run was recorded in
// the parser (some failures record none); the caller sets the result to null
// before the call and frees whatever it holds afterwards.
//
// Ownership: a node owns its location, its texts and its child nodes, and
// destroys them with itself. Texts held by nodes are malloc'ed and freed with
// free(). One node is shared: in a compound assignment `a op= b` the operation
// node's left operand is the assignment's own target; the assignment owns it
// and it is destroyed once. The parser fills most fields directly, so they are
// public.
//
// Threads: a tree belongs to the one thread that runs its parser; evaluation
// takes no locks. `AstNode::_indent`, the dump's indentation, is one unlocked
// counter for the whole process.

#include "object/any.h"
#include "object/assignable.h"
#include "object/translatable.h"
#include "xpl/lex.h"
#include "xpl/parser.h"

class Any;
class Location;
class Parser;

// Operator codes of the binary nodes; `opName` gives the text the dump prints.
// The parser stores only 16 to 31; the bit operators are evaluated as 35-37.
enum _OPCODE : int {
    OP_NONE = 0,
    OP_ASSIGN = 1,
    OP_IN = 2,
    OP_DELETE = 3,
    OP_VOID = 4,
    OP_TYPEOF = 5,
    OP_MEMBER = 6,
    OP_IDENT = 7,
    OP_ARGS = 8,
    OP_PLUS_ASSIGN = 9,
    OP_MINUS_ASSIGN = 10,
    OP_TIMES_ASSIGN = 11,
    OP_DIVIDE_ASSIGN = 12,
    OP_TERNARY = 13,
    OP_LVALUE = 14,
    OP_MATCHES = 15,
    OP_PLUS = 16,                  // +
    OP_MINUS = 17,                 // -
    OP_TIMES = 18,                 // *
    OP_DIVIDE = 19,                // /
    OP_MODULO = 20,                // %
    OP_LESS = 21,                  // <
    OP_LESS_EQUAL = 22,            // <=
    OP_GREATER = 23,               // >
    OP_GREATER_EQUAL = 24,         // >=
    OP_SHIFT_LEFT = 25,            // <<
    OP_SHIFT_RIGHT = 26,           // >>
    OP_SHIFT_RIGHT_UNSIGNED = 27,  // >>>
    OP_EQUAL = 28,                 // ==
    OP_NOT_EQUAL = 29,             // !=
    OP_IDENTICAL = 30,             // ===
    OP_NOT_IDENTICAL = 31,         // !==
    OP_STRICT_EQUAL = 32,
    OP_STRICT_NOT_EQUAL = 33,
    OP_INSTANCEOF = 34,
    OP_BITWISE_AND = 35,
    OP_BITWISE_OR = 36,
    OP_BITWISE_XOR = 37,
    OP_LOGICAL_AND = 38,  // &&
    OP_LOGICAL_OR = 39,   // ||
    OP_PRE_INCREMENT = 40,
    OP_PRE_DECREMENT = 41,
    OP_POST_INCREMENT = 42,
    OP_POST_DECREMENT = 43,
    OP_UNARY_MINUS = 44,
    OP_BITWISE_NOT = 45,
    OP_NOT = 46,
    OP_FNCALL = 47,
    OP_NEW = 48,
    OP_ARRAY = 49,
    OP_DEFINED = 50,
    OP_PUSH = 51,
    OP_POP = 52,
    OP_LABEL = 53,
    OP_JMP = 54,
    OP_JNE = 55,
    OP_ITERATOR = 56,
    OP_DECLARE = 57,
};
constexpr int kOpNameCount = 58;
// Indexed by operator code, 0 to 57.
extern const char* const opName[kOpNameCount];
// opName[code], or "?" for a code outside the table.
const char* opNameOf(int code);

// Root of all nodes.
class AstNode {
  public:
    // No location.
    AstNode();
    AstNode(const AstNode&) = delete;
    AstNode& operator=(const AstNode&) = delete;
    // Deletes the location (last, after what subclasses own).
    virtual ~AstNode();

    // 0, except MemberDerefAstNode (1), IdentAstNode and LiteralAstNode (2).
    virtual int getType() const;
    virtual bool isIdentifier() const;
    // Writes the node and its children to the parser's trace at level 2. The
    // base writes "ERROR: virtual dump() called in AstNode\n" at level 1.
    virtual void dump(Parser* parser);

    // Replaces the location with one of the parser's source name and the
    // token's line and column (a column of 0 becomes 1).
    void setLocation(Parser* parser, Token& token);
    // Replaces the location with a copy of `location` (null: none).
    void setLocation(Parser* parser, const Location* location);
    // The node's location, or null; the node keeps it.
    const Location* getLocation() const { return _location; }

    // The dump's indentation: "    " `_indent` times.
    void printIndent(Parser* parser);
    // Ends a header line: " (%s:%d:%d)\n", or "\n" plus a warning on standard
    // output when the node has no location.
    void printLocation(Parser* parser);

    // Indentation level of the dump; process-wide and unlocked.
    static int _indent;

  protected:
    // Writes a header line: indentation, the formatted text, the location.
    void printHeader(Parser* parser, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Dumps `node` (when present) one level deeper than the current level.
    static void dumpChild(Parser* parser, AstNode* node);

    Location* _location = nullptr;
};

// Root of expression nodes.
class ExprAstNode : public AstNode {
  public:
    // The contract of the header paragraph: true with a new value or reference
    // in *result, false after a failure (the caller frees what *result holds).
    virtual bool evaluate(Parser* parser, Any** result) = 0;

    // Evaluates and resolves a reference into the value it designates (one
    // level only); a failed read records a ReferenceError with its status.
    // Inline (below) for what most operands are.
    bool evaluateToValue(Parser* parser, Any** result);
    // evaluateToValue past its inline tries (a plain read, int32 arithmetic).
    bool evaluateToValueFully(Parser* parser, Any** result);

    // Evaluates `node`, which must give a boolean (or a reference to one);
    // anything else is SyntaxError 97. No conversion to boolean.
    static bool expectBoolean(Parser* parser, ExprAstNode* node, bool* value);
    // Evaluates `node`, which must give a reference: *assignable receives a new
    // ObjRef to its Assignable. When it gives a reference to another object and
    // `other` is given, *other receives a new ObjRef to it and the call fails
    // without recording anything; otherwise SyntaxError 98. The caller deletes
    // what it receives.
    static bool expectAssignable(Parser* parser, ExprAstNode* node, ObjRef** assignable,
                                 ObjRef** other);

    // Evaluates for the effect alone, as a statement does: evaluate, then the
    // result is dropped. True, or false after a failure as for evaluate.
    virtual bool execute(Parser* parser);

    // What a read of this node gives, without a copy: the value of a literal,
    // or the value of a variable as its scope holds it. Null when the node is
    // neither, when the read would not give a plain value (a reference, a
    // registered class's name, a sub-set, a missing name, a scope that is not
    // a VarSet) or while tracing: then evaluateToValue gives it. The pointer
    // is valid until the next evaluation or change of a scope.
    // Inline (below) for a call's parameters and locals.
    const Any* peekValue(Parser* parser) const;
    // peekValue for every node.
    const Any* peekValueFully(Parser* parser) const;
    // For an identifier, a reference to an object as its variable holds it,
    // when the read would give a copy of just that; else null.
    const Any* peekVariable(Parser* parser) const;

    // Literals and identifiers, whose reads run no script and change nothing.
    bool isPlainRead() const { return _shape == kLiteral || _shape == kIdentifier; }
    // An ArrayDerefAstNode.
    bool isElement() const { return _shape == kElement; }
    // A CompareAstNode or EqualsAstNode.
    bool isComparison() const { return _shape == kComparison; }
    // An AddAstNode or MulAstNode.
    bool isArithmetic() const { return _shape == kArithmetic; }

  protected:
    enum Shape : unsigned char { kOther, kLiteral, kIdentifier, kElement, kComparison, kArithmetic };
    Shape _shape = kOther;
};

// Number, string, boolean and regular-expression literals, null, undefined.
class LiteralAstNode : public ExprAstNode {
  public:
    // Moves the token's contents (kind and value) into the node's token.
    explicit LiteralAstNode(Token* token);

    int getType() const override { return 2; }
    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;

    // Kind 37 is null, 38 undefined, else the literal's token kind.
    Token token;
};

// A `function (...) {...}` expression: holds the Function object.
class ObjectAstNode : public ExprAstNode {
  public:
    // Takes one more counted reference to `object`.
    explicit ObjectAstNode(Translatable* object);

    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;

    ObjRef object;
};

// Object literal {"k": e, ...} (kind 1) and array literal [e, ...] (kind 2).
class ObjectFactoryAstNode : public ExprAstNode {
  public:
    static constexpr int kObject = 1;
    static constexpr int kArray = 2;

    struct Entry {
        char* name = nullptr;  // owned; null in an array literal
        ExprAstNode* expression = nullptr;
        Entry* next = nullptr;
    };

    explicit ObjectFactoryAstNode(int kind = kObject);
    ~ObjectFactoryAstNode() override;

    // Appends an entry; takes `name` (malloc'ed, null in an array) and
    // `expression`.
    void add(char* name, ExprAstNode* expression);

    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;

    int kind;
    Entry* first = nullptr;
    Entry* last = nullptr;
};

// An identifier.
class IdentAstNode : public ExprAstNode {
  public:
    // Copies `name` (null allowed).
    explicit IdentAstNode(const char* name);
    ~IdentAstNode() override;

    int getType() const override { return 2; }
    bool isIdentifier() const override { return true; }
    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;

    char* name;
    // Where the name was last found in its call's scope (VarSet::getHinted).
    mutable signed char slotHint = -1;
};

inline const Any* ExprAstNode::peekValue(Parser* parser) const {
    // What peekValueFully gives for a literal, and for a name whose slot
    // hint answers.
    if (_shape == kLiteral && parser->_traceLevel > 1) {
        const Token& token = static_cast<const LiteralAstNode*>(this)->token;
        if (token.kind == Token::LITERAL_NULL || token.kind == Token::LITERAL_UNDEFINED)
            return nullptr;
        const Any* value = &token.value;
        return value->isEncoded() || value->getType() == Any::kReference ? nullptr : value;
    }
    if (_shape == kIdentifier && parser->_traceLevel > 1) {
        const auto* ident = static_cast<const IdentAstNode*>(this);
        const AbstractVarSet* scope = parser->getLookupScope();
        if (ident->slotHint >= 0 && ident->name != nullptr && scope != nullptr &&
            scope->isPlain()) {
            // Classes win over variables.
            if (Any* prototype = Parser::findPrototypeByName(ident->name)) {
                delete prototype;
                return nullptr;
            }
            // A hint that misses is learnt again here, as peekValueFully would
            // after the same class test.
            const auto* set = static_cast<const VarSet*>(scope);
            const Any* value = set->peekSlot(ident->slotHint, ident->name);
            if (value == nullptr) value = set->getHinted(ident->name, &ident->slotHint);
            return value == nullptr || value->isEncoded() || value->getType() == Any::kReference
                       ? nullptr
                       : value;
        }
    }
    return peekValueFully(parser);
}

// e.name
class MemberDerefAstNode : public ExprAstNode {
  public:
    MemberDerefAstNode() = default;
    // Deletes the member node, then the object expression.
    ~MemberDerefAstNode() override;

    int getType() const override { return 1; }
    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;

    ExprAstNode* object = nullptr;
    // Whatever primary followed the "."; only an IdentAstNode is valid.
    ExprAstNode* member = nullptr;
};

// e[i], e[i][j] ...: one node for a run of brackets.
class ArrayDerefAstNode : public ExprAstNode {
  public:
    struct Entry {
        ExprAstNode* expression = nullptr;
        Entry* next = nullptr;
    };

    ArrayDerefAstNode() { _shape = kElement; }
    ~ArrayDerefAstNode() override;

    // Appends an index; takes `index`.
    void addArrayOperation(ExprAstNode* index);

    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;
    // evaluateToValue of name[index]: a variable as the base, one index.
    bool readElement(Parser* parser, Any** result);
    // `assignment` storing a copy of `value` into name[index], a variable as
    // the base and one plain index; *done false (and nothing happened) for
    // any other shape. Else the result of the store, a failure recorded.
    bool storeElement(Parser* parser, AstNode* assignment, const Any* value, bool* done);

    Entry* first = nullptr;
    Entry* last = nullptr;
    ExprAstNode* base = nullptr;
};

// e(args), e.name(args), new a.b(args).
class FnCallAstNode : public ExprAstNode {
  public:
    struct Entry {
        ExprAstNode* expression = nullptr;
        Entry* next = nullptr;
    };

    FnCallAstNode() = default;
    ~FnCallAstNode() override;

    // Appends an argument; takes `argument`.
    void addArgument(ExprAstNode* argument);

    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;

    // name.member(args) on a variable holding a string, without copying the
    // string: *done false (nothing happened) for any other case, else the
    // result of the call.
    bool callOnVariable(Parser* parser, Any** result, bool* done);
    // The call of a script function `function` that a variable named by the
    // call holds.
    bool callScript(Parser* parser, Translatable* function, Any** result);
    // evaluate past callScript.
    __attribute__((noinline)) bool evaluateFully(Parser* parser, Any** result);

    bool isNew = false;
    // The dotted name after `new` (malloc'ed), or null.
    char* className = nullptr;
    // The member function's name (malloc'ed), or null.
    char* functionName = nullptr;
    // Null for `new`.
    ExprAstNode* object = nullptr;
    Entry* first = nullptr;
    Entry* last = nullptr;
};

// c ? a : b
class ConditionalExpressionAstNode : public ExprAstNode {
  public:
    ConditionalExpressionAstNode() = default;
    ~ConditionalExpressionAstNode() override;

    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;

    ExprAstNode* condition = nullptr;
    ExprAstNode* thenExpression = nullptr;
    ExprAstNode* elseExpression = nullptr;
};

// Root of the unary operators.
class UnaryExprAstNode : public ExprAstNode {
  public:
    UnaryExprAstNode() = default;
    ~UnaryExprAstNode() override;

    // ++ and -- on the operand, which must be a reference; the result is the
    // old value (postfix) or the new one (prefix).
    virtual bool doIncDec(Parser* parser, Any** result, bool prefix, int delta);
    // Adds `delta` to a numeric value in place; TypeError 49 otherwise.
    bool doMath(Parser* parser, Any* value, int delta);

    ExprAstNode* operand = nullptr;
};

class IncrementAstNode : public UnaryExprAstNode {
  public:
    explicit IncrementAstNode(bool prefix = false) : prefix(prefix) {}

    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;

    // True for ++x, false for x++.
    bool prefix;
};

class DecrementAstNode : public UnaryExprAstNode {
  public:
    explicit DecrementAstNode(bool prefix = false) : prefix(prefix) {}

    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;

    // True for --x, false for x--.
    bool prefix;
};

class NegativeAstNode : public UnaryExprAstNode {
  public:
    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;
};

class TypeofAstNode : public UnaryExprAstNode {
  public:
    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;
};

class BooleanNotAstNode : public UnaryExprAstNode {
  public:
    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;
};

// Keeps the base dump.
class BitwiseNotAstNode : public UnaryExprAstNode {
  public:
    bool evaluate(Parser* parser, Any** result) override;
};

// Root of the binary operators.
class BinaryExprAstNode : public ExprAstNode {
  public:
    BinaryExprAstNode() = default;
    // Deletes the left operand, then the right one.
    ~BinaryExprAstNode() override;

    // Arithmetic, comparison and equality; the contract of evaluate.
    bool mathOp(Parser* parser, _OPCODE code, Any** result);
    // Bit and shift operators; the contract of evaluate.
    bool bitOp(Parser* parser, _OPCODE code, Any** result);
    // A comparison or equality of two int32 operands (as computePlain takes
    // them) as a condition:
    // true with *out set, or false when the operands are other (nothing was
    // evaluated then; a comparison node only).
    bool testPlain(Parser* parser, bool* out) const;
    // +, -, *, / or % of two int32 operands that are plain reads or such
    // operations themselves, into *out: true, or false when the operands are
    // other or the operation fails (nothing was evaluated then, and
    // evaluate reports the failure; an arithmetic node only).
    bool computePlain(Parser* parser, Any* out) const;
    // computePlain into an int32.
    bool computeInt32(Parser* parser, int32_t* out) const;
    // The operator of a comparison or arithmetic node.
    virtual _OPCODE operatorCode() const { return OP_NONE; }

    ExprAstNode* left = nullptr;
    ExprAstNode* right = nullptr;

  protected:
    // Dumps the header line, then the left and the right operand.
    void dumpBinary(Parser* parser, const char* header);
};

inline bool ExprAstNode::evaluateToValue(Parser* parser, Any** result) {
    // While the trace is off (peekValue and computeInt32 answer only then): a
    // literal or a variable holding a plain value is copied, and int32
    // arithmetic over such operands computed, as evaluateToValueFully would.
    if (parser->_traceLevel > 1) {
        if (isPlainRead()) {
            if (const Any* plain = peekValue(parser)) {
                *result = new Any(*plain);
                return true;
            }
        } else if (isArithmetic()) {
            int32_t value = 0;
            if (static_cast<const BinaryExprAstNode*>(this)->computeInt32(parser, &value)) {
                *result = new Any(static_cast<int>(value));
                return true;
            }
        }
    }
    return evaluateToValueFully(parser, result);
}

// *, /, %
class MulAstNode : public BinaryExprAstNode {
  public:
    explicit MulAstNode(_OPCODE op = OP_TIMES) : op(op) { _shape = kArithmetic; }
    _OPCODE operatorCode() const override { return op; }

    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;

    _OPCODE op;
};

// +, -
class AddAstNode : public BinaryExprAstNode {
  public:
    explicit AddAstNode(_OPCODE op = OP_PLUS) : op(op) { _shape = kArithmetic; }
    _OPCODE operatorCode() const override { return op; }

    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;

    _OPCODE op;
};

// <<, >>, >>>
class ShiftAstNode : public BinaryExprAstNode {
  public:
    explicit ShiftAstNode(_OPCODE op = OP_SHIFT_LEFT) : op(op) {}

    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;

    _OPCODE op;
};

// <, <=, >, >=
class CompareAstNode : public BinaryExprAstNode {
  public:
    explicit CompareAstNode(_OPCODE op = OP_LESS) : op(op) { _shape = kComparison; }
    _OPCODE operatorCode() const override { return op; }

    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;

    _OPCODE op;
};

// ==, !=, ===, !==
class EqualsAstNode : public BinaryExprAstNode {
  public:
    explicit EqualsAstNode(_OPCODE op = OP_EQUAL) : op(op) { _shape = kComparison; }
    _OPCODE operatorCode() const override { return op; }

    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;

    _OPCODE op;
};

// &, evaluated as code 35.
class BitwiseAndAstNode : public BinaryExprAstNode {
  public:
    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;
};

// ^, evaluated as code 37.
class BitwiseXorAstNode : public BinaryExprAstNode {
  public:
    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;
};

// |, evaluated as code 36.
class BitwiseOrAstNode : public BinaryExprAstNode {
  public:
    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;
};

// &&: the right operand runs only when the left one is true.
class LogicalAndAstNode : public BinaryExprAstNode {
  public:
    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;
};

// ||: the right operand runs only when the left one is false.
class LogicalOrAstNode : public BinaryExprAstNode {
  public:
    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;
};

// `=`, and the compound assignments, whose right operand is an operation node
// whose left operand is this node's own target (see the header paragraph).
class AssignmentExprAstNode : public BinaryExprAstNode {
  public:
    // Detaches the shared target from the operation node, then deletes both
    // operands as BinaryExprAstNode does: the target is destroyed once.
    ~AssignmentExprAstNode() override;

    void dump(Parser* parser) override;
    bool evaluate(Parser* parser, Any** result) override;
    // Makes no copy of the value for a result nobody takes.
    bool execute(Parser* parser) override;

  private:
    // evaluate, or execute when `result` is null.
    bool assign(Parser* parser, Any** result);
};

// A named variable (the object is a scope) or member (any object).
class MemberAssignable : public Assignable {
  public:
    // Copies `name`; holds one use of `object`.
    MemberAssignable(const char* name, Translatable* object);
    ~MemberAssignable() override;

    // A registered class of the name reads as its prototype; otherwise
    // Parser::getProperty on the object.
    int get(Parser* parser, Any** result) override;
    // The object's setField: never creates a variable.
    int set(Parser* parser, Any* value) override;

    const char* getName() const { return _name; }
    Translatable* getObject() const { return _object.get(); }

    // What get() reads for `name` on `object`, without building the assignable.
    static int read(Parser* parser, Translatable* object, const char* name, Any** result);

  private:
    char* _name;
    ObjRef _object;
};

// An element of an AnyArray, Attributes or any object with element access.
class ArrayAssignable : public Assignable {
  public:
    // Holds one use of `container`; takes `index` (which may be a reference,
    // resolved at each read and write).
    ArrayAssignable(Translatable* container, Any* index);
    // Releases the container, then deletes the index.
    ~ArrayAssignable() override;

    int get(Parser* parser, Any** result) override;
    int set(Parser* parser, Any* value) override;

    Translatable* getContainer() const { return _container.get(); }
    const Any* getIndex() const { return _index; }

  private:
    // The index value to use: *resolved is a new value to free, or null when
    // the index is used as it is. 0, or the status of the index's read.
    int resolveIndex(Parser* parser, Any** resolved) const;

    ObjRef _container;
    Any* _index;
};

// One fixed object: an object or array made by a literal, or the function of a
// function expression. Reads give the object; writes refuse with 100.
class ObjectAssignable : public Assignable {
  public:
    // Holds one use of `object`.
    explicit ObjectAssignable(Translatable* object);
    ~ObjectAssignable() override;

    int get(Parser* parser, Any** result) override;
    int set(Parser* parser, Any* value) override;
    // "<object assignable>".
    char* toString(Parser* parser) override;

    Translatable* getObject() const { return _object.get(); }

  private:
    ObjRef _object;
};
