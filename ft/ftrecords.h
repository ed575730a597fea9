#pragma once

// Transfer descriptions: what a push transfer copies and how. An `Ft` is one
// job: a list of `FtTransaction`s, each copying one local source (a file or a
// tree) to one destination path on the receiver with its options, filters and
// owner, group and mode lists. `FtStatus` is a status record that only travels
// in messages. The host decodes a description from a message (object id 2109)
// or builds one with `Ft::add`; the push driver then runs it.
//
// Ownership: an `Ft` owns its transactions; a transaction owns its texts, its
// mode, owner and group entries (whose texts it frees: an entry frees nothing
// itself), its filters and its retry entries. The links are plain `next`
// pointers; the list translators hand out the first node of a chain, whose
// owner takes it whole. A description belongs to one thread at a time, except
// `canceled`, which the host may set while the copy runs.
//
// The wire layout (field numbers, types, defaults) is shared with peers and is
// kept as they send it.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>

#include "object/translatable.h"

class Asset;
class Endpoint;
class FtListener;
class FtSession;
class Ft;
class FtFilterCache;
class MessageBase;
class Principal;
class Vfs;
class VfsFile;

class FtTransaction : public Translatable {
  public:
    static constexpr int kObjectId = 2101;

    // One mode, owner or group entry. Frees nothing itself: the transaction
    // (or freeXacts) frees its name and, for owners and groups, its text.
    class Xact : public Translatable {
      public:
        static constexpr int kMode = 0;
        static constexpr int kOwner = 1;
        static constexpr int kGroup = 2;

        char* name = nullptr;
        int kind = kMode;
        union {
            char* text;  // owner and group entries
            int mode;    // mode entries
        } value = {nullptr};
        Xact* next = nullptr;
    };

    // One path filter (kinds as the filter matcher reads them).
    class FilterEntry : public Translatable {
      public:
        static constexpr int kInclude = 1;
        static constexpr int kExclude = 2;
        static constexpr int kProtect = 3;

        ~FilterEntry() override;  // frees the pattern and the compiled parts

        FilterEntry* next = nullptr;
        int kind = 0;
        char* pattern = nullptr;
        // The pattern's parts compiled once, on first use by the matcher.
        FtFilterCache* compiled = nullptr;
    };

    // A file to check once the transaction is done. Made zero-filled.
    struct RetryEntry {
        char* path = nullptr;  // owned
        char* name = nullptr;  // owned: the name below the source
        int algorithm = 0;
        char remoteDigest[33] = {};
        char localDigest[33] = {};
        RetryEntry* next = nullptr;
    };

    FtTransaction() = default;
    FtTransaction(const FtTransaction&) = delete;
    FtTransaction& operator=(const FtTransaction&) = delete;
    // Frees the texts, the entries of modes, groups and owners, the filters,
    // the index name and the retry entries. Not `next`.
    ~FtTransaction() override;

    // Each puts a new entry with copies of the texts at the head of its list.
    void setMode(const char* name, int mode);
    void setOwner(const char* name, const char* value);
    void setGroup(const char* name, const char* value);

    // Frees a chain of entries with their texts (by kind).
    static void freeXacts(Xact* first);

    // --- the copy (sending thread)
    // Sends the entry at `path` (named `name`, null for the source itself)
    // and, for a directory, everything below it, depth first.
    void copyPart(FtSession* session, Ft* ft, Vfs* fs, const char* path, const char* name);
    // Sends one entry whose status `st` has been read: 0 when the walk may go
    // on, 1 for a directory the filters exclude, -1 when a synchronisation
    // failed.
    int copyFile(FtSession* session, Ft* ft, Vfs* fs, const char* path, const char* name,
                 struct stat* st, int algorithm);
    // FT_SYNC_WRITE with the compressed stretch: 0, or -1.
    int deflateOut(FtSession* session, Ft* ft, Vfs* fs, VfsFile* file, long long offset,
                   long long length, const char* path, const char* name, const char* shortName);
    // Append and block synchronisation: 0 done (also after a failure that
    // already failed the transfer), -2 send the file in full instead.
    int syncFileAlg1(FtSession* session, Ft* ft, Vfs* fs, const char* path, const char* name,
                     const char* shortName, struct stat* st, int algorithm, long long indexSize,
                     long long indexTime);
    int syncFileAlg2(FtSession* session, Ft* ft, Vfs* fs, const char* path, const char* name,
                     const char* shortName, struct stat* st, int algorithm, long long indexSize,
                     long long indexTime);

