#include "java/agentservices.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "coms/domain.h"
#include "coms/velevent.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/endpoint.h"
#include "java/deliveries.h"
#include "java/hostentry.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/values.h"
#include "object/any.h"
#include "object/ci.h"
#include "runtime/log.h"

void (*ciUpdateDispatcher)(CiUpdate* update) = nullptr;
jobject dh = nullptr;
JNIEnv* dhe = nullptr;

namespace {

// The sizes the domain operations fill within.
constexpr size_t kResultText = 2048;
constexpr size_t kErrorText = 1024;

// Throws a DomainOperationException carrying `text`.
void throwDomainFailure(JNIEnv* env, const char* text) {
    LocalRef cls(env, env->FindClass("com/quen/vantrel/agent/DomainOperationException"));
    jmethodID init = cls ? env->GetMethodID(cls.as<jclass>(), "<init>", "(Ljava/lang/String;)V")
                         : nullptr;
    if (!init) return;  // the lookup's own exception is pending
    LocalRef message(env, newJString(env, text));
    LocalRef e(env, env->NewObject(cls.as<jclass>(), init, message.get()));
    if (e) env->Throw(e.as<jthrowable>());
}

// The native object of id `id` a Java object converts to (the caller owns
// it), or null.
Translatable* toNative(JNIEnv* env, jobject object, int id) {
    Any* value = nullptr;
    int rc = toCObject(env, object, &value);
    std::unique_ptr<Any> hold(value);
    Translatable* t = nullptr;
    if (rc != 0 || !value || value->getType() != id || !value->takeObject(&t)) return nullptr;
    return t;
}

// Calls mapper.<name>(id) for a record of object id `objectId`, on the
// calling thread with its own environment; the converted record or null.
Translatable* askMapper(jobject mapper, const char* name, const char* sig, const char* id,
                        int objectId) {
    JNIEnv* env = velJniAttach();
    if (!env) return nullptr;
    if (env->PushLocalFrame(16) != 0) {
        env->ExceptionClear();
        return nullptr;
    }
    Translatable* out = nullptr;
    jclass cls = env->FindClass("com/quen/vantrel/AssetMapper");
    jmethodID m = cls ? env->GetMethodID(cls, name, sig) : nullptr;
    if (m) {
        jobject r = env->CallObjectMethod(mapper, m, newJString(env, id));
        if (testException(env, "AssetMapper threw unexpected exception") == 0 && r)
            out = toNative(env, r, objectId);
    }
    testAndLogException(env, "Unexpected exception asking the AssetMapper");
    env->PopLocalFrame(nullptr);
    return out;
}

// ---- DomainHelper

// The four texts go to the operation as they are; it takes a null one as
// absent (a null host or port cannot connect).
jstring JNICALL domainAdd(JNIEnv* env, jclass, jstring ja, jstring jb, jstring jc, jstring jd) {
    velSetEnv(env);
    JStringUtf8 a(env, ja), b(env, jb), c(env, jc), d(env, jd);
    Vantrel* host = Vantrel::instance();
    char result[kResultText] = {};
    char error[kErrorText] = {};
    int rc = Domain::add(host->agentCert, host->agentKey, a.c_str(), b.c_str(), c.c_str(),
                         d.c_str(), result, sizeof result, error, sizeof error);
    // The login's texts and the answer (a certificate and its key) leave
    // native memory once Java has them.
    c.wipe();
    d.wipe();
    jstring r = nullptr;
    if (rc == 0) {
        r = newSecretJString(env, result, strnlen(result, sizeof result));
    } else {
        throwDomainFailure(env, error);
    }
    explicit_bzero(result, sizeof result);
    return r;
}

void JNICALL domainRemove(JNIEnv* env, jclass, jstring ja, jstring jb, jstring jc, jstring jd) {
    velSetEnv(env);
    JStringUtf8 a(env, ja), b(env, jb), c(env, jc), d(env, jd);
    Vantrel* host = Vantrel::instance();
    char error[kErrorText] = {};
    int rc = Domain::remove(host->agentCert, host->agentKey, a.c_str(), b.c_str(), c.c_str(),
                            d.c_str(), error, sizeof error);
    c.wipe();
    d.wipe();
    if (rc != 0) throwDomainFailure(env, error);
}

void JNICALL registerIdentifyHelper(JNIEnv* env, jclass, jobject helper) {
    if (!helper) return;
    // An earlier helper's reference is kept: the identify hook may be using
    // it on another thread.
    __atomic_store_n(&_identifyHelper, env->NewGlobalRef(helper), __ATOMIC_RELEASE);
}

jstring JNICALL updateCert(JNIEnv* env, jclass, jstring jfirst, jstring jsecond) {
    if (!jfirst) return nullptr;
    JStringUtf8 first(env, jfirst), second(env, jsecond);
    // "__<asset id>": forget that asset's key on file; no server is asked.
    if (first.str().compare(0, 2, "__") == 0) {
        Directory::resetMasqProvider(first.c_str() + 2);
        return nullptr;
    }
    char* text = Domain::upgradeCert(first.c_str(), second.c_str());
    if (!text) return nullptr;
    jstring r = newSecretJString(env, text, strlen(text));
    explicit_bzero(text, strlen(text));
    free(text);
    return r;
}

// ---- AssetMonitoringHelper

void JNICALL startAssetMonitor(JNIEnv* env, jclass, jstring jname) {
    velSetEnv(env);
    if (!jname) return;
    JStringUtf8 name(env, jname);
    Vantrel::startAssetMonitor(name.c_str());
}

void JNICALL stopAssetMonitor(JNIEnv* env, jclass, jstring jname) {
    velSetEnv(env);
    if (!jname) return;
    JStringUtf8 name(env, jname);
    Vantrel::stopAssetMonitor(name.c_str());
}

// ---- VelEventHelper

void JNICALL addVelEventListener(JNIEnv* env, jclass, jobject listener) {
    velSetEnv(env);
    if (!listener) return;
    Vantrel::addVelEventListener(new VelEventListenerWrapper(env->NewGlobalRef(listener)));
}

void JNICALL broadcastEvent(JNIEnv* env, jclass, jobject jevent) {
    velSetEnv(env);
    Any* value = nullptr;
    if (jevent && toCObject(env, jevent, &value) != 0) {
        delete value;
        log(0, "ERROR: unable to convert java VelEvent to C VelEvent (1)");
        return;
    }
    std::unique_ptr<Any> hold(value);
    Translatable* t = nullptr;
    if (!value || value->getType() != VelEvent::kObjectId || !value->takeObject(&t) || !t) {
        log(0, "ERROR: unable to convert java VelEvent to C VelEvent (2)");
        return;
    }
    // The host frees the event once its listeners have had it.
    Vantrel::fireEventListeners<VelEvent>(static_cast<VelEvent*>(t));
}

// ---- AssetMapperHelper

void JNICALL setAssetMapper(JNIEnv* env, jclass, jobject mapper) {
    velSetEnv(env);
    if (!mapper) return;
    // The mapper replaced stays: the directory's threads may be inside it.
    // Published whole: the directory's threads read it without a lock.
    __atomic_store_n(&assetMapper, new AssetMapperImpl(env->NewGlobalRef(mapper)),
                     __ATOMIC_RELEASE);
    __atomic_store_n(&_assetMapper, env->NewGlobalRef(mapper), __ATOMIC_RELEASE);
}

// ---- LogHelper

void JNICALL addLog(JNIEnv* env, jclass, jstring jtext) {
    if (!jtext) return;
    JStringUtf8 text(env, jtext);
    Vantrel::addTaskLog(text.c_str());
}

// ---- CiUpdateHelper

void JNICALL addCiUpdateListener(JNIEnv* env, jclass, jobject listener) {
    if (!listener) return;
    // Published last, so the host never dispatches without a listener. An
    // earlier listener's reference is kept: a dispatch may be using it.
    __atomic_store_n(&dh, env->NewGlobalRef(listener), __ATOMIC_RELEASE);
    dhe = env;
    __atomic_store_n(&ciUpdateDispatcher, &ciDispatch, __ATOMIC_RELEASE);
}

template <class F>
void* fn(F* f) {
    return reinterpret_cast<void*>(f);
}

JNINativeMethod row(const char* name, const char* sig, void* f) {
    return {const_cast<char*>(name), const_cast<char*>(sig), f};
}

}  // namespace

