/*
 * Builds, copies, prints and translates the event record. Each constructor and the reading half of
 * the translator fill the event with its own copies or with objects it takes over, and the
 * destructor releases them all, so no pointer may be shared between two events. The translator
 * writes numbered fields when `op` is 1 and otherwise reads them back in the same order. A failure
 * in the first eight fields rejects the message, while a later one costs only its own field.
 */
#include "coms/velevent.h"

#include <cstdlib>
#include <memory>

#include "coms/principal.h"
#include "object/attributes.h"
#include "object/jsonbuilder.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "object/textcopy.h"
#include "object/userprompt.h"
#include "runtime/utf8.h"

namespace {

// The guid as a malloc'ed text, like every other text of the event.
char* newGuid() {
    char* g = makeGuid();
    char* copy = copyText(g);
    // The copy exists because the destructor releases the guid with free(), whereas makeGuid's
    // result has to go back through freeGuid.
    freeGuid(g);
    return copy;
}

}  // namespace

VelEvent::VelEvent(const char* cls) : guid(newGuid()), cls(copyText(cls)) {}

VelEvent::VelEvent(const char* domain, const char* asset, const char* cls)
    : domain(copyText(domain)), guid(newGuid()), cls(copyText(cls)), asset(copyText(asset)) {}

// Delegates with `dirError` 0 and no description, so the class text and the copying are decided in
// one place.
VelEvent::VelEvent(const char* domain, const char* dirClass, const char* operation,
                   const char* guid, int updateType)
    : VelEvent(domain, dirClass, operation, guid, updateType, 0, nullptr) {}

VelEvent::VelEvent(const char* domain, const char* dirClass, const char* operation,
                   const char* guid, int updateType, int dirError, const char* description)
    : domain(copyText(domain)),
      guid(copyText(guid)),
      cls(copyText(kLengthyOperation)),
      dirClass(copyText(dirClass)),
      operation(copyText(operation)),
      updateType(updateType),
      dirError(dirError),
      description(copyText(description)) {}

// Copies deeply, so that source and copy can be destroyed in either order. `variables` and
// `attributes` are missing from the list and keep their null defaults, which the destructor
// accepts.
VelEvent::VelEvent(const VelEvent& other)
    : Translatable(other),
      domain(copyText(other.domain)),
      guid(copyText(other.guid)),
      cls(copyText(other.cls)),
      asset(copyText(other.asset)),
      workflowName(copyText(other.workflowName)),
      triggerName(copyText(other.triggerName)),
      dirClass(copyText(other.dirClass)),
      operation(copyText(other.operation)),
      updateType(other.updateType),
      dirError(other.dirError),
      description(copyText(other.description)),
      important(other.important),
      assetId(copyText(other.assetId)) {
    if (other.principal != nullptr) {
        const Principal* p = other.principal;
        principal =
            new Principal(p->getPrincipalString(), p->getDomain(), p->getSig(), p->getSesn());
    }
    if (other.object != nullptr) {
        Translatable* copy = nullptr;
        // A clone that reports anything but 0 is ignored and `object` stays null; the copy itself
        // still succeeds.
        if (other.object->clone(nullptr, &copy) == 0) object = copy;
    }
}

VelEvent::~VelEvent() {
    // Every owned text must be in this list, and a new text field has to be added here, in the
    // copy constructor and in both halves of the translator. Null entries are harmless to free().
    for (char* t : {domain, guid, cls, asset, workflowName, triggerName, dirClass, operation,
                    description, assetId})
        free(t);
    delete principal;
    delete variables;
    delete object;
    delete attributes;
}

const char* VelEvent::updateTypeName(int updateType) {
    static const char* const names[] = {"", "update", "complete", "failed", "canceled"};
    // The range test guards the index, since the value may come from a peer unchecked: 2 gives
    // "complete", while 5 or -1 gives null.
    return updateType >= kNone && updateType <= kCanceled ? names[updateType] : nullptr;
}

char* VelEvent::toString(Parser*) {
    // The format has one letter for each name and value pair, 17 in all, and must stay in step
    // with them: letters seven and eight, both `o`, belong to `principal` and `variables`.
    // `updateType` goes out as its name, hence an `s`, not an `i`.
    return buildJSON(
        "ssssssoossssiioso", "domain", domain, "guid", guid, "class", cls, "asset", asset,
        "workflowName", workflowName, "triggerName", triggerName, "principal",
        static_cast<Translatable*>(principal), "variables", static_cast<Translatable*>(variables),
        "dirClass", dirClass, "operation", operation, "updateType", updateTypeName(updateType),
        "description", description, "dirError", dirError, "important", important ? 1 : 0, "object",
        object, "assetId", assetId, "attributes", static_cast<Translatable*>(attributes));
}

