#include "java/javaspi.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "coms/principal.h"
#include "dir/directoryobject.h"
#include "dir/futureresult.h"
#include "dir/searchhelper.h"
#include "java/classcache.h"
#include "java/hostentry.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/marshal.h"
#include "java/namecache.h"
#include "java/values.h"
#include "object/any.h"
#include "object/enumeration.h"
#include "runtime/log.h"
#include "runtime/thr.h"

namespace {

// The members the provider calls use, looked up once. Null members mean the
// product's classes lack one (logged); the calls then give 25.
struct SpiIds {
    bool ok = false;
    jmethodID resolve, search, execute, getAttributes, getAcl;
    jmethodID objectInit, getDomainId, getObjectId;
    // A DirectoryObject's two fields. Its constructor only stores its
    // arguments, so a shadow is allocated and its fields set (no call into
    // Java per provider call), once a probe showed a constructed object
    // holds its arguments in exactly those fields.
    jfieldID objectDomainField, objectIdField;
    bool objectByFields;
    jmethodID helperInit;
    jfieldID helperPtr;
    jmethodID enumInit, enumNativeClose;
    jmethodID classEnumInit;
    jmethodID getErrorCode, getUserMessageKey, getUserObjects, getMessage;
    jmethodID getClass, getClassLoader, currentThread, getContextLoader, setContextLoader;
    // The thread's loader field, read in place of getContextClassLoader (a
    // call into Java per provider call); null when the class lacks it.
    jfieldID contextLoaderField;
    jclass threadClass;          // global
    jclass baosClass, oosClass;  // global
    jmethodID baosInit, oosInit, writeObject, flush, toByteArray;
};

// Whether a DirectoryObject made by its constructor holds its arguments in
// the two fields; any failure (cleared) is a no.
bool objectFieldsHoldArguments(JNIEnv* env, const SpiIds& d) {
    LocalRef domain(env, env->NewStringUTF("probe-domain"));
    LocalRef id(env, env->NewStringUTF("probe-id"));
    LocalRef o(env, domain && id ? env->NewObject(_DirectoryObjectClass, d.objectInit,
                                                  domain.get(), id.get())
                                 : nullptr);
    if (!o) return env->ExceptionClear(), false;
    LocalRef f1(env, env->GetObjectField(o.get(), d.objectDomainField));
    LocalRef f2(env, env->GetObjectField(o.get(), d.objectIdField));
    return env->IsSameObject(f1.get(), domain.get()) && env->IsSameObject(f2.get(), id.get());
}

const SpiIds* ids(JNIEnv* env) {
    static const SpiIds* cached = [env] {
        auto* d = new SpiIds{};
        auto m = [env](jclass c, const char* n, const char* s) {
            return c ? env->GetMethodID(c, n, s) : nullptr;
        };
        auto global = [env](const char* name) {
            jclass local = env->FindClass(name);
            jclass g = local ? static_cast<jclass>(env->NewGlobalRef(local)) : nullptr;
            if (local) env->DeleteLocalRef(local);
            return g;
        };
        jclass spi = _DirectorySPIClass;
        d->resolve = m(spi, "resolve",
                       "(Lcom/quen/vantrel/Principal;Lcom/quen/vantrel/DirectoryObject;"
                       "Lcom/quen/vantrel/DirNameEntry;)Lcom/quen/vantrel/DirectoryObject;");
        d->search = m(spi, "search",
                      "(Lcom/quen/vantrel/Principal;Lcom/quen/vantrel/SearchHelper;"
                      "Lcom/quen/vantrel/DirectoryObject;Lcom/quen/vantrel/DirNameEntry;"
                      "Lcom/quen/vantrel/DirectoryEnumeration;)V");
        d->execute = m(spi, "execute",
                       "(Lcom/quen/vantrel/Principal;Lcom/quen/vantrel/DirectoryObject;"
                       "Ljava/lang/String;[Ljava/lang/Object;)Ljava/lang/Object;");
        d->getAttributes = m(spi, "getAttributes",
                             "(Lcom/quen/vantrel/Principal;Lcom/quen/vantrel/DirectoryObject;)"
                             "Lcom/quen/vantrel/Attributes;");
        d->getAcl = m(spi, "getAcl",
                      "(Lcom/quen/vantrel/Principal;Lcom/quen/vantrel/DirectoryObject;)"
                      "Lcom/quen/vantrel/Acl;");
        d->objectInit =
            m(_DirectoryObjectClass, "<init>", "(Ljava/lang/String;Ljava/lang/Object;)V");
        d->getDomainId = m(_DirectoryObjectClass, "getDomainId", "()Ljava/lang/String;");
        d->getObjectId = m(_DirectoryObjectClass, "getObjectId", "()Ljava/lang/Object;");
        if (d->objectInit && !env->ExceptionCheck()) {
            d->objectDomainField =
                env->GetFieldID(_DirectoryObjectClass, "domainId", "Ljava/lang/String;");
            if (!d->objectDomainField) env->ExceptionClear();
            d->objectIdField =
                env->GetFieldID(_DirectoryObjectClass, "objectId", "Ljava/lang/Object;");
            if (!d->objectIdField) env->ExceptionClear();
            d->objectByFields = d->objectDomainField && d->objectIdField &&
                                objectFieldsHoldArguments(env, *d);
        }
        d->helperInit = m(_SearchHelperClass, "<init>", "()V");
        d->helperPtr =
            _SearchHelperClass ? env->GetFieldID(_SearchHelperClass, "nativePtr", "J") : nullptr;
        d->enumInit = m(_DirectoryEnumerationClass, "<init>", "(J)V");
        d->enumNativeClose = m(_DirectoryEnumerationClass, "nativeClose", "()V");
        d->classEnumInit = m(_ClassEnumerationClass, "<init>", "(J)V");
        d->getErrorCode = m(_DirectoryExceptionClass, "getErrorCode", "()I");
        d->getUserMessageKey =
            m(_DirectoryExceptionClass, "getUserMessageKey", "()Ljava/lang/String;");
        d->getUserObjects =
            m(_DirectoryExceptionClass, "getUserObjects", "()[Lcom/quen/vantrel/Attribute;");
        d->getMessage = m(_DirectoryExceptionClass, "getMessage", "()Ljava/lang/String;");
        d->getClass = m(_ObjectClass, "getClass", "()Ljava/lang/Class;");
        d->getClassLoader = m(_ClassClass, "getClassLoader", "()Ljava/lang/ClassLoader;");
        d->threadClass = global("java/lang/Thread");
        if (d->threadClass) {
            d->currentThread =
                env->GetStaticMethodID(d->threadClass, "currentThread", "()Ljava/lang/Thread;");
            d->getContextLoader =
                m(d->threadClass, "getContextClassLoader", "()Ljava/lang/ClassLoader;");
            d->setContextLoader =
                m(d->threadClass, "setContextClassLoader", "(Ljava/lang/ClassLoader;)V");
            d->contextLoaderField =
                env->GetFieldID(d->threadClass, "contextClassLoader", "Ljava/lang/ClassLoader;");
            if (!d->contextLoaderField) env->ExceptionClear();
        }
        d->baosClass = global("java/io/ByteArrayOutputStream");
        d->oosClass = global("java/io/ObjectOutputStream");
        d->baosInit = m(d->baosClass, "<init>", "()V");
        d->toByteArray = m(d->baosClass, "toByteArray", "()[B");
        d->oosInit = m(d->oosClass, "<init>", "(Ljava/io/OutputStream;)V");
        d->writeObject = m(d->oosClass, "writeObject", "(Ljava/lang/Object;)V");
        d->flush = m(d->oosClass, "flush", "()V");
        d->ok = !env->ExceptionCheck() && d->resolve && d->search && d->execute &&
                d->getAttributes && d->getAcl && d->objectInit && d->getDomainId &&
                d->getObjectId && d->helperInit && d->helperPtr && d->enumInit &&
                d->enumNativeClose && d->classEnumInit && d->getErrorCode && d->getUserMessageKey &&
                d->getUserObjects && d->getMessage && d->getClass && d->getClassLoader &&
                d->currentThread && d->getContextLoader && d->setContextLoader && d->baosInit &&
                d->toByteArray && d->oosInit && d->writeObject && d->flush;
        if (!d->ok) {
            env->ExceptionClear();
            log(0, "Java: a member of the Java provider classes is missing; Java providers fail");
        }
        return d;
    }();
    return cached->ok ? cached : nullptr;
}

jobject directoryObjectShadow(JNIEnv* env, DirectoryObject* object, bool inFrame);

// Copies into the malloc'd text the result owns.
char* dupText(const char* text) {
    return text ? strdup(text) : nullptr;
}

void freeUserObjects(Any** objects) {
    if (!objects) return;
    for (Any** p = objects; *p; ++p) delete *p;
    free(objects);
}

// Sets an error outcome unless the result has one (or any outcome) already,
// then completes it. `bytes` is a serialized throwable or null; `text` and
// `key` are copied; `userObjects` (null-terminated) is taken either way.
void completeWithError(FutureResult* result, int code, const char* text, const char* key,
                       Any** userObjects, const jbyte* bytes, size_t length) {
    result->_waitBlock.lock();
    bool first = !result->_isError && !result->_complete;
    if (first) {
        result->_errorCode = code;
        result->_isError = true;
        if (text) {
            free(result->_errorText);
            result->_errorText = dupText(text);
        }
        if (key) {
            free(result->_userMessageKey);
            result->_userMessageKey = dupText(key);
        }
        if (userObjects) {
            freeUserObjects(result->_userObjects);
            result->_userObjects = userObjects;
            userObjects = nullptr;
        }
        if (bytes && length > 0) {
            free(result->_exceptionData);
            result->_exceptionData = static_cast<char*>(malloc(length));
            if (result->_exceptionData) {
                memcpy(result->_exceptionData, bytes, length);
                result->_exceptionLength = length;
            } else {
                result->_exceptionLength = 0;
            }
        }
    }
    result->_waitBlock.unlock();
    freeUserObjects(userObjects);
    if (first) result->makeComplete();
}

// The serialized form of `t` (a non-empty array), or null when it cannot be
// serialized (cleared).
jbyteArray serialize(JNIEnv* env, const SpiIds* d, jthrowable t) {
    LocalRef bos(env, env->NewObject(d->baosClass, d->baosInit));
    if (!bos) return env->ExceptionClear(), nullptr;
    LocalRef oos(env, env->NewObject(d->oosClass, d->oosInit, bos.get()));
    if (!oos) return env->ExceptionClear(), nullptr;
    env->CallVoidMethod(oos.get(), d->writeObject, t);
    if (!env->ExceptionCheck()) env->CallVoidMethod(oos.get(), d->flush);
    if (env->ExceptionCheck()) {
        // A throwable holding something that cannot be serialized: the
        // caller gets an UnexpectedJavaException instead.
        testAndLogException(env, "JavaFederatedSPI: the exception cannot be serialized");
        return nullptr;
    }
    auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(bos.get(), d->toByteArray));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return nullptr;
    }
    return bytes;
}

