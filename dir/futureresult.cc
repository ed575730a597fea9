#include "dir/futureresult.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "dir/execdirthread.h"
#include "dir/executeupdate.h"
#include "dir/timescale.h"
#include "object/any.h"
#include "object/mesg.h"
#include "runtime/log.h"
#include "runtime/thr.h"

FutureResult::Node* FutureResult::_list = nullptr;
long long FutureResult::_nextId = 1;
std::atomic<int> FutureResult::_futureResults{0};
std::atomic<int> FutureResult::_answerEndsPending{0};
std::atomic<int> FutureResult::_answersOpen{0};

namespace {

// The index by id beside the list, under FutureResult::_lock. Never destroyed:
// results may still be made and freed while the process exits.
std::unordered_map<long long, FutureResult*>& byId() {
    static auto* index = new std::unordered_map<long long, FutureResult*>();
    return *index;
}

// What a thread that holds FutureResult::_lock through lockById still owes
// when it calls release(): listener calls and deletions, which must not run
// under the lock (the destructor takes it).
struct Owed {
    FutureResult* fr;
    enum Kind { kTell, kDelete } kind;
    ExecuteUpdate* update;  // kTell: null for a completion
};
thread_local bool tHoldsList = false;
thread_local std::vector<Owed> tOwed;
// The results whose listener this thread is calling now, innermost last, and
// the calls the release() calls on this thread have still to make, a nested
// one's first: a listener that destroys its own result must not wait for
// itself.
thread_local std::vector<const FutureResult*> tTelling;
struct DueFrame {
    const std::vector<Owed>* due;
    size_t next;
    const DueFrame* outer;
};
thread_local const DueFrame* tDue = nullptr;

// Listener calls of `fr` that this thread runs or still owes.
int callsHere(const FutureResult* fr) {
    int n = 0;
    for (const FutureResult* t : tTelling) n += t == fr ? 1 : 0;
    for (const Owed& o : tOwed) n += o.fr == fr && o.kind == Owed::kTell ? 1 : 0;
    for (const DueFrame* d = tDue; d != nullptr; d = d->outer)
        for (size_t i = d->next; i < d->due->size(); i++)
            n += (*d->due)[i].fr == fr && (*d->due)[i].kind == Owed::kTell ? 1 : 0;
    return n;
}

std::vector<Owed>& owed() {
    return tOwed;
}

long long nowSeconds() {
    return dirNowMs() / 1000;
}

void freeUserObjects(Any** objects) {
    if (objects == nullptr) return;
    for (Any** p = objects; *p != nullptr; p++) delete *p;
    free(objects);
}

}  // namespace

FutureResult::FutureResult(FutureResultListener* listener) : _listener(listener) {
    _futureResults++;
    CriticalBlockGuard g(_lock.value);
    _id = _nextId++;
    _node.next = _list;
    if (_list != nullptr) _list->prev = &_node;
    _list = &_node;
    byId().emplace(_id, this);
    _linked = true;
}

FutureResult::~FutureResult() {
    free(_exceptionData);
    delete _result;
    free(_errorText);
    freeUserObjects(_userObjects);
    free(_userMessageKey);
    // The deferred deletion unlinked it already, under the lock.
    if (_linked) {
        CriticalBlockGuard g(_lock.value);
        unlink();
    }
    _futureResults--;
}

void FutureResult::unlink() {
    if (_node.prev != nullptr)
        _node.prev->next = _node.next;
    else
        _list = _node.next;
    if (_node.next != nullptr) _node.next->prev = _node.prev;
    _node.prev = _node.next = nullptr;
    // Its writers all hold _lock, as this does.
    if (_answerOn != nullptr) setAnswerOn(nullptr);
    byId().erase(_id);
    _linked = false;
}

