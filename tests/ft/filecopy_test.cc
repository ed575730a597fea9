// One remote file fetched into an Input and one written through an Output,
// over loopback TLS against a scripted peer: the sender's answers, the
// receiver check, the stop value, and the writer's frames, end marker and
// failures.

#include "ft/filecopy.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dir/timescale.h"
#include "ft/ftsession.h"
#include "ft/input.h"
#include "tests/ft/singlepeer.h"

using namespace singlepeer;

namespace {

// An Input fed by a FileCopy of `name` from the peer.
std::unique_ptr<Input> fetch(const std::string& port, const char* name,
                             const certs::Pair& client = F().principal) {
    // The copy gets a plain pointer to the input while the input owns the copy. Destroying the
    // input therefore ends the fetch too, which the tests use to drop a fetch in the middle.
    auto input = std::make_unique<Input>(-1, nullptr, nullptr);
    auto* copy = new FileCopy("127.0.0.1", port.c_str(), name, &caller(), client.cert, client.key,
                              input.get());
    input->setFileCopy(copy);
    EXPECT_EQ(copy->start(), 0);
    return input;
}

// Reads to the end or a failure: the bytes and the last result.
std::pair<std::string, int> drain(Input& input) {
    // Collects bytes until a read gives no more: -1 is the end of the file, -2 a failure. The
    // buffer of 100 bytes is smaller than some frames, so a frame may take several reads.
    std::string data;
    unsigned char buffer[100];
    for (;;) {
        int r = input.read(buffer, sizeof buffer);
        if (r <= 0) return {data, r};
        data.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(r));
    }
}

// One data frame: the size of the whole file, then this frame's bytes. The size is repeated in
// each frame, so ten bytes sent as 4 + 6 carry the total 10 twice.
void sendFrame(StreamMessage* out, long long total, const std::string& bytes) {
    out->writeInt64(total);
    out->writeBytes(bytes.size(), bytes.data());
}

