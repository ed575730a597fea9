package com.quen.vantrel;

import java.io.IOException;
import java.io.InputStream;

/**
 * Reads a file of a remote asset through a directory session. A read blocks
 * until bytes, the end or an error arrive; directory failures reach the
 * caller as IOExceptions whose cause is the status's exception.
 */
public class VelInputStream extends InputStream {
    private long nativePtr;

    /** Opens the named file; a null encoding reads the bytes unconverted. */
    public VelInputStream(Directory directory, DirName name, String encoding)
            throws IOException {
        try {
            internalOpen(directory, name, encoding);
        } catch (DirectoryException e) {
            throw new IOException(e.getMessage(), e);
        }
    }

    private native void internalOpen(Directory directory, DirName name, String encoding)
            throws IOException, DirectoryException;

    private native void internalClose() throws DirectoryException;

    private native int internalRead(byte[] buffer, int offset, int length)
            throws DirectoryException;

    private native int internalGetAvailable();

    private native long internalSeek(long position);

    public native void close(long nativePtr);

    @Override
    public int read() throws IOException {
        byte[] one = new byte[1];
        int n = read(one, 0, 1);
        return n <= 0 ? -1 : one[0] & 0xff;
    }

    @Override
    public int read(byte[] buffer, int offset, int length) throws IOException {
        if (buffer == null) throw new NullPointerException("buffer");
        if (offset < 0 || length < 0 || length > buffer.length - offset) {
            throw new IndexOutOfBoundsException();
        }
        if (length == 0) return 0;
        try {
            return internalRead(buffer, offset, length);
        } catch (DirectoryException e) {
            throw new IOException(e.getMessage(), e);
        }
    }

    @Override
    public int available() {
        return internalGetAvailable();
    }

    /** Moves to the position and returns the new one (0 when not open). */
    public long seek(long position) {
        return internalSeek(position);
    }

    @Override
    public void close() throws IOException {
        try {
            internalClose();
        } catch (DirectoryException e) {
            throw new IOException(e.getMessage(), e);
        }
    }
}
