package com.quen.vantrel;

/** Facts about files on remote assets. */
public final class VelFile {
    private VelFile() {}

    /** The character sets offered for reading text files, "/"-led ones first. */
    public static native String[] getEncodings();
}