TEST(FileCopyTest, TheSendersAnswersReachTheInput) {
    struct Case {
        const char* name;
        std::function<void(StreamMessage*)> send;
        std::string data;
        int last;
        int status;
        const char* text;
    };
    // The sender's first value selects the form of the answer. An int32 FT_FAIL is followed by a
    // reason, an int64 of -1 by a status and a text, and another int64 is the file's size followed
    // by bytes. The cases cover each form whole, cut short, and with values that break its rules.
    const Case cases[] = {
        {"FT_FAIL with a reason",
         [](StreamMessage* out) {
             // FT_FAIL carries no status of its own, so the input gets 14 with the sender's reason
             // as its text.
             out->writeInt32(FT_FAIL);
             out->writeString("disk on fire");
         },
         "", -2, 14, "disk on fire"},
        {"an error frame",
         [](StreamMessage* out) {
             // A size of -1 marks an error frame. Unlike FT_FAIL it brings its own status, here 2,
             // which reaches the input unchanged.
             out->writeInt64(-1);
             out->writeInt32(2);
             out->writeString("No such file");
         },
         "", -2, 2, "No such file"},
        {"ten bytes as 4 + 6",
         [](StreamMessage* out) {
             // The file is complete when the bytes add up to the announced size: after 4 there are
             // 6 to come, and after 4 + 6 = 10 the input ends with -1.
             sendFrame(out, 10, "0123");
             sendFrame(out, 10, "456789");
         },
         "0123456789", -1, 0, nullptr},
        {"an empty file", [](StreamMessage* out) { sendFrame(out, 0, ""); }, "", -1, 0, nullptr},
        {"an end of stream before the announced size",
         [](StreamMessage* out) { sendFrame(out, 10, "0123"); }, "0123", -2, 14,
         "Unexpected end of file"},
        {"an end of stream before any size", [](StreamMessage*) {}, "", -2, 14,
         "Unexpected end of file"},
        {"more than announced", [](StreamMessage* out) { sendFrame(out, 3, "0123"); }, "", -2,
         14, "Invalid or unexpected type"},
        {"bytes past the announced size",
         [](StreamMessage* out) {
             // After 4 of 10 bytes only 6 may follow. The frame of 100,000 is refused as a whole,
             // so the input has received no more than the first 4.
             sendFrame(out, 10, "0123");
             sendFrame(out, 10, std::string(100000, 'x'));
         },
         "0123", -2, 14, "Invalid or unexpected type"},
        {"an announced size that changes",
         [](StreamMessage* out) {
             // The first frame fixes the size. The second frame's 6 bytes would fit the announced
             // 10, but its size of 20 contradicts the first, and that alone fails the fetch.
             sendFrame(out, 10, "0123");
             sendFrame(out, 20, "456789");
         },
         "0123", -2, 14, "Invalid or unexpected type"},
        {"FT_FAIL cut before its reason", [](StreamMessage* out) { out->writeInt32(FT_FAIL); },
         "", -2, 14, "Unexpected end of file"},
        {"another code where a size belongs", [](StreamMessage* out) { out->writeInt32(5); }, "",
         -2, 14, "Invalid or unexpected type"},
        {"an error frame cut after its size", [](StreamMessage* out) { out->writeInt64(-1); }, "",
         -2, 14, "Unexpected end of file"},
        {"an error frame whose text passes the bound",
         [](StreamMessage* out) {
             // The text is one character longer than the bound. The fetch then fails with its own
             // status 14, and the sender's 2 is not passed on.
             out->writeInt64(-1);
             out->writeInt32(2);
             out->writeString(std::string(kFtMaxReplyText + 1, 'e').c_str());
         },
         "", -2, 14, "Invalid or unexpected type"},
        {"FT_FAIL whose reason passes the bound",
         [](StreamMessage* out) {
             out->writeInt32(FT_FAIL);
             out->writeString(std::string(kFtMaxReplyText + 1, 'r').c_str());
         },
         "", -2, 14, "Invalid or unexpected type"},
    };
    // One peer serves the cases in turn, so each serve() is matched by a finish() before the next
    // case starts.
    Peer peer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler sends the case's values and returns, which ends the stream; the cases that
        // are cut short rely on that. It refers to `c`, which stays valid because finish() is
        // called within the same iteration.
        peer.serve([&c](StreamConnection& conn, const Opening&) {
            c.send(conn.getWriteMessage());
            conn.flush();
        });
        std::unique_ptr<Input> input = fetch(peer.port(), "/data/file.bin");
        auto [data, last] = drain(*input);
        // A failure ends every later read, also of bytes that came before it.
        if (c.last == -1)
            EXPECT_EQ(data, c.data);
        else
            EXPECT_EQ(c.data.substr(0, data.size()), data);
        // The last read result separates a complete file (-1) from a failure (-2). The bytes alone
        // cannot, since an empty file and a refused one both give none.
        EXPECT_EQ(last, c.last);
        // Nothing beyond what the case's sender may deliver reached the input.
        EXPECT_LE(input->received, static_cast<long long>(c.data.size()));
        EXPECT_EQ(input->status, c.status);
        if (c.text)
            EXPECT_STREQ(input->errorText, c.text);
        else
            EXPECT_EQ(input->errorText, nullptr);
        // The input goes before finish(), so the client's side of the connection is closed when
        // the test waits for the peer.
        input.reset();
        // What the client sent to open the request. It has to be the same for every case, because
        // the cases differ only in the answer.
        Opening o = peer.finish();
        EXPECT_EQ(o.type, FT_CONNECTION_TYPE);
        EXPECT_EQ(o.form, 1);
        EXPECT_EQ(o.domain, "single.test");
        EXPECT_EQ(o.principal, "1,`tester,`");
        EXPECT_EQ(o.code, FT_GET_FILE);
        EXPECT_EQ(o.name, "/data/file.bin");
    }
}

