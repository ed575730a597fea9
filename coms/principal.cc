/*
 * Parses, builds and encodes the backquote-and-comma identity string behind a Principal. Objects
 * come from a certificate, a decoded message, the host's hook or plain texts, and own malloc'ed
 * copies that the destructor frees. The certificate path reads two extensions, then demands a
 * verified chain or a signature by a pinned key before it constructs anything. The queries walk
 * the string afresh on each call through small pointer helpers that bound a section by its closing
 * backquote and a field by the next comma. Shared state is limited to the pinned key list, kept
 * under one lock, an atomic count of live objects and the host's hook.
 */
#include "coms/principal.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coms/tlsutil.h"
#include "object/mesg.h"
#include "runtime/log.h"
#include "runtime/sem.h"

// A plain pointer read without a lock, so it has to be set before other threads can reach
// createServerPrincipal.
Principal* (*_makeServerPrincipal)() = nullptr;

namespace {

// The codec reads and writes object id 7 with this translator without
// consulting the registry; linking the identity layer installs it.
struct InstallPrincipalXlator {
    // Runs during static initialisation, as a side effect of constructing the object below, so no
    // explicit set-up call is needed.
    InstallPrincipalXlator() { MessageBase::setPrincipalXlator(PrincipalXlator); }
} s_installPrincipalXlator;

char* dupOrNull(const char* text) {
    return text ? strdup(text) : nullptr;
}

const char* orNull(const char* text) {
    return text ? text : "NULL";
}

// Cuts instead of failing: with size 4 and length 10 it copies 3 bytes and a zero. Size 0 has to
// leave first, because size - 1 would wrap to a huge number and the cut would not happen.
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
    // Steps over n backquotes. A string that ends in the n-th backquote still has section n, only
    // empty, so the result then points at the terminator and is not null; callers that need
    // content test for that themselves.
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
    // Pushes a field before it looks for the end, so the result has at least one entry: "a,,b"
    // gives "a", "" and "b", and an empty range gives a single empty text. Callers that want no
    // entries for an empty range must return emptyList() themselves.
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

// An allocated list with only the terminator, so that a caller can tell "section found, no groups"
// from null and can still pass the result to freeList.
char** emptyList() {
    char** list = static_cast<char**>(malloc(sizeof(char*)));
    list[0] = nullptr;
    return list;
}

// Groups (fields 3 and later) of the section [start, end): null when field 1 is
// not followed by a comma; empty when field 2 is not.
char** sectionGroups(const char* start, const char* end) {
    // Both searches stop at the section's end, so commas of a later section are not counted. A
    // missing first or second comma gives an empty list here, which leaves null from
    // getNativeGroups to mean that no section was matched.
    const char* c1 = commaIn(start, end);
    if (!c1) return emptyList();
    const char* c2 = commaIn(c1 + 1, end);
    if (!c2) return emptyList();
    return splitFields(c2 + 1, end);
}

}  // namespace

std::string s_maskedPrincipal(const char* s) {
    if (!s) return "NULL";
    // Enough to tell principals apart in a log; the rest is counted.
    constexpr size_t kShown = 400;
    // Copies byte by byte while counting fields, and restarts the count at each backquote.
    // "1,T`bob,tok,dev" becomes "1,***`bob,***,dev": the header's flags are masked too, since they
    // are also a second field.
    std::string out;
    int field = 1;
    bool masked = false;
    const char* p = s;
    for (; *p && out.size() < kShown; p++) {
        char c = *p;
        if (c == '`') {
            field = 1;
            masked = false;
            out += c;
        } else if (c == ',') {
            field++;
            out += c;
        } else if (field == 2) {
            // One mask stands for the whole field whatever its length, so the log does not reveal
            // how long a token is. An empty field shows no mask.
            if (!masked) out += "***";
            masked = true;
        } else {
            out += c;
        }
    }
    // A byte left at p means the loop stopped at the limit rather than at the terminator. The
    // count given is that of the whole string, not of the part left out.
    if (*p) out += "...(" + std::to_string(strlen(s)) + " bytes)";
    return out;
}

