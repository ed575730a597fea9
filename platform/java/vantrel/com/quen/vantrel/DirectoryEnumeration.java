package com.quen.vantrel;

/**
 * A cursor over the results of a search. It owns its native enumeration,
 * except one lent to a Java provider's search, which the search detaches with
 * nativeClose when it is done.
 */
public class DirectoryEnumeration {
    private long _nativePtr;

    public DirectoryEnumeration(long nativePtr) {
        _nativePtr = nativePtr;
    }

    public native boolean next();

    public native DirNameEntry getName();

    public native Attributes getAttributes();

    public native Acl getAcl();

    /** Adds a result when it passes the search's attribute filters. */
    public native void append(DirNameEntry entry, Attributes attributes, Acl acl);

    public native void close(long nativePtr);

    /** Releases the native enumeration; later calls see none. */
    public synchronized void close() {
        long p = _nativePtr;
        _nativePtr = 0;
        close(p);
    }

    /** Detaches from a native enumeration that this object does not own. */
    public synchronized void nativeClose() {
        _nativePtr = 0;
    }
}
