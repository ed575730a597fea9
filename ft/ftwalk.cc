// The tree walk and the per-entry copy of a push transaction (sending thread;
// large files are read and compressed ahead of it, see BlockPipe).

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coms/streammessage.h"
#include "ft/fmatch.h"
#include "ft/ftcopyutil.h"
#include "ft/ftprotocol.h"
#include "ft/ftrecords.h"
#include "ft/ftsession.h"
#include "object/acl.h"
#include "runtime/log.h"
#include "runtime/sysutil.h"
#include "runtime/vfs.h"

namespace {

constexpr int kPathMax = 4095;  // characters of a path, as the walk's buffers hold
constexpr int kLinkBuf = 2048;
constexpr int kIndexLinkBuf = 4096;
constexpr int kRealPathBuf = 4096;
constexpr size_t kShortNameMax = 255;

struct LevelRow {
    const char* extension;
    int level;
};

// Already-compressed formats go as stored; text compresses well.
constexpr LevelRow _cte[] = {
    {".zip", 0}, {".gz", 0},   {".tgz", 0},  {".tbz", 0}, {".gif", 0}, {".bzip", 0}, {".bz2", 0},
    {".png", 0}, {".jpg", 0},  {".jpeg", 0}, {".mp3", 0}, {".mp4", 0}, {".iso", 9},  {".tiff", 7},
    {".txt", 8}, {".shar", 2}, {".z", 0},    {".c", 8},   {".h", 8},
};

int levelFor(const char* path, int compressionLevel) {
    int level = compressionLevel;
    const char* slash = strrchr(path, '/');
    if (slash != nullptr) {
        const char* dot = strrchr(slash + 1, '.');
        if (dot != nullptr) {
            level = 3;
            for (const LevelRow& row : _cte)
                if (strcasecmp(dot, row.extension) == 0) level = row.level;
        }
    }
    return level < 0 || level > 9 ? 3 : level;
}

// The source's own name where one is needed: "." for a directory, else the
// text after its last "/" (else "\\"), cut to 255 bytes; "." without either.
std::string shortNameOf(const char* path, bool isDirectory) {
    if (isDirectory) return ".";
    const char* cut = strrchr(path, '/');
    if (cut == nullptr) cut = strrchr(path, '\\');
    if (cut == nullptr) return ".";
    return std::string(cut + 1).substr(0, kShortNameMax);
}

// `path` lies at or below `dir` (whole components: /a does not hold /ab).
bool isWithin(const char* path, const char* dir) {
    size_t n = strlen(dir);
    while (n > 1 && dir[n - 1] == '/') n--;
    if (n == 1 && dir[0] == '/') return path[0] == '/';
    return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// The part of `path` inside the chroot prefix, or null when it lies outside.
const char* insideJail(const char* path, const char* jail) {
    size_t n = strlen(jail);
    while (n > 0 && jail[n - 1] == '/') n--;
    if (strncmp(path, jail, n) != 0) return nullptr;
    if (path[n] == '\0') return "/";
    return path[n] == '/' ? path + n : nullptr;
}

// zlib's set-up (a few hundred KiB of state) costs more than compressing a
// small file, so each thread keeps one stream and resets it between files.
struct CachedStream {
    ~CachedStream() {
        if (live) deflateEnd(&z);
    }
    z_stream z{};
    bool live = false;
    bool inUse = false;
    int level = 0;
};
thread_local CachedStream tStream;

// One zlib stream written as bytes values of at most 32768 bytes.
class Deflater {
  public:
    // `logWrites`: each frame is logged (the synchronisation's stretches).
    explicit Deflater(FtSession* session, bool logWrites = false)
        : _session(session), _logWrites(logWrites) {}
    ~Deflater() { end(); }
    bool init(int level) {
        if (tStream.inUse) {  // a second stream on this thread: one of its own
            memset(&_own, 0, sizeof _own);
            _z = &_own;
            _live = deflateInit(_z, level) == Z_OK;
            return _live;
        }
        if (tStream.live && deflateReset(&tStream.z) == Z_OK &&
            (tStream.level == level ||
             deflateParams(&tStream.z, level, Z_DEFAULT_STRATEGY) == Z_OK)) {
            tStream.level = level;
        } else {
            if (tStream.live) deflateEnd(&tStream.z);
            memset(&tStream.z, 0, sizeof tStream.z);
            tStream.live = deflateInit(&tStream.z, level) == Z_OK;
            tStream.level = level;
            if (!tStream.live) return false;
        }
        _z = &tStream.z;
        tStream.inUse = true;
        _live = true;
        return true;
    }
    // Compresses `n` bytes; with `finish` the stream ends with them.
    void push(const char* data, size_t n, bool finish) {
        _z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        _z->avail_in = static_cast<uInt>(n);
        do {
            _z->next_out = reinterpret_cast<Bytef*>(_out);
            _z->avail_out = sizeof _out;
            deflate(_z, finish ? Z_FINISH : Z_NO_FLUSH);
            size_t have = sizeof _out - _z->avail_out;
            if (have > 0) {
                if (_logWrites)
                    log(_debug_ft, 2, 0, 0, "FT: writeBytes: %d", static_cast<int>(have));
                _session->out->writeBytes(have, _out);
                _session->bytesSent += static_cast<long long>(have);
            }
        } while (_z->avail_out == 0);
    }
    z_stream* stream() { return _z; }
    void end() {
        if (!_live) return;
        if (_z == &_own)
            deflateEnd(_z);
        else
            tStream.inUse = false;  // reset at its next use
        _live = false;
    }

  private:
    FtSession* _session;
    bool _logWrites;
    z_stream* _z = nullptr;
    z_stream _own;
    bool _live = false;
    char _out[FT_FRAME_SIZE];
};

// Fails the transfer with a file-system detail and tells the listener.
void failFs(FtSession* session, FtTransaction* t, Vfs* fs, const char* format, const char* arg) {
    session->setErrorFromFs(fs);
    session->fail(format, arg);
    session->reportError(t);
}

void failPlain(FtSession* session, FtTransaction* t, const char* format, const char* arg) {
    session->fail(format, arg);
    session->reportError(t);
}

struct EntryState {
    const char* path;
    const char* name;   // null for the source itself
    const char* shown;  // the name, else the short name
    struct stat* st;
    long long mtimeMs;
    char target[kIndexLinkBuf];
    bool haveTarget = false;
};

// A file rewritten while it was read is read again this many times before
// it counts as changed during the copy.
constexpr int kRereads = 2;

void sendLink(FtTransaction* t, FtSession* session, Vfs* fs, EntryState& e);
// 0, or 1 when the file changed while it was read: its stream was left
// unfinished (the receiver installs nothing of it) and it may be read again.
int fullCopy(FtTransaction* t, FtSession* session, Ft* ft, Vfs* fs, EntryState& e);
int copyEntry(FtTransaction* t, FtSession* session, Ft* ft, Vfs* fs, const char* path,
              const char* name, struct stat* st, int algorithm, bool resend, int attempt = 0);

}  // namespace

// --- the walk

void FtTransaction::copyPart(FtSession* session, Ft* ft, Vfs* fs, const char* path,
                             const char* name) {
    if (ft->canceled.load()) return;
    struct stat st;
    int rc = name == nullptr ? fs->stat(path, &st, false) : fs->lstat(path, &st, false);
    if (rc != 0) {
        if (name != nullptr && fs->getLastError() == ENOENT && tolerateChanges) {
            session->transcriptf("Warning: %s\n    Removed during copy.\n", path);
            return;
        }
        failFs(session, this, fs, "Unable to stat: %s [2]", path);
        return;
    }
    if (copyFile(session, ft, fs, path, name, &st, algorithm) != 0 || !S_ISDIR(st.st_mode)) return;

    VfsDirectory* listing = nullptr;
    if (fs->opendir(path, &listing, false) != 0) {
        failFs(session, this, fs, "Unable to open directory: %s", path);
        return;
    }
    std::unique_ptr<VfsDirectory> own(listing);
    const char* entry;
    while (!ft->canceled.load() && !session->isFailed() &&
           (entry = listing->readNext()) != nullptr) {
        if (strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0) continue;
        std::string childPath = std::string(path) + "/" + entry;
        std::string childName = name != nullptr ? std::string(name) + "/" + entry : entry;
        // A cut path would name another file: the entry fails instead.
        if (childPath.size() > size_t(kPathMax)) {
            ftSetDetail(session, ENAMETOOLONG);
            failPlain(session, this, "Unable to stat: %s [2]", childPath.c_str());
            return;
        }
        copyPart(session, ft, fs, childPath.c_str(), childName.c_str());
    }
}

int FtTransaction::copyFile(FtSession* session, Ft* ft, Vfs* fs, const char* path, const char* name,
                            struct stat* st, int algorithm) {
    return copyEntry(this, session, ft, fs, path, name, st, algorithm, false);
}

namespace {

// copyFile; `resend` marks the complete new entry after a synchronisation
// gave up, which must not register the file for validation a second time.
int copyEntry(FtTransaction* t, FtSession* session, Ft* ft, Vfs* fs, const char* path,
              const char* name, struct stat* st, int algorithm, bool resend, int attempt) {
    const bool isDir = S_ISDIR(st->st_mode);
    const bool isLink = S_ISLNK(st->st_mode);
    const std::string shortName = shortNameOf(path, isDir);
    const char* key = name != nullptr ? name : shortName.c_str();

    EntryState e;
    e.path = path;
    e.name = name;
    e.shown = key;
    e.st = st;
    e.mtimeMs = s_fixFileTime(&st->st_mtim);

    // 1. Filters, below the source only.
    if (name != nullptr && fmatch(name, isDir, t->filters) == PAT_EXCLUDE) {
        session->transcriptf("Excluded by filter...                 %s\n", name);
        if (S_ISREG(st->st_mode)) ft->totalSize -= st->st_size;
        return isDir ? 1 : 0;
    }

    // 2. The destination's index.
    bool lookedUp = t->modifiedOnly && !(name == nullptr && isDir);
    _IndexEntry* found = nullptr;
    bool changed = true;
    long long indexSize = 0, indexTime = 0;
    if (lookedUp) {
        found = session->findIndexEntry(key);
        if (found != nullptr && isLink && found->type == FT_INDEX_LINK) {
            int n = fs->readLink(path, e.target, sizeof e.target, false);
            if (n >= 0) e.haveTarget = true;
            changed = !(n >= 0 && found->target != nullptr && strcmp(e.target, found->target) == 0);
            if (!changed) session->filesSkipped++;
        } else if (found != nullptr && isDir) {
            session->filesSkipped++;
        } else if (found != nullptr) {
            if (algorithm == -1) {
                changed = true;
            } else {
                long long diff = e.mtimeMs - found->mtime;
                if (diff >= 1001 || diff <= -1001) {
                    log(_debug_ft, 2, 0, 0,
                        "%s: copying (index/tlm, local = %lld, remote = %lld, diff = %lld)", key,
                        e.mtimeMs, found->mtime, diff);
                } else if (st->st_size != found->size) {
                    log(_debug_ft, 2, 0, 0, "%s: copying (index/file size)", key);
                } else {
                    changed = false;
                    if (t->md5Index && found->digest != nullptr && found->digest[0] != '\0') {
                        VfsFile* raw = nullptr;
                        char local[33];
                        // md5sum counts in int: a larger file cannot be summed
                        // whole, so it is sent rather than taken as unchanged.
                        if (st->st_size > 0x7FFFFFFF) {
                            changed = true;
                        } else if (ftOpenEntry(fs, path, name == nullptr, st, &raw) == 0) {
                            FilePtr file(raw);
                            if (file->md5sum(static_cast<int>(st->st_size), local) == 0 &&
                                strcmp(local, found->digest) != 0) {
                                session->transcriptf("    %s: local: %s, remote: %s\n", key, local,
                                                     found->digest);
                                log(_debug_ft, 2, 0, 0, "%s: copying (index/md5sum)", key);
                                changed = true;
                            }
                        }
                    }
                }
            }
            if (!changed) {
                // Counted like unchanged links: the summary's skipped files.
                session->filesSkipped++;
                if (S_ISREG(st->st_mode)) {
                    session->transcriptf("Not modified...                       %s\n", key);
                    ft->totalSize -= found->size;
                }
            }
        } else if (isDir) {
            session->filesSkipped++;
        }
        if (found != nullptr) {
            found->seen = true;
            indexSize = found->size;
            indexTime = found->mtime;
        }
    }

    // 3. Validation registers every regular file the lookup saw.
    if (t->validate && lookedUp && S_ISREG(st->st_mode) && !resend)
        t->addRetry(path, key, algorithm);

    // 4.
    if (!changed) {
        log(_debug_ft, 2, 0, 0, "Skipped %s (index)", key);
        return 0;
    }

    // 5. The entry code. Entries that are never read (FIFOs, devices,
    // sockets) always go as data, so they take no synchronisation.
    const bool special = !isDir && !isLink && !S_ISREG(st->st_mode);
    int code;
    if (!t->modifiedOnly || (name == nullptr && isDir)) {
        log(_debug_ft, 2, 0, 0, "FT: send FT_RECV_PART2");
        code = FT_RECV_PART;
        found = nullptr;
        indexSize = indexTime = 0;
        session->out->writeInt32(FT_RECV_PART);
    } else if (found == nullptr || algorithm == 0 || algorithm == -1 || special) {
        log(_debug_ft, 2, 0, 0, "FT: send FT_RECV_PART2");
        code = FT_RECV_PART2;
        algorithm = 0;
        session->out->writeInt32(FT_RECV_PART2);
    } else {
        log(_debug_ft, 2, 0, 0, "FT: send FT_RECV_PART3");
        code = FT_RECV_PART3;
        session->out->writeInt32(FT_RECV_PART3);
        session->out->writeInt32(algorithm);
    }

    // 6. New entries join the index written for the next run.
    _IndexEntry* indexed = found;
    if (t->modifiedOnly && t->indexName != nullptr && name != nullptr && found == nullptr) {
        int type = FT_INDEX_FILE;
        const char* target = nullptr;
        if (isDir) {
            type = FT_INDEX_DIR;
        } else if (isLink) {
            type = FT_INDEX_LINK;
            if (!e.haveTarget && fs->readLink(path, e.target, kLinkBuf, false) >= 0)
                e.haveTarget = true;
            if (e.haveTarget) target = e.target;
        }
        indexed = session->insertIndexEntry(name, type, target, "");
    }

    // 7. The entry record.
    StreamMessage* out = session->out;
    out->writeString(name);
    out->writeInt32(static_cast<int>(st->st_mode));
    out->writeInt64(static_cast<long long>(st->st_size));
    if (code != FT_RECV_PART) out->writeInt64(e.mtimeMs);
    {
        std::unique_ptr<Acl> acl(fs->getAcl(path, st, false));
        out->writeString(acl ? acl->getText() : nullptr);
    }
    if (indexed != nullptr) {
        indexed->size = static_cast<long long>(st->st_size);
        indexed->mtime = e.mtimeMs;
    }

    // 8. By kind.
    if (isDir) {
        if (name != nullptr && found == nullptr) {
            char when[64];
            ftFileTime(st->st_mtime, when, sizeof when);
            session->transcriptf("%s Directory           %s\n", when, name);
        }
        return 0;
    }
    if (isLink) {
        sendLink(t, session, fs, e);
        return 0;
    }

    // 9.
    t->currentLevel = levelFor(path, t->compressionLevel);

    // 10.
    if (algorithm <= 0) {
        if (fullCopy(t, session, ft, fs, e) == 0) return 0;
        if (attempt < kRereads) {
            // Read again as a complete new entry, with the file as it is now.
            session->transcriptf("Warning: %s\n    File changed while being read; sending it again.\n",
                                 e.shown);
            struct stat now;
            int rc = name == nullptr ? fs->stat(path, &now, false) : fs->lstat(path, &now, false);
            if (rc == 0 && S_ISREG(now.st_mode))
                return copyEntry(t, session, ft, fs, path, name, &now, -1, true, attempt + 1);
        }
        session->transcriptf("Warning: %s\n    File changed while being transferred.\n", e.shown);
        if (!t->tolerateChanges) {
            session->transcriptf("Error: %s\n    File changed while being transferred.\n", e.shown);
            failPlain(session, t, "File changed during copy: %s", e.shown);
        }
        // Tolerated: the receiver keeps what it had, nothing torn is
        // installed, and the index must not say otherwise.
        if (indexed != nullptr) indexed->mtime = 0;
        return 0;
    }
    if (algorithm != 1 && algorithm != 2) {
        log(_debug_ft, 5, 0, 0, "NO ALG for diff ft");
        int r = copyEntry(t, session, ft, fs, path, name, st, -1, true);
        return r == -2 ? -1 : r;
    }
    int r;
    if (special) {
        // Announced with the transaction's algorithm (FT_RECV_PART): give the
        // synchronisation up at once, without opening, and send the entry in
        // full (as empty data).
        session->out->writeCmd(FT_SYNC_END);
        r = -2;
    } else if (algorithm == 1) {
        r = t->syncFileAlg1(session, ft, fs, path, name, shortName.c_str(), st, algorithm,
                            indexSize, indexTime);
    } else {
        r = t->syncFileAlg2(session, ft, fs, path, name, shortName.c_str(), st, algorithm,
                            indexSize, indexTime);
    }
    if (r == -1) return -1;
    if (r == -2) return copyEntry(t, session, ft, fs, path, name, st, -1, true);
    return r;
}

void writeNotFollowed(FtSession* session) {
    session->out->writeBool(false);
    session->out->writeString("");
}

void sendLink(FtTransaction* t, FtSession* session, Vfs* fs, EntryState& e) {
    if (!t->copyLinks) {
        writeNotFollowed(session);
        return;
    }
    if (!e.haveTarget) {
        if (fs->readLink(e.path, e.target, kLinkBuf, false) < 0) {
            writeNotFollowed(session);
            return;
        }
        e.haveTarget = true;
    }
    char when[64];
    ftFileTime(e.st->st_mtime, when, sizeof when);
    const char* jail = fs->getChroot();
    // With a chroot the link is always resolved: its target must stay inside.
    if (t->ignoreOutOfTreeLinks || t->ignoreOtherFsLinks || jail != nullptr) {
        // Resolution works on paths inside the chroot (its lookups add the
        // prefix), while the walk's paths carry the prefix.
        const char* base = e.path;
        if (jail != nullptr) {
            base = insideJail(e.path, jail);
            if (base == nullptr) {
                log(_debug_ft, 2, 0, 0, "Unable to expand real path of %s, %s", e.path, e.target);
                writeNotFollowed(session);
                return;
            }
        }
        char linkReal[kRealPathBuf];
        if (fs->realPath(linkReal, sizeof linkReal, base, e.target, false) != 0) {
            if (fs->getLastError() == ELOOP) {
                session->out->writeBool(true);
                session->out->writeString(e.target);
                session->transcriptf(
                    "%s Link                %s\n    -> %s (Warning: link creates a "
                    "loop)\n",
                    when, e.shown, e.target);
                return;
            }
            log(_debug_ft, 2, 0, 0, "Unable to expand real path of %s, %s", e.path, e.target);
            writeNotFollowed(session);
            return;
        }
        // In the file system's own terms: the chroot prefix and the path in it.
        std::string hostReal = jail != nullptr ? std::string(jail) + linkReal : linkReal;
        if (jail != nullptr && !isWithin(hostReal.c_str(), jail)) {
            session->transcriptf(
                "%s Link                %s\n    -> %s (Prohibited -- Attempted "
                "jail break)\n",
                when, e.shown, e.target);
            writeNotFollowed(session);
            return;
        }
        if (t->ignoreOutOfTreeLinks || t->ignoreOtherFsLinks) {
            char sourceReal[kRealPathBuf];
            if (fs->realPath(sourceReal, sizeof sourceReal, t->source, nullptr, false) != 0) {
                log(_debug_ft, 2, 0, 0, "Unable to expand real path of %s", t->source);
                writeNotFollowed(session);
                return;
            }
            if (t->ignoreOutOfTreeLinks && !isWithin(linkReal, sourceReal)) {
                session->transcriptf(
                    "%s Link                %s\n    -> %s (Ignored -- Out of "
                    "tree)\n",
                    when, e.shown, e.target);
                writeNotFollowed(session);
                return;
            }
            if (t->ignoreOtherFsLinks && fs->isSameFileSystem(sourceReal, linkReal, true) != 1) {
                session->transcriptf(
                    "%s Link                %s\n    -> %s (Ignored -- Out of file "
                    "system)\n",
                    when, e.shown, e.target);
                writeNotFollowed(session);
                return;
            }
        }
    }
    session->out->writeBool(true);
    session->out->writeString(e.target);
    session->transcriptf("%s Link                %s\n    -> %s\n", when, e.shown, e.target);
    session->filesCopied++;
}

void copiedLine(FtSession* session, EntryState& e) {
    char when[64], size[32];
    ftFileTime(e.st->st_mtime, when, sizeof when);
    s_format_number(size, sizeof size, static_cast<long long>(e.st->st_size));
    session->transcriptf("%s %19s %s\n", when, size, e.shown);
    session->filesCopied++;
}

// The file as read now differs from the status it was announced with (or
// from what it was when opened): a write came in between.
bool changedSince(const struct stat& a, const struct stat& b) {
    return a.st_size != b.st_size || a.st_mtim.tv_sec != b.st_mtim.tv_sec ||
           a.st_mtim.tv_nsec != b.st_mtim.tv_nsec || a.st_ctim.tv_sec != b.st_ctim.tv_sec ||
           a.st_ctim.tv_nsec != b.st_ctim.tv_nsec;
}

}  // namespace

void (*ftReadHook)(const char* path, long long bytesRead) = nullptr;
long long ftPipelineFrom = 1 << 20;

namespace {

// One block of a full copy as read and compressed: what the sending thread
// needs to report it and the frames to write, in order.
struct Block {
    enum Kind { kData, kReadError, kGrew, kShrank, kChanged };
    Kind kind = kData;
    int n = 0;            // bytes read
    long long total = 0;  // bytes read so far
    int err = 0;          // kReadError: the file system's error
    bool shrank = false;  // the file ended short (kShrank: and that fails it)
    bool last = false;    // the zlib stream ends with this block
    std::string out;      // the compressed bytes
    std::vector<uint32_t> frames;  // their cut into bytes values
};

// Reads a file block by block and compresses it into one zlib stream. Used
// by one thread at a time (the sender's, or the pipe's reader).
class BlockSource {
  public:
    BlockSource(VfsFile* file, Vfs* fs, const char* path, long long size,
                const struct stat& atOpen, bool tolerate)
        : _file(file), _fs(fs), _path(path), _size(size), _remaining(size), _atOpen(atOpen),
          _tolerate(tolerate) {}
    ~BlockSource() {
        if (_own) deflateEnd(&_ownStream);
    }
    // Compresses into `z`, set up already and not owned (the thread's cached
    // stream, on the sending thread).
    void use(z_stream* z) { _z = z; }
    // Compresses into a stream of its own, for another thread.
    bool init(int level) {
        memset(&_ownStream, 0, sizeof _ownStream);
        _own = deflateInit(&_ownStream, level) == Z_OK;
        _z = _own ? &_ownStream : nullptr;
        return _own;
    }
    // Fills `b` with the next block, compressed; false when nothing follows
    // it. With `raw` the block's bytes are read there (FT_FRAME_SIZE of room)
    // and left for the caller to compress.
    bool produce(Block& b, char* raw = nullptr) {
        // The slot keeps its buffers from block to block.
        b.kind = Block::kData;
        b.n = 0;
        b.total = 0;
        b.err = 0;
        b.shrank = b.last = false;
        b.out.clear();
        b.frames.clear();
        char* into = raw != nullptr ? raw : _buf;
        int n = _file->read(into, FT_FRAME_SIZE);
        if (n < 0) {
            b.kind = Block::kReadError;
            b.err = _fs->getLastError();  // kept per thread: read it here
            return false;
        }
        _total += n;
        b.n = n;
        b.total = _total;
        if (_total > _size) {
            if (!_tolerate) {
                b.kind = Block::kGrew;
                return false;
            }
        } else if (n == 0 && _size != 0) {
            b.shrank = true;
            if (!_tolerate) {
                b.kind = Block::kShrank;
                return false;
            }
        }
        b.last = _remaining - n == 0 || n > _remaining || b.shrank;
        if (ftReadHook != nullptr) ftReadHook(_path, _total);
        if (b.last) {
            struct stat now;
            if (fstat(_file->getFd(), &now) == 0 && changedSince(now, _atOpen)) {
                b.kind = Block::kChanged;
                return false;
            }
        }
        if (raw == nullptr) compress(b, n);
        _remaining -= n;
        return _remaining > 0 && !b.last;
    }

