#pragma once

// One running push transfer. `Ft::_copyTo` makes an FtSession, connects, and
// sends every transaction from the calling thread; an FtSessionReadThread
// reads the receiver's replies and hands their results back through the
// session's flags. The session also holds the destination's index of a
// modified-only transaction, the transcript file and the counts of the
// summary.
//
// Threads: the sender (the host's calling thread) does all sending, all file
// work and the listener's error and done calls (a large file of a full copy
// is read and compressed ahead of it by helper threads of the walk, which
// touch neither the session nor the stream and are joined before the file's
// copy returns); the reader only reads `in`,
// fills the reply fields and the index, calls the listener's progress, writes
// FT_OUTPUT texts to the transcript and sends the final FT_QUIT_ACK.
//
// Locks: `replyBlock` guards the reply flags, the failure texts and `failed`
// (set with a broadcast, so a waiting sender wakes); `md5Block` guards the
// digest reply. `failed`, `readerEnded` and `indexComplete` are atomics so the
// sender may test them between steps without a lock. No wait can outlast the
// reader: when it ends it sets `readerEnded` under both blocks and wakes them.
//
// Deadlines: every wait of the sender for the receiver ends when for
// kFtReplyTimeoutMs (scaled) nothing has come from the receiver and it has
// taken none of the bytes in flight, and within a fraction of a second of the
// job's `canceled`; socket writes give up after the same time without
// progress (the connection's write deadline) or soon after a cancel.
//
// The local index of a modified-only transaction is written to a side file
// after the transaction and put in place only once the whole session was
// confirmed (the receiver's last FT_ACK_COMPLETE and its FT_QUIT_ACK, no
// failure, no cancel, no lost write); otherwise the previous index stays.

#include <sys/stat.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ft/ftrecords.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

class Asset;
class Endpoint;
class MessageBase;
class Principal;
class StreamConnection;
class StreamMessage;
class Vfs;

// Implemented by the host to follow a transfer.
class FtListener {
  public:
    virtual ~FtListener() = default;
    // For each FT_UPDATE (the reply's values and the job's total), and with
    // "<index>" for the texts and 0, 1, 0, 1 while an index arrives. Reader
    // thread.
    virtual void progress(const char* source, const char* destination, const char* name,
                          long long bytesDone, long long totalSize, long long valueA,
                          long long valueB) = 0;
    // For each failure reported to the host. Sending thread.
    virtual void error(const char* source, const char* destination, const char* message,
                       const char* detail) = 0;
    // After preCopy, after each successful transaction and at the end.
    // Sending thread.
    virtual void done(const char* source, const char* destination, long long bytesDone,
                      long long totalSize) = 0;
};

// One entry of the destination's index.
struct _IndexEntry {
    uint64_t hash = 0;  // makeHash(name)
    long long mtime = 0;
    long long size = 0;
    char* name = nullptr;  // owned
    int type = 0;          // 1 directory, 2 file, 4 other, 5 link
    bool seen = false;
    char* digest = nullptr;  // owned, may be null
    char* target = nullptr;  // owned, may be null
    _IndexEntry* prev = nullptr;
    _IndexEntry* next = nullptr;
};

class FtSession {
  public:
    static constexpr int kMessageSize = 4096;  // 4095 characters and the NUL
    static constexpr int kDetailSize = 136;    // 135 characters and the NUL

    // Every flag false, counts 0, md5ReplyStatus -1, protocol 1, startTime
    // now; the transcript at `transcriptPath` created or emptied (none for a
    // null path or one that cannot be opened).
    FtSession(Ft* ft, const char* transcriptPath);
    // Closes the transcript, frees the index and the texts. The connection is
    // not the session's.
    ~FtSession();
    FtSession(const FtSession&) = delete;
    FtSession& operator=(const FtSession&) = delete;

    // --- the reader (reader thread)
    void runReadThread();
    // FT_INDEX_MARK(_MD5): reads the index records from `in` into the list.
    void getIndex(bool withDigests);

