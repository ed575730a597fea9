package jtest.spi;

import com.quen.vantrel.Acl;
import com.quen.vantrel.Attribute;
import com.quen.vantrel.Attributes;
import com.quen.vantrel.DirNameEntry;
import com.quen.vantrel.DirectoryEnumeration;
import com.quen.vantrel.DirectoryException;
import com.quen.vantrel.DirectoryObject;
import com.quen.vantrel.DirectorySPI;
import com.quen.vantrel.Principal;
import com.quen.vantrel.SearchHelper;

/**
 * A provider whose answers are chosen by the object id or operation it is
 * given, and which remembers what it saw, for the tests to read back.
 */
public class TestProvider implements DirectorySPI {
    public volatile int calls;
    public volatile String lastUser;
    public volatile SearchHelper keptHelper;
    public volatile DirectoryEnumeration keptResults;
    public volatile String searchSaw;

    /** An exception that cannot be serialized. */
    static class Unserializable extends RuntimeException {
        private static final long serialVersionUID = 1L;
        final transient Object ok = new Object();
        final Object notSerializable = new Object();
    }

    private static String idOf(DirectoryObject o) {
        return o == null || o.getObjectId() == null ? "none" : String.valueOf(o.getObjectId());
    }

    private void seen(Principal p) {
        calls++;
        lastUser = p == null ? null : p.getLoginUserS();
        if (p != null) p.close();
    }

    @Override
    public DirectoryObject resolve(Principal principal, DirectoryObject parent,
            DirNameEntry component) throws DirectoryException {
        seen(principal);
        switch (idOf(parent)) {
            case "missing":
                return null;
            case "throw":
                throw new DirectoryException(23, "m");
            case "int":
                return new DirectoryObject("Dchild", Integer.valueOf(42));
            case "nodomain":
                return new DirectoryObject(null, "abc");
            default:
                return new DirectoryObject("Dchild", null);
        }
    }

    @Override
    public void search(Principal principal, SearchHelper helper, DirectoryObject object,
            DirNameEntry component, DirectoryEnumeration results) throws DirectoryException {
        seen(principal);
        keptHelper = helper;
        keptResults = results;
        if ("throw".equals(idOf(object))) throw new DirectoryException(28, "search failed");
        searchSaw = "class=" + helper.classMatches("host") + " attrs=" + helper.shouldAddAttribute("os")
                + " component=" + (component == null ? "null" : component.getClassname());
        for (String name : new String[] {"a", "b", "c"}) {
            DirNameEntry e = new DirNameEntry();
            e.setClassname("host");
            e.setAttribute("name", new Attribute(name));
            Attributes a = new Attributes();
            a.setAttribute("os", new Attribute(name.equals("b") ? "win" : "linux"), 0);
            results.append(e, a, new Acl("u`" + name));
        }
    }

    @Override
    public Object execute(Principal principal, DirectoryObject object, String operation,
            Object[] args) throws DirectoryException {
        seen(principal);
        switch (operation) {
            case "int":
                return Integer.valueOf(42);
            case "echo":
                return args.length == 0 ? null : args[0];
            case "count":
                return Integer.valueOf(args.length);
            case "user":
                return lastUser;
            case "object":
                return object == null ? "null" : object.getDomainId() + "/" + idOf(object);
            case "dirEx": {
                DirectoryException e = new DirectoryException(23, "m");
                e.setUserMessageKey("key.m");
                e.setUserObjects(new Attribute[] {new Attribute(7), new Attribute("seven")});
                throw e;
            }
            case "illegal":
                throw new IllegalStateException("bad state");
            case "unserializable":
                throw new Unserializable();
            case "unconvertible":
                return Thread.currentThread();
            case "loader":
                try {
                    Class<?> seen = Thread.currentThread().getContextClassLoader()
                            .loadClass(TestProvider.class.getName());
                    return seen == TestProvider.class ? "own loader" : "another loader";
                } catch (ClassNotFoundException e) {
                    return "not found";
                }
            default:
                throw new DirectoryException(21, "no operation " + operation);
        }
    }

    @Override
    public Attributes getAttributes(Principal principal, DirectoryObject object)
            throws DirectoryException {
        seen(principal);
        if ("throw".equals(idOf(object))) throw new IllegalArgumentException("no attributes");
        Attributes a = new Attributes();
        a.setAttribute("name", new Attribute(idOf(object)), 0);
        return a;
    }

    @Override
    public Acl getAcl(Principal principal, DirectoryObject object) throws DirectoryException {
        seen(principal);
        if ("throw".equals(idOf(object))) throw new DirectoryException(23, "denied");
        return new Acl("u`" + idOf(object));
    }
}
