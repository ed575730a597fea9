#pragma once

// The natives of the agent's small service classes (DomainHelper,
// AssetMonitoringHelper, VelEventHelper, AssetMapperHelper, LogHelper,
// CiUpdateHelper) and the three native objects that carry calls from the
// host or the directory into Java: the event-listener wrapper, the asset
// mapper and the configuration-item dispatcher.
//
// Everything registered here stays for the life of the process; an object
// replaced by a later registration is kept too, since another thread may be
// calling it at that moment. No native object uses another thread's JNI
// environment: each gets its own calling thread's (velJniAttach).

#include <jni.h>

#include <vector>

#include "dir/assetmapper.h"
#include "platform/hostrt/vantrel_rt.h"

class CiUpdate;

// The rows of each class's registration table, in table order.
std::vector<JNINativeMethod> domainHelperRows();
std::vector<JNINativeMethod> assetMonitoringHelperRows();
std::vector<JNINativeMethod> velEventHelperRows();
std::vector<JNINativeMethod> assetMapperHelperRows();
std::vector<JNINativeMethod> logHelperRows();
std::vector<JNINativeMethod> ciUpdateHelperRows();

// Hands each host event to a Java VelEventListener: a copy of the event goes
// to the Java helper thread, which calls the listener there. Runs on the
// host's firing thread and never calls Java itself.
class VelEventListenerWrapper : public VelEventListener {
  public:
    explicit VelEventListenerWrapper(jobject globalRef) : _listener(globalRef) {}
    void handleEvent(const VelEvent* event) override;

    jobject _listener;  // global reference
};

// The directory's asset mapper over a Java com/quen/vantrel/AssetMapper.
//
// It runs on the directory's threads: the exec-dir thread while it opens
// providers and looks assets up, and the coms thread where the network
// provider checks an agent's key. A Java mapper that is slow (or waits for
// the directory itself) stalls those threads, and with them every session
// and connection of the process: the Java side must answer from memory.
class AssetMapperImpl : public AssetMapper {
  public:
    explicit AssetMapperImpl(jobject globalRef) : _mapper(globalRef) {}
    // A new record the caller owns; null when Java gives null, throws, or
    // its answer does not convert.
    Asset* getAsset(const char* id) override;
    Endpoint* getEndpoint(const char* id) override;
    // True only when Java answers true; a Java exception counts as false.
    bool isValidAgentByKey(const char* key) override;

    jobject _mapper;  // global reference
};

// The Java mapper as VantrelImpl.getAssetMapper gives it back (a global
// reference), null until setAssetMapper.
extern jobject _assetMapper;

// The configuration-item dispatcher the host calls with an update it hands
// over; null until a Java listener is registered, then ciDispatch.
extern void (*ciUpdateDispatcher)(CiUpdate* update);
// The registered Java CiUpdateListener (a global reference), and the
// environment of the thread that registered it (recorded only: a dispatch
// uses its own thread's).
extern jobject dh;
extern JNIEnv* dhe;

// Delivers `update` (taken) to the Java listener on the calling thread. An
// update that does not convert to Java is dropped with a log line: the
// listener never receives an unset object.
void ciDispatch(CiUpdate* update);
