package com.quen.vantrel;

/** Typed reads of the configuration properties; a missing key gives the default. */
public final class VantrelProperties {
    private VantrelProperties() {}

    public static native int getIntProperty(String key, int defaultValue);

    public static native String getStringProperty(String key, String defaultValue);

    public static native boolean getBooleanProperty(String key, boolean defaultValue);

    /** A log level, 1 to 6. */
    public static native int getLevelProperty(String key, int defaultValue);

    public static native double getDoubleProperty(String key, double defaultValue);
}
