#pragma once

// A FutureResult is the pending or finished outcome of one asynchronous
// operation, above all a remote execute. Its 64-bit id is the request id on the
// wire: a reply that arrives on another thread finds its result with
// lockById(id). Callers wait on its wait block, poll it, or are told through
// its FutureResultListener.
//
// Completion. A result completes once: the first outcome (makeComplete, a
// complete assignFrom, an error) wins, later ones change nothing, and the
// listener's onComplete is called once. The wait block's mutex guards the
// outcome (result, error, texts, user objects, exception data), complete,
// is-error, the deadline, the lock count and destroy pending; waiters hold it,
// test `_complete` and sleep on its condition. Every completion, progress
// update and complete assignment broadcasts it.
//
// Listeners are never called with FutureResult::_lock held. A completion made
// between lockById and release (the way the exec-dir thread completes results)
// is told to the listener by release(), after the lock is left; elsewhere the
// completer tells it at once. Either way no lock of the result is held during
// the call and the result holds a reference lock until the call returns, so a
// listener may look results up, make new ones or destroy this one.
//
// Release and the listener. A listener call is taken on in the same hold of
// the wait block that shows the change (complete set, progress taken), and
// none is taken on once destroy() has been called: progress, a reply, an
// error, a time-out or a lost connection arriving later still lands in the
// result, but nobody is told. destroy() returns only once every call taken on
// before it, on other threads, has ended, so the owner may free the listener
// then. A listener may destroy its own result from inside its call: that
// does not wait for itself, and the calls of that result its thread still
// owes are dropped. Since destroy() waits for calls on other threads, a
// listener must not wait for a thread that is destroying a result.
//
// Lifetime. The owner frees a result with destroy(); it is deleted once no
// reference lock is held, on its owner thread (deleteLater), else on the
// exec-dir thread; when no exec-dir thread serves, it is deleted at once by
// the call that released it. A deletion queued while a lock was taken again
// (through lockById) is skipped, and the last removeLock queues it anew.
//
// The list. Every live result is in FutureResult::_list, newest first, and in
// an index by id beside it, both under FutureResult::_lock, which also guards
// the id counter. Lock order: FutureResult::_lock, then a result's wait block.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "object/translatable.h"
#include "runtime/sem.h"

class Any;
class Connection;
class DaemonThread;
class ExecuteUpdate;
class FutureResult;
class MessageBase;

class FutureResultListener {
  public:
    // The result is complete, successfully or with an error. Called once per
    // result, with no lock of the result held. Not called for a completion
    // that comes after the owner's FutureResult::destroy; one that came
    // before ends before destroy returns. The same holds for onUpdate.
    virtual void onComplete(FutureResult* result) = 0;
    // Progress arrived for a running operation; `update` stays the result's
    // and is deleted after the call.
    virtual void onUpdate(FutureResult* result, ExecuteUpdate* update) = 0;
    // True when both calls only hand the result on (post it, count it) and
    // never wait: they may then run on the thread a reply arrives on (the
    // connection thread) instead of the exec-dir thread.
    virtual bool handsOn() const { return false; }

  protected:
    ~FutureResultListener() = default;
};

class FutureResult : public Translatable {
  public:
    static constexpr int kObjectId = 1016;
    static constexpr int kDefaultTimeout = 30;
    // Field numbers of the user objects end at 255.
    static constexpr int kMaxUserObjects = 235;

    // A new, incomplete result with the next id, linked at the head of the
    // list. `listener` may be null; it is not owned. Not between lockById and
    // release (it takes FutureResult::_lock).
    explicit FutureResult(FutureResultListener* listener);
    FutureResult(const FutureResult&) = delete;
    FutureResult& operator=(const FutureResult&) = delete;
    // Frees what it owns and unlinks itself. Only the deferred deletion and a
    // failed decoding delete a result; never under FutureResult::_lock.
    ~FutureResult() override;

    int getObjectID() const override { return kObjectId; }

    // The owner's release: sets destroy pending; when no reference lock is
    // held, the deletion is queued. The owner must not use `fr` afterwards,
    // and may free its listener once this returns: the listener is not
    // called again (a call already taken on elsewhere is waited for). Not
    // between lockById and release.
    static void destroy(FutureResult* fr);
    // Reference locks keep a destroyed result alive.
    void addLock();
    // The last one of a destroyed result queues its deletion.
    void removeLock();

