// The directory start registers the translator of every encoded type that
// exists, in the order of the id table, and lets result enumerations build
// directory objects for scripts.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dir/directory.h"
#include "dir/xpldirectoryobject.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "object/mesg.h"
#include "object/registry.h"

namespace {

// The registration order of the id table, whole.
const int kTableOrder[] = {
    2390,  2391, 2392, 2393, 2996, 2430, 2431, 99,   7,    97,   4000, 4001, 2000, 2003, 1000, 1030,
    1001,  1002, 1003, 1007, 1008, 1009, 1004, 1005, 1006, 1013, 1010, 1011, 1012, 1016, 1017, 1014,
    2101,  2104, 2102, 2103, 2107, 2105, 2106, 2108, 2101, 2109, 2110, 2112, 2111, 1020, 1021, 1022,
    50501, 4980, 2400, 2401, 2402, 2602, 2606, 2607, 2605, 2608, 4987, 2055, 4881, 4882, 4883};

// The file-transfer area lies above this one and is not linked here: a
// stand-in fills its hook, so that the test sees where the start calls it.
int standInXlator(MessageBase*, Translatable**, int) {
    // The tests compare only this function's address and use no result of it.
    return -1;
}
// These ids repeat, in the same order, the run in kTableOrder from the first 2101 to 2111. The two
// have to change together, or the comparison of the whole order fails.
const int kFtOrder[] = {2101, 2104, 2102, 2103, 2107, 2105, 2106,
                        2108, 2101, 2109, 2110, 2112, 2111};
// This initialiser runs before the tests do, so the hook is filled before any of them calls
// Directory::init(). Only that side effect matters; nothing reads the flag.
[[maybe_unused]] const bool kFtHooked = [] {
    Directory::_registerFtXlators = [] {
        for (int id : kFtOrder) MessageBase::registerObjectXlator(id, standInXlator);
    };
    return true;
}();

TEST(DirectoryInitTest, RegistersEveryTypeThatExistsInTableOrder) {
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
                       kIdFileIo,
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
                       kIdStatsFile,
                       kIdDirectoryEnumeration,
                       kIdDirectoryEnumerationEE,
                       kIdDirectoryEnumerationEEL,
                       kIdClassEnumeration,
                       kIdClassEnumerationEE,
                       kIdClassEnumerationEEL,
                       kIdAlert,
                       kIdRule,
                       kIdRuleSet,
                       kIdRuleSetL,
                       kIdRuleSetL2,
                       kIdRuleSetAssetList,
                       kIdCi,
                       kIdCiUpdate,
                       kIdCiUpdateEntryL};
    // Any translator will do here; which function it is gets checked only for the file-transfer
    // ids below.
    for (int id : ids) EXPECT_NE(MessageBase::findXlatorFn(id), nullptr) << "object id " << id;

    for (int id : kFtOrder) EXPECT_EQ(MessageBase::findXlatorFn(id), &standInXlator) << id;

    // The list is newest first: reversed, it is the table's order restricted
    // to the ids registered so far, with 2101 twice.
    std::vector<int> registered;
    // Inserting at the front undoes the list order: 2390, registered before 2391, is met after it
    // in the walk and so ends up in front of it.
    for (auto* e = MessageBase::_xlators; e; e = e->_next)
        registered.insert(registered.begin(), e->_id);
    std::vector<int> expected;
    // A table id without a registration is left out, so the table may name types that are not
    // linked here. The reverse fails: a registered id that the table lacks makes `registered`
    // longer than `expected`. As 2101 stands in the table twice, it is pushed twice.
    for (int id : kTableOrder) {
        if (std::count(registered.begin(), registered.end(), id) > 0) expected.push_back(id);
    }
    // This also catches a second init() that registers again: each id would then stand in
    // `registered` twice as often as in `expected`.
    EXPECT_EQ(registered, expected);
    EXPECT_EQ(std::count(registered.begin(), registered.end(), 2101), 2);
}

// toString() hands over a string that the caller releases with free(), which accepts null, so it
// is copied first. A null string becomes "null" and shows up as a failed comparison rather than a
// crash.
std::string text(const DirName* name) {
    char* t = const_cast<DirName*>(name)->toString(nullptr);
    std::string out = t != nullptr ? t : "null";
    free(t);
    return out;
}

TEST(DirectoryInitTest, ScriptIndexingGivesADirectoryObjectForTheEntry) {
    Directory::init();
    DirectoryEnumeration e;
    auto* attrs = new Attributes();
    attrs->addAttribute("os", new Any("linux"), 0);
    // Entry 0 gets attributes and an access list, entry 1 gets neither, so the lookups below cover
    // both given and missing data.
    e.append(new DirNameEntry("Host", "name", "first"), attrs, new Acl("u`o@d/u"));
    e.append(new DirNameEntry("Host", "name", "second"), nullptr, nullptr);
    std::unique_ptr<DirName> base(DirName::createFromString("/Domain:name=\"d\"", nullptr));
    ASSERT_NE(base, nullptr);
    e.setBaseName(base.get());
    Directory directory;
    e.setDirectory(&directory);

    Any index(0);
    Any* result = nullptr;
    ASSERT_EQ(e.getArrayElement(nullptr, &result, &index), 0);
    // Declared after `directory`, this owner is destroyed before it, so the session outlives the
    // result that points to it.
    std::unique_ptr<Any> owned(result);
    ASSERT_EQ(result->getType(), Any::kReference);
    auto* object = dynamic_cast<XplDirectoryObject*>(result->getRef()->get());
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getDirectory(), &directory);
    // A one-component searched name contributes none: the root and the entry.
    EXPECT_EQ(text(object->getName()), "/Host:name=\"first\"");
    Attributes* held = nullptr;
    ASSERT_EQ(object->getAttributes(&held), 0);
    // The caller frees what getAttributes() returns, which works only because it is a copy; the
    // entry's own attributes stay with the enumeration.
    std::unique_ptr<Attributes> ownedAttributes(held);
    ASSERT_NE(held, nullptr);
    EXPECT_NE(held, e.first()->_attributes);  // a copy of its own
    EXPECT_STREQ(held->getStringAttribute("os"), "linux");
    Acl* acl = nullptr;
    ASSERT_EQ(object->getAcl(&acl), 0);
    std::unique_ptr<Acl> ownedAcl(acl);
    ASSERT_NE(acl, nullptr);
    EXPECT_STREQ(acl->getText(), "u`o@d/u");

    Any second(1);
    Any* other = nullptr;
    ASSERT_EQ(e.getArrayElement(nullptr, &other, &second), 0);
    std::unique_ptr<Any> ownedOther(other);
    auto* object2 = dynamic_cast<XplDirectoryObject*>(other->getRef()->get());
    ASSERT_NE(object2, nullptr);
    EXPECT_EQ(text(object2->getName()), "/Host:name=\"second\"");
    // The missing list has to come back as an object with empty text, not as status 0 with a null
    // pointer.
    Acl* empty = nullptr;
    ASSERT_EQ(object2->getAcl(&empty), 0);  // none given: an empty list
    std::unique_ptr<Acl> ownedEmpty(empty);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty->getText(), "");

    // Two entries make 0 and 1 the valid positions, so 2 is the first past the end. The call must
    // report 56 and leave the result null.
    Any out(2);
    Any* none = nullptr;
    EXPECT_EQ(e.getArrayElement(nullptr, &none, &out), 56);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
