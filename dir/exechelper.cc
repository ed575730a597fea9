// placeholder: replaced by remote execution
#include "dir/exechelper.h"

#include "dir/directory.h"

FutureResult* Directory::execute(const DirName*, FutureResultListener* listener, const char*,
                                 Any**) {
    auto* fr = new FutureResult(listener);
    fr->setError(21);
    return fr;
}

void Directory::executeComplete(long long, int, Connection*) {}
void Directory::executeComplete(long long, FutureResult* reply, Connection*) {
    if (reply) FutureResult::destroy(reply);
}
void Directory::executeUpdated(long long, ExecuteUpdate*, Connection*) {}
void Directory::spiConnected(const char*) {}
