// How the codec fuzz targets free what a reader gave for an object id: the
// list translators give the first node of a chain, which their owners take
// whole; the rest hangs off it.
#pragma once

#include "object/attributes.h"
#include "object/chainxlator.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/expectlist.h"
#include "object/registry.h"
#include "object/translatable.h"
#include "object/userprompt.h"

inline void freeDecoded(int id, Translatable* t) {
    switch (id) {
        case kIdAttributesAL:
            deleteEachNode(static_cast<Attributes::AttrList*>(t));
            break;
        case kIdDirNameEntryAl:
            deleteEachNode(static_cast<DirNameEntry::AttrList*>(t));
            break;
        case kIdDirNameNL:
            deleteEachNode(static_cast<DirName::NameList*>(t));
            break;
        case kIdExpectListL:
            ExpectList::deleteChain(static_cast<ExpectList::ExpectEntryList*>(t));
            break;
        case kIdUserPromptList:
            UserPrompt::deleteChain(static_cast<UserPrompt::UserPromptEntry*>(t));
            break;
        default:
            delete t;
    }
}
