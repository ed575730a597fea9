package jtest.sessions;

import com.quen.vantrel.VelEvent;
import com.quen.vantrel.agent.VelEventListener;

/** Records the host events it is told and the thread it ran on. */
public class EventRecorder implements VelEventListener {
    private final StringBuilder seen = new StringBuilder();
    private int count;

    @Override
    public synchronized void handleEvent(VelEvent event) {
        seen.append(event == null ? "null" : event.getClass().getSimpleName())
                .append('@')
                .append(Thread.currentThread().getName().startsWith("DaemonThread-") ? "helper"
                                                                                    : "other")
                .append(';');
        count++;
        notifyAll();
    }

    /** Waits up to ms for n events; what was told. */
    public synchronized String await(int n, long ms) throws InterruptedException {
        long end = System.currentTimeMillis() + ms;
        while (count < n) {
            long left = end - System.currentTimeMillis();
            if (left <= 0) break;
            wait(left);
        }
        return seen.toString();
    }
}
