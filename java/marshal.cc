/*
 * Carries Java objects into the native message format and back, using reflection in place of code
 * per class. A class with a static `objectID` is a record: its fields are written one by one,
 * numbered in declaration order. Another class has to be Serializable and travels as its Java
 * serialization inside object 101. Writing goes from _complexToCObject through writeValue and
 * writeField, reading from _complexToJavaObject through readAt and readField, and both pairs call
 * each other for nested objects. They share the class descriptions kept by classInfo, the stream
 * classes kept by streams, and one nesting limit. Results are status numbers with 0 for success,
 * and a null object is a valid value both ways.
 */
#include "java/marshal.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coms/message.h"
#include "java/classcache.h"
#include "java/hostentry.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/values.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/javaobject.h"
#include "runtime/log.h"

namespace {

// The status for a class or object id that has no counterpart on the other side.
constexpr int kNoMapping = 17;
// The status for data that cannot be written or read, including objects nested too deep.
constexpr int kMarshallError = 18;

// Serialization members, looked up on first use from the JDK's classes and
// the product's reader (on the class path).
struct StreamIds {
    // Set once inside the call_once of streams and not changed afterwards, so threads may read the
    // struct without a lock.
    bool ok = false;
    // Global references that are kept and not released; they also keep the classes loaded, which
    // the method ids below depend on.
    jclass baos, oos, bais, sois, invalidClass, notFound, ioError;
    jmethodID baosInit, baosBytes, oosInit, oosWrite, oosFlush, baisInit, soisInitValues, soisRead,
        soisRefusal;
};

// FindClass gives a local reference that ends with the current native call, while these classes
// are kept for later calls and other threads. Null leaves the exception pending for the caller.
jclass globalClass(JNIEnv* env, const char* name) {
    jclass local = env->FindClass(name);
    if (!local) return nullptr;
    auto g = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    return g;
}

bool lookUpStreams(JNIEnv* env, StreamIds& d) {
    d.baos = globalClass(env, "java/io/ByteArrayOutputStream");
    d.oos = globalClass(env, "java/io/ObjectOutputStream");
    d.bais = globalClass(env, "java/io/ByteArrayInputStream");
    d.sois = globalClass(env, "com/quen/vantrel/SpecialObjectInputStream");
    d.invalidClass = globalClass(env, "java/io/InvalidClassException");
    d.ioError = globalClass(env, "java/io/IOException");
    d.notFound = globalClass(env, "java/lang/ClassNotFoundException");
    // A missing class ends the lookup here, before a method is asked of a null class. The
    // exception stays pending, and streams logs it.
    if (!d.baos || !d.oos || !d.bais || !d.sois || !d.invalidClass || !d.ioError || !d.notFound)
        return false;
    d.baosInit = env->GetMethodID(d.baos, "<init>", "()V");
    d.baosBytes = env->GetMethodID(d.baos, "toByteArray", "()[B");
    d.oosInit = env->GetMethodID(d.oos, "<init>", "(Ljava/io/OutputStream;)V");
    d.oosWrite = env->GetMethodID(d.oos, "writeObject", "(Ljava/lang/Object;)V");
    d.oosFlush = env->GetMethodID(d.oos, "flush", "()V");
    d.baisInit = env->GetMethodID(d.bais, "<init>", "([B)V");
    d.soisInitValues =
        env->GetMethodID(d.sois, "<init>", "(Ljava/io/ByteArrayInputStream;[Ljava/lang/Class;)V");
    d.soisRead = env->GetMethodID(d.sois, "readObject", "()Ljava/lang/Object;");
    // Optional: a reader without it refuses without saying why.
    d.soisRefusal = env->GetMethodID(d.sois, "getRefusal", "()Ljava/lang/String;");
    if (!d.soisRefusal) env->ExceptionClear();
    return !env->ExceptionCheck();
}

// The lookup runs once per process, whichever thread comes first; others wait for it. A failure is
// not tried again: from then on this returns null, and the callers answer status 18.
const StreamIds* streams(JNIEnv* env) {
    static StreamIds d;
    static std::once_flag once;
    std::call_once(once, [env] {
        d.ok = lookUpStreams(env, d);
        if (!d.ok) {
            log(0, "Java: the serialization classes lack a member; Java objects cannot cross");
            VEL_TEST_EXCEPTION(env);
        }
    });
    return d.ok ? &d : nullptr;
}

// The registered record classes as a Class[] for the reader's filter: a
// global reference, rebuilt when a registration has been added since.
std::mutex recordsLock;
// The list head at the time recordsArray was built. A registration that goes in front changes the
// head, so comparing one pointer tells whether the array is still complete.
DecodeRecord* recordsHead = nullptr;
jobjectArray recordsArray = nullptr;

// Returns a global reference owned by this cache; callers must not delete it. Null means that an
// exception is pending.
jobjectArray recordClasses(JNIEnv* env) {
    std::lock_guard<std::mutex> g(recordsLock);
    // The acquire load makes the contents of the records visible together with the pointer. Both
    // loops below start from this one `head`, so the count and the filling agree even if a
    // registration arrives meanwhile.
    DecodeRecord* head = _decodeList.load(std::memory_order_acquire);
    if (recordsArray && head == recordsHead) return recordsArray;
    jsize n = 0;
    for (DecodeRecord* r = head; r; r = r->next) n++;
    jobjectArray a = env->NewObjectArray(n, _ClassClass, nullptr);
    if (!a) return nullptr;
    jsize i = 0;
    for (DecodeRecord* r = head; r; r = r->next) env->SetObjectArrayElement(a, i++, r->cls);
    if (env->ExceptionCheck()) {
        env->DeleteLocalRef(a);
        return nullptr;
    }
    // The old array is given up only after the new one exists, and the head is stored with it so
    // that the pair stays consistent.
    auto ga = static_cast<jobjectArray>(env->NewGlobalRef(a));
    env->DeleteLocalRef(a);
    if (recordsArray) env->DeleteGlobalRef(recordsArray);
    recordsArray = ga;
    recordsHead = head;
    return recordsArray;
}

// Kept per thread, so a reason is collected by the thread whose read failed.
thread_local std::string lastRefusal;

// The status of a failed read of serialized bytes: a class the filter
// refused or the reader cannot find is one without a mapping (17), a stream
// that does not read is a marshalling error (18), anything else the
// exception's own status. The exception is logged and cleared before any
// other JNI call; the reader's reason, when it gave one, is kept for the
// caller's message.
int readFailure(JNIEnv* env, const StreamIds* d, jobject in) {
    jthrowable t = env->ExceptionOccurred();
    if (!t) return 0;
    // IsInstanceOf and most other JNI calls are not allowed while an exception is pending, so it
    // is taken off first and examined through `t`.
    env->ExceptionClear();
    int status = 0;
    // Must come before the IOException test: InvalidClassException is itself an IOException, and
    // in the other order a class refused by the filter would be reported as 18 instead of 17.
    if (env->IsInstanceOf(t, d->invalidClass) || env->IsInstanceOf(t, d->notFound)) {
        status = kNoMapping;
    } else if (env->IsInstanceOf(t, d->ioError)) {
        status = kMarshallError;
    }
    // Thrown again so that the common exception test logs it, clears it and supplies the status
    // used when neither of the tests above matched.
    env->Throw(t);
    env->DeleteLocalRef(t);
    int rc = VEL_TEST_EXCEPTION(env);
    // `in` is null when the reader could not even be constructed, and then there is nobody to ask.
    // A failure of the question itself is dropped, because the first error is the one to report.
    if (in && d->soisRefusal) {
        LocalRef why(env, env->CallObjectMethod(in, d->soisRefusal));
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
        } else if (why) {
            lastRefusal = jstringToUtf8(env, why.as<jstring>());
            log(_debug_java, 4, 0, 0, "Java: %s", lastRefusal.c_str());
        }
    }
    if (status) log(_debug_java, 3, 0, 0, "Java: serialized value refused, status %d", status);
    return status ? status : rc;
}

