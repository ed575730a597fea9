package com.quen.vantrel.alert;

import com.quen.vantrel.Acl;
import com.quen.vantrel.Attributes;
import com.quen.vantrel.DirName;

/**
 * A read-only view of an alert that an alert listener receives. Made with
 * borrowed false, it owns the native alert and releases it on close.
 */
public class Alert {
    private long nativePtr;
    private final boolean borrowed;

    public Alert(long nativePtr, boolean borrowed) {
        this.nativePtr = nativePtr;
        this.borrowed = borrowed;
    }

    public native String getGuid();

    public native int getGeneration();

    public native boolean isEvent();

    public native int getLevel();

    public native int getErrorCode();

    /** Milliseconds since the epoch. */
    public native long getTime();

    public native String getId();

    public native Object[] getArgs();

    public native String getExceptionMesg();

    public native String getExceptionTrace();

    public native Acl getAcl();

    public native void close(long nativePtr);

    public native DirName getCreatedAbout();

    public native DirName getCreatedBy();

    public native Attributes getAttributes();

    public synchronized void close() {
        long p = nativePtr;
        nativePtr = 0;
        if (!borrowed) close(p);
    }
}
