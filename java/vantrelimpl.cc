// The natives of com/quen/vantrel/VantrelImpl: the process-wide entry of the
// product's Java code (logging, identifiers, logins that open a session,
// class registration for decoding, and a few services).

#include <errno.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dir/directory.h"
#include "dir/managedconnection.h"
#include "dir/netclientspi.h"
#include "dir/providerfactory.h"
#include "java/classcache.h"
#include "java/deliveries.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/mapnatives.h"
#include "java/logincallbacks.h"
#include "java/sessions.h"
#include "java/values.h"
#include "object/attributes.h"
#include "object/translatable.h"
#include "runtime/log.h"
#include "runtime/utf8.h"

extern char** environ;

jobject _assetMapper = nullptr;
JNIEnv* _vantrelTestEnv = nullptr;

namespace {

void JNICALL logText(JNIEnv* env, jobject, jstring text) {
    if (!text) return;
    JStringUtf8 t(env, text);
    if (t.str().empty()) return;
    log(0, "%s", t.c_str());
}

jstring JNICALL makeGUID(JNIEnv* env, jobject) {
    char* g = makeGuid();
    jstring s = newJString(env, g);
    free(g);
    return s;
}

void JNICALL registerClass(JNIEnv* env, jobject, jint id, jclass cls) {
    if (!cls) return;
    registerDecodeClass(id, static_cast<jclass>(env->NewGlobalRef(cls)));
}

void JNICALL registerAuthHelper(JNIEnv* env, jobject, jobject helper) {
    if (!helper) return;
    jobject old = jah;
    jah = env->NewGlobalRef(helper);
    if (old) env->DeleteGlobalRef(old);
    _authHelper[0] = reinterpret_cast<AuthHelperSlot>(javaLoginUser);
    _authHelper[2] = reinterpret_cast<AuthHelperSlot>(javaLoginService);
}

jobject JNICALL authenticate(JNIEnv* env, jobject, jstring jdomain, jstring jhost, jstring jport,
                             jstring juser, jstring jpassword, jobject listener) {
    velSetEnv(env);
    if (networkProviderFactory() == nullptr) {
        // Without the client runtime (VelLibrary.start, or a host that set
        // it up) no provider can serve the login; the caller learns what it
        // forgot rather than a bare "No Service Provider".
        jobject e = makeExtDirectoryException(
            env, 9, nullptr,
            "No Service Provider: the native runtime is not started; a program that runs "
            "without the host calls VelLibrary.start() first",
            0, nullptr);
        if (e) {
            env->Throw(static_cast<jthrowable>(e));
            env->DeleteLocalRef(e);
        }
        return nullptr;
    }
    if (!jhost || !jport) {
        throwStatus(env, 24, "Null host or port");
        return nullptr;
    }
    JStringUtf8 domain(env, jdomain), host(env, jhost), port(env, jport), user(env, juser),
        password(env, jpassword);
    JavaAuthListener progress(env, listener);
    int status = 0;
    Directory* session =
        Directory::authenticate(domain.c_str(), host.c_str(), port.c_str(), user.c_str(),
                                password.c_str(), &progress, &status);
    // The secrets leave native memory before anything else can keep them.
    password.wipe();
    user.wipe();
    if (env->ExceptionCheck()) {
        // The progress listener threw: its exception is the caller's answer.
        if (session) Directory::dispose(session);
        return nullptr;
    }
    if (!session) {
        throwStatus(env, status != 0 ? status : 20);
        return nullptr;
    }
    jobject o = wrapSession(env, session);
    if (!o) Directory::dispose(session);
    return o;
}

jobject JNICALL createAttributes(JNIEnv* env, jobject) {
    return wrapAttributeMap(env, new Attributes());
}

jobject JNICALL createAnyArray(JNIEnv*, jobject) {
    return nullptr;
}

jint JNICALL getNetClientMode(JNIEnv*, jobject) {
    return NetClientSPI::getMode();
}

jobject JNICALL getAssetMapper(JNIEnv* env, jobject) {
    return _assetMapper ? env->NewLocalRef(_assetMapper) : nullptr;
}

// Makes this object the one the script Date object's hooks ask; the hooks
// run on their caller's own environment, never on this one.
void JNICALL openEntry(JNIEnv* env, jobject self) {
    _vantrelTestEnv = env;
    installDateHooks(env, self);
}

void JNICALL shellExecute(JNIEnv* env, jobject, jstring jverb, jstring jtarget) {
    if (!jverb || !jtarget) return;
    JStringUtf8 verb(env, jverb), target(env, jtarget);
    if (verb.str() != "open") return;
    std::string command = "open " + target.str();
    log(0, "Will try running '%s'", command.c_str());
    // A target that begins with "-" would be read as an option of the opener.
    if (!target.str().empty() && target.str()[0] == '-') {
        log(0, "Unable to run '%s': the target begins with '-'", command.c_str());
        return;
    }
    // Linux has no "open": the desktop's opener takes its place. The target
    // is its one argument; no shell sees it.
    const char* opener = "xdg-open";
    std::vector<char*> argv = {const_cast<char*>(opener), const_cast<char*>(target.c_str()),
                               nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, opener, nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        log(rc, "Unable to run '%s'", command.c_str());
        return;
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 127) {
        log(ENOENT, "Unable to run '%s': %s not found", command.c_str(), opener);
    } else if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        log(0, "'%s' returned exit status", command.c_str());
    }
}

template <class F>
void* fn(F* f) {
    return reinterpret_cast<void*>(f);
}

JNINativeMethod row(const char* name, const char* sig, void* f) {
    return {const_cast<char*>(name), const_cast<char*>(sig), f};
}

}  // namespace

std::vector<JNINativeMethod> vantrelImplRows() {
    return {
        row("log", "(Ljava/lang/String;)V", fn(logText)),
        row("makeGUID", "()Ljava/lang/String;", fn(makeGUID)),
        row("registerClass", "(ILjava/lang/Class;)V", fn(registerClass)),
        row("registerAuthHelper", "(Lcom/quen/vantrel/AuthHelper;)V", fn(registerAuthHelper)),
        row("authenticate",
            "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/"
            "String;Lcom/quen/vantrel/AuthUpdateListener;)Lcom/quen/vantrel/Directory;",
            fn(authenticate)),
        row("createAttributes", "()Lcom/quen/vantrel/Attributes;", fn(createAttributes)),
        row("createAnyArray", "()Lcom/quen/vantrel/AnyArray;", fn(createAnyArray)),
        row("getNetClientMode", "()I", fn(getNetClientMode)),
        row("getAssetMapper", "()Lcom/quen/vantrel/AssetMapper;", fn(getAssetMapper)),
        row("open", "()V", fn(openEntry)),
        row("shellExecute", "(Ljava/lang/String;Ljava/lang/String;)V", fn(shellExecute)),
    };
}
