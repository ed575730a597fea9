// The exact bytes of an attribute map holding every kind of value and of a
// record of sixteen fields, written through a framed message after fillers of
// every length, so that each value meets the end of a buffer somewhere; then
// read back. Writers that take shortcuts must not change a byte of the wire.
// The attribute list's direct reader meets hostile lists (damaged, cut,
// lengths pointing back, nesting at the bound, bytes arriving in pieces from a
// peer process) and must read each as the translators do.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "coms/filemessage.h"
#include "coms/message.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/mesg.h"
#include "object/valuexlators.h"
#include "runtime/vfs.h"
#include "tests/object/codec_util.h"

namespace {

using namespace testutil;

std::string int64Value(long long v) {
    return tag(3) + be32(static_cast<uint32_t>(static_cast<unsigned long long>(v) >> 32)) +
           be32(static_cast<uint32_t>(v));
}
std::string doubleValue(double v) {
    unsigned long long bits;
    memcpy(&bits, &v, 8);
    return tag(5) + be32(static_cast<uint32_t>(bits >> 32)) + be32(static_cast<uint32_t>(bits));
}
std::string floatValue(float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    return tag(4) + be32(bits);
}
std::string boolValue(bool v) {
    return tag(1) + tag(v ? 1 : 0);
}
std::string attr(const std::string& name, int hint, const std::string& value) {
    return object(1002, field(1, str(name)) + field(2, int32Value(hint)) + field(3, value));
}

const std::string kLongText(300, 't');
const std::string kLongName(40, 'n');

// A map of every kind of value, built oldest first; `expected` gets its bytes.
std::unique_ptr<Attributes> mixedMap(std::string& expected) {
    auto a = std::make_unique<Attributes>();
    std::string elements;  // newest first, as the list is written
    auto add = [&](const std::string& bytes) { elements = bytes + elements; };

    a->setAttribute("id", 4711, 3);
    add(attr("id", 3, anyValue(Any::kInt32, int32Value(4711), 0)));
    a->setAttribute("size", 987654321012LL, 0);
    add(attr("size", 0, anyValue(Any::kInt64, int64Value(987654321012LL), 0)));
    a->setAttribute("load", 0.75, 0);
    add(attr("load", 0, anyValue(Any::kDouble, doubleValue(0.75), 0)));
    a->setAttribute("f", 1.5f, 0);
    add(attr("f", 0, anyValue(Any::kFloat, floatValue(1.5f), 0)));
    a->setAttribute("on", true, -1);
    add(attr("on", -1, anyValue(Any::kBool, boolValue(true), 0)));
    a->setAttribute("off", false, 0);
    add(attr("off", 0, anyValue(Any::kBool, boolValue(false), 0)));
    a->setAttribute("name", "web-01", 2);
    add(attr("name", 2, anyValue(Any::kString, str("web-01"), Any::kMtsString)));
    a->setAttribute("", "", 0);
    add(attr("", 0, anyValue(Any::kString, str(""), Any::kMtsString)));
    a->setAttribute("nul", static_cast<const char*>(nullptr), 0);
    add(attr("nul", 0, anyValue(Any::kString, nullString(), Any::kMtsString)));
    a->setAttribute(kLongName.c_str(), kLongText.c_str(), 7);
    add(attr(kLongName, 7, anyValue(Any::kString, str(kLongText), Any::kMtsString)));
    a->addAttribute("none", nullptr, 5);
    add(attr("none", 5, nullObject()));
    a->addAttribute("nullv", new Any(), 0);
    add(attr("nullv", 0, anyValue(Any::kNull, "", 0)));
    auto* undef = new Any();
    undef->setType(Any::kUndefined);
    a->addAttribute("undef", undef, 0);
    add(attr("undef", 0, anyValue(Any::kUndefined, "", 0)));
    auto* ch = new Any("q");
    ch->setType(Any::kChar);
    a->addAttribute("ch", ch, 0);
    add(attr("ch", 0, anyValue(Any::kChar, str("q"), Any::kMtsString)));
    auto* date = new Any(5LL);
    date->setMtsType(Any::kMtsDate);
    a->addAttribute("when", date, 0);
    add(attr("when", 0, anyValue(Any::kInt64, int64Value(5), Any::kMtsDate)));
    auto* text = new Any(-2);
    text->setMtsType(Any::kMtsInt32Text);
    a->addAttribute("neg", text, 0);
    add(attr("neg", 0, anyValue(Any::kInt32, int32Value(-2), Any::kMtsInt32Text)));

    // Values that are objects: a nested set by reference, an array, and an
    // object received in encoded form, forwarded as it came.
    auto* inner = new Attributes();
    inner->setAttribute("k", 1, 0);
    a->addAttribute("ref", new Any(static_cast<Translatable*>(inner)), 0);
    std::string innerBytes = object(
        1001, field(1, container(1003, attr("k", 0, anyValue(Any::kInt32, int32Value(1), 0)))));
    add(attr("ref", 0, anyValue(Any::kReference, innerBytes, 0)));
    auto* array = new AnyArray();
    array->append(new Any(9));
    array->append(new Any("x"));
    a->addAttribute("arr", new Any(array), 0);
    add(attr("arr", 0,
             anyValue(Any::kArray,
                      object(1030, field(1, int32Value(2)) +
                                       field(2, anyValue(Any::kInt32, int32Value(9), 0)) +
                                       field(3, anyValue(Any::kString, str("x"), Any::kMtsString))),
                      0)));
    std::string opaque = object(4242, field(1, str("kept")) + field(9, int32Value(3)));
    auto* enc = new Any();
    enc->setEncoded(Any::kReference,
                    MessageBase::dupOpaqueObjectBuffer(opaque.data(), opaque.size()),
                    opaque.size());
    a->addAttribute("enc", enc, 0);
    add(attr("enc", 0, anyValue(Any::kReference, opaque, 0)));

    expected = object(1001, field(1, container(1003, elements)));
    return a;
}

std::string payload(const MessageBase& m, size_t skip) {
    std::string out;
    for (const MessageBase::_Buffer* b = m._firstBuffer; b; b = b->_next)
        out.append(b->_data, b->_used);
    return out.substr(9 + skip);
}

// Sixteen fields of every plain kind, the strings short, empty, null and long.
constexpr int kPinRecId = 61101;

struct PinRec : Translatable {
    int i32[2] = {-2, 300};
    long long i64[2] = {1, -(1LL << 40)};
    double d[2] = {1.0, -0.1};
    float f = 2.5f;
    bool b[2] = {true, false};
    const char* s[5] = {"ab", "", nullptr, nullptr, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"};
    std::string longText = std::string(130, 'L');
    const char* bytes = "\x00\x01\x02";
    size_t byteCount = 3;
    char* strings[3] = {const_cast<char*>("x"), const_cast<char*>("yz"), nullptr};
    PinRec() { s[3] = longText.c_str(); }
};

int PinRecXlator(MessageBase* m, Translatable** object, int op) {
    if (op != 1) return -1;
    const PinRec* r = static_cast<const PinRec*>(*object);
    m->writeInt32Field(1, r->i32[0]);
    m->writeInt32Field(2, r->i32[1]);
    m->writeInt64Field(3, r->i64[0]);
    m->writeInt64Field(4, r->i64[1]);
    m->writeDoubleField(5, r->d[0]);
    m->writeDoubleField(6, r->d[1]);
    m->writeFloatField(7, r->f);
    m->writeBoolField(8, r->b[0]);
    m->writeBoolField(9, r->b[1]);
    for (int k = 0; k < 5; k++) m->writeStringField(10 + k, r->s[k]);
    m->writeBytesField(15, r->byteCount, r->bytes);
    m->writeStringArrayField(300, const_cast<char**>(r->strings));  // field number 44
    return 0;
}

std::string pinRecBytes(const PinRec& r) {
    std::string fields =
        field(1, int32Value(-2)) + field(2, int32Value(300)) + field(3, int64Value(1)) +
        field(4, int64Value(-(1LL << 40))) + field(5, doubleValue(1.0)) +
        field(6, doubleValue(-0.1)) + field(7, floatValue(2.5f)) + field(8, boolValue(true)) +
        field(9, boolValue(false)) + field(10, str("ab")) + field(11, str("")) +
        field(12, nullString()) + field(13, str(r.longText)) + field(14, str(r.s[4])) +
        field(15, tag(14) + be32(3) + std::string("\x00\x01\x02", 3)) +
        field(44, tag(15) + be32(2) + be32(1) + "x" + be32(2) + "yz");
    return object(kPinRecId, fields);
}

class EncodePinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registerValueXlators();
        static bool registered = false;
        if (!registered) {
            registered = true;
            MessageBase::registerObjectXlator(kPinRecId, PinRecXlator);
        }
    }
};

}  // namespace

