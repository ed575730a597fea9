#pragma once

// A bound on the recursive walks over values: text and JSON forms, equality
// and encoding. A script can build a container that holds a reference to
// itself (a[0] = a), and such a walk would otherwise never end. Each container
// that a walk enters holds a guard for the time it is walked; the guard stops
// the walk at a container that is already being walked further up (a cycle)
// and below a fixed depth. A stopped walk gives a defined answer there: a
// short text, "not equal", a null object.
//
// The path is kept per thread and shared by every kind of walk.

class NestingGuard {
  public:
    // Deep enough for every structure a peer can send (the decoder stops at 64)
    // and for any sensible script data.
    static constexpr int kMaxDepth = 64;

    explicit NestingGuard(const void* container);
    ~NestingGuard();
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

    // True when the container is already on the path or the path is full.
    bool tooDeep() const { return !_entered; }

  private:
    bool _entered;
};
