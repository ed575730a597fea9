/*
 * Turns directory requests and replies into messages and back, and holds the constant tables that
 * say how the message codes relate. Each builder goes through `begin`, which picks the code,
 * writes the relay asset and the request id where they apply, and leaves the body to the builder;
 * the caller owns the returned message. Readers take the fields in the order they were written, so
 * a field added or moved in one must be added or moved in its counterpart. A failed read gives 14,
 * and objects, strings and byte blocks already read are released rather than handed out half
 * complete.
 */
#include "dir/dirmessages.h"

#include "coms/message.h"
#include "coms/principal.h"
#include "dir/directoryobject.h"
#include "dir/endpoint.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "object/registry.h"
#include "object/rule.h"
#include "object/securityobject.h"
#include "runtime/log.h"

namespace {

// What the readers below return for a field that can't be read or is out of range; the code of the
// failing read itself is not passed on.
constexpr int kProtocolError = 14;
// Highest code the name table can hold. `NameTable` has one slot more, so that a code is its own
// index and slot 0 stays null.
constexpr int kMaxCode = 225;

using P = DirProtocol;

struct NameEntry {
    int code;
    const char* name;
};

// Order does not matter, since `NameTable` files each row under its code. If two rows had the same
// code, the later one would win.
constexpr NameEntry kNames[] = {
    {P::M_RESOLVE, "M_RESOLVE"},
    {P::M_SEARCH, "M_SEARCH"},
    {P::M_SEARCH_REPLY, "M_SEARCH_REPLY"},
    {P::M_RESOLVE_REPLY, "M_RESOLVE_REPLY"},
    {P::M_ERROR_REPLY, "M_ERROR_REPLY"},
    {P::M_EXECUTE, "M_EXECUTE"},
    {P::M_EXECUTE_REPLY, "M_EXECUTE_REPLY"},
    {P::M_GET_ATTRIBUTES, "M_GET_ATTRIBUTES"},
    {P::M_GET_ATTRIBUTES_REPLY, "M_GET_ATTRIBUTES_REPLY"},
    {P::M_READ_REMOTE_FILE, "M_READ_REMOTE_FILE"},
    {P::M_READ_REMOTE_FILE_REPLY, "M_READ_REMOTE_FILE_REPLY"},
    {P::M_READ_REMOTE_FILE_DATA, "M_READ_REMOTE_FILE_DATA"},
    {P::M_WRITE_REMOTE_FILE, "M_WRITE_REMOTE_FILE"},
    {P::M_WRITE_REMOTE_FILE_REPLY, "M_WRITE_REMOTE_FILE_REPLY"},
    {P::M_WRITE_REMOTE_FILE_DATA, "M_WRITE_REMOTE_FILE_DATA"},
    {P::M_GET_ACL, "M_GET_ACL"},
    {P::M_OPEN_LISTENER, "M_OPEN_LISTENER"},
    {P::M_LISTENER_UPDATE, "M_LISTENER_UPDATE"},
    {P::M_OPEN_LISTENER_REPLY, "M_OPEN_LISTENER_REPLY"},
    {P::M_LIST, "M_LIST"},
    {P::M_LIST_REPLY, "M_LIST_REPLY"},
    {P::M_EXEC_ERROR_REPLY, "M_EXEC_ERROR_REPLY"},
    {P::M_PROXY_REGISTER, "M_PROXY_REGISTER"},
    {P::M_INITIATE_ALERT_SERVER_SYNC, "M_INITIATE_ALERT_SERVER_SYNC"},
    {P::M_INITIATE_ALERT_VIEWER_SYNC, "M_INITIATE_ALERT_VIEWER_SYNC"},
    {P::M_MARK_START_ALERT_SYNC, "M_MARK_START_ALERT_SYNC"},
    {P::M_MARK_END_ALERT_SYNC, "M_MARK_END_ALERT_SYNC"},
    {P::M_ALERT_UPDATE, "M_ALERT_UPDATE"},
    {P::M_ALERT_CLEAR, "M_ALERT_CLEAR"},
    {P::M_DEVICE_LOGIN_OK, "M_DEVICE_LOGIN_OK"},
    {P::M_DOMAIN_ATTRIBUTES, "M_DOMAIN_ATTRIBUTES"},
    {P::M_UPDATE_RULESETS, "M_UPDATE_RULESETS"},
    {P::M_REMOVE_RULESET, "M_REMOVE_RULESET"},
    {P::M_SEARCH_PARTIAL_REPLY, "M_SEARCH_PARTIAL_REPLY"},
    {P::M_SEARCH_PARTIAL_REPLY_OK, "M_SEARCH_PARTIAL_REPLY_OK"},
    {P::M_EVENT_DISPATCH, "M_EVENT_DISPATCH"},
    {P::M_NOTIFY_UNMANAGED, "M_NOTIFY_UNMANAGED"},
    {P::M_EXECUTE_UPDATE, "M_EXECUTE_UPDATE"},
    {P::M_STATS_UPLOAD, "M_STATS_UPLOAD"},
    {P::M_EVENT_ACK, "M_EVENT_ACK"},
    {P::M_CI_UPDATE, "M_CI_UPDATE"},
    {P::M_CI_ACK, "M_CI_ACK"},
    {P::M_SET_SECDATA, "M_SET_SECDATA"},
    {P::M_EXECUTE_FAST, "M_EXECUTE_FAST"},
    {P::M_GET_SECURITYOBJECT, "M_GET_SECURITYOBJECT"},
    {P::M_GET_SECURITYOBJECT_REPLY, "M_GET_SECURITYOBJECT_REPLY"},
    {P::M_VERIFY_CERT, "M_VERIFY_CERT"},
    {P::M_VERIFY_CERT_REPLY, "M_VERIFY_CERT_REPLY"},
    {P::M_RESOLVE_ENDPOINT, "M_RESOLVE_ENDPOINT"},
    {P::M_SEARCH_ENDPOINT, "M_SEARCH_ENDPOINT"},
    {P::M_SEARCH_NO_PARTIAL, "M_SEARCH_NO_PARTIAL"},
    // Peers know 83 by the name of 63; log lines keep it.
    {P::M_VERIFY_CERT_REPLY_83, "M_VERIFY_CERT_REPLY"},
    {P::M_OPEN_LISTENER2, "M_OPEN_LISTENER2"},
    {P::M_LISTENER_UPDATE2, "M_LISTENER_UPDATE2"},
};

// The table indexed by code 1 to 225; null slots are unassigned.
struct NameTable {
    // The initialiser sets all slots to null, which is how `name` tells an unassigned code from a
    // named one.
    const char* slots[kMaxCode + 1] = {};
    constexpr NameTable() {
        // Runs at compile time because `kTable` is constexpr, so a row whose code lies outside 0
        // to `kMaxCode` stops the build instead of writing past the array.
        for (const NameEntry& e : kNames) slots[e.code] = e.name;
    }
};
constexpr NameTable kTable;

// Which answers belong to which request, and in what role. The number in each row must equal the
// answers listed after it: `roleOf` looks no further, so with 2 instead of 3 in the M_SEARCH row,
// M_ERROR_REPLY would no longer fit a search. A request may be its own answer, as with M_GET_ACL
// and M_DOMAIN_ATTRIBUTES. A code without a row, such as M_UPDATE_RULESETS, has no known answer.
constexpr P::Pairing kPairings[] = {
    {P::M_RESOLVE, 2, {{P::M_RESOLVE_REPLY, P::kEnds}, {P::M_ERROR_REPLY, P::kEnds}}},
    {P::M_SEARCH,
     3,
     {{P::M_SEARCH_REPLY, P::kEnds},
      {P::M_SEARCH_PARTIAL_REPLY, P::kPart},
      {P::M_ERROR_REPLY, P::kEnds}}},
    {P::M_EXECUTE,
     3,
     {{P::M_EXECUTE_REPLY, P::kEnds},
      {P::M_EXEC_ERROR_REPLY, P::kEnds},
      {P::M_EXECUTE_UPDATE, P::kInterim}}},
    {P::M_GET_ATTRIBUTES,
     2,
     {{P::M_GET_ATTRIBUTES_REPLY, P::kEnds}, {P::M_ERROR_REPLY, P::kEnds}}},
    {P::M_READ_REMOTE_FILE, 1, {{P::M_READ_REMOTE_FILE_REPLY, P::kEnds}}},
    {P::M_WRITE_REMOTE_FILE,
     2,
     {{P::M_WRITE_REMOTE_FILE_REPLY, P::kEnds}, {P::M_ERROR_REPLY, P::kEnds}}},
    {P::M_GET_ACL, 2, {{P::M_GET_ACL, P::kEnds}, {P::M_ERROR_REPLY, P::kEnds}}},
    {P::M_OPEN_LISTENER,
     2,
     {{P::M_OPEN_LISTENER_REPLY, P::kEnds}, {P::M_LISTENER_UPDATE, P::kFollows}}},
    {P::M_LIST, 2, {{P::M_LIST_REPLY, P::kEnds}, {P::M_ERROR_REPLY, P::kEnds}}},
    {P::M_INITIATE_ALERT_SERVER_SYNC,
     4,
     {{P::M_MARK_START_ALERT_SYNC, P::kInterim},
      {P::M_ALERT_UPDATE, P::kInterim},
      {P::M_ALERT_CLEAR, P::kInterim},
      {P::M_MARK_END_ALERT_SYNC, P::kEnds}}},
    {P::M_INITIATE_ALERT_VIEWER_SYNC,
     4,
     {{P::M_MARK_START_ALERT_SYNC, P::kInterim},
      {P::M_ALERT_UPDATE, P::kInterim},
      {P::M_ALERT_CLEAR, P::kInterim},
      {P::M_MARK_END_ALERT_SYNC, P::kEnds}}},
    {P::M_DOMAIN_ATTRIBUTES, 1, {{P::M_DOMAIN_ATTRIBUTES, P::kEnds}}},
    // The last part is not acknowledged; the caller reads its flag.
    {P::M_SEARCH_PARTIAL_REPLY, 1, {{P::M_SEARCH_PARTIAL_REPLY_OK, P::kEnds}}},
    {P::M_EVENT_DISPATCH, 1, {{P::M_EVENT_ACK, P::kEnds}}},
    {P::M_CI_UPDATE, 1, {{P::M_CI_ACK, P::kEnds}}},
    {P::M_GET_SECURITYOBJECT, 1, {{P::M_GET_SECURITYOBJECT_REPLY, P::kEnds}}},
    {P::M_VERIFY_CERT, 1, {{P::M_VERIFY_CERT_REPLY, P::kEnds}}},
    {P::M_RESOLVE_ENDPOINT, 2, {{P::M_RESOLVE_REPLY, P::kEnds}, {P::M_ERROR_REPLY, P::kEnds}}},
    {P::M_SEARCH_ENDPOINT,
     3,
     {{P::M_SEARCH_REPLY, P::kEnds},
      {P::M_SEARCH_PARTIAL_REPLY, P::kPart},
      {P::M_ERROR_REPLY, P::kEnds}}},
    {P::M_SEARCH_NO_PARTIAL, 2, {{P::M_SEARCH_REPLY, P::kEnds}, {P::M_ERROR_REPLY, P::kEnds}}},
    {P::M_OPEN_LISTENER2,
     3,
     {{P::M_OPEN_LISTENER_REPLY, P::kEnds},
      {P::M_LISTENER_UPDATE, P::kFollows},
      {P::M_LISTENER_UPDATE2, P::kFollows}}},
};

// Codes that may be sent on through a relay asset. For a code not listed, `relayedCode` gives -1
// and `begin` drops the asset, so the message goes out in its plain form without any error.
bool isRelayable(int code) {
    switch (code) {
        case P::M_RESOLVE:
        case P::M_SEARCH:
        case P::M_EXECUTE:
        case P::M_GET_ATTRIBUTES:
        case P::M_WRITE_REMOTE_FILE:
        case P::M_GET_ACL:
        case P::M_OPEN_LISTENER:
        case P::M_LIST:
        case P::M_INITIATE_ALERT_SERVER_SYNC:
        case P::M_INITIATE_ALERT_VIEWER_SYNC:
        case P::M_UPDATE_RULESETS:
        case P::M_SEARCH_PARTIAL_REPLY_OK:
        case P::M_NOTIFY_UNMANAGED:
        case P::M_RESOLVE_ENDPOINT:
        case P::M_SEARCH_ENDPOINT:
        case P::M_SEARCH_NO_PARTIAL:
        case P::M_OPEN_LISTENER2:
            return true;
        default:
            return false;
    }
}

// The object readers hand out a Translatable of the asked id, or null.
template <typename T>
int readTyped(Message* m, int id, T** out) {
    Translatable* t = nullptr;
    // Only a failed read is an error. An object that was read as null gives 0 with `*out` null, so
    // callers must test the pointer as well as the result.
    if (m->readObject(id, &t) != 0) {
        *out = nullptr;
        return kProtocolError;
    }
    *out = static_cast<T*>(t);
    return 0;
}

}  // namespace

