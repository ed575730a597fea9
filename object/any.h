#pragma once

// `Any` is the one dynamic value of the system: what script expressions
// evaluate to, what variables and attributes hold, what the arguments and
// results of remote executions travel as. A value has a 16-bit type tag saying
// what it holds (null, boolean, number, string, char, undefined, a reference to
// an object, an array, or an object of any encodable type, tagged with its
// object id) and a 16-bit subtype, the mts type, saying how a text or number is
// to be read; the subtype travels with the value.
//
// An object that arrives inside a value from a peer stays in its encoded form
// (the bytes of one complete encoded object) and is decoded only when something
// asks for it, so values can be stored and forwarded without every receiver
// knowing every type. Every operation asks first whether the value is encoded;
// an encoded value is a held object in encoded form whatever its tag.
//
// Ownership: a value owns its text, its `ObjRef`, its array, its held object and
// its encoded bytes. A held object is owned by the value alone (deleted
// directly); an object reached through a reference is shared by every `ObjRef`
// that holds it. Values carry no lock and belong to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <new>

#include "object/translatable.h"

class AnyArray;
class Attributes;
class FunctionObject;
class MessageBase;
class Parser;
class Principal;
class Any;

namespace valuewire {
// See object/valuewire.h.
Any* readPlainValue(const unsigned char* p, size_t available, size_t* used);
}  // namespace valuewire

class Any final : public Translatable {
  public:
    static constexpr int kObjectId = 1000;

    // Type tags. Any other tag is the object id of a held object.
    static constexpr int kNoType = 0;  // never a valid value
    static constexpr int kNull = 1;
    static constexpr int kBool = 2;
    static constexpr int kInt32 = 3;
    static constexpr int kInt64 = 4;
    static constexpr int kFloat = 5;
    static constexpr int kDouble = 6;
    static constexpr int kString = 7;
    static constexpr int kReference = 8;
    static constexpr int kChar = 9;
    static constexpr int kUndefined = 10;
    static constexpr int kArray = 1030;

    // Subtypes (mts types) the system gives meaning to.
    static constexpr int kMtsNone = 0;
    static constexpr int kMtsString = 1;  // every string the system creates
    static constexpr int kMtsBoolText = 4;
    static constexpr int kMtsDoubleText = 5;
    static constexpr int kMtsInt32Text = 6;
    static constexpr int kMtsInt64Text = 7;
    static constexpr int kMtsDoubleText2 = 8;
    static constexpr int kMtsEnumText = 9;
    static constexpr int kMtsDate = 13;        // int32 or int64 milliseconds since 1970 UTC
    static constexpr int kMtsAccepted = 1002;  // accepted unchanged by every conversion

    // Marks the constructor that holds an object directly (tagged with its id).
    struct Held {};

    // The scalar constructors, the copy and the destructor are inline: the
    // evaluator makes and drops a value per intermediate result.
    Any() : _type(kNull) { _v.l = 0; }  // null
    explicit Any(bool value) : _type(kBool) {  // subtype 0
        _v.l = 0;
        _v.b = value;
    }
    explicit Any(int value) : _type(kInt32) {  // int32, subtype 0
        _v.l = 0;
        _v.i = value;
    }
    explicit Any(long long value) : _type(kInt64) { _v.l = value; }  // int64, subtype 0
    explicit Any(float value);                                     // subtype 0
    explicit Any(double value) : _type(kDouble) { _v.d = value; }  // subtype 0
    // A string holding a copy of `text` (null allowed: a null string), subtype 1.
    explicit Any(const char* text);
    // A new string value (subtype 1) that takes `text` (not null, from
    // malloc): long built texts go into a value without another copy.
    static Any* newStringTaking(char* text);
    // A reference to `object` through a new ObjRef (null allowed: an empty reference).
    explicit Any(Translatable* object);
    // An array value; takes `array` (null allowed).
    explicit Any(AnyArray* array);
    // A held object, tagged with its object id; takes `object`.
    Any(Held, Translatable* object);

