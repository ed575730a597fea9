#pragma once

// The natives of com/quen/vantrel/agent/AgentHelper: the Java agent's door to
// its host (stored passwords, login checks, host facts, rule-set notices to
// managed agents, server statistics, readiness, shutdown handlers and the
// configuration properties), and the two objects two of them install.
//
// Passwords cross in a 132-byte buffer (at most 131 bytes and the
// terminator) that is wiped as soon as the Java string exists; the native
// copies of Java texts that hold secrets are wiped before they are released.
// getPassword and decodePassword hand stored secrets to Java code in this
// virtual machine: by design, the Java agent is the host's own code and the
// store's user.
//
// The natives run on the calling Java thread and take no lock. The four
// statistics natives share `_serverEntry` without one: they must not be
// called from two threads at once.

#include <jni.h>

#include <vector>

#include "platform/hostrt/vantrel_rt.h"

class RuleSet;
class StatEntry;

// The rows of AgentHelper's registration table, in table order.
std::vector<JNINativeMethod> agentHelperRows();

// The statistics entry being filled between startStatEntry and endStatEntry,
// or null.
extern StatEntry* _serverEntry;

// The registered Java RuleHelper (a global reference), or null.
extern jobject _ruleHelper;

// The rule-set provider that registerRuleHelper installs in _ruleHelperFn:
// asks the Java RuleHelper for the rule sets of `assetId` on the calling
// thread (attached on first use). A new null-terminated malloc'd array of
// the rule sets that converted, which the caller owns with its rule sets;
// null when there is no environment, no helper, Java threw or gave null.
RuleSet** __getRules(const char* assetId);

// Tells a Java VantrelPropertiesListener of each reload of the configuration
// properties, on the Java helper thread. Holds a global reference; never
// freed (the host keeps it for good).
class _VantrelPropertiesListener : public VantrelPropertiesListener {
  public:
    explicit _VantrelPropertiesListener(jobject globalRef) : _listener(globalRef) {}
    void propertiesChanged() override;

    jobject _listener;
};
