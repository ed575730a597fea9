package com.quen.vantrel;

import java.io.IOException;
import java.io.OutputStream;

/**
 * Writes a file of a remote asset through a directory session, at a running
 * offset. Directory failures reach the caller as IOExceptions whose cause is
 * the status's exception; a failed close still releases the stream.
 */
public class VelOutputStream extends OutputStream {
    private long nativePtr;

    public VelOutputStream(Directory directory, DirName name, int mode) throws IOException {
        try {
            openInternal(directory, name, mode);
        } catch (DirectoryException e) {
            throw new IOException(e.getMessage(), e);
        }
    }

    private native void openInternal(Directory directory, DirName name, int mode)
            throws IOException, DirectoryException;

    private native void closeInternal() throws DirectoryException;

    private native void writeInternal(byte[] buffer, int offset, int length)
            throws DirectoryException;

    public native void close(long nativePtr);

    @Override
    public void write(int b) throws IOException {
        write(new byte[] {(byte) b}, 0, 1);
    }

    @Override
    public void write(byte[] buffer, int offset, int length) throws IOException {
        if (buffer == null) throw new NullPointerException("buffer");
        if (offset < 0 || length < 0 || length > buffer.length - offset) {
            throw new IndexOutOfBoundsException();
        }
        if (length == 0) return;
        try {
            writeInternal(buffer, offset, length);
        } catch (DirectoryException e) {
            throw new IOException(e.getMessage(), e);
        }
    }

    @Override
    public void close() throws IOException {
        try {
            closeInternal();
        } catch (DirectoryException e) {
            throw new IOException(e.getMessage(), e);
        }
    }
}