void FutureResult::destroy(FutureResult* fr) {
    if (fr == nullptr) return;
    fr->_waitBlock.lock();
    fr->_destroyPending = true;
    // No listener call is taken on from here on; one taken on before (the
    // result showed complete, or the progress arrived) and made or still due
    // on another thread ends before the owner may free the listener. This
    // thread's own (a listener releasing its result) are not waited for, and
    // those it still owes are dropped.
    int mine = callsHere(fr);
    if (fr->_telling > mine) {
        // Held while waiting: the call's own removeLock must not free the
        // result under this wait.
        fr->_lockCount++;
        fr->_releaseWaiters++;
        while (fr->_telling > mine) fr->_waitBlock.wait();
        fr->_releaseWaiters--;
        fr->_lockCount--;
    }
    bool now = fr->_lockCount == 0 && !fr->_deletionQueued;
    if (now) fr->_deletionQueued = true;
    fr->_waitBlock.unlock();
    // Outside the block: the deletion may run on another thread at once.
    if (now) fr->queueDeletion();
}

void FutureResult::addLock() {
    _waitBlock.lock();
    _lockCount++;
    _waitBlock.unlock();
}

void FutureResult::removeLock() {
    _waitBlock.lock();
    if (_lockCount <= 0) {
        _waitBlock.unlock();
        _vantrel_assert("_lockCount > 0", __FILE__, __LINE__);
        return;
    }
    bool now = --_lockCount == 0 && _destroyPending && !_deletionQueued;
    if (now) _deletionQueued = true;
    _waitBlock.unlock();
    if (now) queueDeletion();
}

void FutureResult::queueDeletion() {
    if (tHoldsList) {
        owed().push_back({this, Owed::kDelete, nullptr});
        return;
    }
    if (_ownerThread != nullptr) {
        _ownerThread->deleteLater(this, frDeleteFn);
        return;
    }
    // The exec-dir thread is woken for it: until it runs, an answer can
    // still find the result and tell its listener. No exec-dir thread
    // serves: nobody else holds the result (destroy pending, no reference
    // lock), so it goes now.
    if (!ExecDirThread::runLater(this, frDeleteFn)) frDeleteFn(this);
}

void FutureResult::frDeleteFn(void* object) {
    auto* fr = static_cast<FutureResult*>(object);
    {
        CriticalBlockGuard g(_lock.value);
        fr->_waitBlock.lock();
        // Found through lockById and locked again after the deletion was
        // queued: its last removeLock queues it anew.
        bool keep = fr->_lockCount > 0;
        if (keep) fr->_deletionQueued = false;
        fr->_waitBlock.unlock();
        if (keep) return;
        fr->unlink();
    }
    delete fr;
}

void FutureResult::endAnswersOn(const Connection* conn) {
    CriticalBlockGuard g(_lock.value);
    // Counted before any is cleared: a send that sets _answerOn later sees it.
    _answerEndsPending++;
    if (conn == nullptr) return;
    for (Node* n = _list; n != nullptr; n = n->next) {
        FutureResult* fr = n->fr;
        fr->_waitBlock.lock();
        if (fr->_answerOn == conn) fr->setAnswerOn(nullptr);
        fr->_waitBlock.unlock();
    }
}

void FutureResult::setAnswerOn(const Connection* conn) {
    if ((_answerOn != nullptr) != (conn != nullptr)) _answersOpen += conn != nullptr ? 1 : -1;
    _answerOn = conn;
}

void FutureResult::answersEndTaken() {
    _answerEndsPending--;
}

bool FutureResult::markCompleteLocked() {
    _complete = true;
    _waitBlock.broadcast();
    // Taken in the same hold that shows the result complete: an owner that
    // sees it and destroys the result cannot have it deleted before or
    // during the listener call that follows. A released result's listener
    // is never told.
    if (_listener == nullptr || _destroyPending) return false;
    _lockCount++;
    _telling++;
    return true;
}

bool FutureResult::makeComplete() {
    _waitBlock.lock();
    bool first = !_complete;
    bool told = first && markCompleteLocked();
    _waitBlock.unlock();
    // Not even a member is read after the unlock unless a lock is held.
    if (told) tell(nullptr);
    return first;
}

bool FutureResult::setError(int code) {
    _waitBlock.lock();
    bool first = !_complete;
    bool told = false;
    if (first) {
        _errorCode = code;
        _isError = true;
        told = markCompleteLocked();
    }
    _waitBlock.unlock();
    if (told) tell(nullptr);
    return first;
}

