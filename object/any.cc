/*
 * Implements a tagged value: the low 16 bits of _type name the kind of content in the union _v,
 * the high 16 bits a subtype such as a date. A text, reference, array or held object belongs to
 * the value; copyFrom duplicates it and freeContent releases it by tag, so tag, content and pool
 * flags must change together. An object read from a message can stay encoded bytes until getObject
 * decodes it in place; comparison, hashing and type names do not look inside before that.
 * AnyXlator carries a value as tag, content and subtype, with the valuewire functions as a
 * shortcut for plain contents.
 */
#include "object/any.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <typeinfo>

#include "object/anyarray.h"
#include "object/memcodec.h"
#include "object/mesg.h"
#include "object/nesting.h"
#include "object/nodepool.h"
#include "object/scriptregistry.h"
#include "object/valuewire.h"
#include "runtime/asanpoison.h"
#include "runtime/log.h"
#include "runtime/sysutil.h"
#include "runtime/utf8.h"

namespace {

// The first two are results of getField, for an encoded value and for null or undefined;
// kFunctionId is the object id that getTypeOf reports as "function".
constexpr int kTypeMismatch = 16;
constexpr int kUndefinedOrNull = 123;
constexpr int kFunctionId = 9224;

// Number forms are written into 80 characters: a longer fixed-point form is cut
// after its 79th character before the zeros are trimmed. Peers and stored
// texts rely on the exact form.
constexpr size_t kNumberTextMax = 79;

// Null stays null, because strdup must not be given one. The copy is malloc'ed and so fits the
// free() in freeContent.
char* dupText(const char* text) {
    return text == nullptr ? nullptr : strdup(text);
}

// "%f" of the value in the C locale whatever locale the host or the JVM has
// set, then cut and trimmed as the text form requires.
char* formatDouble(double value) {
    // The longest double has 309 integer digits; with sign, point and six decimals that is 317
    // characters, so the conversion fits before the cut to 79.
    char buf[512];
    // to_chars writes no terminator: the last byte is held back for the NUL that is set below. A
    // failed conversion gives length 0 and so an empty text.
    auto res = std::to_chars(buf, buf + sizeof(buf) - 1, value, std::chars_format::fixed, 6);
    size_t n = res.ec == std::errc() ? static_cast<size_t>(res.ptr - buf) : 0;
    if (n > kNumberTextMax) n = kNumberTextMax;
    buf[n] = '\0';
    trimNumeric(buf);
    return strdup(buf);
}

// The longest result, the smallest 64-bit integer, takes 20 characters and the NUL. The caller
// frees the text.
char* formatInt(long long value) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%lld", value);
    return strdup(buf);
}

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's
// civil_from_days), valid over the whole range of an int64 millisecond count.
void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 0000-03-01, so that a leap day is the last day of its counted year and needs
    // no special case. For 1970-01-01 z becomes 719468.
    z += 719468;
    // An era is 400 years or 146097 days. Division truncates toward zero, so 146096 is subtracted
    // first for negative z to round down: -1 gives era -1, not 0. That keeps doe within 0 to
    // 146096. For z = 719468 era is 4 and doe 135080.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365, which gives a year of the era from 0 to 399.
    // For doe 135080: (135080 - 92 + 3 - 0) / 365 = 369, so y is 1969 until the correction at the
    // end.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March as 0, and each run of five from there has 153 days
    // (31+30+31+30+31). In the example doy is 306, mp is 1532 / 153 = 10 and d is 306 - 306 + 1 =
    // 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year: the example ends as 1970-01-01.
    if (m <= 2) y++;
}

// Splits the count into days, seconds of the day and milliseconds, and corrects each negative
// remainder by borrowing from the larger unit. For -1, milli becomes 999 and secs -1; then rem
// becomes 86399 and days -1, which is 23:59:59.999 on the day before the epoch.
char* formatDate(long long ms) {
    // Seconds rounded toward negative infinity, so times before 1970 print as
    // valid times (-1 is 1969-12-31T23:59:59.999Z).
    long long secs = ms / 1000;
    long long milli = ms % 1000;
    if (milli < 0) {
        milli += 1000;
        secs--;
    }
    long long days = secs / 86400;
    long long rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days--;
    }
    long long year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    char buf[64];
    snprintf(buf, sizeof(buf), "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", year, month, day,
             static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
             static_cast<int>(rem % 60), static_cast<int>(milli));
    return strdup(buf);
}

// Puts the quote character at both ends of a malloc'ed copy; the three extra bytes are the two
// quotes and the NUL. `text` must not be null, which toString checks before calling.
char* quoted(const char* text, char quote) {
    size_t n = strlen(text);
    char* out = static_cast<char*>(malloc(n + 3));
    out[0] = quote;
    memcpy(out + 1, text, n);
    out[n + 1] = quote;
    out[n + 2] = '\0';
    return out;
}

// Truncation toward zero to a 64-bit integer, defined for every double: NaN
// hashes to 0 and values beyond the range saturate.
unsigned long hashDouble(double v) {
    constexpr double kTwo63 = 9223372036854775808.0;
    if (std::isnan(v)) return 0;
    // Converting a double of 2^63 or more to a signed integer is undefined, so 2^63 is taken off
    // first and put back as the top bit: 2^63 + 2048 leaves 2048 and gives 2^63 | 2048. From 2^64
    // on, infinity included, the result is the largest unsigned value.
    if (v >= kTwo63) {
        double rest = v - kTwo63;
        if (rest >= kTwo63) return std::numeric_limits<unsigned long>::max();
        return static_cast<unsigned long>(static_cast<long long>(rest)) | (1UL << 63);
    }
    // The comparison is strict because -2^63 itself can be converted. Smaller values, minus
    // infinity included, saturate there.
    if (v < -kTwo63) return static_cast<unsigned long>(std::numeric_limits<long long>::min());
    return static_cast<unsigned long>(static_cast<long long>(v));
}

