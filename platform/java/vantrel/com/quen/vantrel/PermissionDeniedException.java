package com.quen.vantrel;

/** The exception of status 23. */
public class PermissionDeniedException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public PermissionDeniedException() {
        super(23);
    }

    /** With the text the failing side gave, such as a provider's message. */
    public PermissionDeniedException(String message) {
        super(23, message);
    }
}
