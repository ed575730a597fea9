/*
 * Evaluates, stores through and prints the expression nodes of a parsed script. evaluate() may
 * give a reference to a variable, member or element that is still unread; evaluateToValue() reads
 * such a reference, and assign() writes through one. Results leave as Any pointers owned by the
 * caller, and a failing node returns false, as a rule after an error code has been thrown on the
 * parser. Beside this general path stand shortcuts that peek at variables in place while the trace
 * level is above 1; they have to keep the general path's order of steps and its error codes.
 */
#include "xpl/ast.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "xpl/error.h"
#include "xpl/function.h"
#include "xpl/location.h"
#include "xpl/parser.h"
#include "xpl/stmt.h"
#include "xpl/varset.h"

// Texts printed by the dump of the coded nodes; stored trees and tools read
// these names, so they stay as they are.
const char* const opName[kOpNameCount] = {
    "",
    "OP_ASSIGN",
    "OP_IN",
    "OP_DELETE",
    "OP_VOID",
    "OP_TYPEOF",
    "OP_MEMBER",
    "OP_IDENT",
    "OP_ARGS",
    "OP_PLUS_ASSIGN",
    "OP_MINUS_ASSIGN",
    "OP_TIMES_ASSIGN",
    "OP_DIVIDE_ASSIGN",
    "OP_TERNARY",
    "OP_LVALUE",
    "OP_MATCHES",
    "+",
    "-",
    "*",
    "/",
    "%",
    "<",
    "<=",
    ">",
    ">=",
    "<<",
    ">>",
    ">>>",
    "==",
    "!=",
    "===",
    "!==",
    "OP_STRICT_EQUAL",
    "OP_STRICT_NOT_EQUAL",
    "instanceof",
    "OP_BITWISE_AND",
    "OP_BITWISE_OR",
    "OP_BITWISE_XOR",
    "&&",
    "||",
    "OP_PRE_INCREMENT",
    "OP_PRE_DECREMENT",
    "OP_POST_INCREMENT",
    "OP_POST_DECREMENT",
    "OP_UNARY_MINUS",
    "OP_BITWISE_NOT",
    "OP_NOT",
    "OP_FNCALL",
    "OP_NEW",
    "OP_ARRAY",
    "OP_DEFINED",
    "OP_PUSH",
    "OP_POP",
    "OP_LABEL",
    "OP_JMP",
    "OP_JNE",
    "OP_ITERATOR",
    "OP_DECLARE",
};

// The range test lets a dump print any code: -1 or kOpNameCount gives "?" instead of a read
// outside the table.
const char* opNameOf(int code) {
    return code >= 0 && code < kOpNameCount ? opName[code] : "?";
}

// Depth of the running dump, shared by all nodes. Each raise has to be paired with a lowering, or
// the rest of the dump is printed shifted.
int AstNode::_indent = 0;

namespace {

// The Assignable a value refers to, or null when it is no reference to one.
Assignable* assignableOf(const Any* value) {
    if (value == nullptr || value->isEncoded() || value->getType() != Any::kReference)
        return nullptr;
    ObjRef* ref = value->getRef();
    Translatable* object = ref != nullptr ? ref->get() : nullptr;
    if (object == nullptr || !object->isAssignable()) return nullptr;
    // Only Assignable answers isAssignable() with true.
    return static_cast<Assignable*>(object);
}

// The object a plain object reference holds, or null.
Translatable* referencedObject(const Any* value) {
    // An Assignable would be returned here as well, so callers either try assignableOf() first or
    // pass a value that has already been read.
    if (value == nullptr || value->isEncoded() || value->getType() != Any::kReference)
        return nullptr;
    return value->getRef() != nullptr ? value->getRef()->get() : nullptr;
}

// True for an empty reference too. That is how callers tell "refers to no object" (code 110) from
// "is no object at all" (code 100).
bool isReference(const Any* value) {
    return value != nullptr && !value->isEncoded() && value->getType() == Any::kReference;
}

// A value handed to Parser::getProperty may have been taken by a bound member
// function (which holds it through an ObjRef); then the reference owns it.
void releaseValue(Any* value) {
    if (value != nullptr && value->useCount() == 0) delete value;
}

// A value's text form for the dump and the trace; never null.
struct ValueText {
    explicit ValueText(Parser* parser, Any& value) : text(value.toString(parser)) {}
    explicit ValueText(Parser* parser, Translatable* object)
        : text(object != nullptr ? object->toString(parser) : nullptr) {}
    // toString() hands over a C string that is released with free(). Copying is forbidden above
    // because two copies would free the same text.
    ~ValueText() { free(text); }
    ValueText(const ValueText&) = delete;
    ValueText& operator=(const ValueText&) = delete;
    const char* get() const { return text != nullptr ? text : "(null)"; }
    char* text;
};

}  // namespace

// ---------------------------------------------------------------- AstNode

AstNode::AstNode() = default;

AstNode::~AstNode() {
    delete _location;
}

int AstNode::getType() const {
    return 0;
}

bool AstNode::isIdentifier() const {
    return false;
}

void AstNode::dump(Parser* parser) {
    parser->printf(1, "ERROR: virtual dump() called in AstNode\n");
}

void AstNode::setLocation(Parser* parser, Token& token) {
    // Column 0 is stored as 1, so a printed position has columns counted from 1. Without a parser
    // the location has no source name.
    Location* location = new Location(parser != nullptr ? parser->getSourceName() : nullptr,
                                      token.line, token.column == 0 ? 1 : token.column);
    delete _location;
    _location = location;
}

// The copy is made before the old location is deleted, so a node may be given its own location. A
// null location clears the one held.
void AstNode::setLocation(Parser*, const Location* location) {
    Location* copy = location != nullptr ? new Location(*location) : nullptr;
    delete _location;
    _location = copy;
}

void AstNode::printIndent(Parser* parser) {
    for (int i = 0; i < _indent; i++) parser->printf(2, "    ");
}

// Ends the header line, which is why the header texts carry no newline. The warning goes straight
// to stdout, not through the parser's own output.
void AstNode::printLocation(Parser* parser) {
    if (_location != nullptr) {
        parser->printf(2, " (%s:%d:%d)\n", _location->getSourceName(), _location->getLine(),
                       _location->getColumn());
    } else {
        parser->printf(2, "\n");
        fputs("\n\nWARNING: location is null\n", stdout);
    }
}

