/*
 * Carries directory changes from providers to the listeners registered for them, and supplies
 * defaults a provider may override. An attach copies its arguments into a registration and posts
 * it to the exec-dir thread, which links it into one list shared by all providers under _dCb. A
 * notify walks that list: a registration without a connection goes to
 * Directory::processDirectoryUpdate, one with a connection is sent a message if its principal may
 * read the change. Each remote registration holds a lock on its connection until the loss of that
 * connection removes it.
 */
#include "dir/directoryspi.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "coms/connection.h"
#include "coms/message.h"
#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/dirmessages.h"
#include "dir/execdirthread.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/registry.h"
#include "runtime/log.h"
#include "runtime/utf8.h"


DirectorySPI::DirListenerEntry* DirectorySPI::_dirListeners = nullptr;
CriticalBlock DirectorySPI::_dCb;
DisconnectListener* DirectorySPI::_disconnectListeners = nullptr;

namespace {

constexpr int kNotImplemented = 21;
constexpr int kDeleted = DirProtocol::kDeleted;

// Every access list grants every right to administrators; a change that comes
// without one (a deletion always does) is therefore sent to them alone.
constexpr char kAdministrators[] = "Administrators";
constexpr char kRead[] = "Read";

// The registration outlives the caller's principal, so it gets its own; null stays null, and
// mayRead then refuses every change.
Principal* copyPrincipal(const Principal* p) {
    if (p == nullptr) return nullptr;
    return new Principal(p->getPrincipalString(), p->getDomain(), p->getSig(), p->getSesn());
}

// Expects an entry that is already unlinked. removeLock pairs with the addLock in attachListener;
// the entry's provider is not owned and stays.
void freeEntry(DirectorySPI::DirListenerEntry* e) {
    if (e->connection != nullptr) e->connection->removeLock();
    delete e->object;
    delete e->entry;
    delete e->principal;
    delete e;
}

// Whether the remote registration may be told of a change with list `acl`.
bool mayRead(const DirectorySPI::DirListenerEntry* le, const Acl* acl) {
    if (le->principal == nullptr) return false;
    if (acl == nullptr) return le->principal->containsVantrelGroup(kAdministrators);
    return Acl::hasPermission(le->principal, acl, kRead, nullptr);
}

void sendUpdate(Connection* c, int id, int kind, const DirNameEntry* entry,
                const Attributes* attributes, const Acl* acl) {
    // The notifies call this with _dCb held, so the entry cannot be unlinked meanwhile and its
    // lock keeps the connection alive.
    c->send(DirMessages::listenerUpdate(id, kind, entry, attributes, acl));
}

// A text for the debug lines; freed by the caller.
char* textOf(const Translatable* t) {
    return t == nullptr ? nullptr : const_cast<Translatable*>(t)->toString(nullptr);
}

const char* orNull(const char* s) {
    return s == nullptr ? "null" : s;
}

// Unlinks every registration over `connection` and frees it.
void dropRegistrations(Connection* connection) {
    // Matches move to a private list, so that freeing them and giving up their connection locks
    // waits until _dCb is left. `at` points at the link leading to an entry, which makes the head
    // no special case: of A(c1), B(c2), C(c1), dropping c1 leaves B.
    DirectorySPI::DirListenerEntry* dropped = nullptr;
    {
        CriticalBlockGuard g(DirectorySPI::_dCb);
        for (DirectorySPI::DirListenerEntry** at = &DirectorySPI::_dirListeners; *at != nullptr;) {
            DirectorySPI::DirListenerEntry* e = *at;
            if (e->connection != connection) {
                at = &e->next;
                continue;
            }
            *at = e->next;
            e->next = dropped;
            dropped = e;
        }
    }
    // Unlinked: no notify reaches them any more.
    while (dropped != nullptr) {
        DirectorySPI::DirListenerEntry* next = dropped->next;
        freeEntry(dropped);
        dropped = next;
    }
}

// Takes no lock on the connection, so run() must never follow _connection itself.
class DropOp : public ExecDirOp {
  public:
    explicit DropOp(Connection* connection) : _connection(connection) {}
    void run() override { dropRegistrations(_connection); }

  private:
    Connection* _connection;
};

// Does not own the entry: when a refused post deletes the operation, attachListener can still link
// the entry itself.
class AttachOp : public ExecDirOp {
  public:
    explicit AttachOp(DirectorySPI::DirListenerEntry* entry) : _entry(entry) {}
    void run() override { DirectorySPI::completeAttach(_entry); }

