/*
 * Moves the bytes of a remote file through a temporary file to blocking readers, and hands
 * outgoing bytes to a remote writer. Arriving pieces enter at appendData(), pass directly or
 * through the converter into writeSpool(), and become readable once spooled() raises localSize.
 * read() waits on dataBlock until its position lies below that mark, the end is reached, an error
 * is stored or the input closes. received counts bytes as sent and is compared with remoteSize,
 * while localSize counts spool bytes and bounds the read position. Teardown takes the feeder
 * first, then the readers, then the descriptor.
 */
#include "ft/input.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dir/remotefile.h"
#include "dir/timescale.h"
#include "runtime/log.h"
#include "runtime/sysutil.h"
#include "runtime/textutil.h"

namespace {

constexpr int kTrace = 1;
constexpr int kDebug = 2;
constexpr int kError = 5;
// Stored in `status` when the temporary file cannot be made, written or read, when fstat() fails
// on a local file, and when the converter reports an error.
constexpr int kIoError = 28;

// Creates the spool file in TMPDIR (else /tmp) and unlinks it at once: the
// descriptor is all that is needed, and a crash leaves nothing behind. The
// name stays in `name` for the logs. -1 with errno set on failure.
int makeSpoolFile(char* name, size_t size) {
    const char* dir = getenv("TMPDIR");
    // A relative TMPDIR is ignored, since its meaning would change with the current directory of
    // the process.
    if (!dir || dir[0] != '/') dir = "/tmp";
    size_t len = strlen(dir);
    while (len > 1 && dir[len - 1] == '/') len--;
    // Trailing slashes are cut by the length, so "/var/tmp//" gives "/var/tmp/vantrel.XXXXXXXX".
    // The fixed part takes 17 characters: with the 80-byte spoolName a directory of 62 characters
    // still fits (79 and the terminator), one of 63 falls back to /tmp. A shortened name would
    // lose some of the X's that mkostemp() must replace.
    int n = snprintf(name, size, "%.*s/vantrel.XXXXXXXX", static_cast<int>(len), dir);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        // Too long for the name field: the default place still works.
        snprintf(name, size, "/tmp/vantrel.XXXXXXXX");
    }
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        name[0] = 0;
        errno = e;
        return -1;
    }
    unlink(name);
    return fd;
}

// `format` goes to snprintf() as it is and must hold exactly one %s, which receives the system's
// text for `err`. A result longer than `size` is cut, still terminated.
void systemErrorText(char* buffer, size_t size, const char* format, int err) {
    char reason[256];
    s_strerror(err, reason, sizeof reason);
    snprintf(buffer, size, format, reason);
}

}  // namespace

// Any negative size becomes -1, because read() tests for exactly that value while it waits for the
// size to be announced.
Input::Input(long long size, void (*finished_)(Input*), const char* encoding)
    : finished(finished_), remoteSize(size < 0 ? -1 : size) {
    log(_debug_io, kDebug, 0, reinterpret_cast<long long>(this),
        "Input: input created to read remote file, initial size = %lld, encoding = %s", size,
        encoding ? encoding : "null");
    // The comparison is exact, so a name such as "utf-8" also gets a converter. Converted text
    // comes back to this object through fromConverter().
    if (encoding && strcmp(encoding, "UTF-8") != 0) {
        converter = new EncodingConverter(this, encoding);
        log(_debug_io, kDebug, 0, reinterpret_cast<long long>(this),
            "Input: A converter was created to convert encoding %s to UTF-8", encoding);
    }
    fd = makeSpoolFile(spoolName, sizeof spoolName);
    if (fd < 0) {
        // Saved before the formatting and logging calls, which may change errno.
        int err = errno;
        char text[512];
        systemErrorText(text, sizeof text, "Unable to open temporary file: %s", err);
        log(_debug_io, kError, err, reinterpret_cast<long long>(this),
            "Input: Unable to create a temporary file");
        free(errorText);
        errorText = strdup(text);
        status = kIoError;
        closed = true;
    }
}

