// Builds attribute sets from arbitrary URL text, then renders them as a query
// and as text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "object/attributes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string url(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<Attributes> set(Attributes::fromURL(url.c_str()));
    if (set == nullptr) return 0;
    free(set->toHTTPQuery());
    free(set->toString(nullptr));
    Attributes copy(*set);
    if (copy.size() != set->size()) abort();
    return 0;
}
