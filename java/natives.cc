/*
 * Binds native methods of the product's Java classes to their C++ functions, and holds a few
 * natives that Java can also find by exported name. Three lists of tables pair a class with its
 * rows; registerTable binds one table, and the loops that call it decide what a failure means. The
 * state that links those loops is the Java exception pending on the thread: a failed registration
 * leaves it there, bridge tables are skipped while it stands, and three marked classes turn it
 * into the end of the process. The exported-name tables come last, once that exception has been
 * dealt with.
 */
#include "java/natives.h"

#include <stdlib.h>

#include <string>

#include "dir/runtimestart.h"
#include "java/agenthelper.h"
#include "java/agentservices.h"
#include "java/alertnatives.h"
#include "java/anynatives.h"
#include "java/classcache.h"
#include "java/enumerationnatives.h"
#include "java/javaobjects.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/mapnatives.h"
#include "java/principalnatives.h"
#include "java/sessions.h"
#include "java/streamnatives.h"
#include "java/values.h"
#include "java/xplnatives.h"
#include "runtime/log.h"

extern jclass _AgentHelperClass;

namespace {

// A row's function as RegisterNatives takes it.
template <class F>
void* fn(F* f) {
    // RegisterNatives takes an untyped pointer, so the compiler can't check a function against the
    // signature string beside it in its row. Whoever changes a native's parameters must change
    // both, or the call from Java passes arguments the function does not expect.
    return reinterpret_cast<void*>(f);
}

}  // namespace

// Each table lists the rows whose functions exist; a class's other natives
// are pending and stay unbound until their rows are added here.
const std::vector<NativeTable>& agentHelperTables() {
    // Built once, on the first call, and kept for the life of the process, so the reference handed
    // out stays valid. A table stores the address of the cached class variable, not its value: a
    // class cached after the list is built is still seen when registerTable reads it.
    static const std::vector<NativeTable> t = {
        {"com/quen/vantrel/agent/AgentHelper", &_AgentHelperClass, agentHelperRows()},
        {"com/quen/vantrel/agent/DomainHelper", nullptr, domainHelperRows()},
        {"com/quen/vantrel/agent/asset/AssetMonitoringHelper", nullptr,
         assetMonitoringHelperRows()},
        {"com/quen/vantrel/agent/VelEventHelper", nullptr, velEventHelperRows()},
        {"com/quen/vantrel/agent/asset/AssetMapperHelper", nullptr, assetMapperHelperRows()},
        {"com/quen/vantrel/agent/LogHelper", nullptr, logHelperRows()},
        {"com/quen/vantrel/agent/CiUpdateHelper", nullptr, ciUpdateHelperRows()},
    };
    return t;
}

