#include "ft/ftsession.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "coms/streammessage.h"
#include "dir/timescale.h"
#include "ft/ftprotocol.h"
#include "object/textcopy.h"
#include "runtime/log.h"
#include "runtime/sysutil.h"
#include "runtime/vfs.h"

int ftScaledMs(int ms) { return static_cast<int>(dirScaledMs(ms)); }

namespace {

// The transcript lists what was sent where: never written through a link
// planted at its path, and not readable by everyone.
FILE* openTranscript(const char* path) {
    if (path == nullptr) return nullptr;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        log(_debug_ft, 4, errno, 0, "FT: cannot open transcript %s", path);
        return nullptr;
    }
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        log(_debug_ft, 4, errno, 0, "FT: cannot open transcript %s", path);
        ::close(fd);
    }
    return f;
}

void copyCut(char* field, size_t size, const char* text) {
    snprintf(field, size, "%s", text != nullptr ? text : "");
}

}  // namespace

FtSession::FtSession(Ft* job, const char* transcriptPath)
    : ft(job), transcript(openTranscript(transcriptPath)), startTime(time(nullptr)) {}

FtSession::~FtSession() {
    if (transcript != nullptr) fclose(transcript);
    for (_IndexEntry* e = index; e != nullptr;) {
        _IndexEntry* next = e->next;
        free(e->name);
        free(e->digest);
        free(e->target);
        delete e;
        e = next;
    }
    index = indexLast = nullptr;
    free(md5ReplyText);
    free(errorSource);
    free(errorDestination);
}

void FtSession::fail(const char* format, ...) {
    replyBlock.lock();
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    failed.store(true, std::memory_order_release);
    replyBlock.broadcast();
    replyBlock.unlock();
}

void FtSession::failFromPeer(const char* text, const char* detailText, const char* source,
                             const char* destination) {
    replyBlock.lock();
    if (!failed.load(std::memory_order_acquire)) {
        copyCut(message, sizeof message, text);
        copyCut(detail, sizeof detail, detailText);
        free(errorSource);
        free(errorDestination);
        errorSource = copyText(source);
        errorDestination = copyText(destination);
        failed.store(true, std::memory_order_release);
    }
    replyBlock.broadcast();
    replyBlock.unlock();
}

void FtSession::setErrorFromFs(Vfs* fs) {
    int err = fs->getLastError();
    char text[132];
    s_strerror(err, text, sizeof text);
    replyBlock.lock();
    snprintf(detail, sizeof detail, "(%d) %s", err, text);
    replyBlock.unlock();
}

void FtSession::reportError(const FtTransaction* transaction) {
    if (listener == nullptr) return;
    char m[kMessageSize];
    char d[kDetailSize];
    replyBlock.lock();
    memcpy(m, message, sizeof m);
    memcpy(d, detail, sizeof d);
    replyBlock.unlock();
    listener->error(transaction != nullptr ? transaction->source : nullptr,
                    transaction != nullptr ? transaction->destination : nullptr, m, d);
}

void FtSession::writeCode(int code) {
    if (protocol == 2)
        out->writeCmd(code);
    else
        out->writeInt32(code);
}

void FtSession::unblockReply() {
    md5ReplyStatus = -1;
    md5ReplyReady = false;
    free(md5ReplyText);
    md5ReplyText = nullptr;
    md5Block.unlock();
}

void FtSession::transcriptf(const char* format, ...) {
    if (transcript == nullptr) return;
    va_list args;
    va_start(args, format);
    // One call per line: the stream's own lock keeps the two threads' lines whole.
    vfprintf(transcript, format, args);
    va_end(args);
}

void FtSession::flushTranscript() {
    if (transcript != nullptr) fflush(transcript);
}
