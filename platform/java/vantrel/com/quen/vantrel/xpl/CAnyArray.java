package com.quen.vantrel.xpl;

import com.quen.vantrel.Any;
import com.quen.vantrel.AnyArray;

/** A handle on a native value array, shared with the scripts that hold it. */
public class CAnyArray implements AnyArray {
    private long _nativePtr;

    /** A new empty array. */
    public CAnyArray() {
        create();
    }

    public CAnyArray(long nativePtr) {
        _nativePtr = nativePtr;
    }

    public native void close(long nativePtr);

    /** Appends a copy of the value (a null value for null); always true. */
    @Override
    public native boolean add(Any value);

    /** A copy of the element. */
    @Override
    public native Any get(int index);

    /** Puts the value in the slot and gives the previous element (null for an empty slot). */
    @Override
    public native Any set(int index, Any value);

    @Override
    public native void clear();

    @Override
    public native int size();

    public native String toJSON();

    @Override
    public native Object clone();

    @Override
    public native boolean equals(Object other);

    /** Appends a reference to the other array (shared, not copied). */
    public native void add(CAnyArray other);

    private native void create();

    // Equal arrays have equal sizes; the native side gives no finer hash.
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
