import com.quen.vantrel.xpl.impl.XplMapCImpl;
import java.util.HashMap;

// Attribute-map access from Java: one put and one get per item on the native
// map view (typed accessors, or the Map interface with boxed values), on a HashMap of the same entries, and on a plain array
// (the bare loop). Each loop returns the sum of the values it read.
public final class MapBench {
    private MapBench() {}

    static final String[] NAMES = new String[16];

    static {
        for (int i = 0; i < 16; i++) NAMES[i] = "name" + i;
    }

    public static long loopNative(int n) throws Exception {
        XplMapCImpl m = XplMapCImpl.create();
        try {
            for (int i = 0; i < 16; i++) m.setAttribute(NAMES[i], i);
            long sum = 0;
            for (int i = 0; i < n; i++) {
                m.setAttribute(NAMES[i & 15], i);
                sum += m.getIntAttribute(NAMES[(i + 7) & 15]);
            }
            return sum;
        } finally {
            m.close();
        }
    }

    /** The same work through the Map interface: put and get of boxed values. */
    public static long loopNativeMap(int n) throws Exception {
        XplMapCImpl m = XplMapCImpl.create();
        try {
            for (int i = 0; i < 16; i++) m.put(NAMES[i], i);
            long sum = 0;
            for (int i = 0; i < n; i++) {
                m.put(NAMES[i & 15], i);
                sum += ((Number) m.get(NAMES[(i + 7) & 15])).longValue();
            }
            return sum;
        } finally {
            m.close();
        }
    }

    public static long loopHashMap(int n) {
        HashMap<String, Object> m = new HashMap<>();
        for (int i = 0; i < 16; i++) m.put(NAMES[i], i);
        long sum = 0;
        for (int i = 0; i < n; i++) {
            m.put(NAMES[i & 15], i);
            sum += (Integer) m.get(NAMES[(i + 7) & 15]);
        }
        return sum;
    }

    /** What every map native does before its work: the crossing and the key's conversion. */
    static native int keyOnly(String key);

    /** The crossing alone. */
    static native int emptyNative(String key);

    /** Two crossings per item, as a put and a get make, each converting its key. */
    public static long loopKeyOnly(int n) {
        long sum = 0;
        for (int i = 0; i < n; i++) {
            sum += keyOnly(NAMES[i & 15]);
            sum += keyOnly(NAMES[(i + 7) & 15]);
        }
        return sum;
    }

    /** Two empty crossings per item. */
    public static long loopEmptyNative(int n) {
        long sum = 0;
        for (int i = 0; i < n; i++) {
            sum += emptyNative(NAMES[i & 15]);
            sum += emptyNative(NAMES[(i + 7) & 15]);
        }
        return sum;
    }

    public static long loopArray(int n) {
        int[] m = new int[16];
        for (int i = 0; i < 16; i++) m[i] = i;
        long sum = 0;
        for (int i = 0; i < n; i++) {
            m[i & 15] = i;
            sum += m[(i + 7) & 15];
        }
        return sum;
    }
}
