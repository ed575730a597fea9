package com.quen.vantrel;

/**
 * The pending or finished result of a remote execution, over its native
 * result. Completion is announced through fireListener on the Java helper
 * thread; waitForCompletion blocks until it.
 */
public class FutureResult {
    private long _nativePtr;
    private volatile FutureResultListener listener;

    public FutureResult(long nativePtr) {
        _nativePtr = nativePtr;
    }

    public native boolean isComplete();

    public native boolean isError();

    public native Object getResult() throws DirectoryException;

    public native Exception getException();

    public native void setTimeout(int seconds);

    public native void close(long nativePtr);

    protected native void lock();

    protected native void unlock();

    protected native void internalWait();

    public void setListener(FutureResultListener listener) {
        this.listener = listener;
    }

    public FutureResultListener getListener() {
        return listener;
    }

    /** Tells the listener, if any, that the result has finished. */
    public void fireListener() {
        FutureResultListener l = listener;
        if (l != null) l.onComplete(this);
    }

    /** Blocks until the result has finished (with a value, an error or a time-out). */
    public void waitForCompletion() {
        lock();
        try {
            while (!isComplete()) internalWait();
        } finally {
            unlock();
        }
    }

    /** Releases the native result; the object must not be used afterwards. */
    public synchronized void close() {
        long p = _nativePtr;
        _nativePtr = 0;
        close(p);
    }
}
