package com.quen.vantrel.xpl;

/**
 * A scope of script variables. One written in Java can serve as a script's
 * scope; CVariableSet is the one over a native scope.
 */
public abstract class AbstractVariableSet {
    protected AbstractVariableSet() {}

    /** The named sub-scope, or null. */
    public abstract AbstractVariableSet getSubSet(String name);

    /** The variable's value, or null. */
    public abstract Object getVariable(String name);

    /** Creates or replaces the variable in this scope. */
    public abstract void setVariable(String name, Object value);

    /** Sets an existing variable up the chain of scopes, else creates it here. */
    public abstract void defineVariable(String name, Object value);
}
