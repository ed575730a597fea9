// The list of mounted file systems, from the kernel's mount table.

#include "runtime/mounts.h"

#include <errno.h>
#include <mntent.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "runtime/log.h"
#include "runtime/sysutil.h"

namespace {

// How long a network mount may take to report its sizes before it is listed
// without them. A healthy server answers in milliseconds.
constexpr int kNetworkStatTimeoutMs = 2000;

// Mount points whose size query has not returned yet: one query at most per
// mount point, so hung mounts cannot pile up threads. Never destroyed, since
// a thread blocked in a query may come back while the process exits.
struct Pending {
    std::mutex lock;
    std::set<std::string> paths;
};
Pending& pending() {
    static auto* p = new Pending;
    return *p;
}

struct Probe {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    int rc = -1;
    int err = 0;
    struct statvfs st {};
};

bool isNetworkType(const char* type) {
    return strcmp(type, "nfs") == 0 || strcmp(type, "nfs4") == 0;
}

int statMountPoint(const char* path, struct statvfs* st) {
    return statvfs(path, st);
}

long long toKB(unsigned long long count, unsigned long long unit) {
    // count * unit / 1024 without the loss of a unit smaller than 1 KB.
    return static_cast<long long>(static_cast<unsigned __int128>(count) * unit / 1024);
}

char* copyText(const char* s) {
    return strdup(s);
}

}  // namespace

int s_statvfs_bounded(const char* path, struct statvfs* st, int timeoutMs, VelStatFn stat) {
    std::string key(path);
    {
        std::lock_guard<std::mutex> g(pending().lock);
        if (!pending().paths.insert(key).second) {
            errno = EBUSY;
            return -1;
        }
    }
    auto probe = std::make_shared<Probe>();
    try {
        std::thread([probe, key, stat] {
            struct statvfs local {};
            int rc = stat(key.c_str(), &local);
            int err = errno;
            {
                std::lock_guard<std::mutex> g(pending().lock);
                pending().paths.erase(key);
            }
            std::lock_guard<std::mutex> g(probe->lock);
            probe->rc = rc;
            probe->err = err;
            probe->st = local;
            probe->finished = true;
            probe->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> g(pending().lock);
        pending().paths.erase(key);
        errno = EAGAIN;
        return -1;
    }
    std::unique_lock<std::mutex> g(probe->lock);
    if (!probe->done.wait_for(g, std::chrono::milliseconds(timeoutMs),
                              [&] { return probe->finished; })) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (probe->rc != 0) {
        errno = probe->err;
        return -1;
    }
    *st = probe->st;
    return 0;
}

VelFsEntry* s_parse_mounts(FILE* table, VelStatFn stat) {
    return s_parse_mounts(table, stat, s_statvfs_bounded);
}

VelFsEntry* s_parse_mounts(FILE* table, VelStatFn stat, VelBoundedStatFn bounded) {
    // A line holds two paths of up to 4095 characters, each possibly escaped
    // four-fold, and the options, which can run long (overlay layer lists);
    // getmntent_r silently cuts a longer line.
    constexpr size_t kLine = 64 * 1024;
    std::unique_ptr<char[]> line(new char[kLine]);
    VelFsEntry* head = nullptr;
    VelFsEntry** tail = &head;
    struct mntent m;
    while (getmntent_r(table, &m, line.get(), kLine) != nullptr) {
        if (m.mnt_fsname == nullptr || m.mnt_dir == nullptr || m.mnt_type == nullptr) continue;
        if (!*m.mnt_fsname || !*m.mnt_dir || !*m.mnt_type || !s_fsOk(m.mnt_type)) continue;
        auto* e = static_cast<VelFsEntry*>(calloc(1, sizeof(VelFsEntry)));
        if (e == nullptr) break;
        e->source = copyText(m.mnt_fsname);
        e->mountPoint = copyText(m.mnt_dir);
        e->type = copyText(m.mnt_type);
        if (!e->source || !e->mountPoint || !e->type) {
            s_free_fsstat(e);
            break;
        }
        struct statvfs st;
        int rc = isNetworkType(m.mnt_type) ? bounded(m.mnt_dir, &st, kNetworkStatTimeoutMs, stat)
                                           : stat(m.mnt_dir, &st);
        if (rc == 0) {
            e->totalKB = toKB(st.f_blocks, st.f_frsize);
            e->freeKB = toKB(st.f_bfree, st.f_frsize);
            e->availKB = toKB(st.f_bavail, st.f_frsize);
            e->files = static_cast<long long>(st.f_files);
            e->freeFiles = static_cast<long long>(st.f_ffree);
            e->availFiles = e->freeFiles;
        }
        *tail = e;
        tail = &e->next;
    }
    return head;
}

VelFsEntry* s_getfsstat() {
    FILE* table = setmntent("/proc/self/mounts", "re");
    if (table == nullptr) {
        log(errno, "Unexpected 'getfsstat' failure");
        return nullptr;
    }
    VelFsEntry* list = s_parse_mounts(table, statMountPoint);
    endmntent(table);
    return list;
}

void s_free_fsstat(VelFsEntry* list) {
    while (list != nullptr) {
        VelFsEntry* next = list->next;
        free(list->source);
        free(list->mountPoint);
        free(list->reservedText);
        free(list->type);
        free(list);
        list = next;
    }
}
