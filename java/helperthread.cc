/*
 * Runs the thread that carries out Java work queued by other native threads: releasing global
 * references and telling listeners that properties changed. The thread creates its operation
 * targets, attaches to the virtual machine, sets the ready flag and then stays in its reactor
 * loop. Posting functions test that flag before they touch a target, wrap the Java reference in an
 * operation and execute it against the target, whose own execute then runs on the helper thread.
 */
#include "java/helperthread.h"

#include <atomic>

#include "java/deliveries.h"
#include "java/jnienv.h"
#include "runtime/log.h"

JavaHelperThread* _helperThread = nullptr;
// A JNIEnv is valid only on the thread it was made for, so this one is for code that runs on the
// helper thread.
JNIEnv* _workerEnv = nullptr;
DeleteOpTarget* _deleteOpTarget = nullptr;
PropertiesEventOpTarget* _propertiesEventOt = nullptr;

namespace {

// Set once the targets exist and the thread is attached; posters read it.
std::atomic<bool> helperReady{false};
bool helperAttached = false;

// Carries the reference without a destructor to release it; the release happens in
// DeleteOpTarget::execute.
struct DeleteOp : DeferredOp {
    explicit DeleteOp(jobject r) : ref(r) {}
    jobject ref;
};

struct PropertiesEventOp : DeferredOp {
    explicit PropertiesEventOp(jobject l) : listener(l) {}
    jobject listener;
};

}  // namespace

void JavaHelperThread::run() {
    // Made on this thread, so that this thread runs their operations.
    _propertiesEventOt = new PropertiesEventOpTarget;
    _velEventOt = new VelEventOpTarget;
    _ot = new FutureResultOpTarget;
    _lostConnectionOpTarget = new LostConnectionOpTarget;
    _connectedOpTarget = new ConnectedOpTarget;
    _objectEventOpTarget = new ObjectEventOpTarget;
    _deleteOpTarget = new DeleteOpTarget;
    _workerEnv = velJniAttach();
    helperAttached = _workerEnv != nullptr;
    // The release store pairs with the acquire loads in the posting functions: a thread that reads
    // true also sees the target pointers written above.
    if (helperAttached) helperReady.store(true, std::memory_order_release);
    if (!helperAttached) {
        log(0, "Java helper thread cannot attach to the virtual machine; it ends");
        _helperThread = nullptr;
        // Reported on failure as well, since startJavaHelperThread reads the outcome as soon as
        // start() returns. The ready flag stays false, so posts are refused.
        setInitialized();
        return;
    }
    setInitialized();
    for (;;) {
        log(_debug_java, 1, 0, 0, "Java: thread alive");
        Reactor::run(10000);
    }
}

int64_t DeleteOpTarget::execute(DeferredOp* op) {
    _workerEnv->DeleteGlobalRef(static_cast<DeleteOp*>(op)->ref);
    return 0;
}

int64_t PropertiesEventOpTarget::execute(DeferredOp* op) {
    JNIEnv* env = _workerEnv;
    jobject listener = static_cast<PropertiesEventOp*>(op)->listener;
    // Whatever the listener leaves behind goes with the frame.
    if (env->PushLocalFrame(16) != 0) {
        // A failed push leaves an OutOfMemoryError pending. It is cleared and this one delivery is
        // dropped, while the thread carries on.
        env->ExceptionClear();
        return 0;
    }
    deliverPropertiesChanged(env, listener);
    if (env->ExceptionCheck()) env->ExceptionClear();
    env->PopLocalFrame(nullptr);
    return 0;
}

void PropertiesEventOpTarget::deliverPropertiesChanged(JNIEnv* env, jobject listener) {
    if (!_propertiesChanged) {
        LocalRef c(env, env->FindClass("com/quen/vantrel/agent/VantrelPropertiesListener"));
        if (c) {
            // The global reference keeps the class loaded, and with it the cached method ID valid,
            // after the local reference is gone.
            _listenerClass = static_cast<jclass>(env->NewGlobalRef(c.get()));
            _propertiesChanged = env->GetMethodID(_listenerClass, "propertiesChanged", "()V");
        }
        if (!_propertiesChanged) {
            testAndLogException(env, "VantrelPropertiesListener.propertiesChanged not found");
            return;
        }
    }
    env->CallVoidMethod(listener, _propertiesChanged);
    testAndLogException(
        env, "VantrelPropertiesListener threw unexpected exception on (propertiesChanged)");
}

int startJavaHelperThread() {
    static std::atomic<bool> started{false};
    // The exchange lets one caller through to create the thread, even if several arrive together.
    if (started.exchange(true)) return helperAttached ? 0 : -1;
    _helperThread = new JavaHelperThread;
    _helperThread->start();
    return helperAttached ? 0 : -1;
}

bool javaHelperReady() {
    return helperReady.load(std::memory_order_acquire);
}

bool queueDeleteGlobalRef(jobject globalRef) {
    // On false the reference still belongs to the caller, who must release it another way; on true
    // the queued operation has taken it over.
    if (!helperReady.load(std::memory_order_acquire)) return false;
    DeferredOp* op = new DeleteOp(globalRef);
    op->execute(_deleteOpTarget);
    return true;
}

int queueEventToJavaWorker(jobject listener) {
    if (!helperReady.load(std::memory_order_acquire)) return -1;
    DeferredOp* op = new PropertiesEventOp(listener);
    return static_cast<int>(op->execute(_propertiesEventOt));
}
