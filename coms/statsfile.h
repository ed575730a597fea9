#pragma once

// StatsFile is a period of statistics entries (object/stats.h) as the host
// writes it to disk, sends it between machines and merges a day of it.
//
// A file is either decoded (entries present) or undecoded: a file received in a
// message, or made over a buffer, holds the content form as raw bytes until
// decode() reads them. The raw form is forwarded and written unchanged, so a
// file passes through a machine byte for byte.
//
// The payload: int32 version, int64 start, int64 end, int32 entry count, the
// entries. The content form is the payload behind an 8-byte header (the
// payload's length plus one, then the message type 0, both big-endian; readers
// do not rely on the length). On disk, the 18-byte magic line
// "?vantrel-perfdata\n" and one gzip member holding the content form. Peers and
// stored files rely on these layouts byte for byte.
//
// Reading is bounded by the bytes: decompression stops at the length the
// content declares (Message refuses 0x50000000 and up), buffers grow only as
// bytes arrive, and counts in the payload never size an allocation. A gzip
// stream that is corrupt or cut short reads as no file.
//
// A file belongs to one thread at a time and takes no lock. It owns its
// entries, its path and its raw buffer.

#include <cstddef>
#include <cstdio>
#include <ctime>

#include "object/stats.h"
#include "object/translatable.h"

class MessageBase;

class StatsFile : public Translatable {
  public:
    static constexpr int kVersion = 12;
    // The first line of every statistics file, not compressed.
    static constexpr char kMagic[] = "?vantrel-perfdata\n";
    static constexpr size_t kMagicLength = sizeof kMagic - 1;

    // Empty, version 12, start and end 0.
    StatsFile();
    // Takes `buffer` (malloc'd, in content form), version 0, nothing decoded.
    StatsFile(char* buffer, size_t length);
    ~StatsFile() override;
    StatsFile(const StatsFile&) = delete;
    StatsFile& operator=(const StatsFile&) = delete;

    // Takes `entry` (null is ignored). A start of 0 becomes the entry's time; a
    // later time than the end becomes the end. The array grows by 20 when full.
    void add(StatEntry* entry);

    // The payload of the decoded entries.
    void writeToMessage(MessageBase* m) const;
    // A new decoded file, or null when the version, start, end or count cannot
    // be read. Later records that cannot be read end the reading; fields of the
    // last record begun stay zero or null.
    static StatsFile* readFromMessage(MessageBase* m);

    // Writes `path` (no chroot): the magic line, then a gzip member of the
    // content form at level 9, or of the raw buffer unchanged at the default
    // level. The count of uncompressed bytes written (0 for a raw buffer), or
    // -errno: the file cannot be created, a write or the gzip stream fails, or
    // the content is too large to be read back (EFBIG).
    int writeToFile(const char* path) const;
    // A new decoded file read from `path` (no chroot), or null when it cannot be
    // opened, does not begin with the magic line, its gzip stream is corrupt or
    // cut short, or its payload's header cannot be read.
    static StatsFile* readFromFile(const char* path);

    // The content form in a new malloc'd buffer (a copy of the raw buffer when
    // there is one). 0, or -1 (nothing stored) when it is too large to be read
    // back.
    int writeToBuffer(char** buffer, size_t* length) const;
    // A new decoded file from the content form (not taken), or null as
    // readFromMessage.
    static StatsFile* readFromBuffer(const char* buffer, size_t length);

    // Reads the raw buffer into this file's version, start, end and entries and
    // frees it. 0 (also when there is no raw buffer), or -1 when the payload's
    // header cannot be read: the file then stays undecoded.
    int decode();

    // Among entries with a time above 0 and a row of class `classId`, the one
    // with the greatest time (the earliest on a tie), or null.
    StatEntry* findLatestContainingClsid(long long classId) const;

    // Merges the statistics files of `day` in `directory` (chroot applies to
    // every path: listing, reading, writing and deleting) into
    // "YYYYMMDD-000000.stats" there. The merged file is written to a temporary
    // file in the same directory, synced and renamed into place; only then are
    // the inputs deleted. Files that cannot be read whole stay as they are. 0
    // (also when the directory cannot be opened or holds no file of the day),
    // or -1 when the merged file cannot be written (logged; nothing on disk
    // changes). Progress lines go to standard output.
    static int consolidate(const char* directory, struct tm* day);

    // "start - end (entries)" in local time, then each entry.
    void dump(FILE* out) const;

    // Links used only while consolidating.
    StatsFile* _next = nullptr;
    StatsFile* _previous = nullptr;
    char* _path = nullptr;  // malloc'd; set only while consolidating
    int _version = kVersion;
    long long _start = 0;
    long long _end = 0;
    StatEntry** _entries = nullptr;
    int _count = 0;
    int _capacity = 0;
    char* _raw = nullptr;  // malloc'd content form not yet decoded, or null
    size_t _rawLength = 0;

  private:
    // Reads a payload into this file. -1 (nothing changed) when its header
    // cannot be read.
    int readPayload(MessageBase* m);
    void append(StatEntry* entry);
    // The magic line and the gzip member into `fd`; synced when asked.
    int writeToFd(int fd, bool sync) const;
    static StatsFile* readFile(const char* path, bool adjust, bool* whole);
    // Through a synced temporary file of `directory` renamed to `target`; all
    // paths under the chroot. The count written, or -errno (nothing left).
    int writeReplacing(const char* directory, const char* target, const char* day) const;
};

// The translator of object id 2055. Encoding writes field 1, the content form
// (bytes), and field 2, the start (int64); decoding reads both (either missing
// fails with -1) into a new undecoded file over field 1 with start from field 2.
int StatsFileXlator(MessageBase* m, Translatable** object, int op);
