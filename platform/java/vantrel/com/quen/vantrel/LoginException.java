package com.quen.vantrel;

/** The exception of status 20. */
public class LoginException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public LoginException() {
        super(20);
    }
}
