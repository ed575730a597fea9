/*
 * Builds, copies, frees and prints the endpoint record and moves it to and from a message. Both
 * constructors duplicate the texts and the attributes, so each record frees its own set, and clone
 * rests on the copy constructor. The translator writes or reads fields 1 to 6 in one order; a
 * decoded record reaches the caller only once its required fields have been read.
 */
#include "dir/endpoint.h"

#include <cstdlib>
#include <memory>

#include "object/attributes.h"
#include "object/jsonbuilder.h"
#include "object/mesg.h"
#include "object/textcopy.h"

namespace {

Attributes* copyAttributes(const Attributes* attributes) {
    return attributes == nullptr ? nullptr : new Attributes(*attributes);
}

}  // namespace

Endpoint::Endpoint(const char* id_, const char* name_, int type_, const char* description_,
                   const char* asset_, const Attributes* attributes_)
    : name(copyText(name_)),
      description(copyText(description_)),
      asset(copyText(asset_)),
      type(type_),
      attributes(copyAttributes(attributes_)),
      id(copyText(id_)) {}

Endpoint::Endpoint(const Endpoint& other)
    : Translatable(other),
      name(copyText(other.name)),
      description(copyText(other.description)),
      asset(copyText(other.asset)),
      type(other.type),
      attributes(copyAttributes(other.attributes)),
      id(copyText(other.id)) {}

// Texts go back through free and the attributes through delete, so whatever is stored in these
// public members must be allocated to match.
Endpoint::~Endpoint() {
    free(name);
    free(description);
    free(asset);
    delete attributes;
    free(id);
}

const char* Endpoint::endpointForType(int type) {
    switch (type) {
        case kFtp:
            return "FTP";
        case kWebService:
            return "WEBSVC";
        case kSsh:
            return "SSH";
        default:
            return nullptr;
    }
}

char* Endpoint::toString(Parser*) {
    // The format has one letter per name and value pair, in order: four texts, the int type, then
    // the attributes object.
    return buildJSON("ssssio", "id", id, "name", name, "description", description, "asset", asset,
                     "type", type, "attributes", static_cast<Translatable*>(attributes));
}

int Endpoint::clone(const Principal*, Translatable** copy) const {
    *copy = new Endpoint(*this);
    return 0;
}

int EndpointXlator(MessageBase* m, Translatable** object, int op) {
    // Op 1 writes; any other value reads.
    if (op == 1) {
        auto* e = static_cast<const Endpoint*>(*object);
        m->writeStringField(1, e->name);
        m->writeStringField(2, e->description);
        m->writeStringField(3, e->asset);
        m->writeInt32Field(4, e->type);
        m->writeObjectField(5, Attributes::kObjectId, e->attributes);
        m->writeStringField(6, e->id);
        return 0;
    }
    auto e = std::make_unique<Endpoint>();
    Translatable* attributes = nullptr;
    int bad = 0;
    bad |= m->readStringField(1, e->name);
    bad |= m->readStringField(2, e->description);
    bad |= m->readStringField(3, e->asset);
    bad |= m->readInt32Field(4, e->type);
    bad |= m->readObjectField(5, Attributes::kObjectId, &attributes);
    // Handed to the record before the check below, so a failed read frees the attributes with it
    // and leaves *object untouched.
    e->attributes = static_cast<Attributes*>(attributes);
    if (bad != 0 || m->getError() != 0) return -1;
    // An id that is absent or unreadable leaves the id null, as for a peer that
    // sends none.
    if (m->readStringField(6, e->id) != 0) m->recover();
    *object = e.release();
    return 0;
}
