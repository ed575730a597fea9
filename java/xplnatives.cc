/*
 * Connects the Java expression-language classes to native objects. Each Java object keeps native
 * pointers in long fields: open creates the objects and stores them, later calls read them back,
 * and close receives the pointer as an argument and deletes it. A native that finds zero there
 * returns without doing anything. Executing and expanding go through ScriptRunLock, which admits
 * one thread at a time and refuses a nested run, while the parse natives do not take it. Outcomes
 * reach Java as Result objects, and the tables at the end pair each function with its Java name
 * and descriptor.
 */
#include "java/xplnatives.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "java/classcache.h"
#include "java/javaobjects.h"
#include "java/javaspi.h"
#include "java/jstrings.h"
#include "java/scriptbridge.h"
#include "object/any.h"
#include "object/scriptregistry.h"
#include "object/translatable.h"
#include "runtime/log.h"
#include "runtime/sem.h"
#include "runtime/vfs.h"
#include "runtime/stringbuilder.h"
#include "xpl/parser.h"
#include "xpl/scriptlet.h"
#include "xpl/varset.h"

namespace {

// Serialises the scripts started from Java (not re-entrant).
CriticalBlock bx2;
// Set while this thread holds bx2: a nested run is refused, not deadlocked.
thread_local bool tRunning = false;

// The template accepts any function signature, so the compiler cannot check a native against the
// descriptor in its row. The two have to be kept in step by hand.
template <typename F>
void* fn(F f) {
    return reinterpret_cast<void*>(f);
}

// Reads a Java long field by name. A missing field gives 0, the same answer as a field never set,
// so callers treat both as no native object.
jlong getLong(JNIEnv* env, jobject self, const char* name) {
    jclass cls = env->GetObjectClass(self);
    jfieldID f = cls ? env->GetFieldID(cls, name, "J") : nullptr;
    // The field ID does not depend on this local reference, so the reference can go before the ID
    // is used.
    if (cls) env->DeleteLocalRef(cls);
    if (!f) {
        // GetFieldID leaves a NoSuchFieldError pending when it fails. It has to be cleared,
        // because most JNI calls are not allowed while an exception is pending and Java would
        // otherwise see it thrown on return.
        env->ExceptionClear();
        return 0;
    }
    return env->GetLongField(self, f);
}

// The writing half of getLong. A class without the field is passed over silently, so the caller
// gets no sign that the pointer was not stored.
void setLong(JNIEnv* env, jobject self, const char* name, jlong v) {
    jclass cls = env->GetObjectClass(self);
    jfieldID f = cls ? env->GetFieldID(cls, name, "J") : nullptr;
    if (cls) env->DeleteLocalRef(cls);
    if (!f) {
        env->ExceptionClear();
        return;
    }
    env->SetLongField(self, f, v);
}

// Null until Parser_open has stored a pointer, so each caller has to test the result before using
// it.
Parser* parserOf(JNIEnv* env, jobject self) {
    return reinterpret_cast<Parser*>(getLong(env, self, "_nativePtr"));
}

// Returns a new local reference that the caller deletes. Null means either that the field is
// missing or that it holds null.
jstring stringField(JNIEnv* env, jobject self, jclass cls, const char* name) {
    jfieldID f = env->GetFieldID(cls, name, "Ljava/lang/String;");
    if (!f) {
        env->ExceptionClear();
        return nullptr;
    }
    return static_cast<jstring>(env->GetObjectField(self, f));
}

// A zero pointer is harmless here, since deleting null does nothing.
void deleteRef(jlong p) { delete reinterpret_cast<ObjRef*>(p); }

// --- Parser -----------------------------------------------------------------

void Parser_open(JNIEnv* env, jobject self, jboolean templateMode) {
    if (!self || parserOf(env, self)) return;  // a second open would leak the first
    jclass cls = env->GetObjectClass(self);
    if (!cls) return;
    jstring code = stringField(env, self, cls, "code");
    jstring source = stringField(env, self, cls, "source");
    // The descriptor names the field's declared type, the abstract class, and must match it
    // exactly. The concrete class is tested separately below.
    jfieldID vsField =
        env->GetFieldID(cls, "vs", "Lcom/quen/vantrel/xpl/AbstractVariableSet;");
    jobject vs = nullptr;
    if (vsField) {
        vs = env->GetObjectField(self, vsField);
    } else {
        env->ExceptionClear();
    }
    env->DeleteLocalRef(cls);
    ObjRef* scope = nullptr;
    // Only an instance of _CVariableSet has its _nativePtr read as an ObjRef. With another kind of
    // set, or none, the parser starts with a null scope.
    if (vs && _CVariableSet && env->IsInstanceOf(vs, _CVariableSet))
        scope = reinterpret_cast<ObjRef*>(getLong(env, vs, "_nativePtr"));
    JStringUtf8 text(env, code);
    JStringUtf8 name(env, source);
    // A null code or source field is replaced by the text none-supplied, so the constructor is
    // never given a null string from here.
    auto* p = new Parser(name.isNull() ? "none-supplied" : name.c_str(),
                         text.isNull() ? "none-supplied" : text.c_str(), scope, 1, 1,
                         templateMode == JNI_TRUE);
    // The capture is created here and not by the parser, which is why Parser_close deletes it
    // separately. Its address is also stored in the Java object.
    auto* out = new MemoryFile();
    p->_stdOutput = out;
    setLong(env, self, "_nativePtrStdout", reinterpret_cast<jlong>(out));
    setLong(env, self, "_nativePtr", reinterpret_cast<jlong>(p));
    if (code) env->DeleteLocalRef(code);
    if (source) env->DeleteLocalRef(source);
    if (vs) env->DeleteLocalRef(vs);
}

void Parser_close(JNIEnv*, jobject, jlong nativePtr) {
    // A parser that was never opened passes 0, and nothing is deleted.
    if (nativePtr == 0) return;
    auto* p = reinterpret_cast<Parser*>(nativePtr);
    // Both captures are read out first, because the parser's members are gone after its delete.
    // They are then deleted after the parser that points at them.
    VfsFile* out = p->_stdOutput;
    VfsFile* trace = p->_traceOutput;
    delete p;
    delete out;
    delete trace;
}

// Gives the parser a new, empty trace capture at the given level. Calling it again discards the
// trace text gathered so far and points _nativePtrTraceout at the replacement. Without an opened
// parser it does nothing.
void Parser_setLogLevel(JNIEnv* env, jobject self, jint level) {
    if (!self) return;
    Parser* p = parserOf(env, self);
    if (!p) return;
    delete p->_traceOutput;
    auto* trace = new MemoryFile();
    p->_traceLevel = level;
    p->_traceOutput = trace;
    setLong(env, self, "_nativePtrTraceout", reinterpret_cast<jlong>(trace));
}

jobject Parser_buildRootVarSet(JNIEnv* env, jobject) {
    ObjRef* root = Parser::buildRootVarSet();
    jobject o = varsetToJava(env, root);
    delete root;  // the handle holds its own reference
    return o;
}

void Parser_defineMtsString(JNIEnv* env, jobject, jobject scope, jstring name, jobject value) {
    // Only a native set can take the value; a field read on another class's
    // object would be undefined.
    bool native = scope && env->IsInstanceOf(scope, _CVariableSet);
    AbstractVarSet* set = native ? getCVariableSet(env, scope) : nullptr;
    if (!set || !name || !value) return;
    // Type and value come from two calls into Java, and either may throw. Each exception is
    // cleared at once, and the definition is then dropped without a report.
    jint kind = env->CallIntMethod(value, _mtsGetType);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return;
    }
    auto text = static_cast<jstring>(env->CallObjectMethod(value, _mtsGetValue));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return;
    }
    // The native subtype has 16 bits and 0xFFFF is reserved.
    if (kind < 0 || kind >= 0xFFFF) {
        if (text) env->DeleteLocalRef(text);
        return;
    }
    JStringUtf8 key(env, name);
    JStringUtf8 chars(env, text);
    auto* v = new Any(chars.c_str());
    v->setMtsType(kind);
    // A true result means the set has taken the value. After a refusal it still belongs to this
    // function and is deleted.
    if (!set->define(key.c_str(), v)) delete v;
    if (text) env->DeleteLocalRef(text);
}


