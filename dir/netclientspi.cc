#include "dir/netclientspi.h"

#include "dir/asset.h"

DaemonThread* NetClientSPI::_dirThread = nullptr;

NetClientSPI::~NetClientSPI() {
    delete asset;
}