  private:
    DirectorySPI::DirListenerEntry* _entry;
};

// The single notify of `kind`: every matching registration in list order.
void notifyOne(DirectorySPI* provider, int kind, const DirNameEntry* entry,
               const Attributes* attributes, const Acl* acl) {
    if (_spi_debug) {
        char* e = textOf(entry);
        if (kind == 0) {
            char* a = textOf(attributes);
            log(0, "%p, SPI: notify add: %s, { %s }", static_cast<void*>(provider), orNull(e),
                orNull(a));
            free(a);
        } else {
            log(0, kind == kDeleted ? "%p, SPI: notify delete: %s" : "%p, SPI: notify modified: %s",
                static_cast<void*>(provider), orNull(e));
        }
        free(e);
    }
    // Dropping the list makes mayRead take its null branch: of the remote peers, only
    // administrators hear of a deletion.
    if (kind == kDeleted) acl = nullptr;
    CriticalBlockGuard g(DirectorySPI::_dCb);
    for (DirectorySPI::DirListenerEntry* le = DirectorySPI::_dirListeners; le != nullptr;
         le = le->next) {
        if (!DirectorySPI::matchingNotify(le, entry, attributes)) continue;
        if (le->connection == nullptr) {
            Directory::processDirectoryUpdate(le->id, kind, entry, attributes, acl);
            continue;
        }
        if (!mayRead(le, acl)) continue;
        if (_spi_debug)
            log(0, "    dispatched to connection: %p", static_cast<void*>(le->connection));
        sendUpdate(le->connection, le->id, kind, entry, attributes, acl);
    }
}

// A batch of n changes of `kind`. Local registrations keep the first-change
// rule: the whole batch goes to those that match its first change. Remote ones
// are matched and checked change by change, so that a change a peer may not
// see never rides along in a batch.
void notifyBatch(DirectorySPI* provider, int kind, int n, DirNameEntry** entries,
                 Attributes** attributes, Acl** acls) {
    if (n <= 0 || entries == nullptr) return;
    if (_spi_debug) {
        void* p = provider;
        if (kind == 0)
            log(0, "%p, SPI: notify add: multi %d", p, n);
        else if (kind == kDeleted)
            log(0, "%p, SPI: notify delete: multi %d", p, n);
        else
            log(0, "%p, SPI: notify modify:", p);
    }
    auto attributesAt = [&](int i) -> const Attributes* {
        return attributes == nullptr ? nullptr : attributes[i];
    };
    // A missing array counts as a null list for each change, which confines remote delivery to
    // administrators.
    auto aclAt = [&](int i) -> const Acl* {
        return acls == nullptr || kind == kDeleted ? nullptr : acls[i];
    };
    std::vector<int> passing;
    CriticalBlockGuard g(DirectorySPI::_dCb);
    for (DirectorySPI::DirListenerEntry* le = DirectorySPI::_dirListeners; le != nullptr;
         le = le->next) {
        if (le->connection == nullptr) {
            // If only the second of three changes matches, this registration hears nothing; if the
            // first matches, it hears all three.
            if (!DirectorySPI::matchingNotify(le, entries[0], attributesAt(0))) continue;
            for (int i = 0; i < n; i++)
                Directory::processDirectoryUpdate(le->id, kind, entries[i], attributesAt(i),
                                                  aclAt(i));
            continue;
        }
        // The indexes are gathered first because beginListenerUpdate2 needs the count up front: if
        // changes 0 and 2 of three pass, it gets 2 and exactly two writeChange calls must follow.
        passing.clear();
        for (int i = 0; i < n; i++) {
            if (DirectorySPI::matchingNotify(le, entries[i], attributesAt(i)) &&
                mayRead(le, aclAt(i)))
                passing.push_back(i);
        }
        if (passing.empty()) continue;
        if (!le->batches) {
            for (int i : passing)
                sendUpdate(le->connection, le->id, kind, entries[i], attributesAt(i), aclAt(i));
            continue;
        }
        Message* m =
            DirMessages::beginListenerUpdate2(le->id, kind, static_cast<int>(passing.size()));
        for (int i : passing)
            DirMessages::writeChange(m, entries[i], attributesAt(i), aclAt(i));
        le->connection->send(m);
    }
}

}  // namespace

