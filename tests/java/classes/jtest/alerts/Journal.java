package jtest.alerts;

import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;

/**
 * What the alert listeners of a test heard, in order, with the thread of each
 * call; and a gate that a listener may wait at, so that a test can hold the
 * alert worker while it changes what the native side handed over.
 */
public final class Journal {
    private static final List<String> events = new ArrayList<>();
    private static final List<String> threads = new ArrayList<>();
    private static boolean open = true;

    private Journal() {}

    static synchronized void add(String e) {
        events.add(e);
        threads.add(Thread.currentThread().getName());
        Journal.class.notifyAll();
    }

    public static synchronized void reset() {
        events.clear();
        threads.clear();
        open = true;
        Journal.class.notifyAll();
    }

    public static synchronized void closeGate() {
        open = false;
    }

    public static synchronized void openGate() {
        open = true;
        Journal.class.notifyAll();
    }

    /** Waits at the gate, at most ms. */
    static synchronized void pass(long ms) throws InterruptedException {
        long end = System.currentTimeMillis() + ms;
        while (!open) {
            long left = end - System.currentTimeMillis();
            if (left <= 0) return;
            Journal.class.wait(left);
        }
    }

    /** Waits up to ms for n events; true when they came. */
    public static synchronized boolean await(int n, long ms) throws InterruptedException {
        long end = System.currentTimeMillis() + ms;
        while (events.size() < n) {
            long left = end - System.currentTimeMillis();
            if (left <= 0) return false;
            Journal.class.wait(left);
        }
        return true;
    }

    /** Waits up to ms for an event equal to e; true when it came. */
    public static synchronized boolean awaitEvent(String e, long ms) throws InterruptedException {
        long end = System.currentTimeMillis() + ms;
        while (!events.contains(e)) {
            long left = end - System.currentTimeMillis();
            if (left <= 0) return false;
            Journal.class.wait(left);
        }
        return true;
    }

    /** The events so far, joined by single blanks. */
    public static synchronized String events() {
        return String.join(" ", events);
    }

    /** The distinct threads the events came on, in order of first use. */
    public static synchronized String threads() {
        Set<String> s = new LinkedHashSet<>(threads);
        return String.join(" ", s);
    }
}