  private:
    void compress(Block& b, int n) {
        _z->next_in = reinterpret_cast<Bytef*>(_buf);
        _z->avail_in = static_cast<uInt>(n);
        do {
            size_t at = b.out.size();
            b.out.resize(at + FT_FRAME_SIZE);
            _z->next_out = reinterpret_cast<Bytef*>(&b.out[at]);
            _z->avail_out = FT_FRAME_SIZE;
            deflate(_z, b.last ? Z_FINISH : Z_NO_FLUSH);
            size_t have = FT_FRAME_SIZE - _z->avail_out;
            b.out.resize(at + have);
            if (have > 0) b.frames.push_back(static_cast<uint32_t>(have));
        } while (_z->avail_out == 0);
    }

    VfsFile* _file;
    Vfs* _fs;
    const char* _path;
    long long _size;
    long long _remaining;
    long long _total = 0;
    struct stat _atOpen;
    bool _tolerate;
    z_stream* _z = nullptr;
    z_stream _ownStream;
    bool _own = false;
    char _buf[FT_FRAME_SIZE];
};

// Reads a large file ahead of the sending thread and compresses it on
// several threads. The file is cut into chunks of kChunkBlocks blocks; each
// chunk is compressed as raw deflate primed with the 32 KiB before it and
// ended with a sync flush (the last with the stream's end), so the chunks
// joined, behind the zlib header and before the Adler-32 of the whole file,
// are one zlib stream as the receiver expects. One thread reads (in order,
// with the same checks as an inline copy), the others compress; at most
// kDepth chunks are in memory. The sender runs it with start(), takes
// chunks in order with next() and gives each back with done(); destroying
// the pipe stops and joins every thread, so the file and its source outlive
// every read.
class BlockPipe {
  public:
    static constexpr int kChunkBlocks = 16;  // 512 KiB of the file
    static constexpr size_t kDepth = 8;
    static constexpr size_t kWindow = 32768;

