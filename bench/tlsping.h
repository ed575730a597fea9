// Raw TLS ping-pong over loopback: the floor of any request and answer over
// mutually authenticated TLS 1.2. Plain OpenSSL on blocking sockets, a client
// here and an echoing server in a process of its own (the tlsecho role), with
// the fixture's certificates. Each ping is a request of a given size carrying a counter;
// the server answers with a reply of another size carrying the same counter,
// which the client checks.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/tlspeer.h"
#include "tests/coms/connfixture.h"
#include "tests/support/certfixture.h"

namespace benchpair {

class TlsPing {
  public:
    TlsPing(const certs::Pair& server, const certs::Pair* client, size_t requestBytes,
            size_t replyBytes)
        : request_(std::max<size_t>(requestBytes, 8), 'q'),
          reply_(std::max<size_t>(replyBytes, 8), 'r') {
        std::vector<std::string> files = pairFiles(server);
        child_ = std::make_unique<RoleChild>(
            std::vector<std::string>{"/proc/self/exe", "--role=tlsecho", files[0], files[1],
                                     std::to_string(request_.size()),
                                     std::to_string(reply_.size())},
            1);
        if (!child_->ok()) return;
        client_ = connfix::RawPeer::connect(child_->port(), client);
        if (!client_ || !client_->ok()) return;
        ok_ = true;
    }
    TlsPing(const TlsPing&) = delete;
    TlsPing& operator=(const TlsPing&) = delete;

    bool ok() const { return ok_; }
    std::string cipher() const { return ok_ ? SSL_get_cipher_name(client_->ssl()) : ""; }

    // One round trip: its seconds, or -1 when the answer is wrong or missing.
    double once() {
        auto t0 = std::chrono::steady_clock::now();
        ++count_;
        memcpy(request_.data(), &count_, 8);
        if (!client_->write(request_)) return -1;
        std::string in = client_->read(reply_.size(), 30000);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        unsigned long long back = 0;
        if (in.size() == reply_.size()) memcpy(&back, in.data(), 8);
        return back == count_ ? s : -1;
    }

  private:
    std::string request_, reply_;
    std::unique_ptr<RoleChild> child_;
    std::unique_ptr<connfix::RawPeer> client_;
    unsigned long long count_ = 0;
    bool ok_ = false;
};

}  // namespace benchpair