// The name scripts know a registered class by: the text after the class
// name's first ".", or after the first "$" that follows it; a name without
// "." whole.
std::string registeredName(const std::string& className) {
    // For "a.b.C$D" the first dot is at 1 and the dollar at 5, so the result is "D". For "a.b.C"
    // there is no dollar and the result is "b.C". "C$D" has no dot and is returned whole, dollar
    // included.
    size_t dot = className.find('.');
    if (dot == std::string::npos) return className;
    size_t dollar = className.find('$', dot + 1);
    return className.substr((dollar == std::string::npos ? dot : dollar) + 1);
}

// Registers a Java class as a script object under the id in its static objectID field and the name
// from registeredName. A class that fails a check is left unregistered, and no exception reaches
// Java.
void Parser_registerPrototype(JNIEnv* env, jobject, jclass cls) {
    if (!cls) return;
    jfieldID idField = env->GetStaticFieldID(cls, "objectID", "I");
    if (!idField) {
        env->ExceptionClear();
        log(0, "registerPrototype: the class declares no static int objectID");
        return;
    }
    jint id = env->GetStaticIntField(cls, idField);
    // Lower ids are native objects': a Java prototype there would stand in
    // for theirs and be read as one of them by its id.
    if (id < kFirstJavaObjectId) {
        log(0, "registerPrototype: object id %d is not a script class id", static_cast<int>(id));
        return;
    }
    // The class object is itself the receiver, so getName is looked up on java.lang.Class and not
    // on cls.
    jmethodID getName = env->GetMethodID(_ClassClass, "getName", "()Ljava/lang/String;");
    auto name = getName ? static_cast<jstring>(env->CallObjectMethod(cls, getName)) : nullptr;
    // Covers a failed lookup, a getName that threw and a null name. Clearing is harmless when
    // nothing is pending.
    if (env->ExceptionCheck() || !name) {
        env->ExceptionClear();
        return;
    }
    // The temporary JStringUtf8 lives to the end of this statement and the result is a separate
    // string, so the Java reference can be deleted right after.
    std::string registered = registeredName(JStringUtf8(env, name).str());
    env->DeleteLocalRef(name);
    // The registry pins the prototype it takes; one it refuses goes with `hold`.
    ObjRef hold(new JavaPrototype(env, cls, id));
    ScriptObjectRegistry::registerObject(id, registered.c_str(), hold.get(), false);
}