void VelEventListenerWrapper::handleEvent(const VelEvent* event) {
    if (!event) return;
    // The helper thread takes the copy; the host keeps its event.
    queueEventToJavaWorker(_listener, new VelEvent(*event));
}

Asset* AssetMapperImpl::getAsset(const char* id) {
    return static_cast<Asset*>(askMapper(_mapper, "getAsset",
                                         "(Ljava/lang/String;)Lcom/quen/vantrel/AssetData;", id,
                                         Asset::kObjectId));
}

Endpoint* AssetMapperImpl::getEndpoint(const char* id) {
    return static_cast<Endpoint*>(askMapper(_mapper, "getEndpoint",
                                            "(Ljava/lang/String;)Lcom/quen/vantrel/EndpointData;",
                                            id, Endpoint::kObjectId));
}

bool AssetMapperImpl::isValidAgentByKey(const char* key) {
    JNIEnv* env = velJniAttach();
    if (!env) return false;
    if (env->PushLocalFrame(8) != 0) {
        env->ExceptionClear();
        return false;
    }
    bool valid = false;
    jclass cls = env->FindClass("com/quen/vantrel/AssetMapper");
    jmethodID m = cls ? env->GetMethodID(cls, "isValidAgentByKey", "(Ljava/lang/String;)Z") : nullptr;
    if (m) {
        jboolean r = env->CallBooleanMethod(_mapper, m, newJString(env, key));
        // A key check that threw is a refusal.
        valid = testException(env, "AssetMapper threw unexpected exception on (isValidAgentByKey)") ==
                    0 &&
                r == JNI_TRUE;
    }
    testAndLogException(env, "Unexpected exception asking the AssetMapper");
    env->PopLocalFrame(nullptr);
    return valid;
}