Input::Input(int fd_, const char* encoding) : fd(fd_), _local(true) {
    log(_debug_io, kDebug, 0, reinterpret_cast<long long>(this),
        "Input: input created to read file descriptor %d, encoding = %s", fd_,
        encoding ? encoding : "null");
    struct stat st;
    // On failure remoteSize keeps its -1, and with errorText and closed set read() skips the wait
    // and returns -2. The descriptor is still owned and is closed by the destructor.
    if (fstat(fd, &st) != 0) {
        char text[512];
        systemErrorText(text, sizeof text, "Unable to stat input file: %s", errno);
        errorText = strdup(text);
        status = kIoError;
        closed = true;
        return;
    }
    // With all three equal the file counts as known and completely received, so read() never waits
    // for a feeder.
    localSize = remoteSize = received = st.st_size;
}

Input::~Input() {
    long long id = reinterpret_cast<long long>(this);
    log(_debug_io, kDebug, 0, id, "Input: destroyed");
    if (deleted) _vantrel_assert("!deleted", __FILE__, __LINE__);
    deleted = true;
    // Called first, while the feeder, the descriptor and the error text are all still in place for
    // the callback to look at.
    if (finished) finished(this);
    if (fileCopy) {
        log(_debug_io, kDebug, 0, id, "Input: will cancel file copy");
        fileCopy->cancel();
        delete fileCopy;
        fileCopy = nullptr;
    }
    if (masqReader) {
        log(_debug_io, kDebug, 0, id, "Input: will cancel masq reader");
        masqReader->cancel();
        delete masqReader;
        masqReader = nullptr;
    }
    // `closed` changes under the lock that readers hold between testing it and starting to wait,
    // so none can test the old value and then sleep through the broadcast.
    dataBlock.lock();
    closed = true;
    dataBlock.broadcast();
    dataBlock.unlock();
    readerBlock.lock();
    while (readers > 0) {
        log(_debug_io, kDebug, 0, id, "Input: reader count is still non-zero. Must wait");
        readerBlock.wait(static_cast<int>(dirScaledMs(kReaderPollMs)));
        // A reader between its count and its first look at `closed` missed
        // the broadcast above.
        readerBlock.unlock();
        dataBlock.lock();
        dataBlock.broadcast();
        dataBlock.unlock();
        readerBlock.lock();
    }
    // Readers copy with pread() outside dataBlock, so the descriptor may go only when their count
    // is 0. Closed earlier, its number could be reused and a reader would copy from another file.
    readerBlock.unlock();
    // The spool file was unlinked when it was opened: closing it frees it.
    if (fd >= 0) ::close(fd);
    fd = -1;
    free(errorText);
    errorText = nullptr;
    delete converter;
    converter = nullptr;
}

// Takes no lock, so it must run before other threads use the input.
void Input::setFileCopy(FileCopy* copy) {
    log(_debug_io, kDebug, 0, reinterpret_cast<long long>(this),
        "Input: caller set file copy reader");
    fileCopy = copy;
    logId = copy ? copy->logId : 0;
}

void Input::setMasqInputReader(MasqInputReader* reader) {
    log(_debug_io, kDebug, 0, reinterpret_cast<long long>(this), "Input: caller set masq reader");
    masqReader = reader;
    logId = 1;
}

// The caller holds dataBlock. A later error replaces an earlier one, and a null text is stored as
// an empty copy because read() recognises a failure by a non-null errorText. The broadcast wakes
// readers that would otherwise sleep until their deadline.
void Input::setError(int code, const char* text) {
    status = code;
    free(errorText);
    errorText = strdup(text ? text : "");
    dataBlock.broadcast();
}

// pwrite() may take less than it is offered, so the loop goes on with the rest: if 1000 of 4096
// bytes are taken, writePosition moves by 1000 and 3096 remain. The error is returned as a value
// because the direct path takes the lock before looking at it, and errno might not survive that.
int Input::writeSpool(const unsigned char* bytes, int count) {
    if (_debug_io <= kTrace) {
        log(_debug_io, kTrace, 0, reinterpret_cast<long long>(this),
            "Input: appendData() data appeneded to tmp file is:");
        logHex(bytes, count);
    }
    const unsigned char* p = bytes;
    size_t left = count > 0 ? static_cast<size_t>(count) : 0;
    while (left) {
        ssize_t w = pwrite(fd, p, left, writePosition);
        if (w < 0 && errno == EINTR) continue;
        // A write that takes nothing is treated as a full disk; otherwise the loop could spin
        // forever.
        if (w <= 0) return w < 0 ? errno : ENOSPC;
        p += w;
        left -= static_cast<size_t>(w);
        writePosition += w;
    }
    return 0;
}

