package jtest.leaks;

import com.quen.vantrel.Principal;

/**
 * Java threads that read principals of their own without pause, as a busy
 * program may, until stopped or until a safety deadline passes.
 */
public class PrincipalReaders {
    private volatile boolean on;
    private volatile boolean gaveUp;
    private Thread[] threads;

    public void start(int n, long deadlineMs) {
        on = true;
        final long end = System.nanoTime() + deadlineMs * 1_000_000L;
        threads = new Thread[n];
        for (int i = 0; i < n; i++) {
            threads[i] = new Thread(() -> {
                Principal p = new Principal(0, false);
                while (on) {
                    p.getSessionId();
                    p.getLoginUserS();
                    if (System.nanoTime() > end) {
                        gaveUp = true;
                        return;
                    }
                }
            });
            threads[i].start();
        }
    }

    /** Stops the readers; true when they ran until stopped, not out of time. */
    public boolean stop() throws InterruptedException {
        on = false;
        for (Thread t : threads) t.join();
        return !gaveUp;
    }
}
