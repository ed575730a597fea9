/*
 * Fills the process-wide cache of JNI classes, member ids and constants, and keeps a list that
 * maps object ids to Java classes for decoding. The start passes one lookup helper through a fixed
 * sequence: a class is found and turned into a global reference, then its members are resolved
 * against it, so a class must come before its members. A failed ordinary lookup sets a flag that
 * turns later ones into no-ops returning null, while a missing required class ends the process.
 * The helper thread starts last, on a full cache. The decode list is lock-free and can grow from
 * other threads.
 */
#include "java/classcache.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "java/helperthread.h"
#include "java/jnienv.h"
#include "runtime/log.h"

// The lists in the header expand here into definitions and there into extern declarations, so a
// name added to a list gets both. Its lookup must still be added by hand in
// findCommonClassesAndMethods, or the global stays null.
#define VEL_DEFINE_CLASS(n) jclass n = nullptr;
#define VEL_DEFINE_METHOD(n) jmethodID n = nullptr;
#define VEL_DEFINE_FIELD(n) jfieldID n = nullptr;
VEL_CACHED_CLASSES(VEL_DEFINE_CLASS)
VEL_CACHED_METHODS(VEL_DEFINE_METHOD)
VEL_CACHED_FIELDS(VEL_DEFINE_FIELD)

jobject _AclEncodedAclField = nullptr;
// A global reference to the logger that LogFactory.getLog returns for the Principal class.
jobject _LogInstance = nullptr;
// These stay 0 until the start reads the real constants, and a mask of 0 matches no modifier at
// all.
int _transientModifier = 0;
int _finalModifier = 0;
int _staticModifier = 0;
// Head of the decode list. Records are not unlinked or freed, which is what lets readers walk the
// list without a lock.
std::atomic<DecodeRecord*> _decodeList{nullptr};

// Stores cls as given, so the caller must pass a global reference and leave it alive. A failed
// exchange writes the current head into r->next, so the loop needs no reload: with head A, if
// threads add B and C at once and B wins, C's next becomes B and the retry yields C, B, A. The
// release order publishes the record's fields to readers that load the head with acquire.
void registerDecodeClass(int objectId, jclass cls) {
    auto* r = new DecodeRecord{objectId, cls, _decodeList.load(std::memory_order_acquire)};
    // Linked in complete, so a reader sees the old head or the new one.
    while (!_decodeList.compare_exchange_weak(r->next, r, std::memory_order_release,
                                              std::memory_order_acquire)) {
    }
}

// Walks from the head and stops at the first match, so a later registration hides an earlier one:
// after 4000 is registered for X and then for Y, the result is Y. The cost grows with the number
// of records.
jclass findDecodeClass(int objectId) {
    for (DecodeRecord* r = _decodeList.load(std::memory_order_acquire); r; r = r->next)
        if (r->objectId == objectId) return r->cls;
    // An unknown id is an ordinary result here: nothing is logged and no Java exception is raised.
    return nullptr;
}

namespace {

// The lookups of one start. After the first failure every later lookup is
// skipped, so the failure's exception stays the pending one.
class Lookups {
  public:
    // A JNIEnv belongs to one thread, so the helper must be used on the thread whose environment
    // it was given.
    explicit Lookups(JNIEnv* env) : _env(env) {}
    bool failed() const { return _failed; }

    // A tested class: missing ends the process with its own line.
    jclass required(const char* name, const char* line, bool describeFirst = false,
                    bool describeAfter = false) {
        // The unchecked find leaves the failure flag alone, since a miss is dealt with right here.
        // But find also returns null once an earlier lookup has failed, and this method would then
        // report a class that may exist and exit. So callers must test failed() before a run of
        // required() calls that follows ordinary lookups.
        jclass c = find(name, false);
        if (c) return c;
        // ExceptionDescribe prints the pending exception with its stack trace and clears it. The
        // two flags choose whether that trace comes before or after the log line.
        if (describeFirst) _env->ExceptionDescribe();
        log(0, "%s", line);
        if (describeAfter) _env->ExceptionDescribe();
        exit(1);
    }
    // Any other class: missing logs a line naming it and fails the start.
    jclass cls(const char* name) { return find(name, true); }

