// The destination's index of a modified-only transaction: the in-memory list
// with its side tables, the receiver's index records, the placement of new
// entries and the local index file left for the next run.
//
// The list keeps its order and its first-match rule; the side tables only
// make the two searches of the walk constant time per entry:
// - indexByHash: name hash to every entry of that hash;
// - indexDirLast: a directory name to the first entry in the list at or
//   below it. In the list's tree order that is where the placement walk,
//   starting from the previous directory's position, stops, so a new entry
//   goes in after the deepest such position without walking the list.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "coms/filemessage.h"
#include "coms/streammessage.h"
#include "ft/ftprotocol.h"
#include "ft/ftsession.h"
#include "object/textcopy.h"
#include "runtime/log.h"
#include "runtime/perf.h"
#include "runtime/sysutil.h"
#include "runtime/vfs.h"

namespace {

constexpr char kIndexProtocolError[] = "Protocol error receiving index";
// The listener hears of a long index at most this often.
constexpr time_t kIndexReportSeconds = 6;
// Records between two looks at the clock.
constexpr int kIndexReportEvery = 101;

bool isEntryType(int type) {
    return type == FT_INDEX_DIR || type == FT_INDEX_FILE || type == FT_INDEX_OTHER ||
           type == FT_INDEX_LINK;
}

_IndexEntry* newEntry(char* name, int type) {
    auto* e = new _IndexEntry();
    e->name = name;
    e->type = type;
    e->hash = makeHash(name != nullptr ? name : "");
    return e;
}

void rehash(_IndexEntry* e) { e->hash = makeHash(e->name != nullptr ? e->name : ""); }

void deleteEntry(_IndexEntry* e) {
    free(e->name);
    free(e->digest);
    free(e->target);
    delete e;
}

// Whether `name` is `dir` or lies below it.
bool atOrBelow(const char* name, const char* dir, size_t dirLength) {
    return name != nullptr && strncmp(name, dir, dirLength) == 0 &&
           (name[dirLength] == '\0' || name[dirLength] == '/');
}

// Reads one record's values after its type and name: time and size, then the
// target of a link and the digest of a file when the stream carries one.
// False when a value cannot be read (or is longer than its bound).
bool readRecordBody(MessageBase* m, _IndexEntry* e, bool withDigest) {
    if (m->readInt64(e->mtime) != 0 || m->readInt64(e->size) != 0) return false;
    if (e->type == FT_INDEX_LINK && ftReadString(m, e->target, kFtMaxName) != 0) return false;
    if (e->type == FT_INDEX_FILE && withDigest && ftReadString(m, e->digest, kFtMaxDigest) != 0)
        return false;
    return true;
}

// An index name as the walk makes names: components joined by single "/",
// without "." components or leading and trailing "/". Rewritten in place
// (never longer); false for a name that is empty then or holds "..", which
// no entry below the source has and which would reach past the destination
// in a removal.
bool normaliseName(char* name) {
    if (name == nullptr) return false;
    std::string out;
    const char* p = name;
    while (*p != '\0') {
        while (*p == '/') p++;
        const char* start = p;
        while (*p != '\0' && *p != '/') p++;
        size_t n = static_cast<size_t>(p - start);
        if (n == 0) break;
        if (n == 1 && start[0] == '.') continue;
        if (n == 2 && start[0] == '.' && start[1] == '.') return false;
        if (!out.empty()) out += '/';
        out.append(start, n);
    }
    if (out.empty()) return false;
    memcpy(name, out.c_str(), out.size() + 1);
    return true;
}

// A record that names a place outside the destination or holds a size no
// file has.
bool plausible(_IndexEntry* e) { return normaliseName(e->name) && e->size >= 0; }

size_t textCost(const char* t) {
    return t != nullptr ? strlen(t) + 1 : 0;
}

// An entry's own cost against the byte budget: its fixed part and its texts.
long long entryCost(const _IndexEntry* e) {
    return kFtIndexEntryCost +
           static_cast<long long>(textCost(e->name) + textCost(e->target) + textCost(e->digest));
}

void logAdded(const _IndexEntry* e) {
    log(_debug_ft, 2, 0, 0, "Add Index: %016llx %s %lld %lld",
        static_cast<unsigned long long>(e->hash), e->name != nullptr ? e->name : "", e->mtime,
        e->size);
}

}  // namespace

