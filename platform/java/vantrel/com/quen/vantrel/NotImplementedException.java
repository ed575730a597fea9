package com.quen.vantrel;

/** The exception of status 21. */
public class NotImplementedException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public NotImplementedException() {
        super(21);
    }

    /** With the text the failing side gave, such as a provider's message. */
    public NotImplementedException(String message) {
        super(21, message);
    }
}
