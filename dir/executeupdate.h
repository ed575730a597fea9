#pragma once

// `ExecuteUpdate` is the progress of a remote execute (object id 1017): a
// number, a double and a text that the peer sends and the result's listener
// receives. The directory carries it and never interprets it. The record owns
// its text. Plain data, one thread at a time.

#include <cstdlib>

#include "object/translatable.h"

class ExecuteUpdate : public Translatable {
  public:
    static constexpr int kObjectId = 1017;

    ExecuteUpdate() = default;
    ExecuteUpdate(const ExecuteUpdate&) = delete;
    ExecuteUpdate& operator=(const ExecuteUpdate&) = delete;
    ~ExecuteUpdate() override { free(text); }

    int getObjectID() const override { return kObjectId; }

    int value = 0;
    double dvalue = 0;
    char* text = nullptr;  // owned, or null
};
