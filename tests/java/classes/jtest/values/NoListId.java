package jtest.values;

import java.util.ArrayList;

/** A list field without its element id. */
public class NoListId {
    public static final int objectID = 4602;
    public ArrayList<Object> list = new ArrayList<>();
}
