#pragma once

// One remote file read or written over the file-transfer service, always in
// the first opening form (int32 1, the principal's domain and string).
//
// FileCopy fetches a file on a thread of its own (FileCopyThread) and hands
// each data frame to an InputFeeder, in practice an Input stream. The fetch
// thread is the only reader of the connection. cancel() runs on the owner's
// thread and writes the stop value (int32 0) under `block`; the connection's
// writes take its per-session lock for each OpenSSL call, and its reads hold
// that lock only inside SSL_read (never while waiting for the socket), so the
// stop value never enters OpenSSL while the fetch thread is inside it. The
// fetch thread flushes its own opening under `block` too, so the two threads
// never share bytes pending in the write message.
//
// RemoteWriter opens a remote file for writing and sends it piece by piece
// for an Output stream; it has no thread and is used by one thread at a time.
//
// Both check the receiver's certificate against the trust anchors: a peer
// that does not verify is refused as a failed connection (status 11).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>

#include "object/translatable.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

class MessageBase;
class Output;
class Principal;
class StreamConnection;

// Receives a fetched file; called on the fetch thread.
class InputFeeder {
  public:
    // A piece of the file (`count` bytes, 0 allowed) and the file's announced
    // total size. The bytes are only valid during the call.
    virtual void appendData(unsigned char* bytes, long long totalSize, int count) = 0;
    // The fetch failed with a status code of the program's table and a text.
    virtual void handleError(int status, const char* text) = 0;

  protected:
    ~InputFeeder() = default;
};

class FileCopyThread;

class FileCopy : public Translatable {
  public:
    // Longest data frame taken from a sender: a bytes value announcing more
    // ends the fetch as a protocol error instead of an allocation on the
    // peer's word.
    static constexpr size_t kMaxFrameBytes = 16u << 20;

    // Copies the texts and the principal; `certificate` and `key` are not
    // owned and must outlive the fetch; `feeder` is not owned.
    FileCopy(const char* host, const char* port, const char* fileName, const Principal* principal,
             X509* certificate, EVP_PKEY* key, InputFeeder* feeder);
    // Cancels a running fetch, wakes the fetch thread and joins it.
    ~FileCopy() override;

    // Starts the fetch thread; returns 0 once it runs.
    int start();
    // Asks the sender to stop (once) and ends the fetch; any thread.
    void cancel();

    // The fetch, on the fetch thread.
    void runCopy();
    // Its reading loop over the sender's answers in `r`, once the request is
    // out: frames to the feeder until the end, a failure or a cancel.
    void receive(MessageBase* r);

    long long logId;
    InputFeeder* feeder;
    FileCopyThread* thread = nullptr;
    char* fileName;
    char* host;
    char* port;
    bool stopped = false;
    X509* certificate;
    EVP_PKEY* key;
    Principal* principal;
    StreamConnection* connection = nullptr;
    // Guards `stopped` and `connection`.
    CondBlock block;

  private:
    // Ends the fetch with `status` unless it was cancelled meanwhile.
    void failUnlessStopped(int status, const char* text);
};

class FileCopyThread : public DaemonThread {
  public:
    // The FileCopy joins and deletes the thread.
    explicit FileCopyThread(FileCopy* copy) : _copy(copy) { _deleteOnExit = false; }
    void run() override;

  private:
    FileCopy* _copy;
};

class RemoteWriter : public Translatable {
  public:
    // Copies the texts and the principal; `certificate` and `key` are not
    // owned. `mode` is passed to the receiver as the open mode.
    RemoteWriter(const char* host, const char* port, const char* path, const Principal* principal,
                 X509* certificate, EVP_PKEY* key, int mode);
    ~RemoteWriter() override;

    // Connects and opens the file: 0, 11 when the connection fails (or the
    // receiver does not verify), 14 when no status can be read, or the
    // receiver's non-zero status. Failures are reported (below).
    int start();
    // Attaches the output (not owned) and hands it a failure met before.
    void setOutput(Output* output);
    // Sends `count` bytes at `offset` (0 allowed); no answer is read. Returns
    // `count`, or -1 (reported as 14) once the connection is known lost.
    int write(long long offset, unsigned char* bytes, int count);
    // Sends the end marker and reads the receiver's status: it, or -1 when it
    // cannot be read (reported as 14). The connection is gone afterwards.
    int close();
    // The receiver's answer to the open (`closing` false) or to the end
    // marker, from `r`: int32 status and, when it is not 0, its text. A
    // failure is reported; false when no status could be read (reported as
    // 14), else `status` (14 for a text past its bound).
    bool readReply(MessageBase* r, bool closing, int& status);

    char* path;
    char* host;
    char* port;
    X509* certificate;
    EVP_PKEY* key;
    Principal* principal;
    int mode;
    Output* output = nullptr;
    StreamConnection* connection = nullptr;
    int pendingStatus = 0;
    char* pendingText = nullptr;
    long long logId;

  private:
    // Sets the output's status and text, or keeps them until setOutput.
    void report(int status, const char* text);
};

// Connects `connection` for a single-file exchange and checks the receiver:
// 0, or 11 with "Unable to connect: %s" in `text`. Writes the first opening
// form for `principal` (may be null) on success.
int ftConnectSingle(StreamConnection* connection, const Principal* principal, char* text,
                    size_t size);
