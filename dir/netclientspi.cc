#include "dir/netclientspi.h"

#include "dir/asset.h"

DaemonThread* NetClientSPI::_dirThread = nullptr;

NetClientSPI::~NetClientSPI() {
    delete asset;
}

int NetClientSPI::_mode = 0;

int NetClientSPI::asyncResolve(DelayedEvent*, const Endpoint*, const Principal*, DirectoryObject*,
                               DirNameEntry*) {
    return 11;
}

int NetClientSPI::asyncExecute(const Principal*, DirectoryObject*, const char*, Any**, long long,
                               Connection**) {
    return 11;
}
