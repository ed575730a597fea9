// The far ends of the benchmarks' TLS pairs, each in a process of its own as
// real peers are: a copy of this binary run with a --role argument. Both
// sides of a pair then pay what two processes pay per message (wake-ups,
// scheduling, a socket between them), ours and raw OpenSSL alike.
//
// Roles (certificate and key as PEM files; the child serves with that
// identity and asks for a client certificate, accepting any):
//  --role=tlsframed <cert> <key>: prints "port A" then "port B" and serves
//    until its input ends. A is our own connector, B raw OpenSSL on blocking
//    sockets (a thread per connection), both speaking our frames. A message
//    whose payload ends in 'P' is echoed as it came; one ending in 'L' is
//    answered with the one-byte message "A" (kAckFrame on the wire); any
//    other is only received.
//  --role=tlsecho <cert> <key> <request bytes> <reply bytes> [offset]: prints
//    "port N" and serves one raw connection: each request of that size is
//    answered by a reply of the other size carrying the request's 8 bytes at
//    `offset` (0 by default) at the same offset.
//  --role=tlsnumbered <cert> <key> <reply bytes>: prints "port N" and serves
//    our own connector: each message, a byte array whose first 8 bytes are a
//    number, is answered by a message of <reply bytes> payload (a byte array
//    carrying the same number).
//
// RoleChild starts a role, reads the ports it announces and, when destroyed,
// ends it (its input closed, SIGKILL after 5 s) and reaps it. Used by one
// thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/certfixture.h"

class Message;

namespace benchpair {

class RoleChild {
  public:
    RoleChild(const std::vector<std::string>& args, int ports);
    ~RoleChild();
    RoleChild(const RoleChild&) = delete;
    RoleChild& operator=(const RoleChild&) = delete;

    bool ok() const { return _ports.size() == _want && _want > 0; }
    // The i-th announced port, 0 when it was not announced.
    int port(size_t i = 0) const { return i < _ports.size() ? _ports[i] : 0; }

  private:
    pid_t _pid = -1;
    int _input = -1;
    size_t _want = 0;
    std::vector<int> _ports;
};

// The pair's certificate and key as files a child can open (held for the
// process's life, one set per pair).
std::vector<std::string> pairFiles(const certs::Pair& p);

// The bytes of the ack message the framed peers answer 'L' with.
std::string ackFrame();

// A message of type `type` whose payload is `size` bytes (at least the
// encoding of 8): one byte array starting with `number`.
Message* numberedMessage(int type, size_t size, long long number);
// That number, or -1 when the message is not such a byte array.
long long numberOfMessage(Message* m);

}  // namespace benchpair

namespace benchroles {
int tlsFramedRole(int argc, char** argv);
int tlsEchoRole(int argc, char** argv);
int tlsNumberedRole(int argc, char** argv);
}  // namespace benchroles
