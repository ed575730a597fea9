/*
 * Keeps five texts as private copies and carries them to and from a message, where array slot n
 * holds field n + 1.
 */
#include "object/challenge.h"

#include <cstdlib>

#include "object/mesg.h"
#include "object/textcopy.h"

EmbDeviceChallenge::EmbDeviceChallenge(const char* text1, const char* text2, const char* text3,
                                       const char* text4, const char* text5)
    : Challenge(kType),
      _texts{copyText(text1), copyText(text2), copyText(text3), copyText(text4), copyText(text5)} {}

EmbDeviceChallenge::~EmbDeviceChallenge() {
    for (char* t : _texts) free(t);
}

const char* EmbDeviceChallenge::getText(int field) const {
    // Field 5 is slot 4; 0 and 6 fall outside.
    return field >= 1 && field <= kTextCount ? _texts[field - 1] : nullptr;
}

int EmbDeviceChallengeXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* c = static_cast<const EmbDeviceChallenge*>(*object);
        for (int f = 1; f <= EmbDeviceChallenge::kTextCount; f++)
            m->writeStringField(f, c->getText(f));
        return 0;
    }
    // Starting from nulls gives the release loop below a defined value for a text that was not
    // read.
    char* texts[EmbDeviceChallenge::kTextCount] = {};
    int bad = 0;
    for (int f = 1; f <= EmbDeviceChallenge::kTextCount; f++)
        bad |= m->readStringField(f, texts[f - 1]);
    // The constructor copies the texts, so those read here are still this function's to release,
    // whether or not an object was made.
    if (bad == 0 && m->getError() == 0)
        *object = new EmbDeviceChallenge(texts[0], texts[1], texts[2], texts[3], texts[4]);
    for (char* t : texts) MessageBase::freeString(t);
    return bad == 0 && m->getError() == 0 ? 0 : -1;
}
