/*
 * Builds keys, X.509 certificates and PEM text in memory with OpenSSL, plus files that keep no
 * name on disk. makeCert turns one Options into a signed certificate, with addV3 adding extensions
 * written in OpenSSL's configuration syntax and addExtension adding raw octets. get runs makeCert
 * once per canned entry and keeps the results in a process-wide Fixture; an issuer has to be made
 * before the certificates it signs. The PEM functions pass a writer to memoryText, and
 * writePemFile hands such text to heldFile.
 */
#include "tests/support/certfixture.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace certs {

namespace {

// Atomic, so concurrent makeCert calls draw different numbers: the first certificate without
// serialHex gets 1000, the next 1001.
std::atomic<long> _serial{1000};

// The octets become the extension's value as they are, with no DER string wrapped around them. The
// length comes from value.size(), so zero bytes inside survive. X509_add_ext stores a copy, which
// is why the local objects are freed on success as well as on failure; the free functions accept
// null.
bool addExtension(X509* x, const char* oid, const std::string& value) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    bool ok = obj && data &&
              ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()));
    X509_EXTENSION* ext = ok ? X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, data) : nullptr;
    ok = ext && X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(obj);
    return ok;
}

// With a null issuer the certificate stands as its own issuer in the context.
bool addV3(X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    bool ok = ext && X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    return ok;
}

// Takes no reference: pairs may share a certificate or key, as many in get do, so freeing through
// each pair would free an object twice.
Pair pair(X509* cert, EVP_PKEY* key) {
    return Pair{cert, key};
}

// What `write` puts into a memory BIO, as text.
template <class Write>
std::string memoryText(Write write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied before BIO_free.
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

}  // namespace

EVP_PKEY* makeRsaKey(int bits) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) > 0)
        EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

