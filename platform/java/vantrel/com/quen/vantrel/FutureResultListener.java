package com.quen.vantrel;

/** Told on the Java helper thread when a remote execution has finished. */
public interface FutureResultListener {
    void onComplete(FutureResult result);
}
