#pragma once

// `openssl s_server` as a hostile peer: a TLS server of somebody else's
// making that presents whatever certificate a test gives it, accepts one
// connection on a port of the loopback the kernel picks, writes the bytes
// given at start to the client once it is connected, and prints every byte
// the client sends to its standard output, which is recorded here. Written
// to answer a client of the framing protocol with C_COMPLETE (the byte 5)
// and then record whatever that client sends, credentials included.
//
// The child is ours: it is killed and reaped by stop() and the destructor.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sslsrv {

class OpensslServer {
  public:
    // Starts the server with `cert` and `key` (not owned), extra s_server
    // arguments in `args`; `greeting` goes to the client once connected.
    OpensslServer(X509* cert, EVP_PKEY* key, const std::string& greeting = std::string(1, '\x05'),
                  const std::vector<std::string>& args = {});
    ~OpensslServer();
    OpensslServer(const OpensslServer&) = delete;
    OpensslServer& operator=(const OpensslServer&) = delete;

    // The port, or 0 when the server did not start within 10 s.
    int port() const { return _port; }
    std::string portText() const { return std::to_string(_port); }
    // Everything the server printed so far (its own lines and the bytes it
    // received).
    std::string output();
    // Waits until `text` is in the output, up to `ms`.
    bool waitFor(const std::string& text, int ms);
    // Waits until the server has ended by itself (it ends after its one
    // connection), up to `ms`; its output is then complete.
    bool waitExit(int ms);
    // Kills the server; the client sees its connection end.
    void stop();

  private:
    void readLoop(int fd);

    pid_t _pid = -1;
    int _port = 0;
    int _stdin = -1;
    std::thread _reader;
    std::mutex _mutex;
    std::condition_variable _cv;
    std::string _out;
    bool _eof = false;
};

}  // namespace sslsrv
