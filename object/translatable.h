#pragma once

// Translatable is the root of every object that a value can hold, a message can
// carry, a script can evaluate or the Java side can receive. It carries a use
// count and one fixed table of virtual operations through which the expression
// language reaches any object without knowing its class; every default refuses
// with a status code, so a class overrides only what it supports.
//
// ObjRef is the counted reference. Holding one keeps the object alive; dropping
// the last one deletes it. The count is a plain integer: the references to one
// object are taken and dropped by one thread at a time, and objects move between
// threads whole (inside deferred operations, messages or locked structures).
//
// A Translatable that no ObjRef has ever held has count 0 and belongs to its
// creator, who deletes it with `delete`. Once held, only the count deletes it.

class Any;
class Location;
class Parser;
class Principal;
class Translatable;

// Lookups into the script object registry and the value layer. They are filled in
// by the layers that own them, before scripts run; a null hook answers "none".
struct TranslatableHooks {
    // The prototype registered (not as an alias) for the object's id, or null.
    static Translatable* (*findPrototype)(const Translatable* object);
    // The class name registered for an object id, or null.
    static const char* (*findClassName)(int objectId);
    // A new value for the "prototype" field: a reference to `prototype`, or the
    // undefined value when it is null.
    static Any* (*makePrototypeValue)(Translatable* prototype);
};

class Translatable {
  public:
    Translatable() = default;
    Translatable(const Translatable&) : _useCount(0) {}
    Translatable& operator=(const Translatable&) { return *this; }
    virtual ~Translatable();

    // Runs member `name` of `self` with the null-terminated `args`; a new value or
    // null goes to *result. Default: *result null, 111 "No such function".
    virtual int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                             Any** args);
    // Runs the object as a function. Default: *result null, 108.
    virtual int call(Parser* parser, const Location* location, Any** result, Any** args);
    // Reads a named member. Default: the "prototype" rule (a new value and 0 when
    // the object's id is not -1), else *result null and 50 "No such property".
    virtual int getField(Parser* parser, Any** result, const char* name) const;
    // Writes a named member; on success takes `value`, on refusal leaves it with
    // the caller. Default: 21 "Not Implemented".
    virtual int setField(Parser* parser, const char* name, Any* value);
    virtual int getArrayElement(Parser* parser, Any** result, const Any* index) const;
    // Same ownership rule as setField.
    virtual int setArrayElement(Parser* parser, const Any* index, Any* value);
    virtual int findNext(Parser* parser, Any** result, const Any* from);
    // A new text the caller frees with free(), or null. The default logs
    // "VIRTUAL tostring called" and gives null.
    virtual char* toString(Parser* parser);
    // Default: toString(parser).
    virtual char* toJSON(Parser* parser);
    virtual bool copyToJavaAsRef() const;
    // The object id of the class (-1 when it has none).
    virtual int getObjectID() const;
    virtual bool isAssignable() const;
    virtual bool isPrototype() const;
    // Each returns 0 with its out-parameter set, or a status with it untouched
    // (default 21).
    virtual int clone(const Principal* principal, Translatable** copy) const;
    virtual int isEqual(const Principal* principal, bool* equal, const Translatable* other) const;
    virtual int compareTo(const Principal* principal, int* order, const Translatable* other) const;
    virtual int construct(Parser* parser, Any** args, Translatable** object) const;
    // Constant texts: "undefined" / "object", and "prototype" / the registered
    // class name / "object".
    virtual const char* getTypeOf(Parser* parser) const;
    virtual const char* getClassOf(Parser* parser) const;

    // The current use count; for tests and diagnostics only.
    int useCount() const { return _useCount; }

  private:
    friend class ObjRef;
    int _useCount = 0;
};

class ObjRef final {
  public:
    // Inline: the evaluator takes and drops references at every step.
    // Holds `object` (null allowed) and adds one to its count.
    explicit ObjRef(Translatable* object = nullptr) : _object(object) {
        if (_object) _object->_useCount++;
    }
    ObjRef(const ObjRef& other) : _object(other._object) {
        if (_object) _object->_useCount++;
    }
    // Drops one; deletes the object when the count reaches 0.
    ~ObjRef() {
        if (_object && --_object->_useCount == 0) delete _object;
    }

    // The new object's count is raised before the old one's is dropped, so
    // assigning a reference to itself keeps the object alive.
    ObjRef& operator=(const ObjRef& other) {
        set(other._object);
        return *this;
    }
    void set(Translatable* object) {
        if (object) object->_useCount++;
        Translatable* old = _object;
        _object = object;
        if (old && --old->_useCount == 0) delete old;
    }

    // Adds `delta` to the held object's count and never deletes: pins an object
    // beyond the references that hold it.
    void adjustLock(int delta);

    Translatable* get() const { return _object; }

    // The held object's text, or null for an empty reference.
    virtual char* toString(Parser* parser);

  private:
    Translatable* _object;
};