// A table's place here decides what its failure costs. Counting from 0, CAny, CAnyMap and
// CAnyArray are 23 to 25: a Java exception raised at or before 25 ends the process, while one from
// VelFile (26) or VantrelProperties (27) is only described. Moving a class across that line
// changes whether the start survives without it.
const std::vector<NativeTable>& bridgeTables() {
    // The casts are there because JNINativeMethod declares its strings as plain char*. Each
    // signature must match the Java declaration exactly: "(J)V" takes a long and returns nothing,
    // "()[Ljava/lang/String;" takes nothing and returns a string array.
    static const std::vector<NativeTable> t = {
        {"com/quen/vantrel/xpl/impl/XplMapCImpl", &_XplMapCImplClass, xplMapCImplRows()},
        {"com/quen/vantrel/DirectoryImpl", &_DirectoryClass, directoryImplRows()},
        {"com/quen/vantrel/DirectoryEnumeration",
         &_DirectoryEnumerationClass,
         {
             {const_cast<char*>("next"), const_cast<char*>("()Z"),
              fn(DirectoryEnumeration_next)},
             {const_cast<char*>("getName"), const_cast<char*>("()Lcom/quen/vantrel/DirNameEntry;"),
              fn(DirectoryEnumeration_getName)},
             {const_cast<char*>("getAttributes"), const_cast<char*>("()Lcom/quen/vantrel/Attributes;"),
              fn(DirectoryEnumeration_getAttributes)},
             {const_cast<char*>("close"), const_cast<char*>("(J)V"),
              fn(DirectoryEnumeration_close)},
             {const_cast<char*>("append"), const_cast<char*>("(Lcom/quen/vantrel/DirNameEntry;Lcom/quen/vantrel/Attributes;Lcom/quen/vantrel/Acl;)V"),
              fn(DirectoryEnumeration_append)},
             {const_cast<char*>("getAcl"), const_cast<char*>("()Lcom/quen/vantrel/Acl;"),
              fn(DirectoryEnumeration_getAcl)},
         }},
        {"com/quen/vantrel/ClassEnumeration",
         &_ClassEnumerationClass,
         {
             {const_cast<char*>("next"), const_cast<char*>("()Z"),
              fn(ClassEnumeration_next)},
             {const_cast<char*>("get"), const_cast<char*>("()Ljava/lang/String;"),
              fn(ClassEnumeration_get)},
             {const_cast<char*>("close"), const_cast<char*>("(J)V"),
              fn(ClassEnumeration_close)},
         }},
        {"com/quen/vantrel/FutureResult", &_FutureResultClass, futureResultRows()},
        {"com/quen/vantrel/VantrelImpl", &_VantrelClass, vantrelImplRows()},
        {"com/quen/vantrel/Principal",
         &_PrincipalClass,
         {
             {const_cast<char*>("containsVantrelGroup"), const_cast<char*>("(Ljava/lang/String;)Z"),
              fn(Principal_containsVantrelGroup)},
             {const_cast<char*>("getLoginUserS"), const_cast<char*>("()Ljava/lang/String;"),
              fn(Principal_getLoginUserS)},
             {const_cast<char*>("getVantrelDomain"), const_cast<char*>("()Ljava/lang/String;"),
              fn(Principal_getVantrelDomain)},
             {const_cast<char*>("getVantrelUserS"), const_cast<char*>("()Ljava/lang/String;"),
              fn(Principal_getVantrelUserS)},
             {const_cast<char*>("close"), const_cast<char*>("(J)V"),
              fn(Principal_close)},
             {const_cast<char*>("containsPrincipalName"), const_cast<char*>("(Lcom/quen/vantrel/PrincipalName;)Z"),
              fn(Principal_containsPrincipalName)},
             {const_cast<char*>("getDefaultGroup"), const_cast<char*>("()Ljava/lang/String;"),
              fn(Principal_getDefaultGroup)},
             {const_cast<char*>("getVantrelGroups"), const_cast<char*>("()[Ljava/lang/String;"),
              fn(Principal_getVantrelGroups)},
             {const_cast<char*>("getSessionId"), const_cast<char*>("()I"),
              fn(Principal_getSessionId)},
             {const_cast<char*>("getNativeUsers"), const_cast<char*>("()[Ljava/lang/String;"),
              fn(Principal_getNativeUsers)},
             {const_cast<char*>("getNativeGroups"), const_cast<char*>("(Ljava/lang/String;)[Ljava/lang/String;"),
              fn(Principal_getNativeGroups)},
             {const_cast<char*>("getLoginGroups"), const_cast<char*>("()[Ljava/lang/String;"),
              fn(Principal_getLoginGroups)},
             {const_cast<char*>("asAuthString"), const_cast<char*>("()Ljava/lang/String;"),
              fn(Principal_asAuthString)},
             {const_cast<char*>("getXLoginToken"), const_cast<char*>("(Ljava/lang/String;)Ljava/lang/String;"),
              fn(Principal_getXLoginToken)},
             {const_cast<char*>("getEncodedString"), const_cast<char*>("()Ljava/lang/String;"),
              fn(Principal_getEncodedString)},
         }},
        {"com/quen/vantrel/SearchHelper",
         &_SearchHelperClass,
         {
             {const_cast<char*>("classMatches"), const_cast<char*>("(Ljava/lang/String;)Z"),
              fn(SearchHelper_classMatches)},
             {const_cast<char*>("attributeMatches"), const_cast<char*>("(Ljava/lang/String;Lcom/quen/vantrel/Attribute;)Z"),
              fn(SearchHelper_attributeMatches)},
             {const_cast<char*>("shouldAddAttribute"), const_cast<char*>("(Ljava/lang/String;)Z"),
              fn(SearchHelper_shouldAddAttribute)},
         }},
        {"com/quen/vantrel/Execute$ExecProcess",
         nullptr,
         {
             {const_cast<char*>("start"), const_cast<char*>("()V"),
              fn(ExecProcess_start)},
             {const_cast<char*>("waitProcess"), const_cast<char*>("()V"),
              fn(ExecProcess_waitProcess)},
         }},
        {"com/quen/vantrel/DirectoryChangeHelper",
         nullptr,
         {
             {const_cast<char*>("notifyDirectoryAdd"), const_cast<char*>("(Lcom/quen/vantrel/DirNameEntry;Lcom/quen/vantrel/Attributes;Lcom/quen/vantrel/Acl;)V"),
              fn(DirectoryChangeHelper_notifyDirectoryAdd)},
             {const_cast<char*>("notifyDirectoryDelete"), const_cast<char*>("(Lcom/quen/vantrel/DirNameEntry;Lcom/quen/vantrel/Attributes;)V"),
              fn(DirectoryChangeHelper_notifyDirectoryDelete)},
             {const_cast<char*>("notifyDirectoryModify"), const_cast<char*>("(Lcom/quen/vantrel/DirNameEntry;Lcom/quen/vantrel/Attributes;Lcom/quen/vantrel/Acl;)V"),
              fn(DirectoryChangeHelper_notifyDirectoryModify)},
             {const_cast<char*>("close"), const_cast<char*>("(J)V"),
              fn(DirectoryChangeHelper_close)},
             {const_cast<char*>("notifyDirectoryAddMulti"), const_cast<char*>("([Lcom/quen/vantrel/DirNameEntry;[Lcom/quen/vantrel/Attributes;[Lcom/quen/vantrel/Acl;)V"),
              fn(DirectoryChangeHelper_notifyDirectoryAddMulti)},
             {const_cast<char*>("notifyDirectoryModifyMulti"), const_cast<char*>("([Lcom/quen/vantrel/DirNameEntry;[Lcom/quen/vantrel/Attributes;[Lcom/quen/vantrel/Acl;)V"),
              fn(DirectoryChangeHelper_notifyDirectoryModifyMulti)},
             {const_cast<char*>("notifyDirectoryDeleteMulti"), const_cast<char*>("([Lcom/quen/vantrel/DirNameEntry;[Lcom/quen/vantrel/Attributes;)V"),
              fn(DirectoryChangeHelper_notifyDirectoryDeleteMulti)},
         }},
        {"com/quen/vantrel/VelInputStream", nullptr, velInputStreamRows()},
        {"com/quen/vantrel/VelOutputStream", nullptr, velOutputStreamRows()},
        {"com/quen/vantrel/SPIDisconnectListener", nullptr, spiDisconnectListenerRows()},
        {"com/quen/vantrel/alert/Alert", &_AlertClass, alertRows()},
        {"com/quen/vantrel/xpl/Strings", &_StringsClass, xplStringsRows()},
        // The Parser and CVariableSet classes are registered twice; the
        // second, whole table replaces the first.
        {"com/quen/vantrel/xpl/Parser", &_Parser, xplParserFirstRows()},
        {"com/quen/vantrel/xpl/Parser", &_Parser, xplParserRows()},
        {"com/quen/vantrel/xpl/CObjRef", nullptr, xplObjRefRows()},
        {"com/quen/vantrel/xpl/CVariableSet", &_CVariableSet, xplVariableSetFirstRows()},
        {"com/quen/vantrel/xpl/CVariableSet", &_CVariableSet, xplVariableSetRows()},
        {"com/quen/vantrel/monitor/AlertFactory", &_monitorAlertFactory, monitorAlertFactoryRows()},
        {"com/quen/vantrel/monitor/Alert", &_monitorAlert, monitorAlertRows()},
        {"com/quen/vantrel/regex/QuenPattern", nullptr, quenPatternRows()},
        {"com/quen/vantrel/xpl/CAny", &_CAny, cAnyRows()},
        {"com/quen/vantrel/xpl/CAnyMap", &_CAnyMap, cAnyMapRows()},
        {"com/quen/vantrel/xpl/CAnyArray", &_CAnyArray, cAnyArrayRows()},
        {"com/quen/vantrel/VelFile", nullptr, velFileRows()},
        {"com/quen/vantrel/VantrelProperties", nullptr, vantrelPropertiesRows()},
    };
    return t;
}

