/*
 * Carries native events, finished results and directory changes to Java listeners. A poster puts
 * its data in a heap-allocated operation, and post() hands that to the global target for its kind,
 * or deletes it when the helper thread cannot take it. The target's execute casts the operation
 * back to its concrete type, opens a DeliveryFrame on _workerEnv, builds the Java arguments and
 * calls the listener. What an operation owns is freed by its destructor, so a dropped operation
 * cleans up like a delivered one. The two listeners at the end skip this path and call Java
 * directly on the thread that calls them.
 */
#include "java/deliveries.h"

#include <openssl/ssl.h>
#include <stdlib.h>

#include <atomic>

#include "coms/connection.h"
#include "coms/velevent.h"
#include "java/classcache.h"
#include "java/helperthread.h"
#include "java/hostentry.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/values.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "runtime/log.h"

VelEventOpTarget* _velEventOt = nullptr;
FutureResultOpTarget* _ot = nullptr;
LostConnectionOpTarget* _lostConnectionOpTarget = nullptr;
ConnectedOpTarget* _connectedOpTarget = nullptr;
ObjectEventOpTarget* _objectEventOpTarget = nullptr;
FutureResultListenerWrapper _frw;
ListenerProxy* _proxyList = nullptr;

namespace {

// One delivery's local frame: whatever the delivery makes is gone when it
// ends, and a pending exception never outlives it.
class DeliveryFrame {
  public:
    // PushLocalFrame gives 0 on success. On failure no frame exists and an OutOfMemoryError is
    // pending, so the error is cleared and _pushed stays false, which keeps the destructor from
    // popping a frame that belongs to someone else.
    explicit DeliveryFrame(JNIEnv* env) : _env(env), _pushed(env->PushLocalFrame(32) == 0) {
        if (!_pushed) env->ExceptionClear();
    }
    ~DeliveryFrame() {
        if (_env->ExceptionCheck()) _env->ExceptionClear();
        // Popping with nullptr frees every local reference made since the push and carries none
        // out. The execute methods can therefore return early without deleting their references
        // one by one.
        if (_pushed) _env->PopLocalFrame(nullptr);
    }
    DeliveryFrame(const DeliveryFrame&) = delete;
    DeliveryFrame& operator=(const DeliveryFrame&) = delete;
    bool ok() const { return _pushed; }

  private:
    JNIEnv* _env;
    bool _pushed;
};

struct VelEventOp : DeferredOp {
    VelEventOp(jobject l, VelEvent* e) : listener(l), event(e) {}
    // Frees the event when the operation is dropped or returns early. Once execute has moved the
    // event into an Any it nulls this pointer, and deleting null does nothing.
    ~VelEventOp() override { delete event; }
    jobject listener;
    VelEvent* event;
};

// Has no destructor of its own: the lock taken in onComplete is given back by hand, either at the
// end of the delivery or in onComplete when posting fails.
struct FutureResultOp : DeferredOp {
    explicit FutureResultOp(FutureResult* r) : result(r) {}
    FutureResult* result;
};

}  // namespace

