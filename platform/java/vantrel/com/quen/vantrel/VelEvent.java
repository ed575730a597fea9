package com.quen.vantrel;

/**
 * A host event, crossing to and from the native side as object 4987. Its encoded
 * fields are its own non-static, non-transient, non-final fields in declaration
 * order; it declares none yet, so it crosses as an empty record.
 */
public class VelEvent {
    public static final int objectID = 4987;

    public VelEvent() {}
}