EVP_PKEY* makeEcKey() {
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

X509* makeCert(const Options& o) {
    X509* x = X509_new();
    if (!x) return nullptr;
    // The field counts from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(x, 2);
    if (o.serialHex.empty()) {
        ASN1_INTEGER_set(X509_get_serialNumber(x), _serial++);
    } else {
        BIGNUM* bn = nullptr;
        // BN_hex2bn allocates the number and honours a leading minus: "-1F" gives -31. Text
        // without a leading hex digit fails the whole certificate.
        if (!BN_hex2bn(&bn, o.serialHex.c_str()) ||
            !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x))) {
            BN_free(bn);
            X509_free(x);
            return nullptr;
        }
        BN_free(bn);
    }
    X509_gmtime_adj(X509_getm_notBefore(x), o.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(x), o.notAfter);
    X509_set_pubkey(x, o.key);
    // This is the certificate's own name object, not a copy, so the entries added below change the
    // subject in place.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test Domain"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(o.cn), -1, -1, 0);
    // Must follow the entries above: a self-signed certificate copies its finished subject as
    // issuer.
    X509_set_issuer_name(x, o.issuer ? X509_get_subject_name(o.issuer) : name);
    bool ok = true;
    if (o.ca) {
        ok = addV3(x, o.issuer, NID_basic_constraints, "critical,CA:TRUE") &&
             addV3(x, o.issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = addV3(x, o.issuer, NID_basic_constraints, "CA:FALSE");
    }
    if (ok && !o.extKeyUsage.empty())
        ok = addV3(x, o.issuer, NID_ext_key_usage, o.extKeyUsage.c_str());
    if (ok && !o.altNames.empty())
        ok = addV3(x, o.issuer, NID_subject_alt_name, o.altNames.c_str());
    if (ok && o.hasPrincipal) ok = addExtension(x, "1.1.1.1", o.principal);
    if (ok && o.hasDomain) ok = addExtension(x, "1.1.1.2", o.domain);
    // Signing comes last because the signature covers every field and extension set above; a later
    // change would invalidate it.
    EVP_PKEY* signer = o.issuerKey ? o.issuerKey : o.key;
    if (!ok || X509_sign(x, signer, EVP_sha256()) <= 0) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

std::string heldFile(const std::string& contents) {
    const char* tmp = getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/vantrel-held.XXXXXX";
    // mkstemp replaces the X's in the buffer itself, so unlink below sees the real name.
    int fd = mkstemp(templ.data());
    if (fd < 0) return "";
    // Gone from the folder at once: nothing is left whichever way the process
    // ends, and the open descriptor keeps the contents for its readers.
    unlink(templ.c_str());
    // write may take fewer bytes than asked: if 600 of 1000 go out, the next round starts at 600
    // and asks for 400. Empty contents skip the loop and yield an empty file.
    size_t at = 0;
    while (at < contents.size()) {
        ssize_t n = write(fd, contents.data() + at, contents.size() - at);
        if (n <= 0) {
            close(fd);
            return "";
        }
        at += static_cast<size_t>(n);
    }
    // The descriptor stays open on purpose, since closing it would discard the unlinked file. On
    // Linux, opening this path starts a new read at offset 0, although this descriptor stands at
    // the end.
    return "/proc/self/fd/" + std::to_string(fd);
}

std::string writePemFile(X509* cert) {
    return heldFile(certPem(cert));
}

std::string certPem(X509* cert) {
    return memoryText([cert](BIO* b) { PEM_write_bio_X509(b, cert); });
}

std::string keyPem(EVP_PKEY* key) {
    return memoryText(
        [key](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string publicKeyPem(EVP_PKEY* key) {
    return memoryText([key](BIO* b) { PEM_write_bio_PUBKEY(b, key); });
}

const Fixture& get() {
    static Fixture* fixture = nullptr;
    static std::once_flag once;
    // Threads arriving during the first call wait here until the set is complete. The fixture is
    // never deleted, so references stay valid until exit.
    std::call_once(once, [] {
        auto* f = new Fixture();
        EVP_PKEY* rsa = makeRsaKey(2048);
        EVP_PKEY* ec = makeEcKey();
        EVP_PKEY* ec2 = makeEcKey();
        EVP_PKEY* small = makeRsaKey(1024);

        Options ca;
        ca.cn = "Test Domain CA";
        ca.key = rsa;
        ca.ca = true;
        // Ten days, so the CA outlasts the leaves, which keep the default of one day.
        ca.notAfter = 10 * 86400;
        f->ca = pair(makeCert(ca), rsa);
        f->caFile = writePemFile(f->ca.cert);

        // Reads f->ca.cert when called, so the CA has to be in place first.
        auto signedBy = [&](const char* cn, EVP_PKEY* key) {
            Options o;
            o.cn = cn;
            o.key = key;
            o.issuer = f->ca.cert;
            o.issuerKey = rsa;
            return o;
        };
        Options leaf = signedBy("leaf.test", rsa);
        leaf.extKeyUsage = "serverAuth,clientAuth";
        leaf.altNames = kLoopbackNames;
        f->leaf = pair(makeCert(leaf), rsa);

        f->principalText = "1,`alice,tok,g1`alice@prod,tok,Administrators`";
        f->domainText = "test.domain";
        Options p = signedBy("principal.test", rsa);
        p.hasPrincipal = true;
        p.principal = f->principalText;
        p.hasDomain = true;
        p.domain = f->domainText;
        p.extKeyUsage = "clientAuth";
        f->principal = pair(makeCert(p), rsa);

        Options z = signedBy("zero.test", rsa);
        z.hasPrincipal = true;
        // The explicit length of 10 keeps what follows the zero byte; without it the string would
        // end after five characters.
        z.principal = std::string("1,`al\0ice`", 10);
        z.hasDomain = true;
        z.domain = "test.domain";
        z.extKeyUsage = "clientAuth";
        f->zeroByte = pair(makeCert(z), rsa);

        Options l = signedBy("long.test", rsa);
        l.hasPrincipal = true;
        l.principal = std::string(65536, 'p');
        l.hasDomain = true;
        l.domain = "test.domain";
        l.extKeyUsage = "clientAuth";
        f->longValue = pair(makeCert(l), rsa);

        Options s;
        s.cn = "self.test";
        s.key = ec;
        f->selfSigned = pair(makeCert(s), ec);

        Options e = signedBy("expired.test", rsa);
        // Valid from three days ago until one day ago.
        e.notBefore = -3 * 86400;
        e.notAfter = -86400;
        f->expired = pair(makeCert(e), rsa);

        Options oca;
        oca.cn = "Other CA";
        oca.key = ec2;
        oca.ca = true;
        f->otherCa = pair(makeCert(oca), ec2);
        Options ol;
        ol.cn = "other.test";
        ol.key = ec;
        ol.issuer = f->otherCa.cert;
        ol.issuerKey = ec2;
        ol.extKeyUsage = "serverAuth,clientAuth";
        ol.altNames = kLoopbackNames;
        f->otherCaLeaf = pair(makeCert(ol), ec);

        Options r;
        r.cn = "small.test";
        r.key = small;
        f->rsa1024 = pair(makeCert(r), small);

        f->ec = pair(makeCert(signedBy("ec.test", ec)), ec);
        // Reuses the certificate made just above, whose public key belongs to ec, so ec2 cannot
        // match it.
        f->mismatched = pair(f->ec.cert, ec2);
        fixture = f;
    });
    return *fixture;
}

}  // namespace certs