// The provider's class loader as the calling thread's context class loader
// for one provider call. A thread that entered from Java gets its own loader
// back afterwards, so a Java caller of a synchronous search keeps the loader
// it had; a native thread (the exec-dir thread) keeps the provider's, as
// fixThread leaves it. Nothing is set when the thread has it already.
// The Java thread of the calling thread, as a local reference the caller
// releases (null with an exception pending when it cannot be had). A daemon
// thread stays attached for the life of the process, and so does the thread
// that created the virtual machine: their Java thread never changes, so it
// is asked once and kept as a global reference for that life (the
// attachment keeps the thread object alive in any case). Any other thread
// asks each time: a host thread may be detached and attached again as
// another Java thread.
// `*local` is true when the result is a local reference (the caller
// releases it), false when it is the kept global one.
jobject currentJavaThread(JNIEnv* env, const SpiIds* d, bool* local) {
    thread_local JNIEnv* cachedEnv = nullptr;
    thread_local jobject cached = nullptr;  // global
    *local = false;
    if (cached && cachedEnv == env) return cached;
    jobject t = env->CallStaticObjectMethod(d->threadClass, d->currentThread);
    if (t && !env->ExceptionCheck() && !cached &&
        (env == _initialEnv || DaemonThread::getCurrentThread())) {
        cached = env->NewGlobalRef(t);
        cachedEnv = cached ? env : nullptr;
    }
    *local = t != nullptr;
    return t;
}

