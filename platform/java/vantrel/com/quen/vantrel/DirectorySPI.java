package com.quen.vantrel;

/**
 * A directory provider written in Java. The directory calls it on its own
 * threads, several at once; a DirectoryException's code becomes the status.
 */
public interface DirectorySPI {
    /** The child object named by the component, or null when there is none. */
    DirectoryObject resolve(Principal principal, DirectoryObject parent, DirNameEntry component)
            throws DirectoryException;

    /** Appends the matching children to the enumeration. */
    void search(Principal principal, SearchHelper helper, DirectoryObject object,
            DirNameEntry component, DirectoryEnumeration results) throws DirectoryException;

    Object execute(Principal principal, DirectoryObject object, String operation, Object[] args)
            throws DirectoryException;

    Attributes getAttributes(Principal principal, DirectoryObject object)
            throws DirectoryException;

    Acl getAcl(Principal principal, DirectoryObject object) throws DirectoryException;
}
