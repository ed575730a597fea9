package com.quen.vantrel.xpl;

/** A script failure: its kind, its status code, its message and its traceback. */
public class Error {
    private final int type;
    private final int code;
    private final String message;
    private final Location[] traceback;

    public Error(int type, int code, String message, Location[] traceback) {
        this.type = type;
        this.code = code;
        this.message = message;
        this.traceback = traceback == null ? new Location[0] : traceback.clone();
    }

    public int getType() {
        return type;
    }

    public int getCode() {
        return code;
    }

    public String getMessage() {
        return message;
    }

    public Location[] getTraceback() {
        return traceback.clone();
    }

    @Override
    public String toString() {
        return message;
    }
}