// Builds 'G' plus the text of makeGuid. The n + 2 bytes cover the letter and the terminator: 36
// characters take 38. When makeGuid returns null, n is 0 and the result is just "G".
DirectorySPI::DirectorySPI() {
    char* guid = makeGuid();
    size_t n = guid == nullptr ? 0 : strlen(guid);
    _guid = static_cast<char*>(malloc(n + 2));
    _guid[0] = 'G';
    if (n > 0) memcpy(_guid + 1, guid, n);
    _guid[n + 1] = '\0';
    if (guid != nullptr) freeGuid(guid);
}

DirectorySPI::~DirectorySPI() {
    free(_guid);
}

// Succeeds without touching the enumeration, so Directory::list returns an empty one for a
// provider that does not override this.
int DirectorySPI::list(const Principal*, DirectoryObject*, ClassEnumeration*) {
    return 0;
}

// The null connection marks the registration as local. It may still wait for the exec-dir thread
// when 0 is returned; changes notified before it is linked do not reach it.
int DirectorySPI::listen(const Principal* principal, DirectoryObject* object, DirNameEntry* entry,
                         int listenerId) {
    attachListener(principal, nullptr, object, entry, listenerId, false);
    return 0;
}

int DirectorySPI::openForRead(const Principal*, DirectoryObject*, const char*, Input*) {
    return kNotImplemented;
}

int DirectorySPI::openForWrite(const Principal*, DirectoryObject*, Output*) {
    return kNotImplemented;
}

bool DirectorySPI::isIdle() {
    return false;
}

// Copies the principal and the name entry, since the caller's may be gone before a change arrives.
// The connection is locked before the post: once posted, the entry may be linked and freed by
// other threads, so it must not be touched here afterwards. After a refused post it is linked on
// the calling thread.
void DirectorySPI::attachListener(const Principal* principal, Connection* connection,
                                  DirectoryObject* object, DirNameEntry* entry, int listenerId,
                                  bool batches) {
    auto* e = new DirListenerEntry{connection,
                                   object == nullptr ? nullptr : new DirectoryObject(*object),
                                   entry == nullptr ? nullptr : new DirNameEntry(*entry),
                                   this,
                                   listenerId,
                                   batches,
                                   nullptr,
                                   copyPrincipal(principal)};
    if (connection != nullptr) connection->addLock();
    // A refused post has deleted the operation but not the entry.
    if (!ExecDirThread::post(&ExecDirThread::_attachOpTarget, new AttachOp(e))) completeAttach(e);
}

// From here on the list owns the entry. It must not be linked already, since the push overwrites
// its next.
void DirectorySPI::completeAttach(DirListenerEntry* entry) {
    CriticalBlockGuard g(_dCb);
    entry->next = _dirListeners;
    _dirListeners = entry;
}

bool DirectorySPI::isNetworkSPI() {
    return false;
}

void DirectorySPI::closeDirectory() {}

char* DirectorySPI::toString() {
    return strdup("generic SPI");
}

// Makes a new helper on each call; it calls back into this provider and must not be used after the
// provider is gone.
DirectoryChangeHelper* DirectorySPI::getChangeHelper() {
    return new DirectoryChangeHelper(this);
}

void DirectorySPI::closeListenersOnLost(Connection* connection) {
    // Local registrations have no connection and are never dropped.
    if (connection == nullptr) return;
    // This pass runs on the calling thread, so registrations already linked stop being sent to at
    // once, without waiting for the queue.
    dropRegistrations(connection);
    // An attach made over the connection before it was lost may still wait
    // on the exec-dir thread; linked after this pass, it would keep its lock
    // on the connection for good. A second pass queued behind it drops it.
    // It only compares the pointer: a late entry's lock keeps the connection
    // alive, and a later connection at the same address attaches behind it.
    // Refused, no attach waits any more: the last ones are linked already.
    if (!ExecDirThread::post(&ExecDirThread::_attachOpTarget, new DropOp(connection)))
        dropRegistrations(connection);
}

