#include "runtime/charset.h"

#include <unicode/ucsdet.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace {

constexpr int kInfo = 3;
constexpr int kWarning = 4;

// Ties the converter's log lines to the stream it serves.
long long logId(const EncodingOutput* out) {
    return static_cast<long long>(reinterpret_cast<intptr_t>(out));
}

void reportConversionError(EncodingOutput* out, UErrorCode status) {
    char message[256];
    snprintf(message, sizeof message, "Error converting character set: %s", u_errorName(status));
    out->encodingError(message);
}

}  // namespace

namespace charset_detail {

// The lookup tables of one set: for each single byte and, in a double-byte
// set, each lead byte and trail byte, the UTF-8 bytes ICU makes of it (up to
// four, stored as one word) and their count; a count of 0 leaves the unit to
// ICU.
struct FastTable {
    bool doubleByte = false;
    // Bytes below 0x80 stand for themselves: runs of them are copied.
    bool asciiIdentity = false;
    uint32_t single[256] = {};
    uint8_t singleLen[256] = {};
    bool lead[256] = {};
    uint32_t rowBase[256] = {};  // a lead byte's row in the pair tables
    std::vector<uint32_t> pair;
    std::vector<uint8_t> pairLen;
};

}  // namespace charset_detail

namespace {

using charset_detail::FastTable;

enum UnitKind { kUnitDone, kUnitHeld, kUnitIcu };

// ICU's conversion of one unit from a clean state, to UTF-8 through a second
// converter as the streaming conversion does. kUnitHeld when ICU holds the
// bytes back for more (a lead byte); kUnitIcu when the unit cannot stand in
// a table: no output, an unpaired surrogate (which would join the next
// unit's), or more than four bytes.
UnitKind convertUnit(UConverter* source, UConverter* utf8, const char* bytes, int n, uint32_t& word,
                     uint8_t& len) {
    UChar units[8];
    UChar* u = units;
    const char* s = bytes;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(source);
    ucnv_toUnicode(source, &u, units + 8, &s, bytes + n, nullptr, false, &status);
    if (U_FAILURE(status) || s != bytes + n) return kUnitIcu;
    UErrorCode pendingStatus = U_ZERO_ERROR;
    int32_t pending = ucnv_toUCountPending(source, &pendingStatus);
    if (U_FAILURE(pendingStatus)) return kUnitIcu;
    if (pending > 0) return kUnitHeld;
    if (u == units) return kUnitIcu;
    for (const UChar* c = units; c < u; ++c) {
        if (U16_IS_LEAD(*c)) {
            if (c + 1 == u || !U16_IS_TRAIL(c[1])) return kUnitIcu;
            ++c;
        } else if (U16_IS_TRAIL(*c)) {
            return kUnitIcu;
        }
    }
    char out[16];
    char* o = out;
    const UChar* from = units;
    status = U_ZERO_ERROR;
    ucnv_reset(utf8);
    ucnv_fromUnicode(utf8, &o, out + sizeof out, &from, u, nullptr, true, &status);
    if (U_FAILURE(status) || o == out || o - out > 4) return kUnitIcu;
    len = static_cast<uint8_t>(o - out);
    word = 0;
    memcpy(&word, out, len);
    return kUnitDone;
}

// Tables for `name`, or null when the set is not a stateless one- or two-byte
// set, or not every single byte of a one-byte set stands in the table.
std::unique_ptr<FastTable> buildTable(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* source = ucnv_open(name, &status);
    if (U_FAILURE(status)) return nullptr;
    UConverter* utf8 = ucnv_open("UTF-8", &status);
    if (U_FAILURE(status)) {
        ucnv_close(source);
        return nullptr;
    }
    auto table = std::make_unique<FastTable>();
    UConverterType type = ucnv_getType(source);
    int8_t maxBytes = ucnv_getMaxCharSize(source);
    bool singleSet = maxBytes == 1 && (type == UCNV_SBCS || type == UCNV_LATIN_1 ||
                                       type == UCNV_US_ASCII || type == UCNV_MBCS);
    bool doubleSet = maxBytes == 2 && (type == UCNV_DBCS || type == UCNV_MBCS);
    bool ok = singleSet || doubleSet;
    table->doubleByte = doubleSet;
    int leads = 0;
    for (int b = 0; ok && b < 256; ++b) {
        char byte = static_cast<char>(b);
        UnitKind kind = convertUnit(source, utf8, &byte, 1, table->single[b], table->singleLen[b]);
        if (kind == kUnitHeld && doubleSet) {
            table->lead[b] = true;
            table->rowBase[b] = static_cast<uint32_t>(leads++) * 256;
        } else if (kind != kUnitDone && singleSet) {
            ok = false;
        } else if (kind != kUnitDone) {
            table->singleLen[b] = 0;
        }
    }
    if (ok && doubleSet) {
        table->pair.assign(static_cast<size_t>(leads) * 256, 0);
        table->pairLen.assign(static_cast<size_t>(leads) * 256, 0);
        for (int l = 0; l < 256; ++l) {
            if (!table->lead[l]) continue;
            for (int t = 0; t < 256; ++t) {
                char two[2] = {static_cast<char>(l), static_cast<char>(t)};
                size_t k = table->rowBase[l] + static_cast<size_t>(t);
                if (convertUnit(source, utf8, two, 2, table->pair[k], table->pairLen[k]) !=
                    kUnitDone)
                    table->pairLen[k] = 0;
            }
        }
    }
    if (ok) {
        table->asciiIdentity = true;
        for (int b = 0; b < 0x80; ++b)
            if (table->lead[b] || table->singleLen[b] != 1 ||
                table->single[b] != static_cast<uint32_t>(b))
                table->asciiIdentity = false;
    }
    ucnv_close(utf8);
    ucnv_close(source);
    return ok ? std::move(table) : nullptr;
}

// The tables of each set met so far, by ICU's name of the set (null when the
// set has none). Built once per process; never freed, since converters of
// any thread point into them.
const FastTable* tableFor(UConverter* source) {
    static std::mutex* lock = new std::mutex();
    static auto* tables = new std::vector<std::pair<std::string, std::unique_ptr<FastTable>>>();
    UErrorCode status = U_ZERO_ERROR;
    const char* name = ucnv_getName(source, &status);
    if (U_FAILURE(status) || name == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(*lock);
    for (const auto& entry : *tables)
        if (entry.first == name) return entry.second.get();
    tables->emplace_back(name, buildTable(name));
    return tables->back().second.get();
}

}  // namespace

EncodingConverter::EncodingConverter(EncodingOutput* output, const char* charset) : out_(output) {
    UErrorCode status = U_ZERO_ERROR;
    if (charset != nullptr && strcmp(charset, "*") == 0) {
        detect_ = true;
    } else {
        // ucnv_open(NULL) would quietly open the platform's default set.
        if (charset == nullptr) {
            status = U_ILLEGAL_ARGUMENT_ERROR;
        } else {
            sourceConverter_ = ucnv_open(charset, &status);
        }
        if (U_FAILURE(status)) {
            openError_ = status;
            char message[512];
            snprintf(message, sizeof message,
                     "Invalid encoding. Cannot create ucnv converter for %s, %s",
                     charset != nullptr ? charset : "null", u_errorName(status));
            out_->encodingError(message);
            return;
        }
    }
    status = U_ZERO_ERROR;
    targetConverter_ = ucnv_open("UTF-8", &status);
    if (U_FAILURE(status)) {
        openError_ = status;
        char message[256];
        snprintf(message, sizeof message,
                 "Invalid encoding. Cannot create ucnv converter for UTF-8, %s",
                 u_errorName(status));
        out_->encodingError(message);
        return;
    }
    pickFastPath();
}

void EncodingConverter::pickFastPath() {
    fast_ = sourceConverter_ != nullptr ? tableFor(sourceConverter_) : nullptr;
}

EncodingConverter::~EncodingConverter() {
    if (sourceConverter_ != nullptr) ucnv_close(sourceConverter_);
    if (targetConverter_ != nullptr) ucnv_close(targetConverter_);
}

void EncodingConverter::append(const char* data, size_t length) {
    if (openError_ != U_ZERO_ERROR) {
        reportConversionError(out_, openError_);
        return;
    }
    // An empty run gives the detector nothing to go on and nothing to convert.
    if (length == 0) return;
    if (detect_ && !detect(data, length)) return;
    if (fast_ != nullptr && icuActive_) {
        // The tables take over again once ICU holds nothing back.
        UErrorCode a = U_ZERO_ERROR, b = U_ZERO_ERROR;
        if (carryCount_ == 0 && pivotSource_ == pivotTarget_ &&
            ucnv_toUCountPending(sourceConverter_, &a) == 0 &&
            ucnv_fromUCountPending(targetConverter_, &b) == 0 && U_SUCCESS(a) && U_SUCCESS(b))
            icuActive_ = false;
    }
    if (fast_ != nullptr && !icuActive_) {
        size_t done = appendFast(data, length);
        if (done == length) return;
        icuActive_ = true;
        data += done;
        length -= done;
    }
    appendIcu(data, length);
}

void EncodingConverter::emitFast(size_t n) {
    out_->fromConverter(fastOut_, static_cast<int>(n));
    fastUsed_ -= n;
    memmove(fastOut_, fastOut_ + n, fastUsed_);
}

size_t EncodingConverter::appendFast(const char* data, size_t length) {
    const FastTable& t = *fast_;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* const end = in + length;
    // Input goes in chunks of the carry buffer's size, each handed on in one
    // or more pieces, as ICU's conversion does; a piece is full at kBufferSize.
    while (in < end) {
        size_t held = pendingLead_ >= 0 ? 1 : 0;
        const unsigned char* chunkEnd =
            in + std::min(static_cast<size_t>(end - in), kBufferSize - held);
        bool handedOn = false;
        const unsigned char* stop = nullptr;  // a unit left to ICU begins here
        if (pendingLead_ >= 0) {
            size_t k = t.rowBase[pendingLead_] + *in;
            uint8_t len = t.pairLen[k];
            if (len == 0) {
                // ICU gets the held lead byte, then the rest from here.
                char lead = static_cast<char>(pendingLead_);
                pendingLead_ = -1;
                if (fastUsed_ > 0) emitFast(fastUsed_);
                appendIcu(&lead, 1);
                return static_cast<size_t>(in - reinterpret_cast<const unsigned char*>(data));
            }
            memcpy(fastOut_ + fastUsed_, &t.pair[k], 4);
            fastUsed_ += len;
            pendingLead_ = -1;
            ++in;
        }
        while (in < chunkEnd && stop == nullptr) {
            // Each input byte makes at most four output bytes, so a block that
            // fits the room left needs no check per byte.
            size_t room = kBufferSize - fastUsed_;
            size_t block =
                std::min(static_cast<size_t>(chunkEnd - in), std::max<size_t>(room / 4, 1));
            const unsigned char* blockEnd = in + block;
            unsigned char* o = reinterpret_cast<unsigned char*>(fastOut_) + fastUsed_;
            if (!t.doubleByte) {
                if (t.asciiIdentity) {
                    while (in + 8 <= blockEnd) {
                        uint64_t word;
                        memcpy(&word, in, 8);
                        if (word & 0x8080808080808080ULL) break;
                        memcpy(o, &word, 8);
                        o += 8;
                        in += 8;
                    }
                }
                while (in < blockEnd) {
                    unsigned c = *in++;
                    memcpy(o, &t.single[c], 4);
                    o += t.singleLen[c];
                }
            } else {
                while (in < blockEnd) {
                    unsigned c = *in;
                    uint32_t word;
                    uint8_t len;
                    if (!t.lead[c]) {
                        word = t.single[c];
                        len = t.singleLen[c];
                        if (len == 0) {
                            stop = in;
                            break;
                        }
                        ++in;
                    } else {
                        if (in + 1 == end) {
                            // Cut by the end of the run: held for the next one.
                            pendingLead_ = static_cast<int>(c);
                            ++in;
                            break;
                        }
                        size_t k = t.rowBase[c] + in[1];
                        word = t.pair[k];
                        len = t.pairLen[k];
                        if (len == 0) {
                            stop = in;
                            break;
                        }
                        in += 2;
                    }
                    memcpy(o, &word, 4);
                    o += len;
                }
            }
            fastUsed_ = static_cast<size_t>(o - reinterpret_cast<unsigned char*>(fastOut_));
            if (fastUsed_ >= kBufferSize) {
                emitFast(kBufferSize);
                handedOn = true;
            }
        }
        if (stop != nullptr) {
            if (fastUsed_ > 0) emitFast(fastUsed_);
            return static_cast<size_t>(stop - reinterpret_cast<const unsigned char*>(data));
        }
        // A pair may reach one byte past the chunk: it belongs to this chunk.
        if (fastUsed_ > 0 || !handedOn) emitFast(fastUsed_);
    }
    return length;
}

void EncodingConverter::appendIcu(const char* data, size_t length) {
    size_t offset = 0;
    while (offset < length) {
        // Invariant: the carry buffer holds carryCount_ unconverted bytes at its
        // front, which go first.
        size_t chunk = std::min(length - offset, kBufferSize - static_cast<size_t>(carryCount_));
        memcpy(carry_ + carryCount_, data + offset, chunk);
        offset += chunk;
        source_ = carry_;
        sourceLimit_ = carry_ + carryCount_ + chunk;

        UErrorCode status;
        do {
            status = U_ZERO_ERROR;
            target_ = output_;
            // No reset and no flush: a sequence cut at the end of this run stays
            // in the converters and the pivot until the next run completes it.
            ucnv_convertEx(targetConverter_, sourceConverter_, &target_, output_ + kBufferSize,
                           &source_, sourceLimit_, pivot_, &pivotSource_, &pivotTarget_,
                           pivotLimit_, false, false, &status);
            lastLength_ = static_cast<int32_t>(target_ - output_);
            out_->fromConverter(output_, lastLength_);
            // An overflow that produced nothing would repeat for ever.
            if (status == U_BUFFER_OVERFLOW_ERROR && lastLength_ == 0) {
                status = U_INTERNAL_PROGRAM_ERROR;
            }
        } while (status == U_BUFFER_OVERFLOW_ERROR);

        if (U_FAILURE(status)) {
            reportConversionError(out_, status);
            resetState();
            return;
        }
        carryCount_ = static_cast<int32_t>(sourceLimit_ - source_);
        memmove(carry_, source_, static_cast<size_t>(carryCount_));
        // With the carry buffer full no new byte fits; a step that consumed
        // nothing of it cannot be followed by one that does.
        if (chunk == 0 && static_cast<size_t>(carryCount_) == kBufferSize) {
            reportConversionError(out_, U_BUFFER_OVERFLOW_ERROR);
            resetState();
            return;
        }
    }
}

void EncodingConverter::flush() {
    if (openError_ != U_ZERO_ERROR || detect_ || sourceConverter_ == nullptr ||
        targetConverter_ == nullptr)
        return;
    if (fastUsed_ > 0) emitFast(fastUsed_);
    // The tables' held lead byte goes to ICU with the carry, which ends it.
    if (pendingLead_ >= 0 && static_cast<size_t>(carryCount_) < kBufferSize) {
        carry_[carryCount_++] = static_cast<char>(pendingLead_);
    }
    pendingLead_ = -1;
    source_ = carry_;
    sourceLimit_ = carry_ + carryCount_;
    UErrorCode status;
    do {
        status = U_ZERO_ERROR;
        target_ = output_;
        ucnv_convertEx(targetConverter_, sourceConverter_, &target_, output_ + kBufferSize,
                       &source_, sourceLimit_, pivot_, &pivotSource_, &pivotTarget_, pivotLimit_,
                       false, true, &status);
        lastLength_ = static_cast<int32_t>(target_ - output_);
        if (lastLength_ > 0) out_->fromConverter(output_, lastLength_);
        if (status == U_BUFFER_OVERFLOW_ERROR && lastLength_ == 0) status = U_INTERNAL_PROGRAM_ERROR;
    } while (status == U_BUFFER_OVERFLOW_ERROR);
    if (U_FAILURE(status)) reportConversionError(out_, status);
    resetState();
}

bool EncodingConverter::detect(const char* data, size_t length) {
    long long id = logId(out_);
    log(_debug_io, kInfo, 0, id, "Converter: detection will be used to pick an encoding");

    UErrorCode status = U_ZERO_ERROR;
    UCharsetDetector* detector = ucsdet_open(&status);
    const UCharsetMatch* match = nullptr;
    if (U_SUCCESS(status)) {
        int32_t sample = static_cast<int32_t>(std::min<size_t>(length, INT32_MAX));
        ucsdet_setText(detector, data, sample, &status);
        match = ucsdet_detect(detector, &status);
    }
    // A failed detection keeps the bytes: they are converted as UTF-8, as when
    // the detected set cannot be opened.
    if (U_FAILURE(status) || match == nullptr) {
        log(_debug_io, kWarning, 0, id,
            "Encoding converter could not determine character set given this input");
        bool ok = fallBackToUtf8("none");
        if (detector != nullptr) ucsdet_close(detector);
        return ok;
    }
    const char* name = ucsdet_getName(match, &status);
    if (U_FAILURE(status) || name == nullptr) {
        log(_debug_io, kWarning, 0, id, "Converter: encoding not recognized. error = %s",
            u_errorName(status));
        bool ok = fallBackToUtf8("none");
        ucsdet_close(detector);
        return ok;
    }
    int32_t confidence = ucsdet_getConfidence(match, &status);
    log(_debug_io, kInfo, 0, id,
        "Converter: detection believes the character set is %s with confidence %d%%", name,
        confidence);
    detect_ = false;
    status = U_ZERO_ERROR;
    sourceConverter_ = ucnv_open(name, &status);
    bool ok = true;
    if (U_FAILURE(status)) {
        sourceConverter_ = nullptr;
        log(_debug_io, kInfo, 0, id,
            "Cannot create ucnv converter. detected = %s, error = %s. Will fallback to UTF-8", name,
            u_errorName(status));
        ok = fallBackToUtf8(name);
    }
    // The name belongs to the detector: close it only after its last use.
    ucsdet_close(detector);
    if (ok) pickFastPath();
    return ok;
}

bool EncodingConverter::fallBackToUtf8(const char* detected) {
    detect_ = false;
    UErrorCode status = U_ZERO_ERROR;
    sourceConverter_ = ucnv_open("UTF-8", &status);
    if (U_SUCCESS(status)) return true;
    sourceConverter_ = nullptr;
    openError_ = status;
    char message[512];
    snprintf(message, sizeof message,
             "Invalid encoding. Cannot create ucnv converter. detected = %s, error = %s", detected,
             u_errorName(status));
    out_->encodingError(message);
    return false;
}

void EncodingConverter::resetState() {
    carryCount_ = 0;
    pendingLead_ = -1;
    icuActive_ = false;
    pivotSource_ = pivot_;
    pivotTarget_ = pivot_;
    ucnv_reset(sourceConverter_);
    ucnv_reset(targetConverter_);
}
