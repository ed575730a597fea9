#pragma once

// TLS set-up shared by connections and connectors.
//
// Every context is held to TLS 1.2 as its lowest and highest version, offers
// only forward-secret suites (ECDHE with AES-GCM or ChaCha20 first), accepts
// partial writes and moving write buffers, refuses renegotiation (a peer's
// identity cannot change on a live connection) and traces records through the
// coms area at TRACE. Contexts share the host's trust anchors when set, so the
// chain of every peer is verified and its result kept, while the handshake is
// never refused for it (anonymous logins and enrolment rely on that). The trust
// file is read once and again only when it changes (its inode, size or
// modification time).
//
// The anonymous certificate presented by connections without a key is signed by
// one RSA 2048 key per process, made lazily on the first thread that needs it,
// never on the coms thread; each connection gets its own serial and validity.
//
// All functions may run on any thread unless noted.

#include <openssl/ssl.h>
#include <openssl/x509.h>

// Writes the certificate's printed form as one log line whatever the level.
// Control and non-ASCII bytes are escaped and every line after the first is
// indented, so nothing inside a certificate can forge a log line.
void dumpCert(const X509* cert);
// The escaped dump as a new text (free with OPENSSL_free); "" for null.
char* certDumpText(const X509* cert);

// The verification callback of the listening sides: keeps the chain's result
// (read back with SSL_get_verify_result) and never aborts the handshake.
int verify_callback(int ok, X509_STORE_CTX* store);

// Message callbacks installed on contexts (TRACE of the coms area only).
void _mesg_callback(const char* name, int write_p, int version, int content_type, const void* buf,
                    size_t len, SSL* ssl);
void _mesg_callback_connection(int write_p, int version, int content_type, const void* buf,
                               size_t len, SSL* ssl, void* arg);
void _mesg_callback_connector(int write_p, int version, int content_type, const void* buf,
                              size_t len, SSL* ssl, void* arg);
void _mesg_callback_stream_connector(int write_p, int version, int content_type, const void* buf,
                                     size_t len, SSL* ssl, void* arg);
// The information callback: hands over to Connection::stateCallback.
void _state_callback(const SSL* ssl, int where, int ret);

// The suites of every context: ECDHE key exchange only, AEAD first; static RSA
// and plain Diffie-Hellman are left out (no forward secrecy).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256";
// The lowest security level of every context and of the principal checks
// (RSA and DH keys of 2048 bits, EC of 224, no SHA-1 signatures).
constexpr int kTlsSecurityLevel = 2;

// Applies the shared options to a new context (version pin, modes, no
// renegotiation, trust anchors, peer verification kept but never fatal).
void s_setupTLSContext(SSL_CTX* ctx);

// The trust anchors' file, or null; a new copy the caller frees with free().
char* s_copyTrustFile();
void s_setTrustFile(const char* path);
// The trust anchors as a store shared by every user (a new reference, free
// with X509_STORE_free), or null when none is set or the file does not load.
// The file is read again only when it changed since the last read.
X509_STORE* s_trustStore();

// The process's anonymous key, made on first use (RSA 2048, exponent 65537):
// a new reference the caller frees with EVP_PKEY_free, or null when it cannot
// be made (logged). `message` receives the failure's log text.
EVP_PKEY* s_anonymousKey(const char** message);
// Makes the key now if it does not exist yet; for threads that will connect.
void s_prepareAnonymousKey();
// A new self-signed certificate "/O=QuenSoftware/CN=LoginRequest" over `key`:
// serial the current time, valid from now for 315360000 seconds, SHA-256.
// Null on failure with `message` set.
X509* s_makeAnonymousCert(EVP_PKEY* key, const char** message);

// True when the OpenSSL error queue's oldest entry is the unexpected-EOF
// error of OpenSSL 3 (a peer that closed without close_notify).
bool s_isUnexpectedEOF();
// The queued OpenSSL error texts as one line ("" when none); clears the queue.
void s_takeSSLErrors(char* buffer, size_t size);
