// A login server's reply, as the login listener decodes it: int32 status,
// then, for status 0, the certificate's PEM bytes. Each message of the input
// goes to onReceive in turn. The first one decides the outcome and nothing
// after it changes it: a status other than 0 as sent, 14 when the reply is
// unreadable, or 0 with a certificate only when one parsed.
// Input: messages separated by the byte pair 0xFF 0x00 (a payload holds any
// other bytes), each read as one reply's payload.

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "coms/message.h"
#include "dir/loginlistener.h"
#include "runtime/log.h"

namespace {

const bool quiet = (setLog("/dev/null"), true);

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

// The status the first payload carries when it starts with a tagged int32.
bool leadingStatus(const std::string& p, int* status) {
    if (p.size() < 5 || static_cast<unsigned char>(p[0]) != 0x02) return false;
    uint32_t v = 0;
    for (int i = 1; i <= 4; i++) v = (v << 8) | static_cast<unsigned char>(p[i]);
    *status = static_cast<int>(v);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)quiet;
    if (size > 1 << 16) return 0;
    LoginListener listener(nullptr, nullptr);
    std::vector<std::string> payloads = split(data, size);
    for (const std::string& payload : payloads) {
        Message m(payload.data(), payload.size());
        if (listener.onReceive(nullptr, &m) != 0) abort();
        // The first reply always decides.
        if (!listener.result->_set) abort();
    }
    X509* cert = nullptr;
    int code = listener.takeOutcome(&cert);
    int sent = 0;
    bool tagged = leadingStatus(payloads[0], &sent);
    if (code != 0 && cert != nullptr) abort();
    if (!tagged) {
        if (code != 14) abort();
    } else if (sent != 0) {
        if (code != sent) abort();  // the server's status, as sent
    } else if (code != 0 && code != 14) {
        abort();
    }
    X509_free(cert);
    return 0;
}
