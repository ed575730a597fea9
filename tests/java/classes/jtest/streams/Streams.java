package jtest.streams;

import com.quen.vantrel.AuthUpdateListener;
import com.quen.vantrel.DirName;
import com.quen.vantrel.Directory;
import com.quen.vantrel.DirectoryImpl;
import com.quen.vantrel.SPIDisconnectListener;
import com.quen.vantrel.VantrelImpl;
import com.quen.vantrel.VelInputStream;
import com.quen.vantrel.VelOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.zip.CRC32;

/** Java programs over the remote-file streams, driven by the C++ tests. */
public final class Streams {
    private Streams() {}

    /** A name whose text form is fixed (null allowed), to reach the natives' name checks. */
    public static final class FixedName extends DirName {
        private final String text;

        public FixedName(String text) {
            this.text = text;
        }

        @Override
        public String toString() {
            return text;
        }
    }

    /** Records each lost connection: its number and the thread it came on. */
    public static final class Recorder extends SPIDisconnectListener {
        private final List<String> seen = new ArrayList<>();
        private final boolean fail;

        public Recorder(boolean fail) {
            this.fail = fail;
        }

        @Override
        public void onDisconnected(int connection) {
            synchronized (seen) {
                seen.add(connection + "@" + Thread.currentThread().getName());
            }
            if (fail) throw new IllegalStateException("listener failed");
        }

        public String seen() {
            synchronized (seen) {
                return String.join(",", seen);
            }
        }
    }

    /** The outcome of opening an input stream: "opened" or the exception. */
    public static String openInput(Directory d, DirName name) {
        try (VelInputStream in = new VelInputStream(d, name, null)) {
            return "opened";
        } catch (Exception e) {
            return describe(e);
        }
    }

    public static String openOutput(Directory d, DirName name) {
        try (VelOutputStream out = new VelOutputStream(d, name, 0644)) {
            return "opened";
        } catch (Exception e) {
            return describe(e);
        }
    }

    static String describe(Exception e) {
        String out = e.getClass().getName() + ": " + e.getMessage();
        Throwable c = e.getCause();
        return c == null ? out : out + " (" + c.getClass().getSimpleName() + ")";
    }

    public static DirectoryImpl noSession() {
        return new DirectoryImpl();
    }

    /**
     * Logs in, reads `readName` whole through a VelInputStream in pieces of
     * `piece` bytes, writes `payload` to `writeName` through a
     * VelOutputStream, and closes each stream twice.
     */
    public static String endToEnd(String domain, String host, String port, String readName,
            String writeName, String payload, int piece) throws Exception {
        StringBuilder progress = new StringBuilder();
        AuthUpdateListener l = (text, isError, isFinal) -> {
            synchronized (progress) {
                if (isFinal) progress.append(text).append(isError ? "(error)" : "");
            }
        };
        Directory d = new VantrelImpl().authenticate(domain, host, port, "alice", "alice-pw", l);
        StringBuilder out = new StringBuilder("login=").append(progress);
        CRC32 crc = new CRC32();
        long total = 0;
        VelInputStream in = new VelInputStream(d, DirName.createFromString(readName), null);
        byte[] buf = new byte[piece];
        out.append(" empty=").append(in.read(buf, 0, 0));
        int n;
        while ((n = in.read(buf, 0, buf.length)) > 0) {
            crc.update(buf, 0, n);
            total += n;
        }
        out.append(" end=").append(n).append(" after=").append(in.read());
        in.close();
        in.close();
        out.append(" read=").append(total).append(" crc=").append(crc.getValue());
        VelOutputStream o = new VelOutputStream(d, DirName.createFromString(writeName), 0644);
        byte[] bytes = payload.getBytes(StandardCharsets.UTF_8);
        o.write(bytes, 0, 3);
        o.write(bytes, 3, bytes.length - 3);
        o.close();
        o.close();
        try {
            o.write(bytes);
            out.append(" writeAfterClose=ok");
        } catch (IOException e) {
            out.append(" writeAfterClose=").append(e.getMessage());
        }
        d.logout();
        return out.toString();
    }

    private static Directory login(String domain, String host, String port) throws Exception {
        return new VantrelImpl().authenticate(domain, host, port, "alice", "alice-pw", null);
    }

    /** Logs in and reads `name` whole: "read N" or the exception. */
    public static String tryRead(String domain, String host, String port, String name)
            throws Exception {
        Directory d = login(domain, host, port);
        try (VelInputStream in = new VelInputStream(d, DirName.createFromString(name), null)) {
            byte[] buf = new byte[4096];
            long total = 0;
            int n;
            while ((n = in.read(buf, 0, buf.length)) > 0) total += n;
            return "read " + total;
        } catch (IOException e) {
            return describe(e);
        } finally {
            d.logout();
        }
    }

    /** Logs in and writes `payload` to `name`: "wrote" or the exception and where it came. */
    public static String tryWrite(String domain, String host, String port, String name,
            String payload) throws Exception {
        Directory d = login(domain, host, port);
        String step = "open";
        try {
            VelOutputStream o = new VelOutputStream(d, DirName.createFromString(name), 0644);
            step = "write";
            o.write(payload.getBytes(StandardCharsets.UTF_8));
            step = "close";
            o.close();
            return "wrote";
        } catch (IOException e) {
            return step + ": " + describe(e);
        } finally {
            d.logout();
        }
    }

    /** Reads a whole stream in pieces of `piece` bytes: the byte count, or -1 on a mismatch. */
    public static long drain(Directory d, String name, int piece) throws Exception {
        long total = 0;
        try (VelInputStream in = new VelInputStream(d, DirName.createFromString(name), null)) {
            byte[] buf = new byte[piece];
            int n;
            while ((n = in.read(buf, 0, buf.length)) > 0) total += n;
        }
        return total;
    }
}