class ContextLoader {
  public:
    // `ownRefs` false: the references it makes stay in the caller's local
    // frame, which the caller pops.
    ContextLoader(JNIEnv* env, const SpiIds* d, const JavaFederatedSPI* spi, bool ownRefs = true)
        : _env(env), _d(d), _ownRefs(ownRefs) {
        _thread = currentJavaThread(env, d, &_threadIsLocal);
        if (_thread && !env->ExceptionCheck())
            _previous = d->contextLoaderField
                            ? env->GetObjectField(_thread, d->contextLoaderField)
                            : env->CallObjectMethod(_thread, d->getContextLoader);
        if (!_thread || env->ExceptionCheck()) {
            testAndLogException(env, "JavaFederatedSPI: fixThread");
            return;
        }
        jobject wanted = spi->providerLoader(env);
        if (!env->IsSameObject(_previous, wanted)) {
            env->CallVoidMethod(_thread, d->setContextLoader, wanted);
            if (env->ExceptionCheck())
                testAndLogException(env, "JavaFederatedSPI: fixThread");
            else
                _restore = DaemonThread::getCurrentThread() == nullptr;
        }
        spi->releaseLoader(env, wanted);
    }
    ~ContextLoader() {
        if (_restore) {
            jthrowable pending = _env->ExceptionOccurred();
            if (pending) _env->ExceptionClear();
            _env->CallVoidMethod(_thread, _d->setContextLoader, _previous);
            _env->ExceptionClear();
            if (pending) {
                _env->Throw(pending);
                _env->DeleteLocalRef(pending);
            }
        }
        if (!_ownRefs) return;
        if (_previous) _env->DeleteLocalRef(_previous);
        if (_thread && _threadIsLocal) _env->DeleteLocalRef(_thread);
    }
    ContextLoader(const ContextLoader&) = delete;
    ContextLoader& operator=(const ContextLoader&) = delete;

