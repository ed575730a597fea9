#pragma once

// Login challenges. A `Challenge` carries its type, the object id of its class;
// the directory's device login accepts only an `EmbDeviceChallenge` (type
// 50501), the five texts with which an embedded device asks to be logged in,
// and sends it as object 50501. The texts are owned copies (a null stays null)
// and are named by field number: what they hold lies with the device and the
// directory. Plain data, one thread at a time.

#include "object/translatable.h"

class MessageBase;

class Challenge : public Translatable {
  public:
    explicit Challenge(int type) : _type(type) {}
    int getType() const { return _type; }

  private:
    int _type;
};

class EmbDeviceChallenge : public Challenge {
  public:
    static constexpr int kType = 50501;
    static constexpr int kTextCount = 5;

    EmbDeviceChallenge(const char* text1, const char* text2, const char* text3, const char* text4,
                       const char* text5);
    EmbDeviceChallenge(const EmbDeviceChallenge&) = delete;
    EmbDeviceChallenge& operator=(const EmbDeviceChallenge&) = delete;
    ~EmbDeviceChallenge() override;

    // Text `field` (1 to 5), or null (also for another number).
    const char* getText(int field) const;

  private:
    char* _texts[kTextCount];
};

// Translator of id 50501: the five texts as fields 1 to 5, all required.
int EmbDeviceChallengeXlator(MessageBase* m, Translatable** object, int op);
