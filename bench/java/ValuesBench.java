import com.quen.vantrel.Any;
import com.quen.vantrel.Attribute;
import com.quen.vantrel.Attributes;

/**
 * The Java side of the value conversion benchmark: the same attribute map the
 * native side converts, built and read back in plain Java, and an empty
 * native called in a loop as the floor of a crossing.
 */
public final class ValuesBench {
    private ValuesBench() {}

    static native Object emptyNative(Object o);

    /** n calls of the empty native. */
    public static int loopEmpty(int n) {
        int nulls = 0;
        Object arg = new Object();
        for (int i = 0; i < n; i++) {
            if (emptyNative(arg) == null) nulls++;
        }
        return nulls;
    }

    /**
     * n times: the 16 values as a new Attributes, then every name and value
     * read back; returns the number of values read.
     */
    public static int loopPlain(int n) {
        int read = 0;
        for (int r = 0; r < n; r++) {
            Attributes a = new Attributes();
            for (int i = 0; i < 16; i++) {
                String name = NAMES[i];
                Attribute v;
                switch (i % 4) {
                    case 0:
                        v = new Attribute(i);
                        break;
                    case 1:
                        v = new Attribute("value " + i);
                        break;
                    case 2:
                        v = new Attribute(i * 0.5);
                        break;
                    default:
                        v = new Attribute((1L << 40) + i);
                        break;
                }
                a.setAttribute(name, v, 0);
            }
            for (String name : a.getAttributeNames()) {
                Any v = a.getAttribute(name);
                int t = v.getType();
                if (t == Attribute.T_STRING) {
                    if (v.getString() != null) read++;
                } else if (t == Attribute.T_INT32) {
                    read += v.getInt32() >= 0 ? 1 : 0;
                } else if (t == Attribute.T_DOUBLE) {
                    read += v.getDouble() >= 0 ? 1 : 0;
                } else if (t == Attribute.T_INT64) {
                    read += v.getInt64() > 0 ? 1 : 0;
                }
            }
        }
        return read;
    }

    private static String[] largeNames = new String[0];

    /**
     * A set of n int values under the names k0 to k(n-1) built in plain
     * Java and every value read back; returns the number read. The names
     * are made on the first call of a size, as the native side's set is
     * made before it is timed.
     */
    public static int loopPlainLarge(int n) {
        if (largeNames.length != n) {
            largeNames = new String[n];
            for (int i = 0; i < n; i++) largeNames[i] = "k" + i;
        }
        Attributes a = new Attributes();
        for (int i = 0; i < n; i++) a.setAttribute(largeNames[i], new Attribute(i), 0);
        int read = 0;
        for (String name : a.getAttributeNames()) {
            if (a.getAttribute(name).getInt32() >= 0) read++;
        }
        return read;
    }

    private static final String[] NAMES = new String[16];

    static {
        for (int i = 0; i < 16; i++) NAMES[i] = "name" + i;
    }

    public static void warmUp() {
        for (int r = 0; r < 20; r++) {
            loopPlain(5_000);
            loopEmpty(20_000);
        }
    }
}
