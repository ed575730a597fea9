#include "dir/directory.h"

#include <mutex>

#include "coms/principal.h"
#include "coms/statsfile.h"
#include "coms/velevent.h"
#include "dir/asset.h"
#include "dir/futureresult.h"
#include "dir/xpldirectoryobject.h"
#include "object/acl.h"
#include "object/alert.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/auditlog.h"
#include "object/challenge.h"
#include "object/ci.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "object/expectlist.h"
#include "object/javaobject.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "object/rule.h"
#include "object/securityobject.h"
#include "object/taskdata.h"
#include "object/userprompt.h"

namespace {

struct Registration {
    int id;
    ObjectXlator fn;
};

// In the order of the id table; the types of later subsystems join it there.
const Registration kRegistrations[] = {
    {kIdExpectEntry, ExpectEntryXlator},
    {kIdExpectList, ExpectListXlator},
    {kIdExpectListL, ExpectListLXlator},
    {kIdExpectEntryList, ExpectEntryListXlator},
    {kIdAuditLogEntry, AuditLogEntryXlator},
    {kIdJavaObject, JavaObjectXlator},
    {kIdSecurityObject, SecurityObjectXlator},
    {kIdPrincipal, PrincipalXlator},
    {kIdPrincipalFt, PrincipalXlator},
    {kIdAsset, AssetXlator},
    {kIdTaskData, TaskDataXlator},
    {kIdUptimeData, UptimeDataXlator},
    {kIdAny, AnyXlator},
    {kIdAnyArray, AnyArrayXlator},
    {kIdAttributes, AttributesXlator},
    {kIdAttributesA, AttributesAXlator},
    {kIdAttributesAL, AttributesALXlator},
    {kIdDirName, DirNameXlator},
    {kIdDirNameN, DirNameNXlator},
    {kIdDirNameNL, DirNameNLXlator},
    {kIdDirNameEntry, DirNameEntryXlator},
    {kIdDirNameEntryA, DirNameEntryAXlator},
    {kIdDirNameEntryAl, DirNameEntryAlXlator},
    {kIdDirectoryEnumeration, DirectoryEnumerationXlator},
    {kIdDirectoryEnumerationEE, DirectoryEnumerationEEXlator},
    {kIdDirectoryEnumerationEEL, DirectoryEnumerationEELXlator},
    {kIdFutureResult, FutureResultXlator},
    {kIdAcl, AclXlator},
    {kIdClassEnumeration, ClassEnumerationXlator},
    {kIdClassEnumerationEE, ClassEnumerationEEXlator},
    {kIdClassEnumerationEEL, ClassEnumerationEELXlator},
    {kIdEmbDeviceChallenge, EmbDeviceChallengeXlator},
    {kIdAlert, AlertXlator},
    {kIdUserPrompt, UserPromptXlator},
    {kIdUserPromptList, UserPromptListXlator},
    {kIdUserPromptEntry, UserPromptEntryXlator},
    {kIdRule, RuleXlator},
    {kIdRuleSetL, RuleSetLXlator},
    {kIdRuleSetL2, RuleSetL2Xlator},
    {kIdRuleSet, RuleSetXlator},
    {kIdRuleSetAssetList, RuleSetAssetListXlator},
    {kIdVelEvent, VelEventXlator},
    {kIdStatsFile, StatsFileXlator},
    {kIdCi, CiXlator},
    {kIdCiUpdate, CiUpdateXlator},
    {kIdCiUpdateEntryL, CiUpdateEntryLXlator},
};

}  // namespace

void Directory::init() {
    static std::once_flag once;
    std::call_once(once, [] {
        MessageBase::setPrincipalXlator(PrincipalXlator);
        for (const Registration& r : kRegistrations) MessageBase::registerObjectXlator(r.id, r.fn);
        XplDirectoryObject::installMaker();
    });
}