    struct Chunk {
        std::vector<Block> blocks;  // as read: sizes, events; no bytes
        std::string input;
        std::string dictionary;  // the 32 KiB of the file before this chunk
        Block out;               // the compressed bytes and their frames
        bool first = false;
        bool end = false;     // the zlib stream ends here (with its check)
        uLong adler = 1;      // the file's Adler-32 so far (for `end`)
        int state = 0;        // 0 free, 1 read, 2 compressing, 3 compressed
        bool failed = false;  // the compressor could not run
    };

    BlockPipe(BlockSource& source, int level) : _source(source), _level(level) {}
    ~BlockPipe() { stop(); }
    // Starts the compressors, then the reader, so nothing of the file is read
    // unless the pipe runs. False when no thread could be had (a thread
    // limit, no room for a stack): all are joined and the caller copies the
    // file inline.
    bool start() {
        unsigned n = std::thread::hardware_concurrency();
        int workers = n > 4 ? 3 : n > 2 ? 2 : 1;
        try {
            _workers.reserve(static_cast<size_t>(workers));
            for (int i = 0; i < workers; i++) _workers.emplace_back([this] { compress(); });
        } catch (const std::exception&) {
            // Fewer compressors than asked for still make a pipe.
        }
        if (!_workers.empty()) {
            try {
                _reader = std::thread([this] { read(); });
                return true;
            } catch (const std::exception&) {
            }
        }
        stop();
        return false;
    }
    // The next chunk, compressed; waits for it. The reader's last chunk (an
    // error, a change, the end) always comes, so this never waits for
    // nothing.
    Chunk* next() {
        std::unique_lock<std::mutex> g(_lock);
        Chunk* c = &_ring[_head];
        _cv.wait(g, [c] { return c->state == 3; });
        return c;
    }
    void done() {
        {
            std::lock_guard<std::mutex> g(_lock);
            _ring[_head].state = 0;
            _head = (_head + 1) % kDepth;
        }
        _cv.notify_all();
    }