// The format is expanded by vprintf, so text that may hold a percent sign has to be passed as an
// argument, never as the format.
void AstNode::printHeader(Parser* parser, const char* format, ...) {
    printIndent(parser);
    va_list args;
    va_start(args, format);
    parser->vprintf(2, format, args);
    va_end(args);
    printLocation(parser);
}

void AstNode::dumpChild(Parser* parser, AstNode* node) {
    if (node == nullptr) return;
    _indent++;
    node->dump(parser);
    _indent--;
}

// ---------------------------------------------------------------- ExprAstNode

namespace {

// What the nearest scope holds under `name`, without a copy; null when it
// holds nothing or the name is a registered class (classes win over
// variables, MemberAssignable::read).
// `hint`, when given, is the reading node's slot hint.
inline const Any* peekUnlessClass(Parser* parser, const char* name,
                                  signed char* hint = nullptr) {
    // Gives a value the caller owns. Only its existence matters here, so it is deleted at once,
    // and the null result sends the caller to the full read, which yields the class.
    if (Any* prototype = Parser::findPrototypeByName(name)) {
        delete prototype;
        return nullptr;
    }
    const AbstractVarSet* scope = parser->getLookupScope();
    if (scope == nullptr) return nullptr;
    // A VarSet's peek is its get: called directly, not through the table.
    if (scope->isPlain()) {
        // isPlain() is what makes this cast valid. Without a usable hint the name is looked up
        // directly and the hint stays as it is; with one, the slot is tried first together with
        // the name, and a miss leads to getHinted(), which is given the hint's address.
        const auto* set = static_cast<const VarSet*>(scope);
        if (hint == nullptr || *hint == VarSet::kNoSlot) return set->VarSet::get(name);
        if (const Any* value = set->peekSlot(*hint, name)) return value;
        return set->getHinted(name, hint);
    }
    return scope->peek(name);
}

}  // namespace

// Null means "take the general path", not failure, and nothing is thrown. The pointer is borrowed
// from the token or the scope, so it has to be used or copied before anything runs that could
// change either.
const Any* ExprAstNode::peekValueFully(Parser* parser) const {
    if (!isPlainRead() || parser->_traceLevel <= 1) return nullptr;
    const Any* value = nullptr;
    if (_shape == kLiteral) {
        const Token& token = static_cast<const LiteralAstNode*>(this)->token;
        // evaluate() builds these two literals without looking at the token's value, so that value
        // must not be handed out in their place.
        if (token.kind == Token::LITERAL_NULL || token.kind == Token::LITERAL_UNDEFINED)
            return nullptr;
        value = &token.value;
    } else {
        const auto* ident = static_cast<const IdentAstNode*>(this);
        if (ident->name == nullptr) return nullptr;
        value = peekUnlessClass(parser, ident->name, &ident->slotHint);
    }
    // A variable that holds a list is refused here and accepted by peekVariable(): after var a =
    // [1]; var n = 5; a peek at n gives the 5, a peek at a gives null.
    if (value == nullptr || value->isEncoded() || value->getType() == Any::kReference)
        return nullptr;
    return value;
}

// The counterpart of peekValueFully() for a variable that holds an object. The value stays in the
// scope and is borrowed; an empty reference gives null, so the result can be followed without
// another test.
const Any* ExprAstNode::peekVariable(Parser* parser) const {
    if (_shape != kIdentifier || parser->_traceLevel <= 1) return nullptr;
    const auto* ident = static_cast<const IdentAstNode*>(this);
    if (ident->name == nullptr) return nullptr;
    const Any* value = peekUnlessClass(parser, ident->name, &ident->slotHint);
    if (value == nullptr || !isReference(value) || referencedObject(value) == nullptr) return nullptr;
    return value;
}

// Runs the expression for its effects. The value is deleted after a failure too, since a failing
// evaluate() may have left one.
bool ExprAstNode::execute(Parser* parser) {
    Any* value = nullptr;
    bool ok = evaluate(parser, &value);
    delete value;
    return ok;
}

// Goes exactly one step beyond evaluate(): for x the reference to x is replaced by the value read,
// while a literal 5 or a reference to a plain object is already the answer. On true *result is not
// null and belongs to the caller.
bool ExprAstNode::evaluateToValueFully(Parser* parser, Any** result) {
    parser->printf(1, "ExprAstNode::evaluateToValue(): called\n");
    if (_shape == kElement && parser->_traceLevel > 1) {
        auto* deref = static_cast<ArrayDerefAstNode*>(this);
        // One index on a named variable, as in a[i], is read directly. With a second index, as in
        // a[i][j], or another kind of base, the reference is built first by evaluate().
        if (deref->first != nullptr && deref->first->next == nullptr && deref->base != nullptr &&
            deref->base->isIdentifier())
            return deref->readElement(parser, result);
    }
    if (isIdentifier()) {
        // What evaluate() and the MemberAssignable's get() would do, without
        // building the assignable.
        parser->printf(1, "ExprAstNode::evaluateToValue(): evaluate() returns an ObjRef.\n");
        // Holds a use of the scope while the read runs, as the MemberAssignable would have done.
        ObjRef scope(parser->getLookupScope());
        Any* read = nullptr;
        int status = MemberAssignable::read(parser, scope.get(),
                                            static_cast<IdentAstNode*>(this)->name, &read);
        if (status != 0) {
            parser->printf(1,
                           "ExprAstNode::evaluateToValue(): Assignable->get() fails to return a "
                           "value.\n");
            delete read;
            // The status becomes the error's code: an undeclared name gives a ReferenceError with
            // code 46.
            parser->throwErrorCode(this, Error::ReferenceError, status);
            return false;
        }
        *result = read != nullptr ? read : new Any();
        return true;
    }
    Any* value = nullptr;
    if (!evaluate(parser, &value)) {
        parser->printf(1, "ExprAstNode::evaluateToValue(): evaluate() fails so we fail.\n");
        delete value;
        return false;
    }
    if (value == nullptr) {
        parser->printf(1,
                       "ExprAstNode::evaluateToValue(): result of evaluate was NULL. This is "
                       "illegal, the function should return an any set to null not null\n");
        *result = new Any();
        return true;
    }
    if (!isReference(value)) {
        parser->printf(1, "ExprAstNode::evaluateToValue(): Object is already a value\n");
        *result = value;
        return true;
    }
    parser->printf(1, "ExprAstNode::evaluateToValue(): evaluate() returns an ObjRef.\n");
    Assignable* assignable = assignableOf(value);
    if (assignable == nullptr) {
        // A reference to a plain object is a value already.
        *result = value;
        return true;
    }
    // The assignable is borrowed from value, so value may be deleted only after get() has
    // returned, on the failing path as well.
    Any* read = nullptr;
    int status = assignable->get(parser, &read);
    if (status != 0) {
        parser->printf(1,
                       "ExprAstNode::evaluateToValue(): Assignable->get() fails to return a "
                       "value.\n");
        delete read;
        parser->throwErrorCode(this, Error::ReferenceError, status);
        delete value;
        return false;
    }
    delete value;
    *result = read != nullptr ? read : new Any();
    return true;
}