// The Java serialization of `object` as a new byte array; null with the
// exception's status in *status.
jbyteArray serialize(JNIEnv* env, const StreamIds* d, jobject object, int* status) {
    *status = 0;
    // Each step is checked before the next, as the next would call Java with an exception pending
    // or use a null object. LocalRef drops the streams on the early returns too.
    LocalRef baos(env, env->NewObject(d->baos, d->baosInit));
    if ((*status = VEL_TEST_EXCEPTION(env)) != 0) return nullptr;
    LocalRef oos(env, env->NewObject(d->oos, d->oosInit, baos.get()));
    if ((*status = VEL_TEST_EXCEPTION(env)) != 0) return nullptr;
    // This is where an object that holds something not serializable fails, and where a writeObject
    // method of its class would run.
    env->CallVoidMethod(oos.get(), d->oosWrite, object);
    if ((*status = VEL_TEST_EXCEPTION(env)) != 0) return nullptr;
    // ObjectOutputStream keeps data in a buffer of its own; without the flush the byte array could
    // lack the end of the stream.
    env->CallVoidMethod(oos.get(), d->oosFlush);
    if ((*status = VEL_TEST_EXCEPTION(env)) != 0) return nullptr;
    auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(baos.get(), d->baosBytes));
    if ((*status = VEL_TEST_EXCEPTION(env)) != 0) return nullptr;
    return bytes;
}

}  // namespace

// The swap hands out the reason and empties the slot, so a second call gets an empty string
// instead of an old reason.
std::string takeDecodeRefusal() {
    std::string r;
    r.swap(lastRefusal);
    return r;
}

// Reads serialized bytes through the values filter into a new Java object.
int readSerializedValue(JNIEnv* env, const char* bytes, size_t length, jobject* out) {
    *out = nullptr;
    // No bytes means a null object, not an error; this is tested before the stream classes are
    // needed.
    if (!bytes || length == 0) return 0;
    const StreamIds* d = streams(env);
    if (!d) return kMarshallError;
    // A Java array length is a signed 32-bit number, so 2147483647 is the largest; a bigger size
    // would change its value in the cast below.
    if (length > 0x7fffffff) return kMarshallError;
    LocalRef array(env, env->NewByteArray(static_cast<jsize>(length)));
    if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
    env->SetByteArrayRegion(array.as<jbyteArray>(), 0, static_cast<jsize>(length),
                            reinterpret_cast<const jbyte*>(bytes));
    LocalRef bais(env, env->NewObject(d->bais, d->baisInit, array.get()));
    if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
    // The registered record classes go to the reader's constructor, so they are set before the
    // first object is read.
    jobjectArray records = recordClasses(env);
    if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
    LocalRef in(env, env->NewObject(d->sois, d->soisInitValues, bais.get(), records));
    // The constructor may already fail on the bytes. There is no reader object yet, so null is
    // passed and no reason is asked for.
    if (env->ExceptionCheck()) return readFailure(env, d, nullptr);
    jobject r = env->CallObjectMethod(in.get(), d->soisRead);
    if (env->ExceptionCheck()) {
        if (r) env->DeleteLocalRef(r);
        return readFailure(env, d, in.get());
    }
    *out = r;
    return 0;
}

