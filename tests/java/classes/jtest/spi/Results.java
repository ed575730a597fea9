package jtest.spi;

import com.quen.vantrel.Acl;
import com.quen.vantrel.Attribute;
import com.quen.vantrel.Attributes;
import com.quen.vantrel.ClassEnumeration;
import com.quen.vantrel.DirNameEntry;
import com.quen.vantrel.DirectoryChangeHelper;
import com.quen.vantrel.DirectoryEnumeration;
import com.quen.vantrel.Execute;
import com.quen.vantrel.SearchHelper;

/** Drives the enumeration, search-helper and change-helper natives. */
public final class Results {
    private Results() {}

    /** class:name="name" */
    public static DirNameEntry entry(String cls, String name) {
        DirNameEntry e = new DirNameEntry();
        e.setClassname(cls);
        if (name != null) e.setAttribute("name", new Attribute(name));
        return e;
    }

    /** {os: os}, or no attributes for null. */
    public static Attributes attrs(String os) {
        Attributes a = new Attributes();
        if (os != null) a.setAttribute("os", new Attribute(os), 0);
        return a;
    }

    /** Every result as "entry|attributes|acl", one per line, then closed. */
    public static String walk(DirectoryEnumeration e) {
        StringBuilder b = new StringBuilder();
        while (e.next()) {
            b.append(e.getName()).append('|').append(e.getAttributes()).append('|')
                    .append(e.getAcl() == null ? "null" : e.getAcl().getEncodedAcl()).append('\n');
        }
        e.close();
        return b.toString();
    }

    public static String walk(ClassEnumeration e) {
        StringBuilder b = new StringBuilder();
        while (e.next()) b.append(e.get()).append('\n');
        e.close();
        return b.toString();
    }

    /** What a closed or detached enumeration answers. */
    public static String empty(DirectoryEnumeration e) {
        e.append(entry("host", "x"), attrs("linux"), new Acl("u`x"));
        return e.next() + "|" + e.getName() + "|" + e.getAttributes() + "|" + e.getAcl();
    }

    public static String empty(ClassEnumeration e) {
        return e.next() + "|" + e.get();
    }

    /** The answers of a search helper: class "host", attribute os=linux, a null name. */
    public static String ask(SearchHelper h) {
        return h.classMatches("host") + " " + h.classMatches(null) + " "
                + h.attributeMatches("os", new Attribute("linux")) + " "
                + h.attributeMatches("os", new Attribute("win")) + " "
                + h.attributeMatches(null, new Attribute("linux")) + " "
                + h.attributeMatches("os", null) + " " + h.shouldAddAttribute("os") + " "
                + h.shouldAddAttribute("cpu") + " " + h.shouldAddAttribute(null);
    }

    public static void execProcess() {
        Execute.ExecProcess p = new Execute.ExecProcess();
        p.start();
        p.waitProcess();
    }

    public static DirNameEntry[] entries(String... names) {
        DirNameEntry[] out = new DirNameEntry[names.length];
        for (int i = 0; i < names.length; i++)
            out[i] = names[i] == null ? null : entry("host", names[i]);
        return out;
    }

    public static Attributes[] attrsOf(String... os) {
        Attributes[] out = new Attributes[os.length];
        for (int i = 0; i < os.length; i++) out[i] = os[i] == null ? null : attrs(os[i]);
        return out;
    }

    public static Acl[] acls(String... texts) {
        Acl[] out = new Acl[texts.length];
        for (int i = 0; i < texts.length; i++) out[i] = texts[i] == null ? null : new Acl(texts[i]);
        return out;
    }

    /** The reports of a Java provider, in one sequence. */
    public static void report(DirectoryChangeHelper h, String what) {
        switch (what) {
            case "single":
                h.notifyDirectoryAdd(entry("host", "a"), attrs("linux"), new Acl("u`a"));
                h.notifyDirectoryModify(entry("host", "a"), null, null);
                h.notifyDirectoryDelete(entry("host", "a"), attrs("linux"));
                h.notifyDirectoryAdd(null, null, null);
                break;
            case "addNoAcls":
                h.notifyDirectoryAddMulti(entries("a", "b"), attrsOf("l", "w"), null);
                break;
            case "addShortAcls":
                h.notifyDirectoryAddMulti(entries("a", "b", "c"), attrsOf("l", "w", "x"),
                        acls("u`1", "u`2"));
                break;
            case "addShortAttributes":
                h.notifyDirectoryAddMulti(entries("a", "b"), attrsOf("l"), acls("u`1", "u`2"));
                break;
            case "modify":
                h.notifyDirectoryModifyMulti(entries("a", "b"), attrsOf("l", "w"),
                        acls("u`1", null));
                break;
            case "modifyShort":
                h.notifyDirectoryModifyMulti(entries("a"), attrsOf("l", "w"), acls("u`1", "u`2"));
                break;
            case "modifyNull":
                h.notifyDirectoryModifyMulti(entries("a"), attrsOf("l"), null);
                break;
            case "delete":
                h.notifyDirectoryDeleteMulti(entries("a", "b"), attrsOf("l", "w"));
                break;
            case "deleteNullEntry":
                h.notifyDirectoryDeleteMulti(entries("a", "b", null, "d"),
                        attrsOf("l", "w", "x", "y"));
                break;
            case "deleteNullAttributes":
                h.notifyDirectoryDeleteMulti(entries("a", "b"), attrsOf("l", null));
                break;
            case "deleteShort":
                h.notifyDirectoryDeleteMulti(entries("a", "b", "c"), attrsOf("l"));
                break;
            case "empty":
                h.notifyDirectoryAddMulti(entries(), attrsOf(), null);
                h.notifyDirectoryDeleteMulti(entries(), attrsOf());
                h.notifyDirectoryModifyMulti(entries(), attrsOf(), acls());
                break;
            case "nullArrays":
                h.notifyDirectoryDeleteMulti(null, attrsOf("l"));
                break;
            default:
                throw new IllegalArgumentException(what);
        }
    }
}
