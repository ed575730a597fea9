#pragma once

// Where a test puts its own files: TMPDIR, which CTest's launcher
// (tests/support/scratch.sh) sets to a scratch folder of the test program's
// own and removes however the program ends; /tmp when run by hand.

#include <stdlib.h>

#include <string>

namespace testtmp {

inline std::string dir() {
    const char* t = getenv("TMPDIR");
    return t != nullptr && *t != 0 ? t : "/tmp";
}

// `leaf` under dir(), e.g. a mkstemp or mkdtemp template.
inline std::string path(const std::string& leaf) {
    return dir() + "/" + leaf;
}

}  // namespace testtmp