// A frame that announces more than the bound is refused at its header, not
// awaited (the peer sends no more and waits for the client to go).
TEST(FileCopyTest, AnOversizedFrameIsRefusedAtItsHeader) {
    Peer peer;
    peer.serve([](StreamConnection& conn, const Opening&) {
        StreamMessage* out = conn.getWriteMessage();
        // The announced file size, 1 GiB, is far above the frame that follows, so the refusal
        // comes from the frame's length and not from a mismatch with the total.
        out->writeInt64(1LL << 30);
        const uint32_t n = static_cast<uint32_t>(FileCopy::kMaxFrameBytes + 1);
        // The head of a bytes value built by hand: the tag, then the length in four bytes, highest
        // first. It announces one byte more than the bound, without the payload to go with it.
        const unsigned char head[5] = {14, static_cast<unsigned char>(n >> 24),
                                       static_cast<unsigned char>(n >> 16),
                                       static_cast<unsigned char>(n >> 8),
                                       static_cast<unsigned char>(n)};
        out->appendBytes(head, sizeof head);
        out->writeBytes(0, "");
        conn.flush();
        // The peer stays in its read until the client closes. A client that waited for the
        // announced payload would leave both sides waiting for each other.
        int32sUntilEnd(conn.getReadMessage());
    });
    std::unique_ptr<Input> input = fetch(peer.port(), "big");
    auto [data, last] = drain(*input);
    EXPECT_EQ(last, -2);
    EXPECT_EQ(input->status, 14);
    EXPECT_STREQ(input->errorText, "Invalid or unexpected type");
    input.reset();
    peer.finish();
}

// Closing the input twice and cancelling the copy once more are three requests to stop, yet the
// peer must read a single 0 before the stream ends.
TEST(FileCopyTest, CancelTwiceWritesOneStopValue) {
    Peer peer;
    std::promise<void> asked;
    std::vector<int> after;
    peer.serve([&](StreamConnection& conn, const Opening&) {
        asked.set_value();
        // Nothing is sent: the client stays in its read until it goes.
        after = int32sUntilEnd(conn.getReadMessage());
    });
    std::unique_ptr<Input> input = fetch(peer.port(), "slow");
    // The handler runs once the opening has been received, so waiting for it makes sure the stop
    // reaches a fetch that is under way and not one still connecting.
    ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    input->close();
    input->close();
    input->fileCopy->cancel();
    // The fetch thread is still in its read: destroying the input must wake it.
    input.reset();
    peer.finish();
    // A list holding one element of value 0, not a vector of length zero. `after` is filled on the
    // peer's thread, so it is read only after finish().
    EXPECT_EQ(after, std::vector<int>{0});
}

TEST(FileCopyTest, AReceiverThatDoesNotVerifyOrIsNotThereIsNotConnected) {
    {
        // This peer shows a certificate from another authority, so the client gives up during the
        // connection, before it has sent a request.
        Peer peer(F().otherCaLeaf);
        peer.serve([](StreamConnection&, const Opening&) {});
        std::unique_ptr<Input> input = fetch(peer.port(), "file");
        EXPECT_EQ(drain(*input).second, -2);
        EXPECT_EQ(input->status, 11);
        EXPECT_STREQ(input->errorText, "Unable to connect: Authentication failure");
        input.reset();
        // The peer never saw a request.
        EXPECT_FALSE(peer.finish().ok);
    }
    // A port on which nothing listens. The status is 11 as for the failed verification; only the
    // part of the text after the first colon tells the two apart.
    std::string closed = std::to_string(streamfix::freePort());
    std::unique_ptr<Input> input = fetch(closed, "file");
    EXPECT_EQ(drain(*input).second, -2);
    EXPECT_EQ(input->status, 11);
    EXPECT_STREQ(input->errorText, "Unable to connect: Unable to connect");
}

