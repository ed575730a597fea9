// A process that ends while the module's threads work never crashes, hangs or
// trips the sanitizer: the helper (exitmidwork_helper.cc) ends by exit, by a
// return from main, both after vantrel_close, by SIGTERM, by exit on the coms
// thread itself and by exit in a fork child, at moments from
// mid-handshake to full traffic, and every run must end with status 0 and a
// silent sanitizer. Named Stress so that the TSan run takes it too.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Ending {
    std::string end;
    int delayMs;
    int connections;
};

struct Outcome {
    bool hung = false;
    int status = -1;
    std::string output;  // standard output and error
};

// A stuck exit is the fault we look for, so a child that has not ended long
// after its work is killed and reported; the bound is far above a run's
// length (well under a second alone) so that load never trips it.
constexpr int kHangMs = 60000;

Outcome runChild(const Ending& r) {
    Outcome out;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return out;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
    std::string delay = std::to_string(r.delayMs), n = std::to_string(r.connections);
    char* argv[] = {const_cast<char*>(VANTREL_HELPER_EXITMIDWORK), const_cast<char*>(r.end.c_str()),
                    const_cast<char*>(delay.c_str()), const_cast<char*>(n.c_str()), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        out.output = "spawn failed";
        return out;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            out.hung = true;
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd p = {pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t got = read(pipeFds[0], buf, sizeof buf);
        if (got <= 0) break;  // every writer is gone: the child has ended
        out.output.append(buf, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out.status = status;
    return out;
}

bool sanitizerSpoke(const std::string& text) {
    for (const char* mark : {"Sanitizer", "runtime error:", "assertion failure"}) {
        if (text.find(mark) != std::string::npos) return true;
    }
    return false;
}

TEST(ExitStress, EndingWhileThreadsWorkIsCleanEveryWay) {
    std::vector<Ending> runs;
    const char* ends[] = {"exit",    "return",    "close-exit", "close-return",
                          "sigterm", "coms-exit", "fork-exit"};
    // From before the first handshake is through to full traffic both ways.
    const int delays[] = {0,  1,   2,   3,   5, 8, 12, 18, 25, 35, 50,  70,
                          90, 120, 150, 200, 0, 4, 10, 20, 30, 60, 100, 250};
    for (const char* end : ends) {
#ifdef __SANITIZE_THREAD__
        // The thread sanitizer does not support a fork of a process with
        // this many threads (a child hung once here); the address-sanitized
        // build checks this ending.
        if (std::string(end) == "fork-exit") continue;
#endif
        int i = 0;
        for (int d : delays) runs.push_back({end, d, 2 + (i++ % 6)});
    }
    ASSERT_GE(runs.size(), 100u);

    std::mutex lock;
    std::vector<std::string> failures;
    std::atomic<size_t> next{0};
    // Side by side, so that the whole table takes seconds, not minutes.
    const int workers = 6;
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; w++) {
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < runs.size();) {
                const Ending& r = runs[i];
                Outcome o = runChild(r);
                bool ok = !o.hung && WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0 &&
                          !sanitizerSpoke(o.output) &&
                          // A fork child's stop waited for its parent's thread.
                          o.output.find("did not stop") == std::string::npos &&
                          // The SIGTERM path really ran its handlers.
                          (r.end != "sigterm" ||
                           o.output.find("shutdown handler ran") != std::string::npos);
                if (ok) continue;
                std::string what = r.end + " after " + std::to_string(r.delayMs) + " ms with " +
                                   std::to_string(r.connections) + " connections: ";
                if (o.hung) {
                    what += "hung";
                } else if (WIFSIGNALED(o.status)) {
                    what += "signal " + std::to_string(WTERMSIG(o.status));
                } else {
                    what += "status " + std::to_string(WEXITSTATUS(o.status));
                }
                std::lock_guard<std::mutex> g(lock);
                failures.push_back(what + "\n" + o.output.substr(0, 6000));
            }
        });
    }
    for (auto& t : pool) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs.size() << " runs failed";
}

}  // namespace