std::string s_principalGroups(const char* s) {
    std::string out;
    if (!s) return out;
    // Sections after the header; in each, fields 3 and later are groups.
    const char* p = strchr(s, '`');
    // At the top of each round p stands on the backquote that opens the next section, which is why
    // the header is passed over. "1,`bob,tok,a,,b`joe,tok,c" gives "a, b, c": empty groups are
    // dropped, and a section without two commas sets g to end and adds nothing.
    while (p) {
        p++;
        const char* end = sectionEnd(p);
        const char* c1 = commaIn(p, end);
        const char* c2 = c1 ? commaIn(c1 + 1, end) : nullptr;
        for (const char* g = c2 ? c2 + 1 : end; g < end;) {
            const char* c = commaIn(g, end);
            const char* e = c ? c : end;
            if (e > g) {
                if (!out.empty()) out += ", ";
                out.append(g, static_cast<size_t>(e - g));
            }
            g = c ? c + 1 : end;
        }
        p = *end ? end : nullptr;
    }
    return out;
}

std::string s_maskedSig(const char* sig) {
    if (!sig) return "NULL";
    return "*** (" + std::to_string(strlen(sig)) + " bytes)";
}

namespace {

// Constant initialisation makes the lock usable from other static initialisers, whatever order
// they run in. It guards _pinned and the keys in it.
constinit NoDestroy<CriticalBlock> _pinLockStore;
CriticalBlock& _pinLock = _pinLockStore.value;
std::vector<EVP_PKEY*>* _pinned = nullptr;

// Compares key contents, not pointers, so a key decoded separately from a certificate matches its
// pinned twin. EVP_PKEY_eq can also answer with negative values for keys it cannot compare, hence
// the test for exactly 1.
bool isPinned(const EVP_PKEY* key) {
    if (!key) return false;
    CriticalBlockGuard g(_pinLock);
    if (!_pinned) return false;
    for (EVP_PKEY* k : *_pinned)
        if (EVP_PKEY_eq(k, key) == 1) return true;
    return false;
}

// Whether a pinned key made the certificate's signature: holding the public
// key of a pinned certificate proves nothing.
bool signedByPinnedKey(X509* cert) {
    // Tries the signature against each pinned key in turn, under the lock so that clearPinnedKeys
    // cannot free a key during the check.
    CriticalBlockGuard g(_pinLock);
    if (!_pinned) return false;
    for (EVP_PKEY* k : *_pinned) {
        if (X509_verify(cert, k) == 1) return true;
        // A failed attempt leaves entries in OpenSSL's per-thread error queue, where a later TLS
        // call on this thread could mistake them for its own failure.
        ERR_clear_error();
    }
    return false;
}

// The checks of the accepting side's handshake on a client certificate: the
// chain (or, with `anchor`, the certificate itself as its own anchor), its
// validity, the purpose (a client's: key usage and extended key usage where
// present) and the security level's key sizes and digests.
bool verifyAsClient(X509* cert, STACK_OF(X509) * untrusted, X509_STORE* store, bool anchor,
                    int* reason) {
    // A null store leaves ctx null, and the function then fails without touching *reason; the
    // caller must have set a value beforehand. X509_STORE_CTX_free accepts null, so all paths
    // share the clean-up below.
    X509_STORE_CTX* ctx = store ? X509_STORE_CTX_new() : nullptr;
    bool ok = ctx && X509_STORE_CTX_init(ctx, store, cert, untrusted) == 1;
    if (ok) {
        // The parameters belong to ctx and exist only after init, so they are set between init and
        // X509_verify_cert.
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_CLIENT);
        X509_VERIFY_PARAM_set_trust(param, X509_TRUST_SSL_CLIENT);
        X509_VERIFY_PARAM_set_auth_level(param, kTlsSecurityLevel);
        // Lets the chain end at a store certificate that is not self-signed. Without the flag, a
        // certificate issued by a pinned key would fail for want of its issuer, even though it is
        // in the store itself.
        if (anchor) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
        ok = X509_verify_cert(ctx) == 1;
        *reason = X509_STORE_CTX_get_error(ctx);
    }
    X509_STORE_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

// Whether the certificate may give a principal: its chain verifies against the
// trust anchors, or a pinned key signed it; either way under the handshake's
// checks.
bool vouchedFor(X509* cert, STACK_OF(X509) * untrusted, int* reason) {
    *reason = X509_V_ERR_UNSPECIFIED;
    // The store is released below, so this call has to hand over a reference. When it gives null,
    // only the pinned path remains and the reason stays unspecified until that path sets one.
    X509_STORE* anchors = s_trustStore();
    bool ok = anchors && verifyAsClient(cert, untrusted, anchors, false, reason);
    X509_STORE_free(anchors);
    // Pinned keys are consulted only after the chain has failed. If none signed the certificate,
    // *reason keeps the chain's error for the log; otherwise the second verification replaces it.
    if (ok || !signedByPinnedKey(cert)) return ok;
    // The pinned signature stands for the chain: the certificate is its own
    // anchor, and everything else is checked as above.
    X509_STORE* own = X509_STORE_new();
    // The store takes its own reference to the certificate, so freeing the store leaves the
    // caller's intact. No intermediates are passed, as the chain ends at the certificate.
    ok = own && X509_STORE_add_cert(own, cert) == 1 &&
         verifyAsClient(cert, nullptr, own, true, reason);
    X509_STORE_free(own);
    return ok;
}

// An extension's octets as text. False when the value is refused (a zero byte
// inside it, or too long); `present` tells whether the certificate has it.
bool extensionText(X509* cert, const char* oid, std::string& out, bool& present) {
    // There are three outcomes: absent (true, present false), accepted (true, present true) and
    // refused (false). Callers must check both values, since absence alone is not a failure here.
    present = false;
    // The 1 restricts the lookup to the dotted numeric form, so registered names are not tried.
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    int at = obj ? X509_get_ext_by_OBJ(cert, obj, -1) : -1;
    ASN1_OBJECT_free(obj);
    if (at < 0) return true;
    present = true;
    ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, at));
    if (!data) return false;
    // These are the raw octets of the extension value, used as text without decoding an inner
    // ASN.1 type. They belong to the certificate and are copied into out.
    const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
    size_t n = static_cast<size_t>(ASN1_STRING_length(data));
    // Issuers written in C may store the terminating zero; a zero byte with
    // more behind it would make the text mean less than what was signed.
    while (n > 0 && bytes[n - 1] == 0) n--;
    // The limit applies after trailing zeros are dropped, so 65536 bytes of text plus a terminator
    // still pass. The search for an inner zero matters because the text later goes through strdup,
    // which would stop there.
    if (n > Principal::kMaxCertValue || memchr(bytes, 0, n)) return false;
    out.assign(bytes, n);
    return true;
}

