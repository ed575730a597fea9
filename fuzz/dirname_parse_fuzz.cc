// Parses arbitrary text as a directory name and as a single entry, then prints,
// hashes, copies and encodes what parsed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/memcodec.h"
#include "object/valuexlators.h"

// Both parsers see the same text independently, and a broken expectation ends the run through
// abort(): the error code must agree with the result, a copied name must hash alike, and an
// encoded name must decode.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    registerValueTranslators();
    // The copy supplies the terminating zero that c_str() needs; parsing stops at an embedded one,
    // so the bytes "ab\0cd" are parsed as "ab".
    std::string text(reinterpret_cast<const char*>(data), size);
    // Starts nonzero so that a success which never stores 0 is caught below.
    int error = -1;
    std::unique_ptr<DirName> name(DirName::createFromString(text.c_str(), &error));
    if (name == nullptr) {
        if (error == 0) abort();  // a failure always carries its code
    } else {
        if (error != 0) abort();
        char* printed = name->toString(nullptr);
        // Only has to survive the reparse; a null result is accepted.
        std::unique_ptr<DirName> again(DirName::createFromString(printed, nullptr));
        free(printed);
        DirName copy(*name);
        if (copy.hashValue() != name->hashValue()) abort();
        std::string bytes;
        memcodec::encodeObject(1007, name.get(), bytes);
        Translatable* back = nullptr;
        if (!memcodec::decodeObject(1007, bytes.data(), bytes.size(), &back)) abort();
        delete back;
    }
    std::unique_ptr<DirNameEntry> entry(DirNameEntry::createFromString(text.c_str(), &error));
    if (entry != nullptr) {
        free(entry->toString(nullptr));
        (void)entry->hashValue();
        DirNameEntry copy(*entry);
        (void)(copy == *entry);
    }
    return 0;
}
