#pragma once

// The directory protocol's messages: their codes and names, which of them
// begin with a request id, how a request is relayed through a parent
// provider, which answers fit which request, and the writers and readers of
// the layouts.
//
// Each directory message is one frame of connection type 448 whose message
// type is a code below; the payload is a plain sequence of tagged values, in
// layout order, with no field numbers and no object around it. Most layouts
// begin with an Int64 request id, chosen by the side that waits for the
// answer and echoed unchanged in it.
//
// A request that goes to an asset through its domain server (the relayed
// form) has the code + 10000 and one more leading String, the target asset
// id, before the request id. Answers come back in their plain codes.
//
// Builders return a new outgoing Message that the caller owns until it hands
// it to Connection::send. They never take what they write. Readers read at
// the message's read position, return 0 or 14 ("Protocol Error"), and hand
// the caller what they decode (null on failure: nothing is left half-made).
// Everything here is stateless and may be used from any thread.

#include <cstddef>

class Acl;
class Any;
class Attributes;
class ClassEnumeration;
class DirNameEntry;
class DirectoryEnumeration;
class DirectoryObject;
class Endpoint;
class Message;
class Principal;
class RuleSet;
class SecurityObject;
class Translatable;

class DirProtocol {
  public:
    // The message codes. 83 carries the name of 63 (peers send both).
    static constexpr int M_RESOLVE = 1;
    static constexpr int M_SEARCH = 2;
    static constexpr int M_SEARCH_REPLY = 3;
    static constexpr int M_RESOLVE_REPLY = 4;
    static constexpr int M_ERROR_REPLY = 5;
    static constexpr int M_EXECUTE = 6;
    static constexpr int M_EXECUTE_REPLY = 7;
    static constexpr int M_GET_ATTRIBUTES = 8;
    static constexpr int M_GET_ATTRIBUTES_REPLY = 9;
    static constexpr int M_READ_REMOTE_FILE = 10;
    static constexpr int M_READ_REMOTE_FILE_REPLY = 11;
    static constexpr int M_READ_REMOTE_FILE_DATA = 12;
    static constexpr int M_WRITE_REMOTE_FILE = 20;
    static constexpr int M_WRITE_REMOTE_FILE_REPLY = 21;
    static constexpr int M_WRITE_REMOTE_FILE_DATA = 22;
    static constexpr int M_GET_ACL = 23;
    static constexpr int M_OPEN_LISTENER = 24;
    static constexpr int M_LISTENER_UPDATE = 25;
    static constexpr int M_OPEN_LISTENER_REPLY = 26;
    static constexpr int M_LIST = 27;
    static constexpr int M_LIST_REPLY = 28;
    static constexpr int M_EXEC_ERROR_REPLY = 29;
    static constexpr int M_PROXY_REGISTER = 30;
    static constexpr int M_INITIATE_ALERT_SERVER_SYNC = 31;
    static constexpr int M_INITIATE_ALERT_VIEWER_SYNC = 32;
    static constexpr int M_MARK_START_ALERT_SYNC = 33;
    static constexpr int M_MARK_END_ALERT_SYNC = 34;
    static constexpr int M_ALERT_UPDATE = 35;
    static constexpr int M_ALERT_CLEAR = 36;
    static constexpr int M_DEVICE_LOGIN_OK = 37;
    static constexpr int M_DOMAIN_ATTRIBUTES = 40;
    static constexpr int M_UPDATE_RULESETS = 41;
    static constexpr int M_REMOVE_RULESET = 42;
    static constexpr int M_SEARCH_PARTIAL_REPLY = 43;
    static constexpr int M_SEARCH_PARTIAL_REPLY_OK = 44;
    static constexpr int M_EVENT_DISPATCH = 45;
    static constexpr int M_NOTIFY_UNMANAGED = 46;
    static constexpr int M_EXECUTE_UPDATE = 47;
    static constexpr int M_STATS_UPLOAD = 48;
    static constexpr int M_EVENT_ACK = 49;
    static constexpr int M_CI_UPDATE = 50;
    static constexpr int M_CI_ACK = 51;
    static constexpr int M_SET_SECDATA = 52;
    static constexpr int M_EXECUTE_FAST = 54;
    static constexpr int M_GET_SECURITYOBJECT = 60;
    static constexpr int M_GET_SECURITYOBJECT_REPLY = 61;
    static constexpr int M_VERIFY_CERT = 62;
    static constexpr int M_VERIFY_CERT_REPLY = 63;
    static constexpr int M_RESOLVE_ENDPOINT = 80;
    static constexpr int M_SEARCH_ENDPOINT = 81;
    static constexpr int M_SEARCH_NO_PARTIAL = 82;
    static constexpr int M_VERIFY_CERT_REPLY_83 = 83;
    static constexpr int M_OPEN_LISTENER2 = 224;
    static constexpr int M_LISTENER_UPDATE2 = 225;

    static constexpr int kRelayOffset = 10000;
    // Kinds of a listener update.
    static constexpr int kAdded = 0;
    static constexpr int kModified = 1;
    static constexpr int kDeleted = 2;

    // The name of a code, a constant text; for an unassigned code logs
    // "Bad message id: %d" and returns "BAD-MESSAGE-ID".
    static const char* name(int code);

    // Whether a message of this code, as sent, begins with the Int64 request id.
    static bool sendsRequestId(int code);
    // Whether a receiver reads a leading Int64 request id for this code.
    static bool readsRequestId(int code);
    // The relayed message type of a request, or -1 when it has no relayed form.
    // A search without endpoint (2) is relayed as the no-partial search, 10082.
    static int relayedCode(int code);