namespace {

// The status readAt gives for a record class that cannot be created without arguments.
constexpr int kNoConstructor = 26;
// The status for a list whose start or end cannot be read.
constexpr int kIoError = 28;
// The object id under which writeValue puts the Java serialization, as bytes in field 1.
constexpr int kSerializedId = 101;
// In the record with this id, string arrays use the string-array form of the message; elsewhere
// they are written as an AnyArray.
constexpr int kUserPromptEntryId = 2402;
// In the record with this id, a field declared as Object is read as a nested object instead of an
// opaque one.
constexpr int kEventId = 4987;
// Nesting of records and their lists, both ways; the codec reads no deeper.
constexpr int kMaxNesting = MessageBase::kMaxDepth;

// Selects the branch in writeField and readField. It follows the declared type of the field, not
// the class of the value found in it.
enum class Kind {
    Int,
    Bool,
    Long,
    Float,
    Double,
    Attributes,
    String,
    Bytes,
    StringArray,
    Date,
    Object,
    List,  // java.util.ArrayList or a subclass
    Other,
};

struct FieldInfo {
    jfieldID id;
    jclass type;  // global reference
    // The name as Class.getName gives it; it serves to choose the kind and in log messages.
    std::string typeName;
    Kind kind;
    // True for a field declared as ArrayList itself. readField builds a plain ArrayList, which
    // would not fit a field declared as a subclass.
    bool exactArrayList;
    bool hasElementId;
    // The object id announced for the elements of a list; it means something only when
    // hasElementId is true.
    int elementId;
    // The number on the wire, from 1 to 255.
    int number;
};

// What marshalling needs of one class, found once: reflection is slow, and
// the order of getDeclaredFields is the field numbering the wire relies on.
struct ClassInfo {
    jclass cls;  // global reference
    std::string name;
    bool hasObjectId;
    // Read from the class's static `objectID`; 0 when hasObjectId is false, so that flag has to be
    // tested first.
    int objectId;
    bool serializable;
    jmethodID ctor;                 // the no-argument constructor, or null
    std::vector<FieldInfo> fields;  // the encoded ones, numbered 1, 2, ...
};

std::mutex classesLock;
// Entries are added but not removed, so a pointer handed out by classInfo stays valid after the
// lock is released.
std::vector<ClassInfo*> classes;

// Compares complete names in the notation of Class.getName, where "[B" is a byte array. A subclass
// of Date, or java.lang.Integer, is therefore Other and crosses as a nested object. List is not
// decided here: ArrayList comes out as Other, and describe changes it.
Kind kindOf(const std::string& n) {
    if (n == "int") return Kind::Int;
    if (n == "boolean") return Kind::Bool;
    if (n == "long") return Kind::Long;
    if (n == "float") return Kind::Float;
    if (n == "double") return Kind::Double;
    if (n == "com.quen.vantrel.Attributes") return Kind::Attributes;
    if (n == "java.lang.String") return Kind::String;
    if (n == "[B") return Kind::Bytes;
    if (n == "[Ljava.lang.String;") return Kind::StringArray;
    if (n == "java.util.Date") return Kind::Date;
    if (n == "java.lang.Object") return Kind::Object;
    return Kind::Other;
}

// On failure the exception is left pending beside the empty string; describe tests for it right
// after the call.
std::string classNameOf(JNIEnv* env, jclass c) {
    LocalRef n(env, env->CallObjectMethod(c, _getClassNameMethod));
    if (env->ExceptionCheck()) return std::string();
    return jstringToUtf8(env, n.as<jstring>());
}

// Builds the description of `cls`; null with the status when reflection fails.
ClassInfo* describe(JNIEnv* env, jclass cls, int* status) {
    *status = 0;
    auto info = std::make_unique<ClassInfo>();
    info->name = classNameOf(env, cls);
    if ((*status = VEL_TEST_EXCEPTION(env)) != 0) return nullptr;
    // The presence of this constant is what makes a class a record. A missing one raises an error
    // in Java, which is cleared because it is an ordinary answer here.
    jfieldID oid = env->GetStaticFieldID(cls, "objectID", "I");
    if (!oid) env->ExceptionClear();
    info->hasObjectId = oid != nullptr;
    info->objectId = oid ? env->GetStaticIntField(cls, oid) : 0;
    info->serializable = env->IsAssignableFrom(cls, _SerializableClass) == JNI_TRUE;
    // A class without such a constructor can still be written, so its absence is just noted;
    // readAt refuses it with 26 when an object has to be created.
    info->ctor = env->GetMethodID(cls, "<init>", "()V");
    if (!info->ctor) env->ExceptionClear();
    // The platform's own classes are no records: they cross serialized, and
    // their fields are not ours to open.
    if (!info->hasObjectId &&
        (info->name.rfind("java.", 0) == 0 || info->name.rfind("javax.", 0) == 0 ||
         info->name.rfind("jdk.", 0) == 0)) {
        // Returned with no fields: writeValue takes the serialization branch for such a class and
        // does not look at them.
        info->cls = static_cast<jclass>(env->NewGlobalRef(cls));
        return info.release();
    }
    LocalRef fields(env, env->CallObjectMethod(cls, _getDeclaredFieldsMethod));
    if ((*status = VEL_TEST_EXCEPTION(env)) != 0) return nullptr;
    jsize count = fields ? env->GetArrayLength(fields.as<jobjectArray>()) : 0;
    // Transient, static and final fields are left out and use up no number. With `static int
    // objectID; int a; transient int b; String c;` field a gets 1 and c gets 2. Adding, removing
    // or moving an encoded field shifts the numbers after it, so both ends must agree on the
    // declaration.
    int skip = _transientModifier | _staticModifier | _finalModifier;
    int n = 1;
    for (jsize i = 0; i < count; i++) {
        LocalRef f(env, env->GetObjectArrayElement(fields.as<jobjectArray>(), i));
        int mods = env->CallIntMethod(f.get(), _getModifiersMethod);
        if ((*status = VEL_TEST_EXCEPTION(env)) != 0) return nullptr;
        if (mods & skip) continue;
        // The field number travels as one byte, see writeFieldHeader, so a 256th encoded field has
        // no number.
        if (n > 255) {
            log(0, "Java: class %s has more than 255 encoded fields", info->name.c_str());
            *status = kMarshallError;
            return nullptr;
        }
        LocalRef type(env, env->CallObjectMethod(f.get(), _getTypeMethod));
        if ((*status = VEL_TEST_EXCEPTION(env)) != 0) return nullptr;
        // Made accessible once; the reads and writes go through its field id.
        env->CallVoidMethod(f.get(), _setAccessibleMethod, JNI_TRUE);
        // A refusal is ignored, because JNI access by field id does not check Java's access
        // rights.
        if (env->ExceptionCheck()) env->ExceptionClear();
        FieldInfo fi{};
        fi.id = env->FromReflectedField(f.get());
        fi.typeName = classNameOf(env, type.as<jclass>());
        if ((*status = VEL_TEST_EXCEPTION(env)) != 0 || !fi.id) {
            if (!*status) *status = kMarshallError;
            return nullptr;
        }
        // Global, because the description outlives this call; setObject tests values against it.
        fi.type = static_cast<jclass>(env->NewGlobalRef(type.get()));
        fi.kind = kindOf(fi.typeName);
        fi.exactArrayList = fi.typeName == "java.util.ArrayList";
        // True for ArrayList and its subclasses. A field declared as the interface java.util.List
        // does not qualify and remains Other.
        if (fi.kind == Kind::Other &&
            env->IsAssignableFrom(type.as<jclass>(), _ArrayListClass) == JNI_TRUE)
            fi.kind = Kind::List;
        if (fi.kind == Kind::List) {
            // The number is that of the list field itself: for a list that is the third encoded
            // field, the constant looked for is container_field_3_objectID.
            std::string e = "container_field_" + std::to_string(n) + "_objectID";
            jfieldID eid = env->GetStaticFieldID(cls, e.c_str(), "I");
            // A missing constant is noted without an error at this point; writeField refuses the
            // list when it is about to be written.
            if (!eid) env->ExceptionClear();
            fi.hasElementId = eid != nullptr;
            fi.elementId = eid ? env->GetStaticIntField(cls, eid) : 0;
        }
        fi.number = n++;
        info->fields.push_back(std::move(fi));
    }
    info->cls = static_cast<jclass>(env->NewGlobalRef(cls));
    return info.release();
}

// The description of `cls`, made on first use; null with the status.
const ClassInfo* classInfo(JNIEnv* env, jclass cls, int* status) {
    *status = 0;
    {
        // The classes are compared with IsSameObject, since two references to one class may have
        // different values.
        std::lock_guard<std::mutex> g(classesLock);
        for (const ClassInfo* c : classes)
            if (env->IsSameObject(c->cls, cls)) return c;
    }
    // Described outside the lock: reflection calls Java, which may come back
    // here on this thread. Two threads may both describe a class; the first
    // kept wins and the other copy is dropped.
    ClassInfo* made = describe(env, cls, status);
    if (!made) return nullptr;
    // The list has to be searched again, because another thread may have added the class while the
    // lock was free. The copy that loses gives back its global references before it is deleted, as
    // ClassInfo does not release them itself.
    std::lock_guard<std::mutex> g(classesLock);
    for (const ClassInfo* c : classes) {
        if (env->IsSameObject(c->cls, cls)) {
            env->DeleteGlobalRef(made->cls);
            for (FieldInfo& f : made->fields) env->DeleteGlobalRef(f.type);
            delete made;
            return c;
        }
    }
    classes.push_back(made);
    return made;
}

// Writes the value 11 and then the field number, so field 5 starts with the bytes 11, 5. It is
// used where the value is written by a call that takes no field number: lists and nested objects.
void writeFieldHeader(Message* m, int number) {
    unsigned char h[2] = {11, static_cast<unsigned char>(number)};
    m->appendBytes(h, 2);
}

// Declared ahead because writeField and writeValue call each other. `objectId` receives the id
// that was written, or 0 for null.
int writeValue(int& objectId, Message* m, JNIEnv* env, jobject object, int depth);

// The writer's nesting on this thread, carried across the conversions it
// enters again (a record in an attribute set of a record's field), so that
// a cycle through a set ends like any other; and whether one went too deep.
thread_local int writeNesting = 0;
thread_local bool writeTooDeep = false;

class NestingScope {
  public:
    // Stores the given depth and does not count up, since the caller has already worked it out.
    // The destructor puts the former value back on each way out of the scope, including the early
    // error returns.
    NestingScope(int& slot, int depth) : _slot(slot), _saved(slot) { _slot = depth; }
    ~NestingScope() { _slot = _saved; }
    NestingScope(const NestingScope&) = delete;
    NestingScope& operator=(const NestingScope&) = delete;