// Gives a constant string that must not be freed, and never null, so it can go straight into a log
// line.
const char* DirProtocol::name(int code) {
    // The range test has to come before the table access, since the code may be any int, including
    // a relayed one beyond the table.
    if (code >= 1 && code <= kMaxCode && kTable.slots[code] != nullptr) return kTable.slots[code];
    log(0, "Bad message id: %d", code);
    return "BAD-MESSAGE-ID";
}

// Tells `begin` whether to write a request id. It expects the plain code: a relayed code would
// miss these cases and fall to the default, true. A new code therefore carries an id unless it is
// added here.
bool DirProtocol::sendsRequestId(int code) {
    switch (code) {
        case M_INITIATE_ALERT_SERVER_SYNC:
        case M_INITIATE_ALERT_VIEWER_SYNC:
        case M_MARK_START_ALERT_SYNC:
        case M_MARK_END_ALERT_SYNC:
        case M_ALERT_UPDATE:
        case M_ALERT_CLEAR:
        case M_DOMAIN_ATTRIBUTES:
        case M_UPDATE_RULESETS:
        case M_REMOVE_RULESET:
        case M_EVENT_DISPATCH:
        case M_NOTIFY_UNMANAGED:
        case M_STATS_UPLOAD:
        case M_EVENT_ACK:
        case M_CI_UPDATE:
        case M_CI_ACK:
        case M_GET_SECURITYOBJECT_REPLY:
            return false;
        default:
            return true;
    }
}