const std::vector<NativeTable>& exportedNameTables() {
    // Principal and Strings have tables among the bridge's too. RegisterNatives binds just the
    // methods it is given, so the rows here add getUser and testExpand and leave the earlier
    // bindings of those classes in place.
    static const std::vector<NativeTable> t = {
        {"com/quen/vantrel/VelLibrary",
         nullptr,
         {
             {const_cast<char*>("start"), const_cast<char*>("()V"),
              fn(Java_com_quen_vantrel_VelLibrary_start)},
             {const_cast<char*>("setLog"), const_cast<char*>("(Ljava/lang/String;)V"),
              fn(Java_com_quen_vantrel_VelLibrary_setLog)},
             {const_cast<char*>("logToStdout"), const_cast<char*>("()V"),
              fn(Java_com_quen_vantrel_VelLibrary_logToStdout)},
         }},
        {"com/quen/vantrel/Principal",
         &_PrincipalClass,
         {
             {const_cast<char*>("getUser"), const_cast<char*>("()Ljava/lang/String;"),
              fn(Java_com_quen_vantrel_Principal_getUser)},
         }},
        {"com/quen/vantrel/Vantrel",
         nullptr,
         {
             {const_cast<char*>("getInstallPath"),
              const_cast<char*>("(Ljava/lang/Object;)Ljava/lang/String;"),
              fn(Java_com_quen_vantrel_Vantrel_getInstallPath)},
         }},
        {"com/quen/vantrel/DirName",
         nullptr,
         {
             {const_cast<char*>("createFromString"),
              const_cast<char*>("(Ljava/lang/String;)Lcom/quen/vantrel/DirName;"),
              fn(Java_com_quen_vantrel_DirName_createFromString)},
         }},
        {"com/quen/vantrel/DirNameEntry",
         nullptr,
         {
             {const_cast<char*>("createFromString"),
              const_cast<char*>("(Ljava/lang/String;)Lcom/quen/vantrel/DirNameEntry;"),
              fn(Java_com_quen_vantrel_DirNameEntry_createFromString)},
         }},
        {"com/quen/vantrel/xpl/Strings",
         &_StringsClass,
         {
             {const_cast<char*>("testExpand"),
              const_cast<char*>("(Ljava/lang/String;)Ljava/lang/String;"),
              fn(Java_com_quen_vantrel_xpl_Strings_testExpand)},
         }},
    };
    return t;
}

