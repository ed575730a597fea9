package jtest.values;

import com.quen.vantrel.VantrelImpl;
import java.io.Serializable;
import java.util.HashMap;
import java.util.Map;

/** The Java side of the value conversion tests. */
public final class Values {
    private Values() {}

    /** A map with a nested list, as an opaque value would carry one. */
    public static Map<String, Object> sampleMap() {
        Map<String, Object> m = new HashMap<>();
        m.put("n", 40);
        m.put("when", new java.util.Date(1234567890123L));
        m.put("list", new java.util.ArrayList<>(java.util.List.of("a", "\uD83D\uDE00")));
        m.put("ro", java.util.List.of(1L, 2.5));
        return m;
    }

    /** Serializable, but no class a value may hold. */
    public static final class Stranger implements Serializable {
        private static final long serialVersionUID = 1L;
        public int x = 3;
    }

    /** Of a class no reader of values can find. */
    public static Object stranger() {
        return new Stranger();
    }

    /** Serializable and found everywhere, but not admitted. */
    public static Object uri() {
        return java.net.URI.create("http://example.invalid/");
    }

    /** A map that holds a stranger inside. */
    public static Object mapWithStranger() {
        Map<String, Object> m = new HashMap<>();
        m.put("s", java.net.URI.create("http://example.invalid/"));
        return m;
    }

    /** A VantrelImpl whose zone text is longer than the native buffer. */
    public static final class LongZone extends VantrelImpl {
        @Override
        public TimeHelper buildTm(boolean utc, String zone, long millis) {
            TimeHelper h = super.buildTm(utc, zone, millis);
            h.wall = "ABCDEFGHIJKLMNOPQRST";
            return h;
        }
    }
}
