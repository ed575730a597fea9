#include "dir/netclientspi.h"

DaemonThread* NetClientSPI::_dirThread = nullptr;