// The receiving side's counterpart of `sendsRequestId`, but not a copy of it. The codes listed
// here are all in that list too, while others, such as M_EVENT_ACK and M_UPDATE_RULESETS, are only
// in that one, so the two can't be merged.
bool DirProtocol::readsRequestId(int code) {
    switch (code) {
        case M_MARK_START_ALERT_SYNC:
        case M_MARK_END_ALERT_SYNC:
        case M_ALERT_UPDATE:
        case M_ALERT_CLEAR:
        case M_DOMAIN_ATTRIBUTES:
        case M_EVENT_DISPATCH:
        case M_STATS_UPLOAD:
        case M_CI_UPDATE:
            return false;
        default:
            return true;
    }
}

// Gives the code to use when the message travels through a relay asset, or -1 if it can't.
int DirProtocol::relayedCode(int code) {
    if (!isRelayable(code)) return -1;
    // A relayed search asks for no partial replies, so M_SEARCH and M_SEARCH_NO_PARTIAL share one
    // relayed code. M_SEARCH_ENDPOINT is not converted and keeps its own code plus the offset.
    if (code == M_SEARCH) return kRelayOffset + M_SEARCH_NO_PARTIAL;
    return kRelayOffset + code;
}

// The result points into the constant table and is not to be freed; it is null for a code that has
// no row.
const DirProtocol::Pairing* DirProtocol::pairing(int request) {
    for (const Pairing& p : kPairings)
        if (p.request == request) return &p;
    return nullptr;
}

