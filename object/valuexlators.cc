/*
 * Ties the object ids of values, attributes, directory names and access lists to the functions
 * that translate them, so that the message codec can find a translator by id.
 */
#include "object/valuexlators.h"

#include "object/acl.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/mesg.h"
#include "object/registry.h"

void registerValueTranslators() {
    // The initializer of a function-local static runs on the first call only, and a thread
    // arriving meanwhile waits for it, so each caller returns with all twelve registered. The
    // value itself carries nothing.
    static const bool done = [] {
        MessageBase::registerObjectXlator(kIdAny, AnyXlator);
        MessageBase::registerObjectXlator(kIdAnyArray, AnyArrayXlator);
        MessageBase::registerObjectXlator(kIdAttributes, AttributesXlator);
        MessageBase::registerObjectXlator(kIdAttributesA, AttributesAXlator);
        MessageBase::registerObjectXlator(kIdAttributesAL, AttributesALXlator);
        MessageBase::registerObjectXlator(kIdDirName, DirNameXlator);
        MessageBase::registerObjectXlator(kIdDirNameN, DirNameNXlator);
        MessageBase::registerObjectXlator(kIdDirNameNL, DirNameNLXlator);
        MessageBase::registerObjectXlator(kIdDirNameEntry, DirNameEntryXlator);
        MessageBase::registerObjectXlator(kIdDirNameEntryA, DirNameEntryAXlator);
        MessageBase::registerObjectXlator(kIdDirNameEntryAl, DirNameEntryAlXlator);
        MessageBase::registerObjectXlator(kIdAcl, AclXlator);
        return true;
    }();
    (void)done;
}