  private:
    void stop() {
        {
            std::lock_guard<std::mutex> g(_lock);
            _stop = true;
        }
        _cv.notify_all();
        if (_reader.joinable()) _reader.join();
        for (std::thread& w : _workers) w.join();
        _workers.clear();
    }

    void read() {
        size_t tail = 0;
        std::string window;  // the last 32 KiB read
        uLong adler = adler32(0L, Z_NULL, 0);
        bool first = true;
        for (bool more = true; more;) {
            Chunk* c = &_ring[tail];
            {
                std::unique_lock<std::mutex> g(_lock);
                _cv.wait(g, [&] { return _stop || c->state == 0; });
                if (_stop) return;
            }
            // A free slot is this thread's until it is marked read.
            c->blocks.clear();
            c->input.clear();
            c->dictionary = window;
            c->first = first;
            c->end = false;
            c->failed = false;
            first = false;
            for (int k = 0; k < kChunkBlocks && more; k++) {
                c->blocks.emplace_back();
                Block& b = c->blocks.back();
                size_t at = c->input.size();
                c->input.resize(at + FT_FRAME_SIZE);
                more = _source.produce(b, &c->input[at]);
                c->input.resize(at + static_cast<size_t>(b.kind == Block::kData ? b.n : 0));
                if (b.kind == Block::kData && b.n > 0)
                    adler = adler32(adler, reinterpret_cast<const Bytef*>(&c->input[at]),
                                    static_cast<uInt>(b.n));
                if (b.kind == Block::kData && b.last) c->end = true;
            }
            c->adler = adler;
            if (c->input.size() >= kWindow) {
                window.assign(c->input, c->input.size() - kWindow, kWindow);
            } else {
                window += c->input;
                if (window.size() > kWindow) window.erase(0, window.size() - kWindow);
            }
            {
                std::lock_guard<std::mutex> g(_lock);
                c->state = 1;
                tail = (tail + 1) % kDepth;
            }
            _cv.notify_all();
        }
    }

