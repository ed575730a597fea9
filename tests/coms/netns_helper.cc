// Runs one client connect inside a network namespace of its own and prints the
// code its listener hears. Argument: "network" (no route to the network) or
// "host" (a route that marks the host unreachable). Prints "skip" when the
// namespace cannot be made here.

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "coms/connection.h"

namespace {

class Listener : public ConnectionListener {
  public:
    int onReceive(Connection*, Message*) override { return 0; }
    void onNoConnect(Connection*, int c) override { code = c; }
    void onLost(Connection*) override { code = 1; }
    void onClosed(Connection*) override { code = 2; }
    void onConnectComplete(Connection*) override { code = 3; }
    std::atomic<int> code{0};
};

void writeFile(const char* path, const char* text) {
    FILE* f = fopen(path, "w");
    if (!f) return;
    fputs(text, f);
    fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // Before any thread exists: a user namespace needs a single thread.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        printf("skip\n");
        return 0;
    }
    // Root inside the namespace, so that `ip` keeps its rights.
    char map[64];
    snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
    writeFile("/proc/self/uid_map", map);
    writeFile("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
    writeFile("/proc/self/gid_map", map);
    const char* host = "10.99.0.1";
    if (strcmp(argv[1], "host") == 0) {
        if (system("ip link set lo up && ip route add unreachable 10.99.0.0/16") != 0) {
            printf("skip\n");
            return 0;
        }
    }
    Listener l;
    Connection* c = Connection::create(host, "8443", nullptr, nullptr, 448);
    if (!c) return 3;
    c->_listener = &l;
    c->connect();
    for (int i = 0; i < 500 && l.code == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    printf("%d\n", l.code.load());
    fflush(stdout);
    _exit(0);
}
