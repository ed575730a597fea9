import com.quen.vantrel.Acl;
import com.quen.vantrel.Attributes;
import com.quen.vantrel.DirNameEntry;
import com.quen.vantrel.DirectoryEnumeration;
import com.quen.vantrel.DirectoryException;
import com.quen.vantrel.DirectoryObject;
import com.quen.vantrel.DirectorySPI;
import com.quen.vantrel.Principal;
import com.quen.vantrel.SearchHelper;

/**
 * The Java side of the provider benchmark: a provider whose "add" sums its
 * two Integer arguments, the same call made in plain Java, and an empty
 * method for the crossing alone.
 */
public final class ProviderBench implements DirectorySPI {
    @Override
    public DirectoryObject resolve(Principal principal, DirectoryObject parent,
            DirNameEntry component) {
        return null;
    }

    @Override
    public void search(Principal principal, SearchHelper helper, DirectoryObject object,
            DirNameEntry component, DirectoryEnumeration results) {}

    @Override
    public Object execute(Principal principal, DirectoryObject object, String operation,
            Object[] args) throws DirectoryException {
        // The provider owns the principal copy it is handed.
        if (principal != null) principal.close();
        if (!"add".equals(operation)) throw new DirectoryException(21, operation);
        return Integer.valueOf((Integer) args[0] + (Integer) args[1]);
    }

    @Override
    public Attributes getAttributes(Principal principal, DirectoryObject object) {
        return null;
    }

    @Override
    public Acl getAcl(Principal principal, DirectoryObject object) {
        return null;
    }

    /** The provider's work called in plain Java: boxed arguments in, the sum out. */
    public static int plainExecute(ProviderBench p, DirectoryObject object, int a, int b)
            throws DirectoryException {
        Object r = p.execute(null, object, "add", new Object[] {a, b});
        return (Integer) r;
    }

    /** Nothing: one crossing from native code and back. */
    public static int empty(int a, int b) {
        return a + b;
    }
}
