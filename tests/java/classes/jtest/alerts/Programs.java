package jtest.alerts;

import com.quen.vantrel.AuthUpdateListener;
import com.quen.vantrel.DirName;
import com.quen.vantrel.Directory;
import com.quen.vantrel.DirectoryImpl;
import com.quen.vantrel.VantrelImpl;

/** Java programs that listen to the alerts of a domain, driven by the C++ tests. */
public final class Programs {
    private Programs() {}

    /** Logs in as alice; the session, or an exception. */
    public static Directory login(String domain, String host, String port) throws Exception {
        AuthUpdateListener l = (text, isError, isFinal) -> {};
        return new VantrelImpl().authenticate(domain, host, port, "alice", "alice-pw", l);
    }

    /** Adds a Recorder of this name for the alerts of the session's domain. */
    public static void listen(Directory d, String name) throws Exception {
        d.addAlertListener(new DirName(), new Recorder(name, false, false));
    }


    interface Add {
        void run() throws Exception;
    }

    private static String attempt(Add a) {
        try {
            a.run();
            return "ok";
        } catch (Exception e) {
            return e.getClass().getSimpleName() + "(" + e.getMessage() + ")";
        }
    }

    /**
     * The refusals of addAlertListener, on d and on a session without a native one; a
     * refused name is thrown with its status.
     */
    public static String refusals(Directory d) throws Exception {
        // Parses, but names no domain: the directory refuses it (status 6).
        DirName notADomain = DirName.createFromString("//file:name=\"x\"");
        DirectoryImpl none = new DirectoryImpl();
        Recorder r = new Recorder("refused", false, false);
        return "nullName=" + attempt(() -> d.addAlertListener(null, r))
                + " nullListener=" + attempt(() -> d.addAlertListener(new DirName(), null))
                + " noSession=" + attempt(() -> none.addAlertListener(new DirName(), r))
                + " noSessionNullName=" + attempt(() -> none.addAlertListener(null, r))
                + " notADomain=" + attempt(() -> d.addAlertListener(notADomain, r));
    }
}
