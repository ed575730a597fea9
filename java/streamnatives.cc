// The natives of VelInputStream, VelOutputStream, SPIDisconnectListener,
// VelFile and DirNameEntry.createFromString.

#include "java/streamnatives.h"

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <climits>
#include <memory>
#include <string>

#include "dir/directory.h"
#include "dir/directoryspi.h"
#include "ft/input.h"
#include "java/classcache.h"
#include "java/deliveries.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/sessions.h"
#include "java/values.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "runtime/direrror.h"
#include "runtime/log.h"

namespace {

// Backs the Java stream classes with native objects. An open parses the directory name, resolves
// the session, asks it for an Input or Output and stores that object's address in the Java
// object's nativePtr field; reads, writes and closes fetch the address back, with 0 meaning not
// open. Bytes move through a per-thread buffer in pieces of at most kStreamChunk, and failures
// become pending Java exceptions, after which a native returns at once. The class and field
// lookups are cached for the process. Row functions near the end pair the natives with their Java
// names and signatures for registration.
constexpr int kIllegalArgument = 24;
// Stands in wherever a failure arrives with status 0, so that the exception built from it still
// carries a failing code.
constexpr int kIoError = 28;
// Thrown by sessionArg when the Java directory is of the right class but holds no native session.
constexpr int kNotLoggedIn = 96;

// A stream class and its nativePtr field, found by name on first use and
// kept. Two threads racing the first use find the same class; the loser
// drops its own global reference.
struct StreamClass {
    // Slash-separated form, as FindClass expects it.
    const char* name;
    // Global reference, never released once stored. It keeps the class loaded, and a field id
    // stays valid only as long as its class does.
    std::atomic<jclass> cls{nullptr};
    // Written last, so a non-null value means the whole lookup succeeded; a failed lookup leaves
    // it null and the next call tries again.
    std::atomic<jfieldID> ptr{nullptr};
};

StreamClass _VelInputStreamClass{"com/quen/vantrel/VelInputStream"};
StreamClass _VelOutputStreamClass{"com/quen/vantrel/VelOutputStream"};

// The field id, or null with the lookup's exception pending.
jfieldID ptrField(JNIEnv* env, StreamClass& sc) {
    // Acquire pairs with the release store below. Once the id is set, later calls return here
    // without another class lookup.
    jfieldID f = sc.ptr.load(std::memory_order_acquire);
    if (f) return f;
    jclass local = env->FindClass(sc.name);
    if (!local) return nullptr;
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    // The local reference is no longer needed whether or not the global one could be made, so it
    // goes before the null check.
    env->DeleteLocalRef(local);
    if (!global) return nullptr;
    jclass expected = nullptr;
    // On a lost race the exchange writes the winner's reference into `expected`. This thread then
    // deletes its own and carries on with the winner's, so one global reference per stream class
    // remains.
    if (!sc.cls.compare_exchange_strong(expected, global)) {
        env->DeleteGlobalRef(global);
        global = expected;
    }
    // "J" is the signature of a Java long. If the Java field were renamed or retyped, this lookup
    // would fail and the natives that call ptrField would return with that exception pending.
    f = env->GetFieldID(global, "nativePtr", "J");
    if (!f) return nullptr;
    sc.ptr.store(f, std::memory_order_release);
    return f;
}

// Reads the address back as a T; a field of 0 gives null. Nothing checks the type, so T has to be
// what the matching open stored: Input for VelInputStream, Output for VelOutputStream.
template <class T>
T* nativeOf(JNIEnv* env, jobject self, jfieldID f) {
    return reinterpret_cast<T*>(static_cast<intptr_t>(env->GetLongField(self, f)));
}

// Storing null writes 0, the mark for a stream that is not open. The previous address is
// overwritten without being freed, so a closing caller must fetch it first.
void setNative(JNIEnv* env, jobject self, jfieldID f, const void* p) {
    env->SetLongField(self, f, static_cast<jlong>(reinterpret_cast<intptr_t>(p)));
}

// Throw makes the exception pending in the VM, so the local reference can be dropped straight
// after. Control returns to the caller as usual: the Java side sees the exception only once the
// native itself returns.
void throwIOException(JNIEnv* env, const char* message) {
    jobject e = makeIOException(env, message);
    if (!e) return;
    env->Throw(static_cast<jthrowable>(e));
    env->DeleteLocalRef(e);
}

// `cls` is a slash-separated class name. If the class is not found, FindClass has left its own
// exception pending, so the caller still ends with one.
void throwClass(JNIEnv* env, const char* cls, const char* message) {
    jclass c = env->FindClass(cls);
    if (!c) return;
    env->ThrowNew(c, message);
    env->DeleteLocalRef(c);
}

// The exception object of `code` with the message "error" and `text`.
void throwStream(JNIEnv* env, int code, const char* text) {
    jobject e = makeDirectoryException(env, code, text);
    if (!e) return;
    env->Throw(static_cast<jthrowable>(e));
    env->DeleteLocalRef(e);
}

// A stream's failure as the exception of its status. A failure with no
// status of its own (a read time-out) is a generic I/O error, never a
// "success" exception.
void throwStreamFailure(JNIEnv* env, int status, const char* text) {
    // A status of 0 becomes 28, while a status of 96, say, passes through unchanged.
    throwStream(env, status != 0 ? status : kIoError, text);
}

// The native session behind a Java directory: null with an exception
// thrown when the argument is not a session, or one no longer logged in.
Directory* sessionArg(JNIEnv* env, jobject directory) {
    // A null has to be caught before IsInstanceOf, because JNI lets a null reference count as an
    // instance of any class.
    if (!directory) {
        throwIOException(env, "Illegal directory supplied");
        return nullptr;
    }
    // Only the module's own session class holds a native session; the
    // field of another implementation of the interface must not be read.
    if (!_DirectoryClass || !env->IsInstanceOf(directory, _DirectoryClass)) {
        throwIOException(env, "Illegal directory supplied");
        return nullptr;
    }
    Directory* d = sessionOf(env, directory);
    if (!d) throwStatus(env, kNotLoggedIn);
    return d;
}

// The text of a Java DirName: null with `nullText` thrown for a null name or
// a null toString(); `badText` thrown when the text cannot be taken.
bool nameText(JNIEnv* env, jobject name, const char* nullName, const char* nullText,
              const char* badText, std::string& out) {
    // `out` is written only after toString() has returned a string; the earlier failures leave the
    // caller's text untouched.
    if (!name) {
        throwIOException(env, nullName);
        return false;
    }
    jclass c = env->GetObjectClass(name);
    // The method is looked up on the object's own class, so any DirName implementation works,
    // including one written by the application.
    jmethodID ts = c ? env->GetMethodID(c, "toString", "()Ljava/lang/String;") : nullptr;
    if (c) env->DeleteLocalRef(c);
    if (!ts) return false;
    auto s = static_cast<jstring>(env->CallObjectMethod(name, ts));
    // An exception thrown by toString() itself is left pending and reaches the Java caller as it
    // is, unlike the conversion failure below.
    if (env->ExceptionCheck()) {
        if (s) env->DeleteLocalRef(s);
        return false;
    }
    if (!s) {
        throwIOException(env, nullText);
        return false;
    }
    out = jstringToUtf8(env, s);
    env->DeleteLocalRef(s);
    if (env->ExceptionCheck()) {
        // The conversion's own exception has to be cleared before another is built, because most
        // JNI calls are not allowed while one is pending. The caller then sees an IOException with
        // `badText` instead.
        env->ExceptionClear();
        throwIOException(env, badText);
        return false;
    }
    return true;
}

// The thread's native buffer for one piece of a read or write; it grows to
// kStreamChunk at most and stays with the thread.
unsigned char* chunkBuffer(int count) {
    // One buffer per thread lets streams on different threads copy at the same time without a
    // lock. The returned pointer holds until the same thread asks for a larger piece, and its
    // contents do not survive that growth, so callers fill it anew for each piece.
    thread_local std::unique_ptr<unsigned char[]> buf;
    thread_local int size = 0;
    if (count > size) {
        buf.reset(new unsigned char[static_cast<size_t>(count)]);
        // Updated after the allocation, so a failed `new` leaves the old buffer and its size in
        // agreement.
        size = count;
    }
    return buf.get();
}

// The offset and length checks of a read or write: false with the exception
// thrown. A length that runs past the end is cut to the room after the
// offset (`*count`); a negative offset or length, or an offset past the end,
// is refused.
bool arrayRange(JNIEnv* env, jbyteArray array, jint offset, jint length, jint* count) {
    if (!array) {
        throwClass(env, "java/lang/NullPointerException", "buffer");
        return false;
    }
    jsize size = env->GetArrayLength(array);
    // An offset equal to the size is accepted and yields a count of 0.
    if (offset < 0 || length < 0 || offset > size) {
        char b[96];
        snprintf(b, sizeof b, "offset %d, length %d, array of %d", static_cast<int>(offset),
                 static_cast<int>(length), static_cast<int>(size));
        throwClass(env, "java/lang/IndexOutOfBoundsException", b);
        return false;
    }
    *count = length < size - offset ? length : size - offset;
    // Comparing with `size - offset` avoids adding offset and length, which could overflow a jint.
    // With an array of 10, offset 7 and length 5, the room is 3 and the count becomes 3; with
    // length 2 it stays 2.
    return true;
}

// ---- VelInputStream

void JNICALL VelInputStream_internalOpen(JNIEnv* env, jobject self, jobject directory,
                                         jobject name, jstring encoding) {
    // The name is checked before the directory, so when both are bad the caller hears about the
    // name. nativePtr is written only in the last step; a failure on the way leaves it as it was,
    // and the unique_ptrs free whatever had been made.
    jfieldID f = ptrField(env, _VelInputStreamClass);
    if (!f) return;
    std::string text;
    if (!nameText(env, name, "Illegal directory name supplied", "Illegal directory name supplied",
                  "Illegal directory name supplied", text))
        return;
    int status = 0;
    std::unique_ptr<DirName> parsed(DirName::createFromString(text.c_str(), &status));
    if (!parsed) {
        throwIOException(env, "Illegal directory name supplied");
        return;
    }
    Directory* session = sessionArg(env, directory);
    if (!session) return;
    // Holds the converted encoding name for the length of this call, so the pointer given to
    // openForRead stays valid throughout it.
    JStringUtf8 enc(env, encoding);
    // Resolution may reach a provider written in Java on this thread.
    velSetEnv(env);
    // Reset because the name parser used the same variable; a leftover value would otherwise be
    // reported as the reason for a failed open.
    status = 0;
    std::unique_ptr<Input> input(session->openForRead(parsed.get(), enc.c_str(), &status));
    if (!input) {
        throwStream(env, status != 0 ? status : kIoError, "Error opening file");
        return;
    }
    // Status and text are taken together under the input's lock, and the text is copied, so the
    // exception can be built after unlocking without touching the shared fields.
    input->dataBlock.lock();
    int failed = input->status;
    std::string error = input->errorText ? input->errorText : "";
    // Kept apart from the copied string, since an error text that is present but empty still means
    // the open failed.
    bool hasError = input->errorText != nullptr;
    input->dataBlock.unlock();
    if (hasError) {
        throwStreamFailure(env, failed, error.c_str());
        return;
    }
    // Ownership passes to the Java object here. From now on one of the close natives has to delete
    // the Input.
    setNative(env, self, f, input.release());
}

// A second close finds 0 in the field and does nothing. The field is cleared before the object is
// closed and deleted, so a later native on this stream sees "not open" rather than a stale
// address.
void JNICALL VelInputStream_internalClose(JNIEnv* env, jobject self) {
    jfieldID f = ptrField(env, _VelInputStreamClass);
    if (!f) return;
    auto* input = nativeOf<Input>(env, self, f);
    if (!input) return;
    setNative(env, self, f, nullptr);
    input->close();
    delete input;
}

jint JNICALL VelInputStream_internalRead(JNIEnv* env, jobject self, jbyteArray array, jint offset,
                                         jint length) {
    jfieldID f = ptrField(env, _VelInputStreamClass);
    if (!f) return -1;
    jint count = 0;
    // The 0 is a placeholder: an exception is pending, so Java never receives the value. The same
    // holds for the failure return further down.
    if (!arrayRange(env, array, offset, length, &count)) return 0;
    // The InputStream contract: a read of nothing reads nothing, even at
    // the end.
    if (length == 0) return 0;
    auto* input = nativeOf<Input>(env, self, f);
    // A stream that is not open reads as if at its end: -1 and no exception.
    if (!input) return -1;
    if (count == 0) return 0;  // an offset at the very end: no room, nothing read
    // A request for 1,000,000 bytes is cut to 262,144 here, and the caller reads again for the
    // rest.
    if (count > kStreamChunk) count = kStreamChunk;
    unsigned char* buf = chunkBuffer(count);
    int r = input->read(buf, count);
    // -2 is the reader's mark for a failure; other results below 1 are reported to Java as the end
    // of the stream.
    if (r == -2) {
        input->dataBlock.lock();
        int status = input->status;
        std::string error = input->errorText ? input->errorText : "Unable to read";
        input->dataBlock.unlock();
        throwStreamFailure(env, status, error.c_str());
        return 0;
    }
    if (r <= 0) return -1;
    // Copies just the `r` bytes that arrived; the rest of the Java array keeps its old contents.
    // The range fits because `r` comes from a read limited to `count`.
    env->SetByteArrayRegion(array, offset, r, reinterpret_cast<const jbyte*>(buf));
    return r;
}

jint JNICALL VelInputStream_internalGetAvailable(JNIEnv* env, jobject self) {
    jfieldID f = ptrField(env, _VelInputStreamClass);
    if (!f) return 0;
    auto* input = nativeOf<Input>(env, self, f);
    if (!input) return 0;
    long long n = input->available();
    // Java's available() is an int, so 3,000,000,000 waiting bytes are reported as 2,147,483,647.
    return n > INT_MAX ? INT_MAX : static_cast<jint>(n);
}

// The position and the result are 64-bit and pass through unchanged. A stream that is not open
// answers 0, which a caller cannot tell from a seek that ended at 0.
jlong JNICALL VelInputStream_internalSeek(JNIEnv* env, jobject self, jlong position) {
    jfieldID f = ptrField(env, _VelInputStreamClass);
    if (!f) return 0;
    auto* input = nativeOf<Input>(env, self, f);
    if (!input) return 0;
    return input->seek(position);
}

// Works from an address passed by value and does not touch nativePtr, unlike internalClose. The
// caller must pass an address that has not been closed already and must not use it afterwards,
// because the Input is deleted here.
void JNICALL VelInputStream_close(JNIEnv*, jobject, jlong ptr) {
    auto* input = reinterpret_cast<Input*>(static_cast<intptr_t>(ptr));
    if (!input) return;
    input->close();
    delete input;
}

// ---- VelOutputStream

void JNICALL VelOutputStream_openInternal(JNIEnv* env, jobject self, jobject directory,
                                          jobject name, jint mode) {
    jfieldID f = ptrField(env, _VelOutputStreamClass);
    if (!f) return;
    // Tested ahead of the name, so a null directory is reported first. The fuller check of its
    // class and session waits until the name has been parsed.
    if (!directory) {
        throwIOException(env, "Illegal directory supplied");
        return;
    }
    std::string text;
    if (!nameText(env, name, "Illegal directory name", "Illegal directory name supplied",
                  "Illegal directory name (2)", text))
        return;
    int status = 0;
    std::unique_ptr<DirName> parsed(DirName::createFromString(text.c_str(), &status));
    if (!parsed) {
        log(status, "VelOutputStream: Illegal directory name supplied");
        throwIOException(env, "Illegal directory name supplied");
        return;
    }
    Directory* session = sessionArg(env, directory);
    if (!session) return;
    velSetEnv(env);
    status = 0;
    // `mode` goes to the session as Java gave it, with no range check here.
    std::unique_ptr<Output> output(session->openForWrite(parsed.get(), mode, &status));
    parsed.reset();
    if (!output) {
        throwStream(env, status != 0 ? status : kIoError, "Directory exception opening file");
        return;
    }
    // The writer's start reports through the output, and its result through
    // the status; either failing fails the open.
    int failed = output->status != 0 ? output->status : status;
    if (failed != 0) {
        // The error text belongs to the output, so the exception is built while the unique_ptr
        // still holds it; the return then frees it.
        throwStream(env, failed,
                    output->errorText ? output->errorText : "Directory exception opening file");
        return;
    }
    setNative(env, self, f, output.release());
}

void JNICALL VelOutputStream_closeInternal(JNIEnv* env, jobject self) {
    jfieldID f = ptrField(env, _VelOutputStreamClass);
    if (!f) return;
    // Takes ownership back from the Java object, so the Output is deleted on return, also when
    // closing fails. Clearing the field below keeps a second close from reaching the same object.
    std::unique_ptr<Output> output(nativeOf<Output>(env, self, f));
    if (!output) return;
    setNative(env, self, f, nullptr);
    // Closing can still fail, and that failure is thrown. The output must outlive the throw
    // because its status and text feed the exception.
    int rc = output->close();
    if (rc != 0)
        throwStreamFailure(env, output->status != 0 ? output->status : rc,
                           output->errorText ? output->errorText : "Unable to close the file");
}

void JNICALL VelOutputStream_writeInternal(JNIEnv* env, jobject self, jbyteArray array,
                                           jint offset, jint length) {
    jfieldID f = ptrField(env, _VelOutputStreamClass);
    if (!f) return;
    jint count = 0;
    // A length past the end of the array is shortened without an error, so fewer bytes than asked
    // for may be written. Bad arguments are reported even when the stream is not open.
    if (!arrayRange(env, array, offset, length, &count)) return;
    auto* output = nativeOf<Output>(env, self, f);
    if (!output || !output->writer) {
        throwIOException(env, "VelOutputStream is not open");
        return;
    }
    // A write of 600,000 bytes goes out as pieces of 262,144, 262,144 and 75,712. If a later piece
    // fails, the earlier ones have already been handed to the writer.
    while (count > 0) {
        int n = count < kStreamChunk ? count : kStreamChunk;
        unsigned char* buf = chunkBuffer(n);
        env->GetByteArrayRegion(array, offset, n, reinterpret_cast<jbyte*>(buf));
        if (env->ExceptionCheck()) return;
        int r = output->write(buf, n);
        // The writer takes the whole piece or fails; a short count moves on
        // by what it took, and nothing taken is a failure, not a loop.
        if (r <= 0) {
            throwStreamFailure(env, output->status,
                               output->errorText ? output->errorText : "Unable to write");
            return;
        }
        // Advances by what was taken, not by the piece size, so after a short count the next turn
        // copies the untaken bytes again from the Java array.
        offset += r;
        count -= r;
    }
}

// Counterpart of VelInputStream_close: the address comes as an argument, the Java field stays as
// it is, and the result of close() is dropped, so no exception reports a failed close here.
void JNICALL VelOutputStream_close(JNIEnv*, jobject, jlong ptr) {
    auto* output = reinterpret_cast<Output*>(static_cast<intptr_t>(ptr));
    if (!output) return;
    output->close();
    delete output;
}

// ---- SPIDisconnectListener, VelFile

void JNICALL SPIDisconnectListener_connect(JNIEnv* env, jobject self) {
    // `self` is a local reference that ends with this call, so the listener needs a global one.
    // Each call registers another listener, even for the same Java object.
    jobject ref = self ? env->NewGlobalRef(self) : nullptr;
    if (!ref) return;
    // Lives for the process, like the Java listener it holds.
    DirectorySPI::addDisconnectListener(new JavaDisconnectListener(ref));
}

jobjectArray JNICALL VelFile_getEncodings(JNIEnv* env, jclass) {
    jclass sc = env->FindClass("java/lang/String");
    if (!sc) return nullptr;
    jobjectArray a = env->NewObjectArray(static_cast<jsize>(kEncodingCount), sc, nullptr);
    env->DeleteLocalRef(sc);
    if (!a) return nullptr;
    // Stops at kEncodingCount, which leaves the table's closing null out of the Java array.
    for (size_t i = 0; i < kEncodingCount; i++) {
        jstring s = newJString(env, _enc[i]);
        if (!s) {
            env->DeleteLocalRef(a);
            return nullptr;
        }
        env->SetObjectArrayElement(a, static_cast<jsize>(i), s);
        // Freed on each turn; otherwise the loop would hold one local reference per encoding until
        // the native returns.
        env->DeleteLocalRef(s);
    }
    return a;
}

// Turns a native of any signature into the untyped pointer a registration row holds. The compiler
// therefore no longer checks the function against the signature text beside it.
template <class F>
void* fn(F* f) {
    return reinterpret_cast<void*>(f);
}

// The JNI struct declares its texts as plain char*, hence the casts. Only the pointers are stored,
// so both texts must outlive the row; the callers here pass string literals.
JNINativeMethod row(const char* name, const char* sig, void* f) {
    return {const_cast<char*>(name), const_cast<char*>(sig), f};
}

}  // namespace