    void compress() {
        z_stream z;
        memset(&z, 0, sizeof z);
        bool live = deflateInit2(&z, _level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        for (;;) {
            Chunk* c = nullptr;
            {
                std::unique_lock<std::mutex> g(_lock);
                // Chunks are taken in file order: the next one read.
                _cv.wait(g, [&] { return _stop || _ring[_pick].state == 1; });
                if (_stop) break;
                c = &_ring[_pick];
                c->state = 2;
                _pick = (_pick + 1) % kDepth;
            }
            c->failed = !live || !deflateChunk(z, *c);
            {
                std::lock_guard<std::mutex> g(_lock);
                c->state = 3;
            }
            _cv.notify_all();
        }
        if (live) deflateEnd(&z);
    }

    bool deflateChunk(z_stream& z, Chunk& c) {
        std::string& out = c.out.out;
        out.clear();
        c.out.frames.clear();
        if (deflateReset(&z) != Z_OK) return false;
        if (c.first) {
            // The zlib header as deflateInit writes it for this level.
            int flevel = _level < 2 ? 0 : _level < 6 ? 1 : _level == 6 ? 2 : 3;
            unsigned header = (0x78u << 8) | static_cast<unsigned>(flevel << 6);
            header += 31 - header % 31;
            out.push_back(static_cast<char>(header >> 8));
            out.push_back(static_cast<char>(header & 0xff));
        }
        if (!c.dictionary.empty() &&
            deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(c.dictionary.data()),
                                 static_cast<uInt>(c.dictionary.size())) != Z_OK)
            return false;
        z.next_in = reinterpret_cast<Bytef*>(c.input.data());
        z.avail_in = static_cast<uInt>(c.input.size());
        int rc;
        do {
            size_t at = out.size();
            out.resize(at + FT_FRAME_SIZE);
            z.next_out = reinterpret_cast<Bytef*>(&out[at]);
            z.avail_out = FT_FRAME_SIZE;
            rc = deflate(&z, c.end ? Z_FINISH : Z_SYNC_FLUSH);
            out.resize(at + (FT_FRAME_SIZE - z.avail_out));
            if (rc == Z_STREAM_ERROR) return false;
        } while (z.avail_out == 0);
        if (c.end) {
            if (rc != Z_STREAM_END) return false;
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<char>((c.adler >> shift) & 0xff));
        }
        for (size_t at = 0; at < out.size(); at += FT_FRAME_SIZE)
            c.out.frames.push_back(
                static_cast<uint32_t>(std::min<size_t>(FT_FRAME_SIZE, out.size() - at)));
        return true;
    }