// The object when its id has a translator, else null: a script can put any
// object into a value (a function, say), and sending it must not reach the
// codec's missing-translator assertion, which ends the process when assertions
// are fatal. Such an object travels as a null object, under the codec's line.
const Translatable* encodable(int id, const Translatable* object) {
    // A null object passes through without a lookup or a log line, and the caller writes it as a
    // null object.
    if (object == nullptr || MessageBase::findXlatorFn(id) != nullptr) return object;
    log(0, "Fatal error: unable to find translator for object id: %d", id);
    return nullptr;
}

}  // namespace

// The float fills four bytes of the union. Clearing the rest first leaves no undefined bytes for
// copyFrom, which copies the union whole.
Any::Any(float value) : _type(kFloat) {
    _v.l = 0;
    _v.f = value;
}
// Keeps its own copy of the text, which may be null; the caller's text is untouched.
Any::Any(const char* text) : _type(kString | (static_cast<uint32_t>(kMtsString) << 16)) {
    _v.s = dupText(text);
}
// Takes over `text` without copying it. It must come from malloc, since freeContent passes it to
// free(). Going through the text constructor with null sets the string tag and subtype without
// allocating.
Any* Any::newStringTaking(char* text) {
    Any* value = new Any(static_cast<const char*>(nullptr));
    value->_v.s = text;
    return value;
}
// The ObjRef is made even for a null object, so a null reference can appear as an ObjRef holding
// null as well as a null _v.ref. Readers of _v.ref check for both.
Any::Any(Translatable* object) : _type(kReference) {
    _v.ref = new ObjRef(object);
}
// Takes over the array; freeContent deletes it.
Any::Any(AnyArray* array) : _type(kArray) {
    _v.array = array;
}
// Takes over an object and uses its own id as the tag, so that the content can later be copied and
// sent by that id's translator. A null object leaves a plain null value.
Any::Any(Held, Translatable* object) : _type(kNull) {
    _v.obj = object;
    if (object == nullptr) return;
    int id = object->getObjectID();
    // An id alone does not prove the class, so the cast decides. An object that claims the array
    // id without being an AnyArray goes on to the reference case below, since code that sees the
    // kArray tag uses _v.array unchecked.
    if (id == kArray) {
        AnyArray* array = dynamic_cast<AnyArray*>(object);
        if (array != nullptr) {
            _v.array = array;
            _type = kArray;
            return;
        }
    }
    // Ids from 1 to 10 are the tags of plain values.
    if (id <= kUndefined || id >= 0xFFFF || id == kArray) {
        // No tag can name such a class: the object is held by reference
        // instead, so that it is still owned and freed.
        _vantrel_assert("type < 0xFFFF", "dirbase", __LINE__);
        _v.ref = new ObjRef(object);
        _type = kReference;
        return;
    }
    setType(id);
}

// The flag is what makes operator delete hand the block back to the node pool; a pooled block must
// not reach the heap or the thread's spare list.
Any* Any::newPooled() {
    Any* value = new (nodepool::allocate(sizeof(Any))) Any();
    value->_inPool = true;
    return value;
}

// `text` must not be null. The value and its text come from the pool separately, and a text longer
// than kMaxBlock with its NUL goes to the heap instead.
Any* Any::newPooledString(const char* text) {
    // Held until its text is had, so that running out of memory there
    // returns the value's block too.
    std::unique_ptr<Any> value(newPooled());
    size_t n = strlen(text) + 1;
    bool pooled = n <= nodepool::kMaxBlock;
    char* copy = pooled ? static_cast<char*>(memcpy(nodepool::allocate(n), text, n)) : dupText(text);
    // Tag, pointer and _poolContent are set after the copy exists. Until then the value holds
    // nothing, so freeing it early touches no text. _poolContent records which allocator the text
    // came from and must match it.
    value->_type = kString | (static_cast<uint32_t>(kMtsString) << 16);
    value->_v.s = copy;
    value->_poolContent = pooled;
    return value.release();
}

// Here the ObjRef lies in a pool block too, so it cannot be deleted: _poolContent makes
// freeContent run its destructor by hand and release the block.
Any* Any::newPooledReference(Translatable* object) {
    std::unique_ptr<Any> value(newPooled());
    value->_v.ref = new (nodepool::allocate(sizeof(ObjRef))) ObjRef(object);
    value->_type = kReference;
    value->_poolContent = true;
    return value.release();
}

