import com.quen.vantrel.Any;
import com.quen.vantrel.xpl.CAny;
import com.quen.vantrel.xpl.CVariableSet;
import com.quen.vantrel.xpl.Parser;
import com.quen.vantrel.xpl.Result;

// A script run from Java as a host runs one: parsed once, then run many times
// over one root scope, each run's printed text taken from its Result.
public final class XplBench {
    private final Parser parser;
    private final CVariableSet root;

    /** Throws when the script does not parse. */
    public XplBench(String name, String code) {
        parser = new Parser(code, name, null);
        parser.open(false);
        Result parsed = parser.parseScript();
        if (!parsed.isOk()) {
            parser.close();
            throw new IllegalArgumentException(name + ": " + parsed.getError());
        }
        root = parser.buildRootVarSet();
    }

    /** n runs; how many printed exactly `expected`. */
    public int run(int n, String expected) {
        int good = 0;
        for (int i = 0; i < n; i++) {
            Result r = parser.executeScript(null, root);
            Any value = r.getValue();
            if (value instanceof CAny) ((CAny) value).close();
            if (r.isOk() && expected.equals(r.getStdout())) good++;
        }
        return good;
    }

    public void close() {
        root.close();
        parser.close();
    }
}
