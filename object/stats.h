#pragma once

// The records of the statistics the host samples: at each sampling time a
// StatEntry of rows, each StatRow a set of numbered StatData values about one
// object of one class. Files of entries are StatsFile (coms/statsfile.h).
//
// These are plain owning records, with no base and no virtual operations. A row
// owns its label and its values; an entry owns its rows. They belong to one
// thread at a time and take no lock.
//
// Each record writes its part of the statistics payload as a plain sequence of
// tagged values (no object frame, no field numbers) and reads it back:
//   entry: int64 time, int32 rows, the rows
//   row:   int64 class id, int64 object id, string label (null-string tag for
//          none), int32 values, the values
//   value: int32 kind, then int64 for kinds 0 and 1, double for kind 2,
//          nothing for any other kind
// Stored files and peers rely on this layout byte for byte.
//
// Readers are bounded by the bytes: a count read from the payload never sizes
// an allocation; records are added one by one while values can be read, and
// none is created once the codec's sticky error is set.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

class MessageBase;

class StatData {
  public:
    StatData() = default;
    // Kinds 0 and 1 carry an integer (the Java side makes kind 1 of Long and
    // Integer values); kind 2 a double; other kinds carry nothing.
    StatData(unsigned char kind, long long value) : _kind(kind) { _value._int = value; }
    explicit StatData(double value) : _kind(2) { _value._double = value; }

    unsigned char kind() const { return _kind; }
    long long integer() const { return _value._int; }
    double real() const { return _value._double; }

    // A new malloc'd array of n + 1 entries: the n StatData* arguments in order,
    // then null. For a row's values; the row takes it.
    static StatData** createSeriesArray(int n, ...);

    void writeToMessage(MessageBase* m) const;
    // A new value, or null when its kind cannot be read. A kind that does not
    // fit 8 bits reads as 255 (no value), so that writing it back stays
    // readable.
    static StatData* readFromMessage(MessageBase* m);
    // "(%d) %lld, " for kinds 0 and 1, "(%d) %f, " for kind 2, nothing else.
    void dump(FILE* out) const;

  private:
    unsigned char _kind = 0;
    union {
        long long _int;
        double _double;
    } _value = {0};
};

class StatRow {
  public:
    // The longest label kept whole; a longer one keeps its first kMaxLabel - 1
    // characters (stored files hold labels cut so).
    static constexpr size_t kMaxLabel = 256;

    StatRow() = default;
    // Copies `label` (null stays null; cut as above) and takes `values`, a
    // null-terminated malloc'd array (null: no values), with what it points to.
    StatRow(long long classId, long long objectId, const char* label, StatData** values);
    ~StatRow();
    StatRow(const StatRow&) = delete;
    StatRow& operator=(const StatRow&) = delete;

    void writeToMessage(MessageBase* m) const;
    // A new row; fields that cannot be read stay zero or null.
    static StatRow* readFromMessage(MessageBase* m);
    void dump(FILE* out) const;

    long long _classId = 0;
    long long _objectId = 0;
    char* _label = nullptr;        // malloc'd, may be null
    StatData** _values = nullptr;  // null-terminated, malloc'd; may be null
};

class StatEntry {
  public:
    StatEntry() = default;
    explicit StatEntry(long time) : _time(time) {}
    ~StatEntry();
    StatEntry(const StatEntry&) = delete;
    StatEntry& operator=(const StatEntry&) = delete;

    // Takes `row` (null is ignored). The array grows by 20 when full.
    void addRow(StatRow* row);

    void writeToMessage(MessageBase* m) const;
    // A new entry; see the header note on bounds.
    static StatEntry* readFromMessage(MessageBase* m);
    void dump(FILE* out) const;

    long long _time = 0;  // seconds since 1970
    StatRow** _rows = nullptr;
    int _count = 0;
    int _capacity = 0;
};

// "%x %X" of `time` in local time into `buf`, for the dumps.
void formatStatTime(char* buf, size_t size, long long time);

// Grows a malloc'd array of pointers by `step` slots when `count` has reached
// `capacity`; aborts when memory is exhausted.
template <typename T>
void growStatArray(T**& array, int count, int& capacity, int step) {
    if (count < capacity) return;
    void* p = realloc(array, sizeof(T*) * static_cast<size_t>(capacity + step));
    if (!p) abort();
    array = static_cast<T**>(p);
    capacity += step;
}
