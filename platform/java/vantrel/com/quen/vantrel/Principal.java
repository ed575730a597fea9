package com.quen.vantrel;

/**
 * The identity a caller acts under, over a native principal. Made by the
 * bridge with borrowed false, the object owns the native principal and
 * releases it on close; a borrowed one is never released here.
 */
public class Principal {
    private long nativePtr;
    private final boolean borrowed;

    public Principal(long nativePtr, boolean borrowed) {
        this.nativePtr = nativePtr;
        this.borrowed = borrowed;
    }

    public native boolean containsVantrelGroup(String group);

    public native String getLoginUserS();

    public native String getVantrelDomain();

    public native String getVantrelUserS();

    public native void close(long nativePtr);

    public native boolean containsPrincipalName(PrincipalName name);

    public native String getDefaultGroup();

    public native String[] getVantrelGroups();

    public native int getSessionId();

    public native String[] getNativeUsers();

    public native String[] getNativeGroups(String identity);

    public native String[] getLoginGroups();

    public native String asAuthString();

    public native String getXLoginToken(String service);

    public native String getEncodedString();

    public native String getUser();

    public synchronized void close() {
        long p = nativePtr;
        nativePtr = 0;
        if (!borrowed) close(p);
    }
}
