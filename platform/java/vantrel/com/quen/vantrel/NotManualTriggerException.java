package com.quen.vantrel;

/** The exception of status 58. */
public class NotManualTriggerException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public NotManualTriggerException() {
        super(58);
    }
}
