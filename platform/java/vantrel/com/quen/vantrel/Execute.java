package com.quen.vantrel;

/** Remote execution helpers. */
public final class Execute {
    private Execute() {}

    /** A process handle whose start and wait are done natively (both return at once). */
    public static class ExecProcess {
        public ExecProcess() {}

        public native void start();

        public native void waitProcess();
    }
}
