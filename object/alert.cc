/*
 * Holds the state of an alert or event and carries it over the wire. An Alert owns its names,
 * texts, arguments, access list and attributes, and frees them when it ends. The update calls all
 * meet in updateWith, which replaces the state, counts the generation up and then tells the
 * manager. The factory creates alerts and attaches its manager to them. AlertXlator writes the
 * fields by number and rebuilds an alert from them, checking the argument count before it
 * allocates.
 */
#include "object/alert.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/jsonbuilder.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "runtime/log.h"
#include "runtime/utf8.h"

namespace {

char* dupText(const char* text) {
    return text == nullptr ? nullptr : strdup(text);
}

// The copy is made before the old text is freed, so text may point into the slot's own string.
void replaceText(char*& slot, const char* text) {
    char* copy = dupText(text);
    free(slot);
    slot = copy;
}

// Takes the Any* values of `args` up to the terminating null.
std::vector<Any*> collect(va_list args) {
    // The list must end with a null of pointer type. Without it va_arg would read past the
    // arguments passed.
    std::vector<Any*> values;
    while (Any* v = va_arg(args, Any*)) values.push_back(v);
    // The null is put back so that data() is a valid terminated array, even when no values were
    // passed.
    values.push_back(nullptr);
    return values;
}

}  // namespace

// Takes ownership of by and about, which the destructor deletes. Either may be null.
Alert::Alert(DirName* by, DirName* about, bool isEvent)
    : _isEvent(isEvent), _createdBy(by), _createdAbout(about) {
    // The guid is duplicated because makeGuid's buffer goes back through freeGuid, while the
    // destructor releases _guid with free.
    char* guid = makeGuid();
    _guid = dupText(guid);
    freeGuid(guid);
}

// A deep copy: each owned object and text is duplicated, so either alert can end first. The guid
// is copied too, not made anew, and the manager is not taken over from the other alert.
Alert::Alert(const Alert& other)
    : Translatable(),
      _guid(dupText(other._guid)),
      _generation(other._generation),
      _isEvent(other._isEvent),
      _createdBy(other._createdBy ? new DirName(*other._createdBy) : nullptr),
      _createdAbout(other._createdAbout ? new DirName(*other._createdAbout) : nullptr),
      _level(other._level),
      _errorCode(other._errorCode),
      _time(other._time),
      _id(dupText(other._id)),
      _exceptionMesg(dupText(other._exceptionMesg)),
      _exceptionTrace(dupText(other._exceptionTrace)),
      _acl(other._acl ? new Acl(other._acl->getText()) : nullptr),
      _attributes(other._attributes ? new Attributes(*other._attributes) : nullptr) {
    if (other._arguments != nullptr) {
        int n = other.getArgumentCount();
        // One slot more than the count, zeroed by calloc, supplies the null that ends the list.
        _arguments = static_cast<Any**>(calloc(static_cast<size_t>(n) + 1, sizeof(Any*)));
        for (int i = 0; i < n; i++) _arguments[i] = new Any(*other._arguments[i]);
    }
}

Alert::~Alert() {
    // The manager sees the alert whole: nothing is freed before it is told.
    if (_manager != nullptr && !_isEvent) _manager->alertDestroyed(this);
    delete _attributes;
    free(_guid);
    delete _createdBy;
    delete _createdAbout;
    free(_id);
    free(_exceptionMesg);
    free(_exceptionTrace);
    freeArguments();
    delete _acl;
}

// Counts up to the terminating null; an alert without an argument array gives 0.
int Alert::getArgumentCount() const {
    int n = 0;
    if (_arguments != nullptr)
        while (_arguments[n] != nullptr) n++;
    return n;
}

// Deletes the values as well as the array. The pointer is reset so that a second call does
// nothing.
void Alert::freeArguments() {
    if (_arguments == nullptr) return;
    for (Any** a = _arguments; *a != nullptr; a++) delete *a;
    free(_arguments);
    _arguments = nullptr;
}