TEST_F(EncodePinTest, MixedMapBytesAtEveryBufferOffset) {
    std::string expected;
    std::unique_ptr<Attributes> a = mixedMap(expected);
    ASSERT_EQ(toHex(encode(1001, a.get())), toHex(expected));
    for (size_t fill = 0; fill < 600; fill++) {
        SCOPED_TRACE(fill);
        Message m(3);
        std::string filler(fill, 'f');
        m.appendBytes(filler.data(), filler.size());
        m.writeObject(1001, a.get());
        ASSERT_EQ(m.getError(), 0);
        ASSERT_EQ(toHex(payload(m, fill)), toHex(expected));
        // Read back: the copy writes the same bytes again.
        ASSERT_EQ(m.switchToRead(), 0);
        ASSERT_EQ(m.readLocBytes(m.getLocation(), nullptr, fill), 0);
        Translatable* back = nullptr;
        ASSERT_EQ(m.readObject(1001, &back), 0);
        std::unique_ptr<Attributes> set(static_cast<Attributes*>(back));
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->size(), a->size());
        EXPECT_EQ(set->getDisplayHint("on"), -1);
        EXPECT_EQ(set->getAttribute("none"), nullptr);
        EXPECT_STREQ(set->getStringAttribute(kLongName.c_str()), kLongText.c_str());
        EXPECT_EQ(set->getAttribute("when")->getMtsType(), Any::kMtsDate);
        ASSERT_EQ(toHex(encode(1001, set.get())), toHex(expected));
    }
}

