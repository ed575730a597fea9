// A module for the host's tests: the module's entry points without a virtual
// machine, over the real runtime (its signal thread and shutdown list), so
// the host's loading, start thread and SIGTERM handling can be watched from
// outside. Everything it learns it prints to standard output, a line each.
//
//   moduleMain         prints its stack size and what the host put in the
//                      instance; returns $FAKE_MODULE_MAIN_RC (0 by default)
//   startJavaModule    prints the name; "shutdown-handlers" adds the handlers
//                      "first" then "second"; "properties-listener" adds a
//                      host properties listener that prints "propertiesChanged"
//   runJavaClass       "wait": prints "waiting" and waits for a signal;
//                      "return": returns (which the host must not take as an
//                      end); any other name: exits with status 0
//   s_setTrustFile     prints the path
//   vantrelServerStart (the module stands in for a server library too)
//                      prints its configuration; returns $FAKE_SERVER_RC

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/hostrt/vantrel_rt.h"
#include "runtime/perf.h"

class Properties;

namespace {

void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
    line[n++] = '\n';
    // One write a line: the test reads a pipe while the process runs.
    ssize_t ignored = write(1, line, static_cast<size_t>(n));
    (void)ignored;
}

class Named : public ShutdownHandler {
  public:
    explicit Named(const char* name) : _name(name) {}
    void shutdown() override { out("shutdown %s", _name); }

  private:
    const char* _name;
};

class PropertiesPrinter : public VantrelPropertiesListener {
  public:
    void propertiesChanged() override { out("propertiesChanged"); }
};

const char* orNull(const char* s) {
    return s ? s : "(null)";
}

}  // namespace

extern "C" int moduleMain() {
    size_t stack = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    out("moduleMain stack=%zu", stack);
    Vantrel* v = Vantrel::instance();
    out("root=%s domain=%s asset=%s mode=%s", v->installRoot, orNull(v->servesDomain),
        orNull(v->assetName), v->serverMode);
    out("sizing dh=%d sh=%d eden=%.2f share=%.2f", _perf_dh, _perf_sh, _perf_eden,
        _perf_share_factor);
    out("identity=%s", v->agentCert && v->agentKey ? "set" : "none");
    const char* rc = getenv("FAKE_MODULE_MAIN_RC");
    return rc ? atoi(rc) : 0;
}

extern "C" int startJavaModule(const char* name, const Properties* props) {
    out("start %s props=%s", name, props ? "set" : "null");
    if (strcmp(name, "shutdown-handlers") == 0) {
        s_addShutdownHandler(new Named("first"));
        s_addShutdownHandler(new Named("second"));
    }
    if (strcmp(name, "properties-listener") == 0) {
        static PropertiesPrinter printer;
        Vantrel::addVantrelPropertiesListener(&printer);
    }
    return 0;
}

extern "C" void runJavaClass(const char* name) {
    out("run %s", name);
    if (strcmp(name, "wait") == 0) {
        out("waiting");
        for (;;) pause();
    }
    if (strcmp(name, "return") == 0) return;
    exit(0);
}

void s_setTrustFile(const char* path) {
    out("trust %s", path);
}

extern "C" int vantrelServerStart(const char* config) {
    out("server start %s", config);
    const char* rc = getenv("FAKE_SERVER_RC");
    return rc ? atoi(rc) : 0;
}
