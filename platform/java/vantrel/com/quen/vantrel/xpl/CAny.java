package com.quen.vantrel.xpl;

import com.quen.vantrel.Any;
import com.quen.vantrel.AnyArray;
import com.quen.vantrel.AnyMap;

/**
 * A handle on one native script value, shared with the script: a change
 * through either is seen by the other. A typed read of another type throws
 * TypeException. Holds one use of the value until close.
 */
public class CAny implements Any {
    private long _nativePtr;

    public CAny(long nativePtr) {
        _nativePtr = nativePtr;
    }

    public native void close(long nativePtr);

    @Override
    public native int getType();

    @Override
    public native int getMtsType();

    @Override
    public native void setMtsType(int subtype);

    @Override
    public native int getInt32();

    @Override
    public native long getInt64();

    @Override
    public native float getFloat();

    @Override
    public native double getDouble();

    @Override
    public native boolean getBoolean();

    public native boolean isNull();

    @Override
    public native String getString();

    public native AnyArray getArray();

    public native AnyMap getMap();

    @Override
    public native Object getObject();

    public native void clear();

    public native String toJSON();

    @Override
    public native Object clone();

    public static native CAny createString(String text);

    /** A value referring to the array (shared, not copied). */
    public static native CAny create(CAnyArray array);

    /** A value referring to the map (shared, not copied). */
    public static native CAny create(CAnyMap map);

    public native String getTypeName();

    public native String getClassName();

    public synchronized void close() {
        long p = _nativePtr;
        _nativePtr = 0;
        close(p);
    }
}
