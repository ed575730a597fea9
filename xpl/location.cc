#include "xpl/location.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "object/textcopy.h"

Location::Location(const char* sourceName, int line, int column)
    : Location(nullptr, sourceName, line, column) {}

Location::Location(const char* functionName, const char* sourceName, int line, int column)
    : _functionName(copyText(functionName)),
      _sourceName(strdup(sourceName == nullptr ? "" : sourceName)),
      _line(line),
      _column(column) {}

Location::Location(const Location& other)
    : Translatable(other),
      _functionName(copyText(other._functionName)),
      _sourceName(strdup(other._sourceName)),
      _line(other._line),
      _column(other._column) {}

Location::~Location() {
    free(_functionName);
    free(_sourceName);
}

void Location::setFunctionName(const char* name) {
    char* copy = copyText(name);
    free(_functionName);
    _functionName = copy;
}

char* Location::toString(Parser*) {
    // The text form is fixed at 79 characters; longer source names are cut.
    char buffer[80];
    snprintf(buffer, sizeof buffer, "(%s:%d:%d)", _sourceName, _line, _column);
    return strdup(buffer);
}