// Nothing is converted to a boolean: a condition of 1, "a" or null ends with code 97. On false
// *out is not set by the code here, so callers must not use it.
bool ExprAstNode::expectBoolean(Parser* parser, ExprAstNode* node, bool* out) {
    if (node == nullptr) return false;
    // False from testPlain() means it gave no answer, not that the comparison is false; the node
    // is then evaluated in the usual way.
    if (node->isComparison() && static_cast<BinaryExprAstNode*>(node)->testPlain(parser, out))
        return true;
    Any* raw = nullptr;
    bool ok = node->evaluate(parser, &raw);
    std::unique_ptr<Any> value(raw);
    // A failing operand has reported its own error, so no second one is added here.
    if (!ok || value == nullptr) return false;
    if (!value->isEncoded() && value->getType() == Any::kBool) {
        *out = value->getBool();
        return true;
    }
    if (Assignable* assignable = assignableOf(value.get())) {
        Any* readRaw = nullptr;
        int status = assignable->get(parser, &readRaw);
        std::unique_ptr<Any> read(readRaw);
        if (status != 0) {
            // The read of a condition fails like any other read of a variable,
            // so the run ends with an error that says why.
            parser->throwErrorCode(node, Error::ReferenceError, status);
            return false;
        }
        // A variable that can be read but holds another type falls through to code 97 below.
        if (read != nullptr && !read->isEncoded() && read->getType() == Any::kBool) {
            *out = read->getBool();
            return true;
        }
    }
    parser->throwErrorCode(node, Error::SyntaxError, 97);
    return false;
}

// There are three outcomes. True gives *assignable, a new ObjRef the caller deletes. False with
// *other set means the node gave a plain object, and no error was thrown. False with neither is a
// failure. A caller that passes null for other turns the second case into code 98.
bool ExprAstNode::expectAssignable(Parser* parser, ExprAstNode* node, ObjRef** assignable,
                                   ObjRef** other) {
    if (node == nullptr) return false;
    Any* raw = nullptr;
    bool ok = node->evaluate(parser, &raw);
    std::unique_ptr<Any> value(raw);
    if (!ok || value == nullptr) return false;
    // The new ObjRef takes its own use of the target, which could otherwise vanish with value at
    // the return.
    if (Assignable* target = assignableOf(value.get())) {
        *assignable = new ObjRef(target);
        return true;
    }
    // The ObjRef made here may hold null, for an empty reference, so callers have to test
    // other->get() as well as other.
    if (isReference(value.get()) && other != nullptr) {
        *other = new ObjRef(referencedObject(value.get()));
        return false;
    }
    parser->throwErrorCode(node, Error::SyntaxError, 98);
    return false;
}

// ---------------------------------------------------------------- Parser::getProperty

int Parser::getProperty(Translatable* object, Any** result, const char* name) {
    *result = nullptr;
    if (object == nullptr) return 123;
    int status = object->getField(this, result, name);
    // 123 ends the search without asking for a member function. *result is left as getField() set
    // it, which is why callers delete it after a failure.
    if (status == 0 || status == 123) return status;
    delete *result;
    *result = nullptr;
    printf(1, "Parser::getProperty(): field lookup fails, maybe it's a function?\n");
    // A prototype runs its own members; for any other object its prototype has to be found first,
    // and that may give null.
    Translatable* prototype = object;
    if (!object->isPrototype()) {
        printf(1, "Parser::getProperty(): object is not a prototype so converted to prototype\n");
        prototype = findPrototype(object);
    }
    // Without a prototype there is nobody to run the member: no bound function.
    if (prototype != nullptr && isFunctionOf(object, name)) {
        printf(1, "Parser::getProperty(): will return a shadow function\n");
        *result = new Any(new ShadowFunction(prototype, object, name));
        return 0;
    }
    printf(1, "Parser::getProperty(): not a function. no shadow returned\n");
    // The failed field lookup supplies the code, as the test for a function has none of its own.
    return status;
}

// ---------------------------------------------------------------- LiteralAstNode

LiteralAstNode::LiteralAstNode(Token* from) {
    // The contents are moved out of the caller's token, not copied. The shape set below is what
    // entitles peekValueFully() to its static_cast.
    if (from != nullptr) token.moveTo(from);
    _shape = kLiteral;
}

// Each evaluation gives a new Any, so in a loop a result that is changed or stored leaves the
// token's value as it was.
bool LiteralAstNode::evaluate(Parser*, Any** result) {
    if (token.kind == Token::LITERAL_NULL) {
        *result = new Any();
    } else if (token.kind == Token::LITERAL_UNDEFINED) {
        Any* value = new Any();
        // A fresh Any is null, so undefined has to be set as its type.
        value->setType(Any::kUndefined);
        *result = value;
    } else {
        *result = new Any(token.value);
    }
    return true;
}

void LiteralAstNode::dump(Parser* parser) {
    if (token.kind == Token::LITERAL_NULL) {
        printHeader(parser, "literal: null");
    } else if (token.kind == Token::LITERAL_UNDEFINED) {
        printHeader(parser, "literal: undefined");
    } else {
        ValueText text(parser, token.value);
        printHeader(parser, "literal: %s", text.get());
    }
}

// ---------------------------------------------------------------- ObjectAstNode

ObjectAstNode::ObjectAstNode(Translatable* held) : object(held) {}