    // --- failures (either thread)
    // Writes `message` (printf form, cut to its field) and sets `failed`
    // under replyBlock with a broadcast. The sender's failures overwrite
    // earlier texts; the reader uses failFromPeer, which keeps them.
    void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The reader's failure (FT_ERROR, FT_FAIL, end of stream): texts are
    // written only when the transfer has not failed yet. Null texts leave
    // their field empty.
    void failFromPeer(const char* message, const char* detail, const char* errorSource,
                      const char* errorDestination);
    // "(%d) %s" with the file system's last error number and text.
    void setErrorFromFs(Vfs* fs);
    // The listener's error with the transaction's source and destination,
    // `message` and `detail` (sending thread; nothing without a listener).
    void reportError(const FtTransaction* transaction);
    bool isFailed() const { return failed.load(std::memory_order_acquire); }

    // --- sending (sending thread)
    // A code value: a command in protocol 2, an int32 in protocol 1.
    void writeCode(int code);
    // Waits on replyBlock in short slices until `*flag`, quitAcknowledged,
    // failed, the reader's end, the deadline or the job's cancel; clears
    // `*flag`. A reader that ended (or a receiver that quit) before the
    // awaited reply came fails the transfer ("Unexpected protocol error
    // reading from stream") unless it already failed, so a dropped stream is
    // never taken for success. The deadline: kFtReplyTimeoutMs (scaled) in
    // which the receiver neither sent anything nor took more of the bytes in
    // flight fails it ("Timed out waiting for the receiver"). A cancel ends
    // the wait without failing. True when the awaited reply came.
    bool waitForReply(bool* flag);
    // The index wait: until indexComplete, failed, the reader's end, the
    // deadline (which fails the transfer) or a cancel.
    void waitForIndex();
    // The receiver was heard from now (reader thread).
    void heard();
    // How a reply wait judges the receiver. In each window of the deadline
    // (kFtReplyTimeoutMs, scaled) it must take kFtMinimumRate of the bytes
    // in flight or take them all; once it holds everything, the awaited
    // reply must come within the deadline, whatever else it sends meanwhile
    // (replies it may send at any time do not hold the wait). The index wait
    // also takes kFtIndexMinimumRecords index records in a window as kept.
    struct WaitClock {
        long long limit = 0;
        long long windowStart = 0;
        long long queuedAtWindow = 0;
        long long recordsAtWindow = 0;
        long long digestedAtWindow = 0;
        long long drainedAt = -1;  // when nothing was in flight any more
    };
    WaitClock startWait();
    // One slice of a reply wait, replyBlock held: false once the receiver
    // has fallen behind as above.
    bool waitSlice(WaitClock& clock, bool forIndex);
    // The held digest reply is released: md5ReplyStatus -1, the text freed,
    // then md5Block's mutex is unlocked (the caller holds it).
    void unblockReply();

    // --- transcript (either thread; lines are written whole)
    void transcriptf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void flushTranscript();

    // --- index (Parts of the index; sending thread unless said)
    // A new seen entry with copies of the given texts, placed after the
    // entries of its directory; returned so the caller can set size and time.
    _IndexEntry* insertIndexEntry(const char* name, int type, const char* target,
                                  const char* digest);
    // Placement alone, from character `position` of the entry's name and list
    // entry `from`.
    void insertIt(int position, _IndexEntry* from, _IndexEntry* entry);
    // The first entry with this name (hash, then text), or null.
    _IndexEntry* findIndexEntry(const char* name);
    // Appends at the end of the list (reader, and the local file's read).
    void appendIndexEntry(_IndexEntry* entry);
    // The records of a local index file through `m`, appended to the list up
    // to the end record, a value that cannot be read, a record of another
    // type or one past the index's bounds. True when the index is whole: the
    // end record came, or the file was empty.
    bool readLocalIndex(MessageBase* m, const char* indexName);
    // Whether the list holds more than the index's bounds allow (entries or
    // bytes).
    bool indexOverBudget() const;
    // Adds `key` to indexDirLast for `entry` unless it is there, counting it
    // in indexBytes; true when it was added.
    bool addDirKey(std::string key, _IndexEntry* entry);
    // The index phase of a modified-only transaction (after the transcript
    // line "Sending modified files only."): the local index file, else the
    // receiver's index. Returns when the index is complete or the transfer
    // failed.
    void runIndexPhase(FtTransaction* transaction);
    // After a successful transaction: writes the seen entries to the local
    // index file (when the transaction names one), frees the list and clears
    // indexComplete.
    void writeLocalIndex(FtTransaction* transaction);
    // At the end of the session: with `confirmed` each index written by
    // writeLocalIndex replaces the one of the previous run; without it the
    // side files are removed and the previous indexes stay as they were.
    void commitLocalIndexes(bool confirmed);
    // The local index file's path ("%s-%s": indexName and the target name),
    // or false when the names do not make a safe one.
    bool indexFilePath(const FtTransaction* transaction, char* out, size_t size);
    void freeIndex();