// Takes ownership of the argument values but not of the array holding them, which may be a
// temporary. The generation is added as unsigned because signed overflow is undefined: 2147483647
// becomes -2147483648.
void Alert::updateWith(AlertLevel level, int errorCode, long long time, const char* id,
                       Any** arguments) {
    // Wraps: a peer may send any generation.
    _generation = static_cast<int>(static_cast<unsigned>(_generation) + 1u);
    _level = level;
    _errorCode = errorCode;
    _time = time;
    replaceText(_id, id);
    freeArguments();
    size_t n = 0;
    if (arguments != nullptr)
        while (arguments[n] != nullptr) n++;
    _arguments = static_cast<Any**>(calloc(n + 1, sizeof(Any*)));
    for (size_t i = 0; i < n; i++) _arguments[i] = arguments[i];
    // The manager is told last, when all the new values are in place.
    if (_manager != nullptr) _manager->alertUpdated(this);
}

void Alert::update(AlertLevel level, int errorCode, long time, const char* id, ...) {
    va_list args;
    va_start(args, id);
    std::vector<Any*> values = collect(args);
    va_end(args);
    updateWith(level, errorCode, time, id, values.data());
}

// Like the overload above, but stamped with the current time.
void Alert::update(AlertLevel level, int errorCode, const char* id, ...) {
    va_list args;
    va_start(args, id);
    std::vector<Any*> values = collect(args);
    va_end(args);
    updateWith(level, errorCode, static_cast<long long>(::time(nullptr)), id, values.data());
}

// For callers that already have a null-terminated array. The values become the alert's, while the
// array stays the caller's.
void Alert::updateWithArray(AlertLevel level, int errorCode, const char* id, Any** arguments) {
    updateWith(level, errorCode, static_cast<long long>(::time(nullptr)), id, arguments);
}

void Alert::setException(const char* message, const char* trace) {
    replaceText(_exceptionMesg, message);
    replaceText(_exceptionTrace, trace);
}

// Stores a copy, so the caller keeps its own list. The copy is made before the old list is
// deleted, which allows the alert's own list to be passed in.
void Alert::setAcl(const Acl* acl) {
    Acl* copy = acl == nullptr ? nullptr : new Acl(acl->getText());
    delete _acl;
    _acl = copy;
}

// Takes ownership, unlike setAcl. Passing the object already held must change nothing, or it would
// be deleted and then kept.
void Alert::setAttributes(Attributes* attributes) {
    if (attributes == _attributes) return;
    delete _attributes;
    _attributes = attributes;
}

void Alert::addAttribute(const char* name, Any* value, int hint) {
    if (_attributes == nullptr) _attributes = new Attributes();
    _attributes->addOrSetAttribute(name, value, hint);
}

char* Alert::toString(Parser*) {
    // Members and their order are what log readers and the Java side expect.
    return buildJSON("boosiiiisssoo", "isEvent", _isEvent ? 1 : 0, "createdBy",
                     static_cast<Translatable*>(_createdBy), "createdAbout",
                     static_cast<Translatable*>(_createdAbout), "guid", _guid, "generation",
                     _generation, "level", _level, "errorCode", _errorCode, "time",
                     static_cast<int>(_time), "id", _id, "exceptionMesg", _exceptionMesg,
                     "exceptionTrace", _exceptionTrace, "acl", static_cast<Translatable*>(_acl),
                     "attributes", static_cast<Translatable*>(_attributes));
}

// The manager is attached after construction, so it is not told of the creation here. It hears of
// later updates and, for alerts but not events, of the end.
Alert* AlertFactory::createAlert(DirName* by, DirName* about) {
    auto* a = new Alert(by, about, false);
    a->_manager = _manager;
    return a;
}

Alert* AlertFactory::createAlert(DirName* about) {
    return createAlert(nullptr, about);
}

Alert* AlertFactory::createEvent(DirName* by, DirName* about) {
    auto* a = new Alert(by, about, true);
    a->_manager = _manager;
    return a;
}

Alert* AlertFactory::createEvent(DirName* about) {
    return createEvent(nullptr, about);
}

