package com.quen.vantrel;

/** The exception of status 21. */
public class NotImplementedException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public NotImplementedException() {
        super(21);
    }
}
