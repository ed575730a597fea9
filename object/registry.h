#pragma once

// Object ids and the two process-wide registries.
//
// Every type that travels in the tagged encoding is named on the wire by a
// 32-bit object id and encoded by one translator registered under that id
// (MessageBase::registerObjectXlator, declared in object/mesg.h): the newest
// registration of an id wins, and a null translator hides the older ones. Id 7
// is bound to the principal translator inside the codec itself. The list is
// filled once at start-up (Directory::init) before messages flow, and only read
// afterwards; it takes no lock.
//
// Registry maps names to objects for the host, which names directory providers
// through it. It is filled and emptied by the host while no resolution runs, and
// takes no lock either.

#include "object/mesg.h"

// The object ids of the encoded types (the wire values are fixed).
enum ObjectId : int {
    kIdPrincipal = 7,
    kIdPrincipalFt = 97,
    kIdSecurityObject = 99,
    kIdAny = 1000,
    kIdAttributes = 1001,
    kIdAttributesA = 1002,
    kIdAttributesAL = 1003,
    kIdDirNameEntry = 1004,
    kIdDirNameEntryA = 1005,
    kIdDirNameEntryAl = 1006,
    kIdDirName = 1007,
    kIdDirNameN = 1008,
    kIdDirNameNL = 1009,
    kIdDirectoryEnumeration = 1010,
    kIdDirectoryEnumerationEE = 1011,
    kIdDirectoryEnumerationEEL = 1012,
    kIdDirectoryObject = 1013,
    kIdAcl = 1014,
    kIdFutureResult = 1016,
    kIdExecuteUpdate = 1017,
    kIdClassEnumeration = 1020,
    kIdClassEnumerationEE = 1021,
    kIdClassEnumerationEEL = 1022,
    kIdAnyArray = 1030,
    kIdTaskData = 2000,
    kIdUptimeData = 2003,
    kIdStatsFile = 2055,
    kIdFtTransaction = 2101,
    kIdFtXactU = 2102,
    kIdFtXactG = 2103,
    kIdFtXactM = 2104,
    kIdFtXactLU = 2105,
    kIdFtXactLG = 2106,
    kIdFtXactLM = 2107,
    kIdFtTransactionL = 2108,
    kIdFt = 2109,
    kIdFtStatus = 2110,
    kIdFtFilterL = 2111,
    kIdFtFilter = 2112,
    kIdExpectEntry = 2390,
    kIdExpectList = 2391,
    kIdExpectListL = 2392,
    kIdExpectEntryList = 2393,
    kIdUserPrompt = 2400,
    kIdUserPromptList = 2401,
    kIdUserPromptEntry = 2402,
    kIdAuditLogEntry = 2430,
    kIdJavaObject = 2431,
    kIdRule = 2602,
    kIdRuleSet = 2605,
    kIdRuleSetL = 2606,
    kIdRuleSetL2 = 2607,
    kIdRuleSetAssetList = 2608,
    kIdFileIo = 2996,
    kIdAsset = 4000,
    kIdEndpoint = 4001,
    kIdCi = 4881,
    kIdCiUpdate = 4882,
    kIdCiUpdateEntryL = 4883,
    kIdAlert = 4980,
    kIdVelEvent = 4987,
    kIdEmbDeviceChallenge = 50501,
    // Ids that name script classes and Java objects; they have no translator.
    kIdConsole = 500,
    kIdJSON = 501,
    kIdJavaAbstractVariableSetWrapper = 999,
    kIdError = 9223,
    kIdFunction = 9224,
    kIdX = 9229,
    kIdJSMath = 9230,
    kIdDate = 9300,
    kIdIsSetFunction = 9831,
    kIdJSONPrototype = -123,
};

class Registry {
  public:
    // Adds an entry at the head with a private copy of `name`; a name may be
    // registered several times.
    static void registerObject(const char* name, void* object);
    // The object of the newest entry whose name equals `name` exactly, or null.
    static void* getObject(const char* name);
    // Removes every entry holding `object`.
    static void unregisterObject(void* object);

    struct _RegEntry {
        void* _object;
        char* _name;
        _RegEntry* _next;
    };
    static _RegEntry* _regList;  // newest first
};
