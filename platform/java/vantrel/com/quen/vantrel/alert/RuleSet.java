package com.quen.vantrel.alert;

/**
 * A rule set, crossing to and from the native side as object 2605. Its encoded
 * fields are its own non-static, non-transient, non-final fields in declaration
 * order; it declares none yet, so it crosses as an empty record.
 */
public class RuleSet {
    public static final int objectID = 2605;

    public RuleSet() {}
}