namespace {

// Each thread keeps a few freed value blocks for its next values: scripts
// make and drop values at every step, and the heap's own free lists are
// shared by every block size. Under the address sanitizer blocks go back to
// the heap at once, so that a use after free is still seen.
#if defined(VANTREL_ASAN)
constexpr int kSpareValues = 0;
#else
// Upper limit of blocks kept by each thread; further freed blocks go to the heap. Zero turns the
// list off in both operator new and operator delete.
constexpr int kSpareValues = 256;
#endif

// The link lies inside the freed block itself, so the list needs no memory of its own.
struct SpareBlock {
    SpareBlock* next;
};

// Without a destructor of its own: values may still be freed by destructors
// of other thread-locals after the guard below has given the blocks back.
struct Spares {
    SpareBlock* head = nullptr;
    int count = 0;
    bool armed = false;  // the guard is registered
    bool gone = false;   // the thread is ending: blocks go to the heap
};
thread_local Spares tSpares;

// Runs at the end of a thread that has kept spare blocks. `gone` is set before the list is
// emptied, so that a value freed later in the thread's exit does not start a new list that nothing
// would empty.
struct SparesGuard {
    ~SparesGuard() {
        Spares& s = tSpares;
        s.gone = true;
        while (SpareBlock* b = s.head) {
            s.head = b->next;
            ::operator delete(b);
        }
        s.count = 0;
    }
};
thread_local SparesGuard tSparesGuard;

}  // namespace

// Out of line, so that the compiler pairs the class's own allocation and
// release functions rather than what they call.
void* Any::operator new(size_t bytes) {
    // The list holds blocks of exactly sizeof(Any), so a request of another size goes to the heap.
    // The list belongs to the thread and needs no lock.
    if (kSpareValues > 0 && bytes == sizeof(Any)) {
        Spares& s = tSpares;
        if (SpareBlock* b = s.head) {
            s.head = b->next;
            s.count--;
            return b;
        }
    }
    return ::operator new(bytes);
}

void Any::operator delete(void* block) {
    ::operator delete(block);
}

// A destroying delete: the language calls it with the object still alive, so it can look at the
// value and must run the destructor itself.
void Any::operator delete(Any* value, std::destroying_delete_t) {
    // Read before the destructor, since members may not be read after it.
    bool pooled = value->_inPool;
    value->~Any();
    if (pooled) {
        nodepool::release(value, sizeof(Any));
        return;
    }
    Spares& s = tSpares;
    // A block may be freed on another thread than the one that made it; it then joins the freeing
    // thread's list. A full list or an ending thread sends it to the heap.
    if (kSpareValues > 0 && s.count < kSpareValues && !s.gone) {
        if (!s.armed) {
            // Registers the guard's destructor with the thread's exit.
            s.armed = true;
            (void)&tSparesGuard;
        }
        auto* b = reinterpret_cast<SpareBlock*>(value);
        b->next = s.head;
        s.head = b;
        s.count++;
        return;
    }
    ::operator delete(value);
}

Any& Any::operator=(const Any& other) {
    // Without this check clear() would drop the very content that copyFrom is about to read.
    if (this == &other) return *this;
    clear();
    copyFrom(other);
    return *this;
}

// Replaces the tag and keeps the subtype. The content is not touched, so the caller must see to it
// that _v fits the new tag. A tag outside 0 to 0xFFFE changes nothing.
void Any::setType(int type) {
    if (type < 0 || type >= 0xFFFF) {
        _vantrel_assert("type < 0xFFFF", "dirbase", __LINE__);
        return;
    }
    _type = (_type & 0xFFFF0000u) | static_cast<uint32_t>(type);
}

// The counterpart for the upper half: tag 7 with subtype 3 gives 0x00030007. A subtype outside 0
// to 0xFFFE leaves the old one in place.
void Any::setMtsType(int mts) {
    if (mts < 0 || mts >= 0xFFFF) {
        _vantrel_assert("t < 0xFFFF", "dirbase", __LINE__);
        return;
    }
    _type = (_type & 0xFFFFu) | (static_cast<uint32_t>(mts) << 16);
}

// Takes over `bytes` without copying. They must come from the codec's opaque buffers, because
// freeContent returns them there. `type` says what object the bytes hold and is what decoding is
// asked for later.
void Any::setEncoded(int type, char* bytes, size_t length) {
    clear();
    setType(type);
    _v.bytes = bytes;
    _encoded = true;
    _encodedLength = length;
}

// Copies `other` into this value, which holds nothing.
void Any::copyFrom(const Any& other) {
    _type = other._type;
    // Encoded bytes are duplicated as they are, without decoding, so copying cannot fail on bytes
    // that do not decode. This test comes before the switch because the tag then describes the
    // encoded object, not what _v points to.
    if (other._encoded) {
        _v.bytes = MessageBase::dupOpaqueObjectBuffer(other._v.bytes,
                                                      static_cast<size_t>(other._encodedLength));
        _encoded = true;
        _encodedLength = other._encodedLength;
        return;
    }
    switch (other.getType()) {
        case kNoType:
            log(0, "Any::Any called on bad object");
            _vantrel_assert("false", "dirbase", __LINE__);
            _v.l = 0;
            return;
        case kNull:
        case kBool:
        case kInt32:
        case kInt64:
        case kFloat:
        case kDouble:
        case kUndefined:
            _v = other._v;
            return;
        case kString:
        case kChar:
            // The copy is on the heap even when the source's text is pooled. That is why
            // _poolContent is not copied and has to be false in the receiving value.
            _v.s = dupText(other._v.s);
            return;
        case kReference:
            // The new value gets an ObjRef of its own, since each value deletes the one it has;
            // the array below is copied for the same reason.
            _v.ref = other._v.ref == nullptr ? nullptr : new ObjRef(*other._v.ref);
            return;
        case kArray:
            _v.array = other._v.array == nullptr ? nullptr : new AnyArray(*other._v.array);
            return;
        default:
            // Set first, so that a failed copy leaves a value with the tag and a null object
            // rather than an undefined pointer.
            _v.obj = nullptr;
            if (other._v.obj != nullptr) {
                // A held object is copied through its encoding, by its own translator.
                Translatable* copy = nullptr;
                if (memcodec::copyObject(other.getType(), other._v.obj, &copy)) _v.obj = copy;
            }
            return;
    }
}

