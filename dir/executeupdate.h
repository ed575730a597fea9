#pragma once

// `ExecuteUpdate` is the progress of a remote execute (object id 1017): a
// number, an amount and a text from the peer, handed to the future result's
// listener and not interpreted by the directory. It owns its text. Plain data,
// one thread at a time.

#include "object/translatable.h"

class MessageBase;

class ExecuteUpdate : public Translatable {
  public:
    static constexpr int kObjectId = 1017;

    ExecuteUpdate() = default;
    // Copies `text` (null allowed).
    ExecuteUpdate(int code, double progress, const char* text);
    ExecuteUpdate(const ExecuteUpdate&) = delete;
    ExecuteUpdate& operator=(const ExecuteUpdate&) = delete;
    ~ExecuteUpdate() override;

    int getObjectID() const override { return kObjectId; }

    int code = 0;
    double progress = 0;
    char* text = nullptr;  // owned, or null
};

// Translator of id 1017: field 1 the number (int32), field 2 the amount
// (double), field 3 the text. All three are required.
int ExecuteUpdateXlator(MessageBase* m, Translatable** object, int op);