    // --- validation
    // Appends a zero-filled retry entry with copies of the texts.
    void addRetry(const char* path, const char* name, int algorithm);
    // FT_GET_MD5_SUMS: 110, each retry entry's name, a null string.
    void requestRetryCksums(FtSession* session, Ft* ft, Vfs* fs);
    // Copies `digest` into every retry entry named `name`; frees both texts.
    void addRemoteCksum(char* name, char* digest);
    // Checks each retry entry once, sending again the files that differ.
    void runRetries(FtSession* session, Ft* ft, Vfs* fs);
    // Up to five rounds of pause, FT_GET_MD5_SUMS and runRetries; fails the
    // transfer when files still differ after them.
    void runValidation(FtSession* session, Ft* ft, Vfs* fs);

    FtTransaction* next = nullptr;
    int currentLevel = 0;
    char* source = nullptr;             // 1
    char* destination = nullptr;        // 2
    char* recvStartText = nullptr;      // 5, may be null
    int compressionLevel = 0;           // 3
    bool recvStartFlag = false;         // 4
    Xact* modes = nullptr;              // 6
    Xact* owners = nullptr;             // 7
    Xact* groups = nullptr;             // 8
    bool modifiedOnly = false;          // 9
    bool removeNotOnSource = false;     // 10
    bool contentsOnly = false;          // 11
    bool createDestination = false;     // 12
    bool flag13 = false;                // 13: carried, not used by the sender
    char* indexName = nullptr;          // 14, null when absent (never "")
    int bandwidthUnit = 0;              // 16: 1 kbit/s, 2 thousands, 3 millions, else none
    float bandwidth = 0.0f;             // 15
    FilterEntry* filters = nullptr;     // 17, in order
    bool copyLinks = false;             // 18
    bool ignoreOutOfTreeLinks = false;  // 19
    bool ignoreOtherFsLinks = false;    // 20
    bool tolerateChanges = false;       // 21
    bool move = false;                  // 22
    bool noBackups = false;             // 23
    int algorithm = 0;                  // 24: <= 0 none, 1 append, 2 blocks
    bool md5Index = false;              // 25
    bool validate = false;              // 26
    RetryEntry* retries = nullptr;
    RetryEntry* retriesLast = nullptr;
};

class Ft : public Translatable {
  public:
    static constexpr int kObjectId = 2109;
    static constexpr int kMessageSize = 4096;  // 4095 characters and the NUL
    static constexpr int kDetailSize = 132;
    static constexpr int kDefaultFallbackValue1 = 2;
    static constexpr int kDefaultFallbackValue2 = 30;

    // Every flag false, empty texts, the process's native file system.
    Ft();
    Ft(const Ft&) = delete;
    Ft& operator=(const Ft&) = delete;
    // Deletes the transactions and frees `fallbackText`.
    ~Ft() override;

    // Takes `transaction` and puts it at the head of the list, so that
    // transactions added one by one run in the reverse order of their adding.
    // Returns the former head.
    FtTransaction* add(FtTransaction* transaction);

