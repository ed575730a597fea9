package jtest.objects;

import com.quen.vantrel.xpl.AbstractVariableSet;
import java.util.HashMap;
import java.util.Map;

/** A variable set kept in a Java map; "sub" is a nested set, "bad" refuses writes. */
public class MapVarSet extends AbstractVariableSet {
    public final Map<String, Object> vars = new HashMap<>();
    public MapVarSet sub;

    @Override
    public AbstractVariableSet getSubSet(String name) {
        return "sub".equals(name) ? sub : null;
    }

    @Override
    public Object getVariable(String name) {
        return vars.get(name);
    }

    @Override
    public void setVariable(String name, Object value) {
        if ("bad".equals(name)) throw new IllegalArgumentException("refused");
        vars.put(name, value);
    }

    @Override
    public void defineVariable(String name, Object value) {
        setVariable(name, value);
    }

    public String show(String name) {
        Object v = vars.get(name);
        return v == null ? "null" : v.getClass().getSimpleName() + ":" + v;
    }
}
