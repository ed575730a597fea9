/*
 * Runs `openssl s_server` as a child process with pipes on its standard streams. The constructor
 * forks it, starts a thread that appends its output to a buffer, and takes the port from the line
 * the server prints once it listens. Callers' waits sleep on the condition variable that the
 * thread signals, with the buffer and the end flag guarded by one mutex. On destruction the child
 * is killed before the thread is joined, because the thread's read ends when the child's end of
 * the pipe closes.
 */
#include "tests/support/opensslserver.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/certfixture.h"

namespace sslsrv {

OpensslServer::OpensslServer(X509* cert, EVP_PKEY* key, const std::string& greeting,
                             const std::vector<std::string>& args) {
    // Held files: the child reads them through the descriptors it inherits.
    std::string certFile = certs::writePemFile(cert);
    std::string keyFile = certs::heldFile(certs::keyPem(key));
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                     certFile,  "-key",     keyFile,   "-naccept",    "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    // execvp needs a null at the end; the pointers refer into argv, which must not change from
    // here on.
    raw.push_back(nullptr);

    int in[2];
    int out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    _pid = fork();
    if (_pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execvp("openssl", raw.data());
        _exit(127);
    }
    close(in[0]);
    // With the parent's copy open, the reader would not see the end of output when the child
    // exits.
    close(out[1]);
    _stdin = in[1];
    if (_pid < 0) {
        close(out[0]);
        return;
    }
    _reader = std::thread([this, fd = out[0]] { readLoop(fd); });
    // It reads its standard input only once a client is connected.
    if (!greeting.empty() &&
        write(_stdin, greeting.data(), greeting.size()) != static_cast<ssize_t>(greeting.size()))
        return;
    const std::string mark = "ACCEPT 127.0.0.1:";
    if (!waitFor(mark, 10000)) return;
    std::string text = output();
    _port = atoi(text.c_str() + text.find(mark) + mark.size());
}

OpensslServer::~OpensslServer() {
    stop();
    if (_reader.joinable()) _reader.join();
    if (_stdin >= 0) close(_stdin);
}

void OpensslServer::readLoop(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(_mutex);
        _out.append(buffer, static_cast<size_t>(n));
        _cv.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> g(_mutex);
    _eof = true;
    _cv.notify_all();
}

std::string OpensslServer::output() {
    std::lock_guard<std::mutex> g(_mutex);
    return _out;
}

bool OpensslServer::waitFor(const std::string& text, int ms) {
    std::unique_lock<std::mutex> g(_mutex);
    return _cv.wait_for(g, std::chrono::milliseconds(ms),
                        [&] { return _out.find(text) != std::string::npos; });
}

bool OpensslServer::waitExit(int ms) {
    std::unique_lock<std::mutex> g(_mutex);
    // The end of output stands for the exit: the child's descriptors on the pipe are then closed.
    return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _eof; });
}

void OpensslServer::stop() {
    if (_pid <= 0) return;
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
    // Makes a second call, such as the destructor's after an explicit stop, do nothing.
    _pid = -1;
}

}  // namespace sslsrv
