package jtest.el;

import com.quen.vantrel.xpl.Parser;
import com.quen.vantrel.xpl.Result;
import com.quen.vantrel.xpl.Strings;

/** A script class whose members start another run from Java, as a script's Java call may. */
public class Rerun {
    public static int objectID = 20903;

    public String expand() {
        return report(new Strings().expand(null, "inner", "<?1?>", null, false, false, 0));
    }

    public String run() {
        Parser p = new Parser("1+2", "inner", null);
        p.open(false);
        try {
            p.parse();
            return report(p.executeExpression(null, null));
        } finally {
            p.close();
        }
    }

    private static String report(Result r) {
        return r.isOk() + ":" + (r.getError() == null ? "" : r.getError().getMessage());
    }
}