// Writes the alert for op 1 and otherwise reads one into *object, which is set only when the whole
// read succeeds.
int AlertXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* a = static_cast<const Alert*>(*object);
        int n = a->getArgumentCount();
        if (n > Alert::kMaxArguments) {
            // More would wrap into the field numbers of the alert's own fields.
            log(0, "Alert %s: %d arguments, only the first %d are sent",
                a->_guid ? a->_guid : "(null)", n, Alert::kMaxArguments);
            n = Alert::kMaxArguments;
        }
        m->writeBoolField(1, a->_isEvent);
        m->writeObjectField(2, kIdDirName, a->_createdBy);
        m->writeObjectField(3, kIdDirName, a->_createdAbout);
        m->writeStringField(4, a->_guid);
        m->writeInt32Field(5, a->_generation);
        m->writeInt32Field(6, a->_level);
        m->writeInt32Field(7, a->_errorCode);
        // The wire keeps the low 32 bits of the time; peers rely on this field.
        m->writeInt32Field(8, static_cast<int>(static_cast<uint32_t>(a->_time)));
        m->writeStringField(9, a->_id);
        m->writeStringField(10, a->_exceptionMesg);
        m->writeStringField(11, a->_exceptionTrace);
        m->writeObjectField(12, kIdAcl, a->_acl);
        m->writeObjectField(13, kIdAttributes, a->_attributes);
        // Field 14 has to carry the count as limited above, since the reader requires that many
        // argument fields to follow.
        m->writeInt32Field(14, n);
        for (int i = 0; i < n; i++) {
            m->writeObjectField(Alert::kFirstArgumentField + i, kIdAny, a->_arguments[i]);
        }
        return 0;
    }
    // The count comes from the peer: it is bounded by the field numbers there
    // are and by the argument fields present before anything is allocated.
    int n = 0;
    if (m->readInt32Field(14, n) != 0) return -1;
    if (n < 0 || n > Alert::kMaxArguments) {
        m->setError(-14);
        return -1;
    }
    // A message claiming 5 arguments but holding 3 fails here at i = 3, before an alert exists.
    for (int i = 0; i < n; i++) {
        if (m->findField(Alert::kFirstArgumentField + i) == nullptr) return -1;
    }
    bool isEvent = false;
    Translatable* by = nullptr;
    Translatable* about = nullptr;
    m->readBoolField(1, isEvent);
    m->readObjectField(2, kIdDirName, &by);
    m->readObjectField(3, kIdDirName, &about);
    // From here the unique_ptr owns the alert, so each early return also frees the parts already
    // attached to it.
    std::unique_ptr<Alert> a(new Alert(Alert::Empty{}, isEvent));
    a->_createdBy = static_cast<DirName*>(by);
    a->_createdAbout = static_cast<DirName*>(about);
    int time32 = 0;
    Translatable* acl = nullptr;
    Translatable* attributes = nullptr;
    m->readStringField(4, a->_guid);
    m->readInt32Field(5, a->_generation);
    m->readInt32Field(6, a->_level);
    m->readInt32Field(7, a->_errorCode);
    // Bits 0xFFFFFFFF, for example, become a time of -1.
    m->readInt32Field(8, time32);
    a->_time = time32;  // sign-extended, as peers send it
    m->readStringField(9, a->_id);
    m->readStringField(10, a->_exceptionMesg);
    m->readStringField(11, a->_exceptionTrace);
    m->readObjectField(12, kIdAcl, &acl);
    a->_acl = static_cast<Acl*>(acl);
    m->readObjectField(13, kIdAttributes, &attributes);
    a->_attributes = static_cast<Attributes*>(attributes);
    // The reads above ignore their results, so the message's error state is tested once for all of
    // them.
    if (m->getError() != 0) return -1;
    // The zeroed slots keep the list terminated at every step. If argument 2 fails, the destructor
    // frees arguments 0 and 1 and stops at the null.
    a->_arguments = static_cast<Any**>(calloc(static_cast<size_t>(n) + 1, sizeof(Any*)));
    for (int i = 0; i < n; i++) {
        Translatable* v = nullptr;
        if (m->readObjectField(Alert::kFirstArgumentField + i, kIdAny, &v) != 0) return -1;
        if (v == nullptr) {
            // A null would end the argument list early.
            m->setError(-14);
            return -1;
        }
        a->_arguments[i] = static_cast<Any*>(v);
    }
    *object = a.release();
    return 0;
}