  private:
    int& _slot;
    int _saved;
};

// Writes one field and returns 0 or a status. After a failure the message holds an unfinished
// object, so the status is passed up and the message is not used.
int writeField(const ClassInfo& c, int id, const FieldInfo& f, Message* m, JNIEnv* env,
               jobject object, int depth) {
    int n = f.number;
    // The primitive kinds are dealt with first, because GetObjectField may not be called on a
    // primitive field. The rest share one reference to the value, released at the end.
    switch (f.kind) {
        case Kind::Int:
            m->writeInt32Field(n, env->GetIntField(object, f.id));
            return 0;
        case Kind::Bool:
            m->writeBoolField(n, env->GetBooleanField(object, f.id) == JNI_TRUE);
            return 0;
        case Kind::Long:
            m->writeInt64Field(n, env->GetLongField(object, f.id));
            return 0;
        case Kind::Float:
            m->writeFloatField(n, env->GetFloatField(object, f.id));
            return 0;
        case Kind::Double:
            m->writeDoubleField(n, env->GetDoubleField(object, f.id));
            return 0;
        default:
            break;
    }
    LocalRef v(env, env->GetObjectField(object, f.id));
    switch (f.kind) {
        case Kind::Attributes: {
            std::unique_ptr<Attributes> a(unmakeAttributes(env, v.get()));
            // A set that was there but could not be converted is an error. A null field passes
            // this test and is written as a null object.
            if (v && !a) return kMarshallError;
            m->writeObjectField(n, Attributes::kObjectId, a.get());
            return 0;
        }
        case Kind::String: {
            JStringUtf8 s(env, v.as<jstring>());
            m->writeStringField(n, s.c_str());
            return 0;
        }
        case Kind::Bytes: {
            // A null array is written as zero bytes and so comes back as an empty array. The copy
            // is skipped for length 0, when there may be no array to copy from.
            jsize len = v ? env->GetArrayLength(v.as<jbyteArray>()) : 0;
            std::vector<char> b(static_cast<size_t>(len));
            if (len)
                env->GetByteArrayRegion(v.as<jbyteArray>(), 0, len,
                                        reinterpret_cast<jbyte*>(b.data()));
            m->writeBytesField(n, b.size(), b.data());
            return VEL_TEST_EXCEPTION(env);
        }
        case Kind::StringArray: {
            jsize len = v ? env->GetArrayLength(v.as<jobjectArray>()) : 0;
            if (id == kUserPromptEntryId) {
                // Null is kept apart from an empty array here: a null pointer is written for the
                // first, a list holding just the terminator for the second.
                if (!v) {
                    m->writeStringArrayField(n, nullptr);
                    return 0;
                }
                // The string-array form has no null element: the texts up to
                // the first null go, as the native record holds them.
                std::vector<std::string> texts;
                for (jsize i = 0; i < len; i++) {
                    LocalRef e(env, env->GetObjectArrayElement(v.as<jobjectArray>(), i));
                    if (!e) break;
                    texts.push_back(jstringToUtf8(env, e.as<jstring>()));
                }
                // The pointers are collected after `texts` is complete. A growing vector moves its
                // strings, and a pointer taken earlier could be left pointing at the old place.
                std::vector<char*> ptrs;
                for (std::string& t : texts) ptrs.push_back(t.data());
                ptrs.push_back(nullptr);
                m->writeStringArrayField(n, ptrs.data());
                return VEL_TEST_EXCEPTION(env);
            }
            if (!v) {
                m->writeObjectField(n, AnyArray::kObjectId, nullptr);
                return 0;
            }
            // This form can hold nulls, so positions are kept: {"a", null, "b"} is written with
            // three elements, the middle one null.
            AnyArray arr;
            for (jsize i = 0; i < len; i++) {
                LocalRef e(env, env->GetObjectArrayElement(v.as<jobjectArray>(), i));
                if (!e) {
                    arr.append(nullptr);
                    continue;
                }
                JStringUtf8 t(env, e.as<jstring>());
                arr.append(new Any(t.c_str()));
            }
            m->writeObjectField(n, AnyArray::kObjectId, &arr);
            return VEL_TEST_EXCEPTION(env);
        }
        case Kind::Date: {
            // Milliseconds since 1970. A null date is written as 0, and readField makes null out
            // of 0 again.
            long long ms = v ? env->CallLongMethod(v.get(), _dateGetTime) : 0;
            m->writeInt64Field(n, ms);
            return VEL_TEST_EXCEPTION(env);
        }
        case Kind::Object: {
            JavaObject* jo = nullptr;
            // A null value gives a JavaObject of length 0 rather than no object;
            // cToOpaqueJavaObject turns that back into null.
            int rc = opaqueJavaObjectToC(env, v.get(), &jo);
            std::unique_ptr<JavaObject> hold(jo);
            // A value that does not serialize is not sent as a null one.
            if (rc) return rc;
            m->writeObjectField(n, JavaObject::kObjectId, jo);
            return 0;
        }
        case Kind::List: {
            if (!f.hasElementId) {
                log(0, "Java: class %s declares no container_field_%d_objectID for its list",
                    c.name.c_str(), n);
                return kNoMapping;
            }
            // Written before the null test, since a null list also needs its field number in
            // front. The null object that follows is what readField looks for when it finds no
            // list.
            writeFieldHeader(m, n);
            if (!v) {
                m->writeObject(0, nullptr);
                return 0;
            }
            // A list counts as a level of its own: in a record at depth 1 the list is at 2 and its
            // elements at 3. readField counts in the same way.
            if (depth + 1 > kMaxNesting) {
                writeTooDeep = true;
                return kMarshallError;
            }
            jclass listCls = env->GetObjectClass(v.get());
            // Goes through the list's own iterator instead of ArrayList's storage, so a subclass
            // decides for itself what it yields.
            jmethodID iterator = env->GetMethodID(listCls, "iterator", "()Ljava/util/Iterator;");
            env->DeleteLocalRef(listCls);
            if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
            LocalRef it(env, env->CallObjectMethod(v.get(), iterator));
            if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
            jclass itCls = env->GetObjectClass(it.get());
            jmethodID hasNext = env->GetMethodID(itCls, "hasNext", "()Z");
            jmethodID next = env->GetMethodID(itCls, "next", "()Ljava/lang/Object;");
            env->DeleteLocalRef(itCls);
            if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
            // The container is opened only once the iterator and both its methods are at hand, so
            // those failures leave no half-written list behind.
            m->writeContainerHeader(f.elementId);
            for (;;) {
                jboolean more = env->CallBooleanMethod(it.get(), hasNext);
                if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
                if (!more) break;
                // Released at the end of each turn, which keeps a long list from using up the
                // local references.
                LocalRef e(env, env->CallObjectMethod(it.get(), next));
                if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
                int eid = 0;
                // The id of the single element is not needed here. A failed element fails the
                // whole list.
                if (int rc = writeValue(eid, m, env, e.get(), depth + 2)) return rc;
            }
            m->writeContainerTrailer();
            return 0;
        }
        default: {
            log(_debug_java, 2, 0, 0, "Java: complexToC: it's complex %d", n);
            // Covers the remaining types, nested records among them. The field number is written
            // here because writeValue writes just the object.
            writeFieldHeader(m, n);
            int nid = 0;
            int rc = writeValue(nid, m, env, v.get(), depth + 1);
            log(_debug_java, 2, 0, 0, "Java: complexToC: complex decode returns %d", rc);
            return rc;
        }
    }
}

int writeValue(int& objectId, Message* m, JNIEnv* env, jobject object, int depth) {
    objectId = 0;
    // Tested before the depth, so a null at the very limit is still written.
    if (!object) {
        m->writeObject(0, nullptr);
        return 0;
    }
    // A cycle, or a graph deeper than a reader will take.
    if (depth > kMaxNesting) {
        log(0, "Java: marshall error: objects nested deeper than %d", kMaxNesting);
        writeTooDeep = true;
        return kMarshallError;
    }
    // Publishes this depth for the time of the call. An attribute set in a field converts its
    // values through __complexToCObject, which continues from this number instead of starting at
    // 1.
    NestingScope nesting(writeNesting, depth);
    LocalRef cls(env, env->GetObjectClass(object));
    int status = 0;
    const ClassInfo* c = classInfo(env, cls.as<jclass>(), &status);
    if (!c) return status;
    log(_debug_java, 2, 0, 0, "Java: __complexToCObject: class = '%s', obj = %p, fid = %d",
        c->name.c_str(), static_cast<void*>(object), c->hasObjectId ? 1 : 0);
    // Without an `objectID` the object crosses as a whole in its Java serialization, and its
    // fields are not looked at.
    if (!c->hasObjectId) {
        if (!c->serializable) {
            log(0, "Internal error: class %s is not Serializable and has no objectID",
                c->name.c_str());
            return kNoMapping;
        }
        log(_debug_java, 2, 0, 0, "Java: encoding class = %s as binary object", c->name.c_str());
        const StreamIds* d = streams(env);
        if (!d) return kMarshallError;
        int rc = 0;
        LocalRef bytes(env, serialize(env, d, object, &rc));
        // A missing array without a status is still reported, so the caller does not take it for
        // success.
        if (!bytes) return rc ? rc : kMarshallError;
        jsize len = env->GetArrayLength(bytes.as<jbyteArray>());
        std::vector<char> b(static_cast<size_t>(len));
        env->GetByteArrayRegion(bytes.as<jbyteArray>(), 0, len, reinterpret_cast<jbyte*>(b.data()));
        // Object 101 with a single bytes field numbered 1, which is what readSerializedField
        // expects.
        m->writeObjectHeader(kSerializedId);
        m->writeBytesField(1, b.size(), b.data());
        m->writeObjectTrailer();
        objectId = kSerializedId;
        return VEL_TEST_EXCEPTION(env);
    }
    objectId = c->objectId;
    log(_debug_java, 2, 0, 0, "Java: complexToC: objectID = %d", c->objectId);
    m->writeObjectHeader(c->objectId);
    // Written in the order of the description, so the numbers rise from 1. An error leaves at
    // once, before the trailer.
    for (const FieldInfo& f : c->fields) {
        log(_debug_java, 2, 0, 0, "Java: complexToC: decode field %d, class is: %s", f.number,
            f.typeName.c_str());
        if (int rc = writeField(*c, c->objectId, f, m, env, object, depth)) return rc;
        // Catches an exception from the branches of writeField that return 0 without testing for
        // one.
        if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
    }
    m->writeObjectTrailer();
    return 0;
}

// --- reading

struct Reader {
    JNIEnv* env;
    MessageBase* m;
    // Stays true once set. readField lets a record continue after most failures of a nested
    // object, and this flag tells it which failure must not be passed over.
    bool tooDeep = false;
};

// Holds _accessBlock for one field; released around nested objects.
class FieldLock {
  public:
    // The lock is taken on creation. `_held` then follows release and take, so the destructor does
    // not leave a block that was already left on an error path.
    FieldLock() { accessBlock().enter(); }
    ~FieldLock() {
        if (_held) accessBlock().exit();
    }
    void release() {
        if (_held) accessBlock().exit();
        _held = false;
    }
    // Does nothing when the lock is already held, just as release does nothing when it is not; the
    // calls need not be strictly paired.
    void take() {
        if (!_held) accessBlock().enter();
        _held = true;
    }
    FieldLock(const FieldLock&) = delete;
    FieldLock& operator=(const FieldLock&) = delete;

