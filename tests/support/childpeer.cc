/*
 * Runs a program in a child process with its standard input and output tied to two pipes, and
 * supplies the child's half of that arrangement. The parent keeps one end of each pipe. The child
 * prints its port into one and then waits until the other reaches its end.
 */
#include "tests/support/childpeer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace childpeer {

Child start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    Child c;
    if (args.empty()) return c;
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return c;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return c;
    }
    // Built before the fork: the child of a threaded test may not allocate.
    std::vector<std::string> a = args;
    std::vector<std::string> e = env;
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** p = environ; *p != nullptr; p++) envp.push_back(*p);
    for (std::string& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // dup2 onto itself would keep close-on-exec.
        if (toChild[0] == 0) fcntl(0, F_SETFD, 0); else dup2(toChild[0], 0);
        if (fromChild[1] == 1) fcntl(1, F_SETFD, 0); else dup2(fromChild[1], 1);
        execve(argv[0], argv.data(), envp.data());
        // _exit, because exit would flush stdio buffers copied from the parent a second time.
        _exit(127);
    }
    // Keeping fromChild[1] open here would stop the parent from ever reading end of file.
    close(toChild[0]);
    close(fromChild[1]);
    if (pid < 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return c;
    }
    c.pid = pid;
    c.in = toChild[1];
    c.out = fromChild[0];
    return c;
}

void announcePortAndWait(int port) {
    printf("port %d\n", port);
    // Output to a pipe is fully buffered, so the line would otherwise stay here.
    fflush(stdout);
    char buffer[256];
    for (;;) {
        struct pollfd p {0, POLLIN, 0};
        if (poll(&p, 1, 500) == 0) continue;
        if (read(0, buffer, sizeof buffer) <= 0) break;
    }
}

}  // namespace childpeer
