package com.quen.vantrel;

/** The exception of status 20. */
public class LoginException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public LoginException() {
        super(20);
    }

    /** With the text the failing side gave, such as a provider's message. */
    public LoginException(String message) {
        super(20, message);
    }
}