// The issuer's common name as UTF-8, cut at 255 bytes on a character boundary;
// null when there is none.
char* issuerCommonName(X509* cert) {
    // The name and its entry are borrowed from the certificate; only the UTF-8 conversion is
    // allocated here. With several common names, the first one found is used.
    X509_NAME* issuer = X509_get_issuer_name(cert);
    int at = issuer ? X509_NAME_get_index_by_NID(issuer, NID_commonName, -1) : -1;
    if (at < 0) return nullptr;
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, at)));
    if (n < 0) return nullptr;
    // Stops at a zero byte inside the name, so the domain ends there.
    size_t len = strnlen(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    if (len > 255) {
        // Bytes of the form 10xxxxxx continue a character. If a two-byte character fills bytes 254
        // and 255, utf8[255] is such a byte, so the cut moves back to 254 and drops the whole
        // character.
        len = 255;
        while (len > 0 && (utf8[len] & 0xC0) == 0x80) len--;
    }
    char* out = strndup(reinterpret_cast<char*>(utf8), len);
    OPENSSL_free(utf8);
    return out;
}

// The serial number's low 32 bits, two's complement: serials of real CAs run
// to 20 bytes, beyond any long.
int serialLow32(const ASN1_INTEGER* serial) {
    // A BIGNUM keeps its sign apart from its magnitude, so both branches take the low word of the
    // magnitude and the sign is applied at the end. Serials that differ only above bit 31 give the
    // same session number.
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (!bn) return 0;
    unsigned char bytes[64];
    int n = BN_num_bytes(bn);
    uint32_t v = 0;
    if (n <= static_cast<int>(sizeof bytes)) {
        BN_bn2bin(bn, bytes);
        // The bytes are big-endian, so the last four are the low word: for 01 02 03 04 05 the loop
        // starts at index 1 and gives 0x02030405. Shorter serials start at 0.
        for (int i = n > 4 ? n - 4 : 0; i < n; i++) v = (v << 8) | bytes[i];
    } else {
        // Longer than any serial a CA issues: the low word straight from the number.
        BIGNUM* low = BN_new();
        BIGNUM* mod = BN_new();
        // Builds 2^32 as the modulus, so the remainder is the low 32 bits.
        BN_set_word(mod, 1);
        BN_lshift(mod, mod, 32);
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* abs = BN_dup(bn);
        // BN_mod gives a remainder with the dividend's sign, so the sign is removed first and
        // restored only once, after the branches.
        BN_set_negative(abs, 0);
        if (low && mod && ctx && abs && BN_mod(low, abs, mod, ctx))
            v = static_cast<uint32_t>(BN_get_word(low));
        BN_free(abs);
        BN_CTX_free(ctx);
        BN_free(mod);
        BN_free(low);
    }
    // Unsigned negation wraps by definition: a serial of -1 has magnitude 1, becomes 0xFFFFFFFF
    // and is returned as -1.
    if (BN_is_negative(bn)) v = 0u - v;
    BN_free(bn);
    return static_cast<int>(v);
}

}  // namespace

