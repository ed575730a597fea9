package com.quen.vantrel;

/** The exception of status 23. */
public class PermissionDeniedException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public PermissionDeniedException() {
        super(23);
    }
}