// Counted holder of one global reference. The count starts at 1 for the proxy and each ListenerOp
// adds one: with two changes posted it is 3, deleting the proxy leaves 2, and the end of the
// second operation frees the reference and this object.
struct ListenerProxy::SharedRef {
    explicit SharedRef(jobject r) : ref(r) {}
    // Relaxed order is enough because the caller already holds a count, so the object cannot
    // vanish during the increment.
    void hold() { count.fetch_add(1, std::memory_order_relaxed); }
    void drop() {
        // fetch_sub returns the value before the subtraction, so 1 means this was the last holder.
        // The acquire-release order makes the other holders' work visible before the delete.
        if (count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        vel_DeleteObjectRef(ref);
        delete this;
    }
    jobject ref;
    std::atomic<int> count{1};
};

namespace {

// Holds a count on the proxy's listener reference, so that it still runs
// after its proxy is gone. Posting makes no JNI call.
struct ListenerOp : DeferredOp {
    explicit ListenerOp(ListenerProxy::SharedRef* s) : shared(s), listener(s->ref) { s->hold(); }
    ~ListenerOp() override { shared->drop(); }
    ListenerProxy::SharedRef* shared;
    jobject listener;
};

// Owns its copies, each of which may be null. The kind is 0 for added, 1 for modified and 2 for
// deleted. The base destructor runs after this one and drops the listener's count.
struct ObjectEventOp : ListenerOp {
    ObjectEventOp(ListenerProxy::SharedRef* l, DirNameEntry* e, Attributes* a, int* k, Acl* c)
        : ListenerOp(l), entry(e), attributes(a), kind(k), acl(c) {}
    ~ObjectEventOp() override {
        delete entry;
        delete attributes;
        delete kind;
        delete acl;
    }
    DirNameEntry* entry;
    Attributes* attributes;
    int* kind;
    Acl* acl;
};

// The DirectoryListener interface's methods, looked up on the helper thread
// on its first delivery.
struct ListenerMethods {
    jmethodID added = nullptr, deleted = nullptr, modified = nullptr, lost = nullptr,
              connected = nullptr;
    bool found = false;
};

// Keeps the method IDs in a static without a lock, which holds only while a single thread
// delivers. After a failed lookup found stays false, so the next delivery tries again.
const ListenerMethods& listenerMethods(JNIEnv* env) {
    static ListenerMethods m;
    if (m.found) return m;
    jclass c = env->FindClass("com/quen/vantrel/DirectoryListener");
    if (!c) {
        testAndLogException(env, "com/quen/vantrel/DirectoryListener not found");
        return m;
    }
    const char* withAcl =
        "(Lcom/quen/vantrel/DirNameEntry;Lcom/quen/vantrel/Attributes;Lcom/quen/vantrel/Acl;)V";
    m.added = env->GetMethodID(c, "onObjectAdded", withAcl);
    m.modified = env->GetMethodID(c, "onObjectModified", withAcl);
    m.deleted = env->GetMethodID(c, "onObjectDeleted",
                                 "(Lcom/quen/vantrel/DirNameEntry;Lcom/quen/vantrel/Attributes;)V");
    m.lost = env->GetMethodID(c, "onLostConnection", "()V");
    m.connected = env->GetMethodID(c, "onConnected", "()V");
    env->DeleteLocalRef(c);
    // Set only when all five IDs were found, so callers that test it never use a partial set.
    m.found = m.added && m.modified && m.deleted && m.lost && m.connected;
    if (!m.found) testAndLogException(env, "DirectoryListener lacks a method");
    return m;
}

// Posts `op` to `target` once the helper thread serves; else drops it.
int post(DeferredOp* op, AsyncOpTarget* target) {
    if (!javaHelperReady() || target == nullptr) {
        delete op;
        return -1;
    }
    return static_cast<int>(op->execute(target));
}

}  // namespace

int queueEventToJavaWorker(jobject listener, VelEvent* event) {
    // The text is taken before posting, since the helper thread may already have freed the event
    // by the time post returns. The listener is stored as it is, without a reference of its own,
    // so the caller must keep it alive until the delivery has run.
    if (_debug_java == 1 && event) {
        char* text = event->toString(nullptr);
        log(0, "QUEUE_EVENT: %s\n", text ? text : "");
        free(text);
    }
    return post(new VelEventOp(listener, event), _velEventOt);
}

int64_t VelEventOpTarget::execute(DeferredOp* dop) {
    auto* op = static_cast<VelEventOp*>(dop);
    JNIEnv* env = _workerEnv;
    DeliveryFrame frame(env);
    if (!frame.ok() || !op->event) return 0;
    if (_debug_java == 1) {
        char* text = op->event->toString(nullptr);
        log(0, "EVENT PROCESSED: %s", text ? text : "");
        free(text);
    }
    // The Any takes the event; the operation must not free it again.
    Any held(Any::Held{}, op->event);
    op->event = nullptr;
    jobject jevent = nullptr;
    if (toJavaObject(env, &jevent, &held) != 0) {
        log(0, "ERROR: unable to convert 'c' event to java");
        return 0;
    }
    // Caches only an ID found through the interface, which fits every class that implements it.
    // The ID from the fallback belongs to this listener's own class and might not fit the next
    // listener, so it is looked up on each delivery.
    static jmethodID handle = nullptr;
    jmethodID m = handle;
    if (!m) {
        const char* sig = "(Lcom/quen/vantrel/VelEvent;)V";
        jclass c = env->FindClass("com/quen/vantrel/agent/VelEventListener");
        if (c) {
            m = handle = env->GetMethodID(c, "handleEvent", sig);
        } else {
            // The agent's classes may live in a loader of their own.
            env->ExceptionClear();
            m = env->GetMethodID(env->GetObjectClass(op->listener), "handleEvent", sig);
        }
        if (!m) {
            testAndLogException(env, "VelEventListener.handleEvent not found");
            return 0;
        }
    }
    env->CallVoidMethod(op->listener, m, jevent);
    env->DeleteLocalRef(jevent);
    if (_debug_java == 1) log(0, "- EVENT PROCESSED");
    testAndLogException(env, "Unexpected exception delivering VelEvent to JAVA listeners");
    return 0;
}

void FutureResultListenerWrapper::onComplete(FutureResult* result) {
    // The lock must come before the post, as the helper thread may finish the delivery and remove
    // it before post returns. If nothing was posted, it is removed here instead.
    result->addLock();
    log(_debug_java, 2, 0, 0, "Java: %lld, FutureResult.onComplete()", result->_id);
    if (post(new FutureResultOp(result), _ot) != 0) result->removeLock();
}

int64_t FutureResultOpTarget::execute(DeferredOp* dop) {
    FutureResult* fr = static_cast<FutureResultOp*>(dop)->result;
    if (!fr) {
        log(_debug_java, 2, 0, 0, "Java: FutureResultOpTarget - NULL at this point");
        return 0;
    }
    log(_debug_java, 2, 0, 0, "Java: execute: %lld. helper thread delivers result", fr->_id);
    JNIEnv* env = _workerEnv;
    // Waits for DirectoryImpl.execute to bind the Java future.
    frBlock().enter();
    // Taking and nulling the reference under the lock makes this delivery its only owner. It is
    // null when the native execute failed to make a future; then no listener is called and only
    // the lock is given back.
    auto future = static_cast<jobject>(fr->_javaObject);
    fr->_javaObject = nullptr;
    frBlock().exit();
    if (future) {
        DeliveryFrame frame(env);
        if (frame.ok()) {
            env->CallVoidMethod(future, _fireListenerMethod);
            testException(env, "FutureResultListener threw unexpected exception on (onComplete)");
        }
        // Done outside the frame, so the global reference is released even when the frame could
        // not be pushed and the listener was not called.
        env->DeleteGlobalRef(future);
    }
    log(_debug_java, 2, 0, 0, "Java: out FR AsyncHandler");
    // Comes last because fr may not outlive its lock.
    fr->removeLock();
    return 0;
}

ListenerProxy::ListenerProxy(jobject globalRef)
    : _shared(new SharedRef(globalRef)), _listener(globalRef) {}

ListenerProxy::~ListenerProxy() {
    _shared->drop();
}

void ListenerProxy::onObjectAdded(const DirNameEntry* entry, const Attributes* attributes,
                                  const Acl* acl) {
    // The arguments belong to the caller, so they are copied before posting: entry and attributes
    // by copy constructor, the ACL rebuilt from its text. Null stays null.
    post(new ObjectEventOp(_shared, entry ? new DirNameEntry(*entry) : nullptr,
                           attributes ? new Attributes(*attributes) : nullptr, new int(0),
                           acl ? new Acl(acl->getText()) : nullptr),
         _objectEventOpTarget);
}

void ListenerProxy::onObjectModified(const DirNameEntry* entry, const Attributes* attributes,
                                     const Acl* acl) {
    post(new ObjectEventOp(_shared, entry ? new DirNameEntry(*entry) : nullptr,
                           attributes ? new Attributes(*attributes) : nullptr, new int(1),
                           acl ? new Acl(acl->getText()) : nullptr),
         _objectEventOpTarget);
}

void ListenerProxy::onObjectDeleted(const DirNameEntry* entry, const Attributes* attributes) {
    // Kind 2 carries no ACL, since Java's onObjectDeleted takes only the entry and the attributes.
    post(new ObjectEventOp(_shared, entry ? new DirNameEntry(*entry) : nullptr,
                           attributes ? new Attributes(*attributes) : nullptr, new int(2),
                           nullptr),
         _objectEventOpTarget);
}

void ListenerProxy::onLostConnection() {
    // There is no data to copy; the choice of target alone decides which Java method is called.
    post(new ListenerOp(_shared), _lostConnectionOpTarget);
}

void ListenerProxy::onConnected() {
    post(new ListenerOp(_shared), _connectedOpTarget);
}

int64_t ObjectEventOpTarget::execute(DeferredOp* dop) {
    auto* op = static_cast<ObjectEventOp*>(dop);
    JNIEnv* env = _workerEnv;
    DeliveryFrame frame(env);
    if (!frame.ok() || !op->listener) return 0;
    const ListenerMethods& m = listenerMethods(env);
    if (!m.found) return 0;
    jobject entry = _makeDirNameEntry(env, op->entry);
    // A value that fails to convert becomes a null argument, so the listener still hears of the
    // change.
    if (VEL_TEST_EXCEPTION(env) != 0) entry = nullptr;
    jobject attributes = _makeAttributes(env, op->attributes);
    if (VEL_TEST_EXCEPTION(env) != 0) attributes = nullptr;
    int kind = op->kind ? *op->kind : 0;
    if (kind == 1 || kind == 0) {
        jobject acl = makeAcl(env, op->acl);
        if (VEL_TEST_EXCEPTION(env) != 0) acl = nullptr;
        const char* name = kind == 1 ? "onObjectModified" : "onObjectAdded";
        log(_debug_java, 2, 0, 0, "Java: notify: dispatching %s", name);
        env->CallVoidMethod(op->listener, kind == 1 ? m.modified : m.added, entry, attributes, acl);
        testException(env, kind == 1
                               ? "DirectoryListener threw unexpected exception on (onObjectModified)"
                               : "DirectoryListener threw unexpected exception on (onObjectAdded)");
    } else {
        log(_debug_java, 2, 0, 0, "Java: notify: dispatching onObjectDeleted");
        env->CallVoidMethod(op->listener, m.deleted, entry, attributes);
        testException(env, "DirectoryListener threw unexpected exception on (onObjectDeleted)");
    }
    return 0;
}

int64_t LostConnectionOpTarget::execute(DeferredOp* dop) {
    // The cast is unchecked: only plain ListenerOp operations or types derived from it may be
    // posted to this target.
    auto* op = static_cast<ListenerOp*>(dop);
    JNIEnv* env = _workerEnv;
    DeliveryFrame frame(env);
    if (!frame.ok() || !op->listener) return 0;
    const ListenerMethods& m = listenerMethods(env);
    if (!m.found) return 0;
    env->CallVoidMethod(op->listener, m.lost);
    testException(env, "DirectoryListener threw unexpected exception on (onLostConnection)");
    return 0;
}

int64_t ConnectedOpTarget::execute(DeferredOp* dop) {
    auto* op = static_cast<ListenerOp*>(dop);
    JNIEnv* env = _workerEnv;
    DeliveryFrame frame(env);
    if (!frame.ok() || !op->listener) return 0;
    const ListenerMethods& m = listenerMethods(env);
    if (!m.found) return 0;
    env->CallVoidMethod(op->listener, m.connected);
    testException(env, "DirectoryListener threw unexpected exception on (onConnected)");
    return 0;
}

void JavaAuthListener::authUpdate(const char* text, bool isError, bool isFinal) {
    JNIEnv* env = _env;
    if (!env || !_listener) return;
    // Most JNI functions, FindClass among them, must not be called while an exception is pending.
    if (env->ExceptionCheck()) env->ExceptionClear();
    jclass c = env->FindClass("com/quen/vantrel/AuthUpdateListener");
    jmethodID m = c ? env->GetMethodID(c, "authUpdate", "(Ljava/lang/String;ZZ)V") : nullptr;
    if (!m) {
        if (c) env->DeleteLocalRef(c);
        VEL_TEST_EXCEPTION(env);
        return;
    }
    jstring s = newJString(env, text);
    env->CallVoidMethod(_listener, m, s, static_cast<jboolean>(isError),
                        static_cast<jboolean>(isFinal));
    // There is no DeliveryFrame here, and one login can report many times within a single native
    // call, so the references are deleted by hand. DeleteLocalRef is allowed with an exception
    // pending.
    if (s) env->DeleteLocalRef(s);
    env->DeleteLocalRef(c);
}

void JavaDisconnectListener::onDisconnect(Connection* connection) {
    if (!connection) return;
    JNIEnv* env = velJniAttach();
    if (!env) return;
    jclass c = env->FindClass("com/quen/vantrel/SPIDisconnectListener");
    jmethodID m = c ? env->GetMethodID(c, "onDisconnected", "(I)V") : nullptr;
    if (m) {
        // The connection's socket: the number the host knows it by.
        SSL* ssl = connection->ssl();
        // Java gets -1 both when there is no SSL object and when the SSL object has no descriptor.
        jint number = ssl ? SSL_get_fd(ssl) : -1;
        env->CallVoidMethod(_listener, m, number);
    }
    if (c) env->DeleteLocalRef(c);
    // The host's thread goes on in native code: nothing may stay pending.
    testException(env, "SPIDisconnectListener threw unexpected exception on (onDisconnected)");
}
