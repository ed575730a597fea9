package jtest.values;

import com.quen.vantrel.Attribute;
import com.quen.vantrel.Attributes;

/** An Attribute whose type cannot be read: every read of it throws. */
public class ThrowingAttribute extends Attribute {
    public ThrowingAttribute() {
        super(1);
    }

    @Override
    public int getType() {
        throw new IllegalStateException("no type");
    }

    /** A plain set of `n` such values: read from its value array. */
    public static Attributes plainSet(int n) {
        Attributes a = new Attributes();
        for (int i = 0; i < n; i++) a.setAttribute("t" + i, new ThrowingAttribute(), 0);
        return a;
    }

    /** The same in a subclass: read value by value through getAttribute. */
    public static Attributes subclassSet(int n) {
        Attributes a = new Attributes() {};
        for (int i = 0; i < n; i++) a.setAttribute("t" + i, new ThrowingAttribute(), 0);
        return a;
    }
}