void Input::spooled(int count, int err) {
    if (err != 0) {
        // A full disk would otherwise lose the bytes without a word.
        char text[512];
        systemErrorText(text, sizeof text, "Unable to write temporary file: %s", err);
        setError(kIoError, text);
        return;
    }
    // Raising localSize is what publishes the bytes. After a failed write it stays put, so a
    // partly written piece never becomes readable.
    if (count > 0) localSize = (localSize < 0 ? 0 : localSize) + count;
}

void Input::spool(const unsigned char* bytes, int count) {
    spooled(count, writeSpool(bytes, count));
}

void Input::appendData(unsigned char* bytes, long long totalSize, int count) {
    long long id = reinterpret_cast<long long>(this);
    log(_debug_io, kDebug, 0, id, "Input: appendData() appending %d chars, new length = %lld",
        count, totalSize);
    // Bytes that need no conversion go to the spool before the lock is
    // taken: only this thread writes there, always past localSize, where no
    // reader looks, so readers go on meanwhile.
    const bool direct = !converter && totalSize >= 1;
    const int spoolError = direct ? writeSpool(bytes, count) : 0;
    dataBlock.lock();
    // Pieces that arrive after closing are dropped. If the spool file could not be made, `closed`
    // is set from the start, so the failed write on descriptor -1 is ignored here and the original
    // error text survives.
    if (!closed) {
        if (totalSize < 1) {
            // A total of 0 does not overwrite a size already announced. With the size still
            // unknown it becomes 0, equal to `received` when nothing has come, so readers see an
            // empty file instead of waiting.
            if (remoteSize < 0 || totalSize != 0) remoteSize = totalSize;
            if (localSize < 0) localSize = 0;
            log(_debug_io, kDebug, 0, id, "Input: appendData() chars = 0 implies EOF from sender");
            if (converter) {
                _converting = true;
                // The flush may hand over held text through fromConverter(), which spools it and
                // raises localSize under the lock held here.
                converter->flush();
                _converting = false;
            }
        } else {
            // Counts the bytes as sent, before conversion, since the announced total is in the
            // same unit.
            if (count > 0) received += count;
            remoteSize = totalSize;
            if (localSize < 0) localSize = 0;
            if (direct) {
                spooled(count, spoolError);
            } else {
                log(_debug_io, kDebug, 0, id,
                    "Input: appendData() calling converter to convert in input");
                if (_debug_io <= kTrace) {
                    log(_debug_io, kTrace, 0, id, "Input: appendData() input to converter is:");
                    logHex(bytes, count);
                }
                _converting = true;
                if (count > 0) converter->append(reinterpret_cast<const char*>(bytes), count);
                // The whole file is in: a character still held in the converter
                // is the file's last and must reach the spool before readers
                // see the end.
                if (received == remoteSize) converter->flush();
                _converting = false;
            }
            log(_debug_io, kDebug, 0, id,
                "Input: appendData() totalXfered = %lld, remoteSize = %lld, localSize = %lld",
                received, remoteSize, localSize);
        }
        // Needed even when no byte was added: a reader may be waiting only for remoteSize or for
        // the end.
        dataBlock.broadcast();
    }
    dataBlock.unlock();
}

void Input::handleError(int code, const char* text) {
    dataBlock.lock();
    setError(code, text);
    dataBlock.unlock();
}

void Input::fromConverter(const char* text, int count) {
    log(_debug_io, kTrace, 0, reinterpret_cast<long long>(this),
        "Input: fromConverter() appended %d bytes", count);
    spool(reinterpret_cast<const unsigned char*>(text), count);
}

void Input::encodingError(const char* text) {
    log(_debug_io, kError, 0, reinterpret_cast<long long>(this),
        "Input: converter failed with message: %s", text ? text : "");
    // During appendData the lock is held already.
    if (_converting)
        setError(kIoError, text);
    else
        handleError(kIoError, text);
}

// Lets a local file that has grown be read further. If fstat() fails the last known size stays in
// use.
long long Input::refreshLocalSize() {
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) localSize = received = st.st_size;
    return localSize;
}

// Every return from read() after the count was raised passes through here, with dataBlock held on
// entry. Once the count drops the destructor may finish, so read() uses only its own locals
// afterwards. dataBlock is released before readerBlock is taken; the destructor likewise never
// holds both, which rules out a deadlock between them.
void Input::leave() {
    dataBlock.unlock();
    readerBlock.lock();
    if (--readers == 0) readerBlock.broadcast();
    readerBlock.unlock();
}

