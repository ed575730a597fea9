package com.quen.vantrel.xpl;

import com.quen.vantrel.MultiTypeString;
import com.quen.vantrel.Principal;
import java.lang.reflect.InvocationTargetException;

/**
 * Parses and runs scripts, single expressions and JSON texts, capturing what
 * a run prints. Use: open once, setLogLevel when a trace is wanted, then
 * parse (then executeExpression), parseScript (then executeScript) or
 * parseJSON, and finally close. One thread at a time.
 */
public class Parser {
    private final String code;
    private final String source;
    private final AbstractVariableSet vs;
    private long _nativePtr;
    private long _nativePtrTraceout;
    private long _nativePtrStdout;

    /** The text, its source name (for errors) and its scope; any may be null. */
    public Parser(String code, String source, AbstractVariableSet vs) {
        this.code = code;
        this.source = source;
        this.vs = vs;
    }

    public native Result parse();

    public native Result parseScript();

    public native Result executeScript(Principal principal, AbstractVariableSet scope);

    public native Result executeExpression(Principal principal, AbstractVariableSet scope);

    public native void close(long nativePtr);

    public native void open(boolean templateMode);

    public native CVariableSet buildRootVarSet();

    public native Result parseJSON();

    /** Makes the class, which declares a static int objectID, a script class. */
    public native void registerPrototype(Class<?> cls);

    public native void defineMtsString(AbstractVariableSet scope, String name,
            MultiTypeString value);

    public native void setLogLevel(int level);

    /** Releases the native parser and its captures; the object is done then. */
    public synchronized void close() {
        long p = _nativePtr;
        close(p);
        _nativePtr = 0;
        _nativePtrStdout = 0;
        _nativePtrTraceout = 0;
    }

    /**
     * A script's member call on a Java object, or on a class for a static
     * method: only the public methods the class itself declares (see
     * InvocationHelper.invokeForScript). The principal is the one the script
     * runs under; the call itself does not use it. What the called code
     * throws is thrown as it is, not wrapped by reflection, so that a
     * directory failure and one caused by a directory failure both keep
     * their code for the script.
     */
    public static Object callHelper(Object target, Principal principal, String member,
            Object[] args) throws Exception {
        try {
            return InvocationHelper.invokeForScript(target, args, member);
        } catch (InvocationTargetException e) {
            Throwable thrown = e.getCause();
            if (thrown instanceof Exception) throw (Exception) thrown;
            if (thrown instanceof java.lang.Error) throw (java.lang.Error) thrown;
            throw e;
        }
    }
}
