#include "dir/directory.h"

#include <mutex>

#include "coms/principal.h"
#include "coms/statsfile.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "object/valuexlators.h"

void Directory::init() {
    static std::once_flag once;
    std::call_once(once, [] {
        MessageBase::setPrincipalXlator(PrincipalXlator);
        MessageBase::registerObjectXlator(kIdPrincipal, PrincipalXlator);
        MessageBase::registerObjectXlator(kIdPrincipalFt, PrincipalXlator);
        registerValueTranslators();
        MessageBase::registerObjectXlator(kIdStatsFile, StatsFileXlator);
    });
}