// Releases the content by the way it was allocated but leaves tag and pointer as they are, so the
// caller must overwrite them or end the value's life.
void Any::freeContent() {
    // Asked first: for encoded content the tag would lead to deleting raw bytes as an object.
    if (_encoded) {
        MessageBase::freeOpaqueObjectBuffer(_v.bytes);
        _encoded = false;
        _encodedLength = 0;
    } else {
        switch (getType()) {
            case kString:
            case kChar:
                if (!_poolContent) {
                    free(_v.s);
                } else if (_v.s != nullptr) {
                    nodepool::releaseText(_v.s);
                }
                break;
            case kReference:
                if (!_poolContent) {
                    delete _v.ref;
                } else if (_v.ref != nullptr) {
                    nodepool::ReleaseBatch batch;  // the whole tree below, if it dies
                    _v.ref->~ObjRef();
                    nodepool::release(_v.ref, sizeof(ObjRef));
                }
                break;
            case kArray:
                delete _v.array;
                break;
            // Treats the content as an object pointer. A bool or a number must therefore not be
            // brought here, as its bits would be deleted as a pointer.
            default:
                delete _v.obj;
                break;
        }
    }
    // The next content may come from the heap, and a flag left set would send it to the pool.
    _poolContent = false;
}

int Any::clone(const Principal*, Translatable** copy) const {
    *copy = new Any(*this);
    return 0;
}

// Makes the value a script variable receives. Null comes back for a missing or encoded value, an
// array or a held object, so the caller must be ready for it. The subtype is not carried over; the
// constructor used sets its own.
Any* Any::createForVariableAssign(const Any* value) {
    if (value == nullptr || value->_encoded) return nullptr;
    switch (value->getType()) {
        case kNoType:
            log(0, "Any::createForVariableAssign called on bad object");
            _vantrel_assert("false", "dirbase", __LINE__);
            return nullptr;
        // Both give the default value, so the difference between null and undefined ends here.
        case kNull:
        case kUndefined:
            return new Any();
        case kBool:
            return new Any(value->_v.b);
        case kInt32:
            return new Any(value->_v.i);
        case kInt64:
            return new Any(value->_v.l);
        case kFloat:
            return new Any(value->_v.f);
        case kDouble:
            return new Any(value->_v.d);
        // A char text comes out as a string, since the constructor sets the string tag.
        case kString:
        case kChar:
            return new Any(value->_v.s);
        // Starts with an empty ObjRef and sets the same object into it, so both values refer to
        // one object instead of a copy.
        case kReference: {
            Any* out = new Any(static_cast<Translatable*>(nullptr));
            if (value->_v.ref != nullptr) out->_v.ref->set(value->_v.ref->get());
            return out;
        }
        default:
            return nullptr;
    }
}

Any* Any::createReference() const {
    // Arrays and held objects cannot be shared by a second value: they are
    // copied. A script can reach this (reading an array held in an attribute),
    // so it is no logic error here.
    return new Any(*this);
}

// Multiplies a number by `sign`, meant as 1 or -1. Encoded values and other kinds stay as they
// are.
void Any::setSign(int sign) {
    if (_encoded) return;
    switch (getType()) {
        case kInt32:
            // Done in unsigned arithmetic because negating the smallest int overflows, which is
            // undefined for signed types. 5 times -1 becomes 5 * 4294967295 modulo 2^32 =
            // 4294967291, which reads back as -5; the smallest int stays itself.
            _v.i = static_cast<int>(static_cast<unsigned>(_v.i) * static_cast<unsigned>(sign));
            break;
        case kInt64:
            _v.l = static_cast<long long>(static_cast<unsigned long long>(_v.l) *
                                          static_cast<unsigned long long>(sign));
            break;
        case kFloat:
            _v.f = _v.f * static_cast<float>(sign);
            break;
        case kDouble:
            _v.d = _v.d * sign;
            break;
        default:
            break;
    }
}

// Const although it changes the fields: it swaps one form of the same content for another. On
// failure the bytes stay, the value remains encoded and the next call tries again.
bool Any::decodeInPlace() const {
    Translatable* object = nullptr;
    if (!memcodec::decodeObject(getType(), _v.bytes, static_cast<size_t>(_encodedLength),
                                &object)) {
        log(0, "Warning: decode of object type: %d failed", getType());
        return false;
    }
    // The bytes go after the decoding that reads them and before _v.obj is set: both share the
    // union, so the assignment would lose the pointer.
    MessageBase::freeOpaqueObjectBuffer(_v.bytes);
    _encoded = false;
    _encodedLength = 0;
    _v.obj = object;
    // A decoded object is held with subtype 0.
    _type &= 0xFFFFu;
    return true;
}

