package com.quen.vantrel.grouping.exceptions;

import com.quen.vantrel.DirectoryException;

/** The exception of status 112. */
public class GroupException extends DirectoryException {
    private static final long serialVersionUID = 1L;

    public GroupException() {
        super(112);
    }
}
