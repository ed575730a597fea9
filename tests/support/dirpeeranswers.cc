// The test peer's answers: the builders of what it sends, and the default
// handler of each request code.

#include "coms/message.h"
#include "coms/principal.h"
#include "dir/directoryobject.h"
#include "dir/executeupdate.h"
#include "dir/futureresult.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "object/registry.h"
#include "tests/support/dirpeer.h"
#include "tests/support/dirpeerconn.h"

namespace dirpeer {

using namespace wire;

// The request id goes first and the status second, the same layout as execError, so only the
// message code tells the two apart.
Message* Peer::errorReply(long long id, int status) {
    auto* m = new Message(P::M_ERROR_REPLY);
    m->writeInt64(id);
    m->writeInt32(status);
    return m;
}

Message* Peer::execError(long long id, int status) {
    auto* m = new Message(P::M_EXEC_ERROR_REPLY);
    m->writeInt64(id);
    m->writeInt32(status);
    return m;
}

// The ExecuteUpdate lives on this stack frame, so the message relies on writeObject having
// finished with it before the return.
Message* Peer::executeUpdate(long long id, int code, double progress, const char* text) {
    auto* m = new Message(P::M_EXECUTE_UPDATE);
    m->writeInt64(id);
    ExecuteUpdate u(code, progress, text);
    m->writeObject(kIdExecuteUpdate, &u);
    return m;
}

// The text travels inside an Any held by a FutureResult marked complete. The FutureResult is
// released through its own destroy once it is written.
Message* Peer::executeResult(long long id, const char* text) {
    auto* m = new Message(P::M_EXECUTE_REPLY);
    m->writeInt64(id);
    auto* fr = new FutureResult(nullptr);
    fr->_result = new Any(text);
    fr->_complete = true;
    m->writeObject(kIdFutureResult, fr);
    FutureResult::destroy(fr);
    return m;
}

// This advances r.message past the target and the operation, so a handler that wants the arguments
// must go on from there, with the argument count next. It cannot start over at the target.
std::string Peer::executeOperation(Request& r) {
    Translatable* target = nullptr;
    char* operation = nullptr;
    if (r.message->readObject(1013, &target) != 0 || r.message->readString(operation) != 0)
        operation = nullptr;
    delete target;
    std::string op = operation ? operation : "";
    MessageBase::freeString(operation);
    return op;
}

Message* Peer::resolveReply(long long id, const char* name, const char* value) {
    auto* m = new Message(P::M_RESOLVE_REPLY);
    m->writeInt64(id);
    Any v(value);
    DirectoryObject o(name, &v);
    m->writeObject(kIdDirectoryObject, &o);
    return m;
}

Message* Peer::securityObjectRequest(long long id, int kind, const char* first,
                                     const char* second) {
    auto* m = new Message(P::M_GET_SECURITYOBJECT);
    m->writeInt64(id);
    m->writeInt32(kind);
    m->writeString(first);
    m->writeString(second);
    return m;
}

Message* Peer::verifyCert(long long id, const std::string& pem) {
    auto* m = new Message(P::M_VERIFY_CERT);
    m->writeInt64(id);
    // The length is that of the string without its terminating null, so the receiver must go by
    // the count.
    m->writeBytes(pem.size(), pem.data());
    return m;
}

// There is no request id in this message. clearAlert frames it and pushes it to the synced
// connections without any request behind it.
Message* Peer::alertClear(const char* alertId) {
    auto* m = new Message(P::M_ALERT_CLEAR);
    m->writeString(alertId);
    return m;
}

namespace {

// An entry depends on its index alone: index 4 gives "entry4" with the attribute index 4. Whole
// and partial answers therefore carry the same entries, and a test can spot one that is lost or
// repeated.
void writeEntry(Message* m, int i) {
    std::string name = "entry" + std::to_string(i);
    DirNameEntry entry("asset", "id", name.c_str());
    Attributes attributes;
    attributes.setAttribute("index", i, 0);
    Acl acl("peer");
    DirMessages::writeChange(m, &entry, &attributes, &acl);
}

}  // namespace

// A flag before each entry says that one follows, and a false ends the list. Two entries are
// written as true, entry, true, entry, false; none as a single false.
Message* Peer::searchReply(long long id, int first, int n) {
    auto* m = new Message(P::M_SEARCH_REPLY);
    m->writeInt64(id);
    m->writeBool(n > 0);
    for (int i = 0; i < n; i++) {
        writeEntry(m, first + i);
        m->writeBool(i + 1 < n);
    }
    return m;
}

Message* Peer::partialReply(long long id, int first, int n, bool last) {
    auto* m = new Message(P::M_SEARCH_PARTIAL_REPLY);
    m->writeInt64(id);
    // The part's last flag is the final Bool the reader takes.
    m->writeBool(n > 0);
    // Only an empty part can already be the last here. An empty last part is thus false, true.
    m->writeBool(n == 0 && last);
    for (int i = 0; i < n; i++) {
        writeEntry(m, first + i);
        m->writeBool(i + 1 < n);
        // Each entry is followed by a more flag and a last flag, and the last flag may be true
        // only after the part's final entry. Two entries in a last part end their pairs as true,
        // false and then false, true.
        m->writeBool(i + 1 == n && last);
    }
    return m;
}

// The handlers capture nothing and keep their state in the peer or the connection, so one can
// serve several codes. No lock is taken here although _mutex guards _handlers, so no other thread
// may be using the map meanwhile.
void Peer::installDefaults() {
    auto resolve = [](Peer& p, Request& r) {
        Translatable* parent = nullptr;
        Translatable* component = nullptr;
        // Both pointers start null, so the deletes below hold however far the reading got.
        if (r.message->readObject(kIdDirectoryObject, &parent) != 0 ||
            r.message->readObject(kIdDirNameEntry, &component) != 0 || component == nullptr) {
            delete parent;
            delete component;
            return p.reply(r, errorReply(r.id, kProtocolError));
        }
        auto* entry = static_cast<DirNameEntry*>(component);
        std::string name = text(entry->getClassName());
        p.reply(r, resolveReply(r.id, name.c_str(), ("peer:" + name).c_str()));
        delete parent;
        delete component;
    };
    auto search = [](Peer& p, Request& r) {
        int entries, parts;
        {
            // Both settings are copied under one lock, which is released before the reply is built
            // and sent.
            std::lock_guard<std::mutex> g(p._mutex);
            entries = p._searchEntries;
            parts = p._searchParts;
        }
        // The no-partial form never gets parts.
        if (parts <= 0 || r.code == P::M_SEARCH_NO_PARTIAL)
            return p.reply(r, searchReply(r.id, 0, entries));
        // Rounded up, so that the parts suffice for all entries: 7 entries in 3 parts give 3, 3
        // and 1. With few entries, later parts may be empty: 5 in 4 parts give 2, 2, 1 and 0.
        int perPart = (entries + parts - 1) / parts;
        int n = std::min(perPart, entries);
        p.reply(r, partialReply(r.id, 0, n, parts == 1));
        // The remaining parts wait for the client's acknowledgements. Storing this after the reply
        // is sound because the same connection thread reads the acknowledgement, so it cannot be
        // handled before this handler returns.
        if (parts > 1) r.conn->searches[r.id] = Conn::Search{n, perPart, parts - 1};
    };
    auto ack = [](Peer& p, Request& r) {
        auto it = r.conn->searches.find(r.id);
        // An acknowledgement of the final part, or of a search sent in one part, finds nothing
        // here and ends the exchange.
        if (it == r.conn->searches.end()) return;
        Conn::Search& s = it->second;
        bool last = s.partsLeft == 1;
        int entries;
        {
            std::lock_guard<std::mutex> g(p._mutex);
            entries = p._searchEntries;
        }
        // The last part takes all that is left. For 7 entries in 3 parts, the first
        // acknowledgement sends min(3, 4) = 3 entries from index 3, the second 7 - 6 = 1 from
        // index 6.
        int n = last ? std::max(0, entries - s.next) : std::min(s.perPart, entries - s.next);
        p.reply(r, partialReply(r.id, s.next, n, last));
        s.next += n;
        // The erase invalidates s, so nothing may use it afterwards.
        if (--s.partsLeft == 0) r.conn->searches.erase(it);
    };
    auto execute = [](Peer& p, Request& r) {
        Translatable* target = nullptr;
        char* operation = nullptr;
        int argc = 0;
        bool ok = r.message->readObject(kIdDirectoryObject, &target) == 0 &&
                  r.message->readString(operation) == 0 && r.message->readInt32(argc) == 0 &&
                  argc >= 0;
        // The arguments are decoded only to check and count them; the first that fails stops the
        // loop and turns the answer into an error.
        for (int i = 0; ok && i < argc; i++) {
            Translatable* a = nullptr;
            ok = r.message->readObject(kIdAny, &a) == 0;
            delete a;
        }
        delete target;
        std::string op = text(operation);
        MessageBase::freeString(operation);
        if (!ok) return p.reply(r, execError(r.id, kProtocolError));
        int updates, gapMs;
        {
            std::lock_guard<std::mutex> g(p._mutex);
            updates = p._executeUpdates;
            gapMs = p._executeGapMs;
        }
        // Queued at once, each due later than the one before.
        for (int i = 1; i <= updates; i++)
            p.replyAfter(r, executeUpdate(r.id, 0, 1.0 * i / (updates + 1), "working"), i * gapMs);
        // The result text shows what was decoded: an operation "restart" with two arguments gives
        // "restart/2".
        p.replyAfter(r, executeResult(r.id, (op + "/" + std::to_string(argc)).c_str()),
                     (updates + 1) * gapMs);
    };
    auto attributes = [](Peer& p, Request& r) {
        auto* m = new Message(P::M_GET_ATTRIBUTES_REPLY);
        m->writeInt64(r.id);
        Attributes a;
        a.setAttribute("peer", "dirpeer", 0);
        m->writeObject(kIdAttributes, &a);
        p.reply(r, m);
    };
    auto acl = [](Peer& p, Request& r) {
        // The answer carries the same code as the request.
        auto* m = new Message(P::M_GET_ACL);
        m->writeInt64(r.id);
        Acl a("peer");
        m->writeObject(kIdAcl, &a);
        p.reply(r, m);
    };
    auto list = [](Peer& p, Request& r) {
        auto* m = new Message(P::M_LIST_REPLY);
        m->writeInt64(r.id);
        ClassEnumeration classes;
        classes.append("asset");
        classes.append("host");
        m->writeObject(kIdClassEnumeration, &classes);
        p.reply(r, m);
    };
    auto listen = [](Peer& p, Request& r) {
        Translatable* object = nullptr;
        int listenerId = 0;
        Translatable* entry = nullptr;
        bool ok = r.message->readObject(kIdDirectoryObject, &object) == 0 &&
                  r.message->readInt32(listenerId) == 0 &&
                  r.message->readObject(kIdDirNameEntry, &entry) == 0;
        delete object;
        delete entry;
        // A request that does not decode gets no answer and registers no listener.
        if (!ok) return;
        {
            std::lock_guard<std::mutex> g(r.conn->listenMutex);
            // Registered before the reply is sent, so a change pushed as soon as the client has
            // its answer finds the listener. The value records which open code was used, and
            // opening the same id again replaces it.
            r.conn->listeners[listenerId] = r.code == P::M_OPEN_LISTENER2;
        }
        auto* m = new Message(P::M_OPEN_LISTENER_REPLY);
        m->writeInt64(r.id);
        p.reply(r, m);
    };
    // The answer reuses the request's code and, unlike the others here, carries no request id.
    auto domainAttributes = [](Peer& p, Request& r) {
        auto* m = new Message(P::M_DOMAIN_ATTRIBUTES);
        Attributes a;
        a.setAttribute("ftPort", "14001", 0);
        m->writeObject(kIdAttributes, &a);
        p.reply(r, m);
    };
    // Refused without reading the request's fields.
    auto writeFile = [](Peer& p, Request& r) { p.reply(r, errorReply(r.id, kNotImplemented)); };

    _handlers[P::M_RESOLVE] = resolve;
    _handlers[P::M_RESOLVE_ENDPOINT] = resolve;
    _handlers[P::M_SEARCH] = search;
    _handlers[P::M_SEARCH_ENDPOINT] = search;
    // The shared search handler tells this code apart by r.code and answers it whole.
    _handlers[P::M_SEARCH_NO_PARTIAL] = search;
    _handlers[P::M_SEARCH_PARTIAL_REPLY_OK] = ack;
    _handlers[P::M_EXECUTE] = execute;
    _handlers[P::M_GET_ATTRIBUTES] = attributes;
    _handlers[P::M_GET_ACL] = acl;
    _handlers[P::M_LIST] = list;
    _handlers[P::M_OPEN_LISTENER] = listen;
    _handlers[P::M_OPEN_LISTENER2] = listen;
    _handlers[P::M_DOMAIN_ATTRIBUTES] = domainAttributes;
    _handlers[P::M_WRITE_REMOTE_FILE] = writeFile;
    // This also creates _alerts, which raiseAlert, clearAlert and the burst calls lock without a
    // null check, so it must run before any of them.
    installAlertRoles();
}

}  // namespace dirpeer
