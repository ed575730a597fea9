package com.quen.vantrel;

/** The exception of status 1, 2, 4 to 8, 10 or 12 (a name that does not parse). */
public class NameFormatException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public NameFormatException(int errorCode, String message) {
        super(errorCode, message);
    }
}
