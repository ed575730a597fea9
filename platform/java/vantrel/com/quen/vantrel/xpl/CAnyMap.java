package com.quen.vantrel.xpl;

import com.quen.vantrel.Any;
import com.quen.vantrel.AnyMap;
import com.quen.vantrel.alert.Alert;

/**
 * A handle on a native attribute set, shared with the scripts that hold it.
 * Setting a name adds a new entry in front; reads find the newest. Holds one
 * use of the set until close.
 */
public class CAnyMap implements AnyMap {
    private long _nativePtr;

    /** A new empty set. */
    public CAnyMap() {
        create();
    }

    public CAnyMap(long nativePtr) {
        _nativePtr = nativePtr;
    }

    public native void setAttribute(String name, boolean value);

    public native void setAttribute(String name, int value, int displayHint);

    public native void setAttribute(String name, long value, int displayHint);

    public native void setAttribute(String name, float value, int displayHint);

    public native void setAttribute(String name, double value, int displayHint);

    public native void setAttribute(String name, String value, int displayHint);

    @Override
    public native void setAttribute(String name, Any value, int displayHint);

    public native void setAttribute(String name, Object value, int displayHint);

    @Override
    public native Any getAttribute(String name);

    public native int getDisplayHint(String name);

    @Override
    public native String[] getAttributeNames();

    public native String toJSON();

    public native void clear();

    @Override
    public native Object clone();

    public native void close(long nativePtr);

    public native int size();

    public native String toHTTPQuery();

    @Override
    public native boolean equals(Object other);

    /** Refers to the array (shared, not copied). */
    public native void setAttribute(String name, CAnyArray value);

    /** Refers to the other map's set (shared, not copied). */
    public native void setAttribute(String name, CAnyMap value);

    public native void setAlertAttribute(String name, Alert alert);

    private native void create();

    // Equal sets have equal sizes; the native side gives no finer hash.
    @Override
    public int hashCode() {
        return _nativePtr == 0 ? 0 : size();
    }

    public synchronized void close() {
        long p = _nativePtr;
        _nativePtr = 0;
        close(p);
    }
}
