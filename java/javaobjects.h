#pragma once

// Java objects held by scripts. A JavaObjectReference holds an object of a
// script class (one that declares a static int objectID), a JavaPrototype is
// such a class as a script prototype and carries member calls into Java, and
// a JavaTranslatable holds any other Java object so that scripts can assign
// elements of Java lists, maps and arrays. Each keeps a global reference and
// gives it back through vel_DeleteObjectRef, so the last release may happen
// on any thread; every use reaches Java through the calling thread's own
// environment, never one kept from the thread that made the object.

#include <jni.h>

#include <list>
#include <memory>

#include "object/any.h"
#include "object/translatable.h"
#include "xpl/varset.h"

class JavaObjectReference : public Translatable {
  public:
    JavaObjectReference(JNIEnv* env, jobject object, int id);
    ~JavaObjectReference() override;

    // The text of the object's Java toJSON member, through its prototype.
    char* toString(Parser* parser) override;
    bool copyToJavaAsRef() const override { return false; }
    int getObjectID() const override { return _id; }
    bool isAssignable() const override { return false; }
    bool isPrototype() const override { return false; }

    // The global reference this object keeps (null when it could not take one).
    jobject object() const { return _object; }

  private:
    int _id;
    jobject _object;
};

class JavaPrototype : public Translatable {
  public:
    JavaPrototype(JNIEnv* env, jclass cls, int id);
    ~JavaPrototype() override;

    // A member call of a script on an object of the class (or on the class
    // itself for a static method), through Parser.callHelper.
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override;
    bool copyToJavaAsRef() const override { return false; }
    int getObjectID() const override { return _id; }
    bool isAssignable() const override { return false; }
    bool isPrototype() const override { return true; }
    // Java objects cannot be made with "new" in a script.
    int construct(Parser* parser, Any** args, Translatable** object) const override;

    jclass javaClass() const { return _class; }

  private:
    int _id;
    jclass _class;
};

class JavaTranslatable : public Translatable {
  public:
    JavaTranslatable(JNIEnv* env, jobject object);
    ~JavaTranslatable() override;

    // Element assignment into a Java map, list or array of objects.
    int setArrayElement(Parser* parser, const Any* index, Any* value) override;
    bool copyToJavaAsRef() const override { return false; }
    int getObjectID() const override { return -1; }
    bool isAssignable() const override { return false; }
    bool isPrototype() const override { return false; }

    jobject object() const { return _object; }
    bool isList() const { return _list; }
    bool isMap() const { return _map; }
    bool isArray() const { return _array; }

  private:
    bool _list = false;
    bool _map = false;
    bool _array = false;
    // An array of a primitive element type: no script value is stored there.
    bool _primitiveArray = false;
    jobject _object;
};

// A Java com.quen.vantrel.xpl.AbstractVariableSet as a script scope: its
// variables live in Java, so values given to set and define are converted
// and handed over, and each read converts the Java answer anew.
class JavaAbstractVariableSetWrapper : public AbstractVarSet {
  public:
    static constexpr int kObjectId = 999;

    JavaAbstractVariableSetWrapper(JNIEnv* env, jobject set);
    ~JavaAbstractVariableSetWrapper() override;

    void setReadOnly(bool readOnly) override;
    ObjRef* getSubSet(const char* name) const override;
    bool set(const char* name, AbstractVarSet* subSet) override;
    bool define(const char* name, AbstractVarSet* subSet) override;
    // The value stays with the wrapper until it is destroyed.
    Any* get(const char* name) const override;
    bool set(const char* name, Any* value) override;
    bool define(const char* name, Any* value) override;
    bool clear(const char* name) override;
    void clear() override;
    char** getLocalVariables() const override;

    bool copyToJavaAsRef() const override { return false; }
    int getObjectID() const override { return kObjectId; }
    bool isAssignable() const override { return false; }
    bool isPrototype() const override { return false; }

    jobject javaSet() const { return _set; }

  private:
    jobject _set;
    // The values get has answered; a reader may still use them.
    mutable std::list<std::unique_ptr<Any>> _answers;
};

// The Java object of a JavaObjectReference, checked by dynamic type; null
// for anything else.
jobject javaObjectOfReference(const Translatable* object);

// Installs the makers the script value bridge uses for these objects.
void installScriptJavaObjects();
