#pragma once

// The small natives of four Java classes, as rows of their registration
// tables:
// - alert/Alert: the read-only view of a native Alert that a Java alert
//   listener is given (java/javaalertlistener.h makes it); it owns the
//   alert, and its close(long) releases it.
// - monitor/AlertFactory and monitor/Alert: the Java monitor raises alerts
//   and events about directory objects through the server's factory and
//   updates them; monitor/Alert owns its native alert.
// - regex/QuenPattern: the expression language's regular expressions (with
//   their retry and stack limits, so a pathological pattern from Java ends
//   as "no match"); the Java object owns its native pattern.
// - VantrelProperties: typed reads of the configuration with defaults.
//
// Every native runs on its calling Java thread. A getter on an object whose
// native pointer is 0 returns its type's default (0, false, null), except
// QuenPattern.isError, which is then true. Null Java arguments never reach
// native code as texts or objects: each is checked first.

#include <jni.h>

#include <vector>

class AlertFactory;

// The server's alert factory; null at load, set only by the host. Not owned.
extern AlertFactory* _serverAlertFactory;

std::vector<JNINativeMethod> alertRows();
std::vector<JNINativeMethod> monitorAlertFactoryRows();
std::vector<JNINativeMethod> monitorAlertRows();
std::vector<JNINativeMethod> quenPatternRows();
std::vector<JNINativeMethod> vantrelPropertiesRows();
