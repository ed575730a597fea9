// A run of fields written through FieldRun must give the bytes and the buffer
// chain of the message's own field writers: each case puts its fields after a
// filler chosen so that a field meets the end of a buffer exactly, one byte
// short, in the middle of a growth or in a buffer of its own. The chain shapes
// are pinned as the writers made them before runs existed.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coms/message.h"
#include "object/fieldrun.h"
#include "object/memcodec.h"
#include "object/mesg.h"
#include "tests/object/codec_util.h"

namespace {

using namespace testutil;

constexpr int kRunRecId = 61201;

enum Kind { kBool, kI32, kI64, kFlt, kDbl, kStr, kNullStr };

struct Op {
    Kind kind;
    int field;
    long long value;  // the number, or a string's length ('s' repeated)
};

enum Way { kWriters, kRun, kRunWithLengths };

struct RunRec : Translatable {
    std::vector<std::vector<Op>> runs;  // a nested record sits after the first
    RunRec* child = nullptr;
    Way way = kWriters;
};

std::string textOf(const Op& o) {
    return o.kind == kStr ? std::string(static_cast<size_t>(o.value), 's') : std::string();
}

void viaWriters(MessageBase* m, const Op& o) {
    std::string t = textOf(o);
    switch (o.kind) {
        case kBool:
            m->writeBoolField(o.field, o.value != 0);
            break;
        case kI32:
            m->writeInt32Field(o.field, static_cast<int>(o.value));
            break;
        case kI64:
            m->writeInt64Field(o.field, o.value);
            break;
        case kFlt:
            m->writeFloatField(o.field, static_cast<float>(o.value) / 4);
            break;
        case kDbl:
            m->writeDoubleField(o.field, static_cast<double>(o.value) / 8);
            break;
        case kStr:
            m->writeStringField(o.field, t.c_str());
            break;
        case kNullStr:
            m->writeStringField(o.field, nullptr);
            break;
    }
}

void viaRun(FieldRun& run, const Op& o, bool lengths) {
    std::string t = textOf(o);
    switch (o.kind) {
        case kBool:
            run.writeBoolField(o.field, o.value != 0);
            break;
        case kI32:
            run.writeInt32Field(o.field, static_cast<int>(o.value));
            break;
        case kI64:
            run.writeInt64Field(o.field, o.value);
            break;
        case kFlt:
            run.writeFloatField(o.field, static_cast<float>(o.value) / 4);
            break;
        case kDbl:
            run.writeDoubleField(o.field, static_cast<double>(o.value) / 8);
            break;
        case kStr:
            if (lengths)
                run.writeStringField(o.field, t.c_str(), t.size());
            else
                run.writeStringField(o.field, t.c_str());
            break;
        case kNullStr:
            if (lengths)
                run.writeStringField(o.field, nullptr, 0);
            else
                run.writeStringField(o.field, nullptr);
            break;
    }
}

int RunRecXlator(MessageBase* m, Translatable** object, int op) {
    if (op != 1) return -1;
    const RunRec* r = static_cast<const RunRec*>(*object);
    for (size_t k = 0; k < r->runs.size(); k++) {
        if (r->way == kWriters) {
            for (const Op& o : r->runs[k]) viaWriters(m, o);
        } else {
            FieldRun run(m);
            for (const Op& o : r->runs[k]) viaRun(run, o, r->way == kRunWithLengths);
        }
        if (k == 0 && r->child) {
            r->child->way = r->way;
            m->writeObjectField(9, kRunRecId, r->child);
        }
    }
    return 0;
}

std::string bits32(uint32_t v) {
    return be32(v);
}
std::string bits64(uint64_t v) {
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

std::string expectedOp(const Op& o) {
    switch (o.kind) {
        case kBool:
            return field(o.field, tag(1) + tag(o.value != 0 ? 1 : 0));
        case kI32:
            return field(o.field, tag(2) + bits32(static_cast<uint32_t>(o.value)));
        case kI64:
            return field(o.field, tag(3) + bits64(static_cast<uint64_t>(o.value)));
        case kFlt: {
            float f = static_cast<float>(o.value) / 4;
            uint32_t b;
            memcpy(&b, &f, 4);
            return field(o.field, tag(4) + bits32(b));
        }
        case kDbl: {
            double d = static_cast<double>(o.value) / 8;
            uint64_t b;
            memcpy(&b, &d, 8);
            return field(o.field, tag(5) + bits64(b));
        }
        case kStr:
            return field(o.field, str(textOf(o)));
        case kNullStr:
            return field(o.field, nullString());
    }
    return "";
}

std::string expectedRec(const RunRec& r) {
    std::string fields;
    for (size_t k = 0; k < r.runs.size(); k++) {
        for (const Op& o : r.runs[k]) fields += expectedOp(o);
        if (k == 0 && r.child) fields += field(9, expectedRec(*r.child));
    }
    return object(kRunRecId, fields);
}

// "capacity/used" of each buffer, in chain order.
std::string shapeOf(const MessageBase& m) {
    std::string out;
    for (const MessageBase::_Buffer* b = m._firstBuffer; b; b = b->_next)
        out += (out.empty() ? "" : " ") + std::to_string(b->_capacity) + "/" +
               std::to_string(b->_used);
    return out;
}

std::string bytesAfter(const MessageBase& m, size_t skip) {
    std::string out;
    for (const MessageBase::_Buffer* b = m._firstBuffer; b; b = b->_next)
        out.append(b->_data, b->_used);
    return out.substr(9 + skip);
}

// The sixteen fields of a typical record: numbers, then strings.
std::vector<Op> sixteen() {
    std::vector<Op> ops;
    for (int k = 0; k < 3; k++) ops.push_back({kI32, 1 + k, -7 * k - 1});
    for (int k = 0; k < 3; k++) ops.push_back({kI64, 4 + k, (5LL << 33) + k});
    for (int k = 0; k < 5; k++) ops.push_back({kDbl, 7 + k, 3 + k});
    const int lengths[5] = {43, 56, 12, 25, 38};
    for (int k = 0; k < 5; k++) ops.push_back({kStr, 12 + k, lengths[k]});
    return ops;
}

struct Case {
    const char* name;
    size_t fill;  // bytes appended before the record
    std::vector<std::vector<Op>> runs;
    std::vector<Op> child;  // fields of a nested record, if any
    const char* shape;
    bool emptyAppend = false;  // the filler is an append of 0 bytes
};

class FieldRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static bool registered = false;
        if (!registered) {
            registered = true;
            MessageBase::registerObjectXlator(kRunRecId, RunRecXlator);
        }
    }
};

}  // namespace