// --- CObjRef, CVariableSet ---------------------------------------------------

void ObjRef_close(JNIEnv*, jobject, jlong nativePtr) { deleteRef(nativePtr); }

// Creates a set whose parent is whatever getCVariableSet finds in the argument. The Java object
// stores an ObjRef to the set and not the set itself, which is the type ObjRef_close deletes.
void VariableSet_open(JNIEnv* env, jobject self, jobject parent) {
    if (!self) return;
    if (getLong(env, self, "_nativePtr") != 0) return;  // already open
    auto* set = new VarSet(getCVariableSet(env, parent));
    setLong(env, self, "_nativePtr", reinterpret_cast<jlong>(new ObjRef(set)));
}

jboolean VariableSet_isDefined(JNIEnv* env, jobject self, jstring name) {
    AbstractVarSet* set = getCVariableSet(env, self);
    if (!set || !name) return JNI_FALSE;
    JStringUtf8 key(env, name);
    // Only the pointer is tested, so a variable counts as defined whatever value it holds.
    return set->get(key.c_str()) ? JNI_TRUE : JNI_FALSE;
}

void VariableSet_defineVariable(JNIEnv* env, jobject self, jstring name) {
    if (!name) {
        log(0,
            "LogicError: key is null in "
            "Java_com_quen_vantrel_xpl_CVariableSet_defineVariable__Ljava_lang_String_2");
        return;
    }
    AbstractVarSet* set = getCVariableSet(env, self);
    if (!set) return;
    JStringUtf8 key(env, name);
    // The variable is defined with a default-constructed Any. If define refuses it, the value is
    // deleted here.
    auto* v = new Any();
    if (!set->define(key.c_str(), v)) delete v;
}

