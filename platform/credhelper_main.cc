// Stand-in for the host's credentials helper executable: the module runs it
// as "vantrel [-nss_workaround] [-debug_creds] -bufsize N -testcred" for one
// lookup. It maps those arguments to the credentials settings and hands the
// request to the module's child side.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "coms/creds.h"
#include "runtime/log.h"

namespace {

CredsSettings _settings;

CredsSettings fromArguments() {
    return _settings;
}

}  // namespace

int main(int argc, char** argv) {
    bool testcredMode = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-nss_workaround") == 0) {
            _settings.nssWorkaround = true;
        } else if (strcmp(argv[i], "-debug_creds") == 0) {
            _debug_creds = 1;
        } else if (strcmp(argv[i], "-bufsize") == 0 && i + 1 < argc) {
            char* end = nullptr;
            long n = strtol(argv[++i], &end, 10);
            // Beyond a few megabytes a record buffer is a mistake, not a need.
            if (*end || n < 0 || n > (16 << 20)) return 2;
            _settings.bufferSize = int(n);
        } else if (strcmp(argv[i], "-testcred") == 0) {
            testcredMode = true;
        } else {
            return 2;
        }
    }
    if (!testcredMode) {
        fprintf(stderr, "usage: %s [-nss_workaround] [-debug_creds] [-bufsize n] -testcred\n",
                argv[0]);
        return 2;
    }
    setCredsSettingsReader(fromArguments);
    return testcred();
}
