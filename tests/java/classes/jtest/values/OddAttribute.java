package jtest.values;

import com.quen.vantrel.Attribute;

/** An Attribute whose accessors answer other than its fields hold. */
public class OddAttribute extends Attribute {
    public OddAttribute() {
        super(1);
    }

    @Override
    public int getInt32() {
        return 42;
    }

    @Override
    public int getMtsType() {
        return 9;
    }
}
