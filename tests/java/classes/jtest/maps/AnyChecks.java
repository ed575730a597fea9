package jtest.maps;

import com.quen.vantrel.Any;
import com.quen.vantrel.AnyMap;
import com.quen.vantrel.Attribute;
import com.quen.vantrel.xpl.CAny;
import com.quen.vantrel.xpl.CAnyArray;
import com.quen.vantrel.xpl.CAnyMap;
import java.util.Arrays;

// Handles on native script values: what they copy, what they share, and
// how they refuse. Each check returns one line of what it observed.
public final class AnyChecks {
    private AnyChecks() {}

    static CAny c(Any a) {
        return (CAny) a;
    }

    static String attempt(MapChecks.Call c) {
        return MapChecks.attempt(c);
    }

    public static String scalars() {
        CAny s = CAny.createString("x");
        String r = String.join(" ", s.getType() + "/" + s.getMtsType(),
                attempt(() -> s.getInt32()), attempt(() -> s.getString()),
                s.getTypeName(), attempt(() -> { s.setMtsType(65535); return "set"; }),
                attempt(() -> s.getMap()));
        s.clear();
        r += " " + s.isNull() + " " + s.getTypeName();
        s.close();
        r += " " + s.isNull() + " " + s.getType() + " " + s.getTypeName() + " " + s.getClassName()
                + " " + attempt(() -> s.getInt32());
        return r;
    }

    // A map seen through a reference value is the same set; a copy is not.
    public static String mapShareAndCopy() {
        CAnyMap m = new CAnyMap();
        m.setAttribute("a", 1, 7);
        m.setAttribute("a", 2, 0);
        CAny ref = CAny.create(m);
        AnyMap seen = ref.getMap();
        ((CAnyMap) seen).setAttribute("b", "via ref", 0);
        CAnyMap copy = (CAnyMap) m.clone();
        copy.setAttribute("c", true);
        Any entry = m.getAttribute("a");
        String r = m.size() + " " + copy.size() + " " + entry.getInt32() + " "
                + copy.getAttribute("a").getInt32() + " " + m.equals(copy) + " " + m.equals(null)
                + " " + attempt(() -> ref.getArray());
        // The entry handle shares the set's value.
        ((CAny) entry).clear();
        r += " " + c(m.getAttribute("a")).isNull() + " " + c(copy.getAttribute("a")).isNull();
        m.setAttribute("h", 1, 7);
        m.setAttribute("h", (String) null, 3);
        r += " " + m.getDisplayHint("h") + " " + c(m.getAttribute("h")).isNull() + " "
                + attempt(() -> { m.setAttribute("x", new Object(), 0); return "set"; })
                + " " + attempt(() -> { m.setAttribute("self", m); return "set"; })
                + " " + attempt(() -> m.getAttribute(null));
        m.clear();
        r += " " + m.size() + " " + copy.size();
        ((CAnyMap) seen).close();
        ref.close();
        m.close();
        copy.close();
        return r;
    }

    public static String names() {
        CAnyMap m = new CAnyMap();
        m.setAttribute("a", 1, 0);
        m.setAttribute("", 2, 0);
        m.setAttribute("b", 3, 0);
        String r = Arrays.toString(m.getAttributeNames());
        m.close();
        return r;
    }

    // An array copies CAny values in and out; a nested array is shared.
    public static String arrayCopyAndShare() {
        CAnyArray a = new CAnyArray();
        CAny v = CAny.createString("one");
        a.add(v);
        a.add((Any) null);
        v.clear();
        Any got = a.get(0);
        ((CAny) got).clear();
        CAnyArray inner = new CAnyArray();
        a.add(inner);
        inner.add(CAny.createString("deep"));
        CAnyArray copy = (CAnyArray) a.clone();
        CAny two = CAny.createString("two");
        Any old = a.set(0, two);
        String r = a.size() + " " + a.get(0).getString() + " " + c(a.get(1)).isNull() + " "
                + old.getString() + " " + copy.get(0).getString() + " " + a.equals(copy) + " "
                + a.equals(null) + " " + attempt(() -> a.get(3)) + " "
                + attempt(() -> a.set(-1, null)) + " "
                + attempt(() -> { a.add(a); return "added"; }) + " " + c(a.get(2)).getArray().size();
        inner.add(CAny.createString("more"));
        r += " " + c(a.get(2)).getArray().size();
        a.clear();
        r += " " + a.size();
        inner.close();
        a.close();
        copy.close();
        return r;
    }

