#pragma once

// A bound on the depth of the recursive walks over values: text and JSON forms,
// equality and encoding. A script can build a container that holds a reference
// to itself (a[0] = a), and such a walk would otherwise never end. Each level
// of a walk holds one guard; a walk that finds itself too deep stops there with
// a defined answer (a short text, "not equal", a null object).
//
// The depth is counted per thread, shared by every kind of walk: a walk nested
// inside another (a text form asked for while encoding, say) counts on.

class NestingGuard {
public:
    // Deep enough for every structure a peer can send (the decoder stops at 64)
    // and for any sensible script data.
    static constexpr int kMaxDepth = 64;

    NestingGuard() { ++_depth; }
    ~NestingGuard() { --_depth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

    bool tooDeep() const { return _depth > kMaxDepth; }

private:
    static thread_local int _depth;
};