    BlockSource& _source;
    int _level;
    std::mutex _lock;
    std::condition_variable _cv;
    Chunk _ring[kDepth];
    size_t _head = 0;  // the sender's next chunk
    size_t _pick = 0;  // the compressors' next chunk
    bool _stop = false;
    std::thread _reader;
    std::vector<std::thread> _workers;
};

int fullCopy(FtTransaction* t, FtSession* session, Ft* ft, Vfs* fs, EntryState& e) {
    const long long size = static_cast<long long>(e.st->st_size);
    Deflater z(session);

    // Entries that are not regular files are never opened: reading a FIFO or
    // a device would block or never end. They go as an empty stream.
    if (!S_ISREG(e.st->st_mode)) {
        if (!z.init(t->currentLevel)) {
            ftSetDetail(session, ENOMEM);
            failPlain(session, t, "Unable to initialize deflator: %s", e.path);
            return 0;
        }
        z.push(nullptr, 0, true);
        z.end();
        copiedLine(session, e);
        return 0;
    }

    VfsFile* raw = nullptr;
    struct stat atOpen = *e.st;
    int opened = ftOpenEntry(fs, e.path, e.name == nullptr, e.st, &raw, &atOpen);
    if (opened == -1) {
        failFs(session, t, fs, "Unable to open file: %s", e.path);
        return 0;
    }
    FilePtr file(raw);
    if (!z.init(t->currentLevel)) {
        ftSetDetail(session, ENOMEM);
        failPlain(session, t, "Unable to initialize deflator: %s", e.path);
        return 0;
    }
    if (opened == -2) {
        // Another file stands at the path now (a swap for a link, say):
        // nothing of it is read.
        session->transcriptf("Warning: %s\n    File changed while being transferred.\n", e.shown);
        ftSizeLine(session, size, 0);
        if (!t->tolerateChanges) {
            session->transcriptf("Error: %s\n    File changed while being transferred.\n", e.shown);
            failPlain(session, t, "File changed during copy: %s", e.shown);
            return 0;
        }
        z.push(nullptr, 0, true);
        if (session->protocol == 2 && size > 0) session->out->writeBytes(0, "");
        z.end();
        copiedLine(session, e);
        return 0;
    }

    // Written to since the walk looked at it: the record's size and time are
    // no longer the file's.
    if (changedSince(atOpen, *e.st)) {
        if (session->protocol == 2) session->out->writeBytes(0, "");
        z.end();
        return 1;
    }
    log(_debug_ft, 2, 0, 0, "expected file size is: %lld (%s)", size, e.path);
    BlockSource source(file.get(), fs, e.path, size, atOpen, t->tolerateChanges);
    // A large file is read and compressed ahead on a thread of its own while
    // this one encrypts and sends; a small one costs less than the hand-over.
    std::unique_ptr<BlockPipe> pipe;
    if (size >= ftPipelineFrom) {
        if (!source.init(t->currentLevel)) {
            ftSetDetail(session, ENOMEM);
            failPlain(session, t, "Unable to initialize deflator: %s", e.path);
            return 0;
        }
        pipe = std::make_unique<BlockPipe>(source, t->currentLevel);
        // No thread to be had: the file goes inline like a small one.
        if (!pipe->start()) pipe.reset();
    }
    if (!pipe) source.use(z.stream());
    // Reused from file to file: most files are small.
    thread_local Block here;
    long long remaining = size;
    long long total = 0;
    bool last = false;
    // One block as read: its counts, its events, then its frames (`frames`
    // may be a chunk's, written after its last block's events were seen).
    auto take = [&](Block& b, Block* frames) -> int {
        total = b.total;
        if (b.kind != Block::kReadError) session->bytesRead += b.n;
        if (frames != nullptr) {
            size_t at = 0;
            for (uint32_t n : frames->frames) {
                session->out->writeBytes(n, frames->out.data() + at);
                session->bytesSent += static_cast<long long>(n);
                at += n;
            }
        }
        switch (b.kind) {
            case Block::kReadError:
                ftSetDetail(session, b.err);
                failPlain(session, t, "Unable to read: %s", e.path);
                return 0;
            case Block::kGrew: {
                char a[32], c[32];
                session->transcriptf("Error: %s\n    File grew while being transferred.\n",
                                     e.shown);
                session->transcriptf(
                    "    File size at copy start = %s, bytes read during copy = %s\n",
                    s_format_number(a, sizeof a, size), s_format_number(c, sizeof c, total));
                failPlain(session, t, "File grew during copy: %s", e.shown);
                return 0;
            }
            case Block::kChanged:
                // The stream is finished only for bytes that are one state of
                // the file: a write during the read (same size or not) leaves
                // it unfinished, and the receiver installs nothing of it.
                if (session->protocol == 2) session->out->writeBytes(0, "");
                return 1;
            default:
                break;
        }
        if (b.shrank) {
            session->transcriptf("Warning: %s\n    File shrank while being transferred.\n",
                                 e.shown);
            ftSizeLine(session, size, total);
            if (b.kind == Block::kShrank) {
                failPlain(session, t, "File shrank during copy: %s", e.shown);
                return 0;
            }
        }
        last = b.last;
        remaining -= b.n;
        return -1;
    };
    do {
        if (!pipe) {
            source.produce(here);
            int r = take(here, &here);
            if (r >= 0) return r;
            continue;
        }
        BlockPipe::Chunk* c = pipe->next();
        if (c->failed) {
            ftSetDetail(session, ENOMEM);
            failPlain(session, t, "Unable to initialize deflator: %s", e.path);
            return 0;
        }
        // The chunk's bytes go before the events of its last block: the
        // order of an inline copy, which sends each block before reading on.
        for (size_t k = 0; k < c->blocks.size(); k++) {
            int r = take(c->blocks[k], k == 0 ? &c->out : nullptr);
            if (r >= 0) return r;
        }
        pipe->done();
    } while (remaining > 0 && !last && !ft->canceled.load() && !session->isFailed());

    if (ft->canceled.load()) {
        session->transcriptf("Error: %s\n    File was not copied due to cancel\n", e.shown);
        failPlain(session, t, "File not copied due to cancel: %s", e.shown);
        return 0;
    }
    if (session->protocol == 2) {
        // Tells the receiver that the stream stops short of the recorded size.
        if (remaining > 0) session->out->writeBytes(0, "");
        if (!session->isFailed() && total != size) {
            session->transcriptf("Warning: %s\n    File changed while being transferred.\n",
                                 e.shown);
            ftSizeLine(session, size, total);
            if (!t->tolerateChanges) {
                session->transcriptf("Error: %s\n    File changed while being transferred.\n",
                                     e.shown);
                failPlain(session, t, "File changed during copy: %s", e.shown);
                return 0;
            }
        }
    }
    z.end();
    // A copy cut short by a failure elsewhere is not counted as copied.
    if (session->isFailed()) return 0;
    copiedLine(session, e);
    return 0;
}

}  // namespace