    // Values for trees built in bulk (parsed texts): the value, and the text or
    // reference it owns, are blocks of the node pool (object/nodepool.h).
    // They are deleted, copied and changed like any other value.
    static Any* newPooled();  // null
    // A string holding a copy of `text` (not null) up to its first zero byte.
    static Any* newPooledString(const char* text);
    // A reference to `object` (null allowed).
    static Any* newPooledReference(Translatable* object);

    // Deep copy (see createReference for the sharing copy).
    Any(const Any& other) : Translatable(), _type(kNull) {
        const int tag = other.getType();
        if (!other._encoded && tag != kNoType && ownsNothing(tag)) {
            _type = other._type;
            _v = other._v;
        } else {
            _v.l = 0;
            copyFrom(other);
        }
    }
    Any& operator=(const Any& other);
    ~Any() override { clear(); }

    // A value knows whether its storage is a pool block.
    static void* operator new(size_t bytes);
    static void* operator new(size_t, void* where) noexcept { return where; }
    void operator delete(Any* value, std::destroying_delete_t);
    static void operator delete(void* block);
    static void operator delete(void*, void*) noexcept {}

    int getType() const { return static_cast<int>(_type & 0xFFFF); }
    // Tags and subtypes must stay below 0xFFFF (a failed assertion otherwise).
    void setType(int type);
    int getMtsType() const { return static_cast<int>(_type >> 16); }
    void setMtsType(int mts);
    bool isEncoded() const { return _encoded; }

    // Typed access; the caller knows the tag (and that the value is not encoded).
    bool getBool() const { return _v.b; }
    int getInt32() const { return _v.i; }
    long long getInt64() const { return _v.l; }
    float getFloat() const { return _v.f; }
    double getDouble() const { return _v.d; }
    // The text of a string or char (the value's own), null for a null text.
    const char* getString() const { return _v.s; }
    // The reference of tag 8, null when the value holds none.
    ObjRef* getRef() const { return _v.ref; }
    // The array of tag 1030, null when the value holds none.
    AnyArray* getArray() const { return _v.array; }
    // The encoded bytes and their length, while encoded.
    const char* getEncodedBytes() const { return _v.bytes; }
    size_t getEncodedLength() const { return static_cast<size_t>(_encodedLength); }
    // Makes this value an encoded object of tag `type`, taking `bytes` (one
    // complete encoded object, allocated as the codec allocates opaque blocks).
    void setEncoded(int type, char* bytes, size_t length);

    int getObjectID() const override { return kObjectId; }

    // A new copy in `*copy`; 0.
    int clone(const Principal* principal, Translatable** copy) const override;
    // The value a script assignment stores: scalars with subtype 0, strings and
    // chars as strings of subtype 1, references shared; null for arrays, held
    // and encoded objects.
    static Any* createForVariableAssign(const Any* value);
    // A new value sharing what can be shared (references); arrays and held
    // objects, which cannot be shared, are copied.
    Any* createReference() const;
    // Clears this value and moves the other's tag, subtype and content here;
    // the other keeps its tag but owns nothing any more.
    // Inline: the token window of the parser moves and clears values per token.
    void takeFrom(Any& other) {
        if (this == &other) return;
        clear();
        _type = other._type;
        _v = other._v;
        _encoded = other._encoded;
        _poolContent = other._poolContent;
        _encodedLength = other._encodedLength;
        if (other._encoded || !ownsNothing(other.getType())) other._v.l = 0;
        other._encoded = false;
        other._poolContent = false;
        other._encodedLength = 0;
    }
    // Frees what the value owns and leaves the null value (tag 1, subtype 0).
    void clear() {
        if (_encoded || !ownsNothing(getType())) freeContent();
        _v.l = 0;
        _type = kNull;
    }
    // Multiplies a number by `sign`; integers wrap.
    void setSign(int sign);