    // cname serves the log line alone; the lookup itself goes by the class reference. A null class
    // gives null without a new failure, so members of a class that was not found add no further
    // log lines. isStatic must match the Java declaration, because JNI resolves static and
    // instance methods through separate calls.
    jmethodID method(jclass c, const char* cname, const char* name, const char* sig,
                     bool isStatic = false) {
        if (_failed || !c) return nullptr;
        jmethodID m =
            isStatic ? _env->GetStaticMethodID(c, name, sig) : _env->GetMethodID(c, name, sig);
        if (!m) fail("method", cname, name, sig);
        return m;
    }
    // Follows the same rules as method(). The signature is the field's exact type descriptor, for
    // example "I" for an int, and a field of the right name but another type counts as missing.
    jfieldID field(jclass c, const char* cname, const char* name, const char* sig,
                   bool isStatic = false) {
        if (_failed || !c) return nullptr;
        jfieldID f =
            isStatic ? _env->GetStaticFieldID(c, name, sig) : _env->GetFieldID(c, name, sig);
        if (!f) fail("field", cname, name, sig);
        return f;
    }
    // The call of a lookup step (a Java method run for a value): a pending
    // exception or a null result fails the start.
    bool check(const char* what, bool ok) {
        // An earlier failure has already been logged and its exception is pending, so it is not
        // reported again under this step's name.
        if (_failed) return false;
        // The exception test comes first because a Java call that threw has no meaningful result,
        // whatever ok says.
        if (_env->ExceptionCheck() || !ok) {
            fail("value", what, "", "");
            return false;
        }
        return true;
    }
    // Takes over the local reference: it is deleted once the global one exists, so the caller must
    // not use it afterwards. Without the deletion, the start's many lookups would pile up local
    // references in a single native frame.
    jobject global(jobject local) {
        if (!local) return nullptr;
        jobject g = _env->NewGlobalRef(local);
        _env->DeleteLocalRef(local);
        return g;
    }

  private:
    // With checked false a miss is neither logged nor flagged, and FindClass's exception stays
    // pending for the caller to handle.
    jclass find(const char* name, bool checked) {
        // JNI does not allow FindClass while an exception is pending, so skipping here is a
        // requirement and not just a saving.
        if (_failed) return nullptr;
        jclass local = _env->FindClass(name);
        if (!local) {
            if (checked) fail("class", name, "", "");
            return nullptr;
        }
        return static_cast<jclass>(global(local));
    }
    // The arguments pick the log line. A member has a name, so Date.getTime would log "Unable to
    // find method java/util/Date.getTime ()J.  Bad vantrel.jar." With an empty name, kind "value"
    // treats cname as a free description, and other kinds treat it as a class name.
    void fail(const char* kind, const char* cname, const char* name, const char* sig) {
        _failed = true;
        if (*name)
            log(0, "Unable to find %s %s.%s %s.  Bad vantrel.jar.", kind, cname, name, sig);
        else if (strcmp(kind, "value") == 0)
            log(0, "Unable to get %s.  Bad vantrel.jar.", cname);
        else
            log(0, "Unable to find %s %s.  Bad vantrel.jar.", kind, cname);
        if (!_env->ExceptionCheck()) {
            // A lookup that failed without an exception (a null result):
            // give the caller one to hand on.
            jclass err = _env->FindClass("java/lang/NoClassDefFoundError");
            // If even this class cannot be loaded, the exception raised by FindClass itself is
            // left pending instead.
            if (err) _env->ThrowNew(err, cname);
        }
    }

