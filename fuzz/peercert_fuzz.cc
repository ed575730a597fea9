// What peers send of certificates and keys: a certificate (DER or PEM) read
// into a principal by Principal::createFromCertificate, and a public key in
// PEM as the directory reads an asset's (readPublicKeyPem,
// SecurityObject::getFromAsset).
//
// Fuzzed bytes never carry a valid signature, so most certificates are
// signed again before the principal is read: by a key the host pinned, or,
// with the issuer set to it, by a CA among the trust anchors; the extensions,
// names, serial and the rest stay the input's. A principal read must keep the
// bounds its reader promises.
//
// Input: a selector byte, then the bytes. Selector bit 0: PEM instead of DER;
// bits 1-2: 0 as sent, 1 signed with the pinned key, 2 issued by the trusted
// CA, 3 both; bit 3: valid from an hour ago for a day (the input's dates are
// rarely now); bit 4: the bytes are a public key's PEM text instead.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "coms/connection.h"
#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/netclientspi.h"
#include "object/securityobject.h"
#include "runtime/log.h"
#include "tests/support/certfixture.h"

namespace {

struct Keys {
    EVP_PKEY* pinned;
    EVP_PKEY* caKey;
    X509* ca;
};

Keys setUp() {
    setLog("/dev/null");
    Keys k;
    k.pinned = certs::makeEcKey();
    Principal::pinKey(k.pinned);
    k.caKey = certs::makeEcKey();
    certs::Options o;
    o.cn = "Fuzz Domain CA";
    o.key = k.caKey;
    o.ca = true;
    k.ca = certs::makeCert(o);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, k.ca);
    char* pem = nullptr;
    long n = BIO_get_mem_data(b, &pem);
    static std::string anchors;
    anchors = certs::heldFile(std::string(pem, static_cast<size_t>(n)));
    BIO_free(b);
    if (anchors.empty()) __builtin_trap();
    Connection::setTrustFile(anchors.c_str());
    return k;
}

X509* readCert(const uint8_t* data, size_t size, bool pem) {
    if (pem) {
        BIO* b = BIO_new_mem_buf(data, static_cast<int>(size));
        X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(b);
        return x;
    }
    const unsigned char* p = data;
    return d2i_X509(nullptr, &p, static_cast<long>(size));
}

void principal(const Keys& k, uint8_t selector, const uint8_t* data, size_t size) {
    X509* cert = readCert(data, size, selector & 1);
    if (!cert) {
        // A queue left behind keeps its entries' texts: the next input's
        // allocations would not balance, and each would run a leak check.
        ERR_clear_error();
        return;
    }
    if (selector & 8) {
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    }
    switch ((selector >> 1) & 3) {
        case 1:
            X509_sign(cert, k.pinned, EVP_sha256());
            break;
        case 2:
            X509_set_issuer_name(cert, X509_get_subject_name(k.ca));
            X509_sign(cert, k.caKey, EVP_sha256());
            break;
        case 3:
            X509_set_issuer_name(cert, X509_get_subject_name(k.ca));
            X509_sign(cert, k.pinned, EVP_sha256());
            break;
    }
    Principal* p = Principal::createFromCertificate(cert);
    if (p) {
        const char* text = p->getPrincipalString();
        const char* sig = p->getSig();
        const char* domain = p->getDomain();
        if (!text || !sig) __builtin_trap();
        if (strlen(text) > Principal::kMaxCertValue || strlen(sig) > Principal::kMaxCertValue)
            __builtin_trap();
        if (domain && strlen(domain) > 255) __builtin_trap();
        // Each query answers within its buffer.
        char user[64];
        if (p->getLoginUser(user, sizeof user) == 0 && strnlen(user, sizeof user) >= sizeof user)
            __builtin_trap();
        delete p;
    }
    X509_free(cert);
    ERR_clear_error();
}

void publicKey(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    EVP_PKEY* k = readPublicKeyPem(text.c_str());
    Asset a;
    a.key = strdup(text.c_str());
    EVP_PKEY* fromAsset = SecurityObject::getFromAsset(&a);
    if (k) {
        if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) __builtin_trap();
        // The key written back reads as the same key.
        BIO* b = BIO_new(BIO_s_mem());
        if (PEM_write_bio_PUBKEY(b, k) != 1) __builtin_trap();
        BIO_write(b, "", 1);
        char* pem = nullptr;
        BIO_get_mem_data(b, &pem);
        EVP_PKEY* again = readPublicKeyPem(pem);
        if (!again || EVP_PKEY_eq(k, again) != 1) __builtin_trap();
        EVP_PKEY_free(again);
        BIO_free(b);
    }
    EVP_PKEY_free(fromAsset);
    EVP_PKEY_free(k);
    ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Keys keys = setUp();
    if (size < 1 || size > 1 << 20) return 0;
    uint8_t selector = data[0];
    if (selector & 16)
        publicKey(data + 1, size - 1);
    else
        principal(keys, selector, data + 1, size - 1);
    return 0;
}
