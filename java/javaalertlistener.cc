/*
 * Carries alert callbacks from native threads to Java listeners. A callback wraps its arguments in
 * an AlertJob and posts it. AlertThreadPool::run later takes the job on the worker, picks the Java
 * method by the job's kind, builds the Java argument if there is one and calls the listener. The
 * pool is made by the first JavaAlertListener constructor, so a listener must exist before
 * anything is posted. makeJavaAlert stands apart from this path and works directly on its caller's
 * thread.
 */
#include "java/javaalertlistener.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "java/classcache.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "object/alert.h"
#include "runtime/log.h"

AlertThreadPool* _alertThreadPool = nullptr;

namespace {

enum Kind {
    kUpdated = 1,
    kDestroyed,
    kConnected,
    kDisconnected,
    kStartSync,
    kEndSync,
};

// One callback on its way to Java.
struct AlertJob : DeferredOp {
    // Copies the handle without taking another reference, so a listener must not be discarded
    // while a job of its own is still queued.
    AlertJob(int k, jobject l) : kind(k), listener(l) {}
    ~AlertJob() override {
        // Still here: the alert never reached a Java object.
        delete alert;
        // The text comes from strdup, hence free. Both free and delete accept null, so kinds that
        // carry no data need no test.
        free(alertId);
    }
    // A copied job would release the alert and the id twice.
    AlertJob(const AlertJob&) = delete;
    AlertJob& operator=(const AlertJob&) = delete;

    int kind;
    jobject listener;  // the listener's global reference, not owned
    Alert* alert = nullptr;
    char* alertId = nullptr;
};

// Room for the few references one job makes.
constexpr jint kFrameSize = 16;

std::once_flag poolOnce;

// Needs no null test, because the listener whose callback posts has already made the pool in its
// constructor.
void post(AlertJob* job) {
    _alertThreadPool->queue(job);
}

}  // namespace

JavaAlertListener::JavaAlertListener(JNIEnv* env, jobject listener)
    : _listener(env->NewGlobalRef(listener)) {
    // Listeners made on several Java threads at once share one pool.
    std::call_once(poolOnce, [] { _alertThreadPool = new AlertThreadPool(); });
}

// The private destructor leaves the global reference alone, so it is dropped here first. The
// object is gone when this returns.
void JavaAlertListener::discard(JNIEnv* env) {
    if (_listener) env->DeleteGlobalRef(_listener);
    delete this;
}

void JavaAlertListener::alertUpdated(Alert* alert) {
    auto* job = new AlertJob(kUpdated, _listener);
    job->alert = alert;
    // The worker may run the job and the pool delete it at once, so the job must not be touched
    // after this call.
    post(job);
}

void JavaAlertListener::alertDestroyed(const char* alertId) {
    auto* job = new AlertJob(kDestroyed, _listener);
    // The caller's text is gone once it returns.
    job->alertId = alertId ? strdup(alertId) : nullptr;
    post(job);
}

void JavaAlertListener::onAlertListenerConnected() {
    post(new AlertJob(kConnected, _listener));
}

void JavaAlertListener::onAlertListenerDisconnected() {
    post(new AlertJob(kDisconnected, _listener));
}

void JavaAlertListener::onStartSync() {
    post(new AlertJob(kStartSync, _listener));
}

void JavaAlertListener::onEndSync() {
    post(new AlertJob(kEndSync, _listener));
}

void AlertThreadPool::run(DeferredOp* op) {
    auto* job = static_cast<AlertJob*>(op);
    // A JNIEnv belongs to one thread. The pool has a single worker, so the environment and the
    // method ids can stay in plain fields without a lock.
    if (!_lookedUp) {
        _env = velJniAttach();
        if (_env && _AlertListenerClass && _AlertClass) {
            JNIEnv* e = _env;
            jclass l = _AlertListenerClass;
            // Each lookup on its own: a missing one leaves its id null (its
            // callbacks are skipped) and no exception pending for the next.
            auto method = [e](jclass c, const char* name, const char* sig) {
                jmethodID m = e->GetMethodID(c, name, sig);
                VEL_TEST_EXCEPTION(e);
                return m;
            };
            _alertUpdated = method(l, "alertUpdated", "(Lcom/quen/vantrel/alert/Alert;)V");
            _alertDestroyed = method(l, "alertDestroyed", "(Ljava/lang/String;)V");
            _onConnected = method(l, "onAlertListenerConnected", "()V");
            _onDisconnected = method(l, "onAlertListenerDisconnected", "()V");
            _onStartSync = method(l, "onStartSync", "()V");
            _onEndSync = method(l, "onEndSync", "()V");
            _alertInit = method(_AlertClass, "<init>", "(JZ)V");
        }
        _lookedUp = true;
    }
    JNIEnv* env = _env;
    // Returning early leaves the alert in the job, whose destructor then frees it.
    if (!env || !job->listener) return;
    // On failure no frame was pushed, so this path clears the exception and returns without a pop.
    if (env->PushLocalFrame(kFrameSize) != 0) {
        VEL_TEST_EXCEPTION(env);
        return;
    }
    switch (job->kind) {
        case kUpdated:
            if (_alertUpdated && _alertInit && job->alert) {
                jobject a = env->NewObject(
                    _AlertClass, _alertInit,
                    static_cast<jlong>(reinterpret_cast<intptr_t>(job->alert)), JNI_FALSE);
                if (a) {
                    // The Java alert owns it now; its close releases it.
                    job->alert = nullptr;
                    // The job has already let go of the alert, so a listener that throws cannot
                    // cause a second release.
                    env->CallVoidMethod(job->listener, _alertUpdated, a);
                }
            }
            break;
        case kDestroyed:
            if (_alertDestroyed) {
                jstring id = newJString(env, job->alertId);
                // Tests for an exception and not for a null string: Java must not be called with
                // one pending, while a null id with nothing pending is still delivered.
                if (!env->ExceptionCheck()) env->CallVoidMethod(job->listener, _alertDestroyed, id);
            }
            break;
        case kConnected:
            if (_onConnected) env->CallVoidMethod(job->listener, _onConnected);
            break;
        case kDisconnected:
            if (_onDisconnected) env->CallVoidMethod(job->listener, _onDisconnected);
            break;
        case kStartSync:
            if (_onStartSync) env->CallVoidMethod(job->listener, _onStartSync);
            break;
        case kEndSync:
            if (_onEndSync) env->CallVoidMethod(job->listener, _onEndSync);
            break;
        default:
            break;
    }
    // The next job starts with nothing pending, whatever the listener threw.
    VEL_TEST_EXCEPTION(env);
    env->PopLocalFrame(nullptr);
}

// Without the cached class the result is null and no exception is raised here.
jobject makeJavaAlert(JNIEnv* env, Alert* alert) {
    if (!_monitorAlert) return nullptr;
    jmethodID init = env->GetMethodID(_monitorAlert, "<init>", "(J)V");
    if (!init) return nullptr;
    return env->NewObject(_monitorAlert, init,
                          static_cast<jlong>(reinterpret_cast<intptr_t>(alert)));
}