// Peers show these texts as they are; the converter names are the
// character-set library's.
const char* const _enc[kEncodingCount + 1] = {
    "/UTF-8/windows-65001",
    "/UTF-16",
    "/UTF-16BE/Big Endian, windows-1201",
    "/UTF-16LE/Little Endian, windows-1200",
    "/UTF-32",
    "/UTF-32BE/Big Endian",
    "/UTF-32LE/Little Endian",
    "/Shift_JIS/Japanese",
    "/ISO-2022-JP/Japanese",
    "/ISO-2022-CN/Simplified Chinese",
    "/ISO-2022-KR/Korean",
    "/GB18030/Chinese",
    "/Big5/Traditional Chinese",
    "/EUC-JP/Japanese",
    "/EUC-KR/Korean",
    "/ISO-8859-1/Danish, Dutch, English, French, German, Italian, Norwegian, Portuguese, Swedish",
    "/ISO-8859-2/Czech, Hungarian, Polish, Romanian",
    "/ISO-8859-5/Russian",
    "/ISO-8859-6/Arabic",
    "/ISO-8859-7/Greek",
    "/ISO-8859-8/Hebrew",
    "/ISO-8859-9/Turkish",
    "/windows-1250/Czech, Hungarian, Polish, Romanian",
    "/windows-1251/Russian",
    "/windows-1252/Danish, Dutch, English, French, German, Italian, Norwegian, Portuguese, Swedish",
    "/windows-1253/Greek",
    "/windows-1254/Turkish",
    "/windows-1255/Hebrew",
    "/windows-1256/Arabic",
    "/KOI8-R/Russian",
    "/IBM420/Arabic",
    "/IBM424/Hebrew",
    "UTF16_PlatformEndian",
    "UTF16_OppositeEndian",
    "UTF32_PlatformEndian",
    "UTF32_OppositeEndian",
    "UTF-16BE,version=1",
    "UTF-16LE,version=1",
    "UTF-16,version=1",
    "UTF-16,version=2",
    "UTF-7/windows-65000",
    "SCSU",
    "BOCU-1",
    "CESU-8",
    "ISO-8859-1",
    "US-ASCII/windows-20127",
    "gb18030/windows-54936",
    "ibm-912_P100-1995/windows-28592",
    "ibm-913_P100-2000/windows-28593",
    "ibm-914_P100-1995/windows-28594",
    "ibm-915_P100-1995/windows-28595",
    "ibm-1089_P100-1995/windows-28596",
    "ibm-9005_X110-2007/windows-28597",
    "ibm-813_P100-1995",
    "ibm-5012_P100-1999/windows-28598",
    "ibm-916_P100-1995",
    "ibm-920_P100-1995/windows-28599",
    "iso-8859_10-1998",
    "iso-8859_11-2001",
    "ibm-921_P100-1995/windows-28603",
    "iso-8859_14-1998",
    "ibm-923_P100-1998/windows-28605",
    "ibm-942_P12A-1999",
    "ibm-943_P15A-2003/windows-31j, windows-932",
    "ibm-943_P130-1999",
    "ibm-33722_P12A_P12A-2009_U2",
    "ibm-33722_P120-1999",
    "ibm-954_P101-2007",
    "euc-jp-2007",
    "ibm-1373_P100-2002/windows-950",
    "windows-950-2000/windows-950-2000, windows-950",
    "ibm-950_P110-1999",
    "ibm-1375_P100-2008",
    "ibm-5471_P100-2006",
    "ibm-1386_P100-2001/windows-936",
    "windows-936-2000/windows-936-2000, windows-936",
    "ibm-1383_P110-1999",
    "ibm-5478_P100-1995",
    "euc-tw-2014",
    "ibm-964_P110-1999",
    "ibm-949_P110-1999",
    "ibm-949_P11A-1999",
    "ibm-970_P110_P110-2006_U2/windows-51949",
    "ibm-971_P100-1995",
    "ibm-1363_P11B-1998/windows-949",
    "ibm-1363_P110-1997",
    "windows-949-2000/windows-949-2000, windows-949",
    "windows-874-2000/windows-874-2000, windows-874",
    "ibm-874_P100-1995",
    "ibm-1162_P100-1999",
    "ibm-437_P100-1995/windows-437",
    "ibm-720_P100-1997/windows-720",
    "ibm-737_P100-1997/windows-737",
    "ibm-775_P100-1996/windows-775",
    "ibm-850_P100-1995/windows-850",
    "ibm-851_P100-1995",
    "ibm-852_P100-1995/windows-852",
    "ibm-855_P100-1995/windows-855",
    "ibm-856_P100-1995",
    "ibm-857_P100-1995/windows-857",
    "ibm-858_P100-1997/windows-858",
    "ibm-860_P100-1995",
    "ibm-861_P100-1995/windows-861",
    "ibm-862_P100-1995/windows-862",
    "ibm-863_P100-1995",
    "ibm-864_X110-1999",
    "ibm-865_P100-1995",
    "ibm-866_P100-1995/windows-866",
    "ibm-867_P100-1998",
    "ibm-868_P100-1995",
    "ibm-869_P100-1995/windows-869",
    "ibm-878_P100-1996/windows-20866",
    "ibm-901_P100-1999",
    "ibm-902_P100-1999",
    "ibm-922_P100-1999",
    "ibm-1168_P100-2002/windows-21866",
    "ibm-4909_P100-1999",
    "ibm-5346_P100-1998/windows-1250",
    "ibm-5347_P100-1998/windows-1251",
    "ibm-5348_P100-1997/windows-1252",
    "ibm-5349_P100-1998/windows-1253",
    "ibm-5350_P100-1998/windows-1254",
    "ibm-9447_P100-2002/windows-1255",
    "ibm-9448_X100-2005/windows-1256",
    "ibm-9449_P100-2002/windows-1257",
    "ibm-5354_P100-1998/windows-1258",
    "ibm-1250_P100-1995/windows-1250",
    "ibm-1251_P100-1995/windows-1251",
    "ibm-1252_P100-2000/windows-1252",
    "ibm-1253_P100-1995/windows-1253",
    "ibm-1254_P100-1995/windows-1254",
    "ibm-1255_P100-1995",
    "ibm-5351_P100-1998/windows-1255",
    "ibm-1256_P110-1997",
    "ibm-5352_P100-1998/windows-1256",
    "ibm-1257_P100-1995",
    "ibm-5353_P100-1998/windows-1257",
    "ibm-1258_P100-1997/windows-1258",
    "macos-0_2-10.2/windows-10000",
    "macos-6_2-10.4/windows-10006",
    "macos-7_3-10.2/windows-10007",
    "macos-29-10.2/windows-10029",
    "macos-35-10.2/windows-10081",
    "ibm-1051_P100-1995",
    "ibm-1276_P100-1995",
    "ibm-1006_P100-1995",
    "ibm-1098_P100-1995",
    "ibm-1124_P100-1996",
    "ibm-1125_P100-1997",
    "ibm-1129_P100-1997",
    "ibm-1131_P100-1997",
    "ibm-1133_P100-1997",
    "ISO_2022,locale=ja,version=0",
    "ISO_2022,locale=ja,version=1",
    "ISO_2022,locale=ja,version=2",
    "ISO_2022,locale=ja,version=3",
    "ISO_2022,locale=ja,version=4",
    "ISO_2022,locale=ko,version=0",
    "ISO_2022,locale=ko,version=1",
    "ISO_2022,locale=zh,version=0",
    "ISO_2022,locale=zh,version=1",
    "ISO_2022,locale=zh,version=2",
    "HZ",
    "x11-compound-text",
    "ISCII,version=0/windows-57002",
    "ISCII,version=1/windows-57003, windows-57006",
    "ISCII,version=2/windows-57011",
    "ISCII,version=3/windows-57010",
    "ISCII,version=4/windows-57007",
    "ISCII,version=5/windows-57004",
    "ISCII,version=6/windows-57005",
    "ISCII,version=7/windows-57008",
    "ISCII,version=8/windows-57009",
    "LMBCS-1",
    "ibm-37_P100-1995",
    "ibm-273_P100-1995",
    "ibm-277_P100-1995",
    "ibm-278_P100-1995",
    "ibm-280_P100-1995",
    "ibm-284_P100-1995",
    "ibm-285_P100-1995",
    "ibm-290_P100-1995",
    "ibm-297_P100-1995",
    "ibm-420_X120-1999",
    "ibm-424_P100-1995",
    "ibm-500_P100-1995",
    "ibm-803_P100-1999",
    "ibm-838_P100-1995",
    "ibm-870_P100-1995",
    "ibm-871_P100-1995",
    "ibm-875_P100-1995",
    "ibm-918_P100-1995",
    "ibm-930_P120-1999",
    "ibm-933_P110-1995",
    "ibm-935_P110-1999",
    "ibm-937_P110-1999",
    "ibm-939_P120-1999",
    "ibm-1025_P100-1995",
    "ibm-1026_P100-1995",
    "ibm-1047_P100-1995",
    "ibm-1097_P100-1995",
    "ibm-1112_P100-1995",
    "ibm-1122_P100-1999",
    "ibm-1123_P100-1995",
    "ibm-1130_P100-1997",
    "ibm-1132_P100-1998",
    "ibm-1137_P100-1999",
    "ibm-4517_P100-2005",
    "ibm-1140_P100-1997",
    "ibm-1141_P100-1997",
    "ibm-1142_P100-1997",
    "ibm-1143_P100-1997",
    "ibm-1144_P100-1997",
    "ibm-1145_P100-1997",
    "ibm-1146_P100-1997",
    "ibm-1147_P100-1997",
    "ibm-1148_P100-1997",
    "ibm-1149_P100-1997",
    "ibm-1153_P100-1999",
    "ibm-1154_P100-1999",
    "ibm-1155_P100-1999",
    "ibm-1156_P100-1999",
    "ibm-1157_P100-1999",
    "ibm-1158_P100-1999",
    "ibm-1160_P100-1999",
    "ibm-1164_P100-1999",
    "ibm-1364_P110-2007",
    "ibm-1371_P100-1999",
    "ibm-1388_P103-2001",
    "ibm-1390_P110-2003",
    "ibm-1399_P110-2003",
    "ibm-5123_P100-1999",
    "ibm-8482_P100-1999",
    "ibm-16684_P110-2003",
    "ibm-4899_P100-1998",
    "ibm-4971_P100-1999",
    "ibm-9067_X100-2005",
    "ibm-12712_P100-1998",
    "ibm-16804_X110-1999",
    "ibm-37_P100-1995,swaplfnl",
    "ibm-1047_P100-1995,swaplfnl",
    "ibm-1140_P100-1997,swaplfnl",
    "ibm-1141_P100-1997,swaplfnl",
    "ibm-1142_P100-1997,swaplfnl",
    "ibm-1143_P100-1997,swaplfnl",
    "ibm-1144_P100-1997,swaplfnl",
    "ibm-1145_P100-1997,swaplfnl",
    "ibm-1146_P100-1997,swaplfnl",
    "ibm-1147_P100-1997,swaplfnl",
    "ibm-1148_P100-1997,swaplfnl",
    "ibm-1149_P100-1997,swaplfnl",
    "ibm-1153_P100-1999,swaplfnl",
    "ibm-12712_P100-1998,swaplfnl",
    "ibm-16804_X110-1999,swaplfnl",
    "ebcdic-xml-us",
    nullptr,
};

