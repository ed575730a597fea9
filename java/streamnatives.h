#pragma once

// The natives of the remote-file streams and their small neighbours.
//
// A Java VelInputStream or VelOutputStream owns the native Input or Output
// whose address is in its long field nativePtr (0 when not open); the
// stream natives run on the Java thread that uses the stream, and a read
// blocks that thread until bytes, the end or a failure arrive. Bytes cross
// through a native buffer of the calling thread (copied with
// Get/SetByteArrayRegion), so no Java array is pinned across the blocking
// call. Bad arguments to the opens throw java/io/IOException; directory and
// stream failures throw the exception object of their status.
//
// Beside them: SPIDisconnectListener.connect (a listener for the life of the
// process), VelFile.getEncodings (the character sets offered for reading
// text files) and DirNameEntry.createFromString (bound by its exported JNI
// name as well).

#include <jni.h>

#include <cstddef>
#include <vector>

// Rows of the registration tables, in registration order.
std::vector<JNINativeMethod> velInputStreamRows();
std::vector<JNINativeMethod> velOutputStreamRows();
std::vector<JNINativeMethod> spiDisconnectListenerRows();
std::vector<JNINativeMethod> velFileRows();

// The table behind getEncodings: kEncodingCount texts, then a null.
constexpr size_t kEncodingCount = 255;
extern const char* const _enc[kEncodingCount + 1];

// The largest piece a read or write moves through the native buffer; a
// longer Java read returns at most this many bytes (InputStream allows it).
constexpr int kStreamChunk = 256 * 1024;

// A new java/io/IOException with `message` (null allowed), built through its
// (String) constructor and not thrown; null with an exception pending when
// it cannot be made. Exported for the host; nothing in the module calls it.
JNIEXPORT jobject makeIOException(JNIEnv* env, const char* message);

extern "C" {
JNIEXPORT jobject JNICALL Java_com_quen_vantrel_DirNameEntry_createFromString(JNIEnv* env, jclass,
                                                                              jstring text);
}
