/*
 * Builds, frees, writes, reads and prints three nested statistics records. Writing and printing go
 * down from entry to row to value; reading follows the same path, each level creating its record
 * once its first field is read and handing it to the level above. The levels share the message's
 * error state: after a failed read the loops stop, and what was read so far is still returned, so
 * a caller may get a short tree. Null comes back only when a record's first field cannot be read.
 */
#include "object/stats.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "object/mesg.h"

namespace {

constexpr int kRowStep = 20;

char* copyLabel(const char* label) {
    if (!label) return nullptr;
    size_t n = strlen(label);
    // A label of exactly 256 characters passes whole, while one of 257 or 300 is cut to 255.
    if (n > StatRow::kMaxLabel) n = StatRow::kMaxLabel - 1;
    char* p = static_cast<char*>(malloc(n + 1));
    if (!p) abort();
    memcpy(p, label, n);
    p[n] = '\0';
    return p;
}

}  // namespace

void formatStatTime(char* buf, size_t size, long long time) {
    time_t t = static_cast<time_t>(time);
    struct tm tm;
    if (size == 0) return;
    // Set first, so that a time localtime_r cannot convert gives an empty text.
    buf[0] = '\0';
    if (localtime_r(&t, &tm)) strftime(buf, size, "%x %X", &tm);
}

// ---- StatData ---------------------------------------------------------------

StatData** StatData::createSeriesArray(int n, ...) {
    // A negative n counts as 0 and gives just the null end. The arguments must be non-null, since
    // a row's loops stop at the first null they meet.
    if (n < 0) n = 0;
    auto** array =
        static_cast<StatData**>(malloc(sizeof(StatData*) * (static_cast<size_t>(n) + 1)));
    if (!array) abort();
    va_list args;
    va_start(args, n);
    for (int k = 0; k < n; k++) array[k] = va_arg(args, StatData*);
    va_end(args);
    array[n] = nullptr;
    return array;
}

void StatData::writeToMessage(MessageBase* m) const {
    m->writeInt32(_kind);
    if (_kind == 0 || _kind == 1)
        m->writeInt64(_value._int);
    else if (_kind == 2)
        m->writeDouble(_value._double);
}

StatData* StatData::readFromMessage(MessageBase* m) {
    int kind = 0;
    if (m->readInt32(kind) != 0) return nullptr;
    auto* d = new StatData();
    // The range test comes before the cast because a cast alone would turn 256 into 0, and writing
    // that back would add an integer the payload never had.
    d->_kind = kind >= 0 && kind <= 255 ? static_cast<unsigned char>(kind) : 255;
    if (kind == 0 || kind == 1)
        m->readInt64(d->_value._int);
    else if (kind == 2)
        m->readDouble(d->_value._double);
    return d;
}

void StatData::dump(FILE* out) const {
    if (_kind == 0 || _kind == 1)
        fprintf(out, "(%d) %lld, ", _kind, _value._int);
    else if (_kind == 2)
        fprintf(out, "(%d) %f, ", _kind, _value._double);
}

// ---- StatRow ----------------------------------------------------------------

StatRow::StatRow(long long classId, long long objectId, const char* label, StatData** values)
    : _classId(classId), _objectId(objectId), _label(copyLabel(label)), _values(values) {}

StatRow::~StatRow() {
    free(_label);
    if (_values) {
        for (StatData** v = _values; *v; v++) delete *v;
        free(_values);
    }
}

void StatRow::writeToMessage(MessageBase* m) const {
    m->writeInt64(_classId);
    m->writeInt64(_objectId);
    m->writeString(_label);
    int n = 0;
    if (_values)
        while (_values[n]) n++;
    m->writeInt32(n);
    for (int k = 0; k < n; k++) _values[k]->writeToMessage(m);
}

StatRow* StatRow::readFromMessage(MessageBase* m) {
    long long classId = 0;
    if (m->readInt64(classId) != 0) return nullptr;
    auto* row = new StatRow();
    row->_classId = classId;
    m->readInt64(row->_objectId);
    m->readString(row->_label);
    int n = 0;
    m->readInt32(n);
    // The array doubles as values arrive, never sized by the count read.
    int count = 0, capacity = 0;
    // A zero or negative count reads nothing and leaves the array null, which a row treats as no
    // values.
    for (int k = 0; k < n && m->getError() == 0; k++) {
        StatData* d = StatData::readFromMessage(m);
        if (!d) break;
        // One slot more than the values, for the null end.
        if (count + 1 >= capacity)
            growStatArray(row->_values, capacity, capacity, capacity ? capacity : 4);
        // Capacity goes 0, 4, 8, 16: the fourth value finds count 3, and 3 + 1 >= 4 doubles the
        // array to fit it and the null.
        row->_values[count++] = d;
        row->_values[count] = nullptr;
    }
    return row;
}

void StatRow::dump(FILE* out) const {
    fprintf(out, "        cls: %lld, id: %lld, label: %s, ", _classId, _objectId,
            _label ? _label : "(null)");
    if (_values)
        for (StatData** v = _values; *v; v++) (*v)->dump(out);
    fputc('\n', out);
}

// ---- StatEntry --------------------------------------------------------------

StatEntry::~StatEntry() {
    for (int k = 0; k < _count; k++) delete _rows[k];
    free(_rows);
}

void StatEntry::addRow(StatRow* row) {
    if (!row) return;
    growStatArray(_rows, _count, _capacity, kRowStep);
    _rows[_count++] = row;
}

void StatEntry::writeToMessage(MessageBase* m) const {
    m->writeInt64(_time);
    m->writeInt32(_count);
    for (int k = 0; k < _count; k++) _rows[k]->writeToMessage(m);
}

StatEntry* StatEntry::readFromMessage(MessageBase* m) {
    long long time = 0;
    if (m->readInt64(time) != 0) return nullptr;
    auto* entry = new StatEntry(time);
    int n = 0;
    m->readInt32(n);
    for (int k = 0; k < n && m->getError() == 0; k++) {
        StatRow* row = StatRow::readFromMessage(m);
        if (!row) break;
        // A row that broke off half-way is not null, so it is kept too; the error then ends the
        // loop.
        entry->addRow(row);
    }
    return entry;
}

void StatEntry::dump(FILE* out) const {
    char when[128];
    formatStatTime(when, sizeof when, _time);
    fprintf(out, "    %s:\n", when);
    for (int k = 0; k < _count; k++) _rows[k]->dump(out);
}
