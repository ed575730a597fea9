/*
 * Connects native threads to the Java virtual machine and carries failures across the boundary in
 * both directions. A thread first gets its environment from velJniAttach, either from a per-thread
 * slot or from what velSetEnv recorded, and makes its Java calls with that. Afterwards the test
 * functions take a pending throwable, clear it and reduce it to a status through statusOf. In the
 * other direction makeExtDirectoryException picks a Java class by status and, for a serialized
 * throwable, reads the object back from its bytes. The virtual machine pointer and the attach key
 * are shared by the whole process, while the environments belong to one thread each.
 */
#include "java/jnienv.h"
#include "java/jstrings.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <climits>
#include <memory>

#include "java/classcache.h"
#include "java/helperthread.h"
#include "runtime/direrror.h"
#include "runtime/log.h"
#include "runtime/thr.h"

JavaVM* _thisVM = nullptr;
ThreadLocalVar _envForThread;

namespace {

// What velJniAttach keeps per DaemonThread: its environment and whether this
// module attached it, in which case the thread detaches when it ends.
struct AttachSlot {
    // Valid only on the thread that owns the slot, since a JNIEnv belongs to one thread. It is set
    // before the slot is stored.
    JNIEnv* env = nullptr;
    // Stays false when GetEnv found the thread already attached, so detachOnExit leaves that
    // attachment to whoever made it.
    bool attachedHere = false;
    // Filled only on the attaching path, where it becomes the Java thread's name; detachOnExit
    // logs it again. The prefix takes 13 characters and a 64-bit pointer about 18, so 48 leaves
    // room.
    char name[48] = {};
};

// One key for the process with one AttachSlot per thread under it. attachOnce guards its creation,
// because a second pthread_key_create would lose the slots stored under the first key.
pthread_key_t attachKey;
pthread_once_t attachOnce = PTHREAD_ONCE_INIT;

// Destructor of attachKey: pthreads runs it on the ending thread and only for a non-null value. It
// has to be that thread, as DetachCurrentThread detaches its caller. The unique_ptr frees the slot
// whether or not a detach was due.
void detachOnExit(void* p) {
    std::unique_ptr<AttachSlot> slot(static_cast<AttachSlot*>(p));
    if (slot->attachedHere && _thisVM) {
        jint rc = _thisVM->DetachCurrentThread();
        log(_debug_java, 2, 0, 0, "Java: %s detached (%d)", slot->name, rc);
    }
}

void makeAttachKey() {
    pthread_key_create(&attachKey, detachOnExit);
}

// Looks for a virtual machine that already exists and does not create one. A null answer is not
// cached, so a later call asks again and can succeed once a machine has been started.
JavaVM* theVM() {
    if (!_thisVM) {
        JavaVM* vm = nullptr;
        jsize n = 0;
        if (JNI_GetCreatedJavaVMs(&vm, 1, &n) == JNI_OK && n > 0) _thisVM = vm;
    }
    return _thisVM;
}

// Call with no exception pending, since the method lookup below is not allowed otherwise; `t`
// stays the caller's to delete. A DirectoryException whose getErrorCode answers 15 gives 15, while
// a NullPointerException gives 25.
int statusOf(JNIEnv* env, jthrowable t) {
    if (!_DirectoryExceptionClass || !env->IsInstanceOf(t, _DirectoryExceptionClass)) return 25;
    // Looked up on the base class, but CallIntMethod dispatches virtually, so a subclass that
    // overrides getErrorCode gives its own code.
    jmethodID m = env->GetMethodID(_DirectoryExceptionClass, "getErrorCode", "()I");
    if (!m || env->ExceptionCheck()) {
        env->ExceptionClear();
        log(_debug_java, 5, 0, 0, "Exception occurred trying to get error code. Will continue");
        return 25;
    }
    int code = env->CallIntMethod(t, m);
    // getErrorCode may itself throw; the returned int then means nothing and the general status is
    // used.
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return 25;
    }
    return code;
}

// Expects the reported exception to be cleared already and leaves none pending itself. Without a
// logger class, method or instance the trace goes to the native log instead.
void reportToJavaLog(JNIEnv* env, const char* text, jthrowable t) {
    jmethodID error = _LogClass ? env->GetMethodID(_LogClass, "error",
                                                   "(Ljava/lang/Object;Ljava/lang/Throwable;)V")
                                : nullptr;
    // Read once: the logger may be replaced (release) while helper threads report.
    jobject logger = __atomic_load_n(&_LogInstance, __ATOMIC_ACQUIRE);
    if (!error || !logger) {
        // A failed GetMethodID leaves a NoSuchMethodError pending, which must go before
        // logStackTrace makes further calls.
        env->ExceptionClear();
        logStackTrace(env, text, t);
        return;
    }
    LocalRef s(env, mkString(env, text));
    env->CallVoidMethod(logger, error, s.get(), t);
    // A logger that throws must not replace the failure being reported, so its exception is
    // dropped.
    if (env->ExceptionCheck()) env->ExceptionClear();
}