  private:
    JNIEnv* _env;
    const SpiIds* _d;
    bool _ownRefs;
    jobject _thread = nullptr;
    bool _threadIsLocal = false;
    jobject _previous = nullptr;
    bool _restore = false;
};

}  // namespace

JavaFederatedSPI::~JavaFederatedSPI() {
    // The provider object itself stays referenced: the directory may still
    // hand it to Java. Only the cached loader reference is this object's.
    if (_loader) vel_DeleteObjectRef(_loader);
}

jobject JavaFederatedSPI::providerLoader(JNIEnv* env) const {
    if (_hasLoader) return _loader;
    const SpiIds* d = ids(env);
    if (!d) return nullptr;
    LocalRef cls(env, env->CallObjectMethod(_provider, d->getClass));
    jobject loader = cls && !env->ExceptionCheck()
                         ? env->CallObjectMethod(cls.get(), d->getClassLoader)
                         : nullptr;
    if (env->ExceptionCheck()) testAndLogException(env, "JavaFederatedSPI: fixThread");
    return loader;
}

void JavaFederatedSPI::releaseLoader(JNIEnv* env, jobject loader) const {
    if (!_hasLoader && loader) env->DeleteLocalRef(loader);
}

void JavaFederatedSPI::fixThread(JNIEnv* env) {
    const SpiIds* d = ids(env);
    if (!d) return;
    jobject loader = providerLoader(env);
    LocalRef thread(env, env->CallStaticObjectMethod(d->threadClass, d->currentThread));
    if (thread && !env->ExceptionCheck())
        env->CallVoidMethod(thread.get(), d->setContextLoader, loader);
    if (env->ExceptionCheck()) testAndLogException(env, "JavaFederatedSPI: fixThread");
    releaseLoader(env, loader);
}

