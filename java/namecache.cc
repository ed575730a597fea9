#include "java/namecache.h"

#include <stdint.h>
#include <string.h>

#include <mutex>

#include "java/jstrings.h"

namespace {

constexpr size_t kSlots = 1024;
// Longer texts are rarely names that repeat, and are made each time.
constexpr size_t kLongest = 47;
// Slots share a lock by their index's low bits, so threads converting at
// once seldom wait on each other.
constexpr size_t kStripes = 16;

struct Slot {
    jobject string = nullptr;  // global, the Java string of `text`
    uint32_t hash = 0;
    // The hash of the last name that missed here: a name is kept on its
    // second miss, so names seen once never take a reference.
    uint32_t candidate = 0;
    uint8_t length = 0;
    char text[kLongest];
};

Slot slots[kSlots];
std::mutex stripes[kStripes];

uint32_t hashOf(const char* text, size_t n) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
    return h | 1;  // never 0, the hash of an empty slot
}

}  // namespace

jstring newJName(JNIEnv* env, const char* text) {
    if (!text) return nullptr;
    size_t n = strlen(text);
    if (n > kLongest) return newJString(env, text, n);
    uint32_t h = hashOf(text, n);
    Slot& slot = slots[h % kSlots];
    std::mutex& lock = stripes[(h % kSlots) % kStripes];
    {
        std::lock_guard<std::mutex> guard(lock);
        if (slot.string && slot.hash == h && slot.length == n && memcmp(slot.text, text, n) == 0)
            return static_cast<jstring>(env->NewLocalRef(slot.string));
    }
    jstring made = newJString(env, text, n);
    if (!made) return nullptr;
    bool keep;
    {
        std::lock_guard<std::mutex> guard(lock);
        keep = slot.candidate == h;
        slot.candidate = h;
    }
    if (!keep) return made;
    jobject global = env->NewGlobalRef(made);
    if (!global) return made;
    jobject old;
    {
        std::lock_guard<std::mutex> guard(lock);
        old = slot.string;
        slot.string = global;
        slot.hash = h;
        slot.length = static_cast<uint8_t>(n);
        memcpy(slot.text, text, n);
    }
    if (old) env->DeleteGlobalRef(old);
    return made;
}
