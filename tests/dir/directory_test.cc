// The directory start registers the translator of every encoded type that exists.

#include <gtest/gtest.h>

#include "dir/directory.h"
#include "object/mesg.h"
#include "object/registry.h"

namespace {

TEST(DirectoryInitTest, RegistersEveryEncodedTypeThatExists) {
    Directory::init();
    Directory::init();  // a second start changes nothing
    const int ids[] = {kIdPrincipal,
                       kIdPrincipalFt,
                       kIdAny,
                       kIdAnyArray,
                       kIdAttributes,
                       kIdAttributesA,
                       kIdAttributesAL,
                       kIdDirName,
                       kIdDirNameN,
                       kIdDirNameNL,
                       kIdDirNameEntry,
                       kIdDirNameEntryA,
                       kIdDirNameEntryAl,
                       kIdAcl,
                       kIdExpectEntry,
                       kIdExpectList,
                       kIdExpectListL,
                       kIdExpectEntryList,
                       kIdAuditLogEntry,
                       kIdJavaObject,
                       kIdSecurityObject,
                       kIdAsset,
                       kIdTaskData,
                       kIdUptimeData,
                       kIdEmbDeviceChallenge,
                       kIdUserPrompt,
                       kIdUserPromptList,
                       kIdUserPromptEntry,
                       kIdVelEvent,
                       kIdStatsFile};
    for (int id : ids) EXPECT_NE(MessageBase::findXlatorFn(id), nullptr) << "object id " << id;
}

}  // namespace
