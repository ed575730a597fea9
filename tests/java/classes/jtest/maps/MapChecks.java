package jtest.maps;

import com.quen.vantrel.xpl.impl.XplMapCImpl;
import java.util.Arrays;

// Each check drives the map view and returns what it observed as one line;
// the native test compares the lines.
public final class MapChecks {
    private MapChecks() {}

    interface Call {
        Object run() throws Exception;
    }

    // The call's result, or the simple name of the exception it threw.
    static String attempt(Call c) {
        try {
            Object r = c.run();
            return r instanceof Object[] ? Arrays.toString((Object[]) r) : String.valueOf(r);
        } catch (Exception e) {
            return e.getClass().getSimpleName();
        }
    }

    public static String newestFirst() throws Exception {
        XplMapCImpl m = XplMapCImpl.create();
        try {
            m.setAttribute("a", 1);
            m.setAttribute("b", "x", 4);
            m.setAttribute("a", 2);
            return m.getIntAttribute("a") + " " + m.size() + " "
                    + Arrays.toString(m.getAttributeNames()) + " " + m.getDisplayHint("b")
                    + " " + m.getDisplayHint("zz");
        } finally {
            m.close();
        }
    }

    public static String putAndGet() throws Exception {
        XplMapCImpl m = XplMapCImpl.create();
        try {
            Object r = m.put("k", "v");
            m.put("k", "w");
            return r + " " + m.get("k") + " " + m.size() + " " + m.containsKey("k") + " "
                    + m.containsKey("q") + " " + m.containsKey(Integer.valueOf(1)) + " "
                    + m.get("k").getClass().getSimpleName();
        } finally {
            m.close();
        }
    }

    // Typed getters: exact tags, every mismatch and absence refused.
    public static String typed() throws Exception {
        XplMapCImpl m = XplMapCImpl.create();
        try {
            m.setAttribute("i", 7);
            m.setAttribute("l", 8L);
            m.setAttribute("f", 1.5f);
            m.setAttribute("d", 2.5);
            m.setAttribute("b", true);
            m.setAttribute("s", "t");
            m.setAttribute("n", (String) null);
            m.setAttribute("num", "12");
            return String.join(" ",
                    attempt(() -> m.getIntAttribute("i")),
                    attempt(() -> m.getLongAttribute("l")),
                    attempt(() -> m.getFloatAttribute("f")),
                    attempt(() -> m.getDoubleAttribute("d")),
                    attempt(() -> m.getBooleanAttribute("b")),
                    attempt(() -> m.getStringAttribute("s")),
                    attempt(() -> m.getStringAttribute("n")),
                    attempt(() -> m.getLongAttribute("i")),
                    attempt(() -> m.getDoubleAttribute("f")),
                    attempt(() -> m.getIntAttribute("num")),
                    attempt(() -> m.getAnyArrayAttribute("i")),
                    attempt(() -> m.getIntAttribute("absent")),
                    attempt(() -> m.getIntAttribute(null)),
                    attempt(() -> m.get("absent")),
                    attempt(() -> m.put(null, "v")));
        } finally {
            m.close();
        }
    }

    public static String removeAndClear() throws Exception {
        XplMapCImpl m = XplMapCImpl.create();
        try {
            m.put("k", "v");
            String r = attempt(() -> m.remove("k")) + " " + m.containsKey("k");
            m.clear();
            return r + " " + m.size() + " " + m.containsKey("k");
        } finally {
            m.close();
        }
    }

    // The copy is deep, keeps the order of duplicates, and shares nothing.
    public static String cloneDeep() throws Exception {
        XplMapCImpl m = XplMapCImpl.create();
        XplMapCImpl c = null;
        try {
            m.setAttribute("a", 1);
            m.setAttribute("a", 2, 3);
            c = (XplMapCImpl) m.clone();
            String copied = c.getIntAttribute("a") + "/" + c.getDisplayHint("a") + " ";
            c.setAttribute("a", 9);
            c.setAttribute("z", "only");
            m.setAttribute("m", 5);
            return copied + m.getIntAttribute("a") + " " + m.size() + " " + m.containsKey("z") + " | "
                    + c.getIntAttribute("a") + " " + c.size() + " " + c.containsKey("m") + " "
                    + Arrays.toString(c.getAttributeNames());
        } finally {
            m.close();
            if (c != null) c.close();
        }
    }

    // Every native on a closed handle answers its default.
    public static String closed() throws Exception {
        XplMapCImpl m = new XplMapCImpl(0);
        m.setAttribute("a", 1);
        m.put("a", "b");
        m.clear();
        return String.join(" ",
                attempt(() -> m.size()),
                attempt(() -> m.containsKey("a")),
                attempt(() -> m.get("a")),
                attempt(() -> m.remove("a")),
                attempt(() -> m.getIntAttribute("a")),
                attempt(() -> m.getStringAttribute("a")),
                attempt(() -> m.getDisplayHint("a")),
                attempt(() -> m.getAttributeNames()),
                attempt(() -> m.clone()),
                attempt(() -> m.toString()));
    }

    // Objects go in as references: a map given as a value is the same set,
    // the newest entry's hint stays, and plain values are refused.
    public static String objects() throws Exception {
        XplMapCImpl m = XplMapCImpl.create();
        XplMapCImpl inner = XplMapCImpl.create();
        try {
            m.setAttribute("o", 1, 2);
            m.setAttribute("o", inner, 5);
            inner.setAttribute("seen", 3);
            m.setAttribute("p", inner, 5);
            m.setAttribute("int", 9);
            String back = attempt(() -> m.getObjectAttribute("o"));
            return m.getDisplayHint("o") + " " + m.getDisplayHint("p") + " " + m.size() + " "
                    + back + " "
                    + attempt(() -> m.getObjectAttribute("absent")) + " "
                    + attempt(() -> { m.setAttribute("n", Integer.valueOf(4), 0); return "set"; })
                    + " " + attempt(() -> { m.setAttribute("n", (Object) null, 0); return "set"; })
                    + " " + m.containsKey("n") + " " + attempt(() -> m.getObjectAttribute("int")) + " "
                    + attempt(() -> { m.setAttribute("self", m, 0); return "set"; });
        } finally {
            m.close();
            inner.close();
        }
    }

    // A value that cannot be converted is refused with status 18 and leaves
    // the set as it was.
    public static String putRefused() throws Exception {
        XplMapCImpl m = XplMapCImpl.create();
        XplMapCImpl other = XplMapCImpl.create();
        try {
            other.setAttribute("x", 1);
            return attempt(() -> m.put("k", other)) + " " + m.size();
        } finally {
            m.close();
            other.close();
        }
    }

    // A value get cannot convert gives the status-15 exception, whatever the
    // conversion raised.
    public static String getUnconvertible() throws Exception {
        XplMapCImpl m = XplMapCImpl.create();
        XplMapCImpl inner = XplMapCImpl.create();
        try {
            m.setAttribute("o", inner, 0);
            m.setAttribute("g", new Object() {}, 0);
            return attempt(() -> m.get("o")) + " " + attempt(() -> m.get("g"));
        } finally {
            m.close();
            inner.close();
        }
    }
}