namespace {

// Reads an optional field; when it is absent or mistyped the error is cleared,
// so that it disturbs neither the next field nor the rest of the message.
void optional(MessageBase* m, int rc) {
    if (rc != 0) m->recover();
}

}  // namespace

// Returns 0 when done, or -1 when a required field cannot be read. In that case `*object` is left
// untouched and the partly filled event is destroyed with whatever it already owns.
int VelEventXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* e = static_cast<const VelEvent*>(*object);
        m->writeStringField(1, e->domain);
        m->writeStringField(2, e->guid);
        m->writeStringField(3, e->cls);
        m->writeStringField(4, e->asset);
        m->writeStringField(5, e->workflowName);
        m->writeStringField(6, e->triggerName);
        m->writeObjectField(7, kIdPrincipal, e->principal);
        m->writeObjectField(8, kIdUserPrompt, e->variables);
        m->writeStringField(9, e->dirClass);
        m->writeStringField(10, e->operation);
        m->writeInt32Field(11, e->updateType);
        m->writeStringField(12, e->description);
        m->writeInt32Field(13, e->dirError);
        m->writeBoolField(14, e->important);
        // An object whose class has no translator cannot travel; the event goes
        // without it rather than with a field the peer cannot read.
        const Translatable* held = e->object;
        int heldId = held != nullptr ? held->getObjectID() : 0;
        if (held != nullptr && (heldId == 0 || MessageBase::findXlatorFn(heldId) == nullptr)) {
            held = nullptr;
            heldId = 0;
        }
        // The id goes ahead of the object because the reader needs it to know which type to ask
        // for in field 16.
        m->writeInt32Field(15, heldId);
        m->writeObjectField(16, heldId, held);
        m->writeObjectField(17, kIdAttributes, e->attributes);
        m->writeStringField(18, e->assetId);
        return 0;
    }
    auto e = std::make_unique<VelEvent>();
    Translatable* t = nullptr;
    int bad = 0;
    // Results are gathered in `bad` and judged once after field 8, so one failure among the
    // required fields is enough to reject the event.
    bad |= m->readStringField(1, e->domain);
    bad |= m->readStringField(2, e->guid);
    bad |= m->readStringField(3, e->cls);
    bad |= m->readStringField(4, e->asset);
    bad |= m->readStringField(5, e->workflowName);
    bad |= m->readStringField(6, e->triggerName);
    bad |= m->readObjectField(7, kIdPrincipal, &t);
    // The event owns the principal from here, even if a later required field fails. `t` is then
    // cleared so that the next read cannot hand the same pointer to a second owner.
    e->principal = static_cast<Principal*>(t);
    t = nullptr;
    bad |= m->readObjectField(8, kIdUserPrompt, &t);
    e->variables = static_cast<UserPrompt*>(t);
    t = nullptr;
    if (bad != 0 || m->getError() != 0) return -1;

    optional(m, m->readStringField(9, e->dirClass));
    optional(m, m->readStringField(10, e->operation));
    // The default is put back explicitly, so the result does not depend on what a failed read left
    // in the field.
    if (m->readInt32Field(11, e->updateType) != 0) {
        e->updateType = VelEvent::kNone;
        m->recover();
    }
    optional(m, m->readStringField(12, e->description));
    if (m->readInt32Field(13, e->dirError) != 0) {
        e->dirError = 0;
        m->recover();
    }
    if (m->readBoolField(14, e->important) != 0) {
        // An event without a readable field 14 counts as important, the same default a newly built
        // event has.
        e->important = true;
        m->recover();
    }
    int heldId = 0;
    // Without a readable id the type of field 16 is unknown, so the id becomes 0 and the object is
    // skipped.
    if (m->readInt32Field(15, heldId) != 0) {
        heldId = 0;
        m->recover();
    }
    // A list node read on its own does not own the entry it points at, so no
    // one could free what it holds; the writer never sends one (nodes report no
    // id of their own).
    if (heldId != 0 && heldId != kIdExpectEntryList) {
        int rc = m->readObjectField(16, heldId, &t);
        // Anything a failed read left in `t` is deleted here, and the event continues without a
        // held object.
        if (rc != 0) {
            delete t;
            t = nullptr;
            m->recover();
        }
        // Ownership passes to the event and `t` is cleared at once, because the failure branch for
        // field 17 deletes whatever `t` still holds.
        e->object = t;
        t = nullptr;
    }
    {
        int rc = m->readObjectField(17, kIdAttributes, &t);
        if (rc != 0) {
            delete t;
            t = nullptr;
            m->recover();
        }
        e->attributes = static_cast<Attributes*>(t);
    }
    optional(m, m->readStringField(18, e->assetId));
    *object = e.release();
    return 0;
}
