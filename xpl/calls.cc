// The evaluation of calls: plain calls, member calls, calls of a value and
// `new`. A call finds the object to act on (the target) and, for a member
// call, the member's name, evaluates the arguments and hands them over:
// a function value through its `call`, a member through the prototype's
// `callMemberFn`, `new` through the script object registry. `isset` and
// `isDefined` are answered here without calling anything.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include "object/any.h"
#include "runtime/log.h"
#include "xpl/ast.h"
#include "xpl/error.h"
#include "xpl/function.h"
#include "xpl/parser.h"
#include "xpl/textindex.h"
#include "xpl/varset.h"

namespace {

constexpr int kVariableNotDefined = 46;
constexpr int kNullTarget = 107;
constexpr int kPrototypeExpected = 109;

bool isReference(const Any* value) {
    return value != nullptr && !value->isEncoded() && value->getType() == Any::kReference;
}

Translatable* referencedObject(const Any* value) {
    return isReference(value) && value->getRef() != nullptr ? value->getRef()->get() : nullptr;
}

// Whether a trace line at level 1 shows anywhere: work done only for the
// trace (text forms, dumps) is skipped otherwise.
bool traced(Parser* parser) {
    return (parser->_traceLevel <= 1 && parser->_traceOutput != nullptr) || _debug_xpl < 3;
}

std::string textOf(Parser* parser, Translatable* object) {
    char* text = object != nullptr ? object->toString(parser) : nullptr;
    std::string out = text != nullptr ? text : "NULL";
    free(text);
    return out;
}

// Makes `target` what a value designates: the object of an object reference,
// else the value itself (an Any is a Translatable), which the target then owns.
void targetFromValue(ObjRef& target, std::unique_ptr<Any> value) {
    if (value == nullptr) {
        target.set(new Any());
    } else if (isReference(value.get())) {
        target.set(referencedObject(value.get()));
    } else {
        target.set(value.release());
    }
}

// The argument array of the calling convention: the values in order, then a
// null slot. Owns the values. Most calls have few arguments: they stay in
// the object.
class Arguments {
  public:
    Arguments() : _values(_inline) { _inline[0] = nullptr; }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;
    ~Arguments() {
        for (size_t i = 0; i < _count; i++) delete _values[i];
        if (_values != _inline) free(_values);
    }

    // Takes `value`.
    void add(Any* value) {
        if (_count + 1 == _capacity) grow();
        _values[_count++] = value;
        _values[_count] = nullptr;
    }
    size_t count() const { return _count; }
    bool anyUndefined() const {
        for (size_t i = 0; i < _count; i++) {
            const Any* value = _values[i];
            if (value != nullptr && !value->isEncoded() && value->getType() == Any::kUndefined)
                return true;
        }
        return false;
    }
    // The null-terminated array; valid until the next add.
    Any** array() { return _values; }

  private:
    static constexpr size_t kInline = 8;

    void grow() {
        size_t capacity = _capacity * 2;
        auto* grown = static_cast<Any**>(malloc(capacity * sizeof(Any*)));
        if (grown == nullptr) abort();
        memcpy(grown, _values, (_count + 1) * sizeof(Any*));
        if (_values != _inline) free(_values);
        _values = grown;
        _capacity = capacity;
    }

    Any* _inline[kInline];
    Any** _values;
    size_t _count = 0;
    size_t _capacity = kInline;  // slots, the null one included
};

// An argument whose evaluation runs no script, so nothing can change a
// variable while it is evaluated: a literal, a variable, or whole-number
// arithmetic over such operands, which computePlain does without running
// anything. *value is the new value of such an argument; false for any other.
bool evaluateQuietly(Parser* parser, ExprAstNode* node, Any** value) {
    if (node == nullptr) return false;
    if (node->isArithmetic()) {
        Any computed;
        if (!static_cast<BinaryExprAstNode*>(node)->computePlain(parser, &computed)) return false;
        *value = new Any(computed);
        return true;
    }
    if (!node->isPlainRead()) return false;
    if (const Any* plain = node->peekValue(parser)) {
        *value = new Any(*plain);
        return true;
    }
    return false;
}

}  // namespace

