// The two text splitters of runtime/textutil: ns_strtok_r over arbitrary text
// and delimiters (the tokens must rebuild the text), and parse_name over
// arbitrary certificate subjects (the text must stay as it was). Input: one
// byte of flags, the delimiters up to the first NUL, then the text.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/x509.h>

#include <string>

#include "runtime/log.h"
#include "runtime/textutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = setLog("/dev/null") == 0;
    (void)quiet;
    if (size < 1 || size > 4096) return 0;
    uint8_t flags = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nul = rest.find('\0');
    std::string delimiters = nul == std::string::npos ? "," : rest.substr(0, nul);
    std::string text = nul == std::string::npos ? rest : rest.substr(nul + 1);
    text = text.substr(0, strnlen(text.c_str(), text.size()));

    // Tokens joined by the delimiters that ended them give the text back,
    // less at most one delimiter at the very end.
    std::string buffer = text;
    char* save = nullptr;
    std::string rebuilt;
    size_t tokens = 0;
    for (char* t = ns_strtok_r(buffer.data(), delimiters.c_str(), &save); t != nullptr;
         t = ns_strtok_r(nullptr, delimiters.c_str(), &save)) {
        if (t < buffer.data() || t > buffer.data() + buffer.size()) abort();
        size_t at = static_cast<size_t>(t - buffer.data());
        if (tokens > 0) rebuilt += text[at - 1];
        rebuilt.append(t);
        if (++tokens > text.size() + 1) abort();
    }
    if (rebuilt != text && (text.empty() || rebuilt + text.back() != text)) abort();

    std::string subject = text;
    long type = (flags & 1) ? MBSTRING_UTF8 : MBSTRING_ASC;
    X509_NAME* name = parse_name(subject.data(), type, (flags & 2) != 0);
    if (subject != text) abort();
    if (name != nullptr) {
        char* line = X509_NAME_oneline(name, nullptr, 0);
        OPENSSL_free(line);
        X509_NAME_free(name);
    }
    return 0;
}