int JavaFederatedSPI::resolve(const Endpoint*, const Principal* principal, DirectoryObject* parent,
                              DirNameEntry* component, DirectoryObject*& result) {
    JNIEnv* env = velJniAttach();
    const SpiIds* d = env ? ids(env) : nullptr;
    if (!d) return 25;
    ContextLoader scope(env, d, this);
    CallPrincipal jp(env, principal);
    LocalRef jo(env, makeDirectoryObject(env, parent));
    LocalRef je(env, _makeDirNameEntry(env, component));
    LocalRef found(
        env, env->ExceptionCheck()
                 ? nullptr
                 : env->CallObjectMethod(_provider, d->resolve, jp.get(), jo.get(), je.get()));
    if (!found || env->ExceptionCheck()) {
        // Also when it threw: the exception goes with the next attach, or now.
        testAndLogException(env, "Exception in SPI: resolve");
        return 15;
    }
    LocalRef domain(env, env->CallObjectMethod(found.get(), d->getDomainId));
    LocalRef id(
        env, env->ExceptionCheck() ? nullptr : env->CallObjectMethod(found.get(), d->getObjectId));
    int status = testException(env, "Exception in SPI: resolve");
    if (status != 0) return status;
    Any* nativeId = nullptr;
    if (id) {
        status = toCObject(env, id.get(), &nativeId);
        if (status != 0) {
            delete nativeId;
            testAndLogException(env, "Exception in SPI: resolve");
            return status;
        }
    }
    JStringUtf8 domainText(env, domain.as<jstring>());
    result = new DirectoryObject(domainText.c_str(), nativeId);
    delete nativeId;
    return testException(env, "Exception in SPI: resolve");
}

int JavaFederatedSPI::search(const Endpoint*, const Principal* principal, SearchHelper* helper,
                             DirectoryObject* object, DirNameEntry* component, const char*,
                             DirectoryEnumeration* enumeration) {
    if (!principal || !helper || !object || !component || !enumeration) return 24;
    JNIEnv* env = velJniAttach();
    const SpiIds* d = env ? ids(env) : nullptr;
    if (!d) return 25;
    ContextLoader scope(env, d, this);
    CallPrincipal jp(env, principal);
    LocalRef jh(env, makeSearchHelperShadow(env, helper));
    LocalRef jo(env, makeDirectoryObject(env, object));
    LocalRef je(env, _makeDirNameEntry(env, component));
    LocalRef jr(env, makeDirectoryEnumeration(env, enumeration));
    // Entries the provider appends are filtered by this search's helper.
    void* previousFilter = enumeration->getFilter();
    enumeration->setFilter(helper);
    if (!env->ExceptionCheck() && jh && jr)
        env->CallVoidMethod(_provider, d->search, jp.get(), jh.get(), jo.get(), je.get(), jr.get());
    int status = testException(env, "Exception in SPI: search");
    if (status == 0 && (!jh || !jr)) status = 25;
    enumeration->setFilter(previousFilter);
    // The helper and the enumeration live on only as long as this search: a
    // provider that kept their Java objects finds them empty.
    if (jh) env->SetLongField(jh.get(), d->helperPtr, 0);
    if (jr) env->CallVoidMethod(jr.get(), d->enumNativeClose);
    env->ExceptionClear();
    return status;
}

int JavaFederatedSPI::execute(const Principal* principal, DirectoryObject* object,
                              const char* operation, Any** arguments, FutureResult* result) {
    if (!result) return 24;
    JNIEnv* env = velJniAttach();
    const SpiIds* d = env ? ids(env) : nullptr;
    if (!d) return 25;
    jsize n = 0;
    for (Any** a = arguments; a && *a; ++a) ++n;
    // The call's local references live in one frame: popping it costs two
    // calls, where deleting each reference costs one per reference. The
    // shadows and the answer make at most 16 beyond the arguments.
    if (env->PushLocalFrame(16 + n) != 0) {
        testAndLogException(env, "Exception in SPI: execute");
        return 25;
    }
    int status = executeInFrame(env, d, principal, object, operation, arguments, n, result);
    env->PopLocalFrame(nullptr);
    return status;
}

