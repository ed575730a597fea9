/*
 * Gives scripts an object that stands for one directory name. Attributes and access list are
 * served first from copies held since construction, each handed out once, and after that through
 * the session. Any other member goes to the session as an execute on the name, and the calling
 * thread sleeps on the returned future until it completes. Nothing here locks the object's own
 * fields; only the future's outcome is read under a lock.
 */
#include "dir/xpldirectoryobject.h"

#include <cstring>

#include "dir/directory.h"
#include "dir/execdirthread.h"
#include "dir/futureresult.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "runtime/log.h"

namespace {

// "System Failed": a member call that would wait for the exec-dir thread on
// that very thread.
constexpr int kRefusedOnExecDir = 34;

Translatable* makeXplDirectoryObject(Directory* directory, const DirName* base,
                                     const DirNameEntry* entry, const Attributes* attributes,
                                     const Acl* acl) {
    return new XplDirectoryObject(directory, base, entry, attributes, acl);
}

// The searched name without its last two components (the kept prefix flags
// and the earlier components), then `entry`.
DirName* resultName(const DirName* searched, const DirNameEntry* entry) {
    auto* name = new DirName();
    if (searched != nullptr) {
        name->setAbsolute(searched->isAbsolute());
        name->setDoubleSlash(searched->isDoubleSlash());
        // A searched name of five components keeps its first three; with two or fewer the loop
        // does not run and the result is `entry` alone.
        for (int i = 0; i < searched->size() - 2; i++)
            name->append(new DirNameEntry(*searched->get(i)));
    }
    if (entry != nullptr) name->append(new DirNameEntry(*entry));
    return name;
}

// Waits until `fr` is complete; its outcome is read under the same lock.
int awaitOutcome(FutureResult* fr, Any** value) {
    // The loop tests the flag under the lock, so a completion before the wait is not missed and an
    // early wake-up only waits again.
    fr->_waitBlock.lock();
    while (!fr->_complete) fr->_waitBlock.wait();
    int code = 0;
    if (fr->_isError) {
        // An error that carries code 0 is reported as 34, since the caller takes 0 for success and
        // would use a value that was never set.
        code = fr->_errorCode != 0 ? fr->_errorCode : kRefusedOnExecDir;
    } else {
        *value = fr->_result != nullptr ? new Any(*fr->_result) : new Any();
    }
    fr->_waitBlock.unlock();
    return code;
}

}  // namespace

// A null `acl` still yields a held, empty list, so the first getAcl succeeds without asking the
// session, whereas null `attributes` leave nothing held and the first getAttributes fetches.
XplDirectoryObject::XplDirectoryObject(Directory* session, const DirName* searched,
                                       const DirNameEntry* entry, const Attributes* attributes,
                                       const Acl* acl)
    : _name(resultName(searched, entry)),
      _attributes(attributes != nullptr ? new Attributes(*attributes) : nullptr),
      _acl(new Acl(acl != nullptr ? acl->getText() : "")),
      _session(session) {}

XplDirectoryObject::XplDirectoryObject(Directory* session, const DirName* name)
    : _name(name != nullptr ? new DirName(*name) : new DirName()),
      _attributes(nullptr),
      _acl(nullptr),
      _session(session) {}

// Frees only what was never handed out, because the getters null the field they give away.
XplDirectoryObject::~XplDirectoryObject() {
    delete _name;
    delete _attributes;
    delete _acl;
}

int XplDirectoryObject::getAttributes(Attributes** out) {
    *out = nullptr;
    if (_attributes != nullptr) {
        *out = _attributes;
        // Ownership moves to the caller here; a pointer left in place would be freed a second time
        // by the destructor.
        _attributes = nullptr;
        return 0;
    }
    if (_session == nullptr) return 9;
    int status = 0;
    *out = _session->getAttributes(_name, &status);
    // Whatever a failed fetch returned is dropped, so a caller has nothing to free when the status
    // is not 0.
    if (status != 0) {
        delete *out;
        *out = nullptr;
    }
    return status;
}

int XplDirectoryObject::getAcl(Acl** out) {
    *out = nullptr;
    if (_acl != nullptr) {
        *out = _acl;
        // As with the attributes, the next call goes to the session and may see a newer list than
        // this one.
        _acl = nullptr;
        return 0;
    }
    if (_session == nullptr) return 9;
    int status = 0;
    *out = _session->getAcl(_name, &status);
    if (status != 0) {
        delete *out;
        *out = nullptr;
    }
    return status;
}

int XplDirectoryObject::callMemberFn(Parser*, Any** result, Translatable*, const char* name,
                                     Any** args) {
    *result = nullptr;
    if (name == nullptr) return 21;
    // Both getters are dispatched ahead of the thread check, so they also work on the exec-dir
    // thread.
    if (strcmp(name, "getAttributes") == 0) {
        Attributes* attributes = nullptr;
        int status = getAttributes(&attributes);
        if (status != 0) return status;
        *result = new Any(static_cast<Translatable*>(attributes));
        return 0;
    }
    if (strcmp(name, "getAcl") == 0) {
        Acl* acl = nullptr;
        int status = getAcl(&acl);
        if (status != 0) return status;
        *result = new Any(static_cast<Translatable*>(acl));
        return 0;
    }
    // Has to precede execute: once queued, the request would wait for the very thread that is
    // blocked on it.
    if (ExecDirThread::isCurrent()) {
        log(0, "XplDirectoryObject: member %s called on the exec-dir thread: refused", name);
        return kRefusedOnExecDir;
    }
    if (_session == nullptr) return 9;
    FutureResult* fr = _session->execute(_name, nullptr, name, args);
    Any* value = nullptr;
    int status = awaitOutcome(fr, &value);
    // Freed on its owner thread once nothing holds it.
    FutureResult::destroy(fr);
    // On failure `value` was never allocated, so returning here leaks nothing and leaves the
    // result null.
    if (status != 0) return status;
    *result = value;
    return 0;
}

// Sets a static hook shared by every enumeration, so it has to run before scripts index results.
void XplDirectoryObject::installMaker() {
    DirectoryEnumeration::_makeDirectoryObject = makeXplDirectoryObject;
}
