package com.quen.vantrel;

/** The exception of status 70. */
public class WorkflowConfirmationException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public WorkflowConfirmationException() {
        super(70);
    }
}
