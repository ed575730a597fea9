package com.quen.vantrel;

/** A cursor over class names listed by a directory; owns its native list. */
public class ClassEnumeration {
    private long _nativePtr;

    public ClassEnumeration(long nativePtr) {
        _nativePtr = nativePtr;
    }

    public native boolean next();

    public native String get();

    public native void close(long nativePtr);

    public synchronized void close() {
        long p = _nativePtr;
        _nativePtr = 0;
        close(p);
    }
}