void FutureResult::assignFrom(FutureResult* source) {
    if (source == nullptr || source == this) return;
    _waitBlock.lock();
    if (_complete) {
        _waitBlock.unlock();
        return;
    }
    delete _result;
    _result = source->_result;
    source->_result = nullptr;
    _errorCode = source->_errorCode;
    _isError = source->_isError;
    if (source->_errorText != nullptr) {
        free(_errorText);
        _errorText = source->_errorText;
        source->_errorText = nullptr;
    }
    if (source->_userMessageKey != nullptr) {
        free(_userMessageKey);
        _userMessageKey = source->_userMessageKey;
        source->_userMessageKey = nullptr;
    }
    if (source->_userObjects != nullptr) {
        freeUserObjects(_userObjects);
        _userObjects = source->_userObjects;
        source->_userObjects = nullptr;
    }
    // A length without bytes would send a reader past the end of nothing.
    free(_exceptionData);
    _exceptionData = nullptr;
    _exceptionLength = 0;
    if (source->_exceptionData != nullptr && source->_exceptionLength != 0) {
        _exceptionData = static_cast<char*>(malloc(source->_exceptionLength));
        memcpy(_exceptionData, source->_exceptionData, source->_exceptionLength);
        _exceptionLength = source->_exceptionLength;
    }
    bool told = source->_complete && markCompleteLocked();
    _waitBlock.unlock();
    if (told) tell(nullptr);
}

void FutureResult::update(ExecuteUpdate* progress) {
    _waitBlock.lock();
    if (_complete) {
        _waitBlock.unlock();
        delete progress;
        return;
    }
    _deadline = nowSeconds() + _timeout;
    // As for a completion: held before a woken waiter can let it go.
    bool told = _listener != nullptr && progress != nullptr && !_destroyPending;
    if (told) {
        _lockCount++;
        _telling++;
    }
    _waitBlock.broadcast();
    _waitBlock.unlock();
    if (told)
        tell(progress);
    else
        delete progress;
}

void FutureResult::tell(ExecuteUpdate* progress) {
    // The reference lock taken with the change keeps the result through the
    // call, whoever destroys it meanwhile.
    if (tHoldsList) {
        owed().push_back({this, Owed::kTell, progress});
        return;
    }
    callListener(progress);
}

void FutureResult::callListener(ExecuteUpdate* progress) {
    // Counted in _telling since it was taken on, so a destroy() since then
    // waits for it and it is made. Released with nobody waiting means it
    // was released on this thread (a listener letting its result go): it is
    // dropped.
    _waitBlock.lock();
    bool go = !_destroyPending || _releaseWaiters > 0;
    _waitBlock.unlock();
    if (go) {
        tTelling.push_back(this);
        if (progress == nullptr) {
            if (_spi_debug) log(0, "Calling complete listener for %p", static_cast<void*>(this));
            _listener->onComplete(this);
        } else {
            _listener->onUpdate(this, progress);
        }
        tTelling.pop_back();
    }
    _waitBlock.lock();
    // Not only at 0: a destroy() does not wait for its own thread's calls.
    _telling--;
    if (_releaseWaiters > 0) _waitBlock.broadcast();
    _waitBlock.unlock();
    delete progress;
    removeLock();
}

void FutureResult::notifyTimeout(int seconds) {
    ExecDirThread::postSetTimeout(_id, seconds);
}

FutureResult* FutureResult::lockById(long long id) {
    _lock.value.enter();
    auto it = byId().find(id);
    if (it == byId().end()) {
        _lock.value.exit();
        return nullptr;
    }
    tHoldsList = true;
    return it->second;
}

void FutureResult::release() {
    if (!tHoldsList) {
        _vantrel_assert("FutureResult::release without lockById", __FILE__, __LINE__);
        return;
    }
    tHoldsList = false;
    if (tOwed.empty()) {
        _lock.value.exit();
        return;
    }
    std::vector<Owed> due;
    due.swap(tOwed);
    _lock.value.exit();
    // In the order they arose; a listener call may owe more, and owes it to
    // this loop's caller no longer, since the lock is free now.
    DueFrame frame{&due, 0, tDue};
    tDue = &frame;
    for (size_t i = 0; i < due.size(); i++) {
        const Owed& o = due[i];
        frame.next = i + 1;
        if (o.kind == Owed::kDelete) {
            o.fr->queueDeletion();
            continue;
        }
        o.fr->callListener(o.update);
    }
    tDue = frame.outer;
    // Its room serves the next hold: no allocation per completion told.
    if (tOwed.empty()) {
        due.clear();
        tOwed.swap(due);
    }
}

int FutureResultXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* fr = static_cast<const FutureResult*>(*object);
        size_t users = 0;
        if (fr->_userObjects != nullptr)
            while (fr->_userObjects[users] != nullptr) users++;
        size_t exceptionLength = fr->_exceptionData != nullptr ? fr->_exceptionLength : 0;
        m->writeObjectField(1, Any::kObjectId, fr->_result);
        m->writeInt32Field(2, fr->_errorCode);
        m->writeBoolField(3, fr->_complete);
        m->writeBoolField(4, fr->_isError);
        m->writeStringField(5, fr->_errorText);
        m->writeInt32Field(6, static_cast<int>(exceptionLength));
        if (exceptionLength != 0) m->writeBytesField(7, exceptionLength, fr->_exceptionData);
        m->writeStringField(8, fr->_userMessageKey);
        // More would need field numbers past 255: the message is marked
        // failed rather than sent with objects lost or misnumbered.
        if (users > static_cast<size_t>(FutureResult::kMaxUserObjects) ||
            exceptionLength > 0x7fffffff) {
            m->writeInt32Field(20, 0);
            m->setError(18);
            return -1;
        }
        m->writeInt32Field(20, static_cast<int>(users));
        for (size_t i = 0; i < users; i++)
            m->writeObjectField(21 + static_cast<int>(i), Any::kObjectId, fr->_userObjects[i]);
        return 0;
    }

    // Everything is read and checked before the result is made, so a refused
    // message takes no id and allocates nothing it cannot free.
    int users = 0;
    if (m->readInt32Field(20, users) != 0) {
        users = 0;
        m->recover();
    }
    if (users < 0 || users > FutureResult::kMaxUserObjects) return -1;

    int errorCode = 0;
    bool complete = false;
    bool isError = false;
    int exceptionLength = 0;
    int bad = 0;
    bad |= m->readInt32Field(2, errorCode);
    bad |= m->readBoolField(3, complete);
    bad |= m->readBoolField(4, isError);
    bad |= m->readInt32Field(6, exceptionLength);
    if (bad != 0 || m->getError() != 0 || exceptionLength < 0) return -1;

    struct Freer {
        void operator()(char* p) const { free(p); }
    };
    std::unique_ptr<char, Freer> errorText;
    std::unique_ptr<char, Freer> exception;
    {
        char* text = nullptr;
        if (m->readStringField(5, text) != 0) return -1;
        errorText.reset(text);
    }
    if (exceptionLength != 0) {
        size_t length = 0;
        char* bytes = nullptr;
        if (m->readBytesField(7, length, bytes) != 0) return -1;
        exception.reset(bytes);
        if (length != static_cast<size_t>(exceptionLength)) return -1;
    }
    Translatable* value = nullptr;
    if (m->readObjectField(1, Any::kObjectId, &value) != 0) {
        delete value;
        return -1;
    }
    std::unique_ptr<Any> result(static_cast<Any*>(value));

    auto fr = std::make_unique<FutureResult>(nullptr);
    fr->_result = result.release();
    fr->_errorCode = errorCode;
    fr->_complete = complete;
    fr->_isError = isError;
    fr->_errorText = errorText.release();
    fr->_exceptionData = exception.release();
    fr->_exceptionLength = fr->_exceptionData != nullptr ? static_cast<size_t>(exceptionLength) : 0;
    if (m->readStringField(8, fr->_userMessageKey) != 0) {
        fr->_userMessageKey = nullptr;
        m->recover();
    }
    if (users > 0) {
        fr->_userObjects = static_cast<Any**>(calloc(static_cast<size_t>(users) + 1, sizeof(Any*)));
        for (int i = 0; i < users; i++) {
            Translatable* t = nullptr;
            // An unreadable object becomes an empty slot; the array stays
            // null-terminated at its end, so an empty slot is a null value.
            if (m->readObjectField(21 + i, Any::kObjectId, &t) != 0) {
                delete t;
                t = nullptr;
                m->recover();
            }
            fr->_userObjects[i] = t != nullptr ? static_cast<Any*>(t) : new Any();
        }
    }
    *object = fr.release();
    return 0;
}
