#include "dir/directory.h"

#include <mutex>

#include "coms/principal.h"
#include "dir/xpldirectoryobject.h"
#include "object/acl.h"
#include "object/alert.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/ci.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "object/rule.h"

namespace {

struct Registration {
    int id;
    ObjectXlator fn;
};

// In the order of the id table; the types of later subsystems join it there.
const Registration kRegistrations[] = {
    {kIdPrincipal, PrincipalXlator},
    {kIdPrincipalFt, PrincipalXlator},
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
    {kIdAcl, AclXlator},
    {kIdClassEnumeration, ClassEnumerationXlator},
    {kIdClassEnumerationEE, ClassEnumerationEEXlator},
    {kIdClassEnumerationEEL, ClassEnumerationEELXlator},
    {kIdAlert, AlertXlator},
    {kIdRule, RuleXlator},
    {kIdRuleSetL, RuleSetLXlator},
    {kIdRuleSetL2, RuleSetL2Xlator},
    {kIdRuleSet, RuleSetXlator},
    {kIdRuleSetAssetList, RuleSetAssetListXlator},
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