// The held object itself goes out, not a copy: evaluating the node twice gives two references to
// one object. The wrapper is an Assignable whose get() yields the object and whose set() refuses.
bool ObjectAstNode::evaluate(Parser*, Any** result) {
    *result = new Any(new ObjectAssignable(object.get()));
    return true;
}

void ObjectAstNode::dump(Parser* parser) {
    Translatable* held = object.get();
    bool isFunction = held != nullptr && held->getObjectID() == FunctionObject::kObjectId;
    printHeader(parser, isFunction ? "function:" : "object:");
    _indent++;
    printIndent(parser);
    {
        ValueText text(parser, held);
        parser->printf(2, "%s\n", text.get());
    }
    _indent--;
    if (isFunction) {
        printIndent(parser);
        parser->printf(2, "body:\n");
        // The function object id alone does not promise a script body; a native function may carry
        // it too. The cast decides, and without a body nothing follows the heading.
        if (Function* function = dynamic_cast<Function*>(held))
            dumpChild(parser, function->getBody());
    }
}

// ---------------------------------------------------------------- ObjectFactoryAstNode

ObjectFactoryAstNode::ObjectFactoryAstNode(int kind) : kind(kind) {}

ObjectFactoryAstNode::~ObjectFactoryAstNode() {
    Entry* entry = first;
    while (entry != nullptr) {
        Entry* next = entry->next;
        free(entry->name);
        delete entry->expression;
        delete entry;
        entry = next;
    }
}

// Takes over both arguments. The name is released with free(), so it has to come from malloc or
// strdup; it may be null, which evaluate() reads as an empty name. Entries are appended, because
// their order is the order of evaluation.
void ObjectFactoryAstNode::add(char* name, ExprAstNode* expression) {
    Entry* entry = new Entry;
    entry->name = name;
    entry->expression = expression;
    if (last != nullptr) {
        last->next = entry;
    } else {
        first = entry;
    }
    last = entry;
}

// Builds a new container on each run, so a literal inside a loop gives a separate object every
// time round.
bool ObjectFactoryAstNode::evaluate(Parser* parser, Any** result) {
    Translatable* container;
    AnyArray* array = nullptr;
    Attributes* attributes = nullptr;
    if (kind == kArray) {
        container = array = new AnyArray();
    } else {
        container = attributes = new Attributes();
    }
    for (Entry* entry = first; entry != nullptr; entry = entry->next) {
        Any* value = nullptr;
        // Elements are read to values, not kept as references: after var a = 1; var l = [a]; a
        // later change of a does not reach l.
        if (entry->expression == nullptr || !entry->expression->evaluateToValue(parser, &value) ||
            value == nullptr) {
            delete value;
            // The container owns the values added so far, so deleting it disposes of the
            // half-built list or object.
            delete container;
            return false;
        }
        if (array != nullptr) {
            array->append(value);
        } else {
            attributes->addAttribute(entry->name != nullptr ? entry->name : "", value, 0);
        }
    }
    *result = new Any(new ObjectAssignable(container));
    return true;
}

void ObjectFactoryAstNode::dump(Parser* parser) {
    printHeader(parser, kind == kArray ? "array:" : "object:");
    _indent++;
    for (Entry* entry = first; entry != nullptr; entry = entry->next) {
        if (kind == kObject) {
            printIndent(parser);
            parser->printf(2, "%s:\n", entry->name != nullptr ? entry->name : "");
            dumpChild(parser, entry->expression);
        } else if (entry->expression != nullptr) {
            // The level was already raised for the whole list, so the element is dumped directly;
            // dumpChild() would indent it once more.
            entry->expression->dump(parser);
        }
    }
    _indent--;
}

// ---------------------------------------------------------------- IdentAstNode

IdentAstNode::IdentAstNode(const char* text) : name(text != nullptr ? strdup(text) : nullptr) {
    // Allows the casts to IdentAstNode in the peek functions. The name may be null: peeks then
    // give up, and reads treat it as an empty name.
    _shape = kIdentifier;
}

IdentAstNode::~IdentAstNode() {
    free(name);
}

// Naming a variable does not look it up, so an undeclared name succeeds here and fails with 46
// when the reference is read or set.
bool IdentAstNode::evaluate(Parser* parser, Any** result) {
    *result = new Any(new MemberAssignable(name, parser->getCurrentScope()));
    return true;
}

void IdentAstNode::dump(Parser* parser) {
    printHeader(parser, "identifier: '%s'", name != nullptr ? name : "");
}

// ---------------------------------------------------------------- MemberDerefAstNode

MemberDerefAstNode::~MemberDerefAstNode() {
    delete member;
    delete object;
}

