#pragma once

// `VelEvent` is the event record that the host's event listeners receive and
// broadcast: an event of a workflow (its name, trigger and variables), of a
// directory object (its class, the operation, the kind of update and a status
// code) or of a long-running directory operation. Events travel between
// machines as objects 4987 and between the host and the Java side. Each carries
// a guid.
//
// The event owns its texts, principal, variables, held object and attributes.
// The principal it carries is data written by the event's sender, not an
// identity that anything here has checked: never grant or deny on it.
//
// Plain data, one thread at a time; the Java bridge copies an event before
// handing it to another thread.

#include "object/translatable.h"

class Attributes;
class MessageBase;
class Parser;
class Principal;
class UserPrompt;

class VelEvent : public Translatable {
  public:
    // updateType values.
    enum UpdateType { kNone = 0, kUpdate = 1, kComplete = 2, kFailed = 3, kCanceled = 4 };
    static constexpr char kLengthyOperation[] = "lengthy-operation";

    // Every field at its default, no guid.
    VelEvent() = default;
    // The class `cls` (copied) and a new guid.
    explicit VelEvent(const char* cls);
    // Domain, asset (may be null) and class, copied; a new guid.
    VelEvent(const char* domain, const char* asset, const char* cls);
    // The event of a long-running directory operation: class "lengthy-operation"
    // and copies of the given texts (the guid is the given one, not a new one).
    VelEvent(const char* domain, const char* dirClass, const char* operation, const char* guid,
             int updateType);
    VelEvent(const char* domain, const char* dirClass, const char* operation, const char* guid,
             int updateType, int dirError, const char* description);
    // Copies the texts, important, updateType and dirError; a new principal with
    // the source's four values (none when the source has none); a clone of the
    // held object (none when the clone fails). Variables and attributes are not
    // copied.
    VelEvent(const VelEvent& other);
    VelEvent& operator=(const VelEvent&) = delete;
    ~VelEvent() override;

    static constexpr int kObjectId = 4987;
    int getObjectID() const override { return kObjectId; }

    // The JSON-like text of the event; the caller frees it.
    char* toString(Parser* parser) override;
    // The text shown for an update type ("" for 0, "update", "complete",
    // "failed", "canceled"; null for any other value).
    static const char* updateTypeName(int updateType);

    char* domain = nullptr;  // owned texts, null when absent
    char* guid = nullptr;
    char* cls = nullptr;  // the event's class
    char* asset = nullptr;
    char* workflowName = nullptr;
    char* triggerName = nullptr;
    char* dirClass = nullptr;
    char* operation = nullptr;
    int updateType = kNone;
    int dirError = 0;  // a status code
    char* description = nullptr;
    Principal* principal = nullptr;   // owned; sender-written data, see above
    UserPrompt* variables = nullptr;  // owned
    bool important = true;
    Translatable* object = nullptr;    // owned
    Attributes* attributes = nullptr;  // owned
    char* assetId = nullptr;
};

// Translator of id 4987. Fields 1 to 8 (the six texts, the principal as object
// 7, the variables as object 2400) are required; fields 9 to 18 are optional,
// each taking its default when absent or mistyped. The held object travels as
// its id (field 15, 0 without one) and the object (field 16).
int VelEventXlator(MessageBase* m, Translatable** object, int op);