// A new object of `cls` by `sig` with the arguments; null (exception pending)
// when the class or constructor is missing.
template <class... A>
jobject construct(JNIEnv* env, const char* cls, const char* sig, A... args) {
    LocalRef c(env, env->FindClass(cls));
    if (!c) return nullptr;
    jmethodID init = env->GetMethodID(c.as<jclass>(), "<init>", sig);
    if (!init) return nullptr;
    // The arguments travel as C varargs, where nothing converts them to the signature's types.
    // Callers must pass exact JNI types, hence the jint casts at the call sites. A constructor
    // that throws also ends in null with its exception pending.
    return env->NewObject(c.as<jclass>(), init, args...);
}

jobject withCodeAndText(JNIEnv* env, const char* cls, int code, const char* text) {
    LocalRef s(env, mkString(env, text));
    return construct(env, cls, "(ILjava/lang/String;)V", static_cast<jint>(code), s.get());
}

// The class by its one-string constructor when the failing side gave a text
// of its own (not the placeholder "error"), so that a provider's message
// reaches the Java caller; else, or when the class has no such constructor,
// by "()V".
jobject plainOrWithText(JNIEnv* env, const char* cls, const char* message) {
    if (message && *message && strcmp(message, "error") != 0) {
        LocalRef s(env, mkString(env, message));
        jobject e = construct(env, cls, "(Ljava/lang/String;)V", s.get());
        if (e) return e;
        // The failed attempt left its exception pending, and the second lookup may not start until
        // it is cleared.
        env->ExceptionClear();
    }
    return construct(env, cls, "()V");
}

// Differs from plainOrWithText in two ways: the text "error" is passed on like any other, and a
// failing String constructor is not followed by a try with "()V".
jobject withTextOrNone(JNIEnv* env, const char* cls, const char* message) {
    if (message && *message) {
        LocalRef s(env, mkString(env, message));
        return construct(env, cls, "(Ljava/lang/String;)V", s.get());
    }
    return construct(env, cls, "()V");
}

constexpr const char* kDecodeFailed =
    "Exception thrown while decoding the returned exception.  Either this class was not found "
    "or it is not public.";
// The filter of the Java stream admits at most this much; a longer buffer is
// refused before it is copied.
constexpr unsigned long kMaxSerializedThrowable = 1 << 20;

// The reader's reason for refusing the bytes (what, and which bound), or "".
std::string refusalOf(JNIEnv* env, jobject in, jclass cls) {
    // Called after readObject's own exception was cleared. Any failure in here gives "", which the
    // caller treats as having no reason to add.
    jmethodID why = env->GetMethodID(cls, "getRefusal", "()Ljava/lang/String;");
    if (!why) {
        env->ExceptionClear();
        return std::string();
    }
    LocalRef s(env, env->CallObjectMethod(in, why));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return std::string();
    }
    return s ? jstringToUtf8(env, s.as<jstring>()) : std::string();
}