// Lends the object, which stays the value's. True can come with a null object, so callers check
// both, as objectText does. For plain values the result is false and `*object` is untouched. A
// first call on an encoded value decodes it, so even this const call must not run on two threads
// at once.
bool Any::getObject(Translatable** object) const {
    if (_encoded) {
        if (!decodeInPlace()) return false;
        *object = _v.obj;
        return true;
    }
    switch (getType()) {
        case kNoType:
        case kNull:
        case kBool:
        case kInt32:
        case kInt64:
        case kFloat:
        case kDouble:
        case kString:
        case kChar:
        case kUndefined:
            return false;
        case kReference:
            *object = _v.ref == nullptr ? nullptr : _v.ref->get();
            return true;
        case kArray:
            *object = _v.array;
            return true;
        default:
            *object = _v.obj;
            return true;
    }
}

// Hands the object over: the caller owns it and must free it. Plain values and references are
// refused, and `*object` is then untouched.
bool Any::takeObject(Translatable** object) {
    if (_encoded) {
        // The object is decoded afresh for the caller, and the value keeps its bytes. It stays
        // encoded and can be asked again.
        Translatable* decoded = nullptr;
        if (!memcodec::decodeObject(getType(), _v.bytes, static_cast<size_t>(_encodedLength),
                                    &decoded)) {
            return false;
        }
        *object = decoded;
        return true;
    }
    switch (getType()) {
        case kArray:
            *object = _v.array;
            // Cleared so that freeContent does not delete what the caller now owns. The tag stays,
            // and the value then holds a null array; held objects below are treated the same way.
            _v.array = nullptr;
            return true;
        case kNoType:
        case kNull:
        case kBool:
        case kInt32:
        case kInt64:
        case kFloat:
        case kDouble:
        case kString:
        case kChar:
        case kUndefined:
        case kReference:
            return false;
        default:
            *object = _v.obj;
            _v.obj = nullptr;
            return true;
    }
}

// Encoded values are unequal to everything, themselves included, because they are not decoded for
// a comparison.
bool Any::operator==(const Any& other) const {
    if (_encoded || other._encoded) return false;
    // Compares tag and subtype at once. An int32 1 and a double 1.0 are therefore unequal, and so
    // are a date and a plain int64 with the same count.
    if (_type != other._type) return false;
    switch (getType()) {
        case kNull:
        case kUndefined:
            return true;
        case kBool:
            return _v.b == other._v.b;
        case kInt32:
            return _v.i == other._v.i;
        case kInt64:
            return _v.l == other._v.l;
        case kFloat:
            return _v.f == other._v.f;
        case kDouble:
            return _v.d == other._v.d;
        case kString:
        case kChar:
            if (_v.s == nullptr || other._v.s == nullptr) return _v.s == other._v.s;
            return strcmp(_v.s, other._v.s) == 0;
        case kReference: {
            Translatable* a = _v.ref == nullptr ? nullptr : _v.ref->get();
            Translatable* b = other._v.ref == nullptr ? nullptr : other._v.ref->get();
            // A null reference equals nothing, not even another null reference, unlike null texts
            // and null arrays, which equal each other.
            if (a == nullptr || b == nullptr) return false;
            // The classes must match exactly before isEqual is asked. `equal` starts as false, so
            // a call that fails without setting it counts as unequal.
            if (typeid(*a) != typeid(*b)) return false;
            bool equal = false;
            a->isEqual(nullptr, &equal, b);
            return equal;
        }
        case kArray: {
            if (_v.array == nullptr || other._v.array == nullptr) {
                return _v.array == other._v.array;
            }
            return *_v.array == *other._v.array;
        }
        default:
            return false;
    }
}

// 21 means that `other` is null or no Any; `*equal` is then not written.
int Any::isEqual(const Principal*, bool* equal, const Translatable* other) const {
    const Any* o = dynamic_cast<const Any*>(other);
    if (o == nullptr) return 21;
    *equal = *this == *o;
    return 0;
}

// Equal values get equal hashes: -0.0 and 0.0 both give 0, and references and arrays, whose
// equality depends on their contents, all give 0 and so share one bucket. Encoded values give 0 as
// well.
unsigned long Any::hashValue() const {
    if (_encoded) return 0;
    switch (getType()) {
        case kBool:
            return _v.b ? 1 : 0;
        case kInt32:
            return static_cast<unsigned long>(static_cast<long long>(_v.i));
        case kInt64:
            // Folds the upper half into the lower so that both count: 2^32 + 5 gives 5 ^ 1 = 4.
            return static_cast<unsigned long>(static_cast<uint32_t>(_v.l)) ^
                   static_cast<unsigned long>(_v.l >> 32);
        case kFloat:
            return hashDouble(static_cast<double>(_v.f));
        case kDouble:
            return hashDouble(_v.d);
        case kString:
        case kChar:
            return _v.s == nullptr ? 0 : static_cast<unsigned long>(getHashValue(_v.s));
        default:
            return 0;
    }
}

// The text of the object behind an encoded value, an array or a held object.
char* Any::objectText(Parser* parser, bool json) {
    Translatable* object = nullptr;
    if (!getObject(&object) || object == nullptr) return nullptr;
    if (json && getType() == kReference) return object->toJSON(parser);
    return object->toString(parser);
}

