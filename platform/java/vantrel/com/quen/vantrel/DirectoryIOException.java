package com.quen.vantrel;

/** The exception of status 14, 16 to 18, 22, 25 or 28 (input and output). */
public class DirectoryIOException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public DirectoryIOException(int errorCode, String message) {
        super(errorCode, message);
    }
}
