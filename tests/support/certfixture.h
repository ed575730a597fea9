#pragma once

// Certificates for tests, benchmarks and fuzz targets, made at run time with
// the OpenSSL API; no key is stored anywhere. The canned set is made once per
// process on first use and lives until exit; makeCert makes others on demand
// (the caller frees what it makes).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace certs {

EVP_PKEY* makeRsaKey(int bits);
EVP_PKEY* makeEcKey();

struct Options {
    const char* cn = "test";
    EVP_PKEY* key = nullptr;        // the certificate's key
    X509* issuer = nullptr;         // null: self-signed
    EVP_PKEY* issuerKey = nullptr;  // signs; null: `key`
    long notBefore = -3600;         // seconds from now
    long notAfter = 86400;
    bool ca = false;
    // The serial number in hexadecimal, "-" for a negative one; empty: the
    // next of a process-wide counter.
    std::string serialHex;
    // The principal extensions "1.1.1.1" and "1.1.1.2" as raw octets; absent
    // when the flag is false.
    bool hasPrincipal = false;
    std::string principal;
    bool hasDomain = false;
    std::string domain;
    // Extended key usage in the openssl configuration's form ("serverAuth",
    // "clientAuth", "serverAuth,clientAuth"); empty: no such extension.
    std::string extKeyUsage;
    // Subject alternative names, as "DNS:localhost,IP:127.0.0.1"; empty: none.
    std::string altNames;
};

// The names of a server certificate on this machine's loopback.
constexpr const char* kLoopbackNames = "DNS:localhost,IP:127.0.0.1";

// A new certificate; null on failure.
X509* makeCert(const Options& options);

struct Pair {
    X509* cert;
    EVP_PKEY* key;
};

// Server certificates carry serverAuth and the loopback names; agent ones
// (with the principal extensions) clientAuth only. `leaf` and `otherCaLeaf`
// serve both ends (a machine that listens and dials out with one identity).
struct Fixture {
    Pair ca;             // the domain CA (RSA 2048)
    Pair leaf;           // signed by the CA, no principal extensions; server and client
    Pair principal;      // signed by the CA, with both extensions; an agent's
    Pair zeroByte;       // signed by the CA, a zero byte inside the principal
    Pair longValue;      // signed by the CA, a 64 KiB principal
    Pair selfSigned;     // EC P-256, signed by itself
    Pair expired;        // signed by the CA, expired yesterday
    Pair otherCa;        // another CA
    Pair otherCaLeaf;    // signed by the other CA; server and client
    Pair rsa1024;        // self-signed, RSA 1024
    Pair ec;             // signed by the CA, EC P-256
    Pair mismatched;     // the EC certificate with another EC key
    std::string caFile;  // held file (see heldFile) holding the domain CA
    std::string principalText;
    std::string domainText;
};

// The canned set; made on first call (thread-safe).
const Fixture& get();

// A file holding `contents` that no folder lists: its path is
// /proc/self/fd/<n> of a descriptor open until the process ends, so it serves
// this process and the children that inherit the descriptor across exec, and
// nothing of it stays behind however the process ends. Empty on failure.
std::string heldFile(const std::string& contents);

// The certificate as PEM in a held file; its path.
std::string writePemFile(X509* cert);

// The certificate, or the key (unencrypted PKCS#8), as PEM text.
std::string certPem(X509* cert);
std::string keyPem(EVP_PKEY* key);
// The key's public half as SubjectPublicKeyInfo PEM text.
std::string publicKeyPem(EVP_PKEY* key);

}  // namespace certs
