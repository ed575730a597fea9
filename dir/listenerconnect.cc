// placeholder: replaced by listener connection
#include "dir/directory.h"

int Directory::addListener(const DirName*, DirectoryListener*, int*) {
    return 21;
}
void Directory::retryListeners() {}