// The text is the caller's to free. It can be null: for a string or char without text, a value of
// no type, or an object that objectText cannot render.
char* Any::toString(Parser* parser) {
    if (_encoded) return objectText(parser, false);
    switch (getType()) {
        case kNull:
            return strdup("null");
        case kBool:
            return strdup(_v.b ? "true" : "false");
        case kInt32:
            return formatInt(_v.i);
        case kInt64:
            // The subtype alone tells a date from a number here; 0 prints as "0" or as
            // 1970-01-01T00:00:00.000Z.
            return getMtsType() == kMtsDate ? formatDate(_v.l) : formatInt(_v.l);
        case kFloat:
            return formatDouble(static_cast<double>(_v.f));
        case kDouble:
            return formatDouble(_v.d);
        case kString:
            return _v.s == nullptr ? nullptr : quoted(_v.s, '"');
        case kChar:
            return _v.s == nullptr ? nullptr : quoted(_v.s, '\'');
        case kUndefined:
            return strdup("undefined");
        case kReference:
            // Caught here because objectText would return a null pointer for it instead of the
            // word.
            if (_v.ref == nullptr || _v.ref->get() == nullptr) return strdup("null");
            return objectText(parser, false);
        case kNoType:
            return nullptr;
        default:
            return objectText(parser, false);
    }
}

// Differs from toString for references alone, whose objects are asked for JSON. Everything else,
// arrays and encoded values included, takes the toString form.
char* Any::toJSON(Parser* parser) {
    if (!_encoded && getType() == kReference) {
        if (_v.ref == nullptr || _v.ref->get() == nullptr) return strdup("null");
        return objectText(parser, true);
    }
    return toString(parser);
}

// The plain cases return constant texts, which must not be freed. An encoded value is not decoded
// just to name its type.
const char* Any::getTypeOf(Parser* parser) const {
    if (_encoded) return "nativeJava";
    switch (getType()) {
        case kNull:
            return "object";
        case kBool:
            return "boolean";
        case kInt32:
        case kFloat:
        case kDouble:
            return "number";
        case kInt64:
            return getMtsType() == kMtsDate ? "date" : "number";
        case kString:
        case kChar:
            return "string";
        case kUndefined:
            return "undefined";
        case kReference: {
            Translatable* o = _v.ref == nullptr ? nullptr : _v.ref->get();
            return o != nullptr && o->getObjectID() == kFunctionId ? "function" : "object";
        }
        case kArray:
            return "object";
        case kNoType:
            return "undefined";
        default:
            return _v.obj == nullptr ? "object" : _v.obj->getTypeOf(parser);
    }
}

// Finer than getTypeOf: it tells the number kinds apart and names a referenced object by its
// registered script name, with "object" when there is none.
const char* Any::getClassOf(Parser*) const {
    if (_encoded) return "nativeJava";
    switch (getType()) {
        case kNull:
            return "null";
        case kBool:
            return "boolean";
        case kInt32:
            return getMtsType() == kMtsDate ? "date" : "int32";
        case kInt64:
            return getMtsType() == kMtsDate ? "date" : "int64";
        case kFloat:
            return "float";
        case kDouble:
            return "double";
        case kString:
            return "string";
        case kChar:
            return "char";
        case kUndefined:
            return "undefined";
        case kReference: {
            Translatable* o = _v.ref == nullptr ? nullptr : _v.ref->get();
            const char* name =
                o == nullptr ? nullptr : ScriptObjectRegistry::findObjectName(o->getObjectID());
            return name != nullptr ? name : "object";
        }
        case kArray:
            return "array";
        case kNoType:
            return "undefined";
        default:
            return "nodef";
    }
}

// On the errors found here `*result` is set to null. Otherwise "length" of a string is answered
// directly, and other names go to the base class.
int Any::getField(Parser* parser, Any** result, const char* name) const {
    if (_encoded) {
        *result = nullptr;
        return kTypeMismatch;
    }
    int tag = getType();
    if (tag == kNull || tag == kUndefined) {
        *result = nullptr;
        return kUndefinedOrNull;
    }
    if (tag == kString && name != nullptr && strcmp(name, "length") == 0) {
        *result = new Any(static_cast<int>(_v.s == nullptr ? 0 : strlen(_v.s)));
        return 0;
    }
    return Translatable::getField(parser, result, name);
}

