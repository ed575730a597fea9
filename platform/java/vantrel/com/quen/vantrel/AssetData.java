package com.quen.vantrel;

/**
 * A managed machine as the directory knows it, crossing to and from the native side as object 4000. Its encoded
 * fields are its own non-static, non-transient, non-final fields in declaration
 * order; it declares none yet, so it crosses as an empty record.
 */
public class AssetData {
    public static final int objectID = 4000;

    public AssetData() {}
}
