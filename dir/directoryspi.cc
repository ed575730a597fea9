// Temporary: the provider base's construction, destruction and slot defaults,
// only what the session code needs until the provider interface lands.

#include "dir/directoryspi.h"

#include <stdlib.h>
#include <string.h>

#include "runtime/utf8.h"

bool _spi_debug = false;
DirectorySPI::DirListenerEntry* DirectorySPI::_dirListeners = nullptr;
CriticalBlock DirectorySPI::_dCb;
DisconnectListener* DirectorySPI::_disconnectListeners = nullptr;

DirectorySPI::DirectorySPI() {
    char* guid = makeGuid();
    size_t n = guid ? strlen(guid) : 0;
    _guid = static_cast<char*>(malloc(n + 2));
    _guid[0] = 'G';
    if (guid) memcpy(_guid + 1, guid, n);
    _guid[n + 1] = 0;
    freeGuid(guid);
}

DirectorySPI::~DirectorySPI() { free(_guid); }

int DirectorySPI::list(const Principal*, DirectoryObject*, ClassEnumeration*) { return 0; }

int DirectorySPI::listen(const Principal* principal, DirectoryObject* object, DirNameEntry* entry,
                         int listenerId) {
    attachListener(principal, nullptr, object, entry, listenerId, false);
    return 0;
}

int DirectorySPI::openForRead(const Principal*, DirectoryObject*, const char*, Input*) {
    return 21;
}

int DirectorySPI::openForWrite(const Principal*, DirectoryObject*, Output*) { return 21; }

bool DirectorySPI::isIdle() { return false; }

void DirectorySPI::attachListener(const Principal*, Connection*, DirectoryObject*, DirNameEntry*,
                                  int, bool) {}

bool DirectorySPI::isNetworkSPI() { return false; }

void DirectorySPI::closeDirectory() {}

char* DirectorySPI::toString() { return strdup("generic SPI"); }
