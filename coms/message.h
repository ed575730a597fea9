#pragma once

// Message is the unit a framed connection carries: a MessageBase whose bytes
// live in a chain of growable memory buffers. An outgoing message (mode 1) begins
// its first buffer with the 9-byte frame header: the byte 3, four bytes of
// payload length (filled in by the sender) and the message type, big-endian. An
// incoming message (mode 2) is filled by read() from the bytes that follow a
// C_MESG control byte. The same class carries every in-memory use of the
// encoding: deep copies of values, decoding of objects held as bytes.
//
// Decoding consumes a plain Message: once no read location or object being read
// points into the buffers at the head of the chain, they are released (the last
// buffer stays, appends go there). After readObject on a message switched to
// read mode, its first buffer and the frame header in it may be gone, so a
// message read back locally can be neither sent nor read again; encode anew.
//
// Values can be read while a frame is still arriving: a read that runs out of
// received bytes fails and leaves the read position where the value began, so
// once read() has added the rest (after recover()) the value reads whole.
//
// RefillMessage is the same encoding over a source that delivers on demand (a
// file, a stream connection): read bytes are pulled into buffers as the reader
// advances, and the buffers behind every location are freed, so a source of any
// size is read in bounded memory.
//
// A message is used by one thread at a time and takes no lock.

#include <cstddef>

#include "object/mesg.h"

class Message : public MessageBase {
  public:
    // An empty incoming message (mode 2, no buffer), to be filled with read().
    Message();
    // An outgoing message (mode 1) of the given type; no buffer until the first
    // append.
    explicit Message(int type);
    // A readable message (mode 2) over one buffer holding a copy of the n bytes;
    // values are read from its start.
    Message(const char* bytes, size_t n);
    ~Message() override;

    // Feeds received bytes of one frame: length, type, then payload. Returns 1
    // once the declared payload is in, 0 while more is needed, -1 when the header
    // is refused. n is lowered by exactly the bytes taken; bytes after the frame
    // are left to the caller. The payload's buffers grow as bytes arrive, never
    // to the declared length up front.
    int read(unsigned char* bytes, size_t& n);

    // Room at the end of the chain for payload bytes that the caller reads in
    // place (a connection reading straight from TLS), grown as read() grows
    // it; never more than the payload still missing. Null while the header
    // is not complete, after a refusal, or when the payload is all in.
    unsigned char* payloadRoom(size_t& room);
    // `k` bytes were stored in the room just given: 1 when the payload is now
    // complete, else 0.
    int payloadAdded(size_t k);

    // Appends a new buffer able to take n bytes (mode 2: exactly n; mode 1:
    // doubling from 256 up to 32768, never less than n + 9).
    void grow(size_t n);

    // Appends every byte of `source` from its read position to its end, as
    // encoded, so the unread rest of a message is forwarded without decoding;
    // `source` is left at its end.
    void appendProxy(Message* source);

    // Never split: all n bytes go into the last buffer, or into a new one.
    size_t appendBytes(const void* data, size_t n) override;
    int readLocBytes(_BufferLocation* location, void* destination, size_t n) override;
    int returnByte(unsigned char byte) override;

  private:
    // Adds a payload buffer for `want` bytes at hand out of `missing`.
    void growPayload(size_t want, size_t missing);

    bool _refused = false;
    // The first buffers of a small message live here: an outgoing message's
    // first three (256, 512 and 1024 bytes) and small incoming frames need no
    // allocation.
    static constexpr size_t kInlineBuffer = 2048;
    alignas(std::max_align_t) unsigned char _inline[kInlineBuffer];
};

class RefillMessage : public MessageBase {
  public:
    ~RefillMessage() override;

    int readLocBytes(_BufferLocation* location, void* destination, size_t n) override;
    int returnByte(unsigned char byte) override;

  protected:
    // In mode 2 the chain starts with one empty buffer of 32768 bytes; in mode 1
    // there is none.
    explicit RefillMessage(int mode);

    // Reads up to n bytes from the source: the count read, or < 1 at its end or
    // on failure.
    virtual long readSource(void* destination, size_t n) = 0;

    int fill(_BufferLocation* location) override;
};
