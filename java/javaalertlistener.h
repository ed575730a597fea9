#pragma once

// The native alert listener that stands for one Java AlertListener.
//
// The directory calls alert listeners on its directory-provider thread, which
// must never wait for Java. So each callback only copies what it was given
// into a job and queues it on the one process-wide AlertThreadPool, whose
// single worker calls the Java listeners, one job at a time, in the order
// the callbacks came, across every listener. A slow Java listener therefore
// delays all the others.
//
// The worker is attached to the virtual machine on its first job and never
// returns to it: each job runs inside a local frame of its own, and a Java
// exception a listener throws is logged and cleared before the next job.
//
// Ownership: an alert handed to alertUpdated belongs to its job, then to the
// Java alert object made for it (whose close releases it); a job that never
// reaches Java frees it. alertDestroyed copies the id, since the caller's
// text is valid only during the call. Listeners are never freed once
// registered; they hold a global reference to their Java listener.

#include <jni.h>

#include "dir/alertlistener.h"
#include "runtime/thr.h"

class Alert;

class JavaAlertListener final : public AlertListener {
  public:
    // Any Java thread: takes a global reference to `listener` (not null) and
    // makes the pool on the first call of the process.
    JavaAlertListener(JNIEnv* env, jobject listener);
    // Only for a listener that was never registered (the registration
    // failed): drops the global reference with `env`.
    void discard(JNIEnv* env);

    // Any thread; each queues its job and returns at once.
    void alertUpdated(Alert* alert) override;
    void alertDestroyed(const char* alertId) override;
    void onAlertListenerConnected() override;
    void onAlertListenerDisconnected() override;
    void onStartSync() override;
    void onEndSync() override;

    jobject javaListener() const { return _listener; }

  private:
    ~JavaAlertListener() = default;
    jobject _listener;  // global reference
};

class AlertThreadPool final : public ThreadPool {
  public:
    AlertThreadPool() : ThreadPool(1) {}
    // On the worker: one job, then the pool deletes it.
    void run(DeferredOp* job) override;

  private:
    ~AlertThreadPool() = default;

    // Worker thread only.
    JNIEnv* _env = nullptr;
    // On the Java listener interface, in callback order.
    jmethodID _alertUpdated = nullptr;
    jmethodID _alertDestroyed = nullptr;
    jmethodID _onConnected = nullptr;
    jmethodID _onDisconnected = nullptr;
    jmethodID _onStartSync = nullptr;
    jmethodID _onEndSync = nullptr;
    jmethodID _alertInit = nullptr;  // alert/Alert(long, boolean)
    bool _lookedUp = false;
};

// The one pool, made by the first JavaAlertListener (once, whatever the
// threads); null before that.
extern AlertThreadPool* _alertThreadPool;

// A new local reference to a Java monitor Alert over `alert` (which it then
// owns), or null with the exception pending. The module does not call it.
jobject makeJavaAlert(JNIEnv* env, Alert* alert);