TEST_F(EncodePinTest, RecordBytesAtEveryBufferOffset) {
    PinRec r;
    std::string expected = pinRecBytes(r);
    ASSERT_EQ(toHex(encode(kPinRecId, &r)), toHex(expected));
    for (size_t fill = 0; fill < 600; fill++) {
        SCOPED_TRACE(fill);
        Message m(3);
        std::string filler(fill, 'f');
        m.appendBytes(filler.data(), filler.size());
        m.writeObject(kPinRecId, &r);
        ASSERT_EQ(m.getError(), 0);
        ASSERT_EQ(toHex(payload(m, fill)), toHex(expected));
    }
}

namespace {

// The attribute translator under another name: while it is registered, the
// list reader cannot take its direct path and reads every element through
// the translators.
int WrappedAttributeXlator(MessageBase* m, Translatable** object, int op) {
    return AttributesAXlator(m, object, op);
}

struct ReadResult {
    int rc;
    int error;
    std::string reencoded;  // empty when the read failed
};

ReadResult readSet(const std::string& bytes, int id = 1001) {
    Message m(bytes.data(), bytes.size());
    Translatable* t = nullptr;
    ReadResult r{m.readObject(id, &t), m.getError(), ""};
    if (t != nullptr) r.reencoded = encode(id, t);
    delete t;
    return r;
}

// A read transport whose one buffer ends where the bytes do, so that a read
// past them is a read past the allocation.
class ExactMessage final : public MessageBase {
  public:
    ExactMessage(const char* bytes, size_t n) {
        init(2);
        _Buffer* b = addBuffer(n);
        if (n != 0) memcpy(b->_data, bytes, n);
        b->_used = n;
    }
    size_t appendBytes(const void*, size_t) override { return 0; }
    int readLocBytes(_BufferLocation* location, void* destination, size_t n) override {
        return readChain(location, static_cast<unsigned char*>(destination), n);
    }
    int returnByte(unsigned char byte) override {
        holdByte(byte);
        return 0;
    }
};

// The same for a list read alone, as a container outside any object: no index
// of an enclosing object has looked at its elements before the list reader.
ReadResult readList(const std::string& bytes) {
    ExactMessage m(bytes.data(), bytes.size());
    Translatable* t = nullptr;
    ReadResult r{m.readContainer(1003, &t), m.getError(), ""};
    // Taken also when the trailer was bad, so that it is freed.
    auto* a = static_cast<Attributes::AttrList*>(t);
    while (a != nullptr) {
        Attributes::AttrList* next = a->_next;
        if (r.rc == 0) r.reencoded += encode(1002, a);
        delete a;
        a = next;
    }
    return r;
}

// Both reads of `bytes` as a list alone, through the direct path and through
// the translators, agree.
void expectListReadsAgree(const std::string& bytes) {
    ReadResult direct = readList(bytes);
    MessageBase::registerObjectXlator(1002, WrappedAttributeXlator);
    ReadResult translated = readList(bytes);
    MessageBase::registerObjectXlator(1002, AttributesAXlator);
    EXPECT_EQ(direct.rc, translated.rc);
    EXPECT_EQ(direct.error, translated.error);
    EXPECT_EQ(toHex(direct.reencoded), toHex(translated.reencoded));
}

}  // namespace

