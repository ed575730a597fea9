package jtest.objects;

import com.quen.vantrel.xpl.AbstractVariableSet;
import com.quen.vantrel.xpl.CVariableSet;
import com.quen.vantrel.xpl.Parser;
import com.quen.vantrel.xpl.Result;

/** Scripts run the way a Java host runs them: parse once, then run in a scope. */
public final class Scripts {
    private Scripts() {}

    public static void register() {
        Parser p = new Parser(null, null, null);
        p.registerPrototype(Probe.class);
        p.registerPrototype(Probe.Tools.class);
    }

    /** A child of a new root scope holding p, a Probe. */
    public static CVariableSet scope() {
        CVariableSet root = new Parser(null, null, null).buildRootVarSet();
        CVariableSet s = new CVariableSet();
        s.open(root);
        root.close();
        s.setVariable("p", new Probe());
        return s;
    }

    /** "ok", or the error message of a run in a scope of its own. */
    public static String message(String code) {
        Parser p = new Parser(code, "t", null);
        p.open(false);
        try {
            Result r = p.parseScript();
            if (r.isOk()) r = p.executeScript(null, scope());
            return r.isOk() ? "ok" : r.getError().getMessage();
        } finally {
            p.close();
        }
    }

    /** "ok <printed>", or "error <code>" for a failed run. */
    public static String run(String code, AbstractVariableSet scope) {
        Parser p = new Parser(code, "t", null);
        p.open(false);
        try {
            Result r = p.parseScript();
            if (!r.isOk()) return "syntax " + r.getError().getMessage();
            r = p.executeScript(null, scope);
            if (!r.isOk()) return "error " + r.getError().getCode();
            return "ok " + r.getStdout();
        } finally {
            p.close();
        }
    }
}
