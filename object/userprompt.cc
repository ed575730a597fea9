/*
 * Builds, frees and codes user prompts. Writing goes from the prompt translator through the
 * container translator to the entry translator; reading takes the same path and ends with a prompt
 * that owns the chain read. In the prompt and entry translators, op 1 writes and any other value
 * reads.
 */
#include "object/userprompt.h"

#include <cstdlib>
#include <memory>

#include "object/chainxlator.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "object/textcopy.h"

UserPrompt::UserPromptEntry::~UserPromptEntry() {
    // These are released with free, so a text stored here must come from malloc, not new. _next is
    // left alone: deleteChain follows it.
    free(text1);
    free(text2);
    MessageBase::freeStringArray(texts4);
    free(text5);
    free(text6);
}

UserPrompt::UserPrompt(const char* text1, const char* text5) {
    _first = new UserPromptEntry();
    _first->text1 = copyText(text1);
    _first->text5 = copyText(text5);
    _first->int3 = 1;
}

UserPrompt::~UserPrompt() {
    deleteChain(_first);
}

char* UserPrompt::toString(Parser*) {
    return nullptr;
}

void UserPrompt::deleteChain(UserPromptEntry* first) {
    while (first != nullptr) {
        // Read before the delete, because the link goes with the entry.
        UserPromptEntry* next = first->_next;
        delete first;
        first = next;
    }
}

int UserPromptXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        m->writeContainerField(1, kIdUserPromptList,
                               static_cast<const UserPrompt*>(*object)->_first);
        return 0;
    }
    Translatable* chain = nullptr;
    if (m->readContainerField(1, kIdUserPromptList, &chain) != 0) {
        // No prompt owns the chain yet, so whatever a failed read left is freed here; null simply
        // ends the loop at once.
        UserPrompt::deleteChain(static_cast<UserPrompt::UserPromptEntry*>(chain));
        return -1;
    }
    auto* prompt = new UserPrompt();
    prompt->_first = static_cast<UserPrompt::UserPromptEntry*>(chain);
    *object = prompt;
    return 0;
}

int UserPromptListXlator(MessageBase* m, Translatable** object, int op) {
    return chainXlator<UserPrompt::UserPromptEntry>(m, object, op, kIdUserPromptEntry);
}

int UserPromptEntryXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* e = static_cast<const UserPrompt::UserPromptEntry*>(*object);
        m->writeStringField(1, e->text1);
        m->writeStringField(2, e->text2);
        m->writeInt32Field(3, e->int3);
        m->writeStringArrayField(4, e->texts4);
        m->writeStringField(5, e->text5);
        m->writeStringField(6, e->text6);
        return 0;
    }
    // Owns the entry until release, so the early return frees the texts already read.
    auto e = std::make_unique<UserPrompt::UserPromptEntry>();
    int bad = 0;
    bad |= m->readStringField(1, e->text1);
    bad |= m->readStringField(2, e->text2);
    bad |= m->readInt32Field(3, e->int3);
    bad |= m->readStringArrayField(4, e->texts4);
    bad |= m->readStringField(5, e->text5);
    // Tested before field 6, so a failure in fields 1 to 5 returns without reaching recover.
    if (bad != 0 || m->getError() != 0) return -1;
    // Optional: a missing or mistyped field 6 leaves text 6 null and must not
    // fail what is read after this entry.
    if (m->readStringField(6, e->text6) != 0) m->recover();
    *object = e.release();
    return 0;
}