bool FnCallAstNode::callOnVariable(Parser* parser, Any** result, bool* done) {
    *done = false;
    auto* deref = static_cast<MemberDerefAstNode*>(object);
    const char* variable = static_cast<IdentAstNode*>(deref->object)->name;
    const char* member = static_cast<IdentAstNode*>(deref->member)->name;
    if (variable == nullptr || member == nullptr) return false;
    if (Any* prototype = Parser::findPrototypeByName(variable)) {
        delete prototype;
        return false;
    }
    const AbstractVarSet* scope = parser->getLookupScope();
    if (scope == nullptr || !scope->isPlain()) return false;
    TextIndex* index = nullptr;
    const Any* held = static_cast<const VarSet*>(scope)->peekText(variable, &index);
    if (held == nullptr || held->isEncoded() || held->getType() != Any::kString) return false;
    // The member access reads the string's field first: "length" and the
    // like are fields, and a member the value's class lists is a bound
    // function; both go the general way.
    Any* field = nullptr;
    int status = held->getField(parser, &field, member);
    delete field;
    if (status == 0 || status == 123) return false;
    if (Parser::findPrototype(held) != nullptr && Parser::isFunctionOf(held, member)) return false;
    *done = true;
    // What is left is the call retried as a member call of the string: the
    // member access's error is recorded and dropped again, which leaves the
    // failed flag set and nothing else.
    const bool hadError = parser->_error != nullptr;
    parser->markFailed();

    // The value is borrowed while no script runs; before an argument that may
    // run some (and change the variable) it is copied, as the call always did.
    std::unique_ptr<Any> copy;
    Arguments arguments;
    for (Entry* entry = first; entry != nullptr; entry = entry->next) {
        Any* value = nullptr;
        if (!evaluateQuietly(parser, entry->expression, &value)) {
            if (copy == nullptr) {
                copy.reset(new Any(*held));
                held = copy.get();
                index = nullptr;
            }
            if (entry->expression == nullptr ||
                !entry->expression->evaluateToValue(parser, &value)) {
                delete value;
                return false;
            }
        }
        arguments.add(value != nullptr ? value : new Any());
    }

    Any* self = const_cast<Any*>(held);
    Any* rawOut = nullptr;
    if (arguments.count() == 0 && strcmp(member, Parser::_strings[0]) == 0) {
        char* text = self->toString(parser);
        rawOut = new Any(text);
        free(text);
        status = 0;
    } else if (Translatable* prototype = Parser::findPrototype(self)) {
        const Any* outerSelf = parser->_borrowedSelf;
        TextIndex* outerIndex = parser->_borrowedIndex;
        parser->_borrowedSelf = index != nullptr ? self : nullptr;
        parser->_borrowedIndex = index;
        status = prototype->callMemberFn(parser, &rawOut, self, member, arguments.array());
        parser->_borrowedSelf = outerSelf;
        parser->_borrowedIndex = outerIndex;
    } else {
        status = kNullTarget;
    }
    std::unique_ptr<Any> out(rawOut);
    if (status != 0) {
        parser->throwErrorCode(this, Error::EvalError, status);
        return false;
    }
    if (!hadError && parser->_error != nullptr) parser->recover();
    *result = out != nullptr ? out.release() : new Any();
    return true;
}

bool FnCallAstNode::callScript(Parser* parser, Translatable* function, Any** result) {
    // The call holds the function: its body may replace the variable.
    ObjRef target(function);
    Arguments arguments;
    for (Entry* entry = first; entry != nullptr; entry = entry->next) {
        Any* value = nullptr;
        if (entry->expression == nullptr || !entry->expression->evaluateToValue(parser, &value)) {
            delete value;
            return false;
        }
        arguments.add(value != nullptr ? value : new Any());
    }
    Any* rawOut = nullptr;
    int status = static_cast<Function*>(function)->callTaking(parser, getLocation(), &rawOut,
                                                              arguments.array());
    std::unique_ptr<Any> out(rawOut);
    if (status != 0) {
        parser->throwErrorCode(this, Error::EvalError, status);
        return false;
    }
    *result = out != nullptr ? out.release() : new Any();
    return true;
}

