#pragma once

// A Principal is the identity under which a caller acts: the principal string,
// the issuing domain, a session number and a signature text. It is read from a
// certificate or from a message (object ids 7 and 97) and never changed after
// construction, so one object may be read from several threads at once; its
// owner frees it when no thread uses it.
//
// The principal string is made of sections separated by a backquote; fields in a
// section are separated by a comma (a field ends at the next comma, backquote or
// the end):
//   0 header:   version, flags ("T" marks a trial-run principal)
//   1 login:    login user, token, login groups...
//   2 product:  product user, token, product groups...
//   3.. native: identity (user "@" service "/u"), token, groups...
// Tokens (field 2) are never compared with names. Malformed strings never raise
// errors: each query answers false, -1, null or an empty list.
//
// A certificate yields a principal only when it is vouched for: its chain
// verifies against the installation's trust anchors (Connection::setTrustFile)
// or a key the host pinned made its signature. Anybody can make a certificate
// that carries the principal extensions, or one that carries a pinned public
// key; without that check it could claim any group. Either way the certificate
// passes the checks the accepting side's handshake makes on a client's: valid
// now, meant for a client (key usage and extended key usage where present),
// keys and digests of the TLS security level.
//
// Principal strings and signatures are never logged whole: the log shows the
// string with the second field of every section masked, and the signature's
// length only.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>

#include "object/translatable.h"

class MessageBase;

class Principal : public Translatable {
  public:
    // All texts absent, session 0.
    Principal();
    // Copies each present text (an absent one stays absent).
    Principal(const char* s, const char* domain, const char* sig, int sesn);
    ~Principal() override;

    // A new principal from the certificate's extensions "1.1.1.1" (the principal
    // string) and "1.1.1.2" (the signature, "PV" when absent), the issuer's
    // common name (the domain, at most 255 bytes; absent when the issuer has
    // none) and the serial number's low 32 bits (the session). Null when the
    // certificate is null, carries no "1.1.1.1", is not vouched for (see above),
    // or when a value holds a zero byte before its end or is longer than
    // kMaxCertValue; trailing zero bytes are dropped. `untrusted` may carry the
    // intermediate certificates the peer sent (SSL_get_peer_cert_chain).
    static Principal* createFromCertificate(X509* cert, STACK_OF(X509) * untrusted = nullptr);
    static constexpr size_t kMaxCertValue = 65536;

    // Host: certificates this key signed (its own self-signed one among them)
    // yield principals without a verified chain; a server that proves this
    // key in its handshake may receive credentials. Takes a reference of its
    // own; any thread.
    static void pinKey(EVP_PKEY* key);
    // Forgets every pinned key.
    static void clearPinnedKeys();
    // Whether `key` is pinned / any key is; any thread.
    static bool isPinnedKey(const EVP_PKEY* key);
    static bool hasPinnedKeys();

    // The principal that stands for this server: _makeServerPrincipal's result
    // when the host set it, else a new empty principal. The caller owns it.
    static Principal* createServerPrincipal();

    // A trial-run copy of this principal (header "1,T"), owned by the caller; this
    // very principal when it is one already (do not free it twice); null when the
    // string has no backquote.
    Principal* createTrialRunToken() const;

    const char* getPrincipalString() const { return s; }
    const char* getDomain() const { return domain; }
    int getSesn() const { return sesn; }
    const char* getSig() const { return sig; }

    // Flag 1 is the "T" flag; every other flag number gives false.
    bool isFlagSet(int flag) const;
    // Copy the login user (field 1 of section 1) or the product user (field 1 of
    // section 2) into the buffer, cut at size - 1 bytes and terminated: 0, or -1
    // (buffer untouched) when the string lacks the section or any comma after it.
    int getLoginUser(char* buffer, size_t size) const;
    int getVantrelUser(char* buffer, size_t size) const;
    // Whether a user or group principal name (name "@" service "/u" or "/g") is
    // field 1 or field 3 and later of the login, product or a native section.
    bool containsPrincipalName(const char* name) const;
    // The test of one section of `length` bytes (closing backquote included).
    bool containsSectn(const char* section, const char* name, size_t length) const;
    // Whether the product section lists the group; only the text before "@" is
    // compared, on both sides.
    bool containsVantrelGroup(const char* group) const;

    // Chooses the first native identity, in string order, whose service equals a
    // listed service ignoring case (and whose user equals `lockedUser` ignoring
    // case, when given). Fills the user, token (optional), matched service (as
    // listed) and service (optional, as written) buffers, each cut to fit.
    // 0, or -1 when none matches.
    int getBestNativeLogin(char** services, const char* lockedUser, char* user, size_t userSize,
                           char* token, size_t tokenSize, char* matchedService, size_t matchedSize,
                           char* service, size_t serviceSize) const;

    // New null-terminated arrays of new texts, or null; release with freeList.
    char** getNativeUsers() const;
    char** getNativeGroups(const char* identity) const;
    char** getLoginGroups() const;
    char** getVantrelGroups() const;
    static void freeList(char** list);

    // Base64 of domain "|" s "|" sesn "|" sig and a zero byte, without line
    // breaks; a new text the caller frees.
    char* asAuthString() const;

    // "{" domain ", " s ", " sig "}", absent texts empty; the caller frees it.
    char* toString(Parser* parser) override;

    // How many principals are alive in the process, so that a test can see
    // a path that leaves copies behind.
    static long liveCount();

  private:
    // Counts itself in every constructor and the destructor.
    struct Live {
        Live();
        Live(const Live&);
        Live& operator=(const Live&) { return *this; }
        ~Live();
    };
    Live _live;

    struct Quiet {};
    // Takes the texts as they are, without the log line.
    Principal(Quiet, char* s, char* domain, char* sig, int sesn);

    char* s = nullptr;
    char* domain = nullptr;
    int sesn = 0;
    char* sig = nullptr;
};

// Set only by the host: makes the server's own principal.
extern Principal* (*_makeServerPrincipal)();

// The translator of a Principal (object ids 7 and 97). Op 1 writes fields 1 (s),
// 2 (domain), 3 (sesn, int32) and 4 (sig); op 2 requires fields 1 to 3 and takes
// "PV" when field 4 is missing. 0, or -1 without a principal.
int PrincipalXlator(MessageBase* m, Translatable** object, int op);

// The principal string as it may be logged: the second field of every section
// masked, cut to a few hundred bytes; "NULL" when absent.
std::string s_maskedPrincipal(const char* s);
// The groups of every section (fields 3 and later), ", "-separated.
std::string s_principalGroups(const char* s);
// A signature as it may be logged: its length only; "NULL" when absent.
std::string s_maskedSig(const char* sig);

// The position just after the first `c` in `text`, or -1 when it has none.
int i_index(const char* text, int c);
