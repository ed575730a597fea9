// A listener that runs out of descriptors: binds a connector, lowers its own
// descriptor limit and fills the table, then answers commands on standard
// input, one a line:
//   stats  prints "<accept calls> <accept pauses> <connections taken>"
//   free   closes the descriptors that fill the table
//   quit   ends
// It first prints the bound port. Taken connections are answered C_COMPLETE.

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/coms/connfixture.h"

namespace {

class Taker : public ConnectorListener {
  public:
    bool newConnection(Connection*, int) override {
        ++taken;
        return true;
    }
    std::atomic<int> taken{0};
};

}  // namespace

int main() {
    const auto& f = certs::get();
    Taker taker;
    connfix::Listening l = connfix::listenOn(&taker, f.leaf);
    if (!l.connector) return 2;
    // One connection first: the sanitizers check an event's handler type once
    // per type, through a pipe, which they cannot open once the table is full.
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(std::stoi(l.port)));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 4;
        while (l.connector->acceptCalls() < 1) usleep(1000);
        close(fd);
        while (l.connector->pending() > 0) usleep(1000);
    }
    const int warmup = l.connector->acceptCalls();
    // Room for what the process opens besides, then every slot taken.
    int highest = open("/dev/null", O_RDONLY);
    struct rlimit r;
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = static_cast<rlim_t>(highest + 16);
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) return 3;
    std::vector<int> filler{highest};
    for (;;) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) break;
        filler.push_back(fd);
    }
    printf("%s\n", l.port.c_str());
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        if (strncmp(line, "stats", 5) == 0) {
            printf("%d %d %d\n", l.connector->acceptCalls() - warmup, l.connector->acceptPauses(),
                   taker.taken.load());
        } else if (strncmp(line, "free", 4) == 0) {
            for (int fd : filler) close(fd);
            filler.clear();
            printf("freed\n");
        } else if (strncmp(line, "quit", 4) == 0) {
            break;
        }
        fflush(stdout);
    }
    _exit(0);
}
