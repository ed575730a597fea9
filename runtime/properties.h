#pragma once

// Configuration properties.
//
// The configuration is one file of "key: value" lines whose path the host sets
// with s_setVantrelPropertiesPath. The host asks for a reload with
// s_testVantrelProperties from time to time; the file is read again only when
// its modification time (whole seconds) has changed, and a good read replaces
// the whole set at once and re-applies the settings the runtime keeps in
// globals (the area log levels, hourly log files, the credential-lookup
// settings). A file that fails to read leaves the previous set in place.
//
// A Properties object is a plain list owned by whoever built it, with no lock.
// The process-wide set is held as a counted snapshot: every getter takes a
// reference to the current set for the length of its lookup, so a reload on
// another thread never frees a set that a getter is reading. The getters may
// run on any thread; reloads are serialised among themselves.

#include <stdio.h>

#include <memory>

class Attributes;

class Properties {
  public:
    // Limits of the format; longer keys, equals-mode values and lines are
    // refused (the load fails with a log line naming file and line), never cut.
    static constexpr int kMaxKey = 127;
    static constexpr int kMaxEqualsValue = 127;
    static constexpr int kMaxLine = 4094;

    Properties() = default;
    // Copies the other's entries in reverse order (see copyFrom).
    Properties(const Properties& other);
    Properties& operator=(const Properties&) = delete;
    ~Properties();

    // Reads the file at `path` (opened as given: the caller applies any
    // chroot) and puts each "key<sep>value" line at the head, so that for a
    // repeated key the last line wins. The separator is ":" or, in
    // `equalsMode`, "="; blank lines and lines whose first non-blank is "#"
    // are skipped. The key is the raw text before the separator, blanks
    // included. Normal mode: the value is the text after the separator with
    // leading white space skipped. Equals mode: the text after it with every
    // backslash removed. True for a good file, a missing or an empty one;
    // false (logged) for a line without a separator or one over the limits,
    // or a read that fails, keeping the entries read before it.
    bool load(const char* path, bool equalsMode);
    // The same over an open stream; `name` stands for the file in log lines.
    bool parse(FILE* f, const char* name, bool equalsMode);

    // The value of the newest entry with exactly this key, owned by the
    // entry; null when absent.
    const char* getProperty(const char* key) const;
    // Puts an entry with copies of `key` and `value` at the head.
    void setProperty(const char* key, const char* value, int line);
    // Puts a copy (line -1) of each of the other's entries, from its head, at
    // the head of this list, ahead of this list's own entries: the copies run
    // in reverse order, so for a repeated key the copy finds the oldest entry.
    void copyFrom(const Properties* other);

    // Logs "<prefix>: <key> = <value>" for each entry from the head. The
    // value of a key naming a password, secret, key or token is masked.
    void logProperties(const char* prefix) const;

    // A new Attributes, owned by the caller, with one string attribute
    // (subtype 1, hint 0) per entry in file order, duplicates included.
    // Defined by the object layer, which owns Attributes.
    Attributes* getProperties() const;

    // The typed parsers. For an absent key: when `required`, log
    // "<context>: property <key> is required but was missing" and return
    // false; else store `def` and return true. A present key that does not
    // parse is logged with the key and returns false with `*out` unchanged.
    // Booleans: on/true/ON/TRUE and off/false/OFF/FALSE. Levels: TRACE 1 to
    // CRITICAL 6, exactly. Integers: decimal digits only, "" being 0; a value
    // beyond int is not an integer. Doubles: strtod, unchecked.
    bool boolFromProperty(const char* key, const char* context, bool required, bool* out,
                          bool def) const;
    bool levelFromProperty(const char* key, const char* context, bool required, int* out,
                           int def) const;
    bool intFromProperty(const char* key, const char* context, bool required, int* out,
                         int def) const;
    bool doubleFromProperty(const char* key, const char* context, bool required, double* out,
                            double def) const;

    // True for a key whose value must not be logged: one that names a
    // password, secret, key or token, in any case.
    static bool isSecretKey(const char* key);

    struct Entry {
        char* key;
        char* value;
        int line;  // -1 when unknown; the loader and the copies store -1
        Entry* next;
    };
    Entry* first() const { return _head; }

  private:
    const Entry* find(const char* key) const;

    Entry* _head = nullptr;
};

// ---- The process-wide configuration ---------------------------------------

// Keeps a copy of the path of the properties file (null clears it).
void s_setVantrelPropertiesPath(const char* path);

// Reloads the file when its modification time has changed. The path is
// checked and opened chroot-adjusted. On a good load the new set becomes
// current, is logged when `verbose` (secrets masked), the runtime's settings
// are applied and `callback` (may be null) is called with the new set on this
// thread. False only when a changed file fails to load; a broken file is not
// read again until it changes.
bool s_testVantrelProperties(bool verbose, void (*callback)(const Properties*));

// The current set, null before the first good load. Valid only until the
// next reload: for the reloading thread and its callback. Other threads take
// s_holdVantrelProperties or the getters below.
const Properties* s_getVantrelProperties();
// A counted reference to the current set (empty before the first good load);
// it stays valid while held, whatever reloads happen meanwhile.
std::shared_ptr<const Properties> s_holdVantrelProperties();

// The default when nothing is loaded, the key is absent or its value does
// not parse; else the parsed value.
int s_getIntProperty(const char* key, int def);
int s_getLevelProperty(const char* key, int def);
bool s_getBoolProperty(const char* key, bool def);
double s_getDoubleProperty(const char* key, double def);
// A new heap copy of the value, or of `def` when nothing is loaded or the key
// is absent; null when that default is null. Free with s_freeStringProperty.
char* s_getStringProperty(const char* key, const char* def);
void s_freeStringProperty(char* value);

// Settings the reload keeps for the credential lookups.
extern int _creds_bufsize;    // creds_buffer_size; 0 for the system default
extern bool _nss_workaround;  // libnss-sss_creds_workaround present once; never cleared
// auth_group_lock, a heap copy (null until set; a reload without the key
// keeps it). Replaced by reloads: read it through s_copyAuthGroupLock.
extern char* _auth_group_lock;
// A new heap copy of _auth_group_lock (null when unset); the caller frees it.
char* s_copyAuthGroupLock();

// For tests: forgets the path, the current set and the time of the last load.
void s_resetVantrelProperties();
