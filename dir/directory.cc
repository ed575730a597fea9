#include "dir/directory.h"

#include <mutex>

#include "coms/principal.h"
#include "coms/statsfile.h"
#include "coms/velevent.h"
#include "dir/asset.h"
#include "object/auditlog.h"
#include "object/challenge.h"
#include "object/expectlist.h"
#include "object/javaobject.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "object/securityobject.h"
#include "object/taskdata.h"
#include "object/userprompt.h"
#include "object/valuexlators.h"

void Directory::init() {
    static std::once_flag once;
    std::call_once(once, [] {
        MessageBase::setPrincipalXlator(PrincipalXlator);
        MessageBase::registerObjectXlator(kIdExpectEntry, ExpectEntryXlator);
        MessageBase::registerObjectXlator(kIdExpectList, ExpectListXlator);
        MessageBase::registerObjectXlator(kIdExpectListL, ExpectListLXlator);
        MessageBase::registerObjectXlator(kIdExpectEntryList, ExpectEntryListXlator);
        MessageBase::registerObjectXlator(kIdAuditLogEntry, AuditLogEntryXlator);
        MessageBase::registerObjectXlator(kIdJavaObject, JavaObjectXlator);
        MessageBase::registerObjectXlator(kIdSecurityObject, SecurityObjectXlator);
        MessageBase::registerObjectXlator(kIdPrincipal, PrincipalXlator);
        MessageBase::registerObjectXlator(kIdPrincipalFt, PrincipalXlator);
        MessageBase::registerObjectXlator(kIdAsset, AssetXlator);
        MessageBase::registerObjectXlator(kIdTaskData, TaskDataXlator);
        MessageBase::registerObjectXlator(kIdUptimeData, UptimeDataXlator);
        registerValueTranslators();
        MessageBase::registerObjectXlator(kIdEmbDeviceChallenge, EmbDeviceChallengeXlator);
        MessageBase::registerObjectXlator(kIdUserPrompt, UserPromptXlator);
        MessageBase::registerObjectXlator(kIdUserPromptList, UserPromptListXlator);
        MessageBase::registerObjectXlator(kIdUserPromptEntry, UserPromptEntryXlator);
        MessageBase::registerObjectXlator(kIdVelEvent, VelEventXlator);
        MessageBase::registerObjectXlator(kIdStatsFile, StatsFileXlator);
    });
}
