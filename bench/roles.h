// Child roles of the benchmark binary: a benchmark that needs a server in a
// process of its own runs a copy of this binary (/proc/self/exe) with
// "--role=<name>" first, so the child starts clean (no inherited threads) and
// its memory is its own.
#pragma once

namespace benchroles {

// When argv[1] names a role, runs it and returns true with the exit status in
// `*status`; false otherwise (a normal benchmark run).
bool run(int argc, char** argv, int* status);

// --role=execpeer <ca cert> <ca key>: the test peer answering executes
// (execsoak_bench.cc).
int execPeerRole(int argc, char** argv);

}  // namespace benchroles
