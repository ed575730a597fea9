#pragma once

// Logins decided by the product's Java code: a Java com/quen/vantrel/AuthHelper,
// registered once through VantrelImpl.registerAuthHelper, answers them. The
// host calls these callbacks (two of them through the login-helper table
// `_authHelper`, dir/managedconnection.h: slot 0 javaLoginUser, slot 2
// javaLoginService); nothing in the module does.
//
// Each answer is a new native text the caller frees with free(), or null:
// when Java answered null, when no helper is registered, when the thread has
// no environment, or when the Java method threw (the exception is cleared and
// logged). The texts passed in may be credentials: the bridge's own native
// copies of them and of the answer are wiped before they are released.

#include <jni.h>

class Challenge;
class Principal;

// Global reference to the registered Java AuthHelper; null until then.
// Written once, by VantrelImpl.registerAuthHelper, before any login.
extern jobject jah;

// loginUser(a, b, c) on the helper.
char* javaLoginUser(const char* a, const char* b, const char* c);
// loginService(a Java copy of the principal, service) on the helper. `env` is
// the caller's JNIEnv* or null (then the thread's own); `status`, when not
// null, receives the status of a Java exception (a DirectoryException's code,
// else 25), which also gives null.
char* javaLoginService(void* env, const Principal* principal, const char* service, int* status);
// loginUser(the device challenge's first text, its second text, text); an
// absent text of the challenge passes null. A null challenge, or one that is
// not an EmbDeviceChallenge, gives null without asking Java.
char* javaEmbLoginUser(const Challenge* challenge, const char* text);
