#include "coms/principal.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "object/mesg.h"
#include "runtime/log.h"

Principal* (*_makeServerPrincipal)() = nullptr;

namespace {

// The codec reads and writes object id 7 with this translator without
// consulting the registry; linking the identity layer installs it.
struct InstallPrincipalXlator {
    InstallPrincipalXlator() { MessageBase::setPrincipalXlator(PrincipalXlator); }
} s_installPrincipalXlator;

char* dupOrNull(const char* text) {
    return text ? strdup(text) : nullptr;
}

const char* orNull(const char* text) {
    return text ? text : "NULL";
}

void copyCut(char* buffer, size_t size, const char* from, size_t length) {
    if (size == 0) return;
    if (length > size - 1) length = size - 1;
    memcpy(buffer, from, length);
    buffer[length] = 0;
}

// Length of the field at p: up to the next comma, backquote or the end.
size_t fieldLength(const char* p) {
    return strcspn(p, ",`");
}

// The end of the section starting at p: its closing backquote, or the end.
const char* sectionEnd(const char* p) {
    const char* b = strchr(p, '`');
    return b ? b : p + strlen(p);
}

// Start of section `n` (0 the header), or null when the string has fewer.
const char* sectionStart(const char* s, int n) {
    const char* p = s;
    for (int i = 0; i < n; i++) {
        p = strchr(p, '`');
        if (!p) return nullptr;
        p++;
    }
    return p;
}

// A comma in [p, end), or null.
const char* commaIn(const char* p, const char* end) {
    const void* c = memchr(p, ',', static_cast<size_t>(end - p));
    return static_cast<const char*>(c);
}

// A new list of the comma-separated fields in [p, end).
char** splitFields(const char* p, const char* end) {
    std::vector<char*> out;
    for (;;) {
        const char* c = commaIn(p, end);
        const char* e = c ? c : end;
        out.push_back(strndup(p, static_cast<size_t>(e - p)));
        if (!c) break;
        p = c + 1;
    }
    char** list = static_cast<char**>(malloc((out.size() + 1) * sizeof(char*)));
    for (size_t i = 0; i < out.size(); i++) list[i] = out[i];
    list[out.size()] = nullptr;
    return list;
}

char** emptyList() {
    char** list = static_cast<char**>(malloc(sizeof(char*)));
    list[0] = nullptr;
    return list;
}

// Groups (fields 3 and later) of the section [start, end): null when field 1 is
// not followed by a comma; empty when field 2 is not.
char** sectionGroups(const char* start, const char* end) {
    const char* c1 = commaIn(start, end);
    if (!c1) return emptyList();
    const char* c2 = commaIn(c1 + 1, end);
    if (!c2) return emptyList();
    return splitFields(c2 + 1, end);
}

}  // namespace

Principal::Principal() = default;

Principal::Principal(const char* s_, const char* domain_, const char* sig_, int sesn_)
    : s(dupOrNull(s_)), domain(dupOrNull(domain_)), sesn(sesn_), sig(dupOrNull(sig_)) {
    log(_debug_security, 2, 0, 0,
        "Created a new principal, s = '%s', domain = '%s', sig = '%s', sesn = %d", orNull(s),
        orNull(domain), orNull(sig), sesn);
}

Principal::~Principal() {
    free(s);
    free(domain);
    free(sig);
}

Principal* Principal::createServerPrincipal() {
    Principal* p = _makeServerPrincipal ? _makeServerPrincipal() : new Principal();
    log(_debug_security, 2, 0, 0, "Created a new server principal, s = '%s'",
        p ? orNull(p->s) : "NULL");
    return p;
}

Principal* Principal::createTrialRunToken() const {
    if (isFlagSet(1)) return const_cast<Principal*>(this);
    const char* b = s ? strchr(s, '`') : nullptr;
    if (!b) return nullptr;
    std::string text = "1,T";
    text += b;
    return new Principal(text.c_str(), domain, sig, sesn);
}

bool Principal::isFlagSet(int flag) const {
    if (!s) return false;
    const char* b = strchr(s, '`');
    const char* c = strchr(s, ',');
    if (!b || !c || c > b + 1) return false;
    for (const char* p = c + 1; *p && *p != '`'; p++)
        if (flag == 1 && *p == 'T') return true;
    return false;
}

int Principal::getLoginUser(char* buffer, size_t size) const {
    const char* start = s ? sectionStart(s, 1) : nullptr;
    if (!start || !strchr(start, ',')) return -1;
    copyCut(buffer, size, start, fieldLength(start));
    return 0;
}

int Principal::getVantrelUser(char* buffer, size_t size) const {
    const char* start = s ? sectionStart(s, 2) : nullptr;
    if (!start || !strchr(start, ',')) return -1;
    copyCut(buffer, size, start, fieldLength(start));
    return 0;
}