namespace {
std::atomic<long> livePrincipals{0};
}

Principal::Live::Live() {
    // Relaxed order is enough because the counter is only a tally; no other data is published
    // through it.
    livePrincipals.fetch_add(1, std::memory_order_relaxed);
}
Principal::Live::Live(const Live&) {
    // A copy runs the destructor too, so it has to be counted, or the tally would fall too low.
    livePrincipals.fetch_add(1, std::memory_order_relaxed);
}
Principal::Live::~Live() {
    livePrincipals.fetch_sub(1, std::memory_order_relaxed);
}
long Principal::liveCount() {
    return livePrincipals.load(std::memory_order_relaxed);
}

Principal::Principal() = default;

Principal::Principal(const char* s_, const char* domain_, const char* sig_, int sesn_)
    : s(dupOrNull(s_)), domain(dupOrNull(domain_)), sesn(sesn_), sig(dupOrNull(sig_)) {
    // The level is tested here as well so that the masked texts are not built when the level is
    // above 2.
    if (_debug_security <= 2)
        log(_debug_security, 2, 0, 0,
            "Created a new principal, s = '%s', domain = '%s', sig = '%s', sesn = %d",
            s_maskedPrincipal(s).c_str(), orNull(domain), s_maskedSig(sig).c_str(), sesn);
}

// Takes ownership of the three pointers. The destructor releases them with free(), so they must
// come from strdup, strndup or malloc, or be null.
Principal::Principal(Quiet, char* s_, char* domain_, char* sig_, int sesn_)
    : s(s_), domain(domain_), sesn(sesn_), sig(sig_) {}

