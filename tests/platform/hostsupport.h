#pragma once

// Runs the host program (or another program) as a child with a configuration
// of the test's own and collects what it prints and how it ends. A virtual
// machine the child starts runs under -Xcheck:jni (JAVA_TOOL_OPTIONS, which
// every machine reads at its start), and a report of it in the child's
// output fails the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/jniwarnings.h"
#include "tests/support/tmpdir.h"

namespace hosttest {

// A private scratch folder, removed with what it holds.
class ScratchDir {
  public:
    ScratchDir() {
        std::string tmpl = testtmp::path("vantrel-host-test.XXXXXX");
        const char* p = mkdtemp(tmpl.data());
        path_ = p ? p : "";
    }
    ~ScratchDir() {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            int ignored = system(cmd.c_str());
            (void)ignored;
        }
    }
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& text, mode_t mode) const {
        std::string p = path_ + "/" + name;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ssize_t ignored = ::write(fd, text.data(), text.size());
            (void)ignored;
            close(fd);
        }
        chmod(p.c_str(), mode);
        return p;
    }

  private:
    std::string path_;
};

struct Run {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
    bool timedOut = false;
};

// A signal sent once the child's output (standard output and error together)
// holds a text.
struct SignalWhen {
    std::string text;
    int signal;
    std::function<void()> before = {};  // run just before the signal
};

// Runs `argv` with extra environment entries, sending the signals in order,
// each once its text has appeared. Gives up (SIGKILL) after `seconds`. With
// `ownGroup` the child leads a process group of its own, which the give-up
// ends whole, and `leftRunning` tells whether anything of that group was
// still there after the child ended.
inline Run runArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::vector<SignalWhen>& signals, int seconds, bool ownGroup,
                   bool* leftRunning = nullptr) {
    Run r;
    size_t nextSignal = 0;
    int outPipe[2], errPipe[2];
    if (argv.empty() || pipe(outPipe) != 0 || pipe(errPipe) != 0) return r;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string checks = std::string("JAVA_TOOL_OPTIONS=") + jniwarnings::kOption;
    pid_t pid = fork();
    if (pid == 0) {
        if (ownGroup) setpgid(0, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        putenv(checks.data());
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        execv(args[0], args.data());
        _exit(127);
    }
    if (ownGroup) setpgid(pid, pid);  // either side may run first
    close(outPipe[1]);
    close(errPipe[1]);
    time_t deadline = time(nullptr) + seconds;
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        int n = poll(fds, 2, 1000);
        if (time(nullptr) > deadline) {
            r.timedOut = true;
            kill(ownGroup ? -pid : pid, SIGKILL);
            break;
        }
        if (n <= 0) continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
        }
        while (nextSignal < signals.size() &&
               (r.out.find(signals[nextSignal].text) != std::string::npos ||
                r.err.find(signals[nextSignal].text) != std::string::npos)) {
            const SignalWhen& w = signals[nextSignal++];
            if (w.before) w.before();
            kill(pid, w.signal);
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (ownGroup) {
        bool left = kill(-pid, 0) == 0;
        if (leftRunning) *leftRunning = left;
        if (left) kill(-pid, SIGKILL);
    }
    EXPECT_EQ(jniwarnings::firstWarning(r.out + "\n" + r.err), "")
        << "-Xcheck:jni reported in " << argv[0] << "\n"
        << r.out << r.err;
    return r;
}

// Runs "host config"; see runArgs.
inline Run runHost(const std::string& host, const std::string& config,
                   const std::vector<std::string>& env, const std::vector<SignalWhen>& signals,
                   int seconds = 120) {
    return runArgs({host, config}, env, signals, seconds, false);
}

// Runs "host config" with extra environment entries and no signals.
inline Run runHost(const std::string& host, const std::string& config,
                   const std::vector<std::string>& env = {}) {
    return runHost(host, config, env, std::vector<SignalWhen>{});
}

}  // namespace hosttest