void VariableSet_unsetVariable(JNIEnv* env, jobject self, jstring name) {
    AbstractVarSet* set = getCVariableSet(env, self);
    if (!set || !name) return;
    JStringUtf8 key(env, name);
    set->clear(key.c_str());
}

// Returns a new Java handle on the named sub-scope, or null when the name is missing or does not
// lead to a variable set.
jobject VariableSet_getSubSet(JNIEnv* env, jobject self, jstring name) {
    AbstractVarSet* set = getCVariableSet(env, self);
    if (!set || !name) return nullptr;
    JStringUtf8 key(env, name);
    ObjRef* sub = set->getSubSet(key.c_str());
    if (!sub) return nullptr;
    // The reference may lead to an object that is not a variable set, which the cast filters out.
    // The reference is deleted in either case, since the handle does not depend on it.
    jobject o = dynamic_cast<AbstractVarSet*>(sub->get()) ? varsetToJava(env, sub) : nullptr;
    delete sub;
    return o;
}

// Copies the set's names into a Java String array. An object without a native set gives an empty
// array, while a JNI failure gives null.
jobjectArray VariableSet_getLocalVariables(JNIEnv* env, jobject self) {
    AbstractVarSet* set = getCVariableSet(env, self);
    // The names come as a null-terminated array. The array and each string in it belong to this
    // function and are released with free.
    char** names = set ? set->getLocalVariables() : nullptr;
    jsize n = 0;
    while (names && names[n]) n++;
    jobjectArray a = env->NewObjectArray(n, _StringClass, nullptr);
    // If the array could not be created, the loop is skipped but the names are still freed below.
    for (jsize i = 0; a && i < n; i++) {
        jstring s = newJString(env, names[i]);
        if (!s) break;
        env->SetObjectArrayElement(a, i, s);
        // Dropping each reference inside the loop keeps a set with many names from filling the
        // thread's local reference table.
        env->DeleteLocalRef(s);
    }
    for (jsize i = 0; i < n; i++) free(names[i]);
    free(names);
    // Checked only after the native names are freed, so a failure leaks nothing. A partly filled
    // array is dropped and not returned.
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        if (a) env->DeleteLocalRef(a);
        return nullptr;
    }
    return a;
}

void VariableSet_clear(JNIEnv* env, jobject self) {
    AbstractVarSet* set = getCVariableSet(env, self);
    if (set) set->clear();
}


// --- Runs ----------------------------------------------------------------------

// A run's own copy: the Java object may be a call's principal that another
// thread's call ends (and frees) while the script still runs.
std::unique_ptr<Principal> principalOf(JNIEnv* env, jobject principal) {
    return principal ? copyPrincipalOf(env, principal) : nullptr;
}

// A run refused because this thread already runs a script from Java.
Error* nestedRunError() { return new Error(Error::EvalError, 105, kNestedRunText, nullptr); }

// The call's scope reference (none for a null scope or one with no native set).
ObjRef* callScope(JNIEnv* env, jobject scope) {
    AbstractVarSet* set = javaToVarset(env, scope);
    // The new reference is for the length of one run. The caller deletes it afterwards, and a null
    // result is passed on as no scope.
    return set ? new ObjRef(set) : nullptr;
}

// An unopened parser gives a null Result. The same holds for the other parse natives and for
// runParser.
jobject Parser_parse(JNIEnv* env, jobject self) {
    Parser* p = self ? parserOf(env, self) : nullptr;
    if (!p) return nullptr;
    p->parse();
    return makeResult(env, self, p, nullptr, false);
}

