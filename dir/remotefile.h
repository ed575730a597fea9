#pragma once

// The relayed route of remote file reading: an agent that the file-transfer
// connection cannot reach (relayed through a parent, or calling home) is read
// by a MasqInputReader thread that asks the agent for the file piece by piece
// with executes of "readBytes" (path, offset) and feeds each FileIo answer to
// an Input.
//
// The reader holds one lock count on the relay provider from the opening on
// and gives it up when its loop ends. cancel() is prompt: it wakes the wait
// for the current execute and the back-off at the end of the data (both are
// condition waits), then joins the thread. The Input owns the reader: its
// close() cancels it and its destructor cancels and deletes it.

#include <atomic>
#include <string>

#include "runtime/sem.h"
#include "runtime/thr.h"

class Directory;
class FutureResult;
class Input;
class NetClientSPI;
class Principal;
class Translatable;

class MasqInputReader : public DaemonThread {
  public:
    // The longest file-system path the reader asks for; a longer one is
    // refused, never cut.
    static constexpr size_t kMaxPath = 8192;
    // No bytes at the end of the data: two pauses of this length (scaled)
    // before the same offset is asked again.
    static constexpr int kPauseMs = 1000;

    // The file-system path of a remote path (object name, ":", directory
    // name): the string "name" values of the name's components after the
    // first, joined by "/". 0, or 24 for a value that is empty, ".", ".." or
    // holds "/" or a zero byte, or a path longer than kMaxPath; 24 too for a
    // rest that does not parse.
    static int buildPath(const char* remotePath, std::string& out);

    // Copies the principal, the asset id and the path of `remotePath` (empty
    // when buildPath refuses it). `input` is not owned. `relay`, when not
    // null, is a provider whose lock count the opener raised for the reader:
    // it is lowered when the reader's loop ends (or at destruction when the
    // thread never ran).
    MasqInputReader(Directory* session, const Principal* principal, Input* input,
                    NetClientSPI* relay, const char* remotePath, const char* assetId);
    // Only after cancel() (asserted).
    ~MasqInputReader() override;

    void run() override;
    // Ends the loop and joins the thread; any thread but the reader's, more
    // than once allowed.
    void cancel();

    // What the loop does after an answer.
    enum class Step { kAgain, kPause, kStop };
    // One completed "readBytes" answer (an error status, or `result`, not
    // owned, which should be a FileIo): its bytes or its failure go to
    // `input`. `offset` is the next offset to ask for and `previous` the one
    // asked before; kPause when no bytes came at the end of the data, kStop
    // when the input has been given a failure.
    static Step takeAnswer(Input* input, bool isError, int code, Translatable* result,
                           long long& offset, long long& previous);

    Input* input;
    std::string path;
    // Written under `lock`; read without it by the waits, which are woken
    // through the block they wait on.
    std::atomic<bool> _canceled{false};
    CondBlock lock;
    Directory* session;
    char* assetId;
    Principal* principal;

  private:
    // Waits until `fr` completes or the reader is cancelled: true when it
    // completed.
    bool waitResult(FutureResult* fr);
    // Waits `ms` (scaled) unless cancelled.
    void pause(int ms);
    void releaseRelay();

    NetClientSPI* _relay;
    FutureResult* _current = nullptr;  // under `lock`
    bool _started = false;
};
