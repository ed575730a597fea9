package demo;

import com.quen.vantrel.Acl;
import com.quen.vantrel.Attribute;
import com.quen.vantrel.Attributes;
import com.quen.vantrel.DirNameEntry;
import com.quen.vantrel.DirectoryEnumeration;
import com.quen.vantrel.DirectoryException;
import com.quen.vantrel.DirectoryImpl;
import com.quen.vantrel.DirectoryObject;
import com.quen.vantrel.DirectorySPI;
import com.quen.vantrel.Principal;
import com.quen.vantrel.SearchHelper;
import java.util.Properties;

/**
 * The domain server's Java module: it federates a provider under the name
 * "demo", which the server directory service's host provider hands every
 * call to. execute("sum", [a, b]) gives a + b.
 */
public final class SumModule implements DirectorySPI {
    public static void start(String installRoot, Properties properties) {
        String guid = new DirectoryImpl().federate(new SumModule(), "demo", false);
        System.out.println("sum module: provider federated" + (guid == null ? "" : " (" + guid + ")"));
    }

    @Override
    public DirectoryObject resolve(Principal principal, DirectoryObject parent,
            DirNameEntry component) {
        return new DirectoryObject("demo", null);
    }

    @Override
    public void search(Principal principal, SearchHelper helper, DirectoryObject object,
            DirNameEntry component, DirectoryEnumeration results) {
        for (String name : new String[] {"web-01", "web-02"}) {
            DirNameEntry e = new DirNameEntry();
            e.setClassname("host");
            e.setAttribute("name", new Attribute(name));
            Attributes a = new Attributes();
            a.setAttribute("os", new Attribute("linux"), 0);
            results.append(e, a, new Acl("u`" + name));
        }
    }

    @Override
    public Object execute(Principal principal, DirectoryObject object, String operation,
            Object[] args) throws DirectoryException {
        if (!"sum".equals(operation)) throw new DirectoryException(21, "no operation " + operation);
        if (args.length != 2 || !(args[0] instanceof Number) || !(args[1] instanceof Number))
            throw new DirectoryException(14, "sum takes two numbers");
        return ((Number) args[0]).intValue() + ((Number) args[1]).intValue();
    }

    @Override
    public Attributes getAttributes(Principal principal, DirectoryObject object) {
        Attributes a = new Attributes();
        a.setAttribute("role", new Attribute("domain server"), 0);
        a.setAttribute("operations", new Attribute("sum"), 0);
        return a;
    }

    @Override
    public Acl getAcl(Principal principal, DirectoryObject object) {
        return new Acl("u`demo");
    }
}