jobject Parser_parseScript(JNIEnv* env, jobject self) {
    Parser* p = self ? parserOf(env, self) : nullptr;
    if (!p) return nullptr;
    // A JNIEnv is valid only on its own thread, so it is set from the current call and not
    // remembered from open.
    p->_hostEnvironment = env;
    p->parseScript();
    return makeResult(env, self, p, nullptr, false);
}

jobject Parser_parseJSON(JNIEnv* env, jobject self) {
    Parser* p = self ? parserOf(env, self) : nullptr;
    if (!p) return nullptr;
    return makeResult(env, self, p, p->parseJSON(), true);
}

// The capture's text as a Java String ("" when empty), the capture emptied.
jstring takeText(JNIEnv* env, MemoryFile* file) {
    StringBuilder* b = file ? file->getBuilder() : nullptr;
    // take hands the text over to this function, which frees it after the Java string is made.
    // With no file or no builder the result is still "", never a null text.
    char* text = b ? b->take() : nullptr;
    jstring s = newJString(env, text ? text : "");
    free(text);
    return s;
}

// Builds a Result from its parts, with success meaning that error is null. It returns null when
// construction throws. The value reference stays with the caller, so it is missing from the
// cleanup at the end.
jobject newResult(JNIEnv* env, const Error* error, jobject value, MemoryFile* out,
                  MemoryFile* trace) {
    jobject jerror = makeError(env, error);
    jstring so = takeText(env, out);
    // Java can tell the two cases apart: null means tracing was off, and "" means it was on but
    // nothing was written.
    jstring tr = trace ? takeText(env, trace) : nullptr;
    jobject r = env->NewObject(_Result, _Result_init, error ? JNI_FALSE : JNI_TRUE, value, jerror,
                               so, tr);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        r = nullptr;
    }
    for (jobject o : {jerror, static_cast<jobject>(so), static_cast<jobject>(tr)})
        if (o) env->DeleteLocalRef(o);
    return r;
}

// Shared body of executeScript and executeExpression. It copies the principal, takes a scope
// reference, runs under the lock and then builds the Result. An expression's value comes from the
// parser, a script's from its captured output.
jobject runParser(JNIEnv* env, jobject self, jobject principal, jobject scope, bool expression) {
    Parser* p = self ? parserOf(env, self) : nullptr;
    if (!p) return nullptr;
    // The copy has to outlive the run, because who points into it.
    std::unique_ptr<Principal> own = principalOf(env, principal);
    const Principal* who = own.get();
    ObjRef* ref = callScope(env, scope);
    p->_hostEnvironment = env;
    Any* value = nullptr;
    bool refused = false;
    {
        // The inner block limits the lock to the run itself. It is released before the Java result
        // objects are made.
        ScriptRunLock lock;
        refused = !lock.held();
        if (!refused && expression)
            p->executeExpression(who, ref, &value);
        else if (!refused)
            p->executeScript(who, ref);
    }
    delete ref;
    if (refused) {
        // Neither the parser nor its captures are touched: it may be the one
        // running, and its errors stay for its later runs.
        Error* e = nestedRunError();
        jobject r = newResult(env, e, nullptr, nullptr, nullptr);
        delete e;
        return r;
    }
    // A script yields no value of its own, so the text it wrote to standard output becomes the
    // Result's value.
    if (!expression) {
        auto* out = static_cast<MemoryFile*>(p->_stdOutput);
        StringBuilder* b = out ? out->getBuilder() : nullptr;
        value = new Any(b ? static_cast<const char*>(b->get()) : nullptr);
    }
    return makeResult(env, self, p, value, true);
}

jobject Parser_executeScript(JNIEnv* env, jobject self, jobject principal, jobject scope) {
    return runParser(env, self, principal, scope, false);
}

jobject Parser_executeExpression(JNIEnv* env, jobject self, jobject principal, jobject scope) {
    return runParser(env, self, principal, scope, true);
}

