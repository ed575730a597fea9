#pragma once

// The stand-in host process: it fills the host runtime's instance from its
// configuration, loads the module with dlopen, attaches the signal thread and
// runs the module's start on a thread of its own with an 8 MiB stack.
//
// Threads: the process's main thread loads everything and becomes the
// runtime's main thread (attachMainThread blocks SIGTERM, SIGCHLD, SIGHUP and
// SIGQUIT there and in every thread made later); the signal thread takes them
// (SIGTERM: shutdown handlers newest first, then exit 0; SIGHUP: reload of
// the configuration properties, then the host's properties listeners;
// SIGQUIT: the module's Java thread dump). The module thread calls
// moduleMain, then a configured server library's vantrelServerStart (a
// domain server: its listeners then run beside the module), then
// startJavaModule for each configured Java module and
// runJavaClass for the main class, all on the same thread, since the
// virtual machine's start environment belongs to it; it never returns while
// the virtual machine runs.
//
// The host's own lines go to standard error, prefixed "vantrel_host: ";
// they never hold a password.

#include <pthread.h>

#include <memory>
#include <string>

#include "platform/host/hostconfig.h"

class ChildListener;
class EventHandler;
class Properties;

// The module's entry points and the runtime calls the host makes, looked up
// in the loaded module. The C++ ones are found by their mangled names.
struct ModuleEntries {
    void* handle = nullptr;
    int (*moduleMain)() = nullptr;
    int (*startJavaModule)(const char*, const Properties*) = nullptr;
    void (*runJavaClass)(const char*) = nullptr;
    int (*attachMainThread)(ChildListener*, bool) = nullptr;
    void (*attachSignalHandler)(int, EventHandler*) = nullptr;
    void (*setPropertiesPath)(const char*) = nullptr;
    bool (*testProperties)(bool, void (*)(const Properties*)) = nullptr;
    // The current configuration properties, held while a Java module starts,
    // so a reload on the signal thread cannot free them meanwhile.
    std::shared_ptr<const Properties> (*holdProperties)() = nullptr;
    int (*setLog)(const char*) = nullptr;
    const char** commandPath = nullptr;
    void (*setTrustFile)(const char*) = nullptr;
};

// The entry of a configured server library: 0 once its listeners run.
using ServerStart = int (*)(const char* config);

// Loads the module at `path` (RTLD_NOW) and looks its entries up: moduleMain,
// attachMainThread, attachSignalHandler and the properties calls are
// required; startJavaModule, runJavaClass, commandPath and the trust file's
// call are required only when the configuration names Java modules, a main
// class, a credentials helper or a trust file. False with the reason.
bool loadModule(const std::string& path, const HostConfig& config, ModuleEntries* out,
                std::string* error);

// Fills the host runtime's instance, the sizing globals, the password store,
// the service users and the agent's certificate and key from the
// configuration. The private key file must be owned by this user and
// readable by nobody else; the key must match the certificate. False with the
// reason (never a secret).
bool applyHostConfig(const HostConfig& config, std::string* error);

// Runs `fn(arg)` on a new joinable thread with an 8 MiB stack.
bool startBigStackThread(void* (*fn)(void*), void* arg, pthread_t* thread, std::string* error);
constexpr size_t kModuleStackSize = 8u << 20;

// The whole run after the configuration is read: exit status 1 when the
// module cannot be loaded or started (the Java main class ending the process
// is the normal end of a run with one).
int runHost(const HostConfig& config);
