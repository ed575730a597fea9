#pragma once

// What a script can call. Every callable is a Translatable whose `call` slot
// does the work, with the calling convention of the language: `arguments` is a
// null-terminated array of resolved values that the caller keeps and frees; on
// success the callee puts a new value (the caller's) into *result and returns
// 0, otherwise a status code.
//
// - Function: a function written in the script; calling it runs its body in a
//   new function scope whose parent is the caller's current scope (scoping is
//   dynamic).
// - ShadowFunction: a member function taken as a value (`o.m` without a call);
//   it binds the object to the member name and asks the object's prototype to
//   run the member when called.
// - NativeFunction and its kinds EvalFunction (`eval`) and IsSetFunction
//   (`isset`, `isDefined`), which the root variable set defines.
//
// Function and ShadowFunction are FunctionObjects (object id 9224), so values
// recognise both as functions.
//
// Ownership: a Function is made once, when its definition is parsed, and is
// shared through ObjRefs; it owns its name, parameter names, body and
// location. A ShadowFunction holds one use of its object and owns its member
// name; its prototype lives for the whole process. Functions run on the thread
// of the parser that calls them; use counts are not atomic.

#include "object/function.h"
#include "object/translatable.h"

class Any;
class Location;
class Parser;
class StmtAstNode;

class Function : public FunctionObject {
  public:
    // No name, parameters, body or location.
    Function();
    Function(const Function&) = delete;
    Function& operator=(const Function&) = delete;
    // Frees the name and the parameter names, deletes the location and the
    // body.
    ~Function() override;

    // Stores a copy of `name` (null: none).
    void setName(const char* name);
    // Appends a copy of a parameter name.
    void addArgument(const char* name);
    // Deletes the body held so far and takes `body`.
    void setBody(StmtAstNode* body);
    // Deletes the location held so far and stores a copy of `location`.
    void setLocation(const Location* location);

    // The name, or null for a function expression.
    const char* getName() const { return _name; }
    // The name, or "<anonymous>".
    const char* getDisplayName() const;
    int getArgumentCount() const { return _argumentCount; }
    // Parameter `i` (0 to count-1), or null outside.
    const char* getArgument(int i) const;
    StmtAstNode* getBody() const { return _body; }
    // The place of the `function` keyword, or null.
    const Location* getLocation() const { return _location; }

    // Runs the body in a new function scope with the parameters bound; 108
    // when the body fails.
    int call(Parser* parser, const Location* callLocation, Any** result, Any** arguments) override;
    // As call, but takes the arguments it binds to parameters instead of
    // copying them: their slots become null, and the caller frees the rest.
    int callTaking(Parser* parser, const Location* callLocation, Any** result, Any** arguments);
    // "name" (the name or "<anonymous>"), "length" (the parameter count);
    // other names go to Translatable::getField.
    int getField(Parser* parser, Any** result, const char* name) const override;
    // "name (source:line:column)", at most 4095 characters.
    char* toString(Parser* parser) override;

  private:
    int run(Parser* parser, const Location* callLocation, Any** result, Any** arguments,
            bool take);

    char** _arguments = nullptr;
    int _argumentCount = 0;
    int _argumentCapacity = 0;
    char* _name = nullptr;
    StmtAstNode* _body = nullptr;
    Location* _location = nullptr;
};

class ShadowFunction : public FunctionObject {
  public:
    // Keeps `prototype` (not owned), takes one use of `object`, copies the
    // member name.
    ShadowFunction(Translatable* prototype, Translatable* object, const char* memberName);
    ShadowFunction(const ShadowFunction&) = delete;
    ShadowFunction& operator=(const ShadowFunction&) = delete;
    // Releases the object and frees the name.
    ~ShadowFunction() override;

    Translatable* getPrototype() const { return _prototype; }
    Translatable* getObject() const { return _object.get(); }
    const char* getMemberName() const { return _memberName; }

    // prototype->callMemberFn(parser, result, object, memberName, arguments);
    // the call location is not passed on.
    int call(Parser* parser, const Location* callLocation, Any** result, Any** arguments) override;
    // "name" gives the member name; other names go to Translatable::getField.
    int getField(Parser* parser, Any** result, const char* name) const override;

  private:
    Translatable* _prototype;
    ObjRef _object;
    char* _memberName;
};

// A function implemented natively; object id -1.
class NativeFunction : public Translatable {
  public:
    // 86 "Error but Not Defined" for a native function without its own call.
    int call(Parser* parser, const Location* callLocation, Any** result, Any** arguments) override;
    // "prototype" gives a new undefined value and 0; other names go to
    // Translatable::getField.
    int getField(Parser* parser, Any** result, const char* name) const override;
};

// The script's eval(text): runs the text in the caller's scopes.
class EvalFunction : public NativeFunction {
  public:
    int call(Parser* parser, const Location* callLocation, Any** result, Any** arguments) override;
};

// isset and isDefined. The call node answers them itself when it sees the
// object id 9831, without calling the object.
class IsSetFunction : public NativeFunction {
  public:
    static constexpr int kObjectId = 9831;

    // Sets *result to null; 0.
    int call(Parser* parser, const Location* callLocation, Any** result, Any** arguments) override;
    int getObjectID() const override { return kObjectId; }
};
