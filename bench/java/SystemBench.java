import com.quen.vantrel.AuthUpdateListener;
import com.quen.vantrel.DirName;
import com.quen.vantrel.Directory;
import com.quen.vantrel.FutureResult;
import com.quen.vantrel.VantrelImpl;
import com.quen.vantrel.VelLibrary;

/**
 * The Java side of the whole-system benchmark, as the main job's client
 * does it: a login to the domain server over mutually authenticated TLS,
 * then remote executes of "sum" on the session's root, each waited for and
 * its result read back.
 */
public final class SystemBench {
    private SystemBench() {}

    private static final DirName ROOT = new DirName();

    /** The session, or null; the outcome's text goes to standard error. */
    public static Directory login(String domain, String host, String port, String user,
            String password) {
        try {
            VelLibrary.start();
            StringBuilder outcome = new StringBuilder();
            AuthUpdateListener l = (text, isError, isFinal) -> {
                if (isFinal) outcome.append(text);
            };
            return new VantrelImpl().authenticate(domain, host, port, user, password, l);
        } catch (Exception e) {
            System.err.println("system bench: login failed: " + e);
            return null;
        }
    }

    /** a + b as the remote provider computed it, or Long.MIN_VALUE. */
    public static long sum(Directory d, int a, int b) {
        try {
            FutureResult f = d.execute(ROOT, null, "sum", new Object[] {a, b});
            f.waitForCompletion();
            Object r = f.isError() ? null : f.getResult();
            f.close();
            return r instanceof Number ? ((Number) r).longValue() : Long.MIN_VALUE;
        } catch (Exception e) {
            return Long.MIN_VALUE;
        }
    }

    public static void logout(Directory d) {
        try {
            d.logout();
        } catch (Exception e) {
            // The run is over either way.
        }
    }
}