    JNIEnv* _env;
    // Goes from false to true once and is not reset, so one helper serves one start.
    bool _failed = false;
};

constexpr const char* kVantrelJar = "  Bad vantrel.jar.";

// Builds the line for a required class: badJar("DirName") gives "Unable to find DirName class.
// Bad vantrel.jar." The callers pass c_str() of the temporary, which lives until the end of the
// full call expression, long enough for required() to log it.
std::string badJar(const char* what) {
    return std::string("Unable to find ") + what + " class." + kVantrelJar;
}

}  // namespace

// Returns 1 for a failed lookup and 2 when the helper thread does not start. Early returns leave
// the globals filled so far in place.
int findCommonClassesAndMethods(JNIEnv* env) {
    Lookups L(env);
    // Steps 1 and 2: tested.
    _FrameworkHelperClass =
        L.required("com/quen/vantrel/FrameworkHelper", badJar("FrameworkHelper").c_str(), true);
    _AclClass = L.required("com/quen/vantrel/Acl", badJar("Acl").c_str());
    // Step 3.
    const char* th = "com/quen/vantrel/VantrelImpl$TimeHelper";
    // The dollar sign is the JVM's binary name for a nested class; FindClass does not accept the
    // dotted source form.
    _timeHelper = L.cls(th);
    _timeHelperHour = L.field(_timeHelper, th, "hour", "I");
    _timeHelperMin = L.field(_timeHelper, th, "min", "I");
    _timeHelperSec = L.field(_timeHelper, th, "sec", "I");
    _timeHelperYear = L.field(_timeHelper, th, "year", "I");
    _timeHelperMon = L.field(_timeHelper, th, "mon", "I");
    _timeHelperDay = L.field(_timeHelper, th, "day", "I");
    _timeHelperDow = L.field(_timeHelper, th, "dow", "I");
    _timeHelperOfs = L.field(_timeHelper, th, "ofs", "I");
    _timeHelperWall = L.field(_timeHelper, th, "wall", "Ljava/lang/String;");
    // Step 4: Class.getDeclaredField("encodedAcl") on the Acl class.
    if (!L.failed()) {
        // The class of a class object is java.lang.Class. It is obtained this way because
        // _ClassClass is not filled until much later in the sequence.
        LocalRef classOfClass(env, env->GetObjectClass(_AclClass));
        jmethodID gdf = L.method(classOfClass.as<jclass>(), "java/lang/Class", "getDeclaredField",
                                 "(Ljava/lang/String;)Ljava/lang/reflect/Field;");
        if (gdf) {
            LocalRef name(env, env->NewStringUTF("encodedAcl"));
            // getDeclaredField throws NoSuchFieldException when the field is absent; the check
            // below then fails the start with that exception still pending.
            jobject f = env->CallObjectMethod(_AclClass, gdf, name.get());
            if (L.check("field com/quen/vantrel/Acl.encodedAcl", f != nullptr))
                _AclEncodedAclField = L.global(f);
        }
    }
    // Needed before the required() calls that follow: after a failure they would get null from the
    // skipped lookup and end the process, instead of returning to the caller with the first
    // exception.
    if (L.failed()) return 1;
    // Steps 5 to 24: tested.
    _AttributeClass = L.required("com/quen/vantrel/Attribute", badJar("CAttribute").c_str());
    _XplMapCImplClass =
        L.required("com/quen/vantrel/xpl/impl/XplMapCImpl", badJar("CAttributes").c_str());
    _JavaAttributesClass =
        L.required("com/quen/vantrel/Attributes", badJar("JavaAttributes").c_str());
    _DirNameClass = L.required("com/quen/vantrel/DirName", badJar("DirName").c_str());
    _DirNameEntryClass =
        L.required("com/quen/vantrel/DirNameEntry", badJar("DirNameEntry").c_str());
    _DirectoryClass = L.required("com/quen/vantrel/DirectoryImpl", badJar("Directory").c_str());
    _DirectoryEnumerationClass =
        L.required("com/quen/vantrel/DirectoryEnumeration", badJar("DirectoryEnumeration").c_str());
    _ClassEnumerationClass =
        L.required("com/quen/vantrel/ClassEnumeration", badJar("ClassEnumeration").c_str());
    _DirectoryExceptionClass =
        L.required("com/quen/vantrel/DirectoryException", badJar("DirectoryException").c_str());
    _FutureResultClass =
        L.required("com/quen/vantrel/FutureResult", badJar("FutureResult").c_str());
    _FutureResultListenerClass =
        L.required("com/quen/vantrel/FutureResultListener", badJar("FutureResultListener").c_str());
    const char* vi = "com/quen/vantrel/VantrelImpl";
    _VantrelClass = L.required(vi, badJar("Vantrel").c_str(), false, true);
    // The two methods are counterparts: buildTm returns a TimeHelper, whose fields were resolved
    // above, and buildTime takes one and returns a long.
    _vantrelImplBuildTm =
        L.method(_VantrelClass, vi, "buildTm",
                 "(ZLjava/lang/String;J)Lcom/quen/vantrel/VantrelImpl$TimeHelper;");
    _vantrelImplBuildTime =
        L.method(_VantrelClass, vi, "buildTime",
                 "(Ljava/lang/String;Lcom/quen/vantrel/VantrelImpl$TimeHelper;)J");
    // More required() calls follow, so a missing buildTm or buildTime has to return here.
    if (L.failed()) return 1;
    _SearchHelperClass =
        L.required("com/quen/vantrel/SearchHelper", badJar("SearchHelper").c_str());
    _PrincipalClass = L.required("com/quen/vantrel/Principal", badJar("Principal").c_str());
    _DirectorySPIClass =
        L.required("com/quen/vantrel/DirectorySPI", badJar("DirectorySPI").c_str());
    _DirectoryObjectClass =
        L.required("com/quen/vantrel/DirectoryObject", badJar("DirectoryObject").c_str());
    _AlertClass = L.required("com/quen/vantrel/alert/Alert", badJar("Alert").c_str());
    _AlertListenerClass =
        L.required("com/quen/vantrel/alert/AlertListener", badJar("Alert").c_str());
    _DateClass = L.required("java/util/Date", badJar("Date").c_str());
    _dateGetTime = L.method(_DateClass, "java/util/Date", "getTime", "()J");
    _dateCreate = L.method(_DateClass, "java/util/Date", "<init>", "(J)V");
    // The block below calls FindClass directly, without the helper's guard, so it must not be
    // reached with an exception pending.
    if (L.failed()) return 1;
    {
        // A local reference is enough, as the factory class is used in this block alone. Its
        // absence ends the process with a line that does not blame vantrel.jar.
        LocalRef lf(env, env->FindClass("org/apache/commons/logging/LogFactory"));
        if (!lf) {
            log(0, "Unable to find commons logging LogFactory class.");
            exit(1);
        }
        jmethodID getLog =
            L.method(lf.as<jclass>(), "org/apache/commons/logging/LogFactory", "getLog",
                     "(Ljava/lang/Class;)Lorg/apache/commons/logging/Log;", true);
        if (getLog) {
            // getLog may throw as well as return null; check() turns either into a failed start,
            // so _LogInstance is set from a real logger or stays null.
            jobject logger = env->CallStaticObjectMethod(lf.as<jclass>(), getLog, _PrincipalClass);
            if (L.check("the commons logging Log instance", logger != nullptr))
                _LogInstance = L.global(logger);
        }
    }
    // Steps 25 to 53.
    _LogClass = L.cls("org/apache/commons/logging/Log");
    // From here on there is no early return until the end. After a failure the remaining lookups
    // yield null, and the blocks that call JNI directly test for failure themselves.
    _FieldClass = L.cls("java/lang/reflect/Field");
    _ModifierClass = L.cls("java/lang/reflect/Modifier");
    _ObjectClass = L.cls("java/lang/Object");
    // _ArrayListClass further down is a second global reference to this same class. Compare the
    // two with IsSameObject, since their pointer values may differ.
    _ListClass = L.cls("java/util/ArrayList");
    _ClassClass = L.cls("java/lang/Class");
    const char* jc = "java/lang/Class";
    _getClassNameMethod = L.method(_ClassClass, jc, "getName", "()Ljava/lang/String;");
    const char* fc = "java/lang/reflect/Field";
    _setAccessibleMethod = L.method(_FieldClass, fc, "setAccessible", "(Z)V");
    // GetStaticIntField below is a direct JNI call that needs a valid class, valid ids and no
    // pending exception, hence this test and the one on the three ids.
    if (!L.failed()) {
        const char* mc = "java/lang/reflect/Modifier";
        jfieldID t = L.field(_ModifierClass, mc, "TRANSIENT", "I", true);
        jfieldID f = L.field(_ModifierClass, mc, "FINAL", "I", true);
        jfieldID s = L.field(_ModifierClass, mc, "STATIC", "I", true);
        if (t && f && s) {
            _transientModifier = env->GetStaticIntField(_ModifierClass, t);
            _finalModifier = env->GetStaticIntField(_ModifierClass, f);
            _staticModifier = env->GetStaticIntField(_ModifierClass, s);
        }
    }
    _getTypeMethod = L.method(_FieldClass, fc, "getType", "()Ljava/lang/Class;");
    _getModifiersMethod = L.method(_FieldClass, fc, "getModifiers", "()I");
    _getIntMethod = L.method(_FieldClass, fc, "getInt", "(Ljava/lang/Object;)I");
    _getBooleanMethod = L.method(_FieldClass, fc, "getBoolean", "(Ljava/lang/Object;)Z");
    _getLongMethod = L.method(_FieldClass, fc, "getLong", "(Ljava/lang/Object;)J");
    _getFloatMethod = L.method(_FieldClass, fc, "getFloat", "(Ljava/lang/Object;)F");
    _getDoubleMethod = L.method(_FieldClass, fc, "getDouble", "(Ljava/lang/Object;)D");
    _setIntMethod = L.method(_FieldClass, fc, "setInt", "(Ljava/lang/Object;I)V");
    _setLongMethod = L.method(_FieldClass, fc, "setLong", "(Ljava/lang/Object;J)V");
    _setFloatMethod = L.method(_FieldClass, fc, "setFloat", "(Ljava/lang/Object;F)V");
    _setDoubleMethod = L.method(_FieldClass, fc, "setDouble", "(Ljava/lang/Object;D)V");
    _setBooleanMethod = L.method(_FieldClass, fc, "setBoolean", "(Ljava/lang/Object;Z)V");
    // Field.get returns a primitive field's value boxed, and Field.set unboxes it; the typed
    // getters and setters above avoid the box.
    _getObjectMethod = L.method(_FieldClass, fc, "get", "(Ljava/lang/Object;)Ljava/lang/Object;");
    _setObjectMethod = L.method(_FieldClass, fc, "set", "(Ljava/lang/Object;Ljava/lang/Object;)V");
    _isPrimitiveMethod = L.method(_ClassClass, jc, "isPrimitive", "()Z");
    // Step 35: the four primitive classes int, long, float, double.
    if (!L.failed()) {
        // FindClass cannot find primitive classes such as int, so a static Java method supplies
        // them in an array.
        jmethodID gpt = L.method(_FrameworkHelperClass, "com/quen/vantrel/FrameworkHelper",
                                 "getPrimitiveTypes", "()[Ljava/lang/Class;", true);
        if (gpt) {
            LocalRef arr(env, env->CallStaticObjectMethod(_FrameworkHelperClass, gpt));
            // The order matters: a null array or a pending exception must be ruled out before
            // GetArrayLength is called. A three-element array fails the start; extra elements
            // beyond four are ignored.
            bool ok = arr && !env->ExceptionCheck() &&
                      env->GetArrayLength(arr.as<jobjectArray>()) >= 4;
            if (L.check("FrameworkHelper.getPrimitiveTypes() with four classes", ok)) {
                // The slots pair with the array by position: element 0 is int, 1 long, 2 float and
                // 3 double. The classes are not checked, so a change of order on the Java side
                // would mix up the types without an error.
                jclass* slots[] = {&_IntPrimClass, &_LongPrimClass, &_FloatPrimClass,
                                   &_DoublePrimClass};
                for (int i = 0; i < 4; ++i)
                    *slots[i] = static_cast<jclass>(
                        L.global(env->GetObjectArrayElement(arr.as<jobjectArray>(), i)));
            }
        }
    }
    // These are the box classes, distinct from the primitive ones above: Integer.class and
    // int.class are different class objects.
    _IntClass = L.cls("java/lang/Integer");
    _LongClass = L.cls("java/lang/Long");
    _FloatClass = L.cls("java/lang/Float");
    _DoubleClass = L.cls("java/lang/Double");
    _StringClass = L.cls("java/lang/String");
    _BooleanClass = L.cls("java/lang/Boolean");
    _AbstractVariableSet = L.cls("com/quen/vantrel/xpl/AbstractVariableSet");
    _CAny = L.cls("com/quen/vantrel/xpl/CAny");
    _CAnyMap = L.cls("com/quen/vantrel/xpl/CAnyMap");
    _CAnyArray = L.cls("com/quen/vantrel/xpl/CAnyArray");
    _TypeException = L.cls("com/quen/vantrel/TypeException");
    const char* ih = "com/quen/vantrel/xpl/InvocationHelper";
    _InvocationHelper = L.cls(ih);
    // Static, so it is called on the helper class, with the arguments packed into an Object array
    // and the result returned as an Object.
    _invoke = L.method(
        _InvocationHelper, ih, "invoke",
        "(Ljava/lang/Object;[Ljava/lang/Object;Ljava/lang/String;)Ljava/lang/Object;", true);
    _construct = L.method(_InvocationHelper, ih, "construct",
                          "(Ljava/lang/String;[Ljava/lang/Object;)Ljava/lang/Object;", true);
    // Class.getDeclaredFields covers private fields but not inherited ones; reaching those means
    // repeating the call on the superclass.
    _getDeclaredFieldsMethod =
        L.method(_ClassClass, jc, "getDeclaredFields", "()[Ljava/lang/reflect/Field;");
    _fireListenerMethod =
        L.method(_FutureResultClass, "com/quen/vantrel/FutureResult", "fireListener", "()V");
    _intValueMethod = L.method(_IntClass, "java/lang/Integer", "intValue", "()I");
    _longValueMethod = L.method(_LongClass, "java/lang/Long", "longValue", "()J");
    _doubleValueMethod = L.method(_DoubleClass, "java/lang/Double", "doubleValue", "()D");
    _floatValueMethod = L.method(_FloatClass, "java/lang/Float", "floatValue", "()F");
    _booleanValueMethod = L.method(_BooleanClass, "java/lang/Boolean", "booleanValue", "()Z");
    // Step 41: an encoded Asset is read back into an AssetData.
    if (jclass assetData = L.cls("com/quen/vantrel/AssetData"))
        registerDecodeClass(4000, assetData);
    _monitorAlertFactory = L.cls("com/quen/vantrel/monitor/AlertFactory");
    _monitorAlert = L.cls("com/quen/vantrel/monitor/Alert");
    _alertNative = L.field(_monitorAlert, "com/quen/vantrel/monitor/Alert", "nativePtr", "J");
    const char* rc = "com/quen/vantrel/xpl/Result";
    _Result = L.cls(rc);
    // The adjacent literals join into one descriptor: a boolean, an Any, an Error and two Strings.
    // Any lives in com/quen/vantrel, not in the xpl package like the Error beside it.
    _Result_init = L.method(_Result, rc, "<init>",
                            "(ZLcom/quen/vantrel/Any;Lcom/quen/vantrel/xpl/Error;Ljava/lang/String;"
                            "Ljava/lang/String;)V");
    _Error = L.cls("com/quen/vantrel/xpl/Error");
    const char* pc = "com/quen/vantrel/xpl/Parser";
    _Parser = L.cls(pc);
    _Parser_nativePtr = L.field(_Parser, pc, "_nativePtr", "J");
    _Parser_nativePtrTraceout = L.field(_Parser, pc, "_nativePtrTraceout", "J");
    _Parser_nativePtrStdout = L.field(_Parser, pc, "_nativePtrStdout", "J");
    // The descriptor refers to Location by name as text, so this works although _Location is not
    // looked up until just below.
    _Error_init = L.method(_Error, "com/quen/vantrel/xpl/Error", "<init>",
                           "(IILjava/lang/String;[Lcom/quen/vantrel/xpl/Location;)V");
    const char* lc = "com/quen/vantrel/xpl/Location";
    _Location = L.cls(lc);
    _Location_init = L.method(_Location, lc, "<init>", "(Ljava/lang/String;Ljava/lang/String;II)V");
    _CVariableSet = L.cls("com/quen/vantrel/xpl/CVariableSet");
    const char* mts = "com/quen/vantrel/MultiTypeString";
    _mtsClass = L.cls(mts);
    _StringsClass = L.cls("com/quen/vantrel/xpl/Strings");
    _mtsGetType = L.method(_mtsClass, mts, "getType", "()I");
    _mtsGetValue = L.method(_mtsClass, mts, "getValue", "()Ljava/lang/String;");
    // These ids depend on the three classes found earlier in the sequence. "J" is a Java long, so
    // the fields are 64 bits wide on all platforms.
    _CAny_nativePtr = L.field(_CAny, "com/quen/vantrel/xpl/CAny", "_nativePtr", "J");
    _CAnyMap_nativePtr = L.field(_CAnyMap, "com/quen/vantrel/xpl/CAnyMap", "_nativePtr", "J");
    _CAnyArray_nativePtr = L.field(_CAnyArray, "com/quen/vantrel/xpl/CAnyArray", "_nativePtr", "J");
    _CAny_init = L.method(_CAny, "com/quen/vantrel/xpl/CAny", "<init>", "(J)V");
    _CAnyMap_init = L.method(_CAnyMap, "com/quen/vantrel/xpl/CAnyMap", "<init>", "(J)V");
    _CAnyArray_init = L.method(_CAnyArray, "com/quen/vantrel/xpl/CAnyArray", "<init>", "(J)V");
    _TypeException_init =
        L.method(_TypeException, "com/quen/vantrel/TypeException", "<init>", "()V");
    const char* ac = "com/quen/vantrel/Attribute";
    _attrGetType = L.method(_AttributeClass, ac, "getType", "()I");
    _attrGetMtsType = L.method(_AttributeClass, ac, "getMtsType", "()I");
    _attrSetMtsType = L.method(_AttributeClass, ac, "setMtsType", "(I)V");
    _attrGetInt32 = L.method(_AttributeClass, ac, "getInt32", "()I");
    _attrGetInt64 = L.method(_AttributeClass, ac, "getInt64", "()J");
    _attrGetFloat = L.method(_AttributeClass, ac, "getFloat", "()F");
    _attrGetDouble = L.method(_AttributeClass, ac, "getDouble", "()D");
    _attrGetString = L.method(_AttributeClass, ac, "getString", "()Ljava/lang/String;");
    _attrGetBoolean = L.method(_AttributeClass, ac, "getBoolean", "()Z");
    _SerializableClass = L.cls("java/io/Serializable");
    _ArrayListClass = L.cls("java/util/ArrayList");
    _arrayListInit = L.method(_ArrayListClass, "java/util/ArrayList", "<init>", "()V");
    // add returns a boolean, so it is invoked through CallBooleanMethod even where the result is
    // ignored.
    _arrayListAdd =
        L.method(_ArrayListClass, "java/util/ArrayList", "add", "(Ljava/lang/Object;)Z");
    // Catches a failure from the whole run since the Date lookups, so the helper thread does not
    // start on a partly filled cache.
    if (L.failed()) return 1;
    // Step 54.
    return startJavaHelperThread() == 0 ? 0 : 2;
}
