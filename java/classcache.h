#pragma once

// The Java classes, member ids and constants every later native uses.
//
// findCommonClassesAndMethods looks them up once, on the thread that created
// the virtual machine (or on the stand-alone library start), so that no
// native looks one up on its call path. Every class is held as a global
// reference; nothing is ever released. The globals are written only here
// (the decode list also by registerDecodeClass) and read without locks.
//
// Every lookup is checked. A missing class among the ones the product cannot
// start without logs its own line and ends the process with status 1; any
// other missing class or member logs a line naming it and makes the start
// fail with the Java exception left pending (moduleMain then ends the
// process; the stand-alone start hands the exception to its Java caller).

#include <jni.h>

#include <atomic>

#define VEL_CACHED_CLASSES(X)                                                                      \
    X(_FrameworkHelperClass)                                                                       \
    X(_AclClass)                                                                                   \
    X(_timeHelper)                                                                                 \
    X(_AttributeClass) X(_XplMapCImplClass) X(_JavaAttributesClass) X(_DirNameClass)               \
        X(_DirNameEntryClass) X(_DirectoryClass) X(_DirectoryEnumerationClass)                     \
            X(_ClassEnumerationClass) X(_DirectoryExceptionClass) X(_FutureResultClass)            \
                X(_FutureResultListenerClass) X(_VantrelClass) X(_SearchHelperClass) X(            \
                    _PrincipalClass) X(_DirectorySPIClass) X(_DirectoryObjectClass) X(_AlertClass) \
                    X(_AlertListenerClass) X(_DateClass) X(_LogClass) X(_FieldClass)               \
                        X(_ModifierClass) X(_ObjectClass) X(_ListClass) X(_ClassClass)             \
                            X(_IntPrimClass) X(_LongPrimClass) X(_FloatPrimClass)                  \
                                X(_DoublePrimClass) X(_IntClass) X(_LongClass) X(_FloatClass)      \
                                    X(_DoubleClass) X(_StringClass) X(_BooleanClass)               \
                                        X(_AbstractVariableSet) X(_CAny) X(_CAnyMap) X(_CAnyArray) \
                                            X(_TypeException) X(_InvocationHelper)                 \
                                                X(_monitorAlertFactory) X(_monitorAlert)           \
                                                    X(_Result) X(_Error) X(_Parser) X(_Location)   \
                                                        X(_CVariableSet) X(_mtsClass)              \
                                                            X(_StringsClass) X(_SerializableClass) \
                                                                X(_ArrayListClass)

#define VEL_CACHED_METHODS(X)                                                                      \
    X(_vantrelImplBuildTm)                                                                         \
    X(_vantrelImplBuildTime)                                                                       \
    X(_dateGetTime)                                                                                \
    X(_dateCreate) X(_getClassNameMethod) X(_setAccessibleMethod) X(_getTypeMethod)                \
        X(_getModifiersMethod) X(_getIntMethod) X(_getBooleanMethod) X(_getLongMethod)             \
            X(_getFloatMethod) X(_getDoubleMethod) X(_setIntMethod) X(_setLongMethod)              \
                X(_setFloatMethod) X(_setDoubleMethod) X(_setBooleanMethod) X(_getObjectMethod)    \
                    X(_setObjectMethod) X(_isPrimitiveMethod) X(_invoke) X(_construct)             \
                        X(_getDeclaredFieldsMethod) X(_fireListenerMethod) X(_intValueMethod)      \
                            X(_longValueMethod) X(_doubleValueMethod) X(_floatValueMethod)         \
                                X(_booleanValueMethod) X(_Result_init) X(_Error_init)              \
                                    X(_Location_init) X(_mtsGetType) X(_mtsGetValue) X(_CAny_init) \
                                        X(_CAnyMap_init) X(_CAnyArray_init) X(_TypeException_init) \
                                            X(_attrGetType) X(_attrGetMtsType) X(_attrSetMtsType)  \
                                                X(_attrGetInt32) X(_attrGetInt64) X(_attrGetFloat) \
                                                    X(_attrGetDouble) X(_attrGetString)            \
                                                        X(_attrGetBoolean) X(_arrayListInit)       \
                                                            X(_arrayListAdd)

#define VEL_CACHED_FIELDS(X)                                                                   \
    X(_timeHelperHour)                                                                         \
    X(_timeHelperMin)                                                                          \
    X(_timeHelperSec)                                                                          \
    X(_timeHelperYear) X(_timeHelperMon) X(_timeHelperDay) X(_timeHelperDow) X(_timeHelperOfs) \
        X(_timeHelperWall) X(_alertNative) X(_Parser_nativePtr) X(_Parser_nativePtrTraceout)   \
            X(_Parser_nativePtrStdout) X(_CAny_nativePtr) X(_CAnyMap_nativePtr)                \
                X(_CAnyArray_nativePtr)

#define VEL_DECLARE_CLASS(n) extern jclass n;
#define VEL_DECLARE_METHOD(n) extern jmethodID n;
#define VEL_DECLARE_FIELD(n) extern jfieldID n;
VEL_CACHED_CLASSES(VEL_DECLARE_CLASS)
VEL_CACHED_METHODS(VEL_DECLARE_METHOD)
VEL_CACHED_FIELDS(VEL_DECLARE_FIELD)
#undef VEL_DECLARE_CLASS
#undef VEL_DECLARE_METHOD
#undef VEL_DECLARE_FIELD

// The reflected field "encodedAcl" of the Acl class (a java.lang.reflect.Field).
extern jobject _AclEncodedAclField;
// The product's Java logger.
extern jobject _LogInstance;
// java.lang.reflect.Modifier constants.
extern int _transientModifier;
extern int _finalModifier;
extern int _staticModifier;

// Object id to Java class for reading encoded objects into Java; newest first.
struct DecodeRecord {
    int objectId;
    jclass cls;  // global reference
    DecodeRecord* next;
};
extern std::atomic<DecodeRecord*> _decodeList;
// Links a new record for `cls` (a global reference) at the head. Any thread.
void registerDecodeClass(int objectId, jclass cls);
// The newest record's class for the id, or null.
jclass findDecodeClass(int objectId);

// Runs the lookups in order, then starts the Java helper thread. 0 when all
// are found and the thread runs; else non-zero with the Java exception of the
// failed lookup pending (or none when the helper thread failed). A missing
// class of the start's own set ends the process with status 1.
int findCommonClassesAndMethods(JNIEnv* env);