// --- the list

void FtSession::appendIndexEntry(_IndexEntry* entry) {
    entry->next = nullptr;
    entry->prev = indexLast;
    if (indexLast != nullptr)
        indexLast->next = entry;
    else
        index = entry;
    indexLast = entry;
    indexByHash.emplace(entry->hash, entry);
    indexBytes += entryCost(entry);
    // The entry stands last, so it is the first at or below only those of its
    // directories that had none yet.
    const char* name = entry->name != nullptr ? entry->name : "";
    for (const char* slash = strchr(name, '/'); slash != nullptr; slash = strchr(slash + 1, '/'))
        addDirKey(std::string(name, slash - name), entry);
    addDirKey(name, entry);
}

bool FtSession::addDirKey(std::string key, _IndexEntry* entry) {
    size_t length = key.size();
    bool added = indexDirLast.try_emplace(std::move(key), entry).second;
    // A deep name makes a key of every prefix: what they hold counts too.
    if (added) indexBytes += static_cast<long long>(length) + kFtIndexEntryCost / 2;
    return added;
}

bool FtSession::indexOverBudget() const {
    return static_cast<long long>(indexByHash.size()) > kFtMaxIndexEntries ||
           indexBytes > _maxIndexBytes;
}

_IndexEntry* FtSession::findIndexEntry(const char* name) {
    if (name == nullptr) return nullptr;
    auto range = indexByHash.equal_range(makeHash(name));
    _IndexEntry* found = nullptr;
    for (auto it = range.first; it != range.second; ++it) {
        _IndexEntry* e = it->second;
        if (e->name == nullptr || strcmp(e->name, name) != 0) continue;
        if (found == nullptr) {
            found = e;
            continue;
        }
        // The same name twice (the table's order is not the list's): the one
        // nearer the head wins, as a walk from the head would find it.
        for (_IndexEntry* p = e->next; p != nullptr; p = p->next) {
            if (p == found) {
                found = e;
                break;
            }
        }
    }
    return found;
}

void FtSession::insertIt(int position, _IndexEntry* from, _IndexEntry* entry) {
    if (index == nullptr) {
        appendIndexEntry(entry);
        return;
    }
    _IndexEntry* at = from != nullptr ? from : index;
    const char* name = entry->name != nullptr ? entry->name : "";
    size_t length = strlen(name);
    for (size_t i = position > 0 ? static_cast<size_t>(position) : 0; i < length; i++) {
        if (name[i] != '/') continue;
        _IndexEntry* hit = nullptr;
        for (_IndexEntry* e = at; e != nullptr; e = e->next) {
            if (atOrBelow(e->name, name, i)) {
                hit = e;
                break;
            }
        }
        if (hit == nullptr) break;
        at = hit;
    }

    entry->prev = at;
    entry->next = at->next;
    if (at->next != nullptr)
        at->next->prev = entry;
    else
        indexLast = entry;
    at->next = entry;
    indexByHash.emplace(entry->hash, entry);
    indexBytes += entryCost(entry);
    // Placed after the first entry at or below its directories, the entry can
    // only be the first of those that had none (as a new directory's own
    // entry is).
    for (const char* slash = strchr(name, '/'); slash != nullptr; slash = strchr(slash + 1, '/'))
        addDirKey(std::string(name, slash - name), entry);
    // Its own name may already have a first entry: one below it that came
    // while the directory's own entry was missing. Unless that is where the
    // placement stopped, it lies after the new entry, which is first now.
    if (!addDirKey(name, entry)) {
        auto own = indexDirLast.find(name);
        if (own->second != at) own->second = entry;
    }
}

