package com.quen.vantrel;

/** The exception of status 96. */
public class NoLoginException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public NoLoginException() {
        super(96);
    }
}
