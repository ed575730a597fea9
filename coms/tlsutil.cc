#include "coms/tlsutil.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "coms/connection.h"
#include "coms/principal.h"
#include "runtime/log.h"
#include "runtime/textutil.h"

namespace {

// The first OpenSSL call of the process, before any static initialiser (a
// test fixture's, the host's) can make one: an implicit initialisation would
// register OpenSSL's exit clean-up, which frees the library under a thread
// still in a handshake. Without it the library lives until the process ends.
__attribute__((constructor(101))) void initTlsWithoutExitCleanup() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

constinit NoDestroy<CriticalBlock> _trustLockStore;
CriticalBlock& _trustLock = _trustLockStore.value;
char* _trustFile = nullptr;
// The anchors as last read, and what the file was then (or that it was not
// there): it is read again only when that has changed.
X509_STORE* _trustStore = nullptr;
bool _trustRead = false;
bool _trustPresent = false;
struct stat _trustStat;

constinit NoDestroy<CriticalBlock> _anonLockStore;
CriticalBlock& _anonLock = _anonLockStore.value;
EVP_PKEY* _anonymousKey = nullptr;

constexpr long kAnonValidity = 315360000;  // 3650 days
// Debian's OpenSSL runs at security level 2, which refuses 1024-bit keys.
constexpr int kAnonBits = 2048;

// Escapes what a log reader could take for a control sequence or a new line.
std::string escapeDump(const char* text, size_t n) {
    std::string out;
    out.reserve(n + 16);
    bool lineStart = false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (lineStart) {
            // A continuation line never starts at the margin, so it cannot
            // pass for a line of its own.
            if (c != ' ' && c != '\t' && c != '\n') out += "  ";
            lineStart = false;
        }
        if (c == '\n') {
            out += '\n';
            lineStart = true;
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

namespace {

// The raw octets of an extension given by its numeric object id, whether the
// certificate has it.
bool extensionOctets(const X509* cert, const char* oid, std::string* out) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    int at = obj ? X509_get_ext_by_OBJ(cert, obj, -1) : -1;
    ASN1_OBJECT_free(obj);
    if (at < 0) return false;
    ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, at));
    if (data)
        out->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                    static_cast<size_t>(ASN1_STRING_length(data)));
    return true;
}

// The issuer's common name (the principal's domain), "(none)" without one.
std::string issuerName(const X509* cert) {
    X509_NAME* issuer = X509_get_issuer_name(cert);
    int at = issuer ? X509_NAME_get_index_by_NID(issuer, NID_commonName, -1) : -1;
    unsigned char* utf8 = nullptr;
    if (at < 0 ||
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, at))) < 0)
        return "(none)";
    std::string out(reinterpret_cast<char*>(utf8));
    OPENSSL_free(utf8);
    return out;
}

// Drops every extension with this object id.
void dropExtension(X509* cert, const char* oid) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    if (!obj) return;
    for (int at; (at = X509_get_ext_by_OBJ(cert, obj, -1)) >= 0;)
        X509_EXTENSION_free(X509_delete_ext(cert, at));
    ASN1_OBJECT_free(obj);
}

}  // namespace