int registerTable(JNIEnv* env, const NativeTable& t) {
    // Returns before the class is looked for, so an empty table gives 0 even if its Java class
    // does not exist.
    if (t.rows.empty()) return 0;
    // The cached class is preferred; a null address, or a cache variable that is still null, falls
    // back to a lookup by name. Only the reference made by that lookup goes into local, since this
    // call must release it, while the cached one belongs to the cache.
    jclass cls = t.classRef ? *t.classRef : nullptr;
    jclass local = nullptr;
    if (!cls) cls = local = env->FindClass(t.className);
    // FindClass has left its exception pending here, and registerTables acts on that exception;
    // the -1 itself only leads to a log line.
    if (!cls) return -1;
    int rc = env->RegisterNatives(cls, t.rows.data(), static_cast<jint>(t.rows.size()));
    // JNI allows a local reference to be deleted while an exception is pending, so this is valid
    // after a failed registration too.
    if (local) env->DeleteLocalRef(local);
    return rc;
}

// Must run before registerTables for a failure to be noticed there. If DomainHelper fails, it is
// logged, the next turn of the loop stops, and the tables after it are not registered.
// registerTables then starts with the exception pending, skips every table up to CAny, and ends
// the process there.
void registerAgentHelperNatives(JNIEnv* env) {
    for (const NativeTable& t : agentHelperTables()) {
        // Results ignored: a failure's exception waits for the test below.
        if (env->ExceptionCheck()) break;
        if (registerTable(env, t) != 0) log(0, "Unable to register the natives of %s", t.className);
    }
}

