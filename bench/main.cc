/*
 * Runs either a peer role, when started as a child, or the registered benchmarks.
 */
#include <benchmark/benchmark.h>

#include "bench/pair.h"
#include "bench/roles.h"

int main(int argc, char** argv) {
    int status = 0;
    // Comes first: the unrecognized-argument check below would reject a child's --role= argument.
    if (benchroles::run(argc, argv, &status)) return status;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchpair::TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
