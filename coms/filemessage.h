#pragma once

// FileMessage is the tagged encoding over a file: in mode 1 every append goes
// straight to the file (no frame header: the file holds the encoded values
// alone); in mode 2 values are read from buffers that are refilled from the
// file as the reader advances, and the buffers behind the reader are freed, so
// a file of any size is read in bounded memory (see RefillMessage).
//
// The file is not owned: the caller opens it before the message is made and
// closes and frees it after the message is gone. One thread at a time.

#include "coms/message.h"

class VfsFile;

class FileMessage : public RefillMessage {
  public:
    // Mode 1 writes, mode 2 reads.
    FileMessage(VfsFile* file, int mode);
    ~FileMessage() override;

    // Writes the n bytes through the file; returns the count written. When it
    // is not n (a short or failed write), the sticky error becomes -10.
    size_t appendBytes(const void* data, size_t n) override;

  protected:
    long readSource(void* destination, size_t n) override;

  private:
    VfsFile* _file;
};
