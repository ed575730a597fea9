// NameHash: the hash of hash tables keyed by names that come from outside
// (attribute names from peers, JSON member names, names from Java).
//
// std::hash has one fixed key in every process, so a peer can compute names
// that all land in one bucket and make a table linear per look-up. NameHash
// is SipHash-2-4 under a key drawn at random once per process, so colliding
// names cannot be computed ahead. Any thread may call it; the key is made on
// first use and never changes.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

struct NameHash {
    size_t operator()(std::string_view name) const noexcept;
};

// SipHash-2-4 of `data` under the 16-byte `key` (exposed for its test).
uint64_t sipHash24(const uint8_t key[16], const void* data, size_t length) noexcept;
