package com.quen.vantrel;

/** Reports the changes of a Java provider to the directory's listeners. */
public class DirectoryChangeHelper {
    private long nativePtr;

    public DirectoryChangeHelper(long nativePtr) {
        this.nativePtr = nativePtr;
    }

    public native void notifyDirectoryAdd(DirNameEntry entry, Attributes attributes, Acl acl);

    public native void notifyDirectoryDelete(DirNameEntry entry, Attributes attributes);

    public native void notifyDirectoryModify(DirNameEntry entry, Attributes attributes, Acl acl);

    public native void close(long nativePtr);

    public native void notifyDirectoryAddMulti(DirNameEntry[] entries, Attributes[] attributes,
            Acl[] acls);

    public native void notifyDirectoryModifyMulti(DirNameEntry[] entries,
            Attributes[] attributes, Acl[] acls);

    public native void notifyDirectoryDeleteMulti(DirNameEntry[] entries,
            Attributes[] attributes);

    public synchronized void close() {
        long p = nativePtr;
        nativePtr = 0;
        close(p);
    }
}