int FtTransaction::deflateOut(FtSession* session, Ft* ft, Vfs* fs, VfsFile* file, long long offset,
                              long long length, const char* path, const char* name,
                              const char* shortName) {
    const char* shown = name != nullptr ? name : shortName;
    log(_debug_ft, 2, 0, 0, "Ft: sending FT_SYNC_WRITE. offs = %lld, len = %lld", offset, length);
    session->out->writeCmd(FT_SYNC_WRITE);
    session->out->writeInt64(offset);
    session->out->writeInt64(length);
    Deflater z(session, true);
    if (!z.init(currentLevel)) {
        session->transcriptf(
            "Error: %s\n    File was not copied because of a problem initializing zlib", shown);
        // Reported, but the transfer goes on: the caller ends the entry.
        session->replyBlock.lock();
        snprintf(session->message, sizeof session->message, "Unable to initialize deflator: %s",
                 path);
        session->replyBlock.unlock();
        session->reportError(this);
        return -1;
    }
    std::unique_ptr<char[]> buf(new char[FT_FRAME_SIZE]);
    long long done = 0;
    bool finished = false;
    while (done < length && !finished && !ft->canceled.load() && !session->isFailed()) {
        long long left = length - done;
        int want = left < FT_FRAME_SIZE ? static_cast<int>(left) : FT_FRAME_SIZE;
        int n = file->read(buf.get(), want);
        if (n < 0) {
            z.end();
            failFs(session, this, fs, "Unable to read: %s", path);
            return -1;
        }
        done += n;
        session->bytesRead += n;
        finished = n == 0 || done == length;
        z.push(buf.get(), static_cast<size_t>(n), finished);
    }
    z.end();
    return 0;
}