int JavaFederatedSPI::executeInFrame(JNIEnv* env, const void* ids, const Principal* principal,
                                     DirectoryObject* object, const char* operation,
                                     Any** arguments, int n, FutureResult* result) {
    const auto* d = static_cast<const SpiIds*>(ids);
    ContextLoader scope(env, d, this, false);
    jobject answer = nullptr;
    {
        CallPrincipal jp(env, principal, true);
        jobject jo = directoryObjectShadow(env, object, true);
        jobject jop = newJName(env, operation);
        auto args = static_cast<jobjectArray>(env->NewObjectArray(n, _ObjectClass, nullptr));
        if (!args) {
            testAndLogException(env, "Exception in SPI: execute");
            return 25;
        }
        takeDecodeRefusal();
        for (jsize i = 0; i < n; ++i) {
            jobject value = nullptr;
            int status = toJavaObject(env, &value, arguments[i]);
            if (status != 0) {
                testAndLogException(env, "Exception in SPI: execute");
                // The caller learns why its argument was refused.
                std::string why = takeDecodeRefusal();
                if (!why.empty())
                    completeWithError(result, status, why.c_str(), nullptr, nullptr, nullptr, 0);
                return status;
            }
            if (value) env->SetObjectArrayElement(args, i, value);
        }
        if (!env->ExceptionCheck())
            answer = env->CallObjectMethod(_provider, d->execute, jp.get(), jo, jop, args);
    }
    jthrowable thrown = env->ExceptionOccurred();
    if (!thrown) {
        Any* value = nullptr;
        int status = toCObject(env, answer, &value);
        if (status != 0) {
            delete value;
            testAndLogException(env, "Exception in SPI: execute");
            completeWithError(result, status, nullptr, nullptr, nullptr, nullptr, 0);
            return status;
        }
        result->_waitBlock.lock();
        bool open = !result->_complete;
        if (open) {
            delete result->_result;
            result->_result = value;
            value = nullptr;
        }
        result->_waitBlock.unlock();
        delete value;
        if (open) result->makeComplete();
        return 0;
    }
    if (_spi_debug) log(0, "JavaFederatedSPI: exception during execute");
    env->ExceptionClear();
    LocalRef t(env, thrown);
    if (!_DirectoryExceptionClass || !env->IsInstanceOf(thrown, _DirectoryExceptionClass)) {
        LocalRef bytes(env, serialize(env, d, thrown));
        jsize length = bytes ? env->GetArrayLength(bytes.as<jbyteArray>()) : 0;
        jbyte* data =
            length > 0 ? env->GetByteArrayElements(bytes.as<jbyteArray>(), nullptr) : nullptr;
        completeWithError(result, 25, nullptr, nullptr, nullptr, data, static_cast<size_t>(length));
        if (data) env->ReleaseByteArrayElements(bytes.as<jbyteArray>(), data, JNI_ABORT);
        env->ExceptionClear();
        return 25;
    }
    int code = env->CallIntMethod(thrown, d->getErrorCode);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        code = 25;
    }
    LocalRef key(env, env->CallObjectMethod(thrown, d->getUserMessageKey));
    env->ExceptionClear();
    LocalRef objects(env, env->CallObjectMethod(thrown, d->getUserObjects));
    env->ExceptionClear();
    LocalRef message(env, env->CallObjectMethod(thrown, d->getMessage));
    env->ExceptionClear();
    Any** userObjects = nullptr;
    if (objects) {
        jsize n = env->GetArrayLength(objects.as<jobjectArray>());
        userObjects = static_cast<Any**>(calloc(static_cast<size_t>(n) + 1, sizeof(Any*)));
        // An element that does not convert is left out, so the list stays
        // null-terminated after its last element.
        jsize k = 0;
        for (jsize i = 0; userObjects && i < n; ++i) {
            LocalRef element(env, env->GetObjectArrayElement(objects.as<jobjectArray>(), i));
            Any* value = element ? unmakeObjectFromAny(env, element.get()) : nullptr;
            env->ExceptionClear();
            if (value) userObjects[k++] = value;
        }
    }
    JStringUtf8 keyText(env, key.as<jstring>());
    JStringUtf8 messageText(env, message.as<jstring>());
    completeWithError(result, code, messageText.c_str(), keyText.c_str(), userObjects, nullptr, 0);
    return code;
}

int JavaFederatedSPI::getAttributes(const Principal* principal, DirectoryObject* object,
                                    Attributes*& result) {
    result = nullptr;
    JNIEnv* env = velJniAttach();
    const SpiIds* d = env ? ids(env) : nullptr;
    if (!d) return 25;
    ContextLoader scope(env, d, this);
    CallPrincipal jp(env, principal);
    LocalRef jo(env, makeDirectoryObject(env, object));
    if (!jp.get() || !jo) {
        env->ExceptionClear();
        return 24;
    }
    LocalRef answer(env, env->CallObjectMethod(_provider, d->getAttributes, jp.get(), jo.get()));
    int status = testException(env, "Exception in SPI: getAttributes");
    if (status == 0) {
        result = unmakeAttributes(env, answer.get());
        status = testException(env, "Exception in SPI: getAttributes");
    }
    return status;
}