    // How an answer stands to the request it answers.
    enum AnswerRole {
        kEnds,     // completes the request
        kPart,     // a partial search answer: completes it when its last flag is set
        kInterim,  // comes before the answer that ends it (47; 33, 35, 36 before 34)
        kFollows,  // comes after it has ended, with request id 0 (listener updates)
    };
    struct Answer {
        int code;
        AnswerRole role;
    };
    struct Pairing {
        int request;
        int count;
        Answer answers[4];
    };
    // The answers of a request code (plain, not relayed), or null for a code
    // that has none.
    static const Pairing* pairing(int request);
    // Whether a message of code `answer` may answer request `request`.
    static bool fits(int request, int answer);
    // The same, with the role the answer plays in `role` when it fits.
    static bool roleOf(int request, int answer, AnswerRole* role);
};

// Writers of the messages this side sends. `relayAsset` non-null gives the
// relayed form for that asset (it must be a code with one; a code without
// builds the plain form). The request id is written only where the layout has
// one.
namespace DirMessages {

// A message of `code` with its leading fields: the asset id of the relayed
// form and the request id, as the layout has them.
Message* begin(int code, const char* relayAsset, long long requestId);

// 1, or 80 when `endpoint` is given.
Message* resolve(const char* relayAsset, long long requestId, const Principal* principal,
                 const DirectoryObject* parent, const DirNameEntry* component,
                 const Endpoint* endpoint);
// 2, or 81 when `endpoint` is given; relayed without endpoint it is 10082.
Message* search(const char* relayAsset, long long requestId, const Principal* principal,
                const DirectoryObject* parent, const DirNameEntry* component,
                const char* attributeList, const Endpoint* endpoint);
// 6: `argc` values of `argv` (each may be null).
Message* execute(const char* relayAsset, long long requestId, const Principal* principal,
                 const DirectoryObject* target, const char* operation, int argc,
                 Any* const* argv);
// 8, 20, 23 and 27: principal and object.
Message* objectRequest(int code, const char* relayAsset, long long requestId,
                       const Principal* principal, const DirectoryObject* object);
// 24, or 224 with `batches`; the request id is the listener id.
Message* openListener(const char* relayAsset, int listenerId, const Principal* principal,
                      const DirectoryObject* object, const DirNameEntry* entry, bool batches);
Message* alertServerSync(const char* relayAsset, const char* domain, const char* assetId);
Message* alertViewerSync(const char* relayAsset, const Principal* principal);
Message* domainAttributesRequest();
Message* updateRuleSets(const char* relayAsset, const char* domain, const char* assetId, int count,
                        RuleSet* const* sets);
Message* removeRuleSet(const char* domain, const char* assetId, const char* first,
                       const char* second);
Message* partialReplyOk(const char* relayAsset, long long requestId);
Message* notifyUnmanaged(const char* relayAsset, const char* domain, const char* assetId);
Message* eventAck(const char* domain, const char* assetId, const char* guid);
Message* ciAck(const char* fourth, const char* third, const char* first);
Message* securityObjectReply(const SecurityObject* object);
Message* verifyCertReply(long long requestId, bool valid);

// The change notifications a provider sends to remote listeners: 25 whole;
// 225 as its head, then `count` changes written with writeChange.
Message* listenerUpdate(int listenerId, int kind, const DirNameEntry* entry,
                        const Attributes* attributes, const Acl* acl);
Message* beginListenerUpdate2(int listenerId, int kind, int count);
void writeChange(Message* m, const DirNameEntry* entry, const Attributes* attributes,
                 const Acl* acl);

// --- readers. 0, or 14 with nothing handed out.
int readRequestId(Message* m, long long& id);
// 5 and 29.
int readStatus(Message* m, int& status);
// 3: appends every entry to `out` (the entries read before a failure stay).
int readSearchReply(Message* m, DirectoryEnumeration* out);
// 43: as 3, and `last` from the part's final flag.
int readSearchPartialReply(Message* m, DirectoryEnumeration* out, bool& last);
// An object reply of one Object of the given id (4: 1013, 7: 1016, 9 and 40:
// 1001, 23: 1014, 28: 1020, 35: 4980, 45: 4987, 47: 1017, 50: 4882). A null
// object reads as null.
int readObjectReply(Message* m, int objectId, Translatable** out);
// 25.
int readListenerUpdate(Message* m, int& listenerId, int& kind, DirNameEntry** entry,
                       Attributes** attributes, Acl** acl);
// 225: the head; then readChange for each of `count` changes. The count is a
// peer's: nothing is allocated from it.
int readListenerUpdate2(Message* m, int& listenerId, int& kind, int& count);
int readChange(Message* m, DirNameEntry** entry, Attributes** attributes, Acl** acl);
// 11: the file's size.
int readFileSize(Message* m, long long& size);
// 12: the size, then the data, freed with MessageBase::freeBytes.
int readFileData(Message* m, long long& size, size_t& length, char** data);
// 36: the alert id (may be null), freed with MessageBase::freeString.
int readAlertClear(Message* m, char** alertId);
// 48: two texts and the statistics object (2055); the texts are freed with
// MessageBase::freeString.
int readStatsUpload(Message* m, char** first, char** second, Translatable** stats);
// 60.
int readSecurityObjectRequest(Message* m, int& kind, char** first, char** second);
// 62: the PEM bytes, freed with MessageBase::freeBytes.
int readVerifyCert(Message* m, size_t& length, char** pem);

}  // namespace DirMessages
