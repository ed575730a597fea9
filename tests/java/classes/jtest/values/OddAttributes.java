package jtest.values;

import com.quen.vantrel.Any;
import com.quen.vantrel.Attribute;
import com.quen.vantrel.Attributes;

/** An Attributes whose getAttribute answers other than its map holds. */
public class OddAttributes extends Attributes {
    public OddAttributes() {
        setAttribute("x", new Attribute(1), 0);
        setAttribute("y", new Attribute(2), 0);
    }

    @Override
    public Any getAttribute(String name) {
        return new Attribute(name + "!");
    }

    /** A plain set with a name set twice: it keeps its place, the value is the newer. */
    public static Attributes replaced() {
        Attributes a = new Attributes();
        a.setAttribute("z", new Attribute(26), 0);
        a.setAttribute("a", new Attribute(1), 0);
        a.setAttribute("m", new Attribute("em"), 0);
        a.setAttribute("a", new Attribute(1L << 40), 0);
        return a;
    }
}