// Expands one text without a Java Parser object; everything native it makes is gone on return.
// Plain text goes through StringExpand and a scriptlet through a temporary Parser. parseOnly and
// secondMode apply to the StringExpand path only. A null source or text gives null.
jobject expandText(JNIEnv* env, jobject principal, jstring source, jstring text, jobject scope,
                   jboolean parseOnly, jboolean secondMode, jint traceLevel, bool scriptlet) {
    if (!source || !text) return nullptr;
    std::unique_ptr<Principal> own = principalOf(env, principal);
    const Principal* who = own.get();
    JStringUtf8 name(env, source);
    JStringUtf8 chars(env, text);
    ObjRef* ref = callScope(env, scope);
    // Declared outside both branches, so it outlives the expander or parser that writes to it and
    // can still be read when the Result is built.
    MemoryFile out;
    // Level 0 means no trace capture at all, which makes the Result's trace null.
    MemoryFile* trace = traceLevel != 0 ? new MemoryFile() : nullptr;
    jobject r = nullptr;
    if (!scriptlet) {
        StringExpand x(name.c_str(), chars.c_str());
        x._javaEnvironment = env;
        if (trace) {
            x._traceLevel = traceLevel;
            x._traceOutput = trace;
        }
        x._outputFile = &out;
        Error* refused = nullptr;
        {
            ScriptRunLock lock;
            if (lock.held())
                x.expand(who, ref, parseOnly == JNI_TRUE, secondMode == JNI_TRUE);
            else
                refused = nestedRunError();
        }
        // The Result is built inside this block because the value and the error are read from x,
        // which ends with it.
        jobject value = makeCAny(env, x.getResult());
        // A refusal takes precedence over the expander's own error, as the expander never ran in
        // that case.
        r = newResult(env, refused ? refused : x.getError(), value, &out, trace);
        if (value) env->DeleteLocalRef(value);
        delete refused;
    } else {
        // The final true goes where Parser_open passes templateMode.
        Parser p(name.c_str(), chars.c_str(), ref, 1, 1, true);
        p._stdOutput = &out;
        p._traceLevel = traceLevel;
        p._traceOutput = trace;
        p._hostEnvironment = env;
        {
            ScriptRunLock lock;
            // The refusal is raised as the parser's own error, so newResult below reports it
            // through p._error like a parse or run error.
            if (!lock.held()) {
                Error* e = nestedRunError();
                p.throwError(e);
                delete e;
            } else if (p.parseScriptlet()) {
                p.executeScript(who, ref);
            }
        }
        r = newResult(env, p._error, nullptr, &out, trace);
    }
    // The trace is deleted only after newResult has taken its text and the object pointing at it
    // is gone.
    delete trace;
    delete ref;
    return r;
}

jobject Strings_expand(JNIEnv* env, jobject, jobject principal, jstring source, jstring text,
                       jobject scope, jboolean parseOnly, jboolean secondMode, jint traceLevel) {
    return expandText(env, principal, source, text, scope, parseOnly, secondMode, traceLevel,
                      false);
}

jobject Strings_expandScriptlet(JNIEnv* env, jobject, jobject principal, jstring source,
                                jstring text, jobject scope, jboolean parseOnly,
                                jboolean secondMode, jint traceLevel) {
    return expandText(env, principal, source, text, scope, parseOnly, secondMode, traceLevel,
                      true);
}

// --- Variable values -------------------------------------------------------------

void VariableSet_defineVariable2(JNIEnv* env, jobject self, jstring name, jobject value) {
    if (!name) {
        log(0,
            "LogicError: key is null in "
            "Java_com_quen_vantrel_xpl_CVariableSet_defineVariable__Ljava_lang_String_2Ljava_"
            "lang_Object_2");
        return;
    }
    AbstractVarSet* set = getCVariableSet(env, self);
    if (!set) return;
    JStringUtf8 key(env, name);
    Any* v = javaToAnyForXpl(env, value);
    // A value with no native form still defines the name, with a default-constructed Any.
    if (!v) v = new Any();
    // set is tried first, and define only when it returns false. Whichever returns true has taken
    // v; if both refuse, it is deleted here.
    if (set->set(key.c_str(), v)) return;
    if (!set->define(key.c_str(), v)) delete v;
}

