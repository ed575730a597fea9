package demo;

import com.quen.vantrel.AuthUpdateListener;
import com.quen.vantrel.DirName;
import com.quen.vantrel.Directory;
import com.quen.vantrel.DirectoryEnumeration;
import com.quen.vantrel.FutureResult;
import com.quen.vantrel.VantrelImpl;
import com.quen.vantrel.VelLibrary;
import com.quen.vantrel.VelInputStream;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.Properties;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * The demo's client, run by a host in agent mode: started as a Java module
 * (its configuration properties say where the domain server is), then run
 * as the main class. It logs in over mutually authenticated TLS, executes
 * "sum" remotely (the result arrives on the helper thread), reads attributes,
 * searches and reads a remote file through VelInputStream, printing a line
 * with the time of each step. The password comes from the environment
 * (DEMO_PASSWORD), never from a file. Exit status 1 at the first failure.
 */
public final class Client {
    private static Properties config = new Properties();
    private static long started;

    private Client() {}

    public static void start(String installRoot, Properties properties) {
        if (properties != null) config = properties;
        // The host's start leaves the client runtime (TLS, the network
        // providers) to the program that wants it.
        VelLibrary.start();
    }

    static void step(String what, long since) {
        System.out.printf("client: %-44s %6.1f ms%n", what, (System.nanoTime() - since) / 1e6);
    }

    static void fail(String what, Throwable e) {
        System.out.println("client: FAILED " + what + ": " + e);
        System.out.flush();
        System.exit(1);
    }

    public static void main(String[] args) {
        started = System.nanoTime();
        String domain = config.getProperty("demo.domain");
        String host = config.getProperty("demo.host", "127.0.0.1");
        String port = config.getProperty("demo.login_port");
        String user = config.getProperty("demo.user");
        String file = config.getProperty("demo.file");
        String password = System.getenv("DEMO_PASSWORD");

        Directory d = null;
        long t = System.nanoTime();
        try {
            StringBuilder outcome = new StringBuilder();
            AuthUpdateListener l = (text, isError, isFinal) -> {
                if (isFinal) outcome.append(text);
            };
            d = new VantrelImpl().authenticate(domain, host, port, user, password, l);
            step("login " + user + "@" + host + ":" + port + ": " + outcome, t);
        } catch (Exception e) {
            fail("login", e);
        }

        t = System.nanoTime();
        try {
            CountDownLatch told = new CountDownLatch(1);
            String[] seen = new String[2];
            FutureResult f = d.execute(new DirName(), r -> {
                try {
                    seen[0] = r.isError() ? "error " + r.getException()
                                          : String.valueOf(r.getResult());
                } catch (Exception e) {
                    seen[0] = e.toString();
                }
                seen[1] = Thread.currentThread().getName();
                told.countDown();
            }, "sum", new Object[] {1, 2});
            if (!told.await(20, TimeUnit.SECONDS)) throw new IllegalStateException("no result");
            f.close();
            step("execute sum(1, 2) = " + seen[0] + " on " + seen[1], t);
            if (!"3".equals(seen[0])) throw new IllegalStateException("sum gave " + seen[0]);
        } catch (Exception e) {
            fail("execute", e);
        }

        t = System.nanoTime();
        try {
            step("attributes: " + d.getAttributes(new DirName()), t);
        } catch (Exception e) {
            fail("attributes", e);
        }

        t = System.nanoTime();
        try {
            DirectoryEnumeration en = d.search(new DirName(), false, new String[] {"os"});
            int n = 0;
            StringBuilder names = new StringBuilder();
            while (en.next()) {
                n++;
                names.append(' ').append(en.getName()).append(' ').append(en.getAttributes());
            }
            en.close();
            step("search: " + n + " entries" + names, t);
        } catch (Exception e) {
            fail("search", e);
        }

        t = System.nanoTime();
        try (VelInputStream in = new VelInputStream(d, DirName.createFromString(file), null)) {
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            byte[] buf = new byte[8192];
            int n;
            while ((n = in.read(buf, 0, buf.length)) > 0) bytes.write(buf, 0, n);
            String text = new String(bytes.toByteArray(), StandardCharsets.UTF_8).trim();
            step("read " + file + ": " + bytes.size() + " bytes \"" + text + "\"", t);
        } catch (Exception e) {
            fail("remote read", e);
        }

        d.logout();
        step("done", started);
    }
}
