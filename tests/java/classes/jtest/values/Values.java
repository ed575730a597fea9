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

    /** A record class that also serializes: admitted once registered. */
    public static final class SerialRec implements Serializable {
        public static final int objectID = 4605;
        private static final long serialVersionUID = 1L;
        public int x = 3;

        @Override
        public boolean equals(Object o) {
            return o instanceof SerialRec && ((SerialRec) o).x == x;
        }

        @Override
        public int hashCode() {
            return x;
        }
    }

    /** A map that holds a record. */
    public static Object mapWithRecord() {
        Map<String, Object> m = new HashMap<>();
        m.put("r", new SerialRec());
        return m;
    }

    static Object nestedLists(int n) {
        Object cur = "end";
        for (int i = 0; i < n; i++) {
            java.util.ArrayList<Object> l = new java.util.ArrayList<>();
            l.add(cur);
            cur = l;
        }
        return cur;
    }

    /** Lists nested well within the bound of serialized values, and past it. */
    public static Object shallowLists() {
        return nestedLists(8);
    }

    public static Object deepLists() {
        return nestedLists(100);
    }

    /** Of java.util, but neither a collection nor a map. */
    public static Object utilOther() {
        return new java.util.UUID(1, 2);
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

    /** An AllKinds with every field set; the list holds two records and a null. */
    public static Object allKinds() throws Exception {
        java.lang.reflect.Constructor<AllKinds> c = AllKinds.class.getDeclaredConstructor();
        c.setAccessible(true);
        AllKinds k = c.newInstance();
        k.i = -5;
        k.b = true;
        k.l = 1L << 40;
        k.f = 2.5f;
        k.d = -0.125;
        k.attrs = new com.quen.vantrel.Attributes();
        k.attrs.setAttribute("x", new com.quen.vantrel.Attribute(7), 0);
        k.s = "s\uD83D\uDE00";
        k.bytes = new byte[] {0, -1, 2};
        k.texts = new String[] {"one", null, "three"};
        k.date = new java.util.Date(1234567890123L);
        k.opaque = sampleMap();
        k.list = new java.util.ArrayList<>();
        k.list.add(new Rec(1, "r1"));
        k.list.add(null);
        k.list.add(new Rec(2, "r2"));
        k.nested = new Rec(3, null);
        return k;
    }

    /** The fields of an AllKinds as one text, for comparing. */
    public static String describe(Object o) throws Exception {
        AllKinds k = (AllKinds) o;
        return k.i + "|" + k.b + "|" + k.l + "|" + k.f + "|" + k.d + "|" + k.attrs + "|" + k.s
                + "|" + java.util.Arrays.toString(k.bytes) + "|"
                + java.util.Arrays.toString(k.texts) + "|" + (k.date == null ? null : k.date.getTime())
                + "|" + k.opaque + "|" + k.list + "|" + k.nested;
    }

    /** An AllKinds with every object field null. */
    public static Object emptyKinds() throws Exception {
        java.lang.reflect.Constructor<AllKinds> c = AllKinds.class.getDeclaredConstructor();
        c.setAccessible(true);
        return c.newInstance();
    }

    /** An AllKinds whose list holds a record of an unregistered id between two good ones. */
    public static Object kindsWithBadElement() throws Exception {
        AllKinds k = (AllKinds) emptyKinds();
        k.list = new java.util.ArrayList<>();
        k.list.add(new Rec(1, "a"));
        k.list.add(new Unregistered());
        k.list.add(new Rec(2, "b"));
        return k;
    }

    /** An AllKinds whose opaque field holds a class the values reader refuses. */
    public static Object kindsWithUri() throws Exception {
        AllKinds k = (AllKinds) emptyKinds();
        k.opaque = uri();
        return k;
    }

    /** An AllKinds whose attribute set holds a record. */
    public static Object kindsWithRecordInAttributes() throws Exception {
        AllKinds k = (AllKinds) emptyKinds();
        k.attrs = new com.quen.vantrel.Attributes();
        k.attrs.setAttribute("r", new com.quen.vantrel.Attribute((Object) new Rec(5, "in set")), 0);
        return k;
    }

    /** An AllKinds whose attribute set holds the AllKinds itself. */
    public static Object kindsHoldingItself() throws Exception {
        AllKinds k = (AllKinds) emptyKinds();
        k.attrs = new com.quen.vantrel.Attributes();
        k.attrs.setAttribute("self", new com.quen.vantrel.Attribute((Object) k), 0);
        return k;
    }

    /** The names of getDeclaredFields of a class, joined by commas. */
    public static String declaredFields(Class<?> c) {
        StringBuilder b = new StringBuilder();
        for (java.lang.reflect.Field f : c.getDeclaredFields()) {
            if (b.length() > 0) b.append(',');
            b.append(f.getName());
        }
        return b.toString();
    }

    public static Object promptEntry() {
        PromptEntry p = new PromptEntry();
        p.text1 = "t1";
        p.text2 = null;
        p.int3 = 42;
        p.texts4 = new String[] {"a", "b\u00e9"};
        p.text5 = "t5";
        p.text6 = "t6";
        return p;
    }

    public static String describePrompt(Object o) {
        PromptEntry p = (PromptEntry) o;
        return p.text1 + "|" + p.text2 + "|" + p.int3 + "|" + java.util.Arrays.toString(p.texts4)
                + "|" + p.text5 + "|" + p.text6;
    }
}
