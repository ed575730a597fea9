package jtest.leaks;

import com.quen.vantrel.Principal;
import com.quen.vantrel.xpl.CVariableSet;
import com.quen.vantrel.xpl.Parser;
import com.quen.vantrel.xpl.Result;

/** Runs a script under a principal with a Java object in its scope. */
public class ScriptLoops {
    /** Something a script calls; keeps nothing. */
    public static class Counter {
        public static int objectID = 20171;
        private int n;

        public int next() {
            return ++n;
        }
    }

    public static void register() {
        new Parser(null, null, null).registerPrototype(Counter.class);
    }

    /** "ok <printed>" or "error <code>" of one run of `code` under `principal`. */
    public static String runUnder(Principal principal, String code) {
        return runUnder(principal, code, new Counter());
    }

    /** The same with `c` the given object. */
    public static String runUnder(Principal principal, String code, Object c) {
        CVariableSet root = new Parser(null, null, null).buildRootVarSet();
        CVariableSet scope = new CVariableSet();
        scope.open(root);
        root.close();
        scope.setVariable("c", c);
        Parser p = new Parser(code, "loop", null);
        p.open(false);
        try {
            Result r = p.parseScript();
            if (!r.isOk()) return "syntax " + r.getError().getMessage();
            r = p.executeScript(principal, scope);
            if (!r.isOk()) return "error " + r.getError().getCode();
            return "ok " + r.getStdout();
        } finally {
            p.close();
            scope.close();
        }
    }
}