// Writes the value when `op` is 1 and otherwise reads a new one. Field 1 is the tag, 2 the content
// and 3 the subtype; reading relies on this order, because the tag decides how field 2 is read.
int AnyXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const Any* v = static_cast<const Any*>(*object);
        size_t textLength = 0;
        // Fast path: the size of a plain value is known beforehand, so its fields go into one
        // reserved stretch. A size of 0 or a refused reservation falls through to field-by-field
        // writing, with nothing written yet.
        if (size_t n = valuewire::plainFieldsSize(v, textLength)) {
            if (unsigned char* p = m->reserve(n)) {
                valuewire::writePlainFields(p, v, textLength);
                return 0;
            }
        }
        int tag = v->getType();
        m->writeInt32Field(1, tag);
        // Bytes that were never decoded are passed on as they came, so an object can travel
        // through here without a translator for it.
        if (v->isEncoded()) {
            m->writeOpaqueObjectField(2, tag, v->getEncodedBytes(), v->getEncodedLength());
        } else {
            switch (tag) {
                // These have no field 2; the reading side skips it for null and undefined too.
                case Any::kNull:
                case Any::kUndefined:
                case Any::kNoType:
                    break;
                case Any::kBool:
                    m->writeBoolField(2, v->getBool());
                    break;
                case Any::kInt32:
                    m->writeInt32Field(2, v->getInt32());
                    break;
                case Any::kInt64:
                    m->writeInt64Field(2, v->getInt64());
                    break;
                case Any::kFloat:
                    m->writeFloatField(2, v->getFloat());
                    break;
                case Any::kDouble:
                    m->writeDoubleField(2, v->getDouble());
                    break;
                case Any::kString:
                case Any::kChar:
                    m->writeStringField(2, v->getString());
                    break;
                case Any::kReference: {
                    Translatable* o = v->getRef() == nullptr ? nullptr : v->getRef()->get();
                    // A container that refers to itself would be written
                    // forever: the inner reference goes out as a null object.
                    NestingGuard guard(o);
                    if (guard.tooDeep()) o = nullptr;
                    // A null reference has no object to ask for an id, so the id of Any itself
                    // stands in the field.
                    int id = o == nullptr ? Any::kObjectId : o->getObjectID();
                    m->writeObjectField(2, id, encodable(id, o));
                    break;
                }
                case Any::kArray: {
                    NestingGuard guard(v->getArray());
                    m->writeObjectField(2, AnyArray::kObjectId,
                                        guard.tooDeep() ? nullptr : v->getArray());
                    break;
                }
                default: {
                    Translatable* o = nullptr;
                    v->getObject(&o);
                    NestingGuard guard(o);
                    m->writeObjectField(2, tag, guard.tooDeep() ? nullptr : encodable(tag, o));
                    break;
                }
            }
        }
        m->writeInt32Field(3, v->getMtsType());
        return 0;
    }

    // Decoding is total: every byte string gives a value or -1, never an
    // assertion. Tags and subtypes out of range are errors of the message.
    Any* v = new Any();
    int tag = 0;
    if (m->readInt32Field(1, tag) != 0) {
        delete v;
        return -1;
    }
    if (tag <= 0 || tag >= 0xFFFF) {
        m->setError(-14);
        delete v;
        return -1;
    }
    int rc = 0;
    // Set before the content is read, because deleting `v` after an error frees by this tag. The
    // cases that read a pointer therefore leave null in _v when the read fails.
    v->_type = static_cast<uint32_t>(tag);
    switch (tag) {
        case Any::kNull:
        case Any::kUndefined:
            break;
        case Any::kBool:
            rc = m->readBoolField(2, v->_v.b);
            break;
        case Any::kInt32:
            rc = m->readInt32Field(2, v->_v.i);
            break;
        case Any::kInt64:
            rc = m->readInt64Field(2, v->_v.l);
            break;
        case Any::kFloat:
            rc = m->readFloatField(2, v->_v.f);
            break;
        case Any::kDouble:
            rc = m->readDoubleField(2, v->_v.d);
            break;
        case Any::kString:
        case Any::kChar: {
            // The codec's strings are malloc'ed NUL-terminated texts, as the
            // value's own are: the text is taken as it is.
            char* s = nullptr;
            rc = m->readStringField(2, s);
            v->_v.s = rc == 0 ? s : nullptr;
            break;
        }
        case Any::kArray: {
            Translatable* array = nullptr;
            rc = m->readObjectField(2, AnyArray::kObjectId, &array);
            // The cast relies on the read having been asked for the AnyArray id.
            v->_v.array = rc == 0 ? static_cast<AnyArray*>(array) : nullptr;
            break;
        }
        default: {
            // References and objects of every other tag stay encoded, whatever
            // id they carry inside.
            char* bytes = nullptr;
            size_t length = 0;
            int id = 0;
            v->_v.obj = nullptr;
            // The object is taken as bytes and not decoded; getObject does that when it is first
            // needed. An object that does not decode thus shows up there and not while the message
            // is read.
            rc = m->readOpaqueObjectField(2, &id, &bytes, &length);
            if (rc == -19) {
                // A null object: the value keeps the tag, holds nothing and is
                // complete without a subtype.
                if (tag == Any::kReference) v->_v.ref = new ObjRef(nullptr);
                *object = v;
                return 0;
            }
            if (rc == 0) {
                v->_v.bytes = bytes;
                v->_encoded = true;
                v->_encodedLength = length;
            }
            break;
        }
    }
    if (rc != 0) {
        delete v;
        return -1;
    }
    // A subtype that cannot be read is no error and counts as 0. One that is read but out of range
    // fails the whole value.
    int mts = 0;
    if (m->readInt32Field(3, mts) != 0) {
        m->recover();
        mts = 0;
    } else if (mts < 0 || mts >= 0xFFFF) {
        m->setError(-14);
        delete v;
        return -1;
    }
    v->setMtsType(mts);
    *object = v;
    return 0;
}

