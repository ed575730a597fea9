#pragma once

// A test peer program run in a child process, talked to over pipes on its
// standard input and output. The caller owns the pid and both descriptors:
// it reads what the program prints, ends it (closing its input or a signal)
// and reaps it. Both ends here are close-on-exec, so a program started
// later does not hold this one's input open and closing it still ends it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace childpeer {

struct Child {
    pid_t pid = -1;
    int in = -1;   // the program's standard input
    int out = -1;  // its standard output
};

// Starts `args[0]` with `args` as its arguments and `env` ("NAME=value")
// added to this process's environment. On failure pid is -1 and nothing is
// left open.
Child start(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// The program's side: prints "port N" for the parent, then returns once its
// input ends, which is how the parent ends it.
void announcePortAndWait(int port);

}  // namespace childpeer
