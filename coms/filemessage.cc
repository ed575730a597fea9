#include "coms/filemessage.h"

#include <climits>

#include "runtime/vfs.h"

namespace {

// The lost-or-closed code: what a reader of the file would meet is gone.
constexpr int kNotConnected = -10;

}  // namespace

FileMessage::FileMessage(VfsFile* file, int mode) : RefillMessage(mode), _file(file) {}

FileMessage::~FileMessage() = default;

size_t FileMessage::appendBytes(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    size_t written = 0;
    // The file takes at most INT_MAX bytes per write.
    while (written < n) {
        size_t chunk = n - written < INT_MAX ? n - written : INT_MAX;
        int got = _file->write(p + written, static_cast<int>(chunk));
        if (got > 0) written += static_cast<size_t>(got);
        if (got != static_cast<int>(chunk)) break;
    }
    if (written != n) setError(kNotConnected);
    return written;
}

long FileMessage::readSource(void* destination, size_t n) {
    int len = n < INT_MAX ? static_cast<int>(n) : INT_MAX;
    return _file->read(static_cast<char*>(destination), len);
}
