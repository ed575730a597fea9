#pragma once

// The common base of everything a script calls as a function value: functions
// written in scripts and member functions bound to their object. Each reports
// the object id 9224, by which `typeof` answers "function" and the conversions
// of values recognise a function (`Any::convertToFunction`).
//
// Declared here, below the language, so that values can hand a function to
// native callers; the expression language derives the concrete functions
// (`Function`, `ShadowFunction`) and gives them their `call`. Whatever kind a
// FunctionObject is, its `call` slot is the one to use: the default refuses
// with a status, so calling any of them is safe.

#include "object/translatable.h"

class FunctionObject : public Translatable {
  public:
    static constexpr int kObjectId = 9224;

    int getObjectID() const override { return kObjectId; }
};