// Two readers share one input while the fetch thread spools: together they
// read every byte once (the sum of what they read is the file's); then a
// fetch destroyed in mid-stream stops without a hang. Runs under TSan too.
TEST(FileCopyStressTest, TwoReadersShareAnInputWhileItArrives) {
    // 600 frames of 4,096 bytes make a file of 2,457,600 bytes.
    constexpr int kFrames = 600;
    constexpr int kFrameBytes = 4096;
    constexpr long long kTotal = static_cast<long long>(kFrames) * kFrameBytes;
    // The byte at a position can be computed again without keeping the file. The i / 253 term
    // shifts the pattern as it goes: position 2 gives 14, while position 253, which would give 14
    // without that term, gives 15.
    auto byteAt = [](long long i) { return static_cast<unsigned char>((i * 7 + i / 253) % 251); };
    // A sum does not depend on order, so it can be checked however the two readers happen to share
    // the bytes.
    unsigned long long want = 0;
    for (long long i = 0; i < kTotal; i++) want += byteAt(i);
    Peer peer;
    auto sendAll = [&](StreamConnection& conn, const Opening&) {
        StreamMessage* out = conn.getWriteMessage();
        std::string frame(kFrameBytes, '\0');
        for (int f = 0; f < kFrames; f++) {
            for (int k = 0; k < kFrameBytes; k++)
                frame[k] = static_cast<char>(byteAt(static_cast<long long>(f) * kFrameBytes + k));
            sendFrame(out, kTotal, frame);
            // Ends the sending once the client has gone. The second fetch below is dropped in
            // mid-stream and relies on this to let the peer finish.
            if (conn.writeError()) return;
        }
        conn.flush();
    };
    peer.serve(sendAll);
    std::unique_ptr<Input> input = fetch(peer.port(), "shared");
    auto reader = [&] {
        // First the sum of the bytes this reader got, then their count.
        std::pair<unsigned long long, long long> seen{0, 0};
        unsigned char buffer[3000];
        int r;
        while ((r = input->read(buffer, sizeof buffer)) > 0) {
            for (int k = 0; k < r; k++) seen.first += buffer[k];
            seen.second += r;
        }
        return std::make_pair(seen, r);
    };
    auto a = std::async(std::launch::async, reader);
    auto b = std::async(std::launch::async, reader);
    ASSERT_EQ(a.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    ASSERT_EQ(b.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto ra = a.get();
    auto rb = b.get();
    // The end is not used up by the reader that meets it first: both must get -1.
    EXPECT_EQ(ra.second, -1);
    EXPECT_EQ(rb.second, -1);
    // The count shows bytes lost or delivered twice, the sum bytes with wrong values. Neither
    // reader's own share is checked, because it depends on the timing.
    EXPECT_EQ(ra.first.second + rb.first.second, kTotal);
    EXPECT_EQ(ra.first.first + rb.first.first, want);
    input.reset();
    peer.finish();

    peer.serve(sendAll);
    input = fetch(peer.port(), "dropped");
    unsigned char buffer[1000];
    // One successful read proves that data is arriving; the input is then destroyed with most of
    // the file still to come.
    EXPECT_GT(input->read(buffer, sizeof buffer), 0);
    input.reset();
    peer.finish();
}

// ---- RemoteWriter and Output ----

struct WriteFrame {
    long long offset;
    std::string bytes;
    bool operator==(const WriteFrame& o) const { return offset == o.offset && bytes == o.bytes; }
};

// Reads write frames up to the end marker; false when the stream broke first.
bool readFrames(StreamMessage* in, std::vector<WriteFrame>& frames) {
    // A frame is an offset followed by bytes, and an offset of -1 with nothing after it is the end
    // marker. Frames read before the stream broke stay in `frames`.
    for (;;) {
        long long offset;
        if (in->readInt64(offset) != 0) return false;
        if (offset == -1) return true;
        size_t n = 0;
        char* bytes = nullptr;
        if (in->readBytes(n, bytes) != 0) return false;
        // The bytes are copied into the frame before the buffer that readBytes gave out is freed.
        frames.push_back({offset, std::string(bytes, n)});
        MessageBase::freeBytes(bytes);
    }
}

// The writer comes back unstarted. The tests call start() and then release it into an Output,
// which owns it from there on.
std::unique_ptr<RemoteWriter> writer(const std::string& port, const char* path, int mode) {
    return std::make_unique<RemoteWriter>("127.0.0.1", port.c_str(), path, &caller(),
                                          F().principal.cert, F().principal.key, mode);
}

TEST(RemoteWriterTest, WritesGoAtTheRunningOffsetAndTheEndMarkerIsAnswered) {
    Peer peer;
    std::vector<WriteFrame> frames;
    bool ended = false;
    peer.serve([&](StreamConnection& conn, const Opening&) {
        StreamMessage* out = conn.getWriteMessage();
        // The status for the open has to go out first, since start() waits for it before any write
        // can be made. The second 0, after the end marker, is what close() waits for.
        out->writeInt32(0);
        conn.flush();
        ended = readFrames(conn.getReadMessage(), frames);
        out->writeInt32(0);
        conn.flush();
    });
    std::unique_ptr<RemoteWriter> w = writer(peer.port(), "/out/file", 0644);
    ASSERT_EQ(w->start(), 0);
    Output out(w.release(), 0644);
    out.writer->setOutput(&out);
    unsigned char five[] = "abcde";
    unsigned char seven[] = "fghijkl";
    // The writes go out at the running offset: 5 bytes at 0, 7 at 5, 1 at 12, and the empty one at
    // 13, where the offset stays.
    EXPECT_EQ(out.write(five, 5), 5);
    EXPECT_EQ(out.write(seven, 7), 7);
    EXPECT_EQ(out.write(seven, 1), 1);
    // A write of nothing still goes out, as an empty bytes value.
    EXPECT_EQ(out.write(seven, 0), 0);
    EXPECT_EQ(out.offset, 13);
    EXPECT_EQ(out.close(), 0);
    // A successful close drops the writer. Closing again is then harmless and gives 0, while a
    // write gives -1 and sends nothing.
    EXPECT_EQ(out.writer, nullptr);
    EXPECT_EQ(out.close(), 0);
    EXPECT_EQ(out.write(five, 5), -1);
    // The frames and `ended` are filled on the peer's thread, so they are looked at only after
    // finish().
    Opening o = peer.finish();
    EXPECT_EQ(o.code, FT_WRITE_FILE);
    EXPECT_EQ(o.name, "/out/file");
    EXPECT_EQ(o.mode, 0644);
    EXPECT_TRUE(ended);
    const std::vector<WriteFrame> want = {{0, "abcde"}, {5, "fghijkl"}, {12, "f"}, {13, ""}};
    EXPECT_EQ(frames, want);
    EXPECT_EQ(out.status, 0);
}

// Failures of the open reach the output attached afterwards.
TEST(RemoteWriterTest, AFailedStartIsHandedToTheOutputBySetOutput) {
    struct Case {
        const char* name;
        const certs::Pair* server;
        std::function<void(StreamConnection&)> answer;
        int status;
        const char* text;
    };
    // A status sent by the receiver is passed on with its text. A missing answer or a text that is
    // too long becomes 14, and a connection that was never made becomes 11.
    const Case cases[] = {
        {"refused by the receiver", &F().leaf,
         [](StreamConnection& conn) {
             conn.getWriteMessage()->writeInt32(13);
             conn.getWriteMessage()->writeString("Permission denied");
             conn.flush();
         },
         13, "Permission denied"},
        {"no status", &F().leaf, [](StreamConnection&) {}, 14, "I/O Error writing bytes"},
        {"refused with a text past the bound", &F().leaf,
         [](StreamConnection& conn) {
             conn.getWriteMessage()->writeInt32(13);
             std::string text(kFtMaxReplyText + 1, 'p');
             conn.getWriteMessage()->writeString(text.c_str());
             conn.flush();
         },
         14, "Invalid or unexpected type"},
        {"a receiver that does not verify", &F().otherCaLeaf, [](StreamConnection&) {}, 11,
         "Unable to connect: Authentication failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a peer of its own, because the certificate it shows is part of the case.
        Peer peer(*c.server);
        peer.serve([&c](StreamConnection& conn, const Opening&) { c.answer(conn); });
        std::unique_ptr<RemoteWriter> w = writer(peer.port(), "/out/x", 0600);
        // start() returns the failure at once, but there is no output yet to report it to, so the
        // writer keeps it.
        EXPECT_EQ(w->start(), c.status);
        Output out(w.release(), 0600);
        // Taking over the writer alone does not move the failure; the output still shows 0 until
        // setOutput is called.
        EXPECT_EQ(out.status, 0);
        out.writer->setOutput(&out);
        EXPECT_EQ(out.status, c.status);
        EXPECT_STREQ(out.errorText, c.text);
        // The text has been handed to the output, so the writer no longer holds it.
        EXPECT_EQ(out.writer->pendingText, nullptr);
        // A writer that never connected keeps its failure on close.
        if (c.status == 11) {
            // With no connection there is no end marker to send and no answer to wait for. The
            // close gives -1 and leaves the earlier status as it was.
            EXPECT_EQ(out.close(), -1);
            EXPECT_EQ(out.status, 11);
        }
        peer.finish();
    }
}

TEST(RemoteWriterTest, TheCloseAnswerIsTheResult) {
    struct Case {
        const char* name;
        std::function<void(StreamConnection&)> answer;
        int result;
        int status;
        const char* text;
    };
    // A refusal makes close() return the receiver's own status, here 5. With no answer it returns
    // -1 while the output's status is 14, and with an oversized text both are 14.
    const Case cases[] = {
        {"refused",
         [](StreamConnection& conn) {
             conn.getWriteMessage()->writeInt32(5);
             conn.getWriteMessage()->writeString("Quota exceeded");
             conn.flush();
         },
         5, 5, "Quota exceeded"},
        {"no answer", [](StreamConnection&) {}, -1, 14, "I/O Error writing bytes"},
        {"refused with a text past the bound",
         [](StreamConnection& conn) {
             conn.getWriteMessage()->writeInt32(5);
             std::string text(kFtMaxReplyText + 1, 'q');
             conn.getWriteMessage()->writeString(text.c_str());
             conn.flush();
         },
         14, 14, "Invalid or unexpected type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        peer.serve([&c](StreamConnection& conn, const Opening&) {
            // The open is accepted, so the failure can only come from the answer to the close.
            conn.getWriteMessage()->writeInt32(0);
            conn.flush();
            std::vector<WriteFrame> frames;
            // The peer has to read up to the end marker before it answers. The frames themselves
            // are not checked here.
            readFrames(conn.getReadMessage(), frames);
            c.answer(conn);
        });
        std::unique_ptr<RemoteWriter> w = writer(peer.port(), "/out/y", 0600);
        ASSERT_EQ(w->start(), 0);
        Output out(w.release(), 0600);
        out.writer->setOutput(&out);
        unsigned char data[] = "xyz";
        // The write succeeds in all the cases, also when the receiver refuses afterwards, so only
        // the result of close() tells whether the file was accepted.
        EXPECT_EQ(out.write(data, 3), 3);
        EXPECT_EQ(out.close(), c.result);
        EXPECT_EQ(out.status, c.status);
        EXPECT_STREQ(out.errorText, c.text);
        peer.finish();
    }
}

}  // namespace

// A peer that keeps the silence deadline (40 s, scaled to 0.4 s here) from
// ever passing by sending one byte of its answer every 50 ms: the fetch of
// the file's bytes and the writer's wait for its answer are dropped all the
// same, long before the answer could be whole. The peer's pacing is its own
// behaviour; the test waits only for the peer to find itself dropped.
TEST(FileCopyTest, APeerTricklingItsAnswerIsDropped) {
    struct ScaleGuard {
        // The scale applies beyond this test, so the guard puts it back to 1 even when a check
        // leaves the test early.
        ScaleGuard() { setDirTimeScale(0.01); }
        ~ScaleGuard() { setDirTimeScale(1); }
    } scale;
    // Sends `head`, then a byte every 50 ms until the stream is gone (true)
    // or 30 s have passed (false).
    auto trickle = [](StreamConnection& conn, const std::string& head) {
        // Writes to the connection directly and not through its write message. The callers flush
        // the message first, so that its values go out ahead of these bytes.
        if (conn.writeBytes(head.data(), static_cast<int>(head.size())) != 0) return false;
        for (int i = 0; i < 600; i++) {
            // Eight of these pauses fit into the 0.4 s of allowed silence, so the gap between two
            // bytes does not reach the deadline.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (conn.writeBytes("x", 1) != 0) return true;
        }
        return false;
    };
    // A bytes value's head announcing `n` bytes.
    auto bytesHead = [](int tag, int n) {
        // The tag, then the length with its highest byte first: 60,000 is 0x0000EA60, which gives
        // the bytes 00 00 EA 60. At one byte every 50 ms that much would take 50 minutes.
        return std::string{static_cast<char>(tag), static_cast<char>(n >> 24),
                           static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
    };
    {
        SCOPED_TRACE("a fetched file");
        Peer peer;
        std::atomic<bool> dropped{false};
        peer.serve([&](StreamConnection& conn, const Opening&) {
            conn.getWriteMessage()->writeInt64(60000);
            conn.flush();
            dropped = trickle(conn, bytesHead(14, 60000));
        });
        std::unique_ptr<Input> input = fetch(peer.port(), "big");
        // Waiting for the peer before the input is touched makes sure the client dropped the
        // connection by itself, and not because the test destroyed the input.
        peer.finish();
        EXPECT_TRUE(dropped.load()) << "the fetch followed the trickle";
        EXPECT_EQ(drain(*input).second, -2);
    }
    {
        SCOPED_TRACE("the answer to a write's open");
        Peer peer;
        std::atomic<bool> dropped{false};
        peer.serve([&](StreamConnection& conn, const Opening&) {
            // The status goes out whole and only the text after it trickles, so start() can return
            // the 5 it has read even though the text is given up.
            conn.getWriteMessage()->writeInt32(5);
            conn.flush();
            dropped = trickle(conn, bytesHead(6, 60000));
        });
        std::unique_ptr<RemoteWriter> w = writer(peer.port(), "/out/file", 0644);
        // The status came whole; its text never does.
        EXPECT_EQ(w->start(), 5);
        peer.finish();
        EXPECT_TRUE(dropped.load()) << "the writer followed the trickle";
    }
    {
        SCOPED_TRACE("the answer to a write's close");
        Peer peer;
        std::atomic<bool> dropped{false};
        peer.serve([&](StreamConnection& conn, const Opening&) {
            conn.getWriteMessage()->writeInt32(0);
            conn.flush();
            std::vector<WriteFrame> frames;
            // The open and the frames go through at normal speed. The trickle starts only after
            // the end marker, so it is the wait in close() that has to be cut off.
            readFrames(conn.getReadMessage(), frames);
            conn.getWriteMessage()->writeInt32(5);
            conn.flush();
            dropped = trickle(conn, bytesHead(6, 60000));
        });
        std::unique_ptr<RemoteWriter> w = writer(peer.port(), "/out/file", 0644);
        ASSERT_EQ(w->start(), 0);
        Output out(w.release(), 0644);
        out.writer->setOutput(&out);
        unsigned char data[] = "xyz";
        EXPECT_EQ(out.write(data, 3), 3);
        // As with the open, the status that came whole is the result, although its text was never
        // completed.
        EXPECT_EQ(out.close(), 5);
        peer.finish();
        EXPECT_TRUE(dropped.load()) << "the writer followed the trickle";
    }
}
