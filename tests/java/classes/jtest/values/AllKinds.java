package jtest.values;

import com.quen.vantrel.Attributes;
import java.util.ArrayList;
import java.util.Date;

/** One field of every kind the marshalling knows. */
public class AllKinds {
    public static final int objectID = 4601;
    public static final int container_field_12_objectID = Rec.objectID;

    int i;
    boolean b;
    long l;
    float f;
    double d;
    Attributes attrs;
    String s;
    byte[] bytes;
    String[] texts;
    Date date;
    Object opaque;
    ArrayList<Object> list;
    Rec nested;

    private AllKinds() {}
}
