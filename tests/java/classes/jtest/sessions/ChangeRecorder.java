package jtest.sessions;

import com.quen.vantrel.Acl;
import com.quen.vantrel.Attributes;
import com.quen.vantrel.DirNameEntry;
import com.quen.vantrel.DirectoryListener;
import java.util.ArrayList;
import java.util.List;

/** A directory listener that records what it is told, with the thread. */
public class ChangeRecorder implements DirectoryListener {
    private final List<String> events = new ArrayList<>();
    private volatile java.lang.ref.WeakReference<Attributes> added;

    private synchronized void add(String s) {
        events.add(s + "@" + Thread.currentThread().getName());
        notifyAll();
    }

    @Override
    public void onObjectAdded(DirNameEntry entry, Attributes attributes, Acl acl) {
        if (attributes != null) added = new java.lang.ref.WeakReference<>(attributes);
        add("added(" + (entry != null) + "," + (attributes != null) + "," + (acl != null) + ")");
    }

    @Override
    public void onObjectDeleted(DirNameEntry entry, Attributes attributes) {
        add("deleted(" + (entry != null) + "," + (attributes != null) + ")");
    }

    @Override
    public void onObjectModified(DirNameEntry entry, Attributes attributes, Acl acl) {
        add("modified(" + (entry != null) + "," + (attributes != null) + "," + (acl != null) + ")");
        throw new IllegalStateException("modified fails on purpose");
    }

    @Override
    public void onLostConnection() {
        add("lost");
    }

    @Override
    public void onConnected() {
        add("connected");
    }

    /**
     * Whether the attributes of the last addition are gone once the listener
     * let go of them: "collected", "kept", or "none" when there were none.
     */
    public String addedAttributesReleased() throws InterruptedException {
        java.lang.ref.WeakReference<Attributes> w = added;
        if (w == null) return "none";
        for (int i = 0; i < 200 && w.get() != null; i++) {
            System.gc();
            Thread.sleep(10);
        }
        return w.get() == null ? "collected" : "kept";
    }

    /** Waits up to ms for n events; all of them, joined by ";". */
    public synchronized String await(int n, long ms) throws InterruptedException {
        long end = System.currentTimeMillis() + ms;
        while (events.size() < n) {
            long left = end - System.currentTimeMillis();
            if (left <= 0) break;
            wait(left);
        }
        return String.join(";", events);
    }
}