  private:
    bool _held = true;
};

// Declared ahead because readField and readAt call each other. `at` is the place of a nested
// object, or null for the outermost one.
int readAt(Reader& r, MessageBase::_BufferLocation* at, jobject* out, int depth);

// Sets an object field when the value fits the declared type; a value of
// another class (a record registered for another id) is refused.
int setObject(Reader& r, jobject object, const FieldInfo& f, jobject value, int id) {
    JNIEnv* env = r.env;
    // JNI stores a reference without checking its class, so the test has to be made here; a wrong
    // object would otherwise sit in the field and fail somewhere later.
    if (value && env->IsInstanceOf(value, f.type) != JNI_TRUE) {
        log(0, "Java: decode failed. object id = %d, field = %d: a value of another class", id,
            f.number);
        // Reported as success, so the field keeps what the constructor gave it and the remaining
        // fields are still read.
        return 0;
    }
    env->SetObjectField(object, f.id, value);
    return VEL_TEST_EXCEPTION(env);
}

void fieldFailed(Reader& r, int id, int n, bool comma, int level) {
    // The error number is read for the log before recover below, which makes the message usable
    // for the next field.
    log(_debug_java, level, 0, 0,
        comma ? "Java: decode failed, object id = %d, field = %d, stream error = %d"
              : "Java: decode failed. object id = %d, field = %d, stream error = %d",
        id, n, r.m->getError());
    r.m->recover();
}

// Reads one field into `object`. It returns 0 also when the field is absent or unreadable, so that
// field keeps its constructor value; another status ends the whole record. The lock is held on
// entry.
int readField(Reader& r, jobject object, int id, const FieldInfo& f, FieldLock& lock, int depth) {
    JNIEnv* env = r.env;
    MessageBase* m = r.m;
    int n = f.number;
    switch (f.kind) {
        case Kind::Int: {
            int v = 0;
            // The comma expression logs the failure, resets the message and returns 0 in one
            // statement. The primitive kinds below do the same.
            if (m->readInt32Field(n, v)) return fieldFailed(r, id, n, false, 5), 0;
            env->SetIntField(object, f.id, v);
            return 0;
        }
        case Kind::Bool: {
            bool v = false;
            if (m->readBoolField(n, v)) return fieldFailed(r, id, n, false, 5), 0;
            env->SetBooleanField(object, f.id, v ? JNI_TRUE : JNI_FALSE);
            return 0;
        }
        case Kind::Long: {
            long long v = 0;
            if (m->readInt64Field(n, v)) return fieldFailed(r, id, n, false, 5), 0;
            env->SetLongField(object, f.id, v);
            return 0;
        }
        case Kind::Float: {
            float v = 0;
            if (m->readFloatField(n, v)) return fieldFailed(r, id, n, false, 5), 0;
            env->SetFloatField(object, f.id, v);
            return 0;
        }
        case Kind::Double: {
            double v = 0;
            if (m->readDoubleField(n, v)) return fieldFailed(r, id, n, false, 5), 0;
            env->SetDoubleField(object, f.id, v);
            return 0;
        }
        case Kind::String: {
            char* t = nullptr;
            if (m->readStringField(n, t)) return fieldFailed(r, id, n, true, 5), 0;
            LocalRef s(env, newJString(env, t));
            // The native text can go as soon as the Java string exists, and before setObject,
            // which may return an error.
            MessageBase::freeString(t);
            return setObject(r, object, f, s.get(), id);
        }
        case Kind::Date: {
            long long ms = 0;
            if (m->readInt64Field(n, ms)) return fieldFailed(r, id, n, true, 5), 0;
            // The counterpart of the writer: 0 becomes a null date.
            LocalRef d(env, ms ? env->NewObject(_DateClass, _dateCreate, static_cast<jlong>(ms))
                               : nullptr);
            if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
            return setObject(r, object, f, d.get(), id);
        }
        case Kind::Attributes: {
            Translatable* o = nullptr;
            if (m->readObjectField(n, Attributes::kObjectId, &o))
                return fieldFailed(r, id, n, false, 2), 0;
            std::unique_ptr<Attributes> a(static_cast<Attributes*>(o));
            // A value of the set may be a record, read by this reader: the
            // lock is not held around it, as around any nested object.
            lock.release();
            LocalRef j(env, _makeAttributes(env, a.get()));
            lock.take();
            // A set that was read but gave no Java map is an error; a null set leads to a null
            // field.
            if (a && !j) return kMarshallError;
            return setObject(r, object, f, j.get(), id);
        }
        case Kind::Bytes: {
            size_t len = 0;
            char* b = nullptr;
            if (m->readBytesField(n, len, b)) return fieldFailed(r, id, n, false, 2), 0;
            // Frees the bytes on each return below, including those for a failed array.
            std::unique_ptr<char, void (*)(char*)> hold(b, MessageBase::freeBytes);
            if (len > 0x7fffffff) return kMarshallError;
            LocalRef arr(env, env->NewByteArray(static_cast<jsize>(len)));
            if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
            if (len)
                env->SetByteArrayRegion(arr.as<jbyteArray>(), 0, static_cast<jsize>(len),
                                        reinterpret_cast<const jbyte*>(b));
            return setObject(r, object, f, arr.get(), id);
        }
        case Kind::StringArray: {
            if (id == kUserPromptEntryId) {
                char** texts = nullptr;
                if (m->readStringArrayField(n, texts)) {
                    m->recover();
                    return 0;
                }
                std::unique_ptr<char*, void (*)(char**)> hold(texts, MessageBase::freeStringArray);
                jsize count = 0;
                while (texts && texts[count]) count++;
                // A null list gives a null field, and a list without texts an array of length 0,
                // as the writer distinguishes them.
                LocalRef arr(env,
                             texts ? env->NewObjectArray(count, _StringClass, nullptr) : nullptr);
                if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
                for (jsize i = 0; i < count; i++) {
                    LocalRef s(env, newJString(env, texts[i]));
                    env->SetObjectArrayElement(arr.as<jobjectArray>(), i, s.get());
                }
                if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
                return setObject(r, object, f, arr.get(), id);
            }
            Translatable* o = nullptr;
            if (m->readObjectField(n, AnyArray::kObjectId, &o)) {
                fieldFailed(r, id, n, false, 2);
                // Unlike most kinds, a failed read stores null here instead of leaving the
                // constructor's value.
                return setObject(r, object, f, nullptr, id);
            }
            std::unique_ptr<AnyArray> a(static_cast<AnyArray*>(o));
            if (!a) return setObject(r, object, f, nullptr, id);
            LocalRef arr(env, env->NewObjectArray(a->size(), _StringClass, nullptr));
            if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
            for (int i = 0; i < a->size(); i++) {
                const Any* e = a->get(i);
                // The new array is filled with nulls, so skipping an element leaves null at its
                // index and the later ones keep their positions. An element that is not a string
                // is skipped likewise, after a log entry.
                if (!e) continue;
                if (e->isEncoded() || e->getType() != Any::kString) {
                    log(0,
                        "Java: decode failed. No string found decoding array. object id = %d, "
                        "field = %d",
                        id, n);
                    log(0, "Logic Error: no string found decoding string array");
                    continue;
                }
                LocalRef s(env, newJString(env, e->getString()));
                env->SetObjectArrayElement(arr.as<jobjectArray>(), i, s.get());
            }
            if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
            return setObject(r, object, f, arr.get(), id);
        }
        case Kind::Object:
            if (id != kEventId) {
                Translatable* o = nullptr;
                if (m->readObjectField(n, JavaObject::kObjectId, &o))
                    return fieldFailed(r, id, n, false, 2), 0;
                std::unique_ptr<JavaObject> jo(static_cast<JavaObject*>(o));
                jobject v = nullptr;
                // The opaque object's bytes go through the filtered reader. A refused class
                // returns its status and so ends the record.
                if (int rc = cToOpaqueJavaObject(env, jo.get(), &v)) return rc;
                LocalRef hold(env, v);
                return setObject(r, object, f, v, id);
            }
            // Falls to the nested-object code at the end; readAt also accepts an opaque object, so
            // either form can be read there.
            break;
        case Kind::List:
            if (f.exactArrayList) {
                MessageBase::_BufferLocation* loc = m->findField(n);
                int eid = 0;
                // Three cases meet here: no such field, a null object, or damaged data. After the
                // recovery the field is looked up afresh, and -19 from the index call identifies
                // the null object. The others end with 28.
                if (!loc || m->readContainerHeader(loc, &eid)) {
                    // A list that was null crosses as a null object.
                    m->recover();
                    MessageBase::_BufferLocation* again = m->findField(n);
                    int nid = 0;
                    if (again && m->indexObjectForRead(again, &nid) == -19)
                        return setObject(r, object, f, nullptr, id);
                    // Released before the logging and the return; the destructor then finds
                    // nothing to leave.
                    lock.release();
                    fieldFailed(r, id, n, false, 2);
                    return kIoError;
                }
                LocalRef list(env, env->NewObject(_ArrayListClass, _arrayListInit));
                if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
                if (depth + 1 > kMaxNesting) {
                    r.tooDeep = true;
                    return kMarshallError;
                }
                while (m->hasNext(loc)) {
                    // The element may be a record, whose fields take this lock themselves, so it
                    // is given up for the nested read and taken again before the loop goes on.
                    lock.release();
                    jobject e = nullptr;
                    int rc = readAt(r, loc, &e, depth + 2);
                    lock.take();
                    LocalRef hold(env, e);
                    // A list is complete or it fails: a broken element ends the record, since
                    // skipping it would shift the ones behind it.
                    if (rc) {
                        log(_debug_java, 2, 0, 0,
                            "Java: decode of array element failed. object id = %d, field = %d, "
                            "stream error = %d",
                            id, n, m->getError());
                        lock.release();
                        return rc;
                    }
                    // A null element is added as null, so the list keeps its length.
                    env->CallBooleanMethod(list.get(), _arrayListAdd, e);
                    if (int rc2 = VEL_TEST_EXCEPTION(env)) return rc2;
                }
                // The end mark has to be there after the last element; without it the field is not
                // accepted, even though elements were read.
                if (m->readContainerTrailer(loc) != 0) {
                    lock.release();
                    fieldFailed(r, id, n, false, 2);
                    return kIoError;
                }
                return setObject(r, object, f, list.get(), id);
            }
            break;
        default:
            break;
    }
    // Any other type: a whole nested object.
    MessageBase::_BufferLocation* loc = m->findField(n);
    if (!loc) return fieldFailed(r, id, n, false, 2), 0;
    // Given up around the nested read, as for list elements.
    lock.release();
    jobject v = nullptr;
    int rc = readAt(r, loc, &v, depth + 1);
    lock.take();
    LocalRef hold(env, v);
    if (rc) {
        // A failure from the depth limit goes up at once. Others are logged and dropped below: a
        // nested object with an unregistered id leaves this field at its default, while the same
        // id at the outermost level returns 17.
        if (r.tooDeep) return kMarshallError;
        log(_debug_java, 2, 0, 0,
            "Java: decode of java object failed. object id = %d, field = %d, stream error = %d", id,
            n, m->getError());
        m->recover();
        return 0;
    }
    return setObject(r, object, f, v, id);
}

// Field 1's bytes of the indexed object (ids 101 and 2431) as a Java object.
int readSerializedField(Reader& r, jobject* out) {
    size_t len = 0;
    char* b = nullptr;
    // Both ways out release the index that readAt made for this object, as readAt leaves that to
    // this function.
    if (r.m->readBytesField(1, len, b)) {
        r.m->freeIndexObject();
        r.m->recover();
        return kMarshallError;
    }
    std::unique_ptr<char, void (*)(char*)> hold(b, MessageBase::freeBytes);
    // Released before Java is called. The bytes are in a buffer of their own, held above, and stay
    // valid.
    r.m->freeIndexObject();
    return readSerializedValue(r.env, b, len, out);
}

int readAt(Reader& r, MessageBase::_BufferLocation* at, jobject* out, int depth) {
    JNIEnv* env = r.env;
    MessageBase* m = r.m;
    *out = nullptr;
    int id = 0;
    // On success an index is open, and each path from here on must end it with freeIndexObject.
    // For -19, a null object, and for errors there is none to free.
    int rc = m->indexObjectForRead(at, &id);
    if (rc == -19) {
        log(_debug_java, 2, 0, 0, "Java: complexToJava: returning object null");
        return 0;
    }
    if (rc != 0) {
        m->recover();
        return kMarshallError;
    }
    // Tested after the null case, so a null just beyond the limit is accepted, as the writer does.
    if (depth > kMaxNesting) {
        m->freeIndexObject();
        log(0, "Java: marshall error: objects nested deeper than %d", kMaxNesting);
        r.tooDeep = true;
        return kMarshallError;
    }
    if (id == Attributes::kObjectId) {
        ObjectXlator fn = MessageBase::findXlatorFn(id);
        Translatable* o = nullptr;
        // Without a translator the result is -1 and takes the same path as a failed translation.
        int xr = fn ? fn(m, &o, 2) : -1;
        m->freeIndexObject();
        if (xr != 0) {
            m->recover();
            return kMarshallError;
        }
        std::unique_ptr<Attributes> a(static_cast<Attributes*>(o));
        *out = _makeAttributes(env, a.get());
        log(_debug_java, 2, 0, 0, "Java: complexToJava: attributes");
        // For an attribute set the outcome must be a Java map; null here means that the conversion
        // failed.
        return *out ? 0 : kMarshallError;
    }
    if (id == kSerializedId) {
        log(_debug_java, 2, 0, 0, "Java: complexToC: serialized java object");
        return readSerializedField(r, out);
    }
    // An opaque Java object on its own, as a value holds one: its object.
    if (id == JavaObject::kObjectId) return readSerializedField(r, out);
    log(_debug_java, 1, 0, 0, "Java: complexToJava: searching decode list for %d", id);
    jclass cls = findDecodeClass(id);
    if (!cls) {
        m->freeIndexObject();
        log(_debug_java, 4, 0, 0, "Java: Warning: no registered java object id: %d", id);
        return kNoMapping;
    }
    int status = 0;
    const ClassInfo* c = classInfo(env, cls, &status);
    if (!c) {
        m->freeIndexObject();
        return status;
    }
    // The object is created empty and then filled field by field, so a constructor without
    // arguments is needed.
    if (!c->ctor) {
        m->freeIndexObject();
        log(0, "Java: Error: no default constructor for class: %s", c->name.c_str());
        log(0, "Java:     it cannot be serialized/deserialized");
        return kNoConstructor;
    }
    jobject object = env->NewObject(cls, c->ctor);
    if (int erc = VEL_TEST_EXCEPTION(env)) {
        m->freeIndexObject();
        return erc;
    }
    log(_debug_java, 2, 0, 0, "Java: complexToJava: decoder decoding object %d", id);
    for (const FieldInfo& f : c->fields) {
        log(_debug_java, 2, 0, 0, "Java: complexToJava: decode field %d", f.number);
        // A fresh lock per field: it is held for one field at a time and given up between them.
        FieldLock lock;
        log(_debug_java, 2, 0, 0, "Java: complexToJava: decode field type name %s",
            f.typeName.c_str());
        int frc = readField(r, object, id, f, lock, depth);
        // A Java exception left by a step that returned 0 is turned into a status here, so it does
        // not stay pending for the next field.
        if (frc == 0) frc = VEL_TEST_EXCEPTION(env);
        if (frc != 0) {
            lock.release();
            m->freeIndexObject();
            // A partly filled object is not handed out; `*out` remains null.
            env->DeleteLocalRef(object);
            return frc;
        }
    }
    m->freeIndexObject();
    *out = object;
    return 0;
}

}  // namespace