// Writes `*role` only when it returns true; after false the caller's variable is as it was and
// must not be used. For M_SEARCH and M_SEARCH_PARTIAL_REPLY the second answer matches and the role
// is `kPart`.
bool DirProtocol::roleOf(int request, int answer, AnswerRole* role) {
    const Pairing* p = pairing(request);
    if (p == nullptr) return false;
    for (int i = 0; i < p->count; i++) {
        if (p->answers[i].code == answer) {
            *role = p->answers[i].role;
            return true;
        }
    }
    return false;
}

bool DirProtocol::fits(int request, int answer) {
    // Left unset on purpose: only the return value counts here, and `roleOf` never reads the role.
    AnswerRole role;
    return roleOf(request, answer, &role);
}

namespace DirMessages {

// Starts a message with the fields that come before the body: first the relay asset, then the
// request id. For example, M_SEARCH with an asset and id 7 becomes type `kRelayOffset +
// M_SEARCH_NO_PARTIAL`, followed by the asset and then 7; without an asset it is type M_SEARCH
// followed by 7.
Message* begin(int code, const char* relayAsset, long long requestId) {
    int type = code;
    if (relayAsset != nullptr) {
        int relayed = DirProtocol::relayedCode(code);
        // Clearing the pointer also suppresses the asset string below; a plain type followed by an
        // asset would shift every later field for the reader.
        if (relayed < 0) relayAsset = nullptr;
        else type = relayed;
    }
    auto* m = new Message(type);
    if (relayAsset != nullptr) m->writeString(relayAsset);
    // Asks with `code`, not `type`, because the list knows only plain codes. `requestId` is
    // ignored for codes that carry none, which is why several builders pass 0.
    if (DirProtocol::sendsRequestId(code)) m->writeInt64(requestId);
    return m;
}

Message* resolve(const char* relayAsset, long long requestId, const Principal* principal,
                 const DirectoryObject* parent, const DirNameEntry* component,
                 const Endpoint* endpoint) {
    // The code itself tells the receiver whether an endpoint follows. It is written last, so the
    // fields before it are the same in both forms.
    int code = endpoint != nullptr ? P::M_RESOLVE_ENDPOINT : P::M_RESOLVE;
    Message* m = begin(code, relayAsset, requestId);
    m->writeObject(kIdPrincipal, principal);
    m->writeObject(kIdDirectoryObject, parent);
    m->writeObject(kIdDirNameEntry, component);
    if (endpoint != nullptr)
        m->writeObject(kIdEndpoint, endpoint);
    return m;
}

Message* search(const char* relayAsset, long long requestId, const Principal* principal,
                const DirectoryObject* parent, const DirNameEntry* component,
                const char* attributeList, const Endpoint* endpoint) {
    // Chosen as in `resolve`. With an endpoint, a relayed search keeps the endpoint code and is
    // not turned into the form without partial replies.
    int code = endpoint != nullptr ? P::M_SEARCH_ENDPOINT : P::M_SEARCH;
    Message* m = begin(code, relayAsset, requestId);
    m->writeObject(kIdPrincipal, principal);
    m->writeObject(kIdDirectoryObject, parent);
    m->writeObject(kIdDirNameEntry, component);
    m->writeString(attributeList);
    if (endpoint != nullptr)
        m->writeObject(kIdEndpoint, endpoint);
    return m;
}

Message* execute(const char* relayAsset, long long requestId, const Principal* principal,
                 const DirectoryObject* target, const char* operation, int argc,
                 Any* const* argv) {
    // Keeps the written count equal to the number of objects that follow: `argc` 3 with a null
    // `argv` sends a count of 0 and no arguments.
    if (argc < 0 || argv == nullptr) argc = 0;
    Message* m = begin(P::M_EXECUTE, relayAsset, requestId);
    m->writeObject(kIdPrincipal, principal);
    m->writeObject(kIdDirectoryObject, target);
    m->writeString(operation);
    m->writeInt32(argc);
    for (int i = 0; i < argc; i++) m->writeObject(kIdAny, argv[i]);
    return m;
}

// For requests whose whole body is a principal and an object. The caller picks the code, and
// nothing here checks that the code has that body.
Message* objectRequest(int code, const char* relayAsset, long long requestId,
                       const Principal* principal, const DirectoryObject* object) {
    Message* m = begin(code, relayAsset, requestId);
    m->writeObject(kIdPrincipal, principal);
    m->writeObject(kIdDirectoryObject, object);
    return m;
}

Message* openListener(const char* relayAsset, int listenerId, const Principal* principal,
                      const DirectoryObject* object, const DirNameEntry* entry, bool batches) {
    // The listener id goes out twice: here as the request id, which lets the reply be matched, and
    // again in the body, as the id that later updates carry. `batches` changes only the code; the
    // body is the same.
    Message* m = begin(batches ? P::M_OPEN_LISTENER2 : P::M_OPEN_LISTENER, relayAsset, listenerId);
    m->writeObject(kIdPrincipal, principal);
    m->writeObject(kIdDirectoryObject, object);
    m->writeInt32(listenerId);
    m->writeObject(kIdDirNameEntry, entry);
    return m;
}

Message* alertServerSync(const char* relayAsset, const char* domain, const char* assetId) {
    Message* m = begin(P::M_INITIATE_ALERT_SERVER_SYNC, relayAsset, 0);
    m->writeString(domain);
    m->writeString(assetId);
    return m;
}

Message* alertViewerSync(const char* relayAsset, const Principal* principal) {
    Message* m = begin(P::M_INITIATE_ALERT_VIEWER_SYNC, relayAsset, 0);
    m->writeObject(kIdPrincipal, principal);
    return m;
}

// Request and answer share one code, and neither carries a request id, so they can't be told apart
// by the header.
Message* domainAttributesRequest() {
    Message* m = begin(P::M_DOMAIN_ATTRIBUTES, nullptr, 0);
    m->writeInt32(0);
    return m;
}

Message* updateRuleSets(const char* relayAsset, const char* domain, const char* assetId, int count,
                        RuleSet* const* sets) {
    // As in `execute`, an unusable list becomes an empty one, so that the count always matches the
    // rule sets written.
    if (count < 0 || sets == nullptr) count = 0;
    Message* m = begin(P::M_UPDATE_RULESETS, relayAsset, 0);
    m->writeString(domain);
    m->writeString(assetId);
    m->writeInt32(count);
    for (int i = 0; i < count; i++) m->writeObject(kIdRuleSet, sets[i]);
    return m;
}

// Takes no relay asset because this code is not relayable. The four strings have the same type, so
// swapped arguments compile without a warning; their order is the order of the fields.
Message* removeRuleSet(const char* domain, const char* assetId, const char* first,
                       const char* second) {
    Message* m = begin(P::M_REMOVE_RULESET, nullptr, 0);
    m->writeString(domain);
    m->writeString(assetId);
    m->writeString(first);
    m->writeString(second);
    return m;
}

// The request id is the whole content after an optional relay asset; it must be the id of the
// search whose part is being acknowledged.
Message* partialReplyOk(const char* relayAsset, long long requestId) {
    return begin(P::M_SEARCH_PARTIAL_REPLY_OK, relayAsset, requestId);
}

Message* notifyUnmanaged(const char* relayAsset, const char* domain, const char* assetId) {
    Message* m = begin(P::M_NOTIFY_UNMANAGED, relayAsset, 0);
    m->writeString(domain);
    m->writeString(assetId);
    return m;
}

Message* eventAck(const char* domain, const char* assetId, const char* guid) {
    Message* m = begin(P::M_EVENT_ACK, nullptr, 0);
    m->writeString(domain);
    m->writeString(assetId);
    m->writeString(guid);
    return m;
}

// The fields are written in the order of the parameters, fourth, third, first, and not by the
// numbers in their names.
Message* ciAck(const char* fourth, const char* third, const char* first) {
    Message* m = begin(P::M_CI_ACK, nullptr, 0);
    m->writeString(fourth);
    m->writeString(third);
    m->writeString(first);
    return m;
}

Message* securityObjectReply(const SecurityObject* object) {
    Message* m = begin(P::M_GET_SECURITYOBJECT_REPLY, nullptr, 0);
    m->writeObject(kIdSecurityObject, object);
    return m;
}

Message* verifyCertReply(long long requestId, bool valid) {
    Message* m = begin(P::M_VERIFY_CERT_REPLY, nullptr, requestId);
    // The verdict travels as a 32-bit integer, 1 or 0, and not as the bool field that the search
    // replies use.
    m->writeInt32(valid ? 1 : 0);
    return m;
}

// Writes one change in the order `readChange` expects. `listenerUpdate` uses it once; after
// `beginListenerUpdate2` the caller uses it for each change.
void writeChange(Message* m, const DirNameEntry* entry, const Attributes* attributes,
                 const Acl* acl) {
    m->writeObject(kIdDirNameEntry, entry);
    m->writeObject(kIdAttributes, attributes);
    m->writeObject(kIdAcl, acl);
}

// Change notifications carry request id 0: the listener id inside says whose.
Message* listenerUpdate(int listenerId, int kind, const DirNameEntry* entry,
                        const Attributes* attributes, const Acl* acl) {
    Message* m = begin(P::M_LISTENER_UPDATE, nullptr, 0);
    m->writeInt32(listenerId);
    m->writeInt32(kind);
    writeChange(m, entry, attributes, acl);
    return m;
}

// Writes only the head. The caller must follow it with exactly `count` calls of `writeChange`,
// since the receiver relies on that number to know where the changes end.
Message* beginListenerUpdate2(int listenerId, int kind, int count) {
    Message* m = begin(P::M_LISTENER_UPDATE2, nullptr, 0);
    m->writeInt32(listenerId);
    m->writeInt32(kind);
    m->writeInt32(count);
    return m;
}

// Takes the next field of the message, so it must come before any read of the body.
int readRequestId(Message* m, long long& id) {
    return m->readInt64(id) == 0 ? 0 : kProtocolError;
}

int readStatus(Message* m, int& status) {
    return m->readInt32(status) == 0 ? 0 : kProtocolError;
}

namespace {

// One search entry (entry, attributes, list), appended to `out` whole or not
// at all.
int readEntry(Message* m, DirectoryEnumeration* out) {
    DirNameEntry* entry = nullptr;
    Attributes* attributes = nullptr;
    Acl* acl = nullptr;
    // On failure `readChange` has already released what it read, so there is nothing to delete
    // here. After a good read the three objects are left to `out`.
    int rc = readChange(m, &entry, &attributes, &acl);
    if (rc != 0) return rc;
    out->append(entry, attributes, acl);
    return 0;
}

}  // namespace

// A flag stands before each entry and once more after the last: two entries arrive as true, entry,
// true, entry, false, and an empty result is a single false. On an error the entries already
// appended stay in `out`, so the caller must check the result before using them.
int readSearchReply(Message* m, DirectoryEnumeration* out) {
    bool more = false;
    if (m->readBool(more) != 0) return kProtocolError;
    while (more) {
        if (readEntry(m, out) != 0 || m->readBool(more) != 0) return kProtocolError;
    }
    return 0;
}

// Like `readSearchReply`, but each flag is a pair. `last` is read again after each entry, so the
// value from the final pair is the one that counts: one entry in the closing part arrives as true,
// `last`, entry, false, true. It means something only when the result is 0.
int readSearchPartialReply(Message* m, DirectoryEnumeration* out, bool& last) {
    bool more = false;
    last = false;
    if (m->readBool(more) != 0 || m->readBool(last) != 0) return kProtocolError;
    while (more) {
        if (readEntry(m, out) != 0 || m->readBool(more) != 0 || m->readBool(last) != 0)
            return kProtocolError;
    }
    return 0;
}

// Leaves the object as its base type; the caller casts it to the class that fits `objectId`, after
// testing for null.
int readObjectReply(Message* m, int objectId, Translatable** out) {
    return readTyped(m, objectId, out);
}

int readChange(Message* m, DirNameEntry** entry, Attributes** attributes, Acl** acl) {
    *entry = nullptr;
    *attributes = nullptr;
    *acl = nullptr;
    // Reads into locals and hands them out only when all three reads succeed, so the caller gets
    // either the full set or three nulls and has nothing to release after an error. Any of the
    // three may also be null after success.
    DirNameEntry* e = nullptr;
    Attributes* a = nullptr;
    Acl* l = nullptr;
    if (readTyped(m, kIdDirNameEntry, &e) != 0) return kProtocolError;
    if (readTyped(m, kIdAttributes, &a) != 0) {
        // The failed read left nothing in `a`, so only the entry has to go. Deleting is fine when
        // it was read as null.
        delete e;
        return kProtocolError;
    }
    if (readTyped(m, kIdAcl, &l) != 0) {
        delete e;
        delete a;
        return kProtocolError;
    }
    *entry = e;
    *attributes = a;
    *acl = l;
    return 0;
}

// Expects the request id to have been read already. After an error `listenerId` and `kind` may
// hold new values, but the three pointers are null.
int readListenerUpdate(Message* m, int& listenerId, int& kind, DirNameEntry** entry,
                       Attributes** attributes, Acl** acl) {
    *entry = nullptr;
    *attributes = nullptr;
    *acl = nullptr;
    if (m->readInt32(listenerId) != 0 || m->readInt32(kind) != 0) return kProtocolError;
    return readChange(m, entry, attributes, acl);
}

// Reads only the head; the caller then calls `readChange` once for each of the `count` changes.
int readListenerUpdate2(Message* m, int& listenerId, int& kind, int& count) {
    if (m->readInt32(listenerId) != 0 || m->readInt32(kind) != 0 || m->readInt32(count) != 0)
        return kProtocolError;
    // A negative count would make a loop over the changes end at once and pass for an empty batch.
    // Zero is accepted.
    if (count < 0) return kProtocolError;
    return 0;
}

int readFileSize(Message* m, long long& size) {
    return m->readInt64(size) == 0 ? 0 : kProtocolError;
}

// `size` is a field of its own, read first; `length` is the number of bytes in `data`. On success
// the caller takes over the bytes.
int readFileData(Message* m, long long& size, size_t& length, char** data) {
    length = 0;
    *data = nullptr;
    if (m->readInt64(size) != 0) return kProtocolError;
    char* bytes = nullptr;
    if (m->readBytes(length, bytes) != 0) {
        // The failed read may have changed `length`; resetting it keeps a null `data` from being
        // paired with a length above zero.
        length = 0;
        return kProtocolError;
    }
    *data = bytes;
    return 0;
}

// The string belongs to the caller, who releases it with `MessageBase::freeString`, as the error
// paths below do with theirs.
int readAlertClear(Message* m, char** alertId) {
    char* id = nullptr;
    *alertId = nullptr;
    if (m->readString(id) != 0) return kProtocolError;
    *alertId = id;
    return 0;
}

int readStatsUpload(Message* m, char** first, char** second, Translatable** stats) {
    *first = nullptr;
    *second = nullptr;
    *stats = nullptr;
    char* a = nullptr;
    char* b = nullptr;
    Translatable* t = nullptr;
    if (m->readString(a) != 0) return kProtocolError;
    // Whichever of these two reads fails, `a` is already held here and would leak on a bare
    // return. The object needs no release, because its read is the last one.
    if (m->readString(b) != 0 || m->readObject(kIdStatsFile, &t) != 0) {
        MessageBase::freeString(a);
        MessageBase::freeString(b);
        return kProtocolError;
    }
    *first = a;
    *second = b;
    *stats = t;
    return 0;
}

// The kind comes first, then the two strings, which the caller owns on success. `kind` may have
// been set even when the result is 14, while the strings are then null.
int readSecurityObjectRequest(Message* m, int& kind, char** first, char** second) {
    *first = nullptr;
    *second = nullptr;
    char* a = nullptr;
    char* b = nullptr;
    if (m->readInt32(kind) != 0 || m->readString(a) != 0) return kProtocolError;
    // Kept apart from the test above because only from here on is there a string to free.
    if (m->readString(b) != 0) {
        MessageBase::freeString(a);
        return kProtocolError;
    }
    *first = a;
    *second = b;
    return 0;
}

// Works as `readFileData` does, without the size field: the caller owns the bytes and must go by
// `length`, as nothing here adds a terminator.
int readVerifyCert(Message* m, size_t& length, char** pem) {
    char* bytes = nullptr;
    length = 0;
    *pem = nullptr;
    if (m->readBytes(length, bytes) != 0) {
        length = 0;
        return kProtocolError;
    }
    *pem = bytes;
    return 0;
}

}  // namespace DirMessages