    // --- fields, in the documented order
    std::atomic<bool> indexComplete{false};
    int md5ReplyStatus = -1;
    char* md5ReplyText = nullptr;
    bool ackComplete = false;
    bool transactionSynced = false;
    bool md5ReplyReady = false;
    Ft* ft = nullptr;
    char message[kMessageSize] = {};
    char detail[kDetailSize] = {};
    char* errorSource = nullptr;
    char* errorDestination = nullptr;
    long long bytesDone = 0;
    std::atomic<bool> failed{false};
    StreamMessage* out = nullptr;
    StreamMessage* in = nullptr;
    FtListener* listener = nullptr;
    FILE* transcript = nullptr;
    int protocol = 1;
    _IndexEntry* index = nullptr;
    _IndexEntry* indexLast = nullptr;
    int filesSkipped = 0;
    int filesCopied = 0;
    int transactionCount = 0;
    long long bytesRead = 0;
    long long bytesSent = 0;
    time_t startTime = 0;
    bool quitAcknowledged = false;
    CondBlock replyBlock;
    CondBlock md5Block;
    bool md5SumsReady = false;
    FtTransaction* validating = nullptr;

    // --- beyond the documented fields
    // The reader has ended (end of stream, a read error or after its
    // FT_QUIT_ACK); set under both blocks with a broadcast.
    std::atomic<bool> readerEnded{false};
    // The sender has asked for an index that has not come yet; the reader
    // takes it with the index. An index nobody asked for would be read into
    // the list while the sender walks and changes it.
    std::atomic<bool> indexRequested{false};
    // FT_SYNC_FIND_MD5 requests whose answer the sender no longer waits for
    // (it gave up or never waited); the reader drops that many replies
    // before it holds one. Guarded by md5Block.
    int md5Abandoned = 0;
    // The target's name: the asset's name, else the host text.
    std::string targetName;
    // Side tables of the index so lookups and placement stay O(1) per entry:
    // name hash to entries (first match in list order wins), and directory
    // name to the first entry at or below it (where placement stops).
    std::unordered_multimap<uint64_t, _IndexEntry*> indexByHash;
    std::unordered_map<std::string, _IndexEntry*> indexDirLast;
    // What the list and its side tables hold, in bytes (entries, texts, the
    // directory keys), as counted against kFtMaxIndexBytes.
    long long indexBytes = 0;
    // The byte budget of an index; tests lower it.
    static long long _maxIndexBytes;
    // The run's connection (not owned), for the reason a stream was lost:
    // a write that ran out of time drops it. Null in tests without one.
    StreamConnection* connection = nullptr;
    // Monotonic ms of the last value that came from the receiver.
    std::atomic<long long> lastHeardMs{0};
    // Index records read from the receiver in this session.
    std::atomic<long long> indexRecords{0};
    // Bytes of the files whose digests the receiver's index brought.
    std::atomic<long long> indexDigestedBytes{0};
    // Names asked for by the FT_GET_MD5_SUMS in flight (-1: none asked);
    // a digest list longer than that, or one never asked for, is refused.
    // Guarded by replyBlock.
    int md5SumsAsked = -1;
    // Index files written for this session, not yet in place: side file and
    // final path.
    std::vector<std::pair<std::string, std::string>> pendingIndexes;
    // Removal failures of moved sources (the summary's "Unable to Remove").
    int removeFailures = 0;
    // FT_QUIT has been sent (the sender writes nothing after it), and the
    // receiver's FT_QUIT_ACK came before that, so the sender owes the answer.
    // Guarded by replyBlock: `out` never has two writers.
    bool quitSent = false;
    bool quitAckOwed = false;
    // FT_QUIT is about to go out: from here on the end of a first-form
    // stream is the session's end, not a lost receiver. Guarded by replyBlock.
    bool quitStarted = false;

