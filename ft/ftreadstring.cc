// The bounded string read of the file-transfer streams. On its own so that
// a single-file exchange links it without the push session.

#include "ft/ftsession.h"
#include "object/mesg.h"

int ftReadString(MessageBase* m, char*& text, size_t max) {
    text = nullptr;
    if (m->getError()) return -1;
    MessageBase::_BufferLocation* loc = m->getLocation();
    if (loc == nullptr) return -1;
    // The length is looked at on a copy of the position, which never moves
    // the real one.
    MessageBase::_BufferLocation copy = *loc;
    unsigned char head[5];
    constexpr unsigned char kStringTag = 6;
    // One byte first: a null string is one byte long, and what follows it
    // may not have been sent yet.
    if (m->readLocBytes(&copy, head, 1) == 0 && head[0] == kStringTag &&
        m->readLocBytes(&copy, head + 1, 4) == 0) {
        size_t length = (static_cast<size_t>(head[1]) << 24) | (static_cast<size_t>(head[2]) << 16) |
                        (static_cast<size_t>(head[3]) << 8) | head[4];
        if (length > max) {
            m->setError(-12);
            return -2;
        }
    }
    return m->readString(text);
}