char* certDumpText(const X509* cert) {
    std::string text;
    if (cert) {
        // The principal extensions carry tokens and a signature: the printed
        // form goes without them, and a summary that keeps the domain and
        // the groups stands in their place.
        std::string principal;
        std::string sig;
        bool hasPrincipal = extensionOctets(cert, "1.1.1.1", &principal);
        bool hasSig = extensionOctets(cert, "1.1.1.2", &sig);
        X509* shown = X509_dup(const_cast<X509*>(cert));
        if (shown) {
            dropExtension(shown, "1.1.1.1");
            dropExtension(shown, "1.1.1.2");
        }
        BIO* bio = shown ? BIO_new(BIO_s_mem()) : nullptr;
        if (bio) {
            // Names escape their own control and high bytes; the rest is
            // escaped below.
            X509_print_ex(bio, shown,
                          XN_FLAG_SEP_MULTILINE | ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_ESC_MSB,
                          X509_FLAG_NO_SIGDUMP);
            if (hasPrincipal || hasSig) {
                BIO_printf(bio, "        Principal extensions:\n");
                if (hasPrincipal) {
                    // As a principal reads it: the text up to a zero byte.
                    std::string groups = s_principalGroups(principal.c_str());
                    BIO_printf(bio,
                               "            principal: domain %s, groups: %s (%zu bytes, the "
                               "rest masked)\n",
                               issuerName(cert).c_str(), groups.c_str(), principal.size());
                }
                if (hasSig) BIO_printf(bio, "            signature: *** (%zu bytes)\n", sig.size());
            }
            char* data = nullptr;
            long n = BIO_get_mem_data(bio, &data);
            if (n > 0) text = escapeDump(data, static_cast<size_t>(n));
            BIO_free(bio);
        }
        X509_free(shown);
    }
    char* out = static_cast<char*>(OPENSSL_malloc(text.size() + 1));
    if (!out) return nullptr;
    memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

void dumpCert(const X509* cert) {
    char* text = certDumpText(cert);
    if (!text) return;
    log(0, "%s", text);
    OPENSSL_free(text);
}

int verify_callback(int, X509_STORE_CTX*) {
    // Who the peer is, is decided above TLS; the chain's result stays in the
    // session for peerVerified().
    return 1;
}

void _mesg_callback(const char* name, int write_p, int version, int content_type, const void* buf,
                    size_t len, SSL* ssl) {
    if (_debug_coms > 2) return;
    // The tracer prints certificates whole, principal extensions and all:
    // their message is named only (the handshake's end dumps the peer's masked).
    if (content_type == SSL3_RT_HANDSHAKE && len > 0 &&
        static_cast<const unsigned char*>(buf)[0] == SSL3_MT_CERTIFICATE) {
        log(0, "%s: %s Handshake Certificate, %zu bytes (not traced)", name,
            write_p ? "Sent" : "Received", len);
        return;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return;
    SSL_trace(write_p, version, content_type, buf, len, ssl, bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n > 0) {
        std::string text = escapeDump(data, static_cast<size_t>(n));
        log(0, "%s: %s", name, text.c_str());
    }
    BIO_free(bio);
}

void _mesg_callback_connection(int write_p, int version, int content_type, const void* buf,
                               size_t len, SSL* ssl, void* arg) {
    if (_debug_coms != 1 || !arg) return;
    auto* c = static_cast<Connection*>(arg);
    char name[80];
    snprintf(name, sizeof name, "%s", c->getName());
    _mesg_callback(name, write_p, version, content_type, buf, len, ssl);
}

void _mesg_callback_connector(int write_p, int version, int content_type, const void* buf,
                              size_t len, SSL* ssl, void* arg) {
    if (_debug_coms != 1) return;
    char name[96];
    snprintf(name, sizeof name, "%s (connector)", arg ? static_cast<const char*>(arg) : "");
    _mesg_callback(name, write_p, version, content_type, buf, len, ssl);
}

void _mesg_callback_stream_connector(int write_p, int version, int content_type, const void* buf,
                                     size_t len, SSL* ssl, void* arg) {
    _mesg_callback_connector(write_p, version, content_type, buf, len, ssl, arg);
}

void _state_callback(const SSL* ssl, int where, int ret) {
    auto* c = static_cast<Connection*>(SSL_get_app_data(ssl));
    if (c) c->stateCallback(where, ret);
}

void s_setTrustFile(const char* path) {
    CriticalBlockGuard g(_trustLock);
    free(_trustFile);
    _trustFile = path && *path ? strdup(path) : nullptr;
    X509_STORE_free(_trustStore);
    _trustStore = nullptr;
    _trustRead = false;
}

X509_STORE* s_trustStore() {
    CriticalBlockGuard g(_trustLock);
    if (!_trustFile) return nullptr;
    struct stat st;
    bool present = stat(_trustFile, &st) == 0;
    bool same = _trustRead && present == _trustPresent &&
                (!present || (st.st_dev == _trustStat.st_dev && st.st_ino == _trustStat.st_ino &&
                              st.st_size == _trustStat.st_size &&
                              st.st_mtim.tv_sec == _trustStat.st_mtim.tv_sec &&
                              st.st_mtim.tv_nsec == _trustStat.st_mtim.tv_nsec &&
                              // A file that did not load is tried again after
                              // a change of mode or owner too (a chmod that
                              // makes it readable touches only this time).
                              (_trustStore || (st.st_ctim.tv_sec == _trustStat.st_ctim.tv_sec &&
                                               st.st_ctim.tv_nsec == _trustStat.st_ctim.tv_nsec))));
    if (!same) {
        X509_STORE_free(_trustStore);
        _trustStore = nullptr;
        _trustRead = true;
        _trustPresent = present;
        if (present) _trustStat = st;
        X509_STORE* store = X509_STORE_new();
        if (store && X509_STORE_load_file(store, _trustFile) == 1) {
            _trustStore = store;
        } else {
            X509_STORE_free(store);
            char errors[512];
            s_takeSSLErrors(errors, sizeof errors);
            log(0, "Unable to load the trust anchors from %s: %s", _trustFile, errors);
        }
    }
    if (!_trustStore) return nullptr;
    X509_STORE_up_ref(_trustStore);
    return _trustStore;
}

char* s_copyTrustFile() {
    CriticalBlockGuard g(_trustLock);
    return _trustFile ? strdup(_trustFile) : nullptr;
}

void s_setupTLSContext(SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_get_security_level(ctx) < kTlsSecurityLevel)
        SSL_CTX_set_security_level(ctx, kTlsSecurityLevel);
    if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) ERR_clear_error();
    // Shared, not copied: one read of the file serves every context.
    if (X509_STORE* store = s_trustStore()) {
        SSL_CTX_set1_cert_store(ctx, store);
        X509_STORE_free(store);
    }
}