_IndexEntry* FtSession::insertIndexEntry(const char* name, int type, const char* target,
                                         const char* digest) {
    _IndexEntry* e = newEntry(copyText(name), type);
    e->seen = true;
    e->target = copyText(target);
    e->digest = copyText(digest);
    if (index == nullptr) {
        appendIndexEntry(e);
        return e;
    }
    // The deepest directory of the name that the list holds anything of: the
    // walk from the head, prefix by prefix, stops at the first entry at or
    // below it. The first prefix that the list lacks ends the walk.
    _IndexEntry* at = index;
    const char* n = e->name != nullptr ? e->name : "";
    std::string prefix;
    for (const char* slash = strchr(n, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
        prefix.assign(n, slash - n);
        auto it = indexDirLast.find(prefix);
        if (it == indexDirLast.end()) break;
        at = it->second;
    }
    // Past the last "/" nothing is left for insertIt to walk.
    insertIt(static_cast<int>(strlen(n)), at, e);
    return e;
}

void FtSession::freeIndex() {
    for (_IndexEntry* e = index; e != nullptr;) {
        _IndexEntry* next = e->next;
        deleteEntry(e);
        e = next;
    }
    index = indexLast = nullptr;
    indexByHash.clear();
    indexDirLast.clear();
    indexBytes = 0;
}

long long FtSession::_maxIndexBytes = kFtMaxIndexBytes;

namespace {

// A record of a name the list already holds (a local file cut short and
// then the receiver's whole index) updates that entry: a second, unseen copy
// would be taken for an entry gone from the source and removed at the
// destination.
void addRecord(FtSession* s, std::unique_ptr<_IndexEntry> e) {
    _IndexEntry* old = s->findIndexEntry(e->name);
    if (old == nullptr) {
        logAdded(e.get());
        s->appendIndexEntry(e.release());
        return;
    }
    old->type = e->type;
    old->mtime = e->mtime;
    old->size = e->size;
    s->indexBytes += static_cast<long long>(textCost(e->digest) + textCost(e->target)) -
                     static_cast<long long>(textCost(old->digest) + textCost(old->target));
    std::swap(old->digest, e->digest);
    std::swap(old->target, e->target);
    logAdded(old);
    deleteEntry(e.release());
}

}  // namespace

// --- the receiver's index (reader thread)

void FtSession::getIndex(bool withDigests) {
    // The sender touches the list only once indexComplete or failed is set;
    // after a failure it leaves the list alone, so the records that still
    // follow an error record may be read into it meanwhile.
    int counter = 0;
    time_t lastReport = 0;
    int type = 0;
    bool ended = false;
    while (in->readInt32(type) == 0) {
        if (type == FT_INDEX_END) {
            ended = true;
            break;
        }
        if (counter < kIndexReportEvery) {
            counter++;
        } else {
            counter = 0;
            time_t now = time(nullptr);
            if (listener != nullptr && now - lastReport >= kIndexReportSeconds) {
                listener->progress("<index>", "<index>", "<index>", 0, 1, 0, 1);
                lastReport = now;
            }
        }

        char* name = nullptr;
        if (ftReadString(in, name, kFtMaxName) != 0) break;
        heard();
        indexRecords.fetch_add(1, std::memory_order_relaxed);
        log(_debug_ft, 2, 0, 0, "FT recv Receive index entry: %s", name != nullptr ? name : "");

        if (type == FT_INDEX_ERROR) {
            int code = 0;
            char* text = nullptr;
            if (in->readInt32(code) == 0 && ftReadString(in, text, kFtMaxReplyText) == 0) {
                const char* t = text != nullptr ? text : "";
                const char* n = name != nullptr ? name : "";
                log(_debug_ft, 2, 0, 0, "Error indexing file: %s, %s", n, t);
                replyBlock.lock();
                snprintf(detail, sizeof detail, "%s", t);
                free(errorSource);
                errorSource = copyText(n);
                replyBlock.unlock();
                fail("Error indexing file: %s, %s", n, t);
            }
            // A record that cannot be read leaves the read error set: the
            // next type fails too and ends the index as damaged.
            free(text);
            free(name);
            continue;
        }
        if (!isEntryType(type)) {
            free(name);
            continue;
        }
        std::unique_ptr<_IndexEntry> e(newEntry(name, type));
        if (!readRecordBody(in, e.get(), withDigests)) {
            deleteEntry(e.release());
            break;
        }
        if (!plausible(e.get())) {
            // Read on to the end record, so the replies after it stay in step.
            log(_debug_ft, 4, 0, 0, "FT: index record refused: %.200s, size %lld",
                e->name != nullptr ? e->name : "(null)", e->size);
            deleteEntry(e.release());
            if (!isFailed()) fail("%s", kIndexProtocolError);
            continue;
        }
        rehash(e.get());
        // A digest costs the receiver a read of the whole file.
        if (withDigests && e->type == FT_INDEX_FILE)
            indexDigestedBytes.fetch_add(std::min(e->size, kFtMaxDigestedPerRecord),
                                         std::memory_order_relaxed);
        addRecord(this, std::move(e));
        // Checked once the record is in: one record adds at most its names'
        // few MiB of keys past the bound.
        if (indexOverBudget()) {
            log(_debug_ft, 4, 0, 0, "FT: index past %lld entries or %lld bytes", kFtMaxIndexEntries,
                _maxIndexBytes);
            // The rest is not read: the stream cannot be followed past it.
            in->setError(-12);
            break;
        }
    }

    if (ended) {
        replyBlock.lock();
        indexComplete.store(true, std::memory_order_release);
        replyBlock.broadcast();
        replyBlock.unlock();
        return;
    }
    log(_debug_ft, 2, 0, 0, "%s", kIndexProtocolError);
    // A stream broken off after the transfer failed (a wait that ran out
    // shuts it down) keeps the failure's own texts.
    failFromPeer(kIndexProtocolError, nullptr, nullptr, nullptr);
}

// --- the local index file (sending thread)

bool FtSession::indexFilePath(const FtTransaction* transaction, char* out, size_t size) {
    if (transaction == nullptr || transaction->indexName == nullptr || size == 0) return false;
    // The target's name comes from the asset record or the caller's host
    // text; it must stay one file name beside the index name.
    const std::string& target = targetName;
    if (target.find('\0') != std::string::npos || target.find('/') != std::string::npos ||
        target.find("..") != std::string::npos) {
        log(_debug_ft, 4, 0, 0, "FT: no index file for target name %.200s", target.c_str());
        return false;
    }
    int n = snprintf(out, size, "%s-%s", transaction->indexName, target.c_str());
    if (n < 0 || static_cast<size_t>(n) >= size) {
        log(_debug_ft, 4, 0, 0, "FT: index file name for %s too long", transaction->indexName);
        return false;
    }
    return true;
}

bool FtSession::readLocalIndex(MessageBase* m, const char* indexName) {
    bool first = true;
    int type = 0;
    for (;;) {
        // Not even a first type: an empty file, a whole empty index.
        if (m->readInt32(type) != 0) return first;
        first = false;
        if (type == FT_INDEX_END) return true;
        char* name = nullptr;
        if (!isEntryType(type) || ftReadString(m, name, kFtMaxName) != 0) break;
        std::unique_ptr<_IndexEntry> e(newEntry(name, type));
        if (!readRecordBody(m, e.get(), true) || !plausible(e.get())) {
            deleteEntry(e.release());
            break;
        }
        rehash(e.get());
        addRecord(this, std::move(e));
        // A file past the bounds is not ours (we never write one): the rest
        // comes from the receiver, within the same bounds.
        if (indexOverBudget()) break;
    }
    log(_debug_ft, 2, 0, 0, "index file: %s bad or corrupted", indexName ? indexName : "");
    return false;
}

void FtSession::runIndexPhase(FtTransaction* transaction) {
    Vfs* fs = ft->fileSystem;
    // A list left by an earlier transaction (validation kept it, with
    // indexComplete still set) is another destination's: taken for this one
    // its entries would be removed below this destination, and the wait
    // would not wait for the receiver's new index.
    freeIndex();
    indexComplete.store(false, std::memory_order_release);
    char path[4096];
    if (transaction->indexName != nullptr && indexFilePath(transaction, path, sizeof path)) {
        log(_debug_ft, 2, 0, 0, "Will use index: %s", path);
        transcriptf("\nWill use index from prior run: %s\n", path);
        VfsFile* file = nullptr;
        if (fs->open(path, &file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0, true) != 0) {
            log(fs->getLastError(), "Unable to open index file.  Will re-index");
        } else {
            bool complete;
            {
                FileMessage m(file, 2);
                complete = readLocalIndex(&m, transaction->indexName);
            }
            file->close();
            delete file;
            if (complete) {
                log(_debug_ft, 2, 0, 0, "FT: send FT_INSTALL_IN_PLACE");
                writeCode(FT_INSTALL_IN_PLACE);
                return;
            }
        }
    }

    transcriptf("\nRetrieving index from destination.\n");
    flushTranscript();
    log(_debug_ft, 2, 0, 0, "FT: send FT_INDEX_START");
    indexRequested.store(true);
    if (protocol == 2)
        out->writeCmd(transaction->md5Index ? FT_INDEX_START_MD5 : FT_INDEX_START);
    else
        out->writeInt32(FT_INDEX_START);
    out->writeString(transaction->destination);
    log(_debug_ft, 2, 0, 0, "wait index");
    waitForIndex();
    log(_debug_ft, 2, 0, 0, "index complete");
}

void FtSession::writeLocalIndex(FtTransaction* transaction) {
    Vfs* fs = ft->fileSystem;
    VfsFile* file = nullptr;
    std::string finalPath, sidePath;
    if (transaction->indexName != nullptr) {
        char path[4096];
        int err = 0;
        if (!indexFilePath(transaction, path, sizeof path)) {
            snprintf(path, sizeof path, "%s-%s", transaction->indexName, targetName.c_str());
            err = EINVAL;
        } else {
            // The previous index stays in place until the receiver has
            // confirmed this session (commitLocalIndexes).
            finalPath = path;
            sidePath = finalPath + ".part";
            if (fs->open(sidePath.c_str(), &file,
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600, true) != 0) {
                err = fs->getLastError();
                file = nullptr;
            } else if (fchmod(file->getFd(), 0600) != 0) {
                // A file left by an earlier run keeps its mode through O_TRUNC.
                log(_debug_ft, 4, errno, 0, "FT: cannot restrict the mode of %s", sidePath.c_str());
            }
        }
        if (err != 0) {
            char text[132];
            s_strerror(err, text, sizeof text);
            transcriptf("\nError: Unable to write index, %s\n    (%d) %s\n", path, err, text);
        }
    }

    std::unique_ptr<FileMessage> m;
    if (file != nullptr) m = std::make_unique<FileMessage>(file, 1);
    for (_IndexEntry* e = index; e != nullptr; e = e->next) {
        if (m == nullptr || !e->seen || !isEntryType(e->type)) continue;
        m->writeInt32(e->type);
        m->writeString(e->name);
        m->writeInt64(e->mtime);
        m->writeInt64(e->size);
        if (e->type == FT_INDEX_LINK) m->writeString(e->target);
        if (e->type == FT_INDEX_FILE) m->writeString(e->digest);
    }
    freeIndex();
    indexComplete.store(false, std::memory_order_release);
    if (m != nullptr) {
        m->writeInt32(FT_INDEX_END);
        bool whole = m->getError() == 0;
        m.reset();
        file->close();
        delete file;
        if (whole) {
            // A later transaction with the same index replaced the side file.
            for (auto it = pendingIndexes.begin(); it != pendingIndexes.end();)
                it = it->second == finalPath ? pendingIndexes.erase(it) : it + 1;
            pendingIndexes.emplace_back(sidePath, finalPath);
        } else {
            // A file cut by a failed write is never put in place.
            log(_debug_ft, 4, 0, 0, "FT: the index file was not written whole");
            fs->unlink(sidePath.c_str(), true);
        }
    }
}

void FtSession::commitLocalIndexes(bool confirmed) {
    Vfs* fs = ft->fileSystem;
    for (const auto& [side, path] : pendingIndexes) {
        if (confirmed && fs->rename(side.c_str(), path.c_str(), true) == 0) continue;
        if (confirmed) {
            int err = fs->getLastError();
            char text[132];
            s_strerror(err, text, sizeof text);
            transcriptf("\nError: Unable to write index, %s\n    (%d) %s\n", path.c_str(), err,
                        text);
        } else {
            log(_debug_ft, 2, 0, 0, "FT: index %s kept from the previous run", path.c_str());
        }
        fs->unlink(side.c_str(), true);
    }
    pendingIndexes.clear();
}
