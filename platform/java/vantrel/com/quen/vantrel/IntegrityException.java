package com.quen.vantrel;

/** The exception of status 72. */
public class IntegrityException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public IntegrityException() {
        super(72);
    }
}
