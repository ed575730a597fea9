#include "java/agenthelper.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>

#include "coms/accounts.h"
#include "coms/connection.h"
#include "coms/message.h"
#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/dirmessages.h"
#include "dir/managedconnection.h"
#include "dir/netclientspi.h"
#include "dir/resolvecontext.h"
#include "java/classcache.h"
#include "java/helperthread.h"
#include "java/hostentry.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/sessions.h"
#include "java/values.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/rule.h"
#include "object/stats.h"
#include "runtime/log.h"
#include "runtime/perf.h"
#include "runtime/properties.h"

StatEntry* _serverEntry = nullptr;
jobject _ruleHelper = nullptr;

namespace {

constexpr int kRuleSetId = 2605;

// A password on its way to Java: zeroed before use and wiped when the
// string has been made (or not).
struct PasswordBuffer {
    char text[kVantrelPasswordBuffer] = {};
    ~PasswordBuffer() { explicit_bzero(text, sizeof text); }
    // The text as a new Java string; never reads past the buffer.
    jstring toJava(JNIEnv* env) const {
        return newSecretJString(env, text, strnlen(text, sizeof text - 1));
    }
};

// A new String[] of a null-terminated list (empty for null); null with an
// exception pending when it cannot be made.
jobjectArray stringArray(JNIEnv* env, const char* const* list) {
    jsize n = 0;
    for (const char* const* p = list; p && *p; p++) n++;
    jobjectArray a = env->NewObjectArray(n, _StringClass, nullptr);
    if (!a) return nullptr;
    for (jsize i = 0; i < n; i++) {
        jstring s = newJString(env, list[i]);
        env->SetObjectArrayElement(a, i, s);
        if (s) env->DeleteLocalRef(s);
        if (env->ExceptionCheck()) {
            env->DeleteLocalRef(a);
            return nullptr;
        }
    }
    return a;
}

// The native rule set of a Java RuleSet, which the caller owns; null when it
// does not convert to one (logged).
RuleSet* toNativeRuleSet(JNIEnv* env, jobject ruleSet) {
    Any* value = nullptr;
    int rc = toCObject(env, ruleSet, &value);
    std::unique_ptr<Any> hold(value);
    Translatable* t = nullptr;
    if (rc != 0 || !value || value->getType() != kRuleSetId || !value->takeObject(&t) || !t) {
        log(0, "ERROR: unable to convert java RuleSet to C RuleSet (%d)", rc);
        return nullptr;
    }
    return static_cast<RuleSet*>(t);
}

// The connection of the connected managed agent `name`, its lock raised
// (the caller removes it), or null. The provider is held while it is read:
// a sweep on another thread may otherwise delete it meanwhile.
Connection* managedConnection(const char* name) {
    NetClientSPI* spi = Directory::holdManagedSPI(name);
    if (!spi) return nullptr;
    Connection* conn = nullptr;
    spi->stateBlock.lock();
    if (spi->connected && spi->_c) {
        conn = spi->_c;
        conn->addLock();
    }
    spi->stateBlock.unlock();
    unlockSPI(spi);
    return conn;
}

// True when some agent of `agents` has a connected managed provider, so a
// notice must be built.
bool anyManagedAgentConnected(JNIEnv* env, jobjectArray agents) {
    jsize n = env->GetArrayLength(agents);
    for (jsize i = 0; i < n; i++) {
        LocalRef e(env, env->GetObjectArrayElement(agents, i));
        if (!e) continue;
        JStringUtf8 name(env, e.as<jstring>());
        if (Connection* conn = managedConnection(name.c_str())) {
            conn->removeLock();
            return true;
        }
    }
    return false;
}

// For each agent name of `agents` in order (null elements skipped), `build`
// makes the message for that agent, which goes to its connected managed
// provider.
template <class Build>
void notifyAgents(JNIEnv* env, jobjectArray agents, Build build) {
    jsize n = env->GetArrayLength(agents);
    for (jsize i = 0; i < n; i++) {
        LocalRef e(env, env->GetObjectArrayElement(agents, i));
        if (!e) continue;
        JStringUtf8 name(env, e.as<jstring>());
        Connection* conn = managedConnection(name.c_str());
        if (!conn) continue;
        conn->send(build(name.c_str()));
        conn->removeLock();
    }
}

// ---- the natives, in table order

void JNICALL setPassword(JNIEnv* env, jclass, jstring jkey, jstring jvalue) {
    velSetEnv(env);
    if (!jkey || !jvalue) return;
    JStringUtf8 key(env, jkey), value(env, jvalue);
    Vantrel::setPassword(key.c_str(), value.c_str());
    value.wipe();
}

// Hands a stored secret to Java code in this virtual machine: by design, the
// Java agent is the host's own code and the store's user. The native buffer
// is wiped once the Java string exists.
jstring JNICALL getPassword(JNIEnv* env, jclass, jstring jkey) {
    velSetEnv(env);
    if (!jkey) return nullptr;
    JStringUtf8 key(env, jkey);
    PasswordBuffer b;
    if (Vantrel::getPassword(key.c_str(), b.text, sizeof b.text) != 0) return nullptr;
    return b.toJava(env);
}

jobjectArray JNICALL validateLogin(JNIEnv* env, jclass, jstring juser, jstring jpassword) {
    if (!juser) {
        log(0, "Validate login: NULL username is not allowed");
        return nullptr;
    }
    if (!jpassword) {
        log(0, "Validate login: NULL password is not allowed");
        return nullptr;
    }
    velSetEnv(env);
    JStringUtf8 user(env, juser), password(env, jpassword);
    Vantrel* host = Vantrel::instance();
    const char* domain = host->authDomain ? host->authDomain : "";
    log(0, "Validating login: %s in domain: %s", user.c_str(), domain);
    jobjectArray result = nullptr;
    if (DirServ::isValidXLogin(user.c_str(), password.c_str())) {
        result = stringArray(env, nullptr);
    } else {
        const char* service = host->pamService && *host->pamService ? host->pamService : nullptr;
        char** groups = s_verify_login(service, user.c_str(), const_cast<char*>(domain),
                                       password.c_str());
        if (groups) {
            result = stringArray(env, groups);
            s_free_grouplist(groups);
        } else if (DirServ::isValidXLogin(user.c_str(), password.c_str())) {
            result = stringArray(env, nullptr);
        }
    }
    password.wipe();
    return result;
}

jobjectArray JNICALL getNativeGroups(JNIEnv* env, jclass, jstring juser) {
    velSetEnv(env);
    if (!juser) return nullptr;
    JStringUtf8 user(env, juser);
    char** list = nullptr;
    if (s_getgrouplist(user.c_str(), &list) != 0) return nullptr;
    jobjectArray a = stringArray(env, list);
    s_free_grouplist(list);
    return a;
}

jobjectArray JNICALL getLocalAuthServices(JNIEnv* env, jclass) {
    velSetEnv(env);
    return stringArray(env, Vantrel::instance()->localAuthServices);
}

jstring JNICALL getServesDomain(JNIEnv* env, jclass) {
    return newJString(env, Vantrel::instance()->servesDomain);
}

jstring JNICALL getAuthenticates(JNIEnv* env, jclass) {
    velSetEnv(env);
    return newJString(env, Vantrel::instance()->authDomain);
}

jobject JNICALL loginServiceUser(JNIEnv* env, jclass, jstring jname) {
    velSetEnv(env);
    if (!jname) return nullptr;
    JStringUtf8 name(env, jname);
    Principal* p = Vantrel::loginServiceUser<Principal>(nullptr, nullptr, name.c_str(), nullptr);
    if (!p) return nullptr;
    static jmethodID init = env->GetMethodID(_PrincipalClass, "<init>", "(JZ)V");
    jobject o = init ? env->NewObject(_PrincipalClass, init,
                                      static_cast<jlong>(reinterpret_cast<intptr_t>(p)), JNI_FALSE)
                     : nullptr;
    // The Java principal owns it from here; without one nobody does.
    if (!o) delete p;
    return o;
}

jobject JNICALL getServesDirectory(JNIEnv* env, jclass) {
    velSetEnv(env);
    Directory* d = Vantrel::instance()->directory;
    return d ? wrapSession(env, d) : nullptr;
}

void JNICALL notifyRuleSetAddOrChange(JNIEnv* env, jclass, jobject jruleSet, jobjectArray agents) {
    velSetEnv(env);
    if (!jruleSet || !agents) return;
    // Converted once, and only when some agent is to be told.
    if (!anyManagedAgentConnected(env, agents)) return;
    std::unique_ptr<RuleSet> ruleSet(toNativeRuleSet(env, jruleSet));
    if (!ruleSet) return;
    const char* domain = Vantrel::instance()->servesDomain;
    RuleSet* sets[] = {ruleSet.get()};
    notifyAgents(env, agents, [&](const char* name) {
        return DirMessages::updateRuleSets(nullptr, domain, name, 1, sets);
    });
}

void JNICALL notifyRuleSetRemoved(JNIEnv* env, jclass, jstring jfirst, jstring jsecond,
                                  jobjectArray agents) {
    velSetEnv(env);
    if (!agents) return;
    JStringUtf8 first(env, jfirst), second(env, jsecond);
    const char* domain = Vantrel::instance()->servesDomain;
    notifyAgents(env, agents, [&](const char* name) {
        return DirMessages::removeRuleSet(domain, name, first.c_str(), second.c_str());
    });
}

void JNICALL registerRuleHelper(JNIEnv* env, jclass, jobject helper) {
    if (!helper) return;
    // An earlier helper's reference is kept: a directory thread may be
    // calling it right now.
    __atomic_store_n(&_ruleHelper, env->NewGlobalRef(helper), __ATOMIC_RELEASE);
    __atomic_store_n(&_ruleHelperFn, &__getRules, __ATOMIC_RELEASE);
}

jstring JNICALL getServerMode(JNIEnv* env, jclass) {
    return newJString(env, Vantrel::instance()->serverMode);
}

void JNICALL setLastTick(JNIEnv*, jclass, jlong tick) {
    if (perfData) perfData->lastTick = tick;
}

void JNICALL addStatRow(JNIEnv* env, jclass, jint cls, jint id, jstring jlabel,
                        jobjectArray values) {
    velSetEnv(env);
    JStringUtf8 label(env, jlabel);
    jsize n = values ? env->GetArrayLength(values) : 0;
    auto** data = static_cast<StatData**>(calloc(static_cast<size_t>(n) + 1, sizeof(StatData*)));
    if (!data) abort();
    // Values of other classes, and null elements, are left out: the row
    // keeps the ones it can carry, in order.
    int k = 0;
    for (jsize i = 0; i < n; i++) {
        LocalRef v(env, env->GetObjectArrayElement(values, i));
        if (!v) continue;
        if (env->IsInstanceOf(v.get(), _LongClass)) {
            data[k++] = new StatData(1, env->CallLongMethod(v.get(), _longValueMethod));
        } else if (env->IsInstanceOf(v.get(), _DoubleClass)) {
            data[k++] = new StatData(env->CallDoubleMethod(v.get(), _doubleValueMethod));
        } else if (env->IsInstanceOf(v.get(), _IntClass)) {
            data[k++] = new StatData(1, static_cast<long long>(
                                            env->CallIntMethod(v.get(), _intValueMethod)));
        }
        if (env->ExceptionCheck()) break;
    }
    auto* row = new StatRow(cls, id, label.c_str(), data);
    if (_serverEntry) {
        _serverEntry->addRow(row);
    } else {
        delete row;
    }
}

void JNICALL startStatEntry(JNIEnv*, jclass) {
    delete _serverEntry;
    _serverEntry = new StatEntry(static_cast<long>(time(nullptr)));
}

void JNICALL endStatEntry(JNIEnv*, jclass) {
    StatEntry* e = _serverEntry;
    _serverEntry = nullptr;
    Vantrel::addServerStats<StatEntry>(e);
}

void JNICALL setReady(JNIEnv*, jclass, jboolean ready) {
    Vantrel::setReady(ready == JNI_TRUE);
}

jstring JNICALL getHostname(JNIEnv* env, jclass) {
    return newJString(env, Vantrel::instance()->hostName);
}

void JNICALL addShutdownHandler(JNIEnv* env, jclass, jobject handler) {
    if (!handler) return;
    s_addShutdownHandler(new JShutdownHandler(env->NewGlobalRef(handler)));
}

jstring JNICALL decodePassword(JNIEnv* env, jclass, jstring jtext) {
    velSetEnv(env);
    if (!jtext) return nullptr;
    JStringUtf8 text(env, jtext);
    PasswordBuffer b;
    jstring r = Vantrel::decodePassword(text.c_str(), b.text, sizeof b.text) == 0 ? b.toJava(env)
                                                                                  : nullptr;
    // The text may be a password itself, given where a reference belongs.
    text.wipe();
    return r;
}

jstring JNICALL getVantrelProperty(JNIEnv* env, jclass, jstring jkey) {
    if (!jkey) return nullptr;
    JStringUtf8 key(env, jkey);
    char* value = s_getStringProperty(key.c_str(), nullptr);
    if (!value) return nullptr;
    jstring s = newJString(env, value);
    s_freeStringProperty(value);
    return s;
}

void JNICALL addVantrelPropertiesListener(JNIEnv* env, jclass, jobject listener) {
    if (!listener) return;
    Vantrel::addVantrelPropertiesListener(
        new _VantrelPropertiesListener(env->NewGlobalRef(listener)));
}

jobject JNICALL getVantrelProperties(JNIEnv* env, jclass) {
    // Held for the call: a reload on another thread cannot free it meanwhile.
    std::shared_ptr<const Properties> loaded = s_holdVantrelProperties();
    std::unique_ptr<Attributes> a(loaded ? loaded->getProperties() : nullptr);
    if (!a) a = std::make_unique<Attributes>();
    return makeAttributes(env, a.get());
}

template <class F>
void* fn(F* f) {
    return reinterpret_cast<void*>(f);
}

JNINativeMethod row(const char* name, const char* sig, void* f) {
    return {const_cast<char*>(name), const_cast<char*>(sig), f};
}

}  // namespace

