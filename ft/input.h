#pragma once

// The native streams behind remote files.
//
// An Input receives a file from a feeder (a FileCopy) on the feeder's thread,
// spools it into a temporary file (converted to UTF-8 first when another
// character set is named) and serves blocking reads to any number of reader
// threads while the bytes are still arriving; it can also read a local file
// through its descriptor. The spool file is made in TMPDIR (else /tmp) and
// unlinked as soon as it is open, so nothing is left behind whatever happens
// to the process; memory does not grow with the file.
//
// Every data field is guarded by `dataBlock`, which readers hold except
// while they wait on it. The spool is append-only with one writer: the
// feeder writes past localSize before it takes the lock, and a reader claims
// a range below localSize under the lock and copies it without, so neither
// copy blocks the other. `readers` counts the threads inside read() under
// `readerBlock`, so that the destructor can wait until every reader woken by
// the close has left. The waits for the size (40 s) and for more data (20 s)
// run to a deadline through the test time scale (dir/timescale.h).
//
// An Output writes a remote file through a RemoteWriter at a running offset;
// it is used by one thread at a time.

#include <cstddef>

#include "ft/filecopy.h"
#include "runtime/charset.h"
#include "runtime/sem.h"

class MasqInputReader;

class Input final : public InputFeeder, public EncodingOutput {
  public:
    // Fixed waits of read(), before the time scale.
    static constexpr int kSizeWaitMs = 40000;
    static constexpr int kDataWaitMs = 20000;
    static constexpr int kReaderPollMs = 100;

    // An input for a remote file of `size` bytes (-1 when unknown). `finished`
    // (may be null) is called with the input when it is destroyed. With an
    // `encoding` other than "UTF-8" the bytes are converted to UTF-8. A
    // spool file that cannot be made leaves the input closed with status 28.
    Input(long long size, void (*finished)(Input*), const char* encoding);
    // An input over an open local file; the descriptor is taken and closed by
    // the destructor. The encoding is not used.
    Input(int fd, const char* encoding);
    // Cancels and deletes the feeder, wakes and waits out every reader, then
    // closes the spool file. Not while a feeder call runs on this input
    // except from the feeder's own cancellation.
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Attaches the feeder, once, right after construction; takes it.
    void setFileCopy(FileCopy* copy);
    // The same for a relayed reader (dir/remotefile.h); takes it.
    void setMasqInputReader(MasqInputReader* reader);

    // Up to `count` bytes into `buffer`: the number read (at least 1), 0 for
    // a count of 0 or once the input is destroyed, -1 at the end of the file,
    // -2 on an error or a time-out (the text in `errorText`). Blocks while
    // the file is still arriving. Any thread.
    int read(unsigned char* buffer, int count);
    // The bytes in the spool (converted), or a fresh size of a local file.
    long long size();
    // Bytes that a read can take now; never below 0.
    long long available();
    // Moves the read position to `position`, clamped to [0, bytes received
    // so far]; returns the new position.
    long long seek(long long position);
    // Stops the feeder (the bytes already spooled stay readable).
    void close();

    // InputFeeder, on the feeder's thread.
    void appendData(unsigned char* bytes, long long totalSize, int count) override;
    void handleError(int status, const char* text) override;
    // EncodingOutput, inside appendData.
    void fromConverter(const char* text, int count) override;
    void encodingError(const char* text) override;

    // Status code of the last failure (0 when none) and its text, guarded by
    // dataBlock; read them once read() has returned -2.
    int status = 0;
    void (*finished)(Input*) = nullptr;
    FileCopy* fileCopy = nullptr;
    MasqInputReader* masqReader = nullptr;
    long long localSize = 0;
    long long readPosition = 0;
    char spoolName[80] = {};
    int fd = -1;
    CondBlock dataBlock;
    bool closed = false;
    char* errorText = nullptr;
    bool deleted = false;
    CondBlock readerBlock;
    int readers = 0;
    long long logId = 0;
    long long writePosition = 0;  // the feeder's own (see writeSpool)
    long long remoteSize = -1;
    long long received = 0;
    EncodingConverter* converter = nullptr;

  private:
    // Writes the bytes at writePosition (feeder thread only; no lock needed:
    // nothing reads past localSize): 0, or the error number.
    int writeSpool(const unsigned char* bytes, int count);
    // With dataBlock held: counts spooled bytes in, or fails the input.
    void spooled(int count, int err);
    void spool(const unsigned char* bytes, int count);
    void setError(int status, const char* text);
    void leave();
    long long refreshLocalSize();

    bool _local = false;
    // Set while appendData runs the converter, which reports back under the
    // lock appendData holds.
    bool _converting = false;
};

class Output {
  public:
    // Takes the writer; the opener starts it and attaches this output to it
    // (RemoteWriter::setOutput).
    Output(RemoteWriter* writer, int mode);
    // Closes a writer still open.
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Writes at the running offset: the writer's result (the count, or -1).
    int write(unsigned char* bytes, int count);
    long long seek(long long position) {
        offset = position;
        return offset;
    }
    // Closes and deletes the writer: its status (or -1); 0 once closed.
    int close();

    RemoteWriter* writer;
    int mode;
    long long offset = 0;
    // Filled by the writer on a failure.
    char* errorText = nullptr;
    int status = 0;
};
