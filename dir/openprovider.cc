// placeholder: replaced by provider opening
#include "dir/directory.h"

int Directory::openProvider(const DirNameEntry*, ResolveContext*, FutureResult**,
                            FutureResultListener*) {
    return 12;
}

int Directory::resetDomain(ResolveContext*, FutureResult**, FutureResultListener*) {
    return 0;
}
