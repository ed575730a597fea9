#include "java/logincallbacks.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "coms/principal.h"
#include "java/javaspi.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "object/challenge.h"
#include "runtime/log.h"

jobject jah = nullptr;

namespace {

constexpr const char* kLoginUserSig =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;";
constexpr const char* kLoginServiceSig =
    "(Lcom/quen/vantrel/Principal;Ljava/lang/String;)Ljava/lang/String;";

// A Java string of a text that may be a credential: the UTF-16 copy made on
// the way is wiped. Null for null.
jstring secretJString(JNIEnv* env, const char* text) {
    if (!text) return nullptr;
    size_t len = strlen(text);
    std::u16string u;
    // UTF-16 needs at most one unit per byte: no reallocation leaves a copy.
    u.reserve(len + 1);
    utf8ToUtf16(text, len, u);
    jstring s =
        env->NewString(reinterpret_cast<const jchar*>(u.data()), static_cast<jsize>(u.size()));
    volatile char16_t* v = u.data();
    for (size_t i = 0; i < u.capacity(); ++i) v[i] = 0;
    return s;
}

// A new native copy of the Java answer (null for null); the intermediate copy
// is wiped.
char* copyAnswer(JNIEnv* env, jstring answer) {
    if (!answer) return nullptr;
    JStringUtf8 text(env, answer);
    char* out = strdup(text.c_str());
    text.wipe();
    return out;
}

// The AuthHelper's method, looked up on the class found by its name; null
// (nothing pending) when either is missing.
jmethodID helperMethod(JNIEnv* env, const char* name, const char* sig) {
    LocalRef cls(env, env->FindClass("com/quen/vantrel/AuthHelper"));
    jmethodID m = cls ? env->GetMethodID(cls.as<jclass>(), name, sig) : nullptr;
    if (!m) {
        env->ExceptionClear();
        log(_debug_java, 5, 0, 0, "Java: AuthHelper.%s not found", name);
    }
    return m;
}

// loginUser with three texts; shared by the user and the device forms.
char* callLoginUser(JNIEnv* env, const char* a, const char* b, const char* c, const char* what) {
    jmethodID m = helperMethod(env, "loginUser", kLoginUserSig);
    if (!m) return nullptr;
    LocalRef ja(env, secretJString(env, a));
    LocalRef jb(env, secretJString(env, b));
    LocalRef jc(env, secretJString(env, c));
    LocalRef answer(env, env->CallObjectMethod(jah, m, ja.get(), jb.get(), jc.get()));
    if (env->ExceptionCheck()) {
        // A native caller cannot take a Java exception: it ends here.
        testAndLogException(env, what);
        return nullptr;
    }
    return copyAnswer(env, answer.as<jstring>());
}

}  // namespace

char* javaLoginUser(const char* a, const char* b, const char* c) {
    if (!jah) return nullptr;
    JNIEnv* env = velJniAttach();
    if (!env) return nullptr;
    return callLoginUser(env, a, b, c, "Exception in LoginUser JNI");
}

char* javaLoginService(void* envArg, const Principal* principal, const char* service, int* status) {
    if (!jah) return nullptr;
    JNIEnv* env = envArg ? static_cast<JNIEnv*>(envArg) : velJniAttach();
    if (!env) return nullptr;
    // The caller's own environment may hold an exception of its earlier work:
    // left pending, it would stop the helper's call and pass for its failure.
    if (envArg && env->ExceptionCheck())
        testAndLogException(env, "Exception pending before LoginService JNI");
    jmethodID m = helperMethod(env, "loginService", kLoginServiceSig);
    if (!m) return nullptr;
    CallPrincipal jp(env, principal);
    if (env->ExceptionCheck()) {
        testAndLogException(env, "Exception in LoginService JNI");
        if (status) *status = 25;
        return nullptr;
    }
    LocalRef js(env, secretJString(env, service));
    LocalRef answer(env, env->CallObjectMethod(jah, m, jp.get(), js.get()));
    int rc = testException(env, "Exception in LoginService JNI");
    if (rc != 0) {
        if (status) *status = rc;
        return nullptr;
    }
    return copyAnswer(env, answer.as<jstring>());
}

char* javaEmbLoginUser(const Challenge* challenge, const char* text) {
    if (!jah) return nullptr;
    if (!challenge || challenge->getType() != EmbDeviceChallenge::kType) {
        log(_debug_java, 4, 0, 0, "Java: device login without a device challenge refused");
        return nullptr;
    }
    JNIEnv* env = velJniAttach();
    if (!env) return nullptr;
    const auto* device = static_cast<const EmbDeviceChallenge*>(challenge);
    return callLoginUser(env, device->getText(1), device->getText(2), text,
                         "Exception in EmbLoginUser JNI");
}
