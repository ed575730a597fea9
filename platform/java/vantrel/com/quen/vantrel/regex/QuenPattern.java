package com.quen.vantrel.regex;

/**
 * A regular expression of the expression language. A pattern that failed to
 * compile is still an object: isError and getErrorMessage report it.
 */
public class QuenPattern {
    public static final int IGNORE_CASE = 1;
    public static final int MULTI_LINE = 2;
    public static final int GLOBAL = 4;

    private long _nativePtr;

    public QuenPattern(long nativePtr) {
        _nativePtr = nativePtr;
    }

    public native String getErrorMessage();

    public native boolean isError();

    /** Whether the whole text matches. */
    public native boolean matches(String text);

    public native void close(long nativePtr);

    public static native QuenPattern createPattern(String expression, int flags);

    public synchronized void close() {
        long p = _nativePtr;
        _nativePtr = 0;
        close(p);
    }
}
