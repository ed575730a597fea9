package com.quen.vantrel;

/** The exception of status 103. */
public class EndpointException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public EndpointException() {
        super(103);
    }
}
