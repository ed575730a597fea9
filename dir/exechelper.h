#pragma once

// One running execute on the exec-dir thread. Directory::execute returns the
// caller's FutureResult at once and hands an ExecHelper to the thread; the
// helper resolves the name (step 0), sends the request through the provider
// (step 1), and turns the reply, a progress update, an error or its own
// time-out into the completion of the caller's result. It refers to that
// result by id only: a result already gone is simply not found.
//
// Everything here but onComplete runs on the exec-dir thread alone, which
// owns `_execList`, `timerSet` and every helper with its resolution context.
// Other threads only post to the thread's operation targets, and what they
// post names a helper by id, never by address: a helper may have retired by
// the time the post runs. A pass never waits for a peer: anything that would
// is a try-later answer followed by a later pass (the timer, a woken restart,
// an answered asynchronous resolve, a finished asset lookup).
//
// Replies are matched by id and by the connection the request went out on; a
// reply from elsewhere is dropped, since ids are sequential and any peer could
// otherwise complete another caller's execute. A result with no listener, or
// one that only hands it on, takes its reply (and progress) on the thread the
// reply arrives on, through the same match kept in the result
// (FutureResult::_answerOn); its helper then only retires on the thread.
//
// Results the helper waits on. An asset lookup's result and a local
// provider's result are told to process-wide listeners that post the result's
// id to the thread, where the helper waiting on it (if any is left) is found
// through an index. The helper owns its local result: it takes the outcome
// when the result completes and releases the result when it retires, so a
// result that completes after its execute timed out is neither lost nor
// leaked. A local provider that completes its result after execute() has
// returned must hold a reference lock on it (FutureResult::addLock) until it
// has done so. An asset lookup's result is released once it completes,
// whether or not its helper is still there.

#include <sys/time.h>

#include <atomic>

#include "dir/futureresult.h"

class Any;
class AsyncResolveHelper;
class Connection;
class Directory;
class ExecuteUpdate;
class ResolveContext;

// A reply, progress or error for one execute, on its way to the exec-dir
// thread.
struct ResultUpdate {
    static constexpr int kStatus = 1;    // final status code
    static constexpr int kResult = 2;    // final FutureResult
    static constexpr int kProgress = 3;  // progress
    int kind = 0;
    long long id = 0;
    int code = 0;
    ExecuteUpdate* update = nullptr;  // owned (progress)
    FutureResult* reply = nullptr;    // owned (the decoded reply)
    // The connection the reply arrived on; null for a local completion.
    Connection* connection = nullptr;
    // A restart's status, whose end of answers (FutureResult::endAnswersOn)
    // is taken when the update is freed.
    bool endsAnswers = false;
    ResultUpdate() = default;
    ResultUpdate(const ResultUpdate&) = delete;
    ResultUpdate& operator=(const ResultUpdate&) = delete;
    ~ResultUpdate();
};

class ExecHelper final : public FutureResultListener {
  public:
    // Copies the operation and each argument (deep); `context`, which holds
    // the name, is taken. The helper's and the result's deadlines become
    // now + the result's timeout. Any thread.
    ExecHelper(FutureResult* result, const char* operation, Any** arguments,
               ResolveContext* context);
    ~ExecHelper();
    ExecHelper(const ExecHelper&) = delete;
    ExecHelper& operator=(const ExecHelper&) = delete;

    // Links the helper at the head of `_execList` (and the index); the thread
    // arms its timer. Exec-dir thread.
    void link();
    // One pass: resolve, then send.
    void run();
    void dorun();
    // A reply, progress or error for this helper's id; takes `update`.
    void processUpdate(ResultUpdate* update);
    void setFutureResultError(int code);
    // Moves a complete local result's outcome into the caller's result,
    // releases the local result; the helper retires.
    void assignFinalResult(FutureResult* local);
    // Unlinks from `_execList`, releases the async resolve's event and what
    // the helper still holds, and queues the deletion on the exec-dir thread.
    // A second call does nothing.
    void removeList();
    bool hasResolverTimeout() const;
    // The asset lookup `lookup` (stored in `_assetLookup`) is running; the
    // helper does not time out until it ends.
    void awaitLookup(FutureResult* lookup);

    // An asset lookup finished. Any thread; the helper itself is not touched
    // here: the lookup's id goes to the exec-dir thread, where the helper
    // waiting on it is found.
    void onComplete(FutureResult* lookup) override;
    void onUpdate(FutureResult*, ExecuteUpdate*) override {}

    // Exec-dir thread only.
    static ExecHelper* findById(long long id);
    static void notifyRestart(const char* guid);
    static void notifyTimeout(long long id, int seconds);
    static void notifyAsyncResolveComplete(long long id);
    // The asset lookup `lookup` (of id `lookupId`) has completed: its helper,
    // when one still waits on it, goes on; the lookup is released.
    static void lookupComplete(long long lookupId, FutureResult* lookup);
    // The local result of id `localId` has completed: its helper, when one
    // still holds it, takes the outcome.
    static void localComplete(long long localId);
    // `conn` is lost: every helper whose request went out on it completes
    // with `code` (its answer can never come, and it is never sent again).
    static void connectionLost(Connection* conn, int code);
    // The thread is ending: every helper left completes with `code`.
    static void abandonAll(int code);
    // `session` is being disposed: every helper of it lets go of its
    // providers and of the session now, and completes with 39 on its next
    // pass (posted here). Takes no result's lock, so a listener called on
    // this thread may dispose its session.
    static void detachSession(const Directory* session);

    timeval _passStart{};
    int _step = 0;            // 0 resolve, 1 send
    long long _deadline = 0;  // seconds since 1970
    long long _id;            // the caller's result id, also the request id
    FutureResult* _assetLookup = nullptr;
    Any** _arguments;  // owned, null-terminated deep copies
    char* _operation;  // owned
    bool _wake = false;
    ResolveContext* _resolution;  // owned
    ExecHelper* _next = nullptr;
    AsyncResolveHelper* _asyncResolve;  // owned
    bool _assetLookupOutstanding = false;
    // Where the request went; replies from elsewhere are dropped.
    Connection* _connection = nullptr;
    // The request has gone out: it is never sent again, whatever wakes the
    // helper; only its reply, its connection's loss or its time-out end it.
    bool _sent = false;
    // The previous helper in `_execList`, so that a retiring helper unlinks
    // in constant time.
    ExecHelper* _prev = nullptr;
    // The local provider's result, owned until its outcome is taken.
    FutureResult* _local = nullptr;
    // Its session is gone (detachSession): its next pass ends it.
    bool _detached = false;
    // The caller's result has no listener, or one that only hands it on:
    // its reply may complete it where the reply arrives
    // (FutureResult::_answerOn).
    bool _answersWhereArrived = false;

    // Newest first.
    static ExecHelper* _execList;
    static bool timerSet;
    // Live helpers; made on callers' threads, freed on the exec-dir thread.
    static std::atomic<int> _execHelpers;

  private:
    // Step 1: sends the request, or hands it to a local provider.
    void sendRequest();

    // In `_execList` and the index.
    bool _linked = false;
    bool _retired = false;
};

// The deferred deletion of a retired helper.
void execHelperDeleteFn(void* helper);
