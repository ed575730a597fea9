package com.quen.vantrel;

/** The exception of status 15. */
public class NotFoundException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public NotFoundException() {
        super(15);
    }

    public NotFoundException(String message) {
        super(15, message);
    }
}
