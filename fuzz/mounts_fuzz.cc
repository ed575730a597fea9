// The mount-table parser over arbitrary tables. The network mounts' bounded
// query is answered in place, so no input starts a thread: the text path alone.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "runtime/mounts.h"
#include "runtime/sysutil.h"

namespace {

int fakeStat(const char*, struct statvfs* st) {
    memset(st, 0, sizeof *st);
    st->f_frsize = 4096;
    st->f_blocks = 10;
    return 0;
}

int inlineBounded(const char* path, struct statvfs* st, int, VelStatFn stat) {
    return stat(path, st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string table(reinterpret_cast<const char*>(data), size);
    FILE* f = fmemopen(table.data(), table.size(), "r");
    if (f == nullptr) return 0;
    VelFsEntry* list = s_parse_mounts(f, fakeStat, inlineBounded);
    fclose(f);
    for (VelFsEntry* e = list; e != nullptr; e = e->next) {
        if (!e->source[0] || !e->mountPoint[0] || !s_fsOk(e->type)) abort();
    }
    s_free_fsstat(list);
    return 0;
}
