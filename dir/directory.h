#pragma once

// The directory service. What exists of it so far is the one-time registration
// of the translators of every encoded type, run by the first start of a
// directory service in the process.

#include "object/translatable.h"

class Directory : public Translatable {
  public:
    // Registers each encoded type's translator once per process, in the fixed
    // order of the id table (later registrations of an id win). Thread-safe.
    static void init();
};
