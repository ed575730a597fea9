// The properties-file parser over arbitrary files, in both separator modes.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "runtime/log.h"
#include "runtime/properties.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refused lines are logged; keep them out of the fuzzer's output.
    setLog("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool equalsMode = data[0] & 1;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    FILE* f = fmemopen(text.data(), text.size(), "r");
    if (f == nullptr) return 0;
    Properties props;
    props.parse(f, "fuzz", equalsMode);
    fclose(f);
    const char sep = equalsMode ? '=' : ':';
    for (const Properties::Entry* e = props.first(); e; e = e->next) {
        size_t keyLength = strlen(e->key);
        if (keyLength > static_cast<size_t>(Properties::kMaxKey)) abort();
        if (strchr(e->key, sep) || strchr(e->key, '\n') || strchr(e->value, '\n')) abort();
        if (equalsMode) {
            if (strlen(e->value) > static_cast<size_t>(Properties::kMaxEqualsValue)) abort();
            if (strchr(e->value, '\\')) abort();
        } else if (e->value[0] == ' ' || e->value[0] == '\t') {
            abort();
        }
        if (props.getProperty(e->key) == nullptr) abort();
    }
    // The copy and the lookups walk the same list.
    Properties copy(props);
    for (const Properties::Entry* e = props.first(); e; e = e->next) {
        if (copy.getProperty(e->key) == nullptr) abort();
    }
    return 0;
}