void VariableSet_setVariable(JNIEnv* env, jobject self, jstring name, jobject value) {
    AbstractVarSet* set = getCVariableSet(env, self);
    if (!set || !name) return;
    JStringUtf8 key(env, name);
    Any* v = javaToAnyForXpl(env, value);
    if (!v) v = new Any();
    if (!set->define(key.c_str(), v)) delete v;
}

jobject VariableSet_getVariable(JNIEnv* env, jobject self, jstring name) {
    AbstractVarSet* set = getCVariableSet(env, self);
    if (!set || !name) return nullptr;
    JStringUtf8 key(env, name);
    Any* v = set->get(key.c_str());
    if (!v) return nullptr;
    // The value found stays with the set. A reference made from it is converted and then deleted,
    // so the set's own value is not touched.
    Any* copy = v->createReference();
    if (!copy) return nullptr;
    jobject o = anyToJavaForXpl(env, copy);
    delete copy;
    return o;
}

// Shared body of setSubSet and defineSubSet, which differ only in whether set or define is called.
// Nothing happens when sub has no native counterpart.
void putSubSet(JNIEnv* env, jobject self, jstring name, jobject sub, bool define) {
    AbstractVarSet* set = getCVariableSet(env, self);
    if (!set || !name) return;
    AbstractVarSet* s = javaToVarset(env, sub);
    if (!s) return;
    ObjRef hold(s);  // a wrapper made for the call dies with it when refused
    JStringUtf8 key(env, name);
    if (define)
        set->define(key.c_str(), s);
    else
        set->set(key.c_str(), s);
}

void VariableSet_setSubSet(JNIEnv* env, jobject self, jstring name, jobject sub) {
    putSubSet(env, self, name, sub, false);
}

void VariableSet_defineSubSet(JNIEnv* env, jobject self, jstring name, jobject sub) {
    putSubSet(env, self, name, sub, true);
}

// The JDK declares these two struct fields as plain char*, hence the casts. The texts are string
// literals, so copied rows stay valid after their table is gone.
JNINativeMethod row(const char* name, const char* sig, void* f) {
    return {const_cast<char*>(name), const_cast<char*>(sig), f};
}

}  // namespace

const char* const kNestedRunText =
    "a script started from Java is already running on this thread";

// The thread's flag is tested before bx2 is touched. A nested run therefore returns at once with
// held() false, while another thread waits in enter until the lock is free.
ScriptRunLock::ScriptRunLock() : _held(!tRunning) {
    if (!_held) return;
    bx2.enter();
    tRunning = true;
}

// A refused nested lock must leave both alone, since they belong to the outer run on this thread.
// Clearing the flag here would let a second nested run through to bx2.
ScriptRunLock::~ScriptRunLock() {
    if (!_held) return;
    tRunning = false;
    bx2.exit();
}

extern "C" JNIEXPORT jstring JNICALL Java_com_quen_vantrel_xpl_Strings_testExpand(JNIEnv*, jclass,
                                                                                 jstring) {
    return nullptr;
}

std::vector<JNINativeMethod> xplParserRows() {
    return {
        row("close", "(J)V", fn(Parser_close)),
        row("open", "(Z)V", fn(Parser_open)),
        row("buildRootVarSet", "()Lcom/quen/vantrel/xpl/CVariableSet;",
            fn(Parser_buildRootVarSet)),
        row("defineMtsString",
            "(Lcom/quen/vantrel/xpl/AbstractVariableSet;Ljava/lang/String;"
            "Lcom/quen/vantrel/MultiTypeString;)V",
            fn(Parser_defineMtsString)),
        row("setLogLevel", "(I)V", fn(Parser_setLogLevel)),
        row("registerPrototype", "(Ljava/lang/Class;)V", fn(Parser_registerPrototype)),
        row("parse", "()Lcom/quen/vantrel/xpl/Result;", fn(Parser_parse)),
        row("parseScript", "()Lcom/quen/vantrel/xpl/Result;", fn(Parser_parseScript)),
        row("parseJSON", "()Lcom/quen/vantrel/xpl/Result;", fn(Parser_parseJSON)),
        row("executeScript",
            "(Lcom/quen/vantrel/Principal;Lcom/quen/vantrel/xpl/AbstractVariableSet;)"
            "Lcom/quen/vantrel/xpl/Result;",
            fn(Parser_executeScript)),
        row("executeExpression",
            "(Lcom/quen/vantrel/Principal;Lcom/quen/vantrel/xpl/AbstractVariableSet;)"
            "Lcom/quen/vantrel/xpl/Result;",
            fn(Parser_executeExpression)),
    };
}