RuleSet** __getRules(const char* assetId) {
    jobject helper = __atomic_load_n(&_ruleHelper, __ATOMIC_ACQUIRE);
    if (!helper) return nullptr;
    JNIEnv* env = velJniAttach();
    if (!env) return nullptr;
    // The directory's thread never returns to the virtual machine: nothing
    // made here may stay behind.
    if (env->PushLocalFrame(16) != 0) {
        env->ExceptionClear();
        return nullptr;
    }
    RuleSet** sets = nullptr;
    jclass cls = env->FindClass("com/quen/vantrel/agent/RuleHelper");
    jmethodID getRules =
        cls ? env->GetMethodID(cls, "getRules", "(Ljava/lang/String;)[Lcom/quen/vantrel/alert/RuleSet;")
            : nullptr;
    if (getRules) {
        jstring id = newJString(env, assetId);
        auto rules = static_cast<jobjectArray>(env->CallObjectMethod(helper, getRules, id));
        if (testException(env, "RuleHelper threw unexpected exception on (getRules)") == 0 &&
            rules) {
            jsize n = env->GetArrayLength(rules);
            sets = static_cast<RuleSet**>(calloc(static_cast<size_t>(n) + 1, sizeof(RuleSet*)));
            if (!sets) abort();
            // A rule set that does not convert is left out; the array stays
            // dense and null-terminated.
            int k = 0;
            for (jsize i = 0; i < n; i++) {
                LocalRef e(env, env->GetObjectArrayElement(rules, i));
                if (!e) continue;
                if (RuleSet* rs = toNativeRuleSet(env, e.get())) sets[k++] = rs;
            }
        }
    }
    testAndLogException(env, "Unexpected exception asking the RuleHelper");
    env->PopLocalFrame(nullptr);
    return sets;
}