// The result depends on what the left side holds. For a variable with an object, o.n becomes a
// reference to n that can still be read or assigned, and a missing n is not noticed yet. For a
// plain value, or an object that did not come through a reference, the member is read at once and
// the result is no longer assignable unless the member's own value is.
bool MemberDerefAstNode::evaluate(Parser* parser, Any** result) {
    parser->printf(1, "MemberDerefAstNode::evaluate(): called\n");
    ObjRef* assignableRaw = nullptr;
    ObjRef* otherRaw = nullptr;
    bool gotReference = expectAssignable(parser, object, &assignableRaw, &otherRaw);
    std::unique_ptr<ObjRef> assignable(assignableRaw);
    std::unique_ptr<ObjRef> other(otherRaw);
    const char* name = member != nullptr && member->isIdentifier()
                           ? static_cast<IdentAstNode*>(member)->name
                           : nullptr;

    Translatable* holder = nullptr;  // the object whose member is read as a value
    std::unique_ptr<Any> read;
    if (gotReference) {
        // A reference is not even read when the right side is no identifier; code 45 comes first.
        if (name == nullptr) {
            parser->printf(1, "MemberDerefAstNode::evaluate(): rhs failed.  expected identifier\n");
            parser->throwErrorCode(this, Error::SyntaxError, 45);
            return false;
        }
        Any* readRaw = nullptr;
        int status = static_cast<Assignable*>(assignable->get())->get(parser, &readRaw);
        read.reset(readRaw);
        if (status != 0) {
            parser->printf(1,
                           "MemberDerefAstNode::evaluate(): Unable to get left assignable value\n");
            parser->throwErrorCode(this, Error::ReferenceError, status);
            return false;
        }
        if (read == nullptr) read.reset(new Any());
        // Only the left side has been read so far. The member stays unread, so that an assignment
        // can use the same node as its target.
        if (isReference(read.get())) {
            Translatable* target = referencedObject(read.get());
            if (target == nullptr) {
                parser->throwErrorCode(this, Error::TypeError, 110);
                return false;
            }
            *result = new Any(new MemberAssignable(name, target));
            return true;
        }
        // An Any is a Translatable too, so a string or number can be asked for a member itself.
        // Ownership leaves the smart pointer because a bound function may take hold of the value;
        // releaseValue() settles who deletes it.
        holder = read.release();  // getProperty on the value itself
    } else {
        if (other == nullptr) {
            parser->printf(1, "Left is: \n");
            if (object != nullptr) object->dump(parser);
            parser->printf(1, "MemberDerefAstNode::evaluate(): lhs failed.  No assignable value\n");
            parser->throwErrorCode(this, Error::TypeError, 100);
            return false;
        }
        if (other->get() == nullptr) {
            parser->throwErrorCode(this, Error::TypeError, 110);
            return false;
        }
        if (name == nullptr) {
            parser->printf(1, "MemberDerefAstNode::evaluate(): rhs failed.  expected identifier\n");
            parser->throwErrorCode(this, Error::SyntaxError, 45);
            return false;
        }
        // Borrowed from other, which lives until the return. This is why the release below is
        // limited to the case where the holder was read from a reference.
        holder = other->get();
    }

    Any* value = nullptr;
    // With a string in s, reading a simple property of s leaves the string without a holder, so it
    // is deleted right after this call. If a member function is returned instead, that function
    // holds the string and its use count is no longer 0.
    int status = parser->getProperty(holder, &value, name);
    // A plain value read above may now be held by a bound member function.
    if (gotReference) releaseValue(static_cast<Any*>(holder));
    if (status != 0) {
        delete value;
        parser->throwErrorCode(this, Error::ReferenceError, status);
        return false;
    }
    *result = value != nullptr ? value : new Any();
    return true;
}

void MemberDerefAstNode::dump(Parser* parser) {
    printHeader(parser, "'.' property dereference ");
    dumpChild(parser, object);
    dumpChild(parser, member);
}

// ---------------------------------------------------------------- ArrayDerefAstNode

ArrayDerefAstNode::~ArrayDerefAstNode() {
    Entry* entry = first;
    while (entry != nullptr) {
        Entry* next = entry->next;
        delete entry->expression;
        delete entry;
        entry = next;
    }
    delete base;
}

// All indexes of a[i][j] belong to one node, kept from left to right, and evaluate() depends on
// that order. The node takes over the index expression.
void ArrayDerefAstNode::addArrayOperation(ExprAstNode* index) {
    Entry* entry = new Entry;
    entry->expression = index;
    if (last != nullptr) {
        last->next = entry;
    } else {
        first = entry;
    }
    last = entry;
}

namespace {

// The base variable's value as the first index reads it: what
// MemberAssignable::read gives on the scope the name was looked up in, which
// is the nearest existing scope at the time of the read (naming the variable
// changes nothing). A reference held by the variable is only pinned, not
// copied; else *copy holds the value read.
int readBase(Parser* parser, const char* name, ObjRef* pin, std::unique_ptr<Any>* copy) {
    if (name != nullptr) {
        const Any* held = peekUnlessClass(parser, name);
        // pin gets its own use of the object, so the object outlasts a change of the variable
        // while the element is being read or stored.
        if (held != nullptr && isReference(held) && referencedObject(held) != nullptr) {
            pin->set(referencedObject(held));
            return 0;
        }
    }
    // Anything but a non-empty object reference comes here: plain values, registered classes,
    // undeclared names. The full read then supplies either the value or the status to report.
    Any* raw = nullptr;
    int status = MemberAssignable::read(parser, parser->getLookupScope(), name, &raw);
    copy->reset(raw);
    if (status == 0 && *copy == nullptr) copy->reset(new Any());
    if (status == 0 && isReference(copy->get())) pin->set(referencedObject(copy->get()));
    return status;
}

// readBase for an element read or store at `at`: false, with the error
// thrown there, when the base cannot be read or holds no container.
bool readContainer(Parser* parser, AstNode* at, const char* name, ObjRef* container,
                   std::unique_ptr<Any>* read) {
    int status = readBase(parser, name, container, read);
    if (status != 0) {
        parser->throwErrorCode(at, Error::TypeError, status);
        return false;
    }
    if (container->get() == nullptr) {
        // The value read tells the two failures apart: with var n = 5; n[0] gives 100, while a
        // reference that holds no object gives 110.
        parser->throwErrorCode(at, Error::TypeError, isReference(read->get()) ? 110 : 100);
        return false;
    }
    return true;
}

}  // namespace

// The caller has already checked that there is one index and that the base is an identifier. The
// order shows in errors: if both names in a[i] are undeclared, i is only named first, then reading
// a fails, so the error is a TypeError with 46 for the base, not a ReferenceError for i.
bool ArrayDerefAstNode::readElement(Parser* parser, Any** result) {
    // a[i] read at once: the reference evaluate would build is read right
    // away, so the same steps run, in the same order, without building it.
    ExprAstNode* indexNode = first->expression;
    if (indexNode == nullptr) return false;
    // A plain index is copied: reading the base may reach another scope's
    // own code, which must not pull it away.
    std::unique_ptr<Any> indexOwned;
    Any computed;
    const Any* index = nullptr;
    if (const Any* plain = indexNode->peekValue(parser)) {
        computed = *plain;
        index = &computed;
    } else if (indexNode->isArithmetic() &&
               static_cast<BinaryExprAstNode*>(indexNode)->computePlain(parser, &computed)) {
        // An index such as i + 1 can be computed straight into computed. If computePlain()
        // declines, index stays null and the node is evaluated below.
        index = &computed;
    }
    if (index == nullptr) {
        Any* raw = nullptr;
        if (!indexNode->evaluate(parser, &raw)) {
            delete raw;
            return false;
        }
        // From here on index is not null; an expression without a value counts as the index null.
        indexOwned.reset(raw != nullptr ? raw : new Any());
        index = indexOwned.get();
    }
    ObjRef container;
    std::unique_ptr<Any> read;
    if (!readContainer(parser, this, static_cast<IdentAstNode*>(base)->name, &container, &read))
        return false;
    int status = 0;
    // ArrayAssignable::get, then what evaluateToValue does with its failure.
    std::unique_ptr<Any> resolved;
    // A variable that could not be peeked is read only now, after the base. resolved owns the
    // value index then points to, so it has to last until the element has been read.
    if (Assignable* reference = assignableOf(index)) {
        Any* raw = nullptr;
        status = reference->get(parser, &raw);
        resolved.reset(raw);
        if (status == 0 && resolved == nullptr) resolved.reset(new Any());
        if (status == 0) index = resolved.get();
    }
    Any* value = nullptr;
    // A failed index read skips the container. Both failures end as a ReferenceError thrown at
    // this node.
    if (status == 0) status = container.get()->getArrayElement(parser, &value, index);
    if (status != 0) {
        delete value;
        parser->throwErrorCode(this, Error::ReferenceError, status);
        return false;
    }
    *result = value != nullptr ? value : new Any();
    return true;
}

