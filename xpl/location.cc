/*
 * Builds, copies and prints script positions whose source name sits in a counted heap block.
 * Construction compares the name with the thread's last one, then either takes another reference
 * or allocates a block. Whichever holder drops the last reference, a position or the thread's
 * cache, frees the block.
 */
#include "xpl/location.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "object/textcopy.h"

namespace {

using SharedName = Location::SharedName;

SharedName* acquire(SharedName* name) {
    name->refs.fetch_add(1, std::memory_order_relaxed);
    return name;
}

void release(SharedName* name) {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (name != nullptr && name->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        name->~SharedName();
        free(name);
    }
}

// The name made last on this thread: a parser makes all its Locations from one
// name, so a match saves a copy per node.
struct LastName {
    SharedName* name = nullptr;
    ~LastName() { release(name); }
};
thread_local LastName lastName;

SharedName* newName(const char* text) {
    size_t length = strlen(text);
    void* block = malloc(sizeof(SharedName) + length + 1);
    if (block == nullptr) throw std::bad_alloc();
    SharedName* name = new (block) SharedName{{1}};
    memcpy(reinterpret_cast<char*>(name + 1), text, length + 1);
    return name;
}

SharedName* shareName(const char* text) {
    if (text == nullptr) text = "";
    SharedName* last = lastName.name;
    if (last != nullptr && strcmp(last->text(), text) == 0) return acquire(last);
    SharedName* name = newName(text);
    release(last);
    // A new name now has a count of 2: one for the caller, one for the cache.
    lastName.name = acquire(name);
    return name;
}

}  // namespace

Location::Location(const char* sourceName, int line, int column)
    : Location(nullptr, sourceName, line, column) {}

Location::Location(const char* functionName, const char* sourceName, int line, int column)
    : _functionName(copyText(functionName)),
      _sourceName(shareName(sourceName)),
      _line(line),
      _column(column) {}

Location::Location(const Location& other)
    : Translatable(other),
      _functionName(copyText(other._functionName)),
      _sourceName(newName(other._sourceName->text())),
      _line(other._line),
      _column(other._column) {}

Location::~Location() {
    free(_functionName);
    release(_sourceName);
}

void Location::setFunctionName(const char* name) {
    // Copied before the free, so `name` may point into the current function name.
    char* copy = copyText(name);
    free(_functionName);
    _functionName = copy;
}

char* Location::toString(Parser*) {
    // The text form is fixed at 79 characters; longer source names are cut.
    char buffer[80];
    // A source name of 78 characters or more fills the buffer after the parenthesis, so line and
    // column drop out.
    snprintf(buffer, sizeof buffer, "(%s:%d:%d)", getSourceName(), _line, _column);
    return strdup(buffer);
}
