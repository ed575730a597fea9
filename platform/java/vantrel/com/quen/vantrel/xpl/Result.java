package com.quen.vantrel.xpl;

import com.quen.vantrel.Any;

/**
 * What a script run, a parse or an expansion gave: whether it went well, its
 * value, its error, and the standard and trace output captured since the
 * previous result that carried output (null when not captured).
 */
public class Result {
    private final boolean ok;
    private final Any value;
    private final Error error;
    private final String stdout;
    private final String trace;

    public Result(boolean ok, Any value, Error error, String stdout, String trace) {
        this.ok = ok;
        this.value = value;
        this.error = error;
        this.stdout = stdout;
        this.trace = trace;
    }

    public boolean isOk() {
        return ok;
    }

    public Any getValue() {
        return value;
    }

    public Error getError() {
        return error;
    }

    public String getStdout() {
        return stdout;
    }

    public String getTrace() {
        return trace;
    }
}
