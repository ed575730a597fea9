#pragma once

// The registration of the natives of the product's Java classes.
//
// Each table binds the natives of one Java class to their functions through
// RegisterNatives; a name or signature the class does not declare makes that
// class's registration fail. The tables hold the rows whose functions this
// module has; the natives a Java class declares beyond them stay unbound
// (calling one throws UnsatisfiedLinkError) and are listed, pending, beside
// the Java classes. The natives the virtual machine would find by their
// exported JNI names are registered too, because it does not look names up
// in a library the host loaded with dlopen; they keep their exported names
// for a stand-alone program that loads the module with System.loadLibrary.
//
// All registration runs on the thread that created the virtual machine,
// after findCommonClassesAndMethods.

#include <jni.h>

#include <vector>

struct NativeTable {
    const char* className;  // slash form
    jclass* classRef;       // the cached class, or null: found by name
    std::vector<JNINativeMethod> rows;
};

// The agent-helper classes' tables, in registration order.
const std::vector<NativeTable>& agentHelperTables();
// The bridge's tables, in registration order (a class may appear twice).
const std::vector<NativeTable>& bridgeTables();
// The natives with exported JNI names, registered as well.
const std::vector<NativeTable>& exportedNameTables();

// Registers one table: 0, or the failed registration's result with its Java
// exception pending (a table without rows registers nothing and gives 0).
int registerTable(JNIEnv* env, const NativeTable& t);

// The agent-helper tables; their results are ignored and a failure's
// exception is left for the test after the bridge rows.
void registerAgentHelperNatives(JNIEnv* env);

// The bridge tables, then the exported-name natives. After the CAny, CAnyMap
// and CAnyArray rows a pending exception (from any earlier registration)
// ends the process with status 1; a later failure is logged and described
// and the start goes on. Returns the last registration's result.
int registerNativeMethods(JNIEnv* env);
// The same over the given tables (registerNativeMethods passes the module's).
int registerTables(JNIEnv* env, const std::vector<NativeTable>& tables,
                   const std::vector<NativeTable>& exported);

extern "C" {
JNIEXPORT void JNICALL Java_com_quen_vantrel_VelLibrary_start(JNIEnv* env, jclass);
JNIEXPORT void JNICALL Java_com_quen_vantrel_VelLibrary_setLog(JNIEnv* env, jclass, jstring path);
JNIEXPORT void JNICALL Java_com_quen_vantrel_VelLibrary_logToStdout(JNIEnv* env, jclass);
JNIEXPORT jstring JNICALL Java_com_quen_vantrel_Vantrel_getInstallPath(JNIEnv* env, jclass,
                                                                       jobject);
}
