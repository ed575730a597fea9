/*
 * Passes its variable arguments on to `vbuildJSON`, with `translatableText` as the callback that
 * turns member objects into text.
 */
#include "object/jsonbuilder.h"

#include <cstdarg>

#include "object/translatable.h"

namespace {

char* translatableText(Translatable* object) {
    return object->toString(nullptr);
}

}  // namespace

char* buildJSON(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = vbuildJSON(translatableText, format, args);
    va_end(args);
    return text;
}
