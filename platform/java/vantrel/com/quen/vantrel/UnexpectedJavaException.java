package com.quen.vantrel;

/** The exception of status 25. */
public class UnexpectedJavaException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public UnexpectedJavaException() {
        super(25);
    }
}
