#pragma once

// A user prompt (object id 2400): a list of values put to a user, and the
// variables that a workflow event carries. The prompt owns a chain of entries;
// what an entry's texts and number mean lies with the host and the Java side, so
// they are named here by field number. Plain data, one thread at a time.

#include "object/translatable.h"

class MessageBase;
class Parser;

class UserPrompt : public Translatable {
  public:
    static constexpr int kObjectId = 2400;

    // One entry: encoded inside the prompt's container (2401) as object 2402,
    // though it reports no id of its own. It owns its texts and its text array
    // (null-terminated, each text owned); it does not own the next entry.
    class UserPromptEntry : public Translatable {
      public:
        UserPromptEntry() = default;
        UserPromptEntry(const UserPromptEntry&) = delete;
        UserPromptEntry& operator=(const UserPromptEntry&) = delete;
        ~UserPromptEntry() override;

        char* text1 = nullptr;
        char* text2 = nullptr;
        int int3 = 0;
        // Owned, in the codec's string-array layout (MessageBase::makeStringArray).
        char** texts4 = nullptr;
        char* text5 = nullptr;
        char* text6 = nullptr;
        UserPromptEntry* _next = nullptr;
    };

    // An empty prompt.
    UserPrompt() = default;
    // One entry: copies of `text1` and `text5`, the number 1, the rest null.
    UserPrompt(const char* text1, const char* text5);
    UserPrompt(const UserPrompt&) = delete;
    UserPrompt& operator=(const UserPrompt&) = delete;
    // Deletes every entry.
    ~UserPrompt() override;

    int getObjectID() const override { return kObjectId; }
    // A prompt has no text form: null, without the generic warning, so that an
    // event that carries variables prints them as null.
    char* toString(Parser* parser) override;

    // Deletes the entries from `first` on.
    static void deleteChain(UserPromptEntry* first);

    UserPromptEntry* _first = nullptr;
};

// Translators: 2400 the prompt (field 1, container 2401); 2401 the container,
// handed the first entry and giving back a chain in the sender's order; 2402
// one entry (fields 1 and 2 texts, 3 int32, 4 string array, 5 and 6 texts; field
// 6 is optional).
int UserPromptXlator(MessageBase* m, Translatable** object, int op);
int UserPromptListXlator(MessageBase* m, Translatable** object, int op);
int UserPromptEntryXlator(MessageBase* m, Translatable** object, int op);
