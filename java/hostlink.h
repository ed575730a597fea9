#pragma once

// What the module reads from and hands to the host's runtime library, in one
// place: the rest of the bridge never includes the host's header, except the
// agent natives (java/agenthelper.*, java/agentservices.*), which are the
// host's own calls made from Java and instantiate its templates with the
// module's types.

#include <jni.h>

#include <optional>
#include <string>

class DirectorySPI;
class EventHandler;

// The identify hook the module stores in the host instance.
using IdentifyHook = int (*)(int code, const char* s1, const char* s2, const char* s3,
                             const char* s4, const char* s5, const char* s6, const char* s7,
                             const char* s8, const char* s9);

struct HostView {
    std::string installRoot;
    std::optional<std::string> servesDomain;
    std::optional<std::string> assetName;
    int perfDh = 0;
    int perfSh = 0;
    double perfEden = 0;
    double perfShareFactor = 1.0;
};

// The host instance's start data and sizing globals.
HostView readHost();
// The installation root of the host instance.
std::string hostInstallRoot();
void setHostIdentifyHook(IdentifyHook hook);
// ha_register_native_methods of the host.
void hostRegisterNatives(JNIEnv* env);
// Stores the handler the host fires to dump the Java threads; the host's
// signal thread may read it meanwhile (it loads it with acquire).
void setHostJavaEventHandler(EventHandler* handler);
// HostSPI::federate of the host: registers a provider with its directory.
void hostFederate(const char* name, bool flag, DirectorySPI* provider);