// Reads all but the last step. For a[i][j] the first round reads a and builds a reference to
// element i; the second reads that element, which has to be an object, and builds a reference to
// its element j. The last one goes out unread, so it can serve as the target of an assignment.
bool ArrayDerefAstNode::evaluate(Parser* parser, Any** result) {
    // A variable as the base: it is read at the first index, as its
    // assignable would be, without building one.
    const bool namedBase = base != nullptr && base->isIdentifier() && parser->_traceLevel > 1;
    ObjRef* assignableRaw = nullptr;
    ObjRef* otherRaw = nullptr;
    // For a named base expectAssignable() is not called, so both raw pointers stay null and
    // current starts empty.
    bool gotReference =
        namedBase || expectAssignable(parser, base, &assignableRaw, &otherRaw);
    std::unique_ptr<ObjRef> other(otherRaw);
    // The reference built so far; holds one use of its Assignable.
    std::unique_ptr<ObjRef> current(assignableRaw);
    Translatable* container = nullptr;
    if (!gotReference) {
        if (other == nullptr) {
            parser->printf(1, "ArrayAssignable::evaluate(): LHS object cannot be evaluated\n");
            parser->throwErrorCode(this, Error::TypeError, 100);
            return false;
        }
        container = other->get();
        // A base that gave a plain object can be indexed only if it is a list. A base reached
        // through a reference has no such limit here; its object answers for itself when the
        // element is read.
        if (container == nullptr || container->getObjectID() != AnyArray::kObjectId) {
            parser->printf(1, "ArrayAssignable::evaluate(): LHS object cannot be dereferenced\n");
            parser->throwErrorCode(this, Error::TypeError, 110);
            return false;
        }
    }
    for (Entry* entry = first; entry != nullptr; entry = entry->next) {
        Any* index = nullptr;
        if (entry->expression == nullptr || !entry->expression->evaluate(parser, &index)) {
            parser->printf(
                1,
                "ArrayDerefAstNode::evaluateToValue(): evaluate() of [expr] fails so we fail.\n");
            delete index;
            return false;
        }
        // index belongs to this round until an ArrayAssignable takes it over, so each failing
        // return below deletes it first.
        if (index == nullptr) index = new Any();
        const bool firstOfNamed = namedBase && entry == first;
        // Reached only in the first round over a list that came as a plain object: there is no
        // reference to read yet, and the list is the container.
        if (current == nullptr && !firstOfNamed) {
            current.reset(new ObjRef(new ArrayAssignable(container, index)));
            continue;
        }
        Any* readRaw = nullptr;
        int status;
        if (firstOfNamed) {
            status = MemberAssignable::read(parser, parser->getLookupScope(),
                                            static_cast<IdentAstNode*>(base)->name, &readRaw);
        } else {
            status = static_cast<Assignable*>(current->get())->get(parser, &readRaw);
        }
        std::unique_ptr<Any> read(readRaw);
        if (status != 0) {
            delete index;
            parser->throwErrorCode(this, Error::TypeError, status);
            return false;
        }
        // With var a = [5]; the expression a[0][1] stops here with 100, since the 5 cannot be
        // indexed.
        if (!isReference(read.get())) {
            delete index;
            parser->throwErrorCode(this, Error::TypeError, 100);
            return false;
        }
        Translatable* inner = referencedObject(read.get());
        if (inner == nullptr) {
            delete index;
            parser->throwErrorCode(this, Error::TypeError, 110);
            return false;
        }
        // The new reference takes its use of inner before reset() drops the old one and before
        // read goes out of scope, so inner is held throughout.
        current.reset(new ObjRef(new ArrayAssignable(inner, index)));
    }
    if (current == nullptr && namedBase) {
        // No index at all: the variable's reference, as evaluate gives it.
        *result = new Any(new MemberAssignable(static_cast<IdentAstNode*>(base)->name,
                                               parser->getCurrentScope()));
        return true;
    }
    if (current == nullptr) {
        // No index at all: the grammar never builds this; the base stands alone.
        if (container != nullptr) {
            *result = new Any(container);
            return true;
        }
        return false;
    }
    *result = new Any(current->get());
    return true;
}

void ArrayDerefAstNode::dump(Parser* parser) {
    printHeader(parser, "'[' array/map dereference");
    dumpChild(parser, base);
    _indent++;
    int n = 0;
    for (Entry* entry = first; entry != nullptr; entry = entry->next, n++) {
        printIndent(parser);
        parser->printf(2, "index %d: \n", n);
        dumpChild(parser, entry->expression);
    }
    _indent--;
}

// ---------------------------------------------------------------- FnCallAstNode

FnCallAstNode::~FnCallAstNode() {
    free(className);
    free(functionName);
    delete object;
    Entry* entry = first;
    while (entry != nullptr) {
        Entry* next = entry->next;
        delete entry->expression;
        delete entry;
        entry = next;
    }
}

// Takes over the argument and keeps the order in which the arguments were added.
void FnCallAstNode::addArgument(ExprAstNode* argument) {
    Entry* entry = new Entry;
    entry->expression = argument;
    if (last != nullptr) {
        last->next = entry;
    } else {
        first = entry;
    }
    last = entry;
}

