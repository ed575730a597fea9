#pragma once

// Encoding and decoding through memory, for the values that copy a held object
// (encode it, read it back) and decode a received object in place. Both go
// through the codec and the translator registered for the object's id.

#include <cstddef>
#include <string>

class Translatable;

namespace memcodec {

// A new deep copy of `object`, encoded and decoded as object id `id`. False
// (nothing stored) when the id has no translator or the translator fails.
bool copyObject(int id, const Translatable* object, Translatable** copy);

// Decodes the `length` bytes of one encoded object, which must carry the id
// `id`, into a new object. False (nothing stored) when they do not decode.
bool decodeObject(int id, const char* bytes, size_t length, Translatable** object);

// Appends the encoding of `object` as object id `id` (no frame header) to
// `out`. False when the id has no translator.
bool encodeObject(int id, const Translatable* object, std::string& out);

}  // namespace memcodec
