#pragma once

// What the Java helper thread delivers, and the native listeners that feed it.
//
// The posting side (exec-dir thread, directory notify threads, the host's
// threads) copies what Java needs into an operation and posts it to one of
// the helper thread's targets; it never calls Java and never waits. Each
// delivery runs on the helper thread inside a local frame of its own (the
// thread never returns to the virtual machine, so nothing may pile up) and
// clears whatever its Java listener throws.
//
// Two listeners call Java on their caller's thread instead: JavaAuthListener
// (the progress of a login started from Java, on that Java thread) and
// JavaDisconnectListener (a lost provider connection, on the host's thread).

#include <jni.h>

#include "dir/authlistener.h"
#include "dir/directoryspi.h"
#include "dir/futureresult.h"
#include "dir/listenerentry.h"
#include "runtime/thr.h"

class Acl;
class Attributes;
class DirNameEntry;
class VelEvent;

class VelEventOpTarget : public AsyncOpTarget {
  public:
    int64_t execute(DeferredOp* op) override;
};
class FutureResultOpTarget : public AsyncOpTarget {
  public:
    int64_t execute(DeferredOp* op) override;
};
class LostConnectionOpTarget : public AsyncOpTarget {
  public:
    int64_t execute(DeferredOp* op) override;
};
class ConnectedOpTarget : public AsyncOpTarget {
  public:
    int64_t execute(DeferredOp* op) override;
};
class ObjectEventOpTarget : public AsyncOpTarget {
  public:
    int64_t execute(DeferredOp* op) override;
};

extern VelEventOpTarget* _velEventOt;
extern FutureResultOpTarget* _ot;
extern LostConnectionOpTarget* _lostConnectionOpTarget;
extern ConnectedOpTarget* _connectedOpTarget;
extern ObjectEventOpTarget* _objectEventOpTarget;

// Posts a host event to `listener` (a global reference that stays the
// caller's); the operation takes `event`. 0, or -1 when there is no helper
// thread (the event is then freed).
int queueEventToJavaWorker(jobject listener, VelEvent* event);

// The listener of every execute started from Java: a completion takes a
// reference lock on the result and is posted to the helper thread, which
// calls the bound Java future's fireListener.
class FutureResultListenerWrapper : public FutureResultListener {
  public:
    void onComplete(FutureResult* result) override;
    void onUpdate(FutureResult*, ExecuteUpdate*) override {}
    // Only posts to the helper thread.
    bool handsOn() const override { return true; }
};
extern FutureResultListenerWrapper _frw;

// The native listener for one Java DirectoryListener. Changes are copied and
// posted; the callbacks take no lock.
class ListenerProxy final : public DirectoryListener {
  public:
    // Takes `globalRef`. The proxy and each operation it posted hold a count
    // on it; the last to end releases it (through the helper thread), so
    // posted changes still run after the proxy is gone.
    explicit ListenerProxy(jobject globalRef);
    ~ListenerProxy();
    ListenerProxy(const ListenerProxy&) = delete;
    ListenerProxy& operator=(const ListenerProxy&) = delete;

    void onObjectAdded(const DirNameEntry* entry, const Attributes* attributes,
                       const Acl* acl) override;
    void onObjectDeleted(const DirNameEntry* entry, const Attributes* attributes) override;
    void onObjectModified(const DirNameEntry* entry, const Attributes* attributes,
                          const Acl* acl) override;
    void onLostConnection() override;
    void onConnected() override;

    struct SharedRef;
    SharedRef* _shared;
    jobject _listener;  // global reference, _shared's
    ListenerProxy* _next = nullptr;
};
// Newest first, under listenerProxyLock().
extern ListenerProxy* _proxyList;

// Progress of a login started by VantrelImpl.authenticate, told on that
// thread with its environment. A Java exception the listener raises is left
// pending for the native; the next update clears it first.
class JavaAuthListener : public AuthListener {
  public:
    JavaAuthListener(JNIEnv* env, jobject listener) : _env(env), _listener(listener) {}
    void authUpdate(const char* text, bool isError, bool isFinal) override;

    JNIEnv* _env;
    jobject _listener;  // the caller's reference; may be null
};

// A Java SPIDisconnectListener, told on the thread that fires the event with
// the lost connection's socket number. Lives to the end of the process.
class JavaDisconnectListener : public DisconnectListener {
  public:
    explicit JavaDisconnectListener(jobject globalRef) : _listener(globalRef) {}
    void onDisconnect(Connection* connection) override;

    jobject _listener;  // global reference
};
