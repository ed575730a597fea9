package jtest.sessions;

import com.quen.vantrel.FutureResult;
import com.quen.vantrel.FutureResultListener;
import java.util.ArrayList;
import java.util.List;

/**
 * A future-result listener that records each call: the thread it ran on and
 * the outcome it read. With throwFirst it throws on its first call.
 */
public class Recorder implements FutureResultListener {
    private final boolean throwFirst;
    private final List<String> outcomes = new ArrayList<>();
    private final List<String> threads = new ArrayList<>();

    public Recorder(boolean throwFirst) {
        this.throwFirst = throwFirst;
    }

    @Override
    public void onComplete(FutureResult r) {
        String outcome;
        try {
            outcome = r.isError() ? "error:" + r.getException() : "value:" + r.getResult();
        } catch (Exception e) {
            outcome = "threw:" + e;
        }
        int n;
        synchronized (this) {
            outcomes.add(outcome);
            threads.add(Thread.currentThread().getName());
            n = outcomes.size();
            notifyAll();
        }
        if (throwFirst && n == 1) throw new IllegalStateException("listener fails on purpose");
    }

    /** Waits up to ms for n calls; true when they came. */
    public synchronized boolean await(int n, long ms) throws InterruptedException {
        long end = System.currentTimeMillis() + ms;
        while (outcomes.size() < n) {
            long left = end - System.currentTimeMillis();
            if (left <= 0) return false;
            wait(left);
        }
        return true;
    }

    public synchronized int calls() {
        return outcomes.size();
    }

    public synchronized String outcome(int i) {
        return outcomes.get(i);
    }

    public synchronized String thread(int i) {
        return threads.get(i);
    }
}
