import com.quen.vantrel.Vantrel;
import com.quen.vantrel.agent.VantrelPropertiesListener;

/**
 * The Java side of the bridge's benchmarks: loops that cross into native code
 * and the same work done in plain Java, each returning a checksum so that
 * nothing is optimised away, and a listener that counts its deliveries.
 */
public final class JavaBenchHarness {
    private JavaBenchHarness() {}

    /** Bound by the benchmark to a native that does nothing: the floor of a crossing. */
    static native Object emptyNative(Object o);

    /** What the module's getInstallPath does, without crossing. */
    static String plainInstallPath(Object o) {
        return null;
    }

    /** n calls of one of the module's natives. */
    public static int loopModuleNative(int n) {
        int nulls = 0;
        Object arg = new Object();
        for (int i = 0; i < n; i++) {
            if (Vantrel.getInstallPath(arg) == null) nulls++;
        }
        return nulls;
    }

    /** n calls of the empty native. */
    public static int loopEmptyNative(int n) {
        int nulls = 0;
        Object arg = new Object();
        for (int i = 0; i < n; i++) {
            if (emptyNative(arg) == null) nulls++;
        }
        return nulls;
    }

    /** n calls of the plain Java method. */
    public static int loopPlain(int n) {
        int nulls = 0;
        Object arg = new Object();
        for (int i = 0; i < n; i++) {
            if (plainInstallPath(arg) == null) nulls++;
        }
        return nulls;
    }

    /** Runs every loop until the compiler has settled on them. */
    public static void warmUp() {
        for (int r = 0; r < 50; r++) {
            loopModuleNative(20_000);
            loopEmptyNative(20_000);
            loopPlain(20_000);
        }
    }

    /** Counts the configuration-reload deliveries it receives. */
    public static final class Counter implements VantrelPropertiesListener {
        public volatile int count;

        @Override
        public void propertiesChanged() {
            count++;
        }
    }
}