int _complexToCObject(JNIEnv* env, jobject object, Any** out, const char* className) {
    *out = nullptr;
    // Writes the object into a message of its own, switches that to reading and takes the encoded
    // bytes out again. The resulting value keeps these bytes and is decoded only when
    // _complexToJavaObject asks for the object.
    log(_debug_java, 2, 0, 0, "Java: _complexToCObject: called, object = %p, class = %s",
        static_cast<void*>(object), className ? className : "(null)");
    Message m(0);
    int id = 0;
    if (int rc = __complexToCObject(id, &m, env, object)) return rc;
    m.switchToRead();
    char* bytes = nullptr;
    size_t len = 0;
    int rc = m.readOpaqueObjectField(-1, &id, &bytes, &len);
    // A null object came back: success, with no value.
    if (rc == -19) return 0;
    // The tag and the 32-bit id lead the encoded object; a value's tag is 16-bit.
    if (rc == 0 && bytes && len >= 5) {
        auto* u = reinterpret_cast<unsigned char*>(bytes);
        // The id is stored high byte first behind the one-byte tag. The bytes 0, 0, 9, 98 give 9 *
        // 256 + 98 = 2402.
        uint32_t wireId = (uint32_t(u[1]) << 24) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 8) |
                          uint32_t(u[4]);
        // Accepts 1 to 65534. Zero and larger ids would not fit the tag of a value and end in the
        // error below.
        if (wireId > 0 && wireId < 0xFFFF) {
            auto* a = new Any();
            // The buffer is passed to the value and not freed on this path; the failure path below
            // frees it.
            a->setEncoded(static_cast<int>(wireId), bytes, len);
            *out = a;
            return 0;
        }
    }
    MessageBase::freeOpaqueObjectBuffer(bytes);
    log(0, "Java: Error: marshall error: mesg: %d, processing object: %s", m.getError(),
        className ? className : "(null)");
    return kMarshallError;
}