// Each form an element can take on the wire, well formed or not: the list
// reader's direct path must give what the translators give, or leave it to
// them.
TEST_F(EncodePinTest, DirectAndTranslatorReadsAgreeOnEveryElementForm) {
    auto value = [](const std::string& tagField, const std::string& rest) {
        return object(1000, field(1, tagField) + rest);
    };
    const std::string i32 = anyValue(Any::kInt32, int32Value(7), 0);
    const std::string head = field(1, str("a")) + field(2, int32Value(1));
    struct Case {
        const char* name;
        std::string element;
    };
    const Case cases[] = {
        {"plain", object(1002, head + field(3, i32))},
        {"fields out of order",
         object(1002, field(2, int32Value(1)) + field(1, str("a")) + field(3, i32))},
        {"hint as int64",
         object(1002, field(1, str("a")) + field(2, int64Value(1LL << 33 | 5)) + field(3, i32))},
        {"null name",
         object(1002, field(1, nullString()) + field(2, int32Value(1)) + field(3, i32))},
        {"name with NUL", object(1002, field(1, str(std::string("a\0b", 3))) +
                                           field(2, int32Value(1)) + field(3, i32))},
        {"long name", object(1002, field(1, str(std::string(24, 'n'))) + field(2, int32Value(1)) +
                                       field(3, i32))},
        {"repeated name", object(1002, head + field(1, str("b")) + field(3, i32))},
        {"no value", object(1002, head + field(3, nullObject()))},
        {"no hint", object(1002, field(1, str("a")) + field(3, i32))},
        {"value without subtype",
         object(1002, head + field(3, value(int32Value(3), field(2, int32Value(7)))))},
        {"value with extra field",
         object(1002, head + field(3, value(int32Value(3), field(2, int32Value(7)) +
                                                               field(3, int32Value(0)) +
                                                               field(4, int32Value(1)))))},
        {"value int32 sent as int64",
         object(1002, head + field(3, value(int32Value(3), field(2, int64Value(1LL << 32 | 9)) +
                                                               field(3, int32Value(0)))))},
        {"null value with content",
         object(1002, head + field(3, value(int32Value(1),
                                            field(2, int32Value(7)) + field(3, int32Value(0)))))},
        {"bool byte 2",
         object(1002, head + field(3, value(int32Value(2),
                                            field(2, "\x01\x02") + field(3, int32Value(0)))))},
        {"null text", object(1002, head + field(3, anyValue(Any::kString, nullString(), 1)))},
        {"char", object(1002, head + field(3, anyValue(Any::kChar, str("q"), 1)))},
        {"tag 0", object(1002, head + field(3, anyValue(0, "", 0)))},
        {"tag 0xFFFF", object(1002, head + field(3, anyValue(0xFFFF, "", 0)))},
        {"subtype 0xFFFF",
         object(1002, head + field(3, anyValue(Any::kInt32, int32Value(7), 0xFFFF)))},
        {"negative subtype",
         object(1002, head + field(3, anyValue(Any::kInt32, int32Value(7), -1)))},
        {"reference to nothing",
         object(1002, head + field(3, anyValue(Any::kReference, nullObject(), 0)))},
        {"text longer than the data",
         object(1002, head + field(3, value(int32Value(7), field(2, tag(6) + be32(1000) + "ab"))))},
        {"wrong element id", object(1003, head + field(3, i32))},
        {"wrong value id", object(1002, head + field(3, object(1001, field(1, int32Value(3)))))},
        {"junk between fields", object(1002, head + "\x02" + field(3, i32))},
        {"null element", nullObject()},
    };
    const std::string before = object(1002, field(1, str("x")) + field(2, int32Value(0)) +
                                                field(3, anyValue(Any::kString, str("y"), 1)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& bytes :
             {object(1001, field(1, container(1003, before + c.element + before))),
              // Cut short: the element is the last thing that arrived.
              object(1001, field(1, container(1003, before + c.element)))
                  .substr(0, 5 + 2 + 5 + before.size() + c.element.size())}) {
            ReadResult direct = readSet(bytes);
            MessageBase::registerObjectXlator(1002, WrappedAttributeXlator);
            ReadResult translated = readSet(bytes);
            MessageBase::registerObjectXlator(1002, AttributesAXlator);
            EXPECT_EQ(direct.rc, translated.rc);
            EXPECT_EQ(direct.error, translated.error);
            EXPECT_EQ(toHex(direct.reencoded), toHex(translated.reencoded));
        }
        // Inside a set, the set's index has skipped over each element before
        // the list reader sees it; a list read alone meets them unchecked.
        expectListReadsAgree(container(1003, before + c.element + before));
        expectListReadsAgree(
            container(1003, before + c.element).substr(0, 5 + before.size() + c.element.size()));
    }
}