void FnCallAstNode::dump(Parser* parser) {
    if (isNew) {
        printHeader(parser, "call: new '%s'", className != nullptr ? className : "");
    } else {
        printHeader(parser, "call:");
    }
    _indent++;
    printIndent(parser);
    parser->printf(2, "function: %s\n", functionName != nullptr ? functionName : "");
    // For new, or a call without an object, a null line is printed instead, so the arguments
    // follow at the same place in each dump.
    if (!isNew && object != nullptr) {
        dumpChild(parser, object);
    } else {
        printIndent(parser);
        parser->printf(2, "    null\n");
    }
    if (first == nullptr) {
        printIndent(parser);
        parser->printf(2, "arg <no arguments>\n");
    }
    int n = 0;
    for (Entry* entry = first; entry != nullptr; entry = entry->next, n++) {
        printIndent(parser);
        parser->printf(2, "arg %d: \n", n);
        dumpChild(parser, entry->expression);
    }
    _indent--;
}

// ---------------------------------------------------------------- ConditionalExpressionAstNode

ConditionalExpressionAstNode::~ConditionalExpressionAstNode() {
    delete condition;
    delete thenExpression;
    delete elseExpression;
}

// Only the chosen branch runs, so c ? a : nosuch succeeds when c is true. The branch's result is
// passed on unread: it may still be a reference to a variable, which the caller reads.
bool ConditionalExpressionAstNode::evaluate(Parser* parser, Any** result) {
    bool value = false;
    if (!expectBoolean(parser, condition, &value)) return false;
    ExprAstNode* chosen = value ? thenExpression : elseExpression;
    if (chosen == nullptr) return false;
    return chosen->evaluate(parser, result);
}

void ConditionalExpressionAstNode::dump(Parser* parser) {
    printHeader(parser, "'? conditional");
    _indent++;
    for (ExprAstNode* part : {condition, thenExpression, elseExpression}) {
        if (part == nullptr) continue;
        // The extra indentation stands before the part's own: its first line is
        // indented twice.
        printIndent(parser);
        part->dump(parser);
    }
    _indent--;
}

// ---------------------------------------------------------------- unary nodes

UnaryExprAstNode::~UnaryExprAstNode() {
    delete operand;
}

void IncrementAstNode::dump(Parser* parser) {
    printHeader(parser, "'++' %s increment", prefix ? "pre" : "post");
    dumpChild(parser, operand);
}

void DecrementAstNode::dump(Parser* parser) {
    printHeader(parser, "'--' %s decrement", prefix ? "pre" : "post");
    dumpChild(parser, operand);
}

void NegativeAstNode::dump(Parser* parser) {
    printHeader(parser, "'-' negative");
    dumpChild(parser, operand);
}

void TypeofAstNode::dump(Parser* parser) {
    printHeader(parser, "'typeof'");
    dumpChild(parser, operand);
}

void BooleanNotAstNode::dump(Parser* parser) {
    printHeader(parser, "'!' logical not");
    dumpChild(parser, operand);
}

