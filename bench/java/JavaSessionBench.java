import com.quen.vantrel.DirName;
import com.quen.vantrel.Directory;
import com.quen.vantrel.FutureResult;
import com.quen.vantrel.FutureResultListener;

/**
 * The Java side of the session benchmark: one remote execute as a Java
 * program makes it, waited for in the Java class's own way, its result read
 * back through the natives.
 */
public final class JavaSessionBench {
    private JavaSessionBench() {}

    private static final DirName ROOT = new DirName();

    /** The result's number (the peer answers the request id), or -1. */
    public static long executeOnce(Directory d) {
        try {
            FutureResult f = d.execute(ROOT, null, "op", null);
            f.waitForCompletion();
            Object r = f.isError() ? null : f.getResult();
            f.close();
            return r instanceof String ? Long.parseLong((String) r) : -1;
        } catch (Exception e) {
            return -1;
        }
    }

    /** Told on the helper thread; the caller waits for it. */
    static final class Told implements FutureResultListener {
        private Object result;
        private boolean done;

        @Override
        public synchronized void onComplete(FutureResult f) {
            try {
                result = f.isError() ? null : f.getResult();
            } catch (Exception e) {
                result = null;
            }
            done = true;
            notifyAll();
        }

        synchronized Object await(long ms) throws InterruptedException {
            long end = System.currentTimeMillis() + ms;
            while (!done) {
                long left = end - System.currentTimeMillis();
                if (left <= 0) return null;
                wait(left);
            }
            return result;
        }
    }

    /** The same execute, its result taken in its listener on the helper thread. */
    public static long executeToListener(Directory d) {
        try {
            Told t = new Told();
            FutureResult f = d.execute(ROOT, t, "op", null);
            Object r = t.await(10000);
            f.close();
            return r instanceof String ? Long.parseLong((String) r) : -1;
        } catch (Exception e) {
            return -1;
        }
    }
}