// The first, shorter registrations: the first seven Parser natives and the
// CVariableSet natives but clear.
std::vector<JNINativeMethod> xplParserFirstRows() {
    std::vector<JNINativeMethod> all = xplParserRows();
    std::vector<JNINativeMethod> first;
    // The result follows the order of this name list and not that of the full table. A name
    // missing from the full table would simply be left out.
    for (const char* n : {"parse", "parseScript", "executeScript", "executeExpression", "close",
                          "open", "buildRootVarSet"})
        for (const JNINativeMethod& r : all)
            if (std::string(r.name) == n) first.push_back(r);
    return first;
}

// Filters the full table, so a row added there appears here too unless it is named clear.
std::vector<JNINativeMethod> xplVariableSetFirstRows() {
    std::vector<JNINativeMethod> rows;
    for (const JNINativeMethod& r : xplVariableSetRows())
        if (std::string(r.name) != "clear") rows.push_back(r);
    return rows;
}

// Both natives share one descriptor: principal, source, text, scope, the two flags (ZZ) and the
// trace level (I), in the order expandText takes them.
std::vector<JNINativeMethod> xplStringsRows() {
    const char* sig =
        "(Lcom/quen/vantrel/Principal;Ljava/lang/String;Ljava/lang/String;"
        "Lcom/quen/vantrel/xpl/AbstractVariableSet;ZZI)Lcom/quen/vantrel/xpl/Result;";
    return {
        row("expand", sig, fn(Strings_expand)),
        row("expandScriptlet", sig, fn(Strings_expandScriptlet)),
    };
}

// CObjRef and CVariableSet both keep an ObjRef pointer, so one close function serves the two
// classes.
std::vector<JNINativeMethod> xplObjRefRows() {
    return {row("close", "(J)V", fn(ObjRef_close))};
}

// defineVariable appears twice. The rows differ only in their descriptors, by which JNI tells Java
// overloads apart.
std::vector<JNINativeMethod> xplVariableSetRows() {
    return {
        row("close", "(J)V", fn(ObjRef_close)),
        row("isDefined", "(Ljava/lang/String;)Z", fn(VariableSet_isDefined)),
        row("defineVariable", "(Ljava/lang/String;)V", fn(VariableSet_defineVariable)),
        row("unsetVariable", "(Ljava/lang/String;)V", fn(VariableSet_unsetVariable)),
        row("getSubSet", "(Ljava/lang/String;)Lcom/quen/vantrel/xpl/AbstractVariableSet;",
            fn(VariableSet_getSubSet)),
        row("getLocalVariables", "()[Ljava/lang/String;", fn(VariableSet_getLocalVariables)),
        row("open", "(Lcom/quen/vantrel/xpl/CVariableSet;)V", fn(VariableSet_open)),
        row("clear", "()V", fn(VariableSet_clear)),
        row("defineVariable", "(Ljava/lang/String;Ljava/lang/Object;)V",
            fn(VariableSet_defineVariable2)),
        row("setVariable", "(Ljava/lang/String;Ljava/lang/Object;)V", fn(VariableSet_setVariable)),
        row("getVariable", "(Ljava/lang/String;)Ljava/lang/Object;", fn(VariableSet_getVariable)),
        row("setSubSet", "(Ljava/lang/String;Lcom/quen/vantrel/xpl/AbstractVariableSet;)V",
            fn(VariableSet_setSubSet)),
        row("defineSubSet", "(Ljava/lang/String;Lcom/quen/vantrel/xpl/AbstractVariableSet;)V",
            fn(VariableSet_defineSubSet)),
    };
}