bool Principal::containsSectn(const char* section, const char* name, size_t length) const {
    const char* end = section + length;
    if (!commaIn(section, end)) return false;
    size_t nameLength = strlen(name);
    const char* p = section;
    for (int index = 1; p < end; index++) {
        size_t len = fieldLength(p);
        if (p + len > end) len = static_cast<size_t>(end - p);
        if (index != 2 && len == nameLength && memcmp(p, name, len) == 0) return true;
        if (p + len >= end || p[len] != ',') break;
        p += len + 1;
    }
    return false;
}

bool Principal::containsPrincipalName(const char* name) const {
    if (!s || !name) return false;
    const char* section = sectionStart(s, 1);
    if (!section || !strchr(section, '`')) return false;
    for (;;) {
        const char* b = strchr(section, '`');
        size_t length = b ? static_cast<size_t>(b - section + 1) : strlen(section);
        if (containsSectn(section, name, length)) return true;
        if (!b) return false;
        section = b + 1;
    }
}

bool Principal::containsVantrelGroup(const char* group) const {
    if (!s || !group) return false;
    const char* at = strchr(group, '@');
    size_t keyLength = at ? static_cast<size_t>(at - group) : strlen(group);
    const char* start = sectionStart(s, 2);
    if (!start || !*start) return false;
    // Only the product section's groups count: the commas are looked for inside
    // it, so groups of a later native section are never taken for product groups.
    const char* end = sectionEnd(start);
    const char* c1 = commaIn(start, end);
    const char* c2 = c1 ? commaIn(c1 + 1, end) : nullptr;
    if (!c2 || c2 + 1 >= end) return false;
    for (const char* p = c2 + 1; p < end;) {
        const char* c = commaIn(p, end);
        const char* fieldEnd = c ? c : end;
        const void* fat = memchr(p, '@', static_cast<size_t>(fieldEnd - p));
        if (fat) {
            size_t len = static_cast<size_t>(static_cast<const char*>(fat) - p);
            if (len == keyLength && memcmp(p, group, len) == 0) return true;
        }
        if (!c) break;
        p = c + 1;
    }
    return false;
}

int Principal::getBestNativeLogin(char** services, const char* lockedUser, char* user,
                                  size_t userSize, char* token, size_t tokenSize,
                                  char* matchedService, size_t matchedSize, char* service,
                                  size_t serviceSize) const {
    log(_debug_security, 2, 0, 0, "getBestNativeIdentity called: ");
    for (int i = 0; services && services[i]; i++)
        log(_debug_security, 2, 0, 0, "    service[%d] = '%s'", i, services[i]);
    log(_debug_security, 2, 0, 0, "    locked user = '%s'", orNull(lockedUser));
    log(_debug_security, 2, 0, 0, "    principal = '%s'", orNull(s));
    if (!s) {
        log(_debug_security, 2, 0, 0, "getBestNativeIdentity: encoding is NULL, failing");
        return -1;
    }
    const char* c = strchr(s, '`');
    if (!c) return -1;
    c++;
    log(_debug_security, 1, 0, 0, "getBestNativeIdentity: at CP1, c = '%s'", c);
    c = strchr(c, '`');
    if (!c) {
        log(_debug_security, 2, 0, 0, "getBestNativeIdentity: bad login user, failing");
        return -1;
    }
    c++;
    log(_debug_security, 1, 0, 0, "getBestNativeIdentity: at CP2, c = '%s'", c);
    c = strchr(c, '`');
    if (!c) {
        log(_debug_security, 2, 0, 0,
            "getBestNativeIdentity: bad token after vantrel user, failing");
        return -1;
    }
    c++;
    log(_debug_security, 1, 0, 0, "getBestNativeIdentity: at CP3, c = '%s'", c);
    if (!*c) {
        log(_debug_security, 1, 0, 0, "getBestNativeIdentity: No matching identity, will fail");
        return -1;
    }
    bool anyService = services && services[0];
    for (;;) {
        // The identity is looked for inside its own section only.
        const char* end = sectionEnd(c);
        const char* comma = commaIn(c, end);
        const char* at = static_cast<const char*>(memchr(c, '@', static_cast<size_t>(end - c)));
        if (comma && at && comma > at && anyService) {
            size_t userLength = static_cast<size_t>(at - c);
            const char* candidate = at + 1;
            long candidateLength = static_cast<long>(comma - at) - 3;
            for (int i = 0; services[i]; i++) {
                log(_debug_security, 1, 0, 0,
                    "getBestNativeIdentity: testing service '%s' using '%s' with length %d",
                    services[i], candidate, static_cast<int>(candidateLength));
                if (candidateLength < 0 ||
                    strlen(services[i]) != static_cast<size_t>(candidateLength) ||
                    strncasecmp(services[i], candidate, static_cast<size_t>(candidateLength)) != 0)
                    continue;
                log(_debug_security, 1, 0, 0, "getBestNativeIdentity: found it");
                copyCut(user, userSize, c, userLength);
                if (service)
                    copyCut(service, serviceSize, candidate, static_cast<size_t>(candidateLength));
                if (lockedUser && !(strlen(lockedUser) == userLength &&
                                    strncasecmp(lockedUser, c, userLength) == 0))
                    continue;
                if (token) copyCut(token, tokenSize, comma + 1, fieldLength(comma + 1));
                log(_debug_security, 1, 0, 0, "getBestNativeIdentity: login = '%s'", user);
                copyCut(matchedService, matchedSize, services[i], strlen(services[i]));
                log(_debug_security, 1, 0, 0, "getBestNativeIdentity: returning success!");
                return 0;
            }
        }
        if (!*end) {
            log(_debug_security, 1, 0, 0, "getBestNativeIdentity: No matching identity, will fail");
            return -1;
        }
        c = end + 1;
        log(_debug_security, 1, 0, 0, "getBestNativeIdentity: at CP4, c = '%s'", c);
    }
}

