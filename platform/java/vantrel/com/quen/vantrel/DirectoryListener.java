package com.quen.vantrel;

/** Changes under a directory name, told on the Java helper thread. */
public interface DirectoryListener {
    void onObjectAdded(DirNameEntry entry, Attributes attributes, Acl acl);

    void onObjectDeleted(DirNameEntry entry, Attributes attributes);

    void onObjectModified(DirNameEntry entry, Attributes attributes, Acl acl);

    void onLostConnection();

    void onConnected();
}
