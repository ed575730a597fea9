// Replies of a domain server, as its peer sends them, through the enrolment
// listener: each message of the input is handed to onReceive in turn until
// the final outcome is in. The outcome is success or status 14, its text no
// longer than the bytes that came, and nothing after it changes it.
// Input: messages separated by the byte pair 0xFF 0x00 (a payload holds any
// other bytes), each read as one reply's payload.

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coms/domain.h"
#include "coms/message.h"
#include "runtime/log.h"
#include "runtime/sem.h"

namespace {

int installs = 0;

int updater(X509* cert) {
    installs += cert != nullptr;
    return installs % 2;
}

const bool quiet = (setLog("/dev/null"), _domAuthCertUpdater = updater, true);

std::vector<std::string> split(const uint8_t* data, size_t size) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0xFF && i + 1 < size && data[i + 1] == 0x00) {
            out.emplace_back();
            i++;
        } else {
            out.back() += static_cast<char>(data[i]);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)quiet;
    if (size > 1 << 16) return 0;
    DomAuthListener listener(new Message(1));
    int status = -1;
    std::string text;
    bool hasText = false;
    for (const std::string& payload : split(data, size)) {
        Message m(payload.data(), payload.size());
        if (listener.onReceive(nullptr, &m) != 0) abort();
        if (!listener.result->_set) continue;
        if (status == -1) {
            status = listener.status;
            hasText = listener.text != nullptr;
            if (hasText) text = listener.text;
            if (status != 0 && status != 14) abort();
            if (text.size() > size) abort();
        } else if (listener.status != status || (listener.text != nullptr) != hasText ||
                   (hasText && text != listener.text)) {
            abort();
        }
    }
    return 0;
}