namespace {

// One to three random edits of `original` (a byte changed, bytes cut out or
// one put in); never empty.
std::string damaged(const std::string& original, std::mt19937& rng) {
    std::string bytes = original;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; e++) {
        size_t at = rng() % bytes.size();
        switch (rng() % 3) {
            case 0:
                bytes[at] = static_cast<char>(rng() % 4 == 0 ? rng() % 16 : rng());
                break;
            case 1:
                bytes.erase(at, 1 + rng() % 8);
                break;
            default:
                bytes.insert(at, 1, static_cast<char>(rng() % 16));
                break;
        }
        if (bytes.empty()) bytes = original;
    }
    return bytes;
}

}  // namespace

// Random damage to a map of every kind of value (bytes changed, cut out or
// put in): both reads agree on every input.
TEST_F(EncodePinTest, DirectAndTranslatorReadsAgreeOnDamagedMaps) {
    std::string original;
    std::unique_ptr<Attributes> a = mixedMap(original);
    std::mt19937 rng(46);
    for (int round = 0; round < 3000; round++) {
        std::string bytes = damaged(original, rng);
        SCOPED_TRACE(toHex(bytes));
        ReadResult direct = readSet(bytes);
        MessageBase::registerObjectXlator(1002, WrappedAttributeXlator);
        ReadResult translated = readSet(bytes);
        MessageBase::registerObjectXlator(1002, AttributesAXlator);
        ASSERT_EQ(direct.rc, translated.rc);
        ASSERT_EQ(direct.error, translated.error);
        ASSERT_EQ(toHex(direct.reencoded), toHex(translated.reencoded));
    }
}

namespace {

// Every attribute and value passes through these while they are registered;
// they remember what they wrote and what they built.
std::set<const void*> g_seen;

int SeenAttributeXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) g_seen.insert(*object);
    int rc = AttributesAXlator(m, object, op);
    if (op != 1 && rc == 0) g_seen.insert(*object);
    return rc;
}

int SeenValueXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) g_seen.insert(*object);
    int rc = AnyXlator(m, object, op);
    if (op != 1 && rc == 0) g_seen.insert(*object);
    return rc;
}

// A record nested `levels` deep with an attribute map at the bottom, to bring
// the map to the nesting bound.
constexpr int kNestId = 61102;

struct Nest : Translatable {
    int levels = 0;
    Translatable* inner = nullptr;
    ~Nest() override { delete inner; }
};

int NestXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const Nest* n = static_cast<const Nest*>(*object);
        m->writeInt32Field(1, n->levels);
        m->writeObjectField(2, n->levels > 0 ? kNestId : 1001, n->inner);
        return 0;
    }
    auto n = std::make_unique<Nest>();
    if (m->readInt32Field(1, n->levels) != 0) return -1;
    if (m->readObjectField(2, n->levels > 0 ? kNestId : 1001, &n->inner) != 0) return -1;
    *object = n.release();
    return 0;
}

}  // namespace

