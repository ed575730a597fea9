#pragma once

// One login's side of its connection of type 333 (login.cc). The login thread
// makes it on the heap with the request to send; the coms thread sends the
// request once the connection completes and turns the server's answer, or the
// connection's failure, into the login's result. The first outcome wins;
// later ones are dropped.
//
// Lifetime: the login thread never frees a listener that was handed to a
// connection. It destroys the connection and then asks the coms thread to
// free the listener (releaseOnComsThread), so a login that gave up after its
// time-out never leaves a callback writing into freed memory. What the
// listener still holds then (an unsent request, an answer nobody took) goes
// with it.
//
// Secrets: the request carries the password or proof; nothing here logs it.

#include <openssl/x509.h>

#include <atomic>

#include "coms/connection.h"
#include "runtime/sem.h"

class AuthListener;
class Message;

class LoginListener final : public ConnectionListener {
  public:
    // Takes `request`. `progress` may be null (it is used on the login thread
    // only).
    LoginListener(Message* request, AuthListener* progress);
    ~LoginListener();
    LoginListener(const LoginListener&) = delete;
    LoginListener& operator=(const LoginListener&) = delete;

    // Coms thread.
    int onReceive(Connection* connection, Message* message) override;
    void onNoConnect(Connection* connection, int error) override;
    void onLost(Connection* connection) override;
    void onClosed(Connection* connection) override;
    void onConnectComplete(Connection* connection) override;

    // Login thread. The outcome once the result is set: 0 with *cert the
    // server's certificate (null when it sent none or an unreadable one; the
    // caller owns it), or the error code. Afterwards the listener takes no
    // other outcome.
    int takeOutcome(X509** cert);
    // Login thread: the login gave up; outcomes arriving later are dropped.
    void abandon();
    // Frees `listener` on the coms thread after every request queued before
    // this call (the destroy of its connection first).
    static void releaseOnComsThread(LoginListener* listener);

    // The result the login thread waits on (owned).
    DelayedEvent* result;
    // Owned until onConnectComplete hands it to the connection.
    Message* request;
    AuthListener* progress;
    // The request was handed to the connection; read by the login thread.
    std::atomic<bool> sent{false};

  private:
    void finish(int code, X509* cert);

    CriticalBlock _outcomeLock;
    bool _finished = false;  // under _outcomeLock
};

// Where the ssh form reads its keys: the host key's public line (default
// "/etc/ssh/ssh_host_rsa_key.pub") and the user's private key (default
// "~/.ssh/id_rsa"; a leading "~/" stands for the home directory of the
// effective user's password entry). Null restores a default. Set before
// logins start (tests point both at files of their own).
void setLoginSshKeyPaths(const char* hostKeyPath, const char* userKeyPath);
