package jtest.sessions;

import com.quen.vantrel.FutureResult;
import com.quen.vantrel.FutureResultListener;

/**
 * A future-result listener that, once called, holds the thread it was called
 * on until it is opened (at most a minute), so that deliveries queue behind it.
 */
public class Blocker implements FutureResultListener {
    private boolean entered;
    private boolean open;

    @Override
    public synchronized void onComplete(FutureResult r) {
        entered = true;
        notifyAll();
        long end = System.currentTimeMillis() + 60000;
        while (!open) {
            long left = end - System.currentTimeMillis();
            if (left <= 0) return;
            try {
                wait(left);
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    /** Waits up to ms for the call; true once it came. */
    public synchronized boolean awaitEntered(long ms) throws InterruptedException {
        long end = System.currentTimeMillis() + ms;
        while (!entered) {
            long left = end - System.currentTimeMillis();
            if (left <= 0) return false;
            wait(left);
        }
        return true;
    }

    public synchronized void open() {
        open = true;
        notifyAll();
    }
}