Principal* Principal::createFromCertificate(X509* cert, STACK_OF(X509) * untrusted) {
    if (!cert) return nullptr;
    std::string text;
    std::string signature;
    bool hasPrincipal = false;
    bool hasSig = false;
    // The text read here is only a claim until vouchedFor accepts the certificate below; nothing
    // may act on it before that.
    if (!extensionText(cert, "1.1.1.1", text, hasPrincipal) || !hasPrincipal) return nullptr;
    // Only a refused signature value ends the call. An absent one is allowed and becomes "PV"
    // below.
    if (!extensionText(cert, "1.1.1.2", signature, hasSig)) return nullptr;
    int reason = 0;
    if (!vouchedFor(cert, untrusted, &reason)) {
        log(_debug_security, 2, 0, 0,
            "Principal: certificate is vouched for neither by the trust anchors nor by a "
            "pinned key (%s): no principal",
            X509_verify_cert_error_string(reason));
        return nullptr;
    }
    // The copies are handed straight to the object, which frees them. issuerCommonName may give
    // null, which leaves the domain absent.
    return new Principal(Quiet{}, strdup(text.c_str()), issuerCommonName(cert),
                         strdup(hasSig ? signature.c_str() : "PV"),
                         serialLow32(X509_get0_serialNumber(cert)));
}

void Principal::pinKey(EVP_PKEY* key) {
    if (!key) return;
    // The list's own reference lets the caller free its key afterwards; clearPinnedKeys gives it
    // back. Duplicates are not filtered: a key pinned twice has two entries, each with a
    // reference.
    EVP_PKEY_up_ref(key);
    CriticalBlockGuard g(_pinLock);
    if (!_pinned) _pinned = new std::vector<EVP_PKEY*>();
    _pinned->push_back(key);
}

bool Principal::isPinnedKey(const EVP_PKEY* key) {
    return isPinned(key);
}

bool Principal::hasPinnedKeys() {
    CriticalBlockGuard g(_pinLock);
    // clearPinnedKeys empties the vector but keeps it allocated, so a non-null pointer alone does
    // not mean that a key is pinned.
    return _pinned != nullptr && !_pinned->empty();
}

void Principal::clearPinnedKeys() {
    // The keys are swapped out under the lock and freed after it is released, which keeps the
    // locked part short. A check already running holds the lock, so it finishes before its keys
    // can go.
    std::vector<EVP_PKEY*> old;
    {
        CriticalBlockGuard g(_pinLock);
        if (_pinned) old.swap(*_pinned);
    }
    for (EVP_PKEY* k : old) EVP_PKEY_free(k);
}

Principal::~Principal() {
    free(s);
    free(domain);
    free(sig);
}

Principal* Principal::createServerPrincipal() {
    // The hook may return null; the log line allows for that and the caller receives the null.
    Principal* p = _makeServerPrincipal ? _makeServerPrincipal() : new Principal();
    log(_debug_security, 2, 0, 0, "Created a new server principal, s = '%s'",
        s_maskedPrincipal(p ? p->s : nullptr).c_str());
    return p;
}

Principal* Principal::createTrialRunToken() const {
    // The result may be this object itself, so a caller has to compare pointers before deleting
    // both.
    if (isFlagSet(1)) return const_cast<Principal*>(this);
    const char* b = s ? strchr(s, '`') : nullptr;
    if (!b) return nullptr;
    // The whole header is replaced, not edited: "2,X,9`bob,tok" becomes "1,T`bob,tok". b points at
    // the backquote, so the separator comes along with the rest.
    std::string text = "1,T";
    text += b;
    return new Principal(text.c_str(), domain, sig, sesn);
}

