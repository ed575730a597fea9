package jtest.values;

/** Neither a record nor Serializable. */
public class Plain {
    public int x = 1;
}