bool TypeofAstNode::evaluate(Parser* parser, Any** result) {
    if (operand == nullptr) return false;
    Any* value = nullptr;
    if (operand->evaluateToValue(parser, &value)) {
        *result = new Any(value->getTypeOf(parser));
        delete value;
        return true;
    }
    delete value;
    // Code 46 marks an undeclared name. The error is taken back and the answer is the text
    // "undefined", so typeof nosuch does not end the run. Only the code is compared, so typeof
    // nosuch.x, where reading nosuch fails, gets the same answer. Other errors stand.
    if (parser->_error != nullptr && parser->_error->getCode() == 46) {
        parser->recover();
        *result = new Any("undefined");
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- binary nodes

BinaryExprAstNode::~BinaryExprAstNode() {
    delete left;
    delete right;
}

void BinaryExprAstNode::dumpBinary(Parser* parser, const char* header) {
    // The header is passed as an argument because an operator may be a percent sign: '%'
    // multiplicative used as the format would be taken for a conversion.
    printHeader(parser, "%s", header);
    dumpChild(parser, left);
    dumpChild(parser, right);
}

void MulAstNode::dump(Parser* parser) {
    // snprintf cuts a header that does not fit, and an operation code outside the name table
    // appears as '?'.
    char header[64];
    snprintf(header, sizeof header, "'%s' multiplicative", opNameOf(op));
    dumpBinary(parser, header);
}

void AddAstNode::dump(Parser* parser) {
    char header[64];
    snprintf(header, sizeof header, "'%s' additive", opNameOf(op));
    dumpBinary(parser, header);
}

void ShiftAstNode::dump(Parser* parser) {
    char header[64];
    snprintf(header, sizeof header, "'%s' shift", opNameOf(op));
    dumpBinary(parser, header);
}

void CompareAstNode::dump(Parser* parser) {
    char header[64];
    snprintf(header, sizeof header, "'%s' compare", opNameOf(op));
    dumpBinary(parser, header);
}

void EqualsAstNode::dump(Parser* parser) {
    char header[64];
    snprintf(header, sizeof header, "'%s' equal", opNameOf(op));
    dumpBinary(parser, header);
}

void BitwiseAndAstNode::dump(Parser* parser) {
    dumpBinary(parser, "'&' bitwise and");
}

void BitwiseXorAstNode::dump(Parser* parser) {
    dumpBinary(parser, "'^' bitwise xor");
}

void BitwiseOrAstNode::dump(Parser* parser) {
    dumpBinary(parser, "'|' bitwise or");
}

void LogicalAndAstNode::dump(Parser* parser) {
    dumpBinary(parser, "'&&' logical and");
}

void LogicalOrAstNode::dump(Parser* parser) {
    dumpBinary(parser, "'||' logical or");
}

void AssignmentExprAstNode::dump(Parser* parser) {
    dumpBinary(parser, "'=' assign");
}

// The right side runs only if the left is true, so false && nosuch is false without an error. When
// it does run, its answer replaces value and is the result. Both sides have to be booleans, and
// the result is a new boolean, never an operand.
bool LogicalAndAstNode::evaluate(Parser* parser, Any** result) {
    bool value = false;
    if (!expectBoolean(parser, left, &value)) return false;
    if (value && !expectBoolean(parser, right, &value)) return false;
    *result = new Any(value);
    return true;
}

// The right side runs only if the left is false: true || nosuch is true, while 1 || true fails
// with 97 because the left is no boolean.
bool LogicalOrAstNode::evaluate(Parser* parser, Any** result) {
    bool value = false;
    if (!expectBoolean(parser, left, &value)) return false;
    if (!value && !expectBoolean(parser, right, &value)) return false;
    *result = new Any(value);
    return true;
}

AssignmentExprAstNode::~AssignmentExprAstNode() {
    // In `a op= b` the operation node's left operand is our own target.
    if (BinaryExprAstNode* operation = dynamic_cast<BinaryExprAstNode*>(right)) {
        // This destructor runs before the base class deletes left and right. Clearing the shared
        // operand here leaves one owner for it, so it is deleted once.
        if (operation->left == left) operation->left = nullptr;
    }
}

bool AssignmentExprAstNode::evaluate(Parser* parser, Any** result) {
    return assign(parser, result);
}

bool AssignmentExprAstNode::execute(Parser* parser) {
    // The null result tells assign() that nobody wants the value, which opens the direct element
    // store and saves a copy of the right side.
    return assign(parser, nullptr);
}

// *done separates two kinds of false. With *done false nothing has been run or changed, and the
// caller has to take the general path. With *done true the return value is final, and on false the
// error has been thrown.
bool ArrayDerefAstNode::storeElement(Parser* parser, AstNode* assignment, const Any* value,
                                     bool* done) {
    *done = false;
    if (first == nullptr || first->next != nullptr || base == nullptr || !base->isIdentifier() ||
        first->expression == nullptr)
        return false;
    const Any* plainIndex = first->expression->peekValue(parser);
    if (plainIndex == nullptr) return false;
    *done = true;
    Any index(*plainIndex);
    ObjRef container;
    std::unique_ptr<Any> read;
    if (!readContainer(parser, this, static_cast<IdentAstNode*>(base)->name, &container, &read))
        return false;
    int status = 0;
    // The container takes over what it stores, so it gets a copy and the variable on the right
    // keeps its own value. The smart pointer frees the copy if the store fails.
    auto stored = std::make_unique<Any>(*value);
    status = container.get()->setArrayElement(parser, &index, stored.get());
    if (status != 0) {
        // A failed store is reported at the assignment and a base that cannot be read at the
        // element node, the same places as on the general path.
        parser->throwErrorCode(assignment, Error::ReferenceError, status);
        return false;
    }
    stored.release();  // the container owns it now
    return true;
}

// The general order is: name the target, run the right side, read it if it is a reference, then
// store. In a[i] = f() the container a is therefore read before f runs, but the element is stored
// after it.
bool AssignmentExprAstNode::assign(Parser* parser, Any** result) {
    // name[index] = value, all three plain reads, for the effect alone: no
    // script runs between naming the element and storing into it, so the
    // index is read once, and nothing is built.
    if (result == nullptr && left != nullptr && right != nullptr && left->isElement() &&
        parser->_traceLevel > 1) {
        if (const Any* plain = right->peekValue(parser)) {
            bool done = false;
            bool ok = static_cast<ArrayDerefAstNode*>(left)->storeElement(parser, this, plain, &done);
            // A declined store has had no effect, so starting over below repeats nothing a script
            // could notice.
            if (done) return ok;
        }
    }
    // A variable as the target: naming it cannot fail and changes nothing, and
    // the scope it would be looked up in when the right side has run is the
    // one it would have been named in (the evaluation ends where it began), so
    // it is set directly, without an assignable.
    const bool toVariable = left != nullptr && left->isIdentifier() && parser->_traceLevel > 1;
    std::unique_ptr<ObjRef> target;
    if (!toVariable) {
        ObjRef* targetRaw = nullptr;
        // Null for other makes a plain object on the left an error with code 98, since nothing can
        // be stored into it.
        if (!expectAssignable(parser, left, &targetRaw, nullptr)) return false;
        target.reset(targetRaw);
    }
    if (right == nullptr) return false;
    Any* rightRaw = nullptr;
    bool ok = right->evaluate(parser, &rightRaw);
    std::unique_ptr<Any> rightValue(rightRaw);
    if (!ok) return false;
    if (rightValue == nullptr) rightValue.reset(new Any());

    std::unique_ptr<Any> stored;
    // For a = b the variable b is read to a value of its own, which the target can take over. A
    // failure is thrown at the right side, so the error points to b and not to the assignment.
    if (Assignable* source = assignableOf(rightValue.get())) {
        Any* readRaw = nullptr;
        int status = source->get(parser, &readRaw);
        stored.reset(readRaw);
        if (status != 0) {
            parser->throwErrorCode(right, Error::ReferenceError, status);
            return false;
        }
        if (stored == nullptr) stored.reset(new Any());
    } else if (result == nullptr) {
        stored = std::move(rightValue);  // nobody takes the result: no copy
    } else {
        // The value is needed twice, once for the target and once as the result, and each needs
        // its own owner.
        stored.reset(new Any(*rightValue));
    }
    int status;
    if (toVariable) {
        const char* name = static_cast<IdentAstNode*>(left)->name;
        AbstractVarSet* scope = parser->getLookupScope();
        // As MemberAssignable::set on the scope; a VarSet's setField is its
        // set, which the node's slot hint may answer at once.
        if (scope == nullptr) {
            status = 46;
        } else if (scope->isPlain()) {
            auto* set = static_cast<VarSet*>(scope);
            auto* ident = static_cast<IdentAstNode*>(left);
            const char* key = name != nullptr ? name : "";
            // setHinted() is tried only when setSlot() did not store, so the value is taken over
            // at most once. If both decline there is no such variable: nosuch = 1 ends with code
            // 46.
            status = set->setSlot(ident->slotHint, key, stored.get()) ||
                             set->setHinted(key, stored.get(), &ident->slotHint)
                         ? 0
                         : 46;
        } else {
            status = scope->setField(parser, name != nullptr ? name : "", stored.get());
        }
    } else {
        status = static_cast<Assignable*>(target->get())->set(parser, stored.get());
    }
    // After a failure stored still owns the value and frees it at the return; no result is handed
    // out.
    if (status != 0) {
        parser->throwErrorCode(this, Error::ReferenceError, status);
        return false;
    }
    stored.release();  // the target owns it now
    // The result is the right side as it was evaluated, not the stored value: for a = b it is
    // still the reference to b, to be read by whoever uses it.
    if (result != nullptr) *result = rightValue.release();
    return true;
}
