import com.quen.vantrel.DirName;
import com.quen.vantrel.Directory;
import com.quen.vantrel.VelInputStream;
import java.io.IOException;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.nio.ByteOrder;

/**
 * The Java side of the remote-stream benchmark: reads a remote file whole
 * through a VelInputStream in full blocks and hashes it word by word, the
 * same hash the native sides compute.
 */
public final class StreamBenchHarness {
    private StreamBenchHarness() {}

    private static final VarHandle LONGS =
            MethodHandles.byteArrayViewVarHandle(long[].class, ByteOrder.LITTLE_ENDIAN);

    static long mix(long h, long w) {
        h = (h ^ w) * 1099511628211L;
        return h ^ (h >>> 29);
    }

    /** The hash of a block: its little-endian words, then the rest as one zero-filled word. */
    static long hashBlock(long h, byte[] b, int n) {
        int i = 0;
        for (; i + 8 <= n; i += 8) h = mix(h, (long) LONGS.get(b, i));
        if (i < n) {
            long w = 0;
            for (int k = 0; i < n; i++, k++) w |= (b[i] & 0xffL) << (8 * k);
            h = mix(h, w);
        }
        return h;
    }

    /**
     * Reads `name` through `d` in blocks of b.length (each filled before it
     * is hashed, so only the last may be short): out[0] the bytes, out[1]
     * the hash, out[2] the last read's result.
     */
    public static void drain(Directory d, DirName name, byte[] b, long[] out) throws IOException {
        long h = 1469598103934665603L;
        long total = 0;
        int r = 0;
        try (VelInputStream in = new VelInputStream(d, name, null)) {
            for (;;) {
                int n = 0;
                while (n < b.length && (r = in.read(b, n, b.length - n)) > 0) n += r;
                if (n > 0) {
                    h = hashBlock(h, b, n);
                    total += n;
                }
                if (n < b.length) break;
            }
        }
        out[0] = total;
        out[1] = h;
        out[2] = r;
    }
}