// Returns either the throwable held in the bytes or a DirectoryIOException with code 25 in its
// place. The bytes are wrapped in a byte array, then a ByteArrayInputStream, then the
// SpecialObjectInputStream whose readObject does the decoding; a step that fails skips the rest.
jobject readThrowable(JNIEnv* env, unsigned long length, const void* bytes) {
    // The limit is inclusive: 1048576 bytes go on, 1048577 are refused. The INT_MAX test keeps the
    // jsize casts below in range even if the limit is raised.
    if (length > kMaxSerializedThrowable || length > INT_MAX) {
        log(_debug_java, 4, 0, 0, "Java: returned exception of %lu bytes refused", length);
        return withCodeAndText(env, "com/quen/vantrel/DirectoryIOException", 25, kDecodeFailed);
    }
    // A bare reference rather than a LocalRef, because it has to outlive the inner block and may
    // be returned to the caller.
    jobject result = nullptr;
    std::string why;
    {
        LocalRef arr(env, env->NewByteArray(static_cast<jsize>(length)));
        if (arr) {
            env->SetByteArrayRegion(arr.as<jbyteArray>(), 0, static_cast<jsize>(length),
                                    static_cast<const jbyte*>(bytes));
            LocalRef bin(env, construct(env, "java/io/ByteArrayInputStream", "([B)V", arr.get()));
            if (bin) {
                LocalRef in(env, construct(env, "com/quen/vantrel/SpecialObjectInputStream",
                                           "(Ljava/io/ByteArrayInputStream;)V", bin.get()));
                if (in) {
                    LocalRef c(env, env->GetObjectClass(in.get()));
                    jmethodID read =
                        env->GetMethodID(c.as<jclass>(), "readObject", "()Ljava/lang/Object;");
                    if (read) result = env->CallObjectMethod(in.get(), read);
                    // Also true when the readObject lookup failed. The exception has to be cleared
                    // before refusalOf calls into the same stream object.
                    if (env->ExceptionCheck()) {
                        env->ExceptionClear();
                        why = refusalOf(env, in.get(), c.as<jclass>());
                    }
                }
            }
        }
    }
    // An exception still pending here comes from building the array or the streams, since
    // readObject's was cleared above. No class lookup may be made until it is gone, so the check
    // comes first.
    if (!env->ExceptionCheck() && result) {
        // Only a throwable may stand for the failure: the caller throws it.
        LocalRef thr(env, env->FindClass("java/lang/Throwable"));
        if (thr && env->IsInstanceOf(result, thr.as<jclass>())) return result;
    }
    if (result) env->DeleteLocalRef(result);
    // Covers failures from the streams and from the Throwable lookup; the replacement object can
    // only be constructed with nothing pending.
    env->ExceptionClear();
    if (why.empty())
        return withCodeAndText(env, "com/quen/vantrel/DirectoryIOException", 25, kDecodeFailed);
    log(_debug_java, 4, 0, 0, "Java: returned exception refused: %s", why.c_str());
    std::string text = std::string(kDecodeFailed) + "  " + why + ".";
    return withCodeAndText(env, "com/quen/vantrel/DirectoryIOException", 25, text.c_str());
}

}  // namespace

// velJniAttach reads this value only for threads that are not a DaemonThread; a DaemonThread uses
// its slot instead.
int velSetEnv(JNIEnv* env) {
    _envForThread.set(env);
    return 0;
}

// For a DaemonThread the first call finds or makes the attachment and stores a slot, and later
// calls just read that slot. Other threads depend on an earlier velSetEnv.
JNIEnv* velJniAttach() {
    JNIEnv* env = nullptr;
    if (DaemonThread* t = DaemonThread::getCurrentThread()) {
        // Must come before pthread_getspecific, which needs a created key.
        pthread_once(&attachOnce, makeAttachKey);
        auto* slot = static_cast<AttachSlot*>(pthread_getspecific(attachKey));
        if (slot) {
            env = slot->env;
        } else {
            JavaVM* vm = theVM();
            if (!vm) {
                log(_debug_java, 4, 0, 0, "WARNING: velJniAttach(): no Java virtual machine");
                return nullptr;
            }
            auto s = std::make_unique<AttachSlot>();
            void* e = nullptr;
            // GetEnv succeeds only on a thread that is already attached, so it tells the two cases
            // apart without changing anything.
            if (vm->GetEnv(&e, JNI_VERSION_1_6) == JNI_OK) {
                // Attached before (the creating thread, or one entered from
                // Java): not ours to detach.
                s->env = static_cast<JNIEnv*>(e);
            } else {
                snprintf(s->name, sizeof s->name, "DaemonThread-%p", static_cast<void*>(t));
                JavaVMAttachArgs args{JNI_VERSION_1_6, s->name, nullptr};
                // Attaches as a non-daemon Java thread in the default thread group, so
                // DestroyJavaVM waits for it until detachOnExit has run.
                jint rc = vm->AttachCurrentThread(&e, &args);
                if (rc != JNI_OK || !e) {
                    log(0, "Unable to attach %s to the Java virtual machine: %d", s->name, rc);
                    // No slot has been stored at this point, so the thread's next call tries to
                    // attach again.
                    return nullptr;
                }
                s->env = static_cast<JNIEnv*>(e);
                s->attachedHere = true;
            }
            env = s->env;
            // Ownership passes to the key; detachOnExit frees the slot when the thread ends.
            pthread_setspecific(attachKey, s.release());
        }
    } else {
        env = static_cast<JNIEnv*>(_envForThread.get());
        if (!env) {
            log(_debug_java, 4, 0, 0, "WARNING: Caller to velJniAttach() is not a daemon thread");
            return nullptr;
        }
    }
    // Drops an exception left by earlier calls without logging it, so code that cares about one
    // must test for it before coming here again.
    env->ExceptionClear();
    return env;
}