bool FnCallAstNode::evaluate(Parser* parser, Any** result) {
    // f(...) where the variable holds a script function: what the general
    // way (evaluateFully) does for it, without what it needs only for other
    // targets.
    if (!isNew && functionName == nullptr && object != nullptr && object->isIdentifier() &&
        parser->_traceLevel > 1 && !traced(parser)) {
        const Any* held = object->peekVariable(parser);
        Translatable* t = referencedObject(held);
        if (t != nullptr && typeid(*t) == typeid(Function)) return callScript(parser, t, result);
    }
    return evaluateFully(parser, result);
}

bool FnCallAstNode::evaluateFully(Parser* parser, Any** result) {
    // name.member(...) on a string variable: the string is not copied.
    if (!isNew && functionName == nullptr && parser->_traceLevel > 1 && !traced(parser) &&
        object != nullptr && object->getType() == 1) {
        auto* deref = static_cast<MemberDerefAstNode*>(object);
        if (deref->object != nullptr && deref->object->isIdentifier() &&
            deref->member != nullptr && deref->member->isIdentifier()) {
            bool done = false;
            bool ok = callOnVariable(parser, result, &done);
            if (done) return ok;
        }
    }
    parser->printf(1, "FnCall::evaluate(): called\n");
    // T: the object the call acts on; F: the member function's name, if any.
    ObjRef target;
    std::string memberName;
    const char* name = functionName;
    // The call was retried as a member call after its member access failed.
    bool retried = false;
    bool hadError = parser->_error != nullptr;

    if (!isNew) {
        parser->printf(1, "FnCall::evaluate(): Acting on object\n");
        Any* raw = nullptr;
        bool ok;
        std::unique_ptr<Any> value;
        const bool named = object != nullptr && object->isIdentifier() && parser->_traceLevel > 1;
        if (named) {
            // A named function, f(...): read as the variable's assignable
            // would be, without building one; a name that cannot be read is a
            // member call on the scope (below).
            const char* variable = static_cast<IdentAstNode*>(object)->name;
            ObjRef scope(parser->getLookupScope());
            // Most often the variable holds the function: taken from the
            // scope without a copy of the value.
            const Any* held = object->peekVariable(parser);
            int status = 0;
            if (held == nullptr) {
                status = MemberAssignable::read(parser, scope.get(), variable, &raw);
                value.reset(raw);
            }
            if (held != nullptr) {
                target.set(referencedObject(held));
            } else if (status == 0) {
                targetFromValue(target, std::move(value));
            } else {
                value.reset();
                if (functionName != nullptr) {
                    parser->throwErrorCode(this, Error::EvalError, status);
                    return false;
                }
                memberName = variable != nullptr ? variable : "";
                name = memberName.c_str();
                // The scope the name was looked up in, as the assignable held it.
                target.set(parser->getCurrentScope());
            }
            ok = false;
        } else {
            ok = object != nullptr && object->evaluate(parser, &raw);
            value.reset(raw);
        }
        if (named) {
            // The target is set above.
        } else if (ok && value != nullptr) {
            if (!value->isEncoded() && value->getType() == Any::kNull) {
                parser->printf(1, "FnCall::evaluate(): LHS is a null reference.\n");
                parser->throwErrorCode(this, Error::EvalError, kNullTarget);
                return false;
            }
            if (!isReference(value.get())) {
                parser->printf(1,
                               "FnCall::evaluate(): LHS must be a simple Any (so this is a "
                               "fundamental type: String, int, long, ...)\n");
                targetFromValue(target, std::move(value));
            } else {
                parser->printf(1, "FnCall: case 4\n");
                Translatable* held = referencedObject(value.get());
                if (held == nullptr || !held->isAssignable()) {
                    target.set(held);
                } else {
                    parser->printf(1, "FnCall::evaluate(): LHS is an objref that is assignable\n");
                    Assignable* reference = static_cast<Assignable*>(held);
                    Any* readRaw = nullptr;
                    int status = reference->get(parser, &readRaw);
                    std::unique_ptr<Any> read(readRaw);
                    if (status == 0) {
                        parser->printf(1, "FnCall::evaluate(): lv is not NULL\n");
                        targetFromValue(target, std::move(read));
                    } else {
                        parser->printf(1,
                                       "FnCall::evaluate(): LHS assignable get() fails. maybe "
                                       "it's a function\n");
                        auto* member = dynamic_cast<MemberAssignable*>(reference);
                        if (member == nullptr || functionName != nullptr) {
                            // An element that cannot be read (a[i](...)), or a member
                            // that cannot be read in a call naming its own function
                            // (a.b.c(...)): there is no member to call instead.
                            parser->throwErrorCode(this, Error::EvalError, status);
                            return false;
                        }
                        // A member function that the object does not hold as a
                        // value: foo(1) on the scope, o.m(1) on o.
                        memberName = member->getName() != nullptr ? member->getName() : "";
                        name = memberName.c_str();
                        parser->printf(1, "FnCall::evaluate(): yes, it's function %s\n", name);
                        target.set(member->getObject());
                    }
                }
            }
        } else {
            value.reset();
            parser->printf(1, "FnCall: case 1\n");
            parser->printf(1, "FnCall::evaluate(): Simple eval of LHS fails\n");
            // A member call on a literal or a variable whose member access
            // failed ("text".toUpperCase()): the member is a function of the
            // value's prototype. A call that names its own function is not
            // retried: the member access is only the object of that call.
            auto* deref = dynamic_cast<MemberDerefAstNode*>(object);
            bool retryShape = deref != nullptr && deref->object != nullptr &&
                              deref->object->getType() == 2 && deref->member != nullptr &&
                              deref->member->isIdentifier();
            if (!retryShape || functionName != nullptr) {
                parser->printf(1, "FnCall: case 3\n");
                return false;
            }
            parser->printf(1, "FnCall::evaluate(): LHS is a deref\n");
            parser->printf(1, "FnCall::evaluate(): LHS follows the MemberDeref rule\n");
            Any* againRaw = nullptr;
            bool again = deref->object->evaluate(parser, &againRaw);
            std::unique_ptr<Any> left(againRaw);
            if (!again) return false;
            Translatable* held = referencedObject(left.get());
            if (held != nullptr) {
                parser->printf(1, "FnCall::evaluate(): leftAny is an objref\n");
            }
            if (held != nullptr && held->isAssignable()) {
                parser->printf(1, "FnCall::evaluate(): T is assignable\n");
                Any* readRaw = nullptr;
                int status = static_cast<Assignable*>(held)->get(parser, &readRaw);
                std::unique_ptr<Any> read(readRaw);
                if (status != 0) {
                    parser->throwErrorCode(this, Error::SyntaxError, kPrototypeExpected);
                    return false;
                }
                targetFromValue(target, std::move(read));
            } else {
                targetFromValue(target, std::move(left));
            }
            memberName = static_cast<IdentAstNode*>(deref->member)->name != nullptr
                             ? static_cast<IdentAstNode*>(deref->member)->name
                             : "";
            name = memberName.c_str();
            retried = true;
            // On a variable the failed member read recorded an error of its
            // own, which the call would otherwise report in place of its own
            // (111 for a member the prototype lacks). On a literal the
            // access's SyntaxError stays, as it always has.
            if (!hadError && deref->object->isIdentifier()) parser->recover();
        }
        parser->printf(1, "FnCall::evaluate(): LHS this is %p\n", static_cast<void*>(target.get()));
    }

    // isset(...) and isDefined(...) are answered without calling the object.
    bool isSet = !isNew && name == nullptr && target.get() != nullptr &&
                 target.get()->getObjectID() == IsSetFunction::kObjectId;

    parser->printf(1, "FnCall::evaluate(): Building args\n");
    Arguments arguments;
    int index = 0;
    for (Entry* entry = first; entry != nullptr; entry = entry->next, index++) {
        bool trace = traced(parser);
        if (trace) {
            parser->printf(1, "FnCall::evaluate(): arg:\n");
            if (entry->expression != nullptr) entry->expression->dump(parser);
        }
        Any* value = nullptr;
        if (entry->expression == nullptr || !entry->expression->evaluateToValue(parser, &value)) {
            delete value;
            parser->printf(1, "FnCall::evaluate(): evaluateToValue of argument failed\n");
            if (isSet && parser->_error != nullptr &&
                parser->_error->getCode() == kVariableNotDefined) {
                parser->recover();
                *result = new Any(false);
                return true;
            }
            return false;
        }
        if (value == nullptr) value = new Any();
        arguments.add(value);
        if (trace) parser->printf(1, "arg[%d] = %s\n", index, textOf(parser, value).c_str());
    }
    parser->printf(1, "FnCall: Done Building args\n");

    if (isSet) {
        *result = new Any(!arguments.anyUndefined());
        return true;
    }

    Any* rawOut = nullptr;
    int status;
    Translatable* t = target.get();
    if (isNew) {
        parser->printf(1, "FnCall::evaluate(): calling constructObject for %s\n",
                       className != nullptr ? className : "");
        Translatable* made = nullptr;
        status = Parser::constructObject(parser, &made, className, arguments.array());
        if (status == 0) {
            rawOut = made != nullptr ? new Any(made) : new Any();
        } else {
            parser->printf(1, "FnCall::evaluate(): constructObject failed., rv = %d\n", status);
        }
    } else if (t == nullptr) {
        parser->printf(1,
                       "FnCall::evaluate(): T is null. Cannot call a non-static function on a "
                       "null object\n");
        status = kNullTarget;
    } else if (name == nullptr) {
        parser->printf(1,
                       "FnCall::evaluate(): function is null so calling a Function class, t = "
                       "%p\n",
                       static_cast<void*>(t));
        // A script function binds the values this call made and drops after
        // it: it may take them rather than copy them.
        auto* function = typeid(*t) == typeid(Function) ? static_cast<Function*>(t) : nullptr;
        status = function != nullptr
                     ? function->callTaking(parser, getLocation(), &rawOut, arguments.array())
                     : t->call(parser, getLocation(), &rawOut, arguments.array());
    } else if (arguments.count() == 0 && !t->isPrototype() &&
               strcmp(name, Parser::_strings[0]) == 0) {
        // toString() of an object is its text form; its members are not asked.
        char* text = t->toString(parser);
        rawOut = new Any(text);
        free(text);
        status = 0;
    } else {
        parser->printf(1,
                       "FnCall::evaluate(): function is '%s' so calling a Prototype class "
                       "(object id = %d)\n",
                       name, t->getObjectID());
        Translatable* prototype = t;
        if (!t->isPrototype()) {
            prototype = Parser::findPrototype(t);
            parser->printf(1,
                           "FnCall::evaluate(): object (type = %d) is not a prototype so "
                           "converted to prototype, p = %p\n",
                           t->getObjectID(), static_cast<void*>(prototype));
        }
        if (prototype == nullptr) {
            parser->printf(1,
                           "FnCall::evaluate(): prototype is null so there is nothing to call. "
                           "(Type of t is %d)\n",
                           t->getObjectID());
            status = kNullTarget;
        } else {
            status = prototype->callMemberFn(parser, &rawOut, t, name, arguments.array());
        }
    }
    parser->printf(1, "FnCall: call() returns %d\n", status);
    std::unique_ptr<Any> out(rawOut);

    if (status != 0) {
        parser->printf(1, "FnCall::evaluate(): function in object failed. rv = %d\n", status);
        parser->throwErrorCode(this, Error::EvalError, status);
        return false;
    }
    if (out == nullptr) out.reset(new Any());
    // The retried call succeeded: the failed member access's error is not
    // this run's failure, and left behind it would shadow a later one (typeof
    // of an undeclared name only forgives an error of its own).
    if (retried && !hadError && parser->_error != nullptr) parser->recover();
    if (traced(parser)) {
        const char* resultClass = out->getClassOf(parser);
        parser->printf(1, "function call result is: %s (%s)\n", textOf(parser, out.get()).c_str(),
                       resultClass);
        parser->printf(1, "result type is %s\n", resultClass);
    }
    *result = out.release();
    return true;
}