// Lengths that are negative, each pointing back at the well-formed tail of
// the element before: taken as they are, they would be parsed backwards into
// a huge name or text.
TEST_F(EncodePinTest, NegativeLengthsPointingBackAreErrors) {
    const std::string before = object(1002, field(1, str("x")) + field(2, int32Value(0)) +
                                                field(3, anyValue(Any::kString, str("y"), 1)));
    // The name's length leads back to the hint field of `before`.
    const std::string nameBack =
        tag(9) + be32(1002) + tag(11) + tag(1) + tag(6) +
        be32(static_cast<uint32_t>(13 - 12 - static_cast<int>(before.size())));
    // The text's length leads back to the subtype field of `before`'s value.
    std::string textBack = tag(9) + be32(1002) + field(1, str("a")) + field(2, int32Value(1)) +
                           tag(11) + tag(3) + tag(9) + be32(1000) +
                           field(1, int32Value(Any::kString)) + tag(11) + tag(2) + tag(6);
    textBack += be32(static_cast<uint32_t>(-9 - static_cast<int>(textBack.size()) - 4));
    for (const std::string& element : {nameBack, textBack}) {
        SCOPED_TRACE(toHex(element));
        for (const std::string& tail : {std::string(), before + tag(13) + tag(10)}) {
            std::string bytes = tag(9) + be32(1001) + tag(11) + tag(1) + tag(12) + be32(1003) +
                                before + element + tail;
            EXPECT_NE(readSet(bytes).rc, 0);
            std::string list = tag(12) + be32(1003) + before + element +
                               tail.substr(0, tail.size() ? tail.size() - 1 : 0);
            EXPECT_NE(readList(list).rc, 0);
            expectListReadsAgree(list);
        }
    }
}

// A list read alone, damaged at random and cut at every byte: both reads
// agree on every input.
TEST_F(EncodePinTest, DirectAndTranslatorReadsAgreeOnDamagedListsReadAlone) {
    std::string map;
    std::unique_ptr<Attributes> a = mixedMap(map);
    const std::string original = map.substr(7, map.size() - 8);  // the container
    ASSERT_EQ(toHex(readList(original).reencoded), toHex(original.substr(5, original.size() - 6)));
    for (size_t n = 0; n < original.size(); n++) {
        SCOPED_TRACE(n);
        expectListReadsAgree(original.substr(0, n));
    }
    std::mt19937 rng(4600);
    for (int round = 0; round < 3000; round++) {
        std::string bytes = damaged(original, rng);
        SCOPED_TRACE(toHex(bytes));
        expectListReadsAgree(bytes);
    }
}

// Attributes just under, at and over the size built on the stack, and far
// over it, at every buffer offset: the same bytes whatever the room.
TEST_F(EncodePinTest, AttributesAroundTheStagedSizeAtEveryBufferOffset) {
    Attributes a;
    std::string elements;
    // A one-letter name and a text of `len` bytes make 50 + len bytes.
    for (size_t len : {461u, 462u, 463u, 2000u}) {
        std::string name(1, static_cast<char>('a' + len % 26));
        std::string text(len, 't');
        a.setAttribute(name.c_str(), text.c_str(), 1);
        elements = attr(name, 1, anyValue(Any::kString, str(text), Any::kMtsString)) + elements;
    }
    std::string expected = object(1001, field(1, container(1003, elements)));
    for (size_t fill = 0; fill < 1100; fill += 3) {
        SCOPED_TRACE(fill);
        Message m(3);
        std::string filler(fill, 'f');
        m.appendBytes(filler.data(), filler.size());
        m.writeObject(1001, &a);
        ASSERT_EQ(m.getError(), 0);
        ASSERT_EQ(toHex(payload(m, fill)), toHex(expected));
    }
}

// While other translators are registered for attributes or values, the list
// writes and reads every attribute and value through them.
TEST_F(EncodePinTest, OtherRegisteredTranslatorsSeeEveryAttributeAndValue) {
    std::string expected;
    std::unique_ptr<Attributes> a = mixedMap(expected);
    for (int id : {1002, 1000}) {
        SCOPED_TRACE(id);
        g_seen.clear();
        MessageBase::registerObjectXlator(id, id == 1002 ? SeenAttributeXlator : SeenValueXlator);
        std::string bytes = encode(1001, a.get());
        for (const auto* e = a->first(); e != nullptr; e = e->_next) {
            const void* p = id == 1002 ? static_cast<const void*>(e) : e->getValue();
            if (p != nullptr) {
                EXPECT_TRUE(g_seen.count(p)) << e->_name;
            }
        }
        g_seen.clear();
        std::unique_ptr<Translatable> back(decode(1001, bytes));
        MessageBase::registerObjectXlator(1002, AttributesAXlator);
        MessageBase::registerObjectXlator(1000, AnyXlator);
        EXPECT_EQ(toHex(bytes), toHex(expected));
        ASSERT_NE(back, nullptr);
        for (const auto* e = static_cast<Attributes*>(back.get())->first(); e != nullptr;
             e = e->_next) {
            const void* p = id == 1002 ? static_cast<const void*>(e) : e->getValue();
            if (p != nullptr) {
                EXPECT_TRUE(g_seen.count(p)) << e->_name;
            }
        }
    }
}