// The listened entry is a pattern: class names must be equal, case included, and each attribute it
// names must have an equal value in the change. Class C with x=1 matches C with x=1, y=2 but not C
// with only y=2; a pattern without attributes matches every change of its class.
bool DirectorySPI::matchingNotify(const DirListenerEntry* le, const DirNameEntry* entry,
                                  const Attributes* attributes) {
    if (le == nullptr || le->entry == nullptr || entry == nullptr) return false;
    const char* listened = le->entry->getClassName();
    const char* changed = entry->getClassName();
    if (listened == nullptr || changed == nullptr || strcmp(listened, changed) != 0) return false;
    for (DirNameEntry::AttrList* a = le->entry->firstAttribute(); a != nullptr; a = a->_next) {
        // The entry's own value wins; the attribute set is asked only when the entry has none.
        const Any* value = entry->getAttributeValue(a->_name);
        if (value == nullptr && attributes != nullptr) value = attributes->getAttribute(a->_name);
        if (value == nullptr || a->_value == nullptr || !(*a->_value == *value)) return false;
    }
    return true;
}

// With a null `acl`, local listeners still hear the add, but remote ones only as administrators.
void DirectorySPI::notifyDirectoryAdd(const DirNameEntry* entry, const Attributes* attributes,
                                      const Acl* acl) {
    notifyOne(this, 0, entry, attributes, acl);
}

void DirectorySPI::notifyDirectoryDelete(const DirNameEntry* entry, const Attributes* attributes) {
    notifyOne(this, kDeleted, entry, attributes, nullptr);
}

void DirectorySPI::notifyDirectoryModified(const DirNameEntry* entry, const Attributes* attributes,
                                           const Acl* acl) {
    notifyOne(this, 1, entry, attributes, acl);
}

// `entries` holds n changes; `attributes` and `acls` run parallel to it, or are null as a whole.
void DirectorySPI::notifyDirectoryAdd(int n, DirNameEntry** entries, Attributes** attributes,
                                      Acl** acls) {
    notifyBatch(this, 0, n, entries, attributes, acls);
}

void DirectorySPI::notifyDirectoryDelete(int n, DirNameEntry** entries, Attributes** attributes) {
    notifyBatch(this, kDeleted, n, entries, attributes, nullptr);
}

void DirectorySPI::notifyDirectoryModified(int n, DirNameEntry** entries, Attributes** attributes,
                                           Acl** acls) {
    notifyBatch(this, 1, n, entries, attributes, acls);
}

// The links live in the listener itself, so it must not be in the list already: adding the head
// again would make it its own _next and fireDisconnectEvent would never end.
void DirectorySPI::addDisconnectListener(DisconnectListener* listener) {
    listener->_prev = nullptr;
    listener->_next = _disconnectListeners;
    if (_disconnectListeners != nullptr) _disconnectListeners->_prev = listener;
    _disconnectListeners = listener;
}

// Calls all listeners, whichever connection was lost. _next is read after onDisconnect returns, so
// a listener must not free itself there.
void DirectorySPI::fireDisconnectEvent(Connection* connection) {
    for (DisconnectListener* l = _disconnectListeners; l != nullptr; l = l->_next)
        l->onDisconnect(connection);
}

// Forwarding gives a change reported through a helper the same matching and access checks as one
// the provider reports itself.
void DirectoryChangeHelper::notifyDirectoryAdd(const DirNameEntry* entry,
                                               const Attributes* attributes, const Acl* acl) {
    _provider->notifyDirectoryAdd(entry, attributes, acl);
}

void DirectoryChangeHelper::notifyDirectoryDelete(const DirNameEntry* entry,
                                                  const Attributes* attributes) {
    _provider->notifyDirectoryDelete(entry, attributes);
}

void DirectoryChangeHelper::notifyDirectoryModified(const DirNameEntry* entry,
                                                    const Attributes* attributes, const Acl* acl) {
    _provider->notifyDirectoryModified(entry, attributes, acl);
}

void DirectoryChangeHelper::notifyDirectoryAdd(int n, DirNameEntry** entries,
                                               Attributes** attributes, Acl** acls) {
    _provider->notifyDirectoryAdd(n, entries, attributes, acls);
}

void DirectoryChangeHelper::notifyDirectoryDelete(int n, DirNameEntry** entries,
                                                  Attributes** attributes) {
    _provider->notifyDirectoryDelete(n, entries, attributes);
}

void DirectoryChangeHelper::notifyDirectoryModified(int n, DirNameEntry** entries,
                                                    Attributes** attributes, Acl** acls) {
    _provider->notifyDirectoryModified(n, entries, attributes, acls);
}
