// Temporary: what name resolution links against until remote execution is
// merged; deleted by that merge.
#include "dir/exechelper.h"

void ExecHelper::notifyAsyncResolveComplete(long long) {}
void ExecHelper::onComplete(FutureResult*) {}
