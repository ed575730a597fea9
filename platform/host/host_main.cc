// The stand-in host program: "vantrel_host CONFIG" reads the configuration,
// loads the module and runs it (see platform/host/host.h). Exit status 2 for a
// bad command line or configuration, 1 when the module cannot be loaded or
// started; otherwise the process ends as the Java side or SIGTERM ends it.

#include <stdio.h>
#include <string.h>

#include <string>

#include "platform/host/host.h"
#include "platform/host/hostconfig.h"

int main(int argc, char** argv) {
    if (argc != 2 || strcmp(argv[1], "--help") == 0) {
        fprintf(stderr, "usage: %s CONFIG\n", argv[0]);
        return 2;
    }
    static HostConfig config;
    std::string error;
    if (!loadHostConfig(argv[1], &config, &error)) {
        fprintf(stderr, "vantrel_host: %s\n", error.c_str());
        return 2;
    }
    return runHost(config);
}
