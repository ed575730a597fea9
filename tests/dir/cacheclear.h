#pragma once

// Empties the resolution cache through its own purge, which keeps its index
// with its chains: every parent name the chains hold is purged. Entries
// without a parent name cannot be purged and stay. Any thread.

#include <algorithm>
#include <string>
#include <vector>

#include "dir/directoryobject.h"
#include "dir/resolutioncache.h"

namespace cachefix {

inline void clearCache() {
    std::vector<std::string> parents;
    {
        CriticalBlockGuard guard(DirectoryCacheEntry::_cacheLock);
        for (auto* head : DirectoryCacheEntry::_cache)
            for (auto* e = head; e != nullptr; e = e->_next)
                if (e->_parent != nullptr && e->_parent->name != nullptr)
                    parents.push_back(e->_parent->name);
    }
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    for (const std::string& name : parents) {
        DirectoryObject parent(name.c_str(), nullptr);
        DirectoryCacheEntry::notifyError(&parent, 9);
    }
}

}  // namespace cachefix