    // What containers keep of what Java gives them: another map or array is
    // referred to, not copied, and a map given again replaces the newest
    // entry; an Attribute keeps its subtype only in an array.
    public static String containers() {
        CAnyMap m = new CAnyMap();
        CAnyMap inner = new CAnyMap();
        CAnyArray arr = new CAnyArray();
        m.setAttribute("o", 1, 4);
        m.setAttribute("o", inner);
        m.setAttribute("arr", arr);
        inner.setAttribute("seen", true);
        arr.add(CAny.createString("x"));
        Attribute date = new Attribute(5);
        date.setMtsType(13);
        m.setAttribute("d", date, 0);
        arr.add(date);
        CAny o = c(m.getAttribute("o"));
        CAny held = c(m.getAttribute("arr"));
        CAny d = c(m.getAttribute("d"));
        CAny e = c(arr.get(1));
        CAnyMap seen = (CAnyMap) o.getMap();
        CAnyArray heldArr = (CAnyArray) held.getArray();
        String r = m.size() + " " + m.getDisplayHint("o") + " " + seen.size() + " "
                + heldArr.size() + " " + d.getInt32() + "/" + d.getMtsType() + " "
                + e.getInt32() + "/" + e.getMtsType();
        for (CAny h : new CAny[] {o, held, d, e}) h.close();
        seen.close();
        heldArr.close();
        m.close();
        inner.close();
        arr.close();
        return r;
    }

    // An Any of neither kind the containers know.
    static final class Foreign implements Any {
        public int getType() { return 3; }
        public int getMtsType() { return 0; }
        public void setMtsType(int subtype) {}
        public boolean getBoolean() { return false; }
        public int getInt32() { return 1; }
        public long getInt64() { return 1; }
        public float getFloat() { return 1; }
        public double getDouble() { return 1; }
        public String getString() { return "1"; }
        public Object getObject() { return null; }
    }

    // A value of an unknown kind is logged and stored as nothing.
    public static String illegal() {
        CAnyArray a = new CAnyArray();
        CAnyMap m = new CAnyMap();
        Foreign f = new Foreign();
        a.add(CAny.createString("s"));
        boolean added = a.add(f);
        Any old = a.set(0, f);
        m.setAttribute("f", f, 2);
        String r = added + " " + a.size() + " " + a.get(0) + " " + a.get(1) + " "
                + old.getString() + " " + m.size() + " " + m.getAttribute("f") + " "
                + m.getDisplayHint("f");
        c(old).close();
        a.close();
        m.close();
        return r;
    }

    // Every typed getter on a value of every plain type: its value when the
    // tag matches exactly, T (TypeException) otherwise.
    public static String typedGetters() {
        CAnyArray a = new CAnyArray();
        Attribute[] values = {new Attribute(true), new Attribute(3), new Attribute(4L),
            new Attribute(1.5f), new Attribute(2.5), new Attribute("7")};
        for (Attribute v : values) a.add(v);
        StringBuilder r = new StringBuilder();
        for (int i = 0; i < values.length; i++) {
            CAny v = c(a.get(i));
            MapChecks.Call[] getters = {v::getBoolean, v::getInt32, v::getInt64, v::getFloat,
                v::getDouble, v::getString};
            if (i > 0) r.append(" | ");
            r.append(v.getType()).append(':');
            for (MapChecks.Call g : getters) {
                String got = attempt(g);
                r.append(' ').append(got.equals("TypeException") ? "T" : got);
            }
            v.close();
        }
        a.close();
        return r.toString();
    }

    // A held set (a Java Attributes given as a value) is copied into an
    // array, not lost.
    public static String heldCopied() {
        CAnyMap m = new CAnyMap();
        CAnyArray a = new CAnyArray();
        m.setAttribute("h", new Attribute(new com.quen.vantrel.Attributes()), 0);
        CAny h = c(m.getAttribute("h"));
        a.add(h);
        Any got = a.get(0);
        String r = h.getType() + " " + (got == null ? "empty" : String.valueOf(got.getType()));
        if (got != null) c(got).close();
        h.close();
        a.close();
        m.close();
        return r;
    }
}
