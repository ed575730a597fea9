package com.quen.vantrel;

/** Process-wide facts of the installation. */
public final class Vantrel {
    private Vantrel() {}

    /** The installation path; the native side gives none (null) for now. */
    public static native String getInstallPath(Object context);
}