EVP_PKEY* s_anonymousKey(const char** message) {
    CriticalBlockGuard g(_anonLock);
    if (!_anonymousKey) {
        BIGNUM* e = BN_new();
        if (!e || !BN_set_word(e, RSA_F4)) {
            BN_free(e);
            *message = "Unable to generate big number for keys";
            return nullptr;
        }
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* key = nullptr;
        bool ok = kctx && EVP_PKEY_keygen_init(kctx) > 0 &&
                  EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, kAnonBits) > 0 &&
                  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(kctx, e) > 0 &&
                  EVP_PKEY_keygen(kctx, &key) > 0;
        EVP_PKEY_CTX_free(kctx);
        BN_free(e);
        if (!ok) {
            EVP_PKEY_free(key);
            *message = "Unable to generate certificate for anonymous connection";
            return nullptr;
        }
        _anonymousKey = key;
    }
    EVP_PKEY_up_ref(_anonymousKey);
    return _anonymousKey;
}

void s_prepareAnonymousKey() {
    const char* message = nullptr;
    EVP_PKEY* key = s_anonymousKey(&message);
    if (!key) {
        log(0, "%s", message);
        return;
    }
    EVP_PKEY_free(key);
}

X509* s_makeAnonymousCert(EVP_PKEY* key, const char** message) {
    X509* x = X509_new();
    if (!x) {
        *message = "Unable to generate certificate for anonymous connection";
        return nullptr;
    }
    char subject[] = "/O=QuenSoftware/CN=LoginRequest";
    X509_NAME* name = parse_name(subject, MBSTRING_ASC, 0);
    if (!name) {
        X509_free(x);
        *message = nullptr;  // the caller logs the named line
        return nullptr;
    }
    bool ok = X509_set_version(x, 2) &&
              ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(time(nullptr))) &&
              X509_gmtime_adj(X509_getm_notBefore(x), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(x), kAnonValidity) && X509_set_pubkey(x, key) &&
              X509_set_subject_name(x, name) && X509_set_issuer_name(x, name) &&
              X509_sign(x, key, EVP_sha256()) > 0;
    X509_NAME_free(name);
    if (!ok) {
        X509_free(x);
        *message = "Unable to generate certificate for anonymous connection";
        return nullptr;
    }
    return x;
}

bool s_isUnexpectedEOF() {
    unsigned long e = ERR_peek_error();
    return e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL &&
           ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

void s_takeSSLErrors(char* buffer, size_t size) {
    size_t used = 0;
    buffer[0] = '\0';
    const char* file = nullptr;
    const char* func = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    unsigned long e;
    while ((e = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        int k = snprintf(buffer + used, size - used, "%s%s%s%s", used ? "; " : "", text,
                         (flags & ERR_TXT_STRING) && data ? ": " : "",
                         (flags & ERR_TXT_STRING) && data ? data : "");
        if (k < 0) break;
        used += static_cast<size_t>(k);
        if (used >= size) {
            used = size - 1;
            break;
        }
    }
}

void s_tlsForkPrepare() {
    _trustLock.enter();
    _anonLock.enter();
}

void s_tlsForkParent() {
    _anonLock.exit();
    _trustLock.exit();
}

void s_tlsForkChild() {
    _anonLock.exit();
    _trustLock.exit();
}