int __complexToCObject(int& objectId, Message* message, JNIEnv* env, jobject object) {
    objectId = 0;
    if (!message) return kMarshallError;
    // Zero means that no write is running on this thread. Only the outermost call clears the flag,
    // as an inner one would erase a failure the outer one still has to see.
    bool outermost = writeNesting == 0;
    if (outermost) writeTooDeep = false;
    // Continues one level below the write in progress, or at 1 for a fresh one.
    int rc = writeValue(objectId, message, env, object, writeNesting + 1);
    // A conversion inside (an attribute set's value) may have swallowed the
    // failure as a null value; the whole value is refused instead.
    if (outermost && rc == 0 && writeTooDeep) rc = kMarshallError;
    if (outermost) writeTooDeep = false;
    return rc;
}

int _complexToJavaObject(JNIEnv* env, jobject* out, const Any* value) {
    *out = nullptr;
    if (!value) return 0;
    // Encoded bytes are read directly. A value holding a native object takes the longer way below:
    // it is written into a message and read back, so one reader serves both.
    if (value->isEncoded()) {
        Message m(value->getEncodedBytes(), value->getEncodedLength());
        return __complexToJavaObject(nullptr, &m, env, out);
    }
    Translatable* object = nullptr;
    // A value that holds no object, such as a number, is not convertible here; a held null object
    // gives null with success.
    if (!value->getObject(&object)) return kMarshallError;
    if (!object) return 0;
    int id = object->getObjectID();
    // Asked before writing, so an object without a translator is reported as 17 and not as a
    // marshalling error.
    if (!MessageBase::findXlatorFn(id)) {
        log(_debug_java, 4, 0, 0, "Java: Warning: no translator for object id: %d", id);
        return kNoMapping;
    }
    Message m(0);
    m.writeObject(id, object);
    if (m.getError() != 0) return kMarshallError;
    m.switchToRead();
    return __complexToJavaObject(nullptr, &m, env, out);
}