int JavaFederatedSPI::getAcl(const Principal* principal, DirectoryObject* object, Acl*& result) {
    result = nullptr;
    JNIEnv* env = velJniAttach();
    const SpiIds* d = env ? ids(env) : nullptr;
    if (!d) return 25;
    ContextLoader scope(env, d, this);
    CallPrincipal jp(env, principal);
    LocalRef jo(env, makeDirectoryObject(env, object));
    if (!jp.get() || !jo) {
        env->ExceptionClear();
        return 24;
    }
    LocalRef answer(env, env->CallObjectMethod(_provider, d->getAcl, jp.get(), jo.get()));
    int status = testException(env, "Exception in SPI: getAcl");
    if (status == 0) {
        result = unmakeAcl(env, answer.get());
        status = testException(env, "Exception in SPI: getAcl");
    }
    return status;
}

namespace {

// The object shadow; with `inFrame` the id and domain strings are left to
// the caller's local frame instead of being deleted here.
jobject directoryObjectShadow(JNIEnv* env, DirectoryObject* object, bool inFrame) {
    const SpiIds* d = object ? ids(env) : nullptr;
    if (!d) return nullptr;
    jobject id = nullptr;
    const Any* oid = object->id;
    if (oid && !oid->isEncoded() && oid->getType() == Any::kString) {
        // An object's id names it, as a domain id names its domain.
        id = newJName(env, oid->getString());
    } else if (oid) {
        int status = toJavaObject(env, &id, oid);
        if (status != 0) {
            log(_debug_java, 4, 0, 0, "Java: the object id does not convert (%d)", status);
            if (id) env->DeleteLocalRef(id);
            return nullptr;
        }
    }
    jstring domain = newJName(env, object->name);
    if (object->name && !domain) {
        if (id && !inFrame) env->DeleteLocalRef(id);
        return nullptr;  // out of memory, pending
    }
    jobject shadow;
    if (d->objectByFields) {
        shadow = env->AllocObject(_DirectoryObjectClass);
        if (shadow) {
            if (domain) env->SetObjectField(shadow, d->objectDomainField, domain);
            if (id) env->SetObjectField(shadow, d->objectIdField, id);
        }
    } else {
        shadow = env->NewObject(_DirectoryObjectClass, d->objectInit, domain, id);
    }
    if (!inFrame) {
        if (id) env->DeleteLocalRef(id);
        if (domain) env->DeleteLocalRef(domain);
    }
    return shadow;
}

}  // namespace

jobject makeDirectoryObject(JNIEnv* env, DirectoryObject* object) {
    return directoryObjectShadow(env, object, false);
}

jobject makeSearchHelperShadow(JNIEnv* env, SearchHelper* helper) {
    const SpiIds* d = ids(env);
    if (!d) return nullptr;
    jobject shadow = env->NewObject(_SearchHelperClass, d->helperInit);
    if (shadow)
        env->SetLongField(shadow, d->helperPtr,
                          static_cast<jlong>(reinterpret_cast<intptr_t>(helper)));
    return shadow;
}

jobject makeDirectoryEnumeration(JNIEnv* env, DirectoryEnumeration* e) {
    const SpiIds* d = e ? ids(env) : nullptr;
    if (!d) return nullptr;
    return env->NewObject(_DirectoryEnumerationClass, d->enumInit,
                          static_cast<jlong>(reinterpret_cast<intptr_t>(e)));
}

jobject makeClassEnumeration(JNIEnv* env, ClassEnumeration* e) {
    const SpiIds* d = e ? ids(env) : nullptr;
    if (!d) return nullptr;
    return env->NewObject(_ClassEnumerationClass, d->classEnumInit,
                          static_cast<jlong>(reinterpret_cast<intptr_t>(e)));
}

DirectorySPI* newJavaFederatedSPI(JNIEnv* env, jobject provider) {
    if (!env || !provider) return nullptr;
    jobject global = env->NewGlobalRef(provider);
    if (!global) return nullptr;
    auto* spi = new JavaFederatedSPI(global);
    // The provider's class, and so its loader, never changes: looked up once.
    jobject loader = spi->providerLoader(env);
    if (!env->ExceptionCheck()) {
        spi->_loader = loader ? env->NewGlobalRef(loader) : nullptr;
        spi->_hasLoader = !loader || spi->_loader;
    }
    if (loader) env->DeleteLocalRef(loader);
    return spi;
}
