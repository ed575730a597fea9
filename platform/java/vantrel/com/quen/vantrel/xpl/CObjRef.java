package com.quen.vantrel.xpl;

/** A handle on a native script object that passes by reference; holds one use of it. */
public class CObjRef {
    private long _nativePtr;

    public CObjRef(long nativePtr) {
        _nativePtr = nativePtr;
    }

    public native void close(long nativePtr);

    public synchronized void close() {
        long p = _nativePtr;
        _nativePtr = 0;
        close(p);
    }
}
