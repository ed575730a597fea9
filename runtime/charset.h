#pragma once

// Streaming conversion of text in some character set to UTF-8.
//
// An EncodingConverter is made for one named character set, or for "*" to
// have the set detected from the first data it is given, and is then fed byte
// runs of any size with append(). Runs may cut a character anywhere: the
// partial sequence is held (in the ICU converter's state and the pivot buffer)
// and completed by the next run, so when append returns, the text handed on so
// far is whole UTF-8 (a single piece can end inside a character only when the
// output buffer filled; the next piece finishes it). Malformed input becomes
// U+FFFD. A sequence still held when the input ends comes out only through
// flush(), which the owner calls once at the end of the text.
//
// Every converted piece and every error goes to the EncodingOutput given at
// construction, which the converter does not own and which must outlive it.
// The converter is not guarded: its owner serialises the calls.
//
// Single-byte sets and the stateless double-byte ones (Shift_JIS, GBK, Big5,
// EUC-KR...) are converted by table lookups over whole chunks. The tables are
// made from ICU's own conversion of every byte and byte pair, once per set and
// process, so the text is the same byte for byte as ICU makes it; a unit whose
// conversion ICU does not finish on its own (a malformed pair that ICU reads
// again, say) hands the rest of the run to ICU, until ICU holds nothing back.
// ICU stays for detection and for every other set.

#include <unicode/ucnv.h>

#include <cstddef>
#include <cstdint>

namespace charset_detail {
struct FastTable;
}

// Receiver of converted text and of conversion errors.
class EncodingOutput {
  public:
    // One piece of UTF-8 text, not NUL-terminated; `length` may be 0. The
    // bytes are only valid during the call.
    virtual void fromConverter(const char* text, int length) = 0;
    // A failure of construction, detection or conversion.
    virtual void encodingError(const char* message) = 0;

  protected:
    // Not deleted through this interface (it has no virtual destructor).
    ~EncodingOutput() = default;
};

class EncodingConverter {
  public:
    static constexpr size_t kBufferSize = 4096;

    // `charset` is an ICU character-set name, or "*" to detect it from the
    // first non-empty append. A name ICU cannot open is reported through
    // `output->encodingError` here, and the converter is then unusable: later
    // appends report an error and convert nothing.
    EncodingConverter(EncodingOutput* output, const char* charset);
    virtual ~EncodingConverter();

    EncodingConverter(const EncodingConverter&) = delete;
    EncodingConverter& operator=(const EncodingConverter&) = delete;

    // Converts `length` bytes at `data`; the UTF-8 result reaches the output
    // in one or more pieces before this returns, errors through encodingError.
    void append(const char* data, size_t length);
    // The end of the input: hands on whatever the converters still hold (a
    // stateful set's last character, or U+FFFD for a cut sequence) and starts
    // afresh. Harmless when nothing is held, and on an unusable converter.
    void flush();

  private:
    // Picks the source converter from the bytes of this call. Returns false
    // when no converter at all could be opened (already reported).
    bool detect(const char* data, size_t length);
    // Opens UTF-8 as the source when the detected set cannot be used.
    bool fallBackToUtf8(const char* detected);
    // Forgets held partial input after a conversion error, so that the next
    // call starts on a clean state.
    void resetState();
    // Looks for a lookup table of the source set, once it is open.
    void pickFastPath();
    // The table-driven conversion of the run; returns how many bytes of it it
    // converted (all but those from a unit it leaves to ICU).
    size_t appendFast(const char* data, size_t length);
    // ICU's conversion of the run.
    void appendIcu(const char* data, size_t length);
    // Hands on the first `n` bytes of the lookup output buffer.
    void emitFast(size_t n);

    char carry_[kBufferSize];   // input not yet converted, at the front
    char output_[kBufferSize];  // one step's UTF-8 result
    const char* source_ = nullptr;
    const char* sourceLimit_ = nullptr;
    char* target_ = nullptr;
    int32_t carryCount_ = 0;
    UConverter* sourceConverter_ = nullptr;
    UConverter* targetConverter_ = nullptr;
    int32_t lastLength_ = 0;
    bool detect_ = false;
    // ucnv_convertEx converts through UTF-16; the pivot and its positions are
    // kept between calls so that text cut between the two converters survives.
    UChar pivot_[kBufferSize];
    UChar* pivotSource_ = pivot_;
    UChar* pivotTarget_ = pivot_;
    UChar* pivotLimit_ = pivot_ + kBufferSize;
    EncodingOutput* out_;
    // Why construction (or the fallback after detection) failed; while set,
    // append converts nothing.
    UErrorCode openError_ = U_ZERO_ERROR;
    // The lookup tables of the source set (shared, never freed), or null.
    const charset_detail::FastTable* fast_ = nullptr;
    // A lead byte that ended the last run, waiting for its trail byte; -1 when none.
    int pendingLead_ = -1;
    // True while ICU converts: from a unit the tables leave to ICU until ICU
    // holds no partial input.
    bool icuActive_ = false;
    // The lookup output: a piece and a few bytes of slack for whole-word stores.
    char fastOut_[kBufferSize + 16];
    size_t fastUsed_ = 0;
};
