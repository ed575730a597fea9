// The attribute view of a properties list. It lives here rather than beside
// the list because Attributes belongs to this layer.

#include "object/any.h"
#include "object/attributes.h"
#include "runtime/properties.h"

Attributes* Properties::getProperties() const {
    Attributes* attrs = new Attributes();
    // Each attribute goes in front, so walking the list from its head (the
    // file's last line) leaves the attributes in file order.
    for (const Entry* e = first(); e; e = e->next)
        attrs->addAttribute(e->key, new Any(e->value), 0);
    return attrs;
}
