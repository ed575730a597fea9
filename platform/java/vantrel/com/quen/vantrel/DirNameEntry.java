package com.quen.vantrel;

import java.util.ArrayList;
import java.util.List;

/**
 * One entry of a directory name: a class and attribute assignments, written
 * class:name="value",name=<expression>. A class or value between angle
 * brackets is an expression. Attributes keep the order they were set in;
 * setting a name again replaces it in place.
 */
public class DirNameEntry {
    private static final class Attr {
        final String name;
        Attribute value;
        String expression; // non-null for an expression attribute

        Attr(String name) {
            this.name = name;
        }
    }

    private String classname;
    private boolean classExpression;
    private final List<Attr> attrs = new ArrayList<>();

    public DirNameEntry() {}

    /** Parses one entry; a text that does not parse throws. */
    public static native DirNameEntry createFromString(String text) throws DirectoryException;

    public void setClassname(String classname) {
        this.classname = classname;
        classExpression = false;
    }

    public void setClassnameExpression(String expression) {
        classname = expression;
        classExpression = true;
    }

    public String getClassname() {
        return classname;
    }

    public boolean isClassExpression() {
        return classExpression;
    }

    private Attr find(String name) {
        for (Attr a : attrs) {
            if (a.name.equals(name)) return a;
        }
        return null;
    }

    private Attr findOrAdd(String name) {
        if (name == null) throw new IllegalArgumentException("attribute name is null");
        Attr a = find(name);
        if (a == null) {
            a = new Attr(name);
            attrs.add(a);
        }
        return a;
    }

    public void setAttribute(String name, Attribute value) {
        Attr a = findOrAdd(name);
        a.value = value;
        a.expression = null;
    }

    public void setAttributeExpression(String name, String expression) {
        Attr a = findOrAdd(name);
        a.value = null;
        a.expression = expression == null ? "" : expression;
    }

    public String[] getAttributeNames() {
        String[] names = new String[attrs.size()];
        for (int i = 0; i < names.length; i++) names[i] = attrs.get(i).name;
        return names;
    }

    /** The value under the name; null when absent or an expression. */
    public Attribute getAttribute(String name) {
        Attr a = find(name);
        return a == null ? null : a.value;
    }

    public boolean isAttributeExpression(String name) {
        Attr a = find(name);
        return a != null && a.expression != null;
    }

    /** The expression text, or the value's text; null when absent. */
    public String getStringAttribute(String name) {
        Attr a = find(name);
        if (a == null) return null;
        if (a.expression != null) return a.expression;
        if (a.value == null || a.value.getType() == Attribute.T_NULL) return null;
        return a.value.getType() == Attribute.T_STRING ? a.value.getString()
                                                       : String.valueOf(a.value.getObject());
    }

    @Override
    public String toString() {
        StringBuilder b = new StringBuilder();
        String cls = classname == null ? "" : classname;
        b.append(classExpression ? "<" + cls + ">" : cls).append(':');
        for (int i = 0; i < attrs.size(); i++) {
            Attr a = attrs.get(i);
            if (i > 0) b.append(',');
            b.append(a.name).append('=');
            if (a.expression != null) {
                b.append('<').append(a.expression).append('>');
            } else {
                String text = getStringAttribute(a.name);
                b.append('"').append(text == null ? "null" : text).append('"');
            }
        }
        return b.toString();
    }
}