// The order matters: ExceptionOccurred takes a local reference, the clear makes further JNI calls
// legal, and only then can statusOf and logStackTrace use the throwable. The reference is deleted
// last, as a native thread has no return to Java that would release it.
int velTestException(JNIEnv* env, const char* file, int line) {
    jthrowable t = env->ExceptionOccurred();
    if (!t) return 0;
    env->ExceptionClear();
    log(_debug_java, 5, 0, 0, "Unexpected Java exception at %s, line %d", file, line);
    int status = statusOf(env, t);
    log(_debug_java, 5, 0, 0, "    Error is: %d", status);
    logStackTrace(env, "Stack trace is:", t);
    env->DeleteLocalRef(t);
    return status;
}

// Same order as velTestException, but the report goes through reportToJavaLog, so it reaches the
// native log only when no Java logger is available.
int testException(JNIEnv* env, const char* text) {
    jthrowable t = env->ExceptionOccurred();
    if (!t) return 0;
    env->ExceptionClear();
    reportToJavaLog(env, text, t);
    int status = statusOf(env, t);
    env->DeleteLocalRef(t);
    return status;
}

// For callers with no use for a status: getErrorCode is not called on the throwable.
void testAndLogException(JNIEnv* env, const char* text) {
    jthrowable t = env->ExceptionOccurred();
    if (!t) return;
    env->ExceptionClear();
    reportToJavaLog(env, text, t);
    env->DeleteLocalRef(t);
}

// Lets Java format the trace: printStackTrace writes to a PrintWriter over a StringWriter, whose
// text is then converted to UTF-8. If a step fails, its exception is cleared and nothing is
// logged, so reporting a failure does not raise another. `t` stays the caller's.
void logStackTrace(JNIEnv* env, const char* text, jthrowable t) {
    env->ExceptionClear();
    LocalRef swc(env, env->FindClass("java/io/StringWriter"));
    if (!swc) return env->ExceptionClear();
    jmethodID swInit = env->GetMethodID(swc.as<jclass>(), "<init>", "()V");
    jmethodID swStr = env->GetMethodID(swc.as<jclass>(), "toString", "()Ljava/lang/String;");
    LocalRef pwc(env, env->FindClass("java/io/PrintWriter"));
    if (!pwc || !swInit || !swStr) return env->ExceptionClear();
    jmethodID pwInit = env->GetMethodID(pwc.as<jclass>(), "<init>", "(Ljava/io/Writer;)V");
    if (!pwInit) return env->ExceptionClear();
    LocalRef sw(env, env->NewObject(swc.as<jclass>(), swInit));
    if (!sw) return env->ExceptionClear();
    LocalRef pw(env, env->NewObject(pwc.as<jclass>(), pwInit, sw.get()));
    if (!pw) return env->ExceptionClear();
    LocalRef tc(env, env->GetObjectClass(t));
    jmethodID pst =
        env->GetMethodID(tc.as<jclass>(), "printStackTrace", "(Ljava/io/PrintWriter;)V");
    if (!pst) return env->ExceptionClear();
    env->CallVoidMethod(t, pst, pw.get());
    if (env->ExceptionCheck()) return env->ExceptionClear();
    LocalRef s(env, env->CallObjectMethod(sw.get(), swStr));
    if (!s || env->ExceptionCheck()) return env->ExceptionClear();
    std::string trace = jstringToUtf8(env, s.as<jstring>());
    log(0, "%s\n%s", text, trace.c_str());
}

void vel_DeleteObjectRef(void* globalRef) {
    if (!globalRef) return;
    // False means the queue did not take the reference, and this thread then has to deal with it.
    if (queueDeleteGlobalRef(static_cast<jobject>(globalRef))) return;
    // No helper thread yet: release it here when this thread can.
    JNIEnv* env = nullptr;
    // theVM() runs first because it fills _thisVM, which is used right after it. GetEnv does not
    // attach, so an unattached thread ends in the log branch and the reference is kept.
    if (theVM() && _thisVM->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK)
        env->DeleteGlobalRef(static_cast<jobject>(globalRef));
    else
        log(0, "Java: global reference %p kept: no helper thread to release it", globalRef);
}

