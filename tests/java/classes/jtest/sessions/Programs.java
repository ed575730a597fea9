package jtest.sessions;

import com.quen.vantrel.Acl;
import com.quen.vantrel.Attributes;
import com.quen.vantrel.AuthUpdateListener;
import com.quen.vantrel.DirName;
import com.quen.vantrel.Directory;
import com.quen.vantrel.DirectoryImpl;
import com.quen.vantrel.FutureResult;
import com.quen.vantrel.VantrelImpl;
import java.io.ByteArrayOutputStream;
import java.io.ObjectOutputStream;
import java.util.ArrayList;
import java.util.List;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

/** Java programs over the session natives, driven by the C++ tests. */
public final class Programs {
    private Programs() {}

    interface Call {
        Object run(DirectoryImpl d) throws Exception;
    }

    private static String outcome(DirectoryImpl d, Call c) {
        try {
            Object o = c.run(d);
            return o == null ? "null" : "ok";
        } catch (Exception e) {
            return e.getClass().getSimpleName();
        }
    }

    /** Every session native on a Java session without a native one. */
    public static String noLogin() {
        DirectoryImpl d = new DirectoryImpl();
        String[] names = {"search", "searchNullName", "getAttributes", "execute", "getAcl",
                "addListener", "substituteUser", "revertUser", "list", "relogin",
                "getLoginPrincipal", "removeListener", "logout"};
        Call[] calls = {
                s -> s.search(new DirName(), false, new String[] {"a"}),
                s -> s.search(null, false, null),
                s -> s.getAttributes(new DirName()),
                s -> s.execute(new DirName(), new Recorder(false), "op", new Object[] {1}),
                s -> s.getAcl(new DirName()),
                s -> {
                    s.addListener(new DirName(), new ChangeRecorder());
                    return "";
                },
                s -> {
                    s.substituteUser(null);
                    return "";
                },
                s -> {
                    s.revertUser();
                    return "";
                },
                s -> s.list(new DirName()),
                s -> {
                    s.relogin();
                    return "";
                },
                s -> s.getLoginPrincipal(),
                s -> {
                    s.removeListener(new ChangeRecorder());
                    return "";
                },
                s -> {
                    s.logout();
                    return "";
                },
        };
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < calls.length; i++) {
            if (i > 0) b.append(' ');
            b.append(names[i]).append('=').append(outcome(d, calls[i]));
        }
        return b.toString();
    }

    /** A search with this attribute array: "ok", "null" or the exception's class. */
    public static String search(DirectoryImpl d, String[] attributes, boolean nullName) {
        try {
            return d.search(nullName ? null : new DirName(), true, attributes) == null ? "null"
                                                                                      : "ok";
        } catch (Exception e) {
            return e.getClass().getSimpleName() + ":" + e.getMessage();
        }
    }

    /** The queries on the empty name, each as "ok:<text>", "null" or its exception. */
    public static String queries(DirectoryImpl d) {
        StringBuilder b = new StringBuilder();
        b.append("attributes=");
        try {
            Attributes a = d.getAttributes(new DirName());
            String[] names = a == null ? null : a.getAttributeNames();
            if (names != null) java.util.Arrays.sort(names);
            b.append(a == null ? "null" : String.join(",", names));
        } catch (Exception e) {
            b.append(e.getClass().getSimpleName());
        }
        b.append(" acl=");
        try {
            Acl a = d.getAcl(new DirName());
            b.append(a == null ? "null" : a.getEncodedAcl());
        } catch (Exception e) {
            b.append(e.getClass().getSimpleName());
        }
        b.append(" list=").append(outcome(d, s -> s.list(new DirName())));
        return b.toString();
    }

    /** An execute with these arguments, its outcome as the listener read it. */
    public static String execute(DirectoryImpl d, String operation, Object[] args)
            throws Exception {
        Recorder r = new Recorder(false);
        FutureResult f;
        try {
            f = d.execute(new DirName(), r, operation, args);
        } catch (Exception e) {
            return "threw:" + e.getClass().getSimpleName();
        }
        if (!r.await(1, 20000)) return "no delivery";
        f.close();
        return r.outcome(0);
    }

    /**
     * n executes that complete at once: each listener must be told exactly
     * once, on the helper thread, with its own future bound.
     */
    public static String immediateCompletions(DirectoryImpl d, int n) throws Exception {
        List<Recorder> rs = new ArrayList<>();
        List<FutureResult> fs = new ArrayList<>();
        for (int i = 0; i < n; i++) {
            Recorder r = new Recorder(false);
            rs.add(r);
            fs.add(d.execute(new DirName(), r, "__force_reset", null));
        }
        int told = 0;
        int onHelper = 0;
        String caller = Thread.currentThread().getName();
        for (Recorder r : rs) {
            if (!r.await(1, 20000)) continue;
            told++;
            if (!r.thread(0).equals(caller)) onHelper++;
        }
        Thread.sleep(50);
        int extra = 0;
        for (Recorder r : rs) extra += Math.max(0, r.calls() - 1);
        for (FutureResult f : fs) f.close();
        return "told=" + told + " helper=" + onHelper + " extra=" + extra;
    }

    /**
     * A future closed before its result completes: nothing native may keep
     * the Java object reachable afterwards ("collected" or "kept").
     */
    public static String closedBeforeCompletion(DirectoryImpl d) throws Exception {
        FutureResult f = d.execute(new DirName(), new Recorder(false), "hold", null);
        java.lang.ref.WeakReference<FutureResult> w = new java.lang.ref.WeakReference<>(f);
        f.close();
        f = null;
        return collected(w);
    }

    /** A listener added and removed again: "collected" once nothing native holds it. */
    public static String removedListenerReleased(DirectoryImpl d) throws Exception {
        ChangeRecorder l = new ChangeRecorder();
        java.lang.ref.WeakReference<ChangeRecorder> w = new java.lang.ref.WeakReference<>(l);
        d.addListener(new DirName(), l);
        d.removeListener(l);
        l = null;
        return collected(w);
    }

    private static String collected(java.lang.ref.WeakReference<?> w) throws Exception {
        // The helper thread releases dropped references: give it time.
        for (int i = 0; i < 200 && w.get() != null; i++) {
            System.gc();
            Thread.sleep(10);
        }
        return w.get() == null ? "collected" : "kept";
    }

    /** A listener that throws, then another execute: both listeners' call counts. */
    public static String throwingListener(DirectoryImpl d) throws Exception {
        Recorder first = new Recorder(true);
        FutureResult a = d.execute(new DirName(), first, "__force_reset", null);
        boolean one = first.await(1, 20000);
        Recorder second = new Recorder(false);
        FutureResult b = d.execute(new DirName(), second, "__force_reset", null);
        boolean two = second.await(1, 20000);
        Thread.sleep(50);
        a.close();
        b.close();
        return one + "/" + first.calls() + " " + two + "/" + second.calls();
    }

    private static final List<String> logged = new ArrayList<>();
    private static final Handler capture = new Handler() {
        @Override
        public void publish(LogRecord r) {
            synchronized (logged) {
                logged.add(r.getMessage());
            }
        }

        @Override
        public void flush() {}

        @Override
        public void close() {}
    };

    /** From now on the product's Java log lines are kept (they are also printed). */
    public static void captureLog() {
        Logger root = Logger.getLogger("");
        root.removeHandler(capture);
        root.addHandler(capture);
        synchronized (logged) {
            logged.clear();
        }
    }

    /** How many kept lines are exactly this text. */
    public static int logged(String text) {
        synchronized (logged) {
            int n = 0;
            for (String s : logged) n += text.equals(s) ? 1 : 0;
            return n;
        }
    }

    /** Waits for a future from Java, in the Java class's own way. */
    public static String waitFor(FutureResult f) {
        f.waitForCompletion();
        return f.isError() ? "error:" + f.getException().getClass().getSimpleName() : "done";
    }

    /** A serialized throwable, as a peer sends one back. */
    public static byte[] serialized(Throwable t) throws Exception {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (ObjectOutputStream out = new ObjectOutputStream(bytes)) {
            out.writeObject(t);
        }
        return bytes.toByteArray();
    }

    /**
     * A whole session from Java: log in, execute remotely with (1, null, 3),
     * read the result on the helper thread, log out.
     */
    public static String endToEnd(String domain, String host, String port) throws Exception {
        StringBuilder progress = new StringBuilder();
        AuthUpdateListener l = (text, isError, isFinal) -> {
            synchronized (progress) {
                if (isFinal) progress.append(text).append(isError ? "(error)" : "");
            }
        };
        VantrelImpl v = new VantrelImpl();
        Directory d = v.authenticate(domain, host, port, "alice", "alice-pw", l);
        Recorder r = new Recorder(false);
        FutureResult f = d.execute(new DirName(), r, "echo", new Object[] {1, null, 3});
        f.waitForCompletion();
        boolean told = r.await(1, 20000);
        String out = "login=" + progress + " result=" + (told ? r.outcome(0) : "none")
                + " thread=" + (told ? r.thread(0) : "none")
                + " caller=" + Thread.currentThread().getName();
        f.close();
        out += " principal=" + d.getLoginPrincipal().getLoginUserS();
        d.logout();
        return out;
    }

    /** A login whose progress listener throws: what the caller gets. */
    public static String throwingProgress(String domain, String host, String port) {
        AuthUpdateListener l = (text, isError, isFinal) -> {
            throw new IllegalStateException("progress fails on purpose");
        };
        try {
            Directory d = new VantrelImpl().authenticate(domain, host, port, "alice", "pw", l);
            return "session:" + (d != null);
        } catch (Exception e) {
            return e.getClass().getSimpleName() + ":" + e.getMessage();
        }
    }
}
