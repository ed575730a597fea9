// The session's queries on a name: search, attributes, access list and class
// names. Each resolves the name synchronously on the calling thread, then asks
// the provider that serves the result.

#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/resolutioncache.h"
#include "dir/resolvecontext.h"
#include "dir/searchhelper.h"
#include "object/acl.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/enumeration.h"
#include "runtime/log.h"

#include <memory>

namespace {

void setStatus(int* status, int code) {
    if (status != nullptr) *status = code;
}

// Resolves `name` to the object itself; 0 or a status (9 when nothing
// serves it).
int resolveObject(ResolveContext* rc) {
    int rv = Directory::resolveToObject(rc, nullptr, nullptr, nullptr);
    if (rv == 0 && rc->_spi == nullptr) rv = 9;
    return rv;
}

}  // namespace

DirectoryEnumeration* Directory::search(const DirName* name, const char* attributeList,
                                        int* status) {
    ResolveContext rc(this, name, findPrincipal());
    int rv = resolveForSearch(&rc, nullptr, nullptr);
    if (rv == 0 && rc._spi == nullptr) rv = 9;
    setStatus(status, rv);
    if (rv != 0) return nullptr;

    auto result = std::make_unique<DirectoryEnumeration>();
    result->setBaseName(rc._name);
    result->setDirectory(this);
    // Of a name without components: every class.
    DirNameEntry* last = rc._name->get(rc._name->size() - 1);
    SearchHelper helper;
    rv = helper.set(last, attributeList);
    if (rv != 0) {
        setStatus(status, rv);
        return nullptr;
    }
    result->setFilter(&helper);
    rv = rc._spi->search(rc._endpoint, rc._principal, &helper, rc._current, last, attributeList,
                         result.get());
    // The helper lives on this stack only.
    result->setFilter(nullptr);
    helper.clear();
    setStatus(status, rv);
    if (rv != 0) {
        // A stale cached step to this parent is dropped.
        CacheEntry::notifyError(rc._current, rv);
        return nullptr;
    }
    return result.release();
}

Attributes* Directory::getAttributes(const DirName* name, int* status) {
    ResolveContext rc(this, name, findPrincipal());
    int rv = resolveObject(&rc);
    Attributes* result = nullptr;
    if (rv == 0) rv = rc._spi->getAttributes(rc._principal, rc._current, result);
    setStatus(status, rv);
    if (rv != 0) {
        delete result;
        return nullptr;
    }
    return result;
}

Acl* Directory::getAcl(const DirName* name, int* status) {
    ResolveContext rc(this, name, findPrincipal());
    int rv = resolveObject(&rc);
    Acl* result = nullptr;
    if (rv == 0) rv = rc._spi->getAcl(rc._principal, rc._current, result);
    setStatus(status, rv);
    if (rv != 0) {
        delete result;
        return nullptr;
    }
    return result;
}

ClassEnumeration* Directory::list(const DirName* name, int* status) {
    ResolveContext rc(this, name, findPrincipal());
    int rv = resolveObject(&rc);
    auto result = std::make_unique<ClassEnumeration>();
    if (rv == 0) rv = rc._spi->list(rc._principal, rc._current, result.get());
    setStatus(status, rv);
    if (rv != 0) return nullptr;
    return result.release();
}

int Directory::callMemberFn(Parser*, Any**, Translatable*, const char*, Any**) {
    // A session offers scripts no members.
    return 21;
}