// A map brought to the nesting bound, one level at a time: written and read
// the same through the list's direct paths as through the translators.
TEST_F(EncodePinTest, DirectAndTranslatorPathsAgreeAtTheNestingBound) {
    static bool registered = false;
    if (!registered) {
        registered = true;
        MessageBase::registerObjectXlator(kNestId, NestXlator);
    }
    std::string mapBytes;
    mixedMap(mapBytes);
    for (int levels = 0; levels <= MessageBase::kMaxDepth; levels++) {
        SCOPED_TRACE(levels);
        std::string ignored;
        Nest top;
        Nest* n = &top;
        for (int k = levels; k > 0; k--) {
            n->levels = k;
            n->inner = new Nest();
            n = static_cast<Nest*>(n->inner);
        }
        n->inner = mixedMap(ignored).release();
        std::string written[2];
        int errors[2];
        for (int wrapped = 0; wrapped < 2; wrapped++) {
            if (wrapped) MessageBase::registerObjectXlator(1002, WrappedAttributeXlator);
            Message m(3);
            m.writeObject(kNestId, &top);
            errors[wrapped] = m.getError();
            written[wrapped] = payload(m, 0);
            MessageBase::registerObjectXlator(1002, AttributesAXlator);
        }
        EXPECT_EQ(errors[0], errors[1]);
        ASSERT_EQ(toHex(written[0]), toHex(written[1]));
        // Read from bytes nested as deep as asked, past what a writer gives.
        std::string bytes = mapBytes;
        for (int k = 0; k <= levels; k++)
            bytes = object(kNestId, field(1, int32Value(k)) + field(2, bytes));
        ReadResult direct = readSet(bytes, kNestId);
        MessageBase::registerObjectXlator(1002, WrappedAttributeXlator);
        ReadResult translated = readSet(bytes, kNestId);
        MessageBase::registerObjectXlator(1002, AttributesAXlator);
        EXPECT_EQ(direct.rc, translated.rc);
        EXPECT_EQ(direct.error, translated.error);
        EXPECT_EQ(toHex(direct.reencoded), toHex(translated.reencoded));
    }
}

namespace {

// Serves `data` in reads of at most `chunk` bytes, so that the reader's
// buffers end inside elements and are refilled there.
class ChunkedFile : public MemoryFile {
  public:
    ChunkedFile(const std::string& data, int chunk) : _data(data), _chunk(chunk) {}
    int read(char* buf, int len) override {
        int n = std::min({len, _chunk, static_cast<int>(_data.size() - _at)});
        memcpy(buf, _data.data() + _at, static_cast<size_t>(n));
        _at += static_cast<size_t>(n);
        return n;
    }

  private:
    const std::string& _data;
    int _chunk;
    size_t _at = 0;
};

ReadResult readFromFile(const std::string& bytes, int chunk) {
    ChunkedFile file(bytes, chunk);
    FileMessage in(&file, 2);
    Translatable* t = nullptr;
    ReadResult r{in.readObject(1001, &t), in.getError(), ""};
    if (t != nullptr) r.reencoded = encode(1001, t);
    delete t;
    return r;
}

}  // namespace

