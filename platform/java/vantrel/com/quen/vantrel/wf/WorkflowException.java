package com.quen.vantrel.wf;

import com.quen.vantrel.DirectoryException;

/** The exception of status 102. */
public class WorkflowException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public WorkflowException() {
        super(102);
    }
}
