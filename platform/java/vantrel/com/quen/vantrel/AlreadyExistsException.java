package com.quen.vantrel;

/** The exception of status 33. */
public class AlreadyExistsException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public AlreadyExistsException() {
        super(33);
    }

    public AlreadyExistsException(String message) {
        super(33, message);
    }
}
