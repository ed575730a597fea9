package com.quen.vantrel;

/** The exception of statuses 13 and 19 (a time-out); it reports 13. */
public class TimeoutException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public TimeoutException() {
        super(13);
    }
}
