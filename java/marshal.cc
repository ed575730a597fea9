#include "java/marshal.h"

#include <mutex>

#include "coms/message.h"
#include "java/classcache.h"
#include "java/jnienv.h"
#include "object/any.h"
#include "object/javaobject.h"
#include "runtime/log.h"

namespace {

constexpr int kNoMapping = 17;
constexpr int kMarshallError = 18;

// Serialization members, looked up on first use from the JDK's classes and
// the product's reader (on the class path).
struct StreamIds {
    bool ok = false;
    jclass baos, oos, bais, sois, invalidClass, notFound, ioError;
    jmethodID baosInit, baosBytes, oosInit, oosWrite, oosFlush, baisInit, soisInitValues, soisRead;
};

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
    return !env->ExceptionCheck();
}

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
DecodeRecord* recordsHead = nullptr;
jobjectArray recordsArray = nullptr;

jobjectArray recordClasses(JNIEnv* env) {
    std::lock_guard<std::mutex> g(recordsLock);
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
    auto ga = static_cast<jobjectArray>(env->NewGlobalRef(a));
    env->DeleteLocalRef(a);
    if (recordsArray) env->DeleteGlobalRef(recordsArray);
    recordsArray = ga;
    recordsHead = head;
    return recordsArray;
}

// The status of a failed read of serialized bytes: a class the filter
// refused or the reader cannot find is one without a mapping (17), a stream that does not read is a
// marshalling error (18), anything else the exception's own status. The
// exception is logged and cleared.
int readFailure(JNIEnv* env, const StreamIds* d) {
    jthrowable t = env->ExceptionOccurred();
    if (!t) return 0;
    int status = 0;
    if (env->IsInstanceOf(t, d->invalidClass) || env->IsInstanceOf(t, d->notFound)) {
        status = kNoMapping;
    } else if (env->IsInstanceOf(t, d->ioError)) {
        status = kMarshallError;
    }
    env->DeleteLocalRef(t);
    int rc = VEL_TEST_EXCEPTION(env);
    if (status) log(_debug_java, 3, 0, 0, "Java: serialized value refused, status %d", status);
    return status ? status : rc;
}

// The Java serialization of `object` as a new byte array; null with the
// exception's status in *status.
jbyteArray serialize(JNIEnv* env, const StreamIds* d, jobject object, int* status) {
    *status = 0;
    LocalRef baos(env, env->NewObject(d->baos, d->baosInit));
    if ((*status = VEL_TEST_EXCEPTION(env)) != 0) return nullptr;
    LocalRef oos(env, env->NewObject(d->oos, d->oosInit, baos.get()));
    if ((*status = VEL_TEST_EXCEPTION(env)) != 0) return nullptr;
    env->CallVoidMethod(oos.get(), d->oosWrite, object);
    if ((*status = VEL_TEST_EXCEPTION(env)) != 0) return nullptr;
    env->CallVoidMethod(oos.get(), d->oosFlush);
    if ((*status = VEL_TEST_EXCEPTION(env)) != 0) return nullptr;
    auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(baos.get(), d->baosBytes));
    if ((*status = VEL_TEST_EXCEPTION(env)) != 0) return nullptr;
    return bytes;
}

}  // namespace

// Reads serialized bytes through the values filter into a new Java object.
int readSerializedValue(JNIEnv* env, const char* bytes, size_t length, jobject* out) {
    *out = nullptr;
    if (!bytes || length == 0) return 0;
    const StreamIds* d = streams(env);
    if (!d) return kMarshallError;
    if (length > 0x7fffffff) return kMarshallError;
    LocalRef array(env, env->NewByteArray(static_cast<jsize>(length)));
    if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
    env->SetByteArrayRegion(array.as<jbyteArray>(), 0, static_cast<jsize>(length),
                            reinterpret_cast<const jbyte*>(bytes));
    LocalRef bais(env, env->NewObject(d->bais, d->baisInit, array.get()));
    if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
    jobjectArray records = recordClasses(env);
    if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
    LocalRef in(env, env->NewObject(d->sois, d->soisInitValues, bais.get(), records));
    if (env->ExceptionCheck()) return readFailure(env, d);
    jobject r = env->CallObjectMethod(in.get(), d->soisRead);
    if (env->ExceptionCheck()) {
        if (r) env->DeleteLocalRef(r);
        return readFailure(env, d);
    }
    *out = r;
    return 0;
}

int _complexToCObject(JNIEnv*, jobject, Any** out, const char*) {
    *out = nullptr;
    return kMarshallError;
}

int __complexToCObject(int& objectId, Message*, JNIEnv*, jobject) {
    objectId = 0;
    return kMarshallError;
}

int _complexToJavaObject(JNIEnv*, jobject* out, const Any*) {
    *out = nullptr;
    return kMarshallError;
}

int __complexToJavaObject(MessageBase::_BufferLocation*, Message*, JNIEnv*, jobject* out) {
    *out = nullptr;
    return kMarshallError;
}

int opaqueJavaObjectToC(JNIEnv* env, jobject object, JavaObject** out) {
    *out = nullptr;
    if (!object) {
        *out = new JavaObject(nullptr, 0);
        return 0;
    }
    const StreamIds* d = streams(env);
    if (!d) return kMarshallError;
    int status = 0;
    jbyteArray bytes = serialize(env, d, object, &status);
    if (!bytes) return status ? status : kMarshallError;
    jsize n = env->GetArrayLength(bytes);
    jbyte* p = env->GetByteArrayElements(bytes, nullptr);
    if (!p) {
        env->DeleteLocalRef(bytes);
        VEL_TEST_EXCEPTION(env);
        return kMarshallError;
    }
    *out = new JavaObject(p, static_cast<size_t>(n));
    env->ReleaseByteArrayElements(bytes, p, JNI_ABORT);
    env->DeleteLocalRef(bytes);
    return VEL_TEST_EXCEPTION(env);
}

int cToOpaqueJavaObject(JNIEnv* env, const JavaObject* value, jobject* out) {
    *out = nullptr;
    if (!value || value->getLength() == 0) return 0;
    return readSerializedValue(env, value->getBytes(), value->getLength(), out);
}
