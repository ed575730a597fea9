package com.quen.vantrel.xpl;

/** A handle on a native script scope; holds one use of it until close. */
public class CVariableSet extends AbstractVariableSet {
    private long _nativePtr;

    /** A closed handle; open gives it a new scope. */
    public CVariableSet() {}

    public CVariableSet(long nativePtr) {
        _nativePtr = nativePtr;
    }

    public native void close(long nativePtr);

    public native boolean isDefined(String name);

    public native void defineVariable(String name);

    @Override
    public native void defineVariable(String name, Object value);

    @Override
    public native void setVariable(String name, Object value);

    @Override
    public native Object getVariable(String name);

    public native void unsetVariable(String name);

    @Override
    public native AbstractVariableSet getSubSet(String name);

    public native void setSubSet(String name, AbstractVariableSet subSet);

    public native void defineSubSet(String name, AbstractVariableSet subSet);

    public native String[] getLocalVariables();

    /** A new scope under the parent (none for null) for this handle. */
    public native void open(CVariableSet parent);

    public native void clear();

    public synchronized void close() {
        long p = _nativePtr;
        _nativePtr = 0;
        close(p);
    }
}