    // --- the push (host's calling thread)
    // Expands and measures every source; reports done (null texts, 0, the
    // total) or error to the listener.
    void preCopy(FtListener* listener);
    // Adds the sizes of the regular files under `path` that the filters let
    // through; `name` is the path below the source.
    void preview(FtTransaction* transaction, const char* name, const char* path);
    // To a host and port; no asset, no endpoint, no fallback argument.
    void copyTo(const Principal* principal, const char* host, const char* port, X509* certificate,
                EVP_PKEY* key, FtListener* listener, const char* transcriptPath);
    // To an asset (its host name and file-transfer port).
    void copyTo(const Principal* principal, const Asset* asset, const Endpoint* endpoint,
                X509* certificate, EVP_PKEY* key, const char* fallbackArg, FtListener* listener,
                const char* transcriptPath);
    // The whole transfer; returns when it is over (results go to the listener).
    void _copyTo(const Principal* principal, const Asset* asset, const Endpoint* endpoint,
                 const char* host, const char* port, X509* certificate, EVP_PKEY* key,
                 const char* fallbackArg, FtListener* listener, const char* transcriptPath);
    // "(%d) %s" with the file system's last error number and text.
    void setErrorFromFs(Vfs* fs);

    // Lowered by the walk while the reader reports progress with it.
    std::atomic<long long> totalSize{0};
    FtTransaction* transactions = nullptr;
    bool preCopyDone = false;
    bool preCopyFailed = false;
    char message[kMessageSize] = {};
    char detail[kDetailSize] = {};                // "(%d) %s": an error number and its text
    bool keepFallbacks = false;                   // message field 2
    char* fallbackText = nullptr;                 // message field 3, owned, may be null
    int fallbackValue1 = kDefaultFallbackValue1;  // message field 4
    int fallbackValue2 = kDefaultFallbackValue2;  // message field 5
    std::atomic<bool> canceled{false};            // set by the host, read at each step
    Vfs* fileSystem = nullptr;
};

class FtStatus : public Translatable {
  public:
    static constexpr int kObjectId = 2110;

    FtStatus() = default;
    FtStatus(const FtStatus&) = delete;
    FtStatus& operator=(const FtStatus&) = delete;
    ~FtStatus() override;  // frees the six texts

    // Named by their message field numbers: no code here reads them.
    char* text4 = nullptr;
    char* text3 = nullptr;
    bool flag1 = false;
    bool flag2 = false;
    char* text5 = nullptr;
    char* text6 = nullptr;
    char* text7 = nullptr;
    long long count8 = 0;
    long long count9 = 0;
    long long count10 = 0;
    long long count11 = 0;
    char* text12 = nullptr;  // optional on the wire
};

// Translators (op 1 writes *object, any other reads a new one; 0 or -1).
// 2101: fields 1 to 8 required, 9 to 26 optional with their defaults; a field
// that is present but cannot be read as its type fails the read.
int FtTransactionXlator(MessageBase* m, Translatable** object, int op);
// 2102 owner, 2103 group, 2104 mode entry: 1 name, 2 value, both required.
int FtXactXlatorU(MessageBase* m, Translatable** object, int op);
int FtXactXlatorG(MessageBase* m, Translatable** object, int op);
int FtXactXlatorM(MessageBase* m, Translatable** object, int op);
// 2105, 2106, 2107: lists of owner, group and mode entries; 2108 of
// transactions; 2111 of filters. An element that cannot be read fails the
// whole list, freeing what was read.
int FtXactLXlatorU(MessageBase* m, Translatable** object, int op);
int FtXactLXlatorG(MessageBase* m, Translatable** object, int op);
int FtXactLXlatorM(MessageBase* m, Translatable** object, int op);
int FtTransactionLXlator(MessageBase* m, Translatable** object, int op);
int FtFilterLXlator(MessageBase* m, Translatable** object, int op);
// 2109: 1 the transactions (required), then 2 to 5, stopping at the first
// missing one.
int FtXlator(MessageBase* m, Translatable** object, int op);
// 2110: 1 to 11 required, 12 optional.
int FtStatusXlator(MessageBase* m, Translatable** object, int op);
// 2112: 1 kind, 2 pattern, both required.
int FtFilterXlator(MessageBase* m, Translatable** object, int op);

// Registers the translators above in their order of the id table (2101 is
// registered twice there). The directory start calls it at that place
// through Directory::_registerFtXlators, which this area fills at load.
void registerFtXlators();
