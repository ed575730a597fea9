package com.quen.vantrel;

import com.quen.vantrel.alert.AlertListener;

/** A directory session over its native session (0 when none, and after logout). */
public class DirectoryImpl implements Directory {
    private long _nativePtr;

    public DirectoryImpl() {}

    @Override
    public native DirectoryEnumeration search(DirName name, boolean flag, String[] attributes)
            throws DirectoryException;

    @Override
    public native Attributes getAttributes(DirName name) throws DirectoryException;

    @Override
    public native FutureResult execute(DirName name, FutureResultListener listener,
            String operation, Object[] args) throws DirectoryException;

    @Override
    public native String federate(DirectorySPI provider, String name, boolean flag);

    @Override
    public native Acl getAcl(DirName name) throws DirectoryException;

    @Override
    public native Principal getLoginPrincipal();

    @Override
    public native void addListener(DirName name, DirectoryListener listener)
            throws DirectoryException;

    @Override
    public native void removeListener(DirectoryListener listener);

    @Override
    public native DirectoryChangeHelper getChangeHelper(String providerName);

    @Override
    public native void substituteUser(Principal principal) throws DirectoryException;

    @Override
    public native void revertUser() throws DirectoryException;

    @Override
    public native ClassEnumeration list(DirName name) throws DirectoryException;

    @Override
    public native void addAlertListener(DirName name, AlertListener listener)
            throws DirectoryException;

    @Override
    public native void relogin() throws DirectoryException;

    @Override
    public native void logout();
}
