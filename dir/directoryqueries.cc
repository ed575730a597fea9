// placeholder: replaced by search and queries
#include "dir/directory.h"

DirectoryEnumeration* Directory::search(const DirName*, const char*, int* status) {
    if (status) *status = 21;
    return nullptr;
}
Attributes* Directory::getAttributes(const DirName*, int* status) {
    if (status) *status = 21;
    return nullptr;
}
Acl* Directory::getAcl(const DirName*, int* status) {
    if (status) *status = 21;
    return nullptr;
}
ClassEnumeration* Directory::list(const DirName*, int* status) {
    if (status) *status = 21;
    return nullptr;
}
int Directory::callMemberFn(Parser*, Any**, Translatable*, const char*, Any**) {
    return 21;
}
