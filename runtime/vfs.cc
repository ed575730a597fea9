#include "runtime/vfs.h"

#include "runtime/sem.h"
#include "runtime/stringbuilder.h"
#include "runtime/unixvfs.h"

int (*VfsHooks::getUserName)(int, char*, size_t) = nullptr;
int (*VfsHooks::getGroupName)(int, char*, size_t) = nullptr;
Acl* (*VfsHooks::createUNIXAcl)(const char*, const char*, int) = nullptr;

namespace {

// Guards the counts' last step and the creation of the process's file system.
constinit NoDestroy<CriticalBlock> vfsLock;
UnixVfs* _fs = nullptr;

}  // namespace

Vfs::~Vfs() = default;

void Vfs::dispose(Vfs* fs) {
    if (fs == nullptr) return;
    bool last;
    {
        CriticalBlockGuard guard(vfsLock.value);
        last = fs->_refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
        // Never left pointing at a deleted object, even after one dispose too
        // many.
        if (last && fs == _fs) _fs = nullptr;
    }
    if (last) delete fs;
}

void Vfs::dispose(VfsFile* file) {
    delete file;
}

Vfs* getNativeFileSystem() {
    CriticalBlockGuard guard(vfsLock.value);
    if (_fs == nullptr) {
        _fs = new UnixVfs();
        _fs->addLock();  // the process's own: later callers always find it alive
    }
    _fs->addLock();
    return _fs;
}

VfsFile::~VfsFile() = default;
VfsDirectory::~VfsDirectory() = default;

MemoryFile::~MemoryFile() {
    delete _builder;
}

int MemoryFile::write(const void* buf, int len) {
    if (len < -1) return -1;
    if (_builder == nullptr) _builder = new StringBuilder();
    size_t n = len == -1 ? static_cast<size_t>(-1) : static_cast<size_t>(len);
    if (!_builder->append(static_cast<const char*>(buf), n)) return -1;
    return len;
}

int MemoryFile::read(char*, int) {
    return -1;
}

int MemoryFile::close() {
    return 0;
}

int MemoryFile::md5sum(int, char*) {
    return 0;
}

int MemoryFile::seek(long long) {
    return 0;
}

int MemoryFile::getFd() const {
    return 0;
}