    // --- steps of the run (sending thread)
    // The opening: protocol 2 for an asset whose agent is newer than 10700,
    // else protocol 1. Sets and returns `protocol`.
    int sendOpening(const Principal* principal, const Asset* asset, const Endpoint* endpoint);
    // FT_RECV_START, or FT_RECV_START2 for a directory with contentsOnly.
    void sendRecvStart(const FtTransaction* transaction, bool directory);
    // FT_REMOVE for each index entry the source no longer has (not protected,
    // not lost+found, not below a directory already removed).
    void removeNotOnSource(FtTransaction* transaction);
    // The transcript's closing summary for `elapsed` seconds.
    void writeSummary(long long elapsed);
    // Copies of `message` and `detail`, taken under replyBlock.
    void failureTexts(std::string& messageText, std::string& detailText);
    void clearDetail();
    long long currentBytesDone();

    // Sets readerEnded under both blocks and wakes every waiter.
    void endReader();
    // FT_QUIT, then the owed FT_QUIT_ACK if the receiver's came early.
    void sendQuit();
};

// The reader thread: runs FtSession::runReadThread. Not deleted on exit; the
// sending thread joins and deletes it.
class FtSessionReadThread : public DaemonThread {
  public:
    explicit FtSessionReadThread(FtSession* session) : _session(session) { _deleteOnExit = false; }
    void run() override;

  private:
    FtSession* _session;
};

// Pauses of the transfer (the validation wait, the digest wait, the index
// poll) in milliseconds after the test time scale.
int ftScaledMs(int ms);

// How long the sender waits for a receiver that sends nothing at all, and a
// socket write waits without progress, before the transfer fails: the digest
// wait of the append synchronisation, the longest reply wait the protocol
// names. Unscaled.
constexpr int kFtReplyTimeoutMs = 90000;
// The slowest a peer may move a stream, in bytes per second of our waiting
// for it, judged over each deadline's worth of waiting (unscaled): far below
// any link in use, far above a peer that trickles a byte at a time to keep
// a silence deadline from passing.
constexpr int kFtMinimumRate = 1024;
// Index records a receiver sends in each deadline's worth of the index wait,
// at the least: a tree walk on the slowest disk makes far more.
constexpr long long kFtIndexMinimumRecords = 1000;
// Or, in an index with digests, the bytes of the files digested meanwhile
// at this rate: there a record follows the read of its whole file, and a
// tree of big files brings few records. A record counts for at most an
// unscaled deadline's worth, which keeps the sum from overflowing.
constexpr long long kFtMinimumDigestRate = 1 << 20;
constexpr long long kFtMaxDigestedPerRecord = kFtMinimumDigestRate * kFtReplyTimeoutMs / 1000;
// Bounds of what the receiver sends, checked before it is stored: a reply
// text, an entry name or link target, a digest text, index records.
constexpr size_t kFtMaxReplyText = 65536;
constexpr size_t kFtMaxName = 4095;
constexpr size_t kFtMaxDigest = 64;
constexpr long long kFtMaxIndexEntries = 4000000;
// What an index may hold in memory: 512 bytes for each of the entries above,
// counted as an entry's fixed cost (kFtIndexEntryCost), its name, link target
// and digest, and each new directory key (every entry's own name is one)
// with its table node. Real trees cost about 350 (paths of /usr average 62
// bytes; with digests), so paths averaging up to some 140 bytes fit; a
// peer's long or deeply nested names reach it long before 4,000,000 entries.
constexpr long long kFtMaxIndexBytes = kFtMaxIndexEntries * 512;
constexpr long long kFtIndexEntryCost = 128;

// A string of at most `max` bytes (the null string allowed). A longer one is
// refused from its length alone, before anything is allocated, and leaves a
// read error set: -2; other failures -1, as MessageBase::readString.
int ftReadString(MessageBase* m, char*& text, size_t max);
