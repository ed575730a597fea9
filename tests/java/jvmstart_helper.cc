// Starts a virtual machine from an installation root and, when asked, runs a
// Java class's main through runJavaClass; for the tests of the start's exits.
//   jvmstart_helper <root> [<class to run>]
// The log goes to standard output.

#include <stdio.h>
#include <unistd.h>

#include "java/hostentry.h"
#include "java/jvmstart.h"
#include "runtime/log.h"

namespace {
MemoryInfo smallMachine() {
    MemoryInfo m;
    m.pageSize = 4096;
    m.physPages = 1024 / 4 * 1024;  // 1024 MB
    return m;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <root> [<class>]\n", argv[0]);
        return 2;
    }
    setLog(nullptr);
    JvmStartInput in;
    in.installRoot = argv[1];
    in.memory = smallMachine;
    in.hostUid = geteuid();
    in.ignoreMarkAndSweep = true;
    int rc = startJavaVM(in);
    printf("startJavaVM: %d\n", rc);
    fflush(stdout);
    if (rc != 0) return 3;
    if (argc > 2) runJavaClass(argv[2]);
    return 0;
}
