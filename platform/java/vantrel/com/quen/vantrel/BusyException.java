package com.quen.vantrel;

/** The exception of status 71. */
public class BusyException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public BusyException() {
        super(71);
    }
}
