package com.quen.vantrel.ci;

/**
 * An update of configuration items, crossing to and from the native side as object 4882. Its encoded
 * fields are its own non-static, non-transient, non-final fields in declaration
 * order; it declares none yet, so it crosses as an empty record.
 */
public class CiUpdate {
    public static final int objectID = 4882;

    public CiUpdate() {}
}
