#pragma once

// An alert reports a condition about a directory object: who raised it, what it
// is about, how serious it is, an error code, when it last changed, a message id
// with argument values, an optional exception, an access list and free
// attributes. Events are alerts with the event flag set.
//
// Alerts are made by an AlertFactory bound to the host's AlertManager and
// updated in place: each update raises the generation and tells the manager.
// The manager is told when a non-event alert made with it is destroyed. Copies
// and decoded alerts have no manager and report nothing.
//
// Ownership: an alert owns its texts, names, arguments, access list and
// attributes; the manager is only pointed to. An alert is changed by one thread
// at a time and takes no lock; the manager is called on that thread.

#include "object/translatable.h"

class Acl;
class Alert;
class Any;
class Attributes;
class DirName;
class MessageBase;
class Parser;

using AlertLevel = int;

// The host's alert manager (a platform interface). The results are not used.
class AlertManager {
  public:
    virtual ~AlertManager() = default;
    // A non-event alert made with this manager is being destroyed; it is still whole.
    virtual int alertDestroyed(Alert* alert) = 0;
    // An alert with this manager has just been updated.
    virtual int alertUpdated(Alert* alert) = 0;
};

class Alert : public Translatable {
  public:
    static constexpr int kObjectId = 4980;
    // Arguments travel in the one-byte field numbers 15 to 255.
    static constexpr int kFirstArgumentField = 15;
    static constexpr int kMaxArguments = 256 - kFirstArgumentField;

    // A new alert (or event) with a new guid, generation 0 and no manager;
    // takes both names (each may be null).
    Alert(DirName* by, DirName* about, bool isEvent);
    // A deep copy without a manager.
    Alert(const Alert& other);
    Alert& operator=(const Alert&) = delete;
    // Tells the manager first (non-event alerts only), then frees everything.
    ~Alert() override;

    // Each update raises the generation, sets level, error code, time (given, or
    // now) and a copy of `id`, replaces the arguments and tells the manager.
    // The variadic forms take Any* values ending with a null; every value is
    // taken over.
    void update(AlertLevel level, int errorCode, long time, const char* id, ...);
    void update(AlertLevel level, int errorCode, const char* id, ...);
    // `arguments` is a null-terminated array (null for none); its values are
    // taken over, the array itself stays the caller's.
    void updateWithArray(AlertLevel level, int errorCode, const char* id, Any** arguments);

    // Each text is replaced by a copy, or cleared when null.
    void setException(const char* message, const char* trace);
    // Keeps a copy of `acl`; null clears the access list.
    void setAcl(const Acl* acl);
    // Adds or replaces the named attribute; takes `value`.
    void addAttribute(const char* name, Any* value, int hint);
    // Replaces the whole attribute set (the old one is freed); takes
    // `attributes`, which may be null.
    void setAttributes(Attributes* attributes);

    char* toString(Parser* parser) override;
    int getObjectID() const override { return kObjectId; }

    const char* getGuid() const { return _guid; }
    int getGeneration() const { return _generation; }
    bool isEvent() const { return _isEvent; }
    const DirName* getCreatedBy() const { return _createdBy; }
    const DirName* getCreatedAbout() const { return _createdAbout; }
    AlertLevel getLevel() const { return _level; }
    int getErrorCode() const { return _errorCode; }
    long long getTime() const { return _time; }
    const char* getId() const { return _id; }
    // Null-terminated, or null before the first update.
    Any** getArguments() const { return _arguments; }
    int getArgumentCount() const;
    const char* getExceptionMesg() const { return _exceptionMesg; }
    const char* getExceptionTrace() const { return _exceptionTrace; }
    const Acl* getAcl() const { return _acl; }
    Attributes* getAttributes() const { return _attributes; }
    AlertManager* getManager() const { return _manager; }

  private:
    friend class AlertFactory;
    friend int AlertXlator(MessageBase* m, Translatable** object, int op);

    // An empty alert without a guid, for decoding.
    struct Empty {};
    Alert(Empty, bool isEvent) : _isEvent(isEvent) {}

    void updateWith(AlertLevel level, int errorCode, long long time, const char* id,
                    Any** arguments);
    void freeArguments();

    char* _guid = nullptr;
    int _generation = 0;
    bool _isEvent = false;
    DirName* _createdBy = nullptr;
    DirName* _createdAbout = nullptr;
    AlertLevel _level = 0;
    int _errorCode = 0;
    long long _time = 0;
    char* _id = nullptr;
    Any** _arguments = nullptr;
    char* _exceptionMesg = nullptr;
    char* _exceptionTrace = nullptr;
    Acl* _acl = nullptr;
    AlertManager* _manager = nullptr;
    Attributes* _attributes = nullptr;
};

class AlertFactory {
  public:
    // The manager given to alerts created afterwards (not owned; null for none).
    void setAlertManager(AlertManager* manager) { _manager = manager; }
    AlertManager* getAlertManager() const { return _manager; }

    // New alerts and events; each takes the names given.
    Alert* createAlert(DirName* by, DirName* about);
    Alert* createAlert(DirName* about);
    Alert* createEvent(DirName* by, DirName* about);
    Alert* createEvent(DirName* about);

  private:
    AlertManager* _manager = nullptr;
};

// Translator of id 4980.
int AlertXlator(MessageBase* m, Translatable** object, int op);
