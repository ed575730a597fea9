package com.quen.vantrel;

/**
 * A reachable service of an asset, crossing to and from the native side as object 4001. Its encoded
 * fields are its own non-static, non-transient, non-final fields in declaration
 * order; it declares none yet, so it crosses as an empty record.
 */
public class EndpointData {
    public static final int objectID = 4001;

    public EndpointData() {}
}
