// Process A of the main job, for the benchmarks: the stand-in host in server
// mode with the module, its virtual machine (small heap), the demo's server
// library (logins and sessions, the server directory service, the receiver
// of pushes) and the Java module that federates "sum", configured with the
// keys the main job gives it (platform/demo/demo.sh). Its identity and CA are
// the test fixture's, written to files, so this process trusts it as it
// trusts every other peer of the benchmarks.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/certfixture.h"

#if defined(VANTREL_PROGRAM_HOST) && defined(VANTREL_DEMO_SERVER) && defined(VANTREL_MODULE) && \
    defined(VANTREL_INSTALL_ROOT)
#define VANTREL_BENCH_HOST_A 1

namespace hosta {

inline bool writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return out.good() && chmod(path.c_str(), mode) == 0;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class A {
  public:
    ~A() {
        stop();
        std::error_code ec;
        if (!dir.empty() && !getenv("VANTREL_BENCH_KEEP")) std::filesystem::remove_all(dir, ec);
    }

    pid_t pid = -1;
    int loginPort = 0, ftPort = 0;
    std::string dir, caFile, password, log;
    static constexpr const char* kDomain = "demo.test";
    static constexpr const char* kUser = "demo";

    // A's output so far.
    std::string output() const { return readFile(log); }

    // SIGTERM (A's shutdown handlers run), SIGKILL to its group after 10 s;
    // reaps. Its exit status, or -1 when it had to be killed.
    int stop() {
        if (pid <= 0) return status_;
        kill(pid, SIGTERM);
        for (int i = 0; i < 500; i++) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                pid = -1;
                return status_;
            }
            usleep(20000);
        }
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        status_ = -1;
        return status_;
    }

  private:
    int status_ = 0;
};

// Starts A with its receiver at `receiverRoot` and its file transfer on
// `ftPort`; returns once it listens and the Java module has federated its
// provider (at most 60 s), or null with `why`.
inline std::unique_ptr<A> start(const std::string& receiverRoot, int ftPort, std::string* why) {
    auto a = std::make_unique<A>();
    char tmpl[] = "/tmp/vantrel-hosta-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *why = "no scratch folder";
        return nullptr;
    }
    a->dir = tmpl;
    const certs::Fixture& f = certs::get();
    std::string d = a->dir;
    a->caFile = d + "/ca.pem";
    char pw[25];
    unsigned char raw[12];
    FILE* r = fopen("/dev/urandom", "rb");
    bool got = r && fread(raw, 1, sizeof raw, r) == sizeof raw;
    if (r) fclose(r);
    if (!got) {
        *why = "no random bytes for the password";
        return nullptr;
    }
    for (int i = 0; i < 12; i++) snprintf(pw + 2 * i, 3, "%02x", raw[i]);
    a->password = pw;
    // The fixture's leaf, a server's certificate (no principal extensions).
    bool ok = writeFile(a->caFile, certs::certPem(f.ca.cert), 0644) &&
              writeFile(d + "/ca.key", certs::keyPem(f.ca.key)) &&
              writeFile(d + "/server.pem", certs::certPem(f.leaf.cert), 0644) &&
              writeFile(d + "/server.key", certs::keyPem(f.leaf.key)) &&
              writeFile(d + "/passwords", "demo.account = " + a->password + "\n") &&
              writeFile(d + "/server.conf",
                        "ca_cert = " + d + "/ca.pem\nca_key = " + d + "/ca.key\n" +
                            "certificate = " + d + "/server.pem\nprivate_key = " + d +
                            "/server.key\nuser = " + A::kUser +
                            "\npassword = store:demo.account\nprovider = demo\n" +
                            "receiver_root = " + receiverRoot +
                            "\nft_port = " + std::to_string(ftPort) + "\nports_file = " + d +
                            "/ports\n") &&
              writeFile(d + "/a.conf",
                        std::string("install_root = ") + VANTREL_INSTALL_ROOT +
                            "\nmodule = " + VANTREL_MODULE + "\ndomain = " + A::kDomain +
                            "\nserver_mode = server\ncertificate = " + d +
                            "/server.pem\nprivate_key = " + d + "/server.key\n" +
                            "password_file = " + d + "/passwords\nperf_dh = 32\nperf_sh = 64\n" +
                            "server_library = " + VANTREL_DEMO_SERVER + "\nserver_config = " +
                            d + "/server.conf\njava_module = demo.SumModule\n");
    if (!ok) {
        *why = "cannot write A's files in " + d;
        return nullptr;
    }
    a->log = d + "/a.log";
    int out = open(a->log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        std::string conf = d + "/a.conf";
        execl(VANTREL_PROGRAM_HOST, VANTREL_PROGRAM_HOST, conf.c_str(), nullptr);
        _exit(127);
    }
    if (out >= 0) close(out);
    if (pid < 0) {
        *why = "fork failed";
        return nullptr;
    }
    a->pid = pid;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            a->pid = -1;
            *why = "A ended early; its output: " + a->output();
            return nullptr;
        }
        std::string ports = readFile(d + "/ports");
        if (!ports.empty() && a->output().find("provider federated") != std::string::npos) {
            std::istringstream lines(ports);
            std::string line;
            while (std::getline(lines, line)) {
                size_t eq = line.find('=');
                if (eq == std::string::npos) continue;
                int v = atoi(line.c_str() + eq + 1);
                if (line.compare(0, eq, "login_port") == 0) a->loginPort = v;
                if (line.compare(0, eq, "ft_port") == 0) a->ftPort = v;
            }
            if (a->loginPort > 0 && a->ftPort > 0) return a;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *why = "A did not come up in 60 s; its output: " + a->output();
    return nullptr;
}

}  // namespace hosta

#endif
