#pragma once

// Enrolment of this machine in a domain: join (add), leave (remove), report
// itself for discovery (identify) and have its certificate upgraded, each one
// request and its reply over a framed connection of type 336 to a domain
// server (for the upgrade, an agent).
//
// Each operation runs on the caller's thread: it builds the request, connects
// with the certificate and key it is given, waits for the final reply with a
// time-out, then closes and destroys the connection. The connection's
// callbacks run on the coms thread and only record the outcome in the
// operation's DomAuthListener. The listener and the delayed event it signals
// live on the heap and are freed on the coms thread after the connection's
// destroy, so an answer that comes after the time-out can never write into a
// frame the caller has left.
//
// The client checks the server against the installation's trust anchors when
// some are configured (the connection refuses one that does not verify).
// Certificate and key texts that servers send are never logged, only their
// lengths; nor are the requests' texts other than names.
//
// The static settings are written by the host during start-up, before any
// operation runs, and are not locked.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>

#include "coms/connection.h"

class DelayedEvent;

// The connection listener of one request; made and released by Domain.
class DomAuthListener final : public ConnectionListener {
  public:
    // Takes `request`; it passes to the connection once sent.
    explicit DomAuthListener(Message* request);
    virtual ~DomAuthListener();
    DomAuthListener(const DomAuthListener&) = delete;
    DomAuthListener& operator=(const DomAuthListener&) = delete;

    // Coms thread. Every received message is left to the connection (0).
    int onReceive(Connection* connection, Message* message) override;
    void onNoConnect(Connection* connection, int error) override;
    void onLost(Connection* connection) override;
    void onClosed(Connection* connection) override;
    void onConnectComplete(Connection* connection) override;

    // Frees the listener on the coms thread; call after the connection's
    // destroy, never use the listener afterwards.
    static void release(DomAuthListener* listener);

    // Set once, with the final outcome; the waiter reads the fields below only
    // after waitResult returned true.
    DelayedEvent* result;
    Message* request;
    bool sent = false;

    // The outcome: 0 or a status, and the text (the server's value on
    // success, an error text on failure; null when none). Owned.
    int status = 0;
    char* text = nullptr;

  private:
    // Records the first outcome and signals the waiter; later ones are dropped.
    void finish(int code, const char* text);
    bool _done = false;
};

// Installs a certificate that a server sent during an upgrade (reply 999):
// 0 when installed. Set by the host; null at load.
extern int (*_domAuthCertUpdater)(X509* cert);

class Domain {
  public:
    // Joins the domain. 0 with the server's text in `value` (empty when none),
    // else a status with a text in `error`; both cut to their sizes and
    // always terminated. 11: no connection; 14: the server refused (its text)
    // or answered what cannot be read; 19: no answer in time.
    static int add(X509* cert, EVP_PKEY* key, const char* host, const char* port, const char* login,
                   const char* second, char* value, size_t valueSize, char* error,
                   size_t errorSize);
    // Leaves the domain; 0 or a status as for add, with a text in `error`.
    static int remove(X509* cert, EVP_PKEY* key, const char* host, const char* port,
                      const char* first, const char* second, char* error, size_t errorSize);
    // Reports this machine for discovery; `ownCert` goes as PEM bytes (none
    // when null). The number and the four unnamed texts are the caller's.
    static int identify(X509* cert, EVP_PKEY* key, X509* ownCert, const char* domain,
                        const char* host, const char* port, int number, const char* asset,
                        const char* text1, const char* text2, const char* text3, const char* text4,
                        const char* agentId);
    // Asks for the upgrade of the old certificate to the new one, connecting
    // with the old certificate and key: the server's text (the caller frees
    // it), or null on failure or when no old certificate is set.
    static char* upgradeCert(const char* host, const char* port);

    // Keeps a copy of the groups sent by identify (null clears).
    static void setDiscoverGroups(const char* groups);
    // Whether an old certificate is set, so an upgrade is pending.
    static bool recentCertUpgrade();
    // Keeps both (not owned; they must outlive every operation).
    static void setOldCertAndKey(X509* cert, EVP_PKEY* key);
    static void setNewCert(const X509* cert);

    static char* _discoverGroups;
    static X509* _oldCert;
    static EVP_PKEY* _oldKey;
    static X509* _newCert;

    // How long add and upgradeCert (10000 ms) and remove and identify
    // (21000 ms) wait for the final reply; tests shorten them.
    static int _shortWaitMs;
    static int _longWaitMs;
};