int Input::read(unsigned char* buffer, int count) {
    long long id = reinterpret_cast<long long>(this);
    log(_debug_io, kDebug, 0, id, "Input: read() caller asked for %d bytes", count);
    readerBlock.lock();
    // Counted before dataBlock is requested, so the destructor also waits for a reader that is
    // still queuing for that lock.
    readers++;
    readerBlock.unlock();
    dataBlock.lock();

    // The size, within 40 s from here; a wake-up without it waits on to the
    // same deadline.
    const struct timespec sizeDeadline =
        CondBlock::deadlineIn(static_cast<int>(dirScaledMs(kSizeWaitMs)));
    while (!errorText && !closed && remoteSize == -1) {
        log(_debug_io, kDebug, 0, id, "Input: read() waiting for intial file size");
        // The conditions are tested again after a time-out, so a size that arrives right at the
        // deadline still counts.
        if (!dataBlock.waitUntil(sizeDeadline) && !errorText && !closed && remoteSize == -1) {
            log(_debug_io, kDebug, 0, id, "Input: read() timeout waiting for bytes");
            if (!errorText) errorText = strdup("Unable to read. Network timeout (1)");
            leave();
            log(_debug_io, kDebug, 0, id, "Input: read() timeout will return -2");
            return -2;
        }
    }
    // Reached only when an error or the closing ended the wait without a size.
    if (remoteSize == -1) {
        leave();
        return -2;
    }
    log(_debug_io, kDebug, 0, id, "Input: read() curReadLoc = %lld, remoteSize = %lld, localSize = %lld",
        readPosition, remoteSize, localSize);
    if (_local && readPosition >= localSize) {
        log(_debug_io, kDebug, 0, id, "Input: read() updating size");
        refreshLocalSize();
    }
    // A stored error takes precedence over bytes still unread in the spool.
    if (errorText) {
        log(_debug_io, kDebug, 0, id, "Input: read() error description set in read loop: %s",
            errorText);
        leave();
        log(_debug_io, kDebug, 0, id, "Input: read() error will return -2");
        return -2;
    }
    log(_debug_io, kDebug, 0, id, "Input: read() entering read loop. _closed = %d, len = %d",
        closed ? 1 : 0, count);
    int got = 0;
    bool waiting = false;
    struct timespec dataDeadline {};
    while (count > 0 && !closed) {
        log(_debug_io, kDebug, 0, id,
            "Input: read() top of read loop. curReadLoc = %lld, localSize = %lld, totalXferred = "
            "%lld, remoteSize = %lld",
            readPosition, localSize, received, remoteSize);
        // The position is compared in spool bytes, completeness in sent bytes. A 100-byte
        // ISO-8859-1 file with 10 accented letters fills 110 bytes of UTF-8: the end is at
        // position 110, with received and remoteSize both 100.
        if (readPosition >= localSize && (_local || received == remoteSize)) {
            log(_debug_io, kDebug, 0, id, "Input: read() at EOF");
            leave();
            if (got > 0) {
                log(_debug_io, kDebug, 0, id,
                    "Input: reached EOF before buffer was full, returing what we have");
                return got;
            }
            log(_debug_io, kDebug, 0, id, "Input: read() Will return -1");
            return -1;
        }
        long long left = localSize - readPosition;
        if (left <= 0) {
            // Nothing here yet and more is announced (or the sender sent more
            // than it announced, which its end reports): wait for it. The 20 s
            // run from the first wait for these bytes, across wake-ups.
            if (!waiting) {
                dataDeadline = CondBlock::deadlineIn(static_cast<int>(dirScaledMs(kDataWaitMs)));
                waiting = true;
            }
            log(_debug_io, kDebug, 0, id, "Input: read() will wait for more data to be received");
            bool woken = dataBlock.waitUntil(dataDeadline);
            if (errorText) {
                log(_debug_io, kDebug, 0, id, "Input: read() error occurred during wait = %s",
                    errorText);
                leave();
                log(_debug_io, kDebug, 0, id, "Input: read() will return -2");
                return -2;
            }
            // A time-out counts only if there is still nothing to read and the file is still
            // incomplete; data that came in at the last moment is served by the next pass.
            if (!woken && !closed && localSize - readPosition <= 0 && received != remoteSize) {
                errorText = strdup("Unable to read. Network timeout (2)");
                leave();
                log(_debug_io, kDebug, 0, id, "Input: read() read timeout, will return -2");
                return -2;
            }
            continue;
        }
        // Bytes were found, so a later wait in this call starts with a fresh deadline.
        waiting = false;
        int n = left < count ? static_cast<int>(left) : count;
        log(_debug_io, kDebug, 0, id,
            "Input: read() adjusted len = %d, thisLen = %d, curReadLoc = %lld, localSize = %lld",
            count, n, readPosition, localSize);
        // The bytes below localSize never change, so the range is claimed
        // under the lock and copied without it: the feeder goes on spooling
        // meanwhile. The descriptor stays open while a reader is counted.
        const long long at = readPosition;
        // Advancing before the copy gives concurrent readers separate ranges: with 300 bytes ready
        // and two requests for 100 from position 0, one gets 0 to 99 and the other 100 to 199.
        readPosition += n;
        dataBlock.unlock();
        int err = 0;
        for (int done = 0; done < n;) {
            // pread() names its own offset, so readers and the feeder can share the descriptor
            // without disturbing a common file position. It may return fewer bytes than asked,
            // hence the loop.
            ssize_t k = pread(fd, buffer + got + done, static_cast<size_t>(n - done), at + done);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) {
                // An end of file below localSize means bytes already counted are gone, for
                // instance from a local file that was cut short, and is reported as an I/O error.
                err = k < 0 ? errno : EIO;
                break;
            }
            done += static_cast<int>(k);
        }
        dataBlock.lock();
        if (err != 0) {
            char text[512];
            systemErrorText(text, sizeof text, "Unable to read temporary file: %s", err);
            setError(kIoError, text);
            leave();
            return -2;
        }
        got += n;
        count -= n;
        // Returns a short count instead of blocking for the rest: with 100 bytes ready and 4096
        // asked for, the caller gets 100 now and waits only on its next call.
        if (got > 0 && readPosition >= localSize && received != remoteSize && !_local) {
            log(_debug_io, kDebug, 0, id, "Input: read() all available bytes have been read");
            leave();
            log(_debug_io, kDebug, 0, id, "Input: read() will return %d bytes", got);
            return got;
        }
    }
    // Reached with the buffer full, a count of 0, or the input closed; in the last case bytes
    // already copied are still reported.
    leave();
    log(_debug_io, kDebug, 0, id, "Input: read() out of loop will return %d bytes", got);
    return got;
}

