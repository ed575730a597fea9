// The remote-file stream natives seen from Java: reads cut to the array and
// their range checks, the end of the file, a failed read, available and
// seek, the opens' argument texts, closes that run twice, the writer's
// failures, the character-set names, DirNameEntry.createFromString, the
// disconnect listener, and a whole Java program that logs in, reads a remote
// file and writes one through the test receiver.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <unicode/ucnv.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "coms/connection.h"
#include "coms/message.h"
#include "dir/directory.h"
#include "dir/directoryspi.h"
#include "dir/dirmessages.h"
#include "dir/netclientspi.h"
#include "dir/providerfactory.h"
#include "dir/timescale.h"
#include "ft/input.h"
#include "java/deliveries.h"
#include "java/streamnatives.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/registry.h"
#include "tests/java/jvmfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/ftreceiver.h"
#include "tests/support/loginserver.h"

namespace {

namespace fs = std::filesystem;
using jvmtest::str;
using jvmtest::takeException;

// Shared set-up for the tests below. The native methods are called straight through JNI, with the
// Java objects' nativePtr fields set by hand, so a test can hold the C++ Input or Output behind a
// stream and look at both sides. The tests with a login instead go through the static methods of
// the Java helper class held in streams_.
class StreamsTest : public jvmtest::JvmFixture {
  protected:
    void SetUp() override {
        JvmFixture::SetUp();
        // An ASSERT in the base SetUp returns from that function alone, so a failed JVM start has
        // to be caught here before e_ is used.
        if (HasFatalFailure()) return;
        // Writing to a socket whose peer has gone raises SIGPIPE, which by default would end the
        // whole test process.
        jvmtest::ignoreSigpipe();
        Directory::init();
        streams_ = jvmtest::loadClass(e_, "jtest.streams.Streams");
        ASSERT_NE(streams_, nullptr) << takeException(e_);
        in_ = e_->FindClass("com/quen/vantrel/VelInputStream");
        out_ = e_->FindClass("com/quen/vantrel/VelOutputStream");
        ASSERT_TRUE(in_ && out_) << takeException(e_);
        // nativePtr is a Java long that carries the address of the native object; 0 stands for a
        // closed stream.
        ptr_ = e_->GetFieldID(in_, "nativePtr", "J");
        outPtr_ = e_->GetFieldID(out_, "nativePtr", "J");
        // The process id in the name keeps test processes that run side by side out of each
        // other's files.
        dir_ = fs::temp_directory_path() / ("streams-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failed removal there instead of throwing out of
        // TearDown, so the base class still gets its turn.
        std::error_code ec;
        fs::remove_all(dir_, ec);
        JvmFixture::TearDown();
    }

    // A Java input stream over a native input on a local file holding
    // `content` (made without its constructor, as an open would leave it).
    jobject localStream(const std::string& content, Input** native = nullptr) {
        // The counter gives each stream of one test a file of its own, so a second call does not
        // overwrite the file behind the first.
        fs::path p = dir_ / ("f" + std::to_string(++files_));
        // The unnamed ofstream is destroyed at the end of this statement, which flushes and closes
        // it; the open below therefore sees the full content.
        std::ofstream(p, std::ios::binary) << content;
        int fd = open(p.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        auto* input = new Input(fd, nullptr);
        jvmtest::expectNoException(e_);
        jobject s = e_->AllocObject(in_);
        e_->SetLongField(s, ptr_, reinterpret_cast<jlong>(input));
        // The caller borrows this pointer. The object goes with the Java stream's close, so it
        // must not be used after closeInput.
        if (native) *native = input;
        return s;
    }
    // Calls the native itself, past any checks in the Java read methods. When it throws, the
    // exception stays pending, and the caller has to collect it with takeException before further
    // JNI work.
    jint read(jobject s, jbyteArray a, jint offset, jint length) {
        return e_->CallIntMethod(s, method(in_, "internalRead", "([BII)I"), a, offset, length);
    }
    void closeInput(jobject s) { e_->CallVoidMethod(s, method(in_, "internalClose", "()V")); }
    // A wrong name or signature gives a null id and leaves a NoSuchMethodError pending, so the
    // expectation prints the name that was asked for.
    jmethodID method(jclass c, const char* name, const char* sig) {
        jvmtest::expectNoException(e_);
        jmethodID m = e_->GetMethodID(c, name, sig);
        EXPECT_NE(m, nullptr) << name;
        return m;
    }
    std::string bytes(jbyteArray a) {
        jvmtest::expectNoException(e_);
        jsize n = e_->GetArrayLength(a);
        // The string is sized first because GetByteArrayRegion copies into memory the caller
        // provides. Zero bytes survive, as the length comes from the array and not from a
        // terminator.
        std::string s(static_cast<size_t>(n), '\0');
        e_->GetByteArrayRegion(a, 0, n, reinterpret_cast<jbyte*>(s.data()));
        return s;
    }
    // A known fill byte lets a test see which positions a read left alone.
    jbyteArray filled(jsize n, char c) {
        jbyteArray a = e_->NewByteArray(n);
        std::string s(static_cast<size_t>(n), c);
        e_->SetByteArrayRegion(a, 0, n, reinterpret_cast<const jbyte*>(s.data()));
        return a;
    }
    // Runs a static helper that returns a String and folds the ways it can fail into the returned
    // text, so a test has one string to compare. The arguments pass through C varargs, so each
    // must already have the JNI type that the signature names.
    template <class... A>
    std::string call(const char* name, const char* sig, A... args) {
        jvmtest::expectNoException(e_);
        jmethodID m = e_->GetStaticMethodID(streams_, name, sig);
        if (!m) return "no method " + std::string(name) + ": " + takeException(e_);
        jobject r = e_->CallStaticObjectMethod(streams_, m, args...);
        // The exception is taken before the result is used: after a throw the returned reference
        // means nothing, and converting it would be a JNI call with an exception pending.
        std::string pending = takeException(e_);
        if (!pending.empty()) return "exception: " + pending;
        return str(e_, r);
    }
    jobject fixedName(const char* text) {
        // The class reference is dropped on return, while the new object's own local reference
        // goes to the caller.
        LocalRef c(e_, jvmtest::loadClass(e_, "jtest.streams.Streams$FixedName"));
        jmethodID init = e_->GetMethodID(c.as<jclass>(), "<init>", "(Ljava/lang/String;)V");
        return e_->NewObject(c.as<jclass>(), init, newJString(e_, text));
    }

    jclass streams_ = nullptr, in_ = nullptr, out_ = nullptr;
    jfieldID ptr_ = nullptr, outPtr_ = nullptr;
    fs::path dir_;
    int files_ = 0;
};

TEST_F(StreamsTest, AReadIsCutToTheArrayAndTheEndGivesMinusOne) {
    // The 16 bytes are used up as 4, 10 and 2: "0123" lands at offset 6, "456789abcd" fills the
    // array, and "ef" is the short read before the end.
    jobject s = localStream("0123456789abcdef");
    jbyteArray a = filled(10, '.');
    // Offset 6 and length 10 into 10 bytes: only the 4 bytes of room.
    EXPECT_EQ(4, read(s, a, 6, 10));
    EXPECT_EQ("......0123", bytes(a));
    // A read of nothing reads nothing, with room or without.
    EXPECT_EQ(0, read(s, a, 0, 0));
    // Offset 10 equals the array's length and is still in range, since it leaves room for exactly
    // nothing.
    EXPECT_EQ(0, read(s, a, 10, 0));
    EXPECT_EQ(10, read(s, a, 0, 10));
    EXPECT_EQ("456789abcd", bytes(a));
    EXPECT_EQ(2, read(s, a, 0, 10));
    EXPECT_EQ(-1, read(s, a, 0, 10));
    // The end is lasting: asking again gives -1 once more, not 0 or an exception.
    EXPECT_EQ(-1, read(s, a, 0, 10));
    // The zero length is decided before the end of the file is, so even here the answer is 0 and
    // not -1.
    EXPECT_EQ(0, read(s, a, 0, 0));
    EXPECT_EQ("", takeException(e_));
    closeInput(s);
}

TEST_F(StreamsTest, BadOffsetsAndLengthsThrowAndReadNothing) {
    Input* input = nullptr;
    jobject s = localStream("0123456789", &input);
    jbyteArray a = filled(10, '.');
    struct Case {
        // An offset of 11 is refused even with length 0, being past the end of 10 bytes, and a
        // negative length is refused at a good offset. A length that is merely too long is not
        // listed, because it is cut and not refused. INT_MIN tries the lowest offset a Java int
        // can hold.
        jint offset, length;
    } cases[] = {{-1, 1}, {11, 0}, {11, 1}, {0, -1}, {5, -3}, {INT_MIN, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "," + std::to_string(c.length));
        EXPECT_EQ(0, read(s, a, c.offset, c.length));
        // Taking the exception also clears it, so the next pass starts with none pending.
        EXPECT_NE(takeException(e_).find("java.lang.IndexOutOfBoundsException"), std::string::npos);
    }
    // Offset and length are good here, so the null array alone is what is being refused.
    read(s, nullptr, 0, 1);
    EXPECT_NE(takeException(e_).find("java.lang.NullPointerException"), std::string::npos);
    EXPECT_EQ("..........", bytes(a));
    // A refused call must not use up any of the file, or the next good read would start too late.
    EXPECT_EQ(0, input->readPosition);
    // The same checks guard the writer, open or not.
    jobject o = e_->AllocObject(out_);
    // AllocObject leaves nativePtr at 0, so this output is not open. The index exception shows
    // that the range check comes before the check for an open stream.
    e_->CallVoidMethod(o, method(out_, "writeInternal", "([BII)V"), a, 11, 1);
    EXPECT_NE(takeException(e_).find("java.lang.IndexOutOfBoundsException"), std::string::npos);
    closeInput(s);
}

TEST_F(StreamsTest, AFailedReadThrowsItsStatusAndTheStreamStaysOpen) {
    // There is no descriptor behind this input; the status that handleError stores below decides
    // what the read does.
    auto* input = new Input(-1, nullptr, nullptr);
    jobject s = e_->AllocObject(in_);
    e_->SetLongField(s, ptr_, reinterpret_cast<jlong>(input));
    input->handleError(11, "Connection refused by the receiver");
    jbyteArray a = filled(8, '.');
    EXPECT_EQ(0, read(s, a, 0, 8));
    std::string thrown = takeException(e_);
    EXPECT_NE(thrown.find("Connection refused by the receiver"), std::string::npos) << thrown;
    EXPECT_NE(thrown.find("Exception"), std::string::npos) << thrown;
    // A failed read leaves the pointer in place, so the stream still owns its Input and the close
    // below has something to release.
    EXPECT_EQ(reinterpret_cast<jlong>(input), e_->GetLongField(s, ptr_));
    // A failure with no status of its own (a time-out) still throws.
    input->dataBlock.lock();
    // Only the status is reset, under the input's lock; the input still counts as failed. A read
    // that judged failure by a non-zero status would return quietly here.
    input->status = 0;
    input->dataBlock.unlock();
    EXPECT_EQ(0, read(s, a, 0, 8));
    EXPECT_NE(takeException(e_), "");
    closeInput(s);
    jvmtest::expectNoException(e_);
    // The close sets the field back to 0, which is how later calls know the stream is closed.
    EXPECT_EQ(0, e_->GetLongField(s, ptr_));
}

TEST_F(StreamsTest, AvailableIsClampedAndEveryNativeOfAClosedStreamIsHarmless) {
    Input* input = nullptr;
    jobject s = localStream("0123456789", &input);
    jmethodID avail = method(in_, "internalGetAvailable", "()I");
    jmethodID seek = method(in_, "internalSeek", "(J)J");
    EXPECT_EQ(10, e_->CallIntMethod(s, avail));
    jvmtest::expectNoException(e_);
    EXPECT_EQ(4, e_->CallLongMethod(s, seek, static_cast<jlong>(4)));
    jvmtest::expectNoException(e_);
    // Available counts from the current position: 10 bytes less the 4 passed over by the seek.
    EXPECT_EQ(6, e_->CallIntMethod(s, avail));
    input->dataBlock.lock();
    // This is 10737418240, and less the position 4 it is far above INT_MAX. A plain cut to 32 bits
    // would give 2147483644, a believable but wrong number, so the expected INT_MAX tells clamping
    // from truncation.
    input->localSize = 5LL << 31;
    input->dataBlock.unlock();
    jvmtest::expectNoException(e_);
    EXPECT_EQ(INT_MAX, e_->CallIntMethod(s, avail));
    closeInput(s);
    // The second close finds the pointer already 0 and must not release the Input again.
    closeInput(s);
    jvmtest::expectNoException(e_);
    EXPECT_EQ(0, e_->GetLongField(s, ptr_));
    jbyteArray a = filled(4, '.');
    EXPECT_EQ(-1, read(s, a, 0, 4));
    // A read of nothing is 0 whether the stream is open or not.
    EXPECT_EQ(0, read(s, a, 0, 0));
    jvmtest::expectNoException(e_);
    EXPECT_EQ(0, e_->CallIntMethod(s, avail));
    jvmtest::expectNoException(e_);
    EXPECT_EQ(0, e_->CallLongMethod(s, seek, static_cast<jlong>(3)));
    // close(long) of 0 does nothing; of an address, releases it.
    jmethodID close = method(in_, "close", "(J)V");
    e_->CallVoidMethod(s, close, static_cast<jlong>(0));
    Input* other = nullptr;
    jobject s2 = localStream("x", &other);
    // The field is emptied first so that the address has one owner. Otherwise the object would
    // still point at an Input that close(long) has released.
    e_->SetLongField(s2, ptr_, 0);
    e_->CallVoidMethod(s2, close, reinterpret_cast<jlong>(other));
    EXPECT_EQ("", takeException(e_));
}

TEST_F(StreamsTest, TheOutputsCloseRunsOnceAndAClosedOutputRefusesWrites) {
    jobject o = e_->AllocObject(out_);
    // An output whose writer is gone: its close gives 0.
    auto* output = new Output(nullptr, 0644);
    e_->SetLongField(o, outPtr_, reinterpret_cast<jlong>(output));
    jbyteArray a = filled(4, 'x');
    e_->CallVoidMethod(o, method(out_, "writeInternal", "([BII)V"), a, 0, 4);
    std::string thrown = takeException(e_);
    EXPECT_NE(thrown.find("java.io.IOException: VelOutputStream is not open"), std::string::npos)
        << thrown;
    jmethodID closeInternal = method(out_, "closeInternal", "()V");
    e_->CallVoidMethod(o, closeInternal);
    EXPECT_EQ("", takeException(e_));
    // The pointer is cleared although there was no writer to close, so the repeated close below
    // has nothing left to release.
    EXPECT_EQ(0, e_->GetLongField(o, outPtr_));
    e_->CallVoidMethod(o, closeInternal);
    EXPECT_EQ("", takeException(e_));
    e_->CallVoidMethod(o, method(out_, "writeInternal", "([BII)V"), a, 0, 4);
    EXPECT_NE(takeException(e_).find("VelOutputStream is not open"), std::string::npos);
    e_->CallVoidMethod(o, method(out_, "close", "(J)V"), static_cast<jlong>(0));
    EXPECT_EQ("", takeException(e_));
}

// The opens' argument checks, with their texts; the output's bad name is
// logged too.
TEST_F(StreamsTest, TheOpensRefuseBadArgumentsWithTheirTexts) {
    // A directory object without a login. It passes the null check on the directory, so a good
    // name gets as far as NoLoginException.
    LocalRef noSession(e_, e_->CallStaticObjectMethod(
                               streams_, e_->GetStaticMethodID(streams_, "noSession",
                                                               "()Lcom/quen/vantrel/DirectoryImpl;")));
    ASSERT_TRUE(noSession) << takeException(e_);
    // Both opens take a directory and a name and return a String, so one signature serves the
    // whole table.
    const char* in = "(Lcom/quen/vantrel/Directory;Lcom/quen/vantrel/DirName;)Ljava/lang/String;";
    struct Case {
        const char* program;
        bool directory;
        const char* name;  // "-": a null name; "null": a name whose text is null
        std::string want;
    };
    const std::string io = "java.io.IOException: ";
    // The texts differ slightly and are pinned as they are: a null name gives the output "Illegal
    // directory name", while the input adds "supplied". Where the directory is null the name is
    // good, so the two refusals are not mixed.
    std::vector<Case> cases = {
        {"openInput", true, "-", io + "Illegal directory name supplied"},
        {"openInput", true, "null", io + "Illegal directory name supplied"},
        {"openInput", true, "file:name=\"unterminated", io + "Illegal directory name supplied"},
        {"openInput", false, "file:name=\"a\"", io + "Illegal directory supplied"},
        {"openInput", true, "file:name=\"a\"", "NoLoginException"},
        {"openOutput", false, "file:name=\"a\"", io + "Illegal directory supplied"},
        {"openOutput", true, "-", io + "Illegal directory name"},
        {"openOutput", true, "null", io + "Illegal directory name supplied"},
        {"openOutput", true, "file:name=\"unterminated", io + "Illegal directory name supplied"},
        {"openOutput", true, "file:name=\"a\"", "NoLoginException"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.name);
        // Emptied for each case, so a line found afterwards was logged by this case and not by an
        // earlier one.
        jvmtest::truncateLog();
        jobject name = nullptr;
        if (strcmp(c.name, "-") != 0) name = fixedName(strcmp(c.name, "null") == 0 ? nullptr : c.name);
        // The Java helper catches the exception and returns it as text. One that escaped would
        // come back with the prefix "exception: " and fail the exact comparison.
        std::string got = call(c.program, in, c.directory ? noSession.get() : nullptr, name);
        if (c.want == "NoLoginException")
            EXPECT_NE(got.find("NoLoginException"), std::string::npos) << got;
        else
            EXPECT_EQ(c.want, got);
        bool logged = jvmtest::readLog().find("VelOutputStream: Illegal directory name supplied") !=
                      std::string::npos;
        // The log line is expected for one case alone, the output's name that does not parse. A
        // null name or a null text is refused without it, and so are the input's bad names.
        EXPECT_EQ(logged, strcmp(c.program, "openOutput") == 0 &&
                              strcmp(c.name, "file:name=\"unterminated") == 0);
    }
}

TEST_F(StreamsTest, TheEncodingsAreTheListedNamesAndEachOpensAConverter) {
    LocalRef cls(e_, e_->FindClass("com/quen/vantrel/VelFile"));
    jmethodID m =
        e_->GetStaticMethodID(cls.as<jclass>(), "getEncodings", "()[Ljava/lang/String;");
    LocalRef arr(e_, e_->CallStaticObjectMethod(cls.as<jclass>(), m));
    ASSERT_TRUE(arr) << takeException(e_);
    jvmtest::expectNoException(e_);
    jsize n = e_->GetArrayLength(arr.as<jobjectArray>());
    // An ASSERT, because the fixed positions read below would run past a shorter list.
    ASSERT_EQ(255, n);
    std::vector<std::string> names;
    for (jsize i = 0; i < n; i++) {
        LocalRef s(e_, e_->GetObjectArrayElement(arr.as<jobjectArray>(), i));
        names.push_back(str(e_, s.get()));
    }
    EXPECT_EQ("/UTF-8/windows-65001", names.front());
    EXPECT_EQ("/IBM424/Hebrew", names[31]);
    EXPECT_EQ("UTF16_PlatformEndian", names[32]);
    EXPECT_EQ("ibm-943_P15A-2003/windows-31j, windows-932", names[63]);
    EXPECT_EQ("ebcdic-xml-us", names.back());
    // The native table ends in a null entry just after the counted names, so it can be walked by
    // count or up to the null.
    EXPECT_EQ(nullptr, _enc[kEncodingCount]);
    // Peers show the list as it is: the whole of it, in order, pinned by its
    // checksum (the names joined by newlines).
    std::string joined;
    // The newline goes in front of each name but the first, so 255 names are joined by 254
    // newlines and there is none at the end.
    for (const std::string& e : names) joined += (joined.empty() ? "" : "\n") + e;
    EXPECT_EQ(263796611u, crc32(0, reinterpret_cast<const Bytef*>(joined.data()),
                                static_cast<uInt>(joined.size())));
    EXPECT_EQ(6097u, joined.size());
    // Refused names are gathered and printed together, so one run shows all that the installed ICU
    // does not know.
    std::vector<std::string> refused;
    for (size_t i = 0; i < names.size(); i++) {
        const std::string& e = names[i];
        // The first 32 are "/name/description"; the rest "name/aliases".
        EXPECT_EQ(i < 32, e[0] == '/') << e;
        // "/UTF-8/windows-65001" gives "UTF-8", the part between the two slashes, and
        // "ibm-943_P15A-2003/windows-31j, windows-932" gives "ibm-943_P15A-2003". A name without a
        // slash, such as "UTF16_PlatformEndian", is taken whole, because find returns npos and
        // substr then runs to the end.
        std::string conv = i < 32 ? e.substr(1, e.find('/', 1) - 1) : e.substr(0, e.find('/'));
        UErrorCode err = U_ZERO_ERROR;
        UConverter* c = ucnv_open(conv.c_str(), &err);
        // U_FAILURE is false for ICU's warnings, such as an ambiguous alias, so a name that opens
        // with a warning is accepted.
        if (U_FAILURE(err) || c == nullptr) refused.push_back(conv + " (" + u_errorName(err) + ")");
        if (c) ucnv_close(c);
    }
    EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
}

TEST_F(StreamsTest, DirNameEntryFromTextAndItsFailures) {
    LocalRef cls(e_, e_->FindClass("com/quen/vantrel/DirNameEntry"));
    jmethodID m = e_->GetStaticMethodID(cls.as<jclass>(), "createFromString",
                                        "(Ljava/lang/String;)Lcom/quen/vantrel/DirNameEntry;");
    LocalRef entry(e_, e_->CallStaticObjectMethod(cls.as<jclass>(), m,
                                                  newJString(e_, "file:name=\"r\xC3\xA9sum\xC3\xA9\"")));
    ASSERT_TRUE(entry) << takeException(e_);
    jvmtest::expectNoException(e_);
    LocalRef ec(e_, e_->GetObjectClass(entry.get()));
    jmethodID ts = e_->GetMethodID(ec.as<jclass>(), "toString", "()Ljava/lang/String;");
    LocalRef text(e_, e_->CallObjectMethod(entry.get(), ts));
    // The accented letters take two bytes each in UTF-8, so the match shows that the text survives
    // the way into Java, through the native parser and back.
    EXPECT_EQ("file:name=\"r\xC3\xA9sum\xC3\xA9\"", str(e_, text.get()));
    // The cast is needed because a braced list must deduce one element type, and a bare nullptr
    // does not have the type const char*.
    for (const char* bad : {"file:name=\"open", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(bad ? bad : "null");
        LocalRef r(e_, e_->CallStaticObjectMethod(cls.as<jclass>(), m,
                                                  bad ? newJString(e_, bad) : nullptr));
        EXPECT_FALSE(r);
        std::string thrown = takeException(e_);
        EXPECT_NE(thrown.find("Exception"), std::string::npos) << thrown;
        // A format status has a class of its own, which carries the message.
        if (bad) {
            EXPECT_EQ("com.quen.vantrel.NameFormatException: error", thrown);
        }
    }
}

TEST_F(StreamsTest, ADisconnectReachesTheJavaListenerAndItsThrowIsCleared) {
    LocalRef rc(e_, jvmtest::loadClass(e_, "jtest.streams.Streams$Recorder"));
    jmethodID init = e_->GetMethodID(rc.as<jclass>(), "<init>", "(Z)V");
    jmethodID seen = e_->GetMethodID(rc.as<jclass>(), "seen", "()Ljava/lang/String;");
    LocalRef quiet(e_, e_->NewObject(rc.as<jclass>(), init, JNI_FALSE));
    // The flag given to the constructor makes this listener throw when it is told.
    LocalRef failing(e_, e_->NewObject(rc.as<jclass>(), init, JNI_TRUE));
    jmethodID connect = e_->GetMethodID(rc.as<jclass>(), "connect", "()V");
    e_->CallVoidMethod(quiet.get(), connect);
    jvmtest::expectNoException(e_);
    // Connected second so that it is told first. In the other order the quiet listener would
    // already have been told, and the test could not show that a throw leaves the rest of the list
    // alone.
    e_->CallVoidMethod(failing.get(), connect);
    ASSERT_EQ("", takeException(e_));
    // An unconnected connection has no socket: the number is -1.
    Connection* c = Connection::create("127.0.0.1", "1", nullptr, nullptr, 448);
    ASSERT_NE(c, nullptr);
    // Fired by hand on a connection that was never opened, so no server or socket is needed.
    DirectorySPI::fireDisconnectEvent(c);
    Connection::destroy(c);
    // The failing listener is told first (newest first); its throw does not
    // reach the next listener or the caller.
    EXPECT_EQ("", takeException(e_));
    LocalRef a(e_, e_->CallObjectMethod(quiet.get(), seen));
    jvmtest::expectNoException(e_);
    LocalRef b(e_, e_->CallObjectMethod(failing.get(), seen));
    // Told on the thread that fired, with its own environment.
    EXPECT_EQ(0u, str(e_, a.get()).find("-1@")) << str(e_, a.get());
    // Equal texts show that the failing listener recorded the event before it threw, and that both
    // were told of the same one.
    EXPECT_EQ(str(e_, a.get()), str(e_, b.get()));
}

// The provider factory is handed over as a plain function with a fixed argument list, so the
// receiver's port has to reach it through a global. It must be set before a login makes the
// provider.
std::string g_ftPort;

DirectorySPI* domainWithReceiver(Directory* session, const char* domain, const char* host,
                                 const char* port, Attributes* attributes, const char* key,
                                 const RSA*) {
    // The attributes passed in belong to this function, which frees them and hands the provider a
    // new set holding just the file-transfer port. The key argument at the end is replaced by
    // null.
    delete attributes;
    auto* a = new Attributes();
    a->setAttribute("ftPort", g_ftPort.c_str(), 0);
    return new NetClientSPI(session, domain, host, port, a, key, nullptr);
}

// The login server and the test receiver, with the domain's provider made so
// that the receiver is its file-transfer port (the host hands a domain
// provider its domain's attributes).
struct RemoteFiles {
    // The members, the login server among them, are built before this body runs, so its port is
    // known here. The receiver has to be started before its port can be read and left for the
    // factory.
    explicit RemoteFiles(const fs::path& dir) : root(dir / "receiver") {
        setDirTimeScale(0.2);
        Connection::setTrustFile(certs::get().caFile.c_str());
        fs::create_directories(root);
        ftrecv::Options o;
        o.root = root.string();
        o.record = false;
        receiver = std::make_unique<ftrecv::Receiver>(o);
        // Kept as a flag because gtest's fatal assertions cannot be used in a constructor; each
        // test asserts it before going on.
        started = receiver->start() > 0;
        g_ftPort = receiver->portText();
        setNetworkProviderFactory(domainWithReceiver);
        registerNetClientFactories();
        // The login server's port is part of the name: port 5000 would give "java5000.test".
        domain = "java" + server.portText() + ".test";
    }
    // The trust file, the factory and the time scale outlast this object, so they are put back for
    // the tests that follow. This body runs before the members are destroyed, so the receiver and
    // the login server are still there while it does.
    ~RemoteFiles() {
        Connection::setTrustFile(nullptr);
        setNetworkProviderFactory(nullptr);
        setDirTimeScale(1);
    }
    // Where the receiver keeps the file a name opens: the peer names each
    // resolved object after its class, so the remote path is "file:" and
    // the name's text.
    fs::path pathOf(const char* name) const {
        int err = 0;
        std::unique_ptr<DirName> n(DirName::createFromString(name, &err));
        char* t = n ? n->toString(nullptr) : nullptr;
        std::string r = std::string("file:") + (t ? t : "");
        // The text came from toString as C memory, so it goes back through free, which accepts the
        // null left by a name that did not parse.
        free(t);
        return root / r;
    }
    // The login arguments as Java strings: domain, host, port.
    std::vector<jstring> login(JNIEnv* e) const {
        return {newJString(e, domain.c_str()), newJString(e, "127.0.0.1"),
                newJString(e, server.portText().c_str())};
    }

    fs::path root;
    std::unique_ptr<ftrecv::Receiver> receiver;
    bool started = false;
    loginsrv::LoginServer server;
    std::string domain;
};

// The whole road from Java: log in, read a file through VelInputStream and
// write one through VelOutputStream.
TEST_F(StreamsTest, AJavaProgramReadsAndWritesRemoteFilesThroughTheReceiver) {
    RemoteFiles rf(dir_);
    ASSERT_TRUE(rf.started);
    const char* readName = "file:name=\"data.bin\"";
    const char* writeName = "file:name=\"written.txt\"";
    std::string content(300000, '\0');
    // 13 is odd, so the low byte runs through all 256 values before it repeats. Zero bytes and
    // bytes above 127 are thus in the data, and a misplaced block would alter the checksum.
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 13 + 5);
    // Placed straight into the receiver's folder, under the path that a remote open of this name
    // resolves to, before the Java program asks for it.
    std::ofstream(rf.pathOf(readName), std::ios::binary) << content;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                      static_cast<uInt>(content.size()));
    // The check mark is three bytes in UTF-8, so the stored file also shows that text beyond ASCII
    // arrives with its bytes unchanged.
    const std::string payload = "written from Java \xE2\x9C\x93";

    std::vector<jstring> l = rf.login(e_);
    std::string out = call(
        "endToEnd",
        "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/"
        "String;Ljava/lang/String;I)Ljava/lang/String;",
        l[0], l[1], l[2], newJString(e_, readName), newJString(e_, writeName),
        newJString(e_, payload.c_str()), static_cast<jint>(7000));
    EXPECT_NE(out.find("login=Login successful "), std::string::npos) << out;
    EXPECT_NE(out.find(" empty=0 end=-1 after=-1 "), std::string::npos) << out;
    // Size and CRC-32 stand for the content, so the helper can report 300000 bytes in one short
    // line.
    EXPECT_NE(out.find(" read=" + std::to_string(content.size()) + " crc=" + std::to_string(crc)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" writeAfterClose=VelOutputStream is not open"), std::string::npos) << out;
    // Read from the receiver's disk and not through the Java streams, so the check does not lean
    // on the reading side tested above.
    std::ifstream back(rf.pathOf(writeName), std::ios::binary);
    std::stringstream got;
    got << back.rdbuf();
    EXPECT_EQ(payload, got.str());
}

// The receiver's failures reach the Java caller as IOExceptions over the
// status's exception: a file that is not there (on the first read), and a
// write it refuses (on the open).
TEST_F(StreamsTest, RemoteFailuresReachJavaAsIOExceptions) {
    RemoteFiles rf(dir_);
    ASSERT_TRUE(rf.started);
    std::vector<jstring> l = rf.login(e_);
    std::string read = call("tryRead",
                            "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/"
                            "String;)Ljava/lang/String;",
                            l[0], l[1], l[2], newJString(e_, "file:name=\"missing.bin\""));
    // A find result of 0 means the text begins with this, so the outer exception is the
    // IOException; the status's own exception is looked for in the brackets after it.
    EXPECT_EQ(0u, read.find("java.io.IOException: ")) << read;
    EXPECT_NE(read.find("Exception)"), std::string::npos) << read;
    EXPECT_EQ(std::string::npos, read.find("read ")) << read;

    ftrecv::Fault f;
    f.kind = ftrecv::FaultKind::Fail;
    f.step = 1;
    f.message = "Injected refusal";
    // Set after the read has finished, so the fault meets the write and not the missing-file case
    // above.
    rf.receiver->setFault(f);
    std::string wrote = call("tryWrite",
                             "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/"
                             "String;Ljava/lang/String;)Ljava/lang/String;",
                             l[0], l[1], l[2], newJString(e_, "file:name=\"refused.txt\""),
                             newJString(e_, "never stored"));
    // The writer's start fails: a refusal is status 23, whose class carries
    // no text.
    EXPECT_EQ("open: java.io.IOException: null (PermissionDeniedException)", wrote);
    // The refusal comes at the open, before any data is sent, so the receiver must not have left
    // even an empty file.
    EXPECT_FALSE(fs::exists(rf.pathOf("file:name=\"refused.txt\"")));
}

}  // namespace
