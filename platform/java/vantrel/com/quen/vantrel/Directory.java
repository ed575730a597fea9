package com.quen.vantrel;

import com.quen.vantrel.alert.AlertListener;

/** A directory session. Failures throw the exception of their status. */
public interface Directory {
    DirectoryEnumeration search(DirName name, boolean flag, String[] attributes)
            throws DirectoryException;

    Attributes getAttributes(DirName name) throws DirectoryException;

    FutureResult execute(DirName name, FutureResultListener listener, String operation,
            Object[] args) throws DirectoryException;

    String federate(DirectorySPI provider, String name, boolean flag);

    Acl getAcl(DirName name) throws DirectoryException;

    Principal getLoginPrincipal();

    void addListener(DirName name, DirectoryListener listener) throws DirectoryException;

    void removeListener(DirectoryListener listener);

    DirectoryChangeHelper getChangeHelper(String providerName);

    void substituteUser(Principal principal) throws DirectoryException;

    void revertUser() throws DirectoryException;

    ClassEnumeration list(DirName name) throws DirectoryException;

    void addAlertListener(DirName name, AlertListener listener) throws DirectoryException;

    void relogin() throws DirectoryException;

    void logout();
}
