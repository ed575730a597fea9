#include "ft/fmatch.h"

// The compiled parts of one filter's pattern.
class FtFilterCache {};

void ftFreeFilterCache(FtFilterCache* cache) {
    delete cache;
}
