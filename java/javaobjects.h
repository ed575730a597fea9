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

#include "object/translatable.h"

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

// The Java object of a JavaObjectReference, checked by dynamic type; null
// for anything else.
jobject javaObjectOfReference(const Translatable* object);

// Installs the makers the script value bridge uses for these objects (the
// variable-set wrapper is not among them yet).
void installScriptJavaObjects();
