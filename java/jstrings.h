#pragma once

// Texts across JNI in standard UTF-8.
//
// NewStringUTF and GetStringUTFChars speak modified UTF-8: a character
// outside the Basic Multilingual Plane from a peer would be refused or
// corrupted on the way in, and would leave as CESU-8 surrogate pairs on the
// way out. Every text of the bridge crosses through these functions instead,
// over UTF-16 (NewString, GetStringRegion). Invalid UTF-8 and unpaired
// surrogates become U+FFFD, one per maximal invalid subpart.

#include <jni.h>
#include <stddef.h>

#include <string>

// A new Java string of `len` bytes of UTF-8 at `text`; null for a null text.
jstring newJString(JNIEnv* env, const char* text, size_t len);
// The same for a NUL-terminated text.
jstring newJString(JNIEnv* env, const char* text);
// newJString for a secret (a password, a private key): the UTF-16 copy made
// on the way is wiped before it is released. The caller wipes `text`.
jstring newSecretJString(JNIEnv* env, const char* text, size_t len);

// The UTF-8 form of a Java string; empty for null (see JStringUtf8 to tell
// the two apart).
std::string jstringToUtf8(JNIEnv* env, jstring s);

// The UTF-16 units of `len` UTF-8 bytes, appended to `out`.
void utf8ToUtf16(const char* text, size_t len, std::u16string& out);
// The UTF-8 bytes of `len` UTF-16 units, appended to `out`.
void utf16ToUtf8(const char16_t* units, size_t len, std::string& out);

// A Java string's UTF-8 text for the length of a native call; c_str() is
// null when the Java string was null.
class JStringUtf8 {
  public:
    // Built in place: a moved-from temporary of a short text would leave
    // its bytes behind unwiped.
    JStringUtf8(JNIEnv* env, jstring s)
        : _null(s == nullptr), _text(s ? jstringToUtf8(env, s) : std::string()) {}
    ~JStringUtf8();
    JStringUtf8(const JStringUtf8&) = delete;
    JStringUtf8& operator=(const JStringUtf8&) = delete;

    const char* c_str() const { return _null ? nullptr : _text.c_str(); }
    bool isNull() const { return _null; }
    const std::string& str() const { return _text; }
    // Overwrites the copy (for passwords) before it is released.
    void wipe();

  private:
    bool _null;
    std::string _text;
};

// A Java string used as a name or key (not a secret), as UTF-8 for the
// length of a native call. A short text is converted on the stack: the map
// natives convert a key on every call, and a heap copy and its wiping cost
// more than the look-up. c_str() is null when the Java string was null.
class JStringName {
  public:
    JStringName(JNIEnv* env, jstring s);
    JStringName(const JStringName&) = delete;
    JStringName& operator=(const JStringName&) = delete;

    const char* c_str() const { return _text; }
    bool isNull() const { return _text == nullptr; }

  private:
    static constexpr int kShort = 64;
    const char* _text = nullptr;
    std::string _long;
    char _short[kShort + 1];
};