bool Principal::isFlagSet(int flag) const {
    if (!s) return false;
    const char* b = strchr(s, '`');
    const char* c = strchr(s, ',');
    if (!b || !c || c > b + 1) return false;
    // The letter counts wherever it stands after the comma, so both "1,T`" and "1,XT`" have flag
    // 1. The comparison is case-sensitive, and a string without a backquote has no flags.
    for (const char* p = c + 1; *p && *p != '`'; p++)
        if (flag == 1 && *p == 'T') return true;
    return false;
}

int Principal::getLoginUser(char* buffer, size_t size) const {
    const char* start = s ? sectionStart(s, 1) : nullptr;
    // The comma is looked for in the rest of the string, not just in this section. In
    // "1,`bob`joe,tok" the login section has none, yet "bob" is returned.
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

// Compares whole fields exactly, including case and the "@service/u" part. For
// "bob@db/u,tok,dev@db/g`" it tests fields 1 and 3 and skips "tok", so a token that equals a name
// gives no match. A section without a comma of its own matches nothing.
bool Principal::containsSectn(const char* section, const char* name, size_t length) const {
    const char* end = section + length;
    if (!commaIn(section, end)) return false;
    size_t nameLength = strlen(name);
    const char* p = section;
    for (int index = 1; p < end; index++) {
        size_t len = fieldLength(p);
        // Keeps the comparison inside the given length when the caller's range ends in the middle
        // of a field.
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
    // The login section must be closed by a backquote, so a string with only a header and a login
    // section matches no name at all.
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
    // Without an "@" the whole argument is the key. The asked "dev@a" matches a listed "dev@b/g",
    // while a listed "dev" without "@" is passed over.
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
    log(_debug_security, 2, 0, 0, "    principal = '%s'", s_maskedPrincipal(s).c_str());
    if (!s) {
        log(_debug_security, 2, 0, 0, "getBestNativeIdentity: encoding is NULL, failing");
        return -1;
    }
    // The next three steps skip the header, login and product sections one at a time, so that the
    // log shows which of them was missing.
    const char* c = strchr(s, '`');
    if (!c) return -1;
    c++;
    log(_debug_security, 1, 0, 0, "getBestNativeIdentity: at CP1, c = '%s'",
        s_maskedPrincipal(c).c_str());
    c = strchr(c, '`');
    if (!c) {
        log(_debug_security, 2, 0, 0, "getBestNativeIdentity: bad login user, failing");
        return -1;
    }
    c++;
    log(_debug_security, 1, 0, 0, "getBestNativeIdentity: at CP2, c = '%s'",
        s_maskedPrincipal(c).c_str());
    c = strchr(c, '`');
    if (!c) {
        log(_debug_security, 2, 0, 0,
            "getBestNativeIdentity: bad token after vantrel user, failing");
        return -1;
    }
    c++;
    log(_debug_security, 1, 0, 0, "getBestNativeIdentity: at CP3, c = '%s'",
        s_maskedPrincipal(c).c_str());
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
        // The "@" must come before the first comma, that is, within the identity; one that appears
        // only in the token or a group does not count.
        if (comma && at && comma > at && anyService) {
            size_t userLength = static_cast<size_t>(at - c);
            const char* candidate = at + 1;
            // Takes off the "@" and the two-byte suffix before the comma. In "bob@db/u,tok" the
            // "@" is at 3 and the comma at 8, so 8 - 3 - 3 = 2 and the service is "db". An
            // identity too short for the suffix gives a negative length.
            long candidateLength = static_cast<long>(comma - at) - 3;
            // Identities form the outer loop and services the inner one, so the string's order
            // decides and the order of the service list does not.
            for (int i = 0; services[i]; i++) {
                log(_debug_security, 1, 0, 0,
                    "getBestNativeIdentity: testing service '%s' using '%s' with length %d",
                    services[i], s_maskedPrincipal(candidate).c_str(),
                    static_cast<int>(candidateLength));
                // The sign is tested first because a negative length would turn into a huge size_t
                // in the comparisons that follow.
                if (candidateLength < 0 ||
                    strlen(services[i]) != static_cast<size_t>(candidateLength) ||
                    strncasecmp(services[i], candidate, static_cast<size_t>(candidateLength)) != 0)
                    continue;
                log(_debug_security, 1, 0, 0, "getBestNativeIdentity: found it");
                // Written before the locked user is checked, so after -1 the user and service
                // buffers may hold an identity that was rejected. Callers must use them only after
                // 0.
                copyCut(user, userSize, c, userLength);
                if (service)
                    copyCut(service, serviceSize, candidate, static_cast<size_t>(candidateLength));
                if (lockedUser && !(strlen(lockedUser) == userLength &&
                                    strncasecmp(lockedUser, c, userLength) == 0))
                    continue;
                if (token) copyCut(token, tokenSize, comma + 1, fieldLength(comma + 1));
                log(_debug_security, 1, 0, 0, "getBestNativeIdentity: login = '%s'", user);
                // Uses the caller's spelling, which may differ in case from the identity's. Unlike
                // token and service, this buffer and the user buffer are not tested for null.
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
        log(_debug_security, 1, 0, 0, "getBestNativeIdentity: at CP4, c = '%s'",
            s_maskedPrincipal(c).c_str());
    }
}

char** Principal::getNativeUsers() const {
    const char* p = s ? sectionStart(s, 3) : nullptr;
    if (!p) return nullptr;
    std::vector<char*> out;
    for (;;) {
        // Keeps the full identity with its service and suffix, in string order and with
        // duplicates, so an entry can be passed to getNativeGroups as it is. A string ending in
        // its third backquote gives one empty text.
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
        // The match is exact and case-sensitive, unlike in getBestNativeLogin. The first section
        // with the identity decides; a later one with the same identity is not merged in.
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
    // The commas were searched beyond the section, so c2 may lie in a later one. That gives an
    // empty list, whereas fewer than two commas in the rest of the string gives null.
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
    // A closed section that ends right after its second comma, as in "joe,tok,`", has no groups.
    // If the string itself ends there, splitFields returns one empty text instead.
    if (end < c2 || (c2 + 1 == end && *end == '`')) return emptyList();
    return splitFields(c2 + 1, end);
}

void Principal::freeList(char** list) {
    if (!list) return;
    // The null terminator is the only record of the length, so callers must not put nulls into a
    // list before releasing it.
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
    // Tokens and signature appear unmasked, so the result must not go to a log; s_maskedPrincipal
    // and s_maskedSig serve that purpose.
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
    // Any op other than 1 reads. *object is then overwritten without looking at its old value, and
    // the new object is the caller's.
    char* s = nullptr;
    char* domain = nullptr;
    char* sig = nullptr;
    int sesn = 0;
    m->readStringField(1, s);
    m->readStringField(2, domain);
    m->readInt32Field(3, sesn);
    // One check covers the three required reads. sig has not been read yet, so only the first two
    // strings are released.
    if (m->getError()) {
        MessageBase::freeString(s);
        MessageBase::freeString(domain);
        return -1;
    }
    bool haveSig = m->readStringField(4, sig) == 0;
    // Field 4 is optional, so its failed read must not leave the message in error for whatever is
    // read next.
    if (!haveSig) m->recover();
    *object = new Principal(s, domain, haveSig ? sig : "PV", sesn);
    // The constructor made its own copies, so the strings from the message are released here.
    MessageBase::freeString(s);
    MessageBase::freeString(domain);
    MessageBase::freeString(sig);
    return 0;
}

int i_index(const char* text, int c) {
    // For "a,b" and a comma the result is 2, the offset of "b". A null text gives -1, and
    // searching for the zero character finds the terminator, giving the length plus 1.
    const char* p = text ? strchr(text, c) : nullptr;
    return p ? static_cast<int>(p - text) + 1 : -1;
}