// The first buffer holds 256 bytes: 9 of header, then the filler, then the
// object's 5-byte head, so 242 - fill bytes are left for the fields.
TEST_F(FieldRunTest, RunsGiveTheWritersBytesAndChain) {
    const std::vector<Case> cases = {
        {"sixteen fields, growing once", 0, {sixteen()}, {}, "256/255 512/78"},
        {"int64 fits exactly", 231, {{{kI64, 1, -2}}}, {}, "256/256 512/1"},
        {"int64 one byte short", 232, {{{kI64, 1, -2}}}, {}, "256/246 512/12"},
        {"bool and int32 at the edge", 235, {{{kBool, 1, 1}, {kI32, 2, 9}}}, {}, "256/253 512/8"},
        {"float one byte short", 236, {{{kFlt, 3, 10}, {kBool, 4, 0}}}, {}, "256/250 512/12"},
        {"string fits exactly", 200, {{{kStr, 1, 35}}}, {}, "256/256 512/1"},
        {"string one byte short", 200, {{{kStr, 1, 36}}}, {}, "256/214 512/44"},
        {"null string fits exactly", 239, {{{kNullStr, 1, 0}}}, {}, "256/256 512/1"},
        // The field's head fits and tag 7 goes to the next buffer.
        {"null string split", 240, {{{kNullStr, 1, 0}}}, {}, "256/256 512/2"},
        // A string past the short bound is three appends: head, length, text.
        {"long string split", 150, {{{kStr, 1, 130}}}, {}, "256/171 512/131"},
        {"string in a buffer of its own",
         0,
         {{{kI32, 1, 5}, {kStr, 2, 40000}}},
         {},
         "256/28 40009/40001"},
        {"past the inline buffers",
         3000,
         {sixteen(), {{kNullStr, 20, 0}, {kBool, 21, 1}}},
         {},
         "3009/3009 6018/331"},
        {"nested record between runs",
         150,
         {{{kI64, 1, 77}, {kStr, 2, 30}}, {{kDbl, 3, 11}, {kStr, 4, 70}}},
         {{kStr, 1, 20}, {kI32, 2, 4}, {kNullStr, 3, 0}},
         "256/256 512/90"},
        {"empty runs", 10, {{}, {}}, {}, "256/25"},
        // A first buffer of 9 bytes: the chain doubles from there.
        {"after an empty append", 0, {sixteen()}, {}, "9/9 18/12 36/36 72/66 144/132 288/78", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunRec child;
        child.runs.push_back(c.child);
        for (Way way : {kWriters, kRun, kRunWithLengths}) {
            SCOPED_TRACE(way);
            RunRec r;
            r.runs = c.runs;
            r.way = way;
            if (!c.child.empty()) r.child = &child;
            Message m(4);
            std::string filler(c.fill, 'f');
            if (c.fill || c.emptyAppend) m.appendBytes(filler.data(), filler.size());
            m.writeObject(kRunRecId, &r);
            ASSERT_EQ(m.getError(), 0);
            EXPECT_EQ(toHex(bytesAfter(m, c.fill)), toHex(expectedRec(r)));
            EXPECT_EQ(shapeOf(m), c.shape);
        }
    }
}

// A codec whose transport appends by itself (no room is lent to the run):
// every field goes through the writers and the bytes are the same.
TEST_F(FieldRunTest, TransportThatAppendsGetsTheSameBytes) {
    RunRec r;
    r.runs = {sixteen(), {{kNullStr, 30, 0}, {kFlt, 31, -3}, {kStr, 32, 300}}};
    std::string expected = expectedRec(r);
    for (Way way : {kWriters, kRun, kRunWithLengths}) {
        r.way = way;
        std::string out;
        ASSERT_TRUE(memcodec::encodeObject(kRunRecId, &r, out));
        EXPECT_EQ(toHex(out), toHex(expected));
    }
}

// A run closed in the middle hands its position back: the message writes on
// from there, and the run's next field takes the room up again instead of
// growing the chain.
TEST_F(FieldRunTest, ClosedRunHandsBackItsPosition) {
    Message m(4);
    m.writeObjectHeader(kRunRecId);
    FieldRun run(&m);
    run.writeInt32Field(1, 5);
    run.close();
    m.writeInt32Field(2, 6);
    run.writeStringField(3, "abc");
    run.writeInt64Field(4, -1);
    run.close();
    // A number first after a close: it too takes up the room handed back.
    run.writeBoolField(5, true);
    run.close();
    m.writeObjectTrailer();
    std::string fields = field(1, tag(2) + bits32(5)) + field(2, tag(2) + bits32(6)) +
                         field(3, str("abc")) + field(4, tag(3) + bits64(~0ULL)) +
                         field(5, tag(1) + tag(1));
    EXPECT_EQ(toHex(bytesAfter(m, 0)), toHex(object(kRunRecId, fields)));
    EXPECT_EQ(shapeOf(m), "256/54");
}

// The length given is the text's: the text need not end there, in a run or
// through the message's writer, whether the field fits the last buffer or
// goes through the writer's long way (which once took strlen past it). A
// length past the encoding's bound fails the message without reading.
TEST_F(FieldRunTest, TextIsTakenToTheLengthGiven) {
    std::vector<char> text(300, 'q');  // no terminator
    const std::string expected = field(1, str(std::string(300, 'q')));
    for (size_t fill : {0, 1500}) {
        SCOPED_TRACE(fill);
        for (bool viaRun : {true, false}) {
            Message m(4);
            std::string filler(fill, 'f');
            if (fill) m.appendBytes(filler.data(), fill);
            if (viaRun) {
                FieldRun run(&m);
                run.writeStringField(1, text.data(), text.size());
            } else {
                m.writeStringField(1, text.data(), text.size());
            }
            EXPECT_EQ(m.getError(), 0);
            EXPECT_EQ(toHex(bytesAfter(m, fill)), toHex(expected));
        }
    }
    for (size_t length : {size_t{0x80000000u}, SIZE_MAX - 6, SIZE_MAX}) {
        SCOPED_TRACE(length);
        Message a(4);
        {
            FieldRun run(&a);
            run.writeStringField(1, "abc", length);
        }
        EXPECT_NE(a.getError(), 0);
        Message b(4);
        b.writeStringField(1, "abc", length);
        EXPECT_NE(b.getError(), 0);
    }
}

// Writing through the message while a run is open is a misuse; it fails the
// message instead of losing the message's bytes under the run's or setting
// the last buffer's size from the run's position in another buffer.
TEST_F(FieldRunTest, MessageWrittenUnderAnOpenRunFails) {
    for (bool grows : {false, true}) {
        SCOPED_TRACE(grows);
        Message m(4);
        m.writeObjectHeader(kRunRecId);
        FieldRun run(&m);
        run.writeInt32Field(1, 5);
        std::string text(grows ? 600 : 3, 't');
        m.writeStringField(2, text.c_str());
        run.writeInt32Field(3, 6);
        run.close();
        for (int k = 0; k < 60; k++) m.writeInt64Field(4, k);
        EXPECT_NE(m.getError(), 0);
        for (const MessageBase::_Buffer* b = m._firstBuffer; b; b = b->_next)
            EXPECT_LE(b->_used, b->_capacity);
    }
}