int __complexToJavaObject(MessageBase::_BufferLocation* at, Message* message, JNIEnv* env,
                          jobject* out) {
    *out = nullptr;
    if (!message) return kMarshallError;
    Reader r{env, message};
    int rc = readAt(r, at, out, 1);
    // Even if a failed step was passed over on the way, a value cut off by the depth limit is not
    // returned as a complete one.
    if (rc == 0 && r.tooDeep) {
        if (*out) env->DeleteLocalRef(*out);
        *out = nullptr;
        return kMarshallError;
    }
    return rc;
}
int opaqueJavaObjectToC(JNIEnv* env, jobject object, JavaObject** out) {
    *out = nullptr;
    // Null becomes an object without bytes, so `*out` is set whenever the result is 0 on this
    // path.
    if (!object) {
        *out = new JavaObject(nullptr, 0);
        return 0;
    }
    const StreamIds* d = streams(env);
    if (!d) return kMarshallError;
    int status = 0;
    jbyteArray bytes = serialize(env, d, object, &status);
    // The status of the exception goes to the caller; 18 stands in when serialization gave nothing
    // without one.
    if (!bytes) return status ? status : kMarshallError;
    jsize n = env->GetArrayLength(bytes);
    jbyte* p = env->GetByteArrayElements(bytes, nullptr);
    if (!p) {
        env->DeleteLocalRef(bytes);
        // Logs and clears the exception; the status returned is 18 whatever it was.
        VEL_TEST_EXCEPTION(env);
        return kMarshallError;
    }
    *out = new JavaObject(p, static_cast<size_t>(n));
    // Released after the JavaObject has been built from the bytes. JNI_ABORT skips copying them
    // back, as they were not changed.
    env->ReleaseByteArrayElements(bytes, p, JNI_ABORT);
    env->DeleteLocalRef(bytes);
    return VEL_TEST_EXCEPTION(env);
}

int cToOpaqueJavaObject(JNIEnv* env, const JavaObject* value, jobject* out) {
    *out = nullptr;
    // Length 0 is how opaqueJavaObjectToC represents null, so it gives a null object without
    // starting the reader.
    if (!value || value->getLength() == 0) return 0;
    return readSerializedValue(env, value->getBytes(), value->getLength(), out);
}