void ciDispatch(CiUpdate* update) {
    if (!update) return;
    // The value holds the update and deletes it on every path.
    Any held(Any::Held{}, update);
    jobject listener = __atomic_load_n(&dh, __ATOMIC_ACQUIRE);
    JNIEnv* env = listener ? velJniAttach() : nullptr;
    if (!env) return;
    if (env->PushLocalFrame(16) != 0) {
        env->ExceptionClear();
        return;
    }
    jobject jupdate = nullptr;
    if (toJavaObject(env, &jupdate, &held) != 0 || !jupdate) {
        log(0, "ERROR: unable to convert 'c' event to java in ci dispatch");
    } else {
        jclass cls = env->FindClass("com/quen/vantrel/agent/CiUpdateListener");
        jmethodID m = cls ? env->GetMethodID(cls, "handleEvent", "(Lcom/quen/vantrel/ci/CiUpdate;)V")
                          : nullptr;
        if (m) env->CallVoidMethod(listener, m, jupdate);
        testAndLogException(env, "CiUpdateListener threw unexpected exception on (handleEvent)");
    }
    testAndLogException(env, "Unexpected exception in ci dispatch");
    env->PopLocalFrame(nullptr);
}

std::vector<JNINativeMethod> domainHelperRows() {
    return {
        row("add",
            "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/"
            "String;",
            fn(domainAdd)),
        row("remove",
            "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
            fn(domainRemove)),
        row("registerIdentifyHelper", "(Lcom/quen/vantrel/agent/IdentifyHelper;)V",
            fn(registerIdentifyHelper)),
        row("updateCert", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
            fn(updateCert)),
    };
}

std::vector<JNINativeMethod> assetMonitoringHelperRows() {
    return {
        row("startAssetMonitor", "(Ljava/lang/String;)V", fn(startAssetMonitor)),
        row("stopAssetMonitor", "(Ljava/lang/String;)V", fn(stopAssetMonitor)),
    };
}

std::vector<JNINativeMethod> velEventHelperRows() {
    return {
        row("addVelEventListener", "(Lcom/quen/vantrel/agent/VelEventListener;)V",
            fn(addVelEventListener)),
        row("broadcastEvent", "(Lcom/quen/vantrel/VelEvent;)V", fn(broadcastEvent)),
    };
}

std::vector<JNINativeMethod> assetMapperHelperRows() {
    return {
        row("setAssetMapper", "(Lcom/quen/vantrel/AssetMapper;)V", fn(setAssetMapper)),
    };
}

std::vector<JNINativeMethod> logHelperRows() {
    return {
        row("addLog", "(Ljava/lang/String;)V", fn(addLog)),
    };
}

std::vector<JNINativeMethod> ciUpdateHelperRows() {
    return {
        row("addCiUpdateListener", "(Lcom/quen/vantrel/agent/CiUpdateListener;)V",
            fn(addCiUpdateListener)),
    };
}
