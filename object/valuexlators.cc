#include "object/valuexlators.h"

#include "object/acl.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/mesg.h"

void registerValueTranslators() {
    static const bool done = [] {
        MessageBase::registerObjectXlator(1000, AnyXlator);
        MessageBase::registerObjectXlator(1030, AnyArrayXlator);
        MessageBase::registerObjectXlator(1001, AttributesXlator);
        MessageBase::registerObjectXlator(1002, AttributesAXlator);
        MessageBase::registerObjectXlator(1003, AttributesALXlator);
        MessageBase::registerObjectXlator(1007, DirNameXlator);
        MessageBase::registerObjectXlator(1008, DirNameNXlator);
        MessageBase::registerObjectXlator(1009, DirNameNLXlator);
        MessageBase::registerObjectXlator(1004, DirNameEntryXlator);
        MessageBase::registerObjectXlator(1005, DirNameEntryAXlator);
        MessageBase::registerObjectXlator(1006, DirNameEntryAlXlator);
        MessageBase::registerObjectXlator(1014, AclXlator);
        return true;
    }();
    (void)done;
}