    // Completes the result as it stands (the completer filled in its outcome
    // first). False, with nothing told, when it was already complete.
    bool makeComplete();
    // Takes over `source`'s outcome: the result, error code and flags, error
    // text, user message key and user objects are moved (the source's become
    // null), the exception data copied. When this result is already complete
    // nothing is taken. It completes when the source is complete; from an
    // incomplete source it only takes the data and tells nobody.
    void assignFrom(FutureResult* source);
    // Progress: deadline = now + timeout, the listener's onUpdate, waiters
    // woken; takes and deletes `update`. Ignored once the result is complete.
    void update(ExecuteUpdate* update);
    // Completes the result with error `code`. False, changing nothing, when
    // it was already complete (the first error, or outcome, is kept).
    bool setError(int code);
    // The caller changed the timeout: the running execute of this id gets the
    // deadline now + `seconds` on the exec-dir thread. The caller stores the
    // new timeout and deadline in the result first. Any thread.
    void notifyTimeout(int seconds);

    // The result of `id`, returned with FutureResult::_lock held (end with
    // release()); null, with the lock free, when there is none.
    static FutureResult* lockById(long long id);
    // Ends a successful lockById: leaves the lock, then tells the listeners
    // of what completed or progressed in between.
    static void release();

    // Deletes a destroyed result unless a reference lock was taken again
    // after its deletion was queued.
    static void frDeleteFn(void* fr);
    // Answers arriving on `conn` no longer complete any result where they
    // arrive (see _answerOn): the connection is lost or its peer restarts.
    // The end is pending until the exec-dir thread has taken it
    // (answersEndTaken); meanwhile no result is given an _answerOn, since a
    // request sent in between must meet that end on the thread first.
    static void endAnswersOn(const Connection* conn);
    // Once per endAnswersOn, when the operation that carries its end to the
    // exec-dir thread has run or was refused.
    static void answersEndTaken();
    // Sets or clears _answerOn and counts it in _answersOpen; with _lock held
    // (and the wait block too, except in unlink).
    void setAnswerOn(const Connection* conn);

    // Outcome and state; see the header's model for what guards each.
    Any* _result = nullptr;          // owned, null when none
    char* _errorText = nullptr;      // owned, or null
    void* _javaObject = nullptr;     // the Java bridge's alone
    int _errorCode = 0;              // a status code, 0 when none
    int _timeout = kDefaultTimeout;  // seconds
    long long _deadline = 0;         // seconds since 1970
    bool _isError = false;
    bool _complete = false;
    FutureResultListener* _listener;  // not owned, may be null
    long long _id = 0;                // unique in the process, from 1
    CondBlock _waitBlock;
    char* _exceptionData = nullptr;        // owned: a peer's serialized throwable
    size_t _exceptionLength = 0;           // 0 whenever _exceptionData is null
    char* _userMessageKey = nullptr;       // owned, or null
    Any** _userObjects = nullptr;          // owned, null-terminated, or null
    DaemonThread* _ownerThread = nullptr;  // null: the exec-dir thread
    // The connection the execute's request went out on, set once it has: a
    // reply from it may complete the result on the thread it arrived on (when
    // it has no listener, or one that only hands it on). Read and set under
    // _lock and the wait block; unlink clears it under _lock alone, which
    // every reader holds.
    const Connection* _answerOn = nullptr;
    int _lockCount = 0;
    bool _destroyPending = false;
    // Listener calls taken on and not yet ended, and destroy() calls waiting
    // for them; under the wait block.
    int _telling = 0;
    int _releaseWaiters = 0;

    // Newest first; the nodes are the results' own.
    struct Node {
        FutureResult* fr;
        Node* prev;
        Node* next;
    };
    static Node* _list;
    static constinit inline NoDestroy<CriticalBlock> _lock;
    static long long _nextId;
    static std::atomic<int> _futureResults;
    // Ends of answers not yet taken by the exec-dir thread; raised under _lock.
    static std::atomic<int> _answerEndsPending;
    // Linked results whose _answerOn is set; changed under _lock. At 0 no
    // answer can complete a result where it arrives, so the thread it arrives
    // on need not take _lock to look.
    static std::atomic<int> _answersOpen;

  private:
    // With the wait block held and the result not yet complete: marks it
    // complete and wakes the waiters; true when there is a listener to tell,
    // with a reference lock taken for that call.
    bool markCompleteLocked();
    // Calls the listener for a completion, or for `update` when not null (now,
    // or at release()), then drops the reference lock its caller took under
    // the wait block; deletes `update` afterwards.
    void tell(ExecuteUpdate* update);
    // The call itself, outside every lock; ends what _telling counted for
    // it and drops the reference lock. Skipped when its own thread released
    // the result meanwhile.
    void callListener(ExecuteUpdate* update);
    // Queues the deletion where it belongs.
    void queueDeletion();
    // Under _lock.
    void unlink();

    Node _node{this, nullptr, nullptr};
    bool _linked = false;          // under _lock
    bool _deletionQueued = false;  // under the wait block
};

// Translator of id 1016: fields 1 to 6 required, field 7 when the exception
// length is not 0 (its bytes must match the length), field 8 optional, field
// 20 the user-object count (0 to 235) and fields 21 on the objects.
int FutureResultXlator(MessageBase* m, Translatable** object, int op);