long long Input::size() {
    dataBlock.lock();
    long long s = _local ? refreshLocalSize() : localSize;
    dataBlock.unlock();
    return s < 0 ? 0 : s;
}

long long Input::available() {
    dataBlock.lock();
    long long a = localSize - readPosition;
    dataBlock.unlock();
    // The difference can be negative when a local file has shrunk below the read position.
    return a < 0 ? 0 : a;
}

long long Input::seek(long long position) {
    dataBlock.lock();
    long long limit = localSize < 0 ? 0 : localSize;
    // With 500 bytes in the spool, 800 becomes 500 and -3 becomes 0. For a local file the limit is
    // the size last measured, which this call does not refresh.
    readPosition = position < 0 ? 0 : position > limit ? limit : position;
    long long p = readPosition;
    dataBlock.unlock();
    return p;
}

// Leaves `closed` unset and both pointers in place, so the destructor calls cancel() again on the
// same object.
void Input::close() {
    if (fileCopy) fileCopy->cancel();
    if (masqReader) masqReader->cancel();
}

// ---- Output ----

Output::Output(RemoteWriter* writer_, int mode_) : writer(writer_), mode(mode_) {}

Output::~Output() {
    if (writer) {
        // The result is dropped here; a caller that needs the final status must call close()
        // first.
        writer->close();
        delete writer;
        writer = nullptr;
    }
    free(errorText);
}

int Output::write(unsigned char* bytes, int count) {
    if (!writer) return -1;
    int r = writer->write(offset, bytes, count);
    // Moves only by what the writer accepted: at offset 100, a write of 50 bytes that returns 30
    // leaves 130. A result of 0 or -1 leaves the offset alone.
    if (r >= 1) offset += r;
    return r;
}

int Output::close() {
    if (!writer) return 0;
    int r = writer->close();
    // The writer goes even when its close reports a failure, so closing cannot be retried.
    // Clearing the pointer makes later writes return -1 and keeps the destructor from deleting it
    // twice.
    delete writer;
    writer = nullptr;
    return r;
}