// --- shared helpers

int ftOpenEntry(Vfs* fs, const char* path, bool followLinks, const struct stat* st, VfsFile** out,
                struct stat* opened) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    VfsFile* file = nullptr;
    if (fs->open(path, &file, flags, 0, false) != 0) {
        // O_NOFOLLOW refuses a link that has taken the file's place.
        if (!followLinks && fs->getLastError() == ELOOP) return -2;
        return -1;
    }
    struct stat now;
    if (fstat(file->getFd(), &now) != 0 || now.st_dev != st->st_dev || now.st_ino != st->st_ino ||
        (now.st_mode & S_IFMT) != (st->st_mode & S_IFMT)) {
        file->close();
        delete file;
        return -2;
    }
    if (opened != nullptr) *opened = now;
    *out = file;
    return 0;
}

void ftFileTime(time_t t, char* out, size_t size) {
    struct tm tm;
    localtime_r(&t, &tm);
    if (strftime(out, size, "%x %X", &tm) == 0 && size > 0) out[0] = '\0';
}

void ftSetDetail(FtSession* session, int err) {
    char text[132];
    s_strerror(err, text, sizeof text);
    session->replyBlock.lock();
    snprintf(session->detail, sizeof session->detail, "(%d) %s", err, text);
    session->replyBlock.unlock();
}

void ftSizeLine(FtSession* session, long long size, long long bytesRead) {
    char a[32], b[32];
    session->transcriptf("    File size at copy start = %s, bytes read during copy = %s\n",
                         s_format_number(a, sizeof a, size),
                         s_format_number(b, sizeof b, bytesRead));
}
