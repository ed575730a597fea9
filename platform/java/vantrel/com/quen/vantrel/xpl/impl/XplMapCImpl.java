package com.quen.vantrel.xpl.impl;

import com.quen.vantrel.Any;
import com.quen.vantrel.AnyArray;
import com.quen.vantrel.Attributes;
import com.quen.vantrel.DirectoryException;

/**
 * A map view of a native attribute set, read and written without converting
 * the whole set. Setting a name adds a new entry in front of the old one;
 * reads find the newest. A typed read of another type throws the exception
 * of status 15; a value that cannot be converted, that of status 18. Holds
 * one use of the set until close.
 */
public class XplMapCImpl extends Attributes {
    private long _nativePtr;

    public XplMapCImpl(long nativePtr) {
        _nativePtr = nativePtr;
    }

    public native void close(long nativePtr);

    @Override
    public native int size();

    public native boolean containsKey(Object key);

    public native Object get(Object key) throws DirectoryException;

    public native Object put(String key, Object value) throws DirectoryException;

    public native Object remove(Object key);

    public native void clear();

    public native void setAttribute(String name, boolean value);

    public native boolean getBooleanAttribute(String name) throws DirectoryException;

    public native int getIntAttribute(String name) throws DirectoryException;

    public native long getLongAttribute(String name) throws DirectoryException;

    public native float getFloatAttribute(String name) throws DirectoryException;

    public native double getDoubleAttribute(String name) throws DirectoryException;

    public native String getStringAttribute(String name) throws DirectoryException;

    public native AnyArray getAnyArrayAttribute(String name) throws DirectoryException;

    public native Object getObjectAttribute(String name) throws DirectoryException;

    public native void setAttribute(String name, int value);

    public native void setAttribute(String name, long value);

    public native void setAttribute(String name, float value);

    public native void setAttribute(String name, double value);

    public native void setAttribute(String name, String value);

    public native void setAttribute(String name, int value, int displayHint);

    public native void setAttribute(String name, long value, int displayHint);

    public native void setAttribute(String name, float value, int displayHint);

    public native void setAttribute(String name, double value, int displayHint);

    public native void setAttribute(String name, String value, int displayHint);

    public native void setAttribute(String name, Object value, int displayHint) throws DirectoryException;

    @Override
    public native int getDisplayHint(String name);

    @Override
    public native String[] getAttributeNames();

    @Override
    public native String toString();

    @Override
    public native Object clone();

    public static native XplMapCImpl create();

    // The base class's typed values live in Java; this view's live natively
    // and are read and written through the natives above.
    @Override
    public Any getAttribute(String name) {
        throw new UnsupportedOperationException("read the native view with its typed getters");
    }

    @Override
    public void setAttribute(String name, Any value, int displayHint) {
        throw new UnsupportedOperationException("write the native view with its typed setters");
    }

    public synchronized void close() {
        long p = _nativePtr;
        _nativePtr = 0;
        close(p);
    }
}