// Works in two passes: the first finds the last table that tests for failure, the second
// registers. For example, if alert/Alert (index 13) raises an exception, tables 14 to 22 are
// skipped, and at CAny (23), itself not registered, the exception is described and the process
// exits.
int registerTables(JNIEnv* env, const std::vector<NativeTable>& tables,
                   const std::vector<NativeTable>& exported) {
    // The CAny, CAnyMap and CAnyArray rows end with the test of every
    // registration before them: a failure there or earlier stays pending
    // until the next of them, which describes it and ends the start.
    size_t lastTested = 0;
    // Needed beside lastTested because 0 is also a real index. With a list that holds none of the
    // tested classes, it stays false and each failure is described at once, as no later test would
    // do it.
    bool anyTested = false;
    auto isTested = [](const NativeTable& t) {
        // Made a std::string so that == compares the text; on the bare pointers it would compare
        // addresses.
        const std::string name = t.className;
        return name == "com/quen/vantrel/xpl/CAny" || name == "com/quen/vantrel/xpl/CAnyMap" ||
               name == "com/quen/vantrel/xpl/CAnyArray";
    };
    for (size_t i = 0; i < tables.size(); ++i)
        if (isTested(tables[i])) {
            lastTested = i;
            anyTested = true;
        }
    int rc = 0;
    for (size_t i = 0; i < tables.size(); ++i) {
        const NativeTable& t = tables[i];
        // No JNI call with an exception pending: the rows after a failure
        // wait for the test.
        if (!env->ExceptionCheck()) {
            // A skipped table leaves rc at the result of the last one tried. The exit below
            // depends on the pending exception and not on rc, so a nonzero result without an
            // exception is logged and the loop goes on.
            rc = registerTable(env, t);
            if (rc != 0) log(0, "Unable to register the natives of %s", t.className);
        }
        // Checked a second time because the registration just made may have raised the exception,
        // or an earlier one may still be waiting.
        if (!env->ExceptionCheck()) continue;
        if (isTested(t)) {
            // ExceptionDescribe prints the exception with its stack trace and also clears it, so
            // the cause has to be printed here, before the exit.
            env->ExceptionDescribe();
            log(0, "Native registration failed; the start cannot go on");
            exit(1);
        }
        // Past the tested rows: described, and the start goes on without
        // that class's natives.
        if (!anyTested || i > lastTested) env->ExceptionDescribe();
    }
    // With the bridge's list no exception is pending at this point: one raised up to the last
    // tested table ended the process, and a later one was cleared when described. That matters
    // because registerTable makes JNI calls without checking first.
    for (const NativeTable& t : exported) {
        rc = registerTable(env, t);
        if (rc != 0) {
            log(0, "Unable to register the natives of %s", t.className);
            // Clears the exception as well as printing it, so the next table can be registered; no
            // failure in this loop ends the process.
            env->ExceptionDescribe();
        }
    }
    // Only the last table's result: if DirName failed and Strings, the last, succeeded, this is 0.
    // The log holds the earlier failures.
    return rc;
}

// The bridge list has to go first, since its tested rows settle any exception left by the
// agent-helper tables before the exported-name loop, which does not check for one.
int registerNativeMethods(JNIEnv* env) {
    installScriptJavaObjects();
    return registerTables(env, bridgeTables(), exportedNameTables());
}

extern "C" {

JNIEXPORT void JNICALL Java_com_quen_vantrel_VelLibrary_start(JNIEnv* env, jclass) {
    // The environment is handed over before the two steps that follow. This native calls neither
    // registration routine itself, and as it returns nothing, Java can learn of a failure only
    // through an exception.
    velSetEnv(env);
    vantrel_init();
    // A failed lookup leaves its exception pending for the Java caller.
    findCommonClassesAndMethods(env);
}

JNIEXPORT void JNICALL Java_com_quen_vantrel_VelLibrary_setLog(JNIEnv* env, jclass, jstring path) {
    // A null path is passed on as null and its result is not looked at. It is kept apart because
    // jstringToUtf8 and the log line below need a real string.
    if (!path) {
        setLog(nullptr);
        return;
    }
    std::string p = jstringToUtf8(env, path);
    // A refused path is only logged and raises no Java exception, so the caller of
    // VelLibrary.setLog can't tell it from success.
    if (setLog(p.c_str()) != 0) log(0, "VelLibrary.setLog refused the path %s", p.c_str());
}

JNIEXPORT void JNICALL Java_com_quen_vantrel_VelLibrary_logToStdout(JNIEnv*, jclass) {
    copyLogToStdout();
}

JNIEXPORT jstring JNICALL Java_com_quen_vantrel_Vantrel_getInstallPath(JNIEnv*, jclass, jobject) {
    return nullptr;
}

}  // extern "C"
