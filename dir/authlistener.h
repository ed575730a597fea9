#pragma once

// What a login tells about its progress: short texts such as "Connecting" or
// "Login successful", each marked as an error or not and as the last one or
// not. The Java bridge implements it. Called on the login's own thread only,
// never on the coms thread; the caller keeps and frees the listener.

class AuthListener {
  public:
    virtual void authUpdate(const char* text, bool isError, bool isFinal) = 0;

  protected:
    // No destructor slot: the login never frees its listener.
    ~AuthListener() = default;
};
