package com.quen.vantrel.xpl;

import com.quen.vantrel.Principal;

/** Expands the scriptlets embedded in a text. */
public class Strings {
    public Strings() {}

    /**
     * The text with each scriptlet replaced by its value; null when source or
     * text is null. parseOnly skips the evaluation; secondMode opens scriptlets
     * with two question marks instead of one.
     */
    public native Result expand(Principal principal, String source, String text,
            AbstractVariableSet scope, boolean parseOnly, boolean secondMode, int traceLevel);

    /** Runs the text as a template script; the result has no value. */
    public native Result expandScriptlet(Principal principal, String source, String text,
            AbstractVariableSet scope, boolean parseOnly, boolean secondMode, int traceLevel);

    /** Does nothing and gives null. */
    public static native String testExpand(String text);
}
