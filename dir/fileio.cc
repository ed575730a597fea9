/*
 * Makes, frees and translates one piece of a remote file; a read hands over a new object only when
 * every field arrived.
 */
#include "dir/fileio.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include "object/mesg.h"
#include "object/textcopy.h"

// Null `data` forces the length to 0, so a passed length of 5 cannot make a later write read from
// null.
FileIo::FileIo(long long size_, long long second_, int length_, char* data_)
    : data(data_), size(size_), second(second_), length(data_ ? length_ : 0) {}

FileIo::FileIo(int code, const char* text) : errorCode(code), errorText(copyText(text)) {}

FileIo::~FileIo() {
    free(errorText);
    free(data);
}

int FileIoXlatorFn(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* f = static_cast<const FileIo*>(*object);
        m->writeInt32Field(1, f->errorCode);
        m->writeStringField(2, f->errorText);
        m->writeInt64Field(3, f->size);
        m->writeInt64Field(4, f->second);
        // A negative length would convert to a huge unsigned count, so it goes out as 0 bytes.
        m->writeBytesField(5, f->length > 0 ? static_cast<unsigned long>(f->length) : 0, f->data);
        m->writeInt32Field(6, f->further);
        return 0;
    }
    auto f = std::make_unique<FileIo>();
    size_t length = 0;
    int bad = m->readInt32Field(1, f->errorCode);
    bad |= m->readStringField(2, f->errorText);
    bad |= m->readInt64Field(3, f->size);
    bad |= m->readInt64Field(4, f->second);
    bad |= m->readBytesField(5, length, f->data);
    bad |= m->readInt32Field(6, f->further);
    // Checked before the cast: 2147483648 bytes would not fit `length`.
    if (bad != 0 || m->getError() != 0 || length > static_cast<size_t>(INT_MAX)) return -1;
    f->length = static_cast<int>(length);
    *object = f.release();
    return 0;
}