// Name and signature must match the Java declaration exactly, or registration fails with
// NoSuchMethodError. The signature must also agree with the C++ parameters after the first two:
// "([BII)I" is a byte array and two ints, returning an int.
std::vector<JNINativeMethod> velInputStreamRows() {
    return {
        row("internalOpen",
            "(Lcom/quen/vantrel/Directory;Lcom/quen/vantrel/DirName;Ljava/lang/String;)V",
            fn(VelInputStream_internalOpen)),
        row("internalClose", "()V", fn(VelInputStream_internalClose)),
        row("internalRead", "([BII)I", fn(VelInputStream_internalRead)),
        row("internalGetAvailable", "()I", fn(VelInputStream_internalGetAvailable)),
        row("internalSeek", "(J)J", fn(VelInputStream_internalSeek)),
        row("close", "(J)V", fn(VelInputStream_close)),
    };
}

// As with the input stream, closeInternal works on the object's own field, while close takes the
// address as a long.
std::vector<JNINativeMethod> velOutputStreamRows() {
    return {
        row("openInternal", "(Lcom/quen/vantrel/Directory;Lcom/quen/vantrel/DirName;I)V",
            fn(VelOutputStream_openInternal)),
        row("closeInternal", "()V", fn(VelOutputStream_closeInternal)),
        row("writeInternal", "([BII)V", fn(VelOutputStream_writeInternal)),
        row("close", "(J)V", fn(VelOutputStream_close)),
    };
}