char** Principal::getNativeUsers() const {
    const char* p = s ? sectionStart(s, 3) : nullptr;
    if (!p) return nullptr;
    std::vector<char*> out;
    for (;;) {
        out.push_back(strndup(p, fieldLength(p)));
        const char* b = strchr(p, '`');
        if (!b) break;
        p = b + 1;
    }
    char** list = static_cast<char**>(malloc((out.size() + 1) * sizeof(char*)));
    for (size_t i = 0; i < out.size(); i++) list[i] = out[i];
    list[out.size()] = nullptr;
    return list;
}

char** Principal::getNativeGroups(const char* identity) const {
    const char* p = s ? sectionStart(s, 3) : nullptr;
    if (!p || !identity) return nullptr;
    size_t idLength = strlen(identity);
    for (;;) {
        const char* end = sectionEnd(p);
        size_t len = fieldLength(p);
        if (len == idLength && memcmp(p, identity, len) == 0) return sectionGroups(p, end);
        if (!*end) return nullptr;
        p = end + 1;
    }
}

char** Principal::getLoginGroups() const {
    const char* start = s ? sectionStart(s, 1) : nullptr;
    if (!start) return nullptr;
    const char* c1 = strchr(start, ',');
    const char* c2 = c1 ? strchr(c1 + 1, ',') : nullptr;
    if (!c2) return nullptr;
    const char* end = sectionEnd(start);
    if (end < c2) return emptyList();
    return splitFields(c2 + 1, end);
}

char** Principal::getVantrelGroups() const {
    const char* start = s ? sectionStart(s, 2) : nullptr;
    if (!start) return nullptr;
    const char* c1 = strchr(start, ',');
    const char* c2 = c1 ? strchr(c1 + 1, ',') : nullptr;
    if (!c2) return nullptr;
    const char* end = sectionEnd(start);
    if (end < c2 || (c2 + 1 == end && *end == '`')) return emptyList();
    return splitFields(c2 + 1, end);
}

void Principal::freeList(char** list) {
    if (!list) return;
    for (char** p = list; *p; p++) free(*p);
    free(list);
}

char* Principal::asAuthString() const {
    char number[16];
    snprintf(number, sizeof number, "%d", sesn);
    std::string text;
    text += domain ? domain : "";
    text += '|';
    text += s ? s : "";
    text += '|';
    text += number;
    text += '|';
    text += sig ? sig : "";
    // The zero byte is part of the encoded bytes; peers expect it.
    size_t n = text.size() + 1;
    char* out = static_cast<char*>(malloc(4 * ((n + 2) / 3) + 1));
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out),
                    reinterpret_cast<const unsigned char*>(text.c_str()), static_cast<int>(n));
    return out;
}

char* Principal::toString(Parser*) {
    std::string text = "{";
    text += domain ? domain : "";
    text += ", ";
    text += s ? s : "";
    text += ", ";
    text += sig ? sig : "";
    text += "}";
    return strdup(text.c_str());
}

int PrincipalXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const Principal* p = static_cast<const Principal*>(*object);
        m->writeStringField(1, p->getPrincipalString());
        m->writeStringField(2, p->getDomain());
        m->writeInt32Field(3, p->getSesn());
        m->writeStringField(4, p->getSig());
        return 0;
    }
    char* s = nullptr;
    char* domain = nullptr;
    char* sig = nullptr;
    int sesn = 0;
    m->readStringField(1, s);
    m->readStringField(2, domain);
    m->readInt32Field(3, sesn);
    if (m->getError()) {
        MessageBase::freeString(s);
        MessageBase::freeString(domain);
        return -1;
    }
    bool haveSig = m->readStringField(4, sig) == 0;
    if (!haveSig) m->recover();
    *object = new Principal(s, domain, haveSig ? sig : "PV", sesn);
    MessageBase::freeString(s);
    MessageBase::freeString(domain);
    MessageBase::freeString(sig);
    return 0;
}

int i_index(const char* text, int c) {
    const char* p = text ? strchr(text, c) : nullptr;
    return p ? static_cast<int>(p - text) + 1 : -1;
}