namespace valuewire {

// Reads a value straight from its bytes when they have exactly the layout of a plain value. Any
// deviation gives null and leaves `*used` unwritten. Nothing is allocated until the last check has
// passed, so the early returns have nothing to free.
Any* readPlainValue(const unsigned char* p, size_t available, size_t* used) {
    const unsigned char* const start = p;
    const unsigned char* const end = p + available;
    // Header, then field 1: the tag.
    if (end - p < 5 + 7 || p[0] != 9 || get32be(p + 1) != static_cast<uint32_t>(Any::kObjectId) ||
        p[5] != 11 || p[6] != 1 || p[7] != 2)
        return nullptr;
    // The tag starts at byte 8: five bytes of header (a 9 and the four-byte id) and three of field
    // 1 (an 11, the field number and the type byte) come first.
    int tag = static_cast<int>(get32be(p + 8));
    p += 12;
    Any::Content content;
    content.l = 0;
    // Checks the three-byte start of field 2 and that `n` bytes of content follow it. `p` moves
    // past the start on a match and stays put otherwise, so the same place can be tried with
    // another type byte.
    auto field2 = [&](unsigned char t, size_t n) {
        if (end - p < static_cast<ptrdiff_t>(3 + n) || p[0] != 11 || p[1] != 2 || p[2] != t)
            return false;
        p += 3;
        return true;
    };
    size_t textLength = 0;
    const unsigned char* text = nullptr;
    switch (tag) {
        case Any::kNull:
        case Any::kUndefined:
            break;
        case Any::kBool:
            if (!field2(1, 1)) return nullptr;
            content.b = *p++ == 1;
            break;
        case Any::kInt32:
            if (!field2(2, 4)) return nullptr;
            content.i = static_cast<int>(get32be(p));
            p += 4;
            break;
        case Any::kFloat: {
            if (!field2(4, 4)) return nullptr;
            uint32_t bits = get32be(p);
            // Copies the bit pattern; a cast would convert the integer's value instead.
            memcpy(&content.f, &bits, 4);
            p += 4;
            break;
        }
        case Any::kInt64:
            if (!field2(3, 8)) return nullptr;
            // Eight-byte contents arrive with the high half first: halves 1 and 5 give 2^32 + 5.
            content.l = static_cast<long long>((uint64_t{get32be(p)} << 32) | get32be(p + 4));
            p += 8;
            break;
        case Any::kDouble: {
            if (!field2(5, 8)) return nullptr;
            uint64_t bits = (uint64_t{get32be(p)} << 32) | get32be(p + 4);
            memcpy(&content.d, &bits, 8);
            p += 8;
            break;
        }
        case Any::kString:
        case Any::kChar: {
            // Tries the form without content first. On a mismatch `p` has not moved, and the next
            // line tests for a text with a length.
            if (field2(7, 0)) break;  // a null text
            if (!field2(6, 4)) return nullptr;
            int32_t len = static_cast<int32_t>(get32be(p));
            p += 4;
            // The length is read as signed, so 0xFFFFFFFF is -1 and refused. One larger than the
            // bytes left is refused before `p` moves, which keeps the copy below inside the input.
            if (len < 0 || end - p < len) return nullptr;
            text = p;
            textLength = static_cast<size_t>(len);
            p += textLength;
            break;
        }
        // References, arrays and held objects are left to the general decoding in AnyXlator.
        default:
            return nullptr;
    }
    // Field 3, the subtype, and the trailer.
    if (end - p < 7 + 1 || p[0] != 11 || p[1] != 3 || p[2] != 2) return nullptr;
    uint32_t mts = get32be(p + 3);
    if (mts >= 0xFFFF || p[7] != 10) return nullptr;
    p += 8;
    // Null here means a kind without text or a null text. An empty text has a pointer and length 0
    // and still gets its own one-byte copy.
    if (text != nullptr) {
        // The codec's own strings are malloc'ed and NUL-terminated, as here.
        char* s = static_cast<char*>(malloc(textLength + 1));
        if (s == nullptr) abort();
        memcpy(s, text, textLength);
        s[textLength] = 0;
        content.s = s;
    }
    Any* v = new Any();
    // Tag and subtype are joined directly: the switch admits known tags alone, and the subtype has
    // just been checked to fit 16 bits.
    v->_type = static_cast<uint32_t>(tag) | (mts << 16);
    v->_v = content;
    *used = static_cast<size_t>(p - start);
    return v;
}

}  // namespace valuewire

// Gives the code point of the first UTF-8 character of a NUL-terminated text, or 0xFFFFFFFF for a
// null text or a malformed sequence.
unsigned int codePoint(unsigned char* text) {
    if (text == nullptr) return 0xFFFFFFFFu;
    unsigned lead = text[0];
    int len = u8_seqlen(reinterpret_cast<const char*>(text));
    if (len < 1) return 0xFFFFFFFFu;
    if (lead < 0x80) return len == 1 ? lead : 0xFFFFFFFFu;
    // The sequence must be whole: the end of the text (NUL) or a byte that is
    // no continuation byte stops it, so no byte past the text is read.
    for (int k = 1; k < len && k < 4; k++) {
        if ((text[k] & 0xC0) != 0x80) return 0xFFFFFFFFu;
    }
    // The bytes are added with their marker bits and the markers' sum is taken off at once: 0xC0 *
    // 64 + 0x80 = 0x3080. For C3 A9 that is 12480 + 169 - 12416 = 233, or U+00E9. The mask on the
    // lead byte makes sure that it agrees with the length.
    if (len == 2 && (lead & 0xE0) == 0xC0) return (lead * 64 + text[1]) - 0x3080u;
    // The same with 0xE0 * 4096 + 0x80 * 64 + 0x80 = 0xE2080: E2 82 AC gives 934188 - 925824 =
    // 8364, or U+20AC.
    if (len == 3 && (lead & 0xF0) == 0xE0) {
        return (lead * 4096 + text[1] * 64 + text[2]) - 0xE2080u;
    }
    // Here the markers add up to 0x3C82080: F0 9F 98 80 leaves 0x1F000 + 0x600 = U+1F600. Longer
    // lengths match no case and end as malformed.
    if (len == 4 && (lead & 0xF8) == 0xF0) {
        return (lead * 262144 + text[1] * 4096 + text[2] * 64 + text[3]) - 0x3C82080u;
    }
    return 0xFFFFFFFFu;
}