void _VantrelPropertiesListener::propertiesChanged() {
    // Never calls Java here: the helper thread tells the listener.
    queueEventToJavaWorker(_listener);
}

std::vector<JNINativeMethod> agentHelperRows() {
    return {
        row("setPassword", "(Ljava/lang/String;Ljava/lang/String;)V", fn(setPassword)),
        row("getPassword", "(Ljava/lang/String;)Ljava/lang/String;", fn(getPassword)),
        row("validateLogin", "(Ljava/lang/String;Ljava/lang/String;)[Ljava/lang/String;",
            fn(validateLogin)),
        row("getNativeGroups", "(Ljava/lang/String;)[Ljava/lang/String;", fn(getNativeGroups)),
        row("getLocalAuthServices", "()[Ljava/lang/String;", fn(getLocalAuthServices)),
        row("getServesDomain", "()Ljava/lang/String;", fn(getServesDomain)),
        row("getAuthenticates", "()Ljava/lang/String;", fn(getAuthenticates)),
        row("loginServiceUser", "(Ljava/lang/String;)Lcom/quen/vantrel/Principal;",
            fn(loginServiceUser)),
        row("getServesDirectory", "()Lcom/quen/vantrel/Directory;", fn(getServesDirectory)),
        row("notifyRuleSetAddOrChange", "(Lcom/quen/vantrel/alert/RuleSet;[Ljava/lang/String;)V",
            fn(notifyRuleSetAddOrChange)),
        row("notifyRuleSetRemoved", "(Ljava/lang/String;Ljava/lang/String;[Ljava/lang/String;)V",
            fn(notifyRuleSetRemoved)),
        row("registerRuleHelper", "(Lcom/quen/vantrel/agent/RuleHelper;)V", fn(registerRuleHelper)),
        row("getServerMode", "()Ljava/lang/String;", fn(getServerMode)),
        row("setLastTick", "(J)V", fn(setLastTick)),
        row("addStatRow", "(IILjava/lang/String;[Ljava/lang/Object;)V", fn(addStatRow)),
        row("startStatEntry", "()V", fn(startStatEntry)),
        row("endStatEntry", "()V", fn(endStatEntry)),
        row("setReady", "(Z)V", fn(setReady)),
        row("getHostname", "()Ljava/lang/String;", fn(getHostname)),
        row("addShutdownHandler", "(Lcom/quen/vantrel/agent/ShutdownHandler;)V",
            fn(addShutdownHandler)),
        row("decodePassword", "(Ljava/lang/String;)Ljava/lang/String;", fn(decodePassword)),
        row("getVantrelProperty", "(Ljava/lang/String;)Ljava/lang/String;", fn(getVantrelProperty)),
        row("addVantrelPropertiesListener", "(Lcom/quen/vantrel/agent/VantrelPropertiesListener;)V",
            fn(addVantrelPropertiesListener)),
        row("getVantrelProperties", "()Lcom/quen/vantrel/AnyMap;", fn(getVantrelProperties)),
    };
}
