package com.quen.vantrel.agent;

/** A domain enrolment operation failed; the message is the operation's error text. */
public class DomainOperationException extends Exception {
    private static final long serialVersionUID = 1L;

    public DomainOperationException(String message) {
        super(message);
    }
}