    // The object of an encoded value (decoded in place on first use), of a
    // held object or array, or the referenced object. False for other kinds
    // and when decoding fails. The value keeps the object.
    bool getObject(Translatable** object) const;
    // Hands the object to the caller: a new decoded object for an encoded value
    // (which keeps its bytes), the held object or array itself otherwise (the
    // value then holds nothing). False for other kinds and for references.
    bool takeObject(Translatable** object);

    // Conversions by subtype (see convert.cc). Each returns true when it
    // converted; the forms taking a Parser first resolve an assignable reference.
    bool convertToBool(bool& out) const;
    bool convertToBool(Parser* parser, bool& out) const;
    bool convertToDouble(double& out) const;
    bool convertToDouble(Parser* parser, double& out) const;
    bool convertToEnum(int& out) const;
    bool convertToInt32(int& out) const;
    bool convertToInt32(Parser* parser, int& out) const;
    bool convertToInt64(long long& out) const;
    bool convertToInt64(Parser* parser, long long& out) const;
    // `out` receives a new copy of the text (null for a null string), freed by the caller.
    bool convertToString(char*& out) const;
    bool convertToString(Parser* parser, char*& out) const;
    // The objects given stay owned by whatever holds them.
    bool convertToFunction(FunctionObject** out) const;
    bool convertToFunction(Parser* parser, FunctionObject** out) const;
    bool convertToArray(AnyArray** out) const;
    bool convertToArray(Parser* parser, AnyArray** out) const;
    bool convertToAttributes(Attributes** out) const;
    bool convertToAttributes(Parser* parser, Attributes** out) const;
    // When this value is an assignable reference whose `get` succeeds, `out`
    // holds the designated value and the result is true.
    bool purifyAssignable(Parser* parser, ObjRef* out) const;

    // Equal tags and subtypes and equal contents; encoded values and held
    // objects are never equal.
    bool operator==(const Any& other) const;
    bool operator!=(const Any& other) const { return !(*this == other); }
    int isEqual(const Principal* principal, bool* equal, const Translatable* other) const override;
    unsigned long hashValue() const;

    // New texts freed by the caller with free(), or null.
    char* toString(Parser* parser) override;
    char* toJSON(Parser* parser) override;
    const char* getTypeOf(Parser* parser) const override;
    const char* getClassOf(Parser* parser) const override;

    // A string's "length" (bytes); 16 for encoded values, 123 for null and undefined.
    int getField(Parser* parser, Any** result, const char* name) const override;

  private:
    friend int AnyXlator(MessageBase* m, Translatable** object, int op);
    friend Any* valuewire::readPlainValue(const unsigned char* p, size_t available, size_t* used);

    void copyFrom(const Any& other);
    // Decodes the held encoding in place; false (value unchanged) when it fails.
    bool decodeInPlace() const;
    char* objectText(Parser* parser, bool json);

    union Content {
        bool b;
        int i;
        long long l;
        float f;
        double d;
        char* s;            // string and char texts
        ObjRef* ref;        // tag 8
        AnyArray* array;    // tag 1030
        Translatable* obj;  // held object
        char* bytes;        // encoded object
    };

    // Tags whose content is held in place (nothing to free or to hand over).
    static bool ownsNothing(int tag) { return tag <= kDouble || tag == kUndefined; }
    // Frees the encoded bytes, text, reference, array or object the value owns.
    void freeContent();

    // Decoding in place changes the representation, not the value: it is done
    // on const values too.
    mutable bool _encoded = false;
    // The storage of this value is a pool block (set once, never copied).
    bool _inPool = false;
    // The text or reference the value owns is a pool block; moves with it.
    bool _poolContent = false;
    mutable uint64_t _encodedLength = 0;
    mutable uint32_t _type;  // tag in the low 16 bits, subtype in the high 16 bits
    mutable Content _v;
};

// Translator of id 1000 (see the table of translators).
int AnyXlator(MessageBase* m, Translatable** object, int op);

// The Unicode code point of the UTF-8 sequence at `text`; 0xFFFFFFFF when the
// sequence is malformed or cut short by the end of the text.
unsigned int codePoint(unsigned char* text);
