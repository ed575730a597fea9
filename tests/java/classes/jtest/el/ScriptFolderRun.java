package jtest.el;

import com.quen.vantrel.Any;
import com.quen.vantrel.xpl.CAny;
import com.quen.vantrel.xpl.CVariableSet;
import com.quen.vantrel.xpl.Parser;
import com.quen.vantrel.xpl.Result;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Runs expression-language scripts through the natives as a Java host does:
 * each parsed once and run over a root scope of its own, whose console
 * prints into the parser's capture. Usage: ScriptFolderRun folder [name...]
 * prints "name: line, line" per script (all *.js of the folder by default).
 */
public final class ScriptFolderRun {
    private ScriptFolderRun() {}

    /** The lines the script printed; after a failure, one line "error: ...". */
    public static String[] run(String name, String code) {
        Parser p = new Parser(code, name, null);
        p.open(false);
        try {
            Result parsed = p.parseScript();
            if (!parsed.isOk()) return failure(parsed);
            CVariableSet root = p.buildRootVarSet();
            try {
                Result r = p.executeScript(null, root);
                release(r.getValue());
                if (!r.isOk()) return failure(r);
                return lines(r.getStdout());
            } finally {
                root.close();
            }
        } finally {
            p.close();
        }
    }

    /** Each named script of the folder: its name followed by its lines. */
    public static String[][] runScripts(String folder, String[] names) throws IOException {
        String[][] rows = new String[names.length][];
        for (int i = 0; i < names.length; i++) {
            String code = new String(Files.readAllBytes(Paths.get(folder, names[i])),
                    StandardCharsets.UTF_8);
            String[] out = run(names[i], code);
            rows[i] = new String[out.length + 1];
            rows[i][0] = names[i];
            System.arraycopy(out, 0, rows[i], 1, out.length);
        }
        return rows;
    }

    /** The *.js files of the folder, in name order. */
    public static String[] scriptsOf(String folder) throws IOException {
        List<String> names = new ArrayList<>();
        try (DirectoryStream<Path> d = Files.newDirectoryStream(Paths.get(folder), "*.js")) {
            for (Path f : d) names.add(f.getFileName().toString());
        }
        String[] a = names.toArray(new String[0]);
        Arrays.sort(a);
        return a;
    }

    public static void main(String[] args) throws IOException {
        String[] names = args.length > 1 ? Arrays.copyOfRange(args, 1, args.length)
                : scriptsOf(args[0]);
        for (String[] row : runScripts(args[0], names)) {
            System.out.println(row[0] + ": "
                    + String.join(", ", Arrays.copyOfRange(row, 1, row.length)));
        }
    }

    static String[] failure(Result r) {
        String message = r.getError() != null ? r.getError().getMessage() : "no error given";
        return new String[] {"error: " + message};
    }

    static void release(Any value) {
        if (value instanceof CAny) ((CAny) value).close();
    }

    static String[] lines(String text) {
        if (text == null || text.isEmpty()) return new String[0];
        if (text.endsWith("\n")) text = text.substring(0, text.length() - 1);
        return text.split("\n", -1);
    }
}