namespace {

// The exception object of the status's own class; null (exception pending)
// when that class or its constructor is missing.
jobject makeMapped(JNIEnv* env, int code, const char* message, const char* description,
                   unsigned long length, const void* bytes) {
    // `description` serves only when `message` is null; a "error" placeholder counts as a message
    // here.
    const char* text = message ? message : description;
    switch (code) {
        case 1:
        case 2:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 10:
        case 12:
            return withCodeAndText(env, "com/quen/vantrel/NameFormatException", code, text);
        case 13:
        case 19:
            // Statuses 13 and 19 share this class, and neither the number nor a text is handed to
            // it.
            return construct(env, "com/quen/vantrel/TimeoutException", "()V");
        case 14:
        case 16:
        case 17:
        case 18:
        case 22:
        case 28:
            return withCodeAndText(env, "com/quen/vantrel/DirectoryIOException", code, text);
        case 15:
            return withTextOrNone(env, "com/quen/vantrel/NotFoundException", message);
        case 20:
            return plainOrWithText(env, "com/quen/vantrel/LoginException", message);
        case 21:
            return plainOrWithText(env, "com/quen/vantrel/NotImplementedException", message);
        case 23:
            return plainOrWithText(env, "com/quen/vantrel/PermissionDeniedException", message);
        case 25:
            // Without bytes there is nothing to decode, so a plain exception reports that Java
            // failed on the other side.
            if (!bytes) return construct(env, "com/quen/vantrel/UnexpectedJavaException", "()V");
            return readThrowable(env, length, bytes);
        // Shares its class with status 15 but carries a fixed text; a message from the failing
        // side is not used.
        case 29: {
            LocalRef s(env, mkString(env, "No such asset"));
            return construct(env, "com/quen/vantrel/NotFoundException", "(Ljava/lang/String;)V",
                             s.get());
        }
        case 33:
            return withTextOrNone(env, "com/quen/vantrel/AlreadyExistsException", message);
        case 43:
            return construct(env, "com/quen/vantrel/DirectoryException", "(I)V",
                             static_cast<jint>(43));
        case 58:
            return construct(env, "com/quen/vantrel/NotManualTriggerException", "()V");
        case 70:
            return construct(env, "com/quen/vantrel/WorkflowConfirmationException", "()V");
        case 71:
            return construct(env, "com/quen/vantrel/BusyException", "()V");
        case 72:
            return construct(env, "com/quen/vantrel/IntegrityException", "()V");
        case 96:
            return construct(env, "com/quen/vantrel/NoLoginException", "()V");
        case 102:
            return construct(env, "com/quen/vantrel/wf/WorkflowException", "()V");
        case 103:
            return construct(env, "com/quen/vantrel/EndpointException", "()V");
        case 112:
            return construct(env, "com/quen/vantrel/grouping/exceptions/GroupException", "()V");
        default:
            // Statuses without a class of their own keep their number and take `description`, not
            // `message`: 99 with description "x" becomes DirectoryException(99, "x").
            return withCodeAndText(env, "com/quen/vantrel/DirectoryException", code, description);
    }
}

}  // namespace

jobject makeExtDirectoryException(JNIEnv* env, int code, const char* message,
                                  const char* description, unsigned long length,
                                  const void* bytes) {
    log(_debug_java, 3, 0, 0, "Java: makeDirectoryException: Error code: %d\n", code);
    jobject e = makeMapped(env, code, message, description, length, bytes);
    if (e) return e;
    // The status's class cannot be made (a jar without it): its callers
    // throw what they get, so the base class carries the status instead.
    env->ExceptionClear();
    log(0, "Java: no exception object for status %d; a DirectoryException stands for it", code);
    // Uses the class already held in a variable, so the fallback needs no lookup by name after one
    // has just failed.
    if (!_DirectoryExceptionClass) return nullptr;
    jmethodID init = env->GetMethodID(_DirectoryExceptionClass, "<init>", "(ILjava/lang/String;)V");
    if (!init) return nullptr;
    LocalRef s(env, mkString(env, description));
    return env->NewObject(_DirectoryExceptionClass, init, static_cast<jint>(code), s.get());
}

// Passes the placeholder "error" as message and `text` as description. Status 99 therefore shows
// `text`, while status 20 becomes a LoginException without any, because plainOrWithText skips the
// placeholder.
jobject makeDirectoryException(JNIEnv* env, int code, const char* text) {
    return makeExtDirectoryException(env, code, "error", text, 0, nullptr);
}

// Goes through newJString's own UTF-16 conversion. JNI's NewStringUTF expects modified UTF-8,
// which encodes characters past U+FFFF differently.
jstring mkString(JNIEnv* env, const char* text) {
    return newJString(env, text);
}
