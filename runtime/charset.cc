#include "runtime/charset.h"

#include <unicode/ucsdet.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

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
    }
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
    pivotSource_ = pivot_;
    pivotTarget_ = pivot_;
    ucnv_reset(sourceConverter_);
    ucnv_reset(targetConverter_);
}
