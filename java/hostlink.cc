#include "java/hostlink.h"

#include "platform/hostrt/vantrel_rt.h"

HostView readHost() {
    Vantrel* v = Vantrel::instance();
    HostView h;
    h.installRoot = v->installRoot ? v->installRoot : "";
    if (v->servesDomain) h.servesDomain = v->servesDomain;
    if (v->assetName) h.assetName = v->assetName;
    h.perfDh = _perf_dh;
    h.perfSh = _perf_sh;
    h.perfEden = _perf_eden;
    h.perfShareFactor = _perf_share_factor;
    return h;
}

std::string hostInstallRoot() {
    const char* r = Vantrel::instance()->installRoot;
    return r ? r : "";
}

void setHostIdentifyHook(IdentifyHook hook) {
    Vantrel::instance()->identifyProc = hook;
}

void hostRegisterNatives(JNIEnv* env) {
    ha_register_native_methods(env);
}

void setHostJavaEventHandler(EventHandler* handler) {
    // The host's signal thread reads it at any time (SIGQUIT): release, so the
    // handler is whole before the host can see it. The host declares the
    // variable plain, hence the builtin.
    __atomic_store_n(&_javaEventHandler, handler, __ATOMIC_RELEASE);
}

void hostFederate(const char* name, bool flag, DirectorySPI* provider) {
    HostSPI::federate(name, flag, provider);
}