// A map, whole and damaged, read from a file that arrives in pieces: the
// direct path and the translators agree, and a map read whole is the map.
TEST_F(EncodePinTest, MapsArrivingInPiecesReadThroughBothPathsAlike) {
    std::string original;
    std::unique_ptr<Attributes> a = mixedMap(original);
    std::mt19937 rng(4646);
    for (int round = 0; round < 300; round++) {
        std::string bytes = original;
        if (round > 0) {
            size_t at = rng() % bytes.size();
            if (rng() % 2)
                bytes[at] = static_cast<char>(rng() % 16);
            else
                bytes.erase(at, 1 + rng() % 8);
        }
        SCOPED_TRACE(toHex(bytes));
        ReadResult whole = readSet(bytes);
        for (int chunk : {1, 3, 7, 29, 200, 1 << 20}) {
            SCOPED_TRACE(chunk);
            ReadResult direct = readFromFile(bytes, chunk);
            MessageBase::registerObjectXlator(1002, WrappedAttributeXlator);
            ReadResult translated = readFromFile(bytes, chunk);
            MessageBase::registerObjectXlator(1002, AttributesAXlator);
            ASSERT_EQ(direct.rc, translated.rc);
            ASSERT_EQ(direct.error, translated.error);
            ASSERT_EQ(toHex(direct.reencoded), toHex(translated.reencoded));
            if (whole.rc == 0) {
                ASSERT_EQ(toHex(direct.reencoded), toHex(whole.reencoded));
            }
        }
        if (round == 0) {
            ASSERT_EQ(toHex(whole.reencoded), toHex(original));
        }
    }
}

namespace {

// The reading end of a pipe as a file.
class PipeFile : public MemoryFile {
  public:
    explicit PipeFile(int fd) : _fd(fd) {}
    int read(char* buf, int len) override {
        ssize_t n;
        do {
            n = ::read(_fd, buf, static_cast<size_t>(len));
        } while (n < 0 && errno == EINTR);
        return static_cast<int>(n);
    }

  private:
    int _fd;
};

// `bytes` written by a peer process in pieces of 1 to 13 bytes, as one map
// read from the pipe they arrive on.
ReadResult readFromPeer(const std::string& bytes, unsigned seed) {
    int fds[2];
    if (pipe(fds) != 0) return ReadResult{-2, 0, ""};
    pid_t peer = fork();
    if (peer == 0) {
        close(fds[0]);
        signal(SIGPIPE, SIG_IGN);  // the reader may stop early
        std::mt19937 pieces(seed);
        for (size_t at = 0; at < bytes.size();) {
            size_t n = std::min<size_t>(1 + pieces() % 13, bytes.size() - at);
            if (write(fds[1], bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
            at += n;
        }
        _exit(0);
    }
    close(fds[1]);
    ReadResult r{-2, 0, ""};
    if (peer > 0) {
        PipeFile file(fds[0]);
        FileMessage in(&file, 2);
        Translatable* t = nullptr;
        r = ReadResult{in.readObject(1001, &t), in.getError(), ""};
        if (t != nullptr) r.reencoded = encode(1001, t);
        delete t;
    }
    close(fds[0]);
    int status = 0;
    if (peer > 0 && (waitpid(peer, &status, 0) != peer || !WIFEXITED(status))) r.rc = -3;
    return r;
}

}  // namespace

// A peer process writes maps, whole, cut and damaged, through a pipe in small
// pieces, so that the reader's buffers end wherever the pipe's reads do: the
// direct path and the translators agree, and a map read whole is the map read
// from memory.
TEST_F(EncodePinTest, MapsFromAPeerProcessThroughAPipeReadAsFromMemory) {
    std::string original;
    std::unique_ptr<Attributes> a = mixedMap(original);
    std::mt19937 rng(4647);
    for (int k = 0; k < 21; k++) {
        std::string bytes = original;
        size_t at = rng() % bytes.size();
        if (k % 3 == 1) {
            bytes.resize(at);
        } else if (k % 3 == 2) {
            bytes[at] = static_cast<char>(rng() % 16);
        } else if (k > 0) {
            bytes.erase(at, 1 + rng() % 8);
        }
        SCOPED_TRACE(toHex(bytes));
        ReadResult direct = readFromPeer(bytes, static_cast<unsigned>(k));
        MessageBase::registerObjectXlator(1002, WrappedAttributeXlator);
        ReadResult translated = readFromPeer(bytes, static_cast<unsigned>(k) + 100);
        MessageBase::registerObjectXlator(1002, AttributesAXlator);
        ASSERT_NE(direct.rc, -2);
        ASSERT_NE(direct.rc, -3);
        EXPECT_EQ(direct.rc, translated.rc);
        EXPECT_EQ(direct.error, translated.error);
        EXPECT_EQ(toHex(direct.reencoded), toHex(translated.reencoded));
        ReadResult whole = readSet(bytes);
        EXPECT_EQ(direct.rc, whole.rc);
        EXPECT_EQ(toHex(direct.reencoded), toHex(whole.reencoded));
        if (k == 0) {
            EXPECT_EQ(toHex(direct.reencoded), toHex(original));
        }
    }
}
