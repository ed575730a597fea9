// The fetch's reading loop over scripted answers held in memory, without a
// socket: what the input sees once the loop has ended, for frame sequences
// whose outcome does not depend on timing.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "coms/message.h"
#include "ft/filecopy.h"
#include "ft/ftprotocol.h"
#include "ft/input.h"

namespace {

std::string bytesOf(const std::function<void(MessageBase*)>& write) {
    Message m(0);
    write(&m);
    std::string out;
    for (auto* b = m._firstBuffer; b; b = b->_next) out.append(b->_data, b->_used);
    return out.substr(9);  // the frame header of an outgoing message
}

void frame(MessageBase* out, long long total, const std::string& bytes) {
    out->writeInt64(total);
    out->writeBytes(bytes.size(), bytes.data());
}

struct Outcome {
    std::string data;
    int last = 0;
    int status = 0;
    std::string text;
};

// Runs the loop to its end over `answers`, then drains the input.
Outcome receive(const std::string& answers) {
    Input input(-1, nullptr, nullptr);
    FileCopy copy("127.0.0.1", "1", "f", nullptr, nullptr, nullptr, &input);
    Message in(answers.data(), answers.size());
    copy.receive(&in);
    Outcome o;
    std::string buffer(1 << 16, '\0');
    unsigned char* b = reinterpret_cast<unsigned char*>(buffer.data());
    while ((o.last = input.read(b, static_cast<int>(buffer.size()))) > 0)
        o.data.append(buffer.data(), static_cast<size_t>(o.last));
    o.status = input.status;
    o.text = input.errorText ? input.errorText : "";
    return o;
}

TEST(FileReceiveTest, FramesEndAsTheInputCountsThem) {
    const std::string bound(FileCopy::kMaxFrameBytes, 'x');
    struct Case {
        const char* name;
        std::function<void(MessageBase*)> send;
        std::string data;
        int last;
        int status;
        const char* text;
    };
    const Case cases[] = {
        // A sender may close its file with an empty frame of size 0: the
        // input takes it as the end, so must the fetch.
        {"ten bytes, then an end frame",
         [](MessageBase* out) {
             frame(out, 10, "0123456789");
             frame(out, 0, "");
         },
         "0123456789", -1, 0, ""},
        {"four of ten bytes, then an end frame",
         [](MessageBase* out) {
             frame(out, 10, "0123");
             frame(out, 0, "");
         },
         "", -2, 14, "Unexpected end of file"},
        {"a frame of the largest size taken",
         [&bound](MessageBase* out) { frame(out, static_cast<long long>(bound.size()), bound); },
         bound, -1, 0, ""},
        // The bound is 16 MiB whatever the constant says: a header one
        // byte over it is refused before any of its bytes are awaited.
        {"a frame one byte over 16 MiB",
         [](MessageBase* out) {
             out->writeInt64(1LL << 30);
             const uint32_t n = (16u << 20) + 1;
             const unsigned char head[5] = {14, static_cast<unsigned char>(n >> 24),
                                            static_cast<unsigned char>(n >> 16),
                                            static_cast<unsigned char>(n >> 8),
                                            static_cast<unsigned char>(n)};
             out->appendBytes(head, sizeof head);
         },
         "", -2, 14, "Invalid or unexpected type"},
        {"an error frame cut before its text",
         [](MessageBase* out) {
             out->writeInt64(-1);
             out->writeInt32(2);
         },
         "", -2, 14, "Unexpected end of file"},
        {"an error frame after data",
         [](MessageBase* out) {
             frame(out, 10, "0123");
             out->writeInt64(-1);
             out->writeInt32(2);
             out->writeString("gone");
         },
         "", -2, 2, "gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = receive(bytesOf(c.send));
        EXPECT_EQ(o.data.size(), c.data.size());
        EXPECT_TRUE(o.data == c.data);
        EXPECT_EQ(o.last, c.last);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.text, c.text);
    }
}

}  // namespace
