package com.quen.vantrel;

/** A typed read of a value that holds another type. */
public class TypeException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    public TypeException() {}
}
