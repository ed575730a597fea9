package com.quen.vantrel;

/** Small reflection helpers that the native side needs once at start. */
public final class FrameworkHelper {
    private FrameworkHelper() {}

    /** The primitive classes int, long, float and double, in that order. */
    public static Class<?>[] getPrimitiveTypes() {
        return new Class<?>[] {int.class, long.class, float.class, double.class};
    }
}