std::vector<JNINativeMethod> spiDisconnectListenerRows() {
    return {row("connect", "()V", fn(SPIDisconnectListener_connect))};
}

// The native takes a jclass as its second parameter, which is what JNI passes for a static Java
// method.
std::vector<JNINativeMethod> velFileRows() {
    return {row("getEncodings", "()[Ljava/lang/String;", fn(VelFile_getEncodings))};
}

// Returns a local reference that the caller owns and has to throw or delete; throwIOException
// above does both.
jobject makeIOException(JNIEnv* env, const char* message) {
    if (!env) return nullptr;
    jclass c = env->FindClass("java/io/IOException");
    if (!c) return nullptr;
    jmethodID init = env->GetMethodID(c, "<init>", "(Ljava/lang/String;)V");
    jobject e = nullptr;
    // If the constructor lookup fails, its exception stays pending and null is returned after the
    // class reference has been released.
    if (init) {
        jstring m = newJString(env, message);
        e = env->NewObject(c, init, m);
        if (m) env->DeleteLocalRef(m);
    }
    env->DeleteLocalRef(c);
    return e;
}

// Either returns a new Java entry or throws. The native entry is needed only while the Java object
// is being built and is freed on return.
extern "C" JNIEXPORT jobject JNICALL Java_com_quen_vantrel_DirNameEntry_createFromString(
    JNIEnv* env, jclass, jstring text) {
    velSetEnv(env);
    int status = 0;
    std::unique_ptr<DirNameEntry> entry;
    if (!text) {
        status = kIllegalArgument;
    } else {
        JStringUtf8 t(env, text);
        entry.reset(DirNameEntry::createFromString(t.c_str(), &status));
        // A parser that returns nothing but sets no status would otherwise pass for success and
        // hand a null entry to _makeDirNameEntry.
        if (!entry && status == 0) status = kIllegalArgument;
    }
    // Status decides, not the pointer: a non-zero status throws even if an entry was made, and
    // that entry is freed.
    if (status != 0) {
        const char* what = DirError::getErrorDescription(status);
        // The description may be null, and appending a null char* to a std::string is undefined,
        // so an empty text takes its place.
        std::string message = std::string("Unable to create DirNameEntry ") + (what ? what : "");
        throwStream(env, status, message.c_str());
        return nullptr;
    }
    return _makeDirNameEntry(env, entry.get());
}
