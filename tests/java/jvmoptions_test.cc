/*
 * Checks the option list that buildJvmOptions makes for the Java virtual machine, the heap sizes
 * behind it and the lines it logs, all without starting a machine. A test fills a fresh
 * installation tree under /tmp with jars, properties and a java.options file, sets fields of in_,
 * builds the list and compares texts. The memory figures come from two globals that SetUp resets,
 * so the expected sizes do not depend on the computer running the tests. The log is a file read
 * back as text; loops that build once per case empty it first, so that a match can only come from
 * the current case.
 */
#include "java/jvmoptions.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/log.h"
#include "runtime/sysutil.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The injected memory: megabytes of a machine with 4096-byte pages, and an
// optional cgroup limit.
long long gMachineMB = 16384;
std::optional<uint64_t> gCgroupBytes;
// Takes no arguments, so a test chooses its machine through the two globals before it builds. The
// division comes first, so gMachineMB should be a multiple of 4: 16384 / 4 * 1024 gives 4194304
// pages, which at 4096 bytes each is 16 GiB.
MemoryInfo fakeMemory() {
    MemoryInfo m;
    m.pageSize = 4096;
    // availMB = ((P / 1024) * (4096 / 128)) / 8 = (P / 1024) * 4
    m.physPages = gMachineMB / 4 * 1024;
    m.cgroupLimit = gCgroupBytes;
    m.cgroupSource = "/fake/memory.max";
    return m;
}

// Owns one temporary folder per test. The installation root is a subfolder of it, which leaves
// room beside the root for the log, link targets and a chroot copy, and lets a test change the
// mode of the root's parent.
class JvmOptionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = "/tmp/jvmopt.XXXXXX";
        // mkdtemp writes the final name into tmpl itself, so dir_ can only be set after this call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // mkdtemp creates the folder with mode 0700. 0755 lets others read it but still not write,
        // which matters because a parent of the root that others can write gets the option files
        // refused.
        chmod(dir_.c_str(), 0755);
        root_ = dir_ / "root";
        for (const char* d : {"bin", "lib/boot", "lib/thirdparty"})
            fs::create_directories(root_ / d);
        log_ = dir_ / "t.log";
        ASSERT_EQ(setLog(log_.c_str()), 0);
        gMachineMB = 16384;
        gCgroupBytes.reset();
        in_.installRoot = root_.string();
        in_.memory = fakeMemory;
        // The files a test creates belong to the effective user, so naming that user here makes
        // them pass the owner check.
        in_.hostUid = geteuid();
    }
    void TearDown() override {
        setLog("");
        // Link targets and the chroot copy lie under dir_ too, so one recursive removal takes
        // everything.
        fs::remove_all(dir_);
    }
    // Replaces the file if it exists. The path must be relative, since joining an absolute one
    // would drop root_, and its folder must exist already, since a failed open is not reported.
    void write(const std::string& rel, const std::string& text) {
        std::ofstream(root_ / rel, std::ios::binary) << text;
    }
    // Reads the tree and in_ afresh on each call and keeps only the option texts. A test that
    // needs extraInfo or the sizes calls buildJvmOptions itself.
    std::vector<std::string> build() {
        std::vector<std::string> v;
        for (const JvmOption& o : buildJvmOptions(in_, &marker_)) v.push_back(o.text);
        return v;
    }
    std::string logText() { return readFile(log_); }
    // The expected class path option: the two jars of bin first, then the given paths relative to
    // the root, in the order given. The bin jars are expected even in tests that never create
    // them.
    std::string cp(const std::vector<std::string>& jars) {
        std::string s = "-Djava.class.path=" + root_.string() +
                        "/bin/vantrel.jar:" + root_.string() + "/bin/velagent.jar";
        for (const std::string& j : jars) s += ":" + root_.string() + "/" + j;
        return s;
    }

    fs::path dir_, root_, log_;
    JvmStartInput in_;
    // Only its address is used: it is passed in as the hook and must come back as extraInfo of the
    // "abort" option.
    int marker_ = 0;
};

TEST_F(JvmOptionsTest, FixtureTreeGivesOptionsInTableOrder) {
    write("lib/boot/ab.jar", "");
    write("lib/boot/a.jar", "");      // one-character stem: not on the class path
    write("lib/boot/ab:cd.jar", "");  // would be two entries, one of them relative
    write("lib/thirdparty/tp.jar", "");
    // Covers the line rules of a properties file: comments and empty lines give nothing, a
    // carriage return before the newline is dropped, and blanks inside or before the key stay as
    // they are behind the added -D.
    write("lib/boot/ab.properties", "# comment\n\nquen.x=1\r\n  spaced = kept\n");
    write("lib/boot/x.properties", "never.read=1\n");  // one-character stem
    write("java.options", "-Xmx2g\n#-Xss1m\n\n -Xms1g\n-Xss4m\r\n-Dlast=1");
    std::vector<std::string> got = build();
    // The whole list is compared, so order and absence count as well. The file's -Xmx2g and -Xss4m
    // displace the defaults for those two, while -Xms is still added with the computed 4651 MB,
    // because the file's line starts with a blank and does not count as one.
    std::vector<std::string> want = {
        cp({"lib/boot/ab.jar", "lib/thirdparty/tp.jar"}),
        "-Xrs",
        "-XX:+UseConcMarkSweepGC",
        "-XX:CMSInitiatingOccupancyFraction=80",
        "-XX:ParGCCardsPerStrideChunk=32768",
        "-Dlog4j.configuration=file:///" + root_.string() + "/log4j.properties",
        "-Dquen.x=1",
        "-D  spaced = kept",
        "-Xmx2g",
        " -Xms1g",  // a blank before it: added unchanged, not an -Xms line
        "-Xss4m",
        "-Dlast=1",  // last line without a newline, whole
        "-Xms4651m",
        "-XX:NewSize=783m",
        "-XX:MaxNewSize=783m",
        "-Dvantrel.dh=890",
        "abort",
    };
    EXPECT_THAT(got, ElementsAreArray(want));
    std::string l = logText();
    EXPECT_THAT(l, HasSubstr("ab:cd.jar: the name holds a ':'"));
    EXPECT_THAT(l, HasSubstr("   Applying option '-Xmx2g' to the JVM"));
    EXPECT_THAT(l, Not(HasSubstr("Applying option '#-Xss1m'")));
    EXPECT_THAT(l, HasSubstr("JVM Parameters: "));
    EXPECT_THAT(l, HasSubstr("    -Dvantrel.dh=890"));
}

TEST_F(JvmOptionsTest, AbortCarriesTheHookAndFlagsAddTheirOptions) {
    // Leaves out the three collector options that follow -Xrs in the previous test; the garbage
    // collection log options come in their place.
    in_.ignoreMarkAndSweep = true;
    in_.logGc = true;
    in_.servesDomain = "dom";
    in_.assetName = "a1";
    in_.valgrind = true;
    std::vector<JvmOption> o = buildJvmOptions(in_, &marker_);
    ASSERT_FALSE(o.empty());
    EXPECT_EQ(o.back().text, "abort");
    EXPECT_EQ(o.back().extraInfo, &marker_);
    std::vector<std::string> t;
    for (auto& x : o) t.push_back(x.text);
    // The first 14 options are those that come before the heap defaults. The number must match the
    // length of want and the start of tail below, so a new fixed option changes all three.
    std::vector<std::string> head(t.begin(), t.begin() + 14);
    std::vector<std::string> want = {
        cp({}),
        "-Xrs",
        "-Xloggc:" + root_.string() + "/logs/gc-%t.log",
        "-XX:+PrintGCDetails",
        "-XX:+PrintGCDateStamps",
        "-XX:+PrintGCCause",
        "-XX:+PrintTenuringDistribution",
        "-XX:+UseGCLogFileRotation",
        "-XX:NumberOfGCLogFiles=3",
        "-XX:GCLogFileSize=5M",
        "-Dquen.serves=dom",
        "-Djava.compiler=NONE",
        "-Dquen.assetName=a1",
        "-Dlog4j.configuration=file:///" + root_.string() + "/log4j.properties"};
    EXPECT_THAT(head, ElementsAreArray(want));
    // No java.options: the defaults are all added, in their order.
    std::vector<std::string> tail(t.begin() + 14, t.end());
    EXPECT_THAT(tail, ElementsAreArray({"-Xss2m", "-Xmx4651m", "-Xms4651m", "-XX:NewSize=783m",
                                        "-XX:MaxNewSize=783m", "-Dvantrel.dh=890", "abort"}));
}

// One row of inputs and expected results. A zero in perfDh, perfSh or perfEden means not set; a
// value there replaces the computed one and shows as an override in the log. perfEden is a
// fraction of SH, while eden is in megabytes.
struct SizingCase {
    long long machineMB;
    std::optional<uint64_t> cgroupBytes;
    double factor;
    int perfDh, perfSh;
    double perfEden;
    int dh, sh, eden, xmx;
    bool dhOverride, shOverride, edenOverride;
};

TEST_F(JvmOptionsTest, SizingCasesWithInjectedMemory) {
    // The expected numbers hang together: Xmx is DH + SH + 200, and Eden is 22% of SH rounded down
    // unless perfEden gives another share. In the first row 890 + 3561 + 200 = 4651 and 0.22 *
    // 3561 = 783.42 gives 783; with 0.3 it is 1068. In the last row 2 * 1073741723 + 200 =
    // 2147483646, one below the largest int.
    const SizingCase cases[] = {
        {16384, {}, 1.0, 0, 0, 0, 890, 3561, 783, 4651, false, false, false},
        {8192, {}, 0.5, 0, 0, 0, 222, 890, 195, 1312, false, false, false},
        {16384, {}, 1.0, 512, 2048, 0, 512, 2048, 450, 2760, true, true, false},
        {16384, {}, 1.0, 0, 0, 0.3, 890, 3561, 1068, 4651, false, false, true},
        // A cgroup limit of 8 GiB on a 16 GiB machine sizes as 8 GiB.
        {16384, uint64_t{8192} << 20, 0.5, 0, 0, 0, 222, 890, 195, 1312, false, false, false},
        // A limit above the machine changes nothing.
        {8192, uint64_t{65536} << 20, 0.5, 0, 0, 0, 222, 890, 195, 1312, false, false, false},
        // An absurd share factor holds DH and SH where Xmx still is an int.
        {16384,
         {},
         1e12,
         0,
         0,
         0,
         1073741723,
         1073741723,
         236223179,
         2147483646,
         false,
         false,
         false},
    };
    for (const SizingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.machineMB << " MB factor " << c.factor);
        gMachineMB = c.machineMB;
        gCgroupBytes = c.cgroupBytes;
        in_.perfShareFactor = c.factor;
        in_.perfDh = c.perfDh;
        in_.perfSh = c.perfSh;
        in_.perfEden = c.perfEden;
        std::ofstream(log_, std::ios::trunc);
        JvmSizing s;
        // The sizes are read from the third argument as well as from the option texts, so a
        // mismatch between the two shows up.
        std::vector<JvmOption> o = buildJvmOptions(in_, nullptr, &s);
        EXPECT_EQ(s.dh, c.dh);
        EXPECT_EQ(s.sh, c.sh);
        EXPECT_EQ(s.eden, c.eden);
        EXPECT_EQ(s.xmx, c.xmx);
        std::vector<std::string> t;
        for (auto& x : o) t.push_back(x.text);
        std::string x = std::to_string(c.xmx), e = std::to_string(c.eden);
        EXPECT_THAT(t, ::testing::IsSupersetOf(
                           {"-Xmx" + x + "m", "-Xms" + x + "m", "-XX:NewSize=" + e + "m",
                            "-XX:MaxNewSize=" + e + "m", "-Dvantrel.dh=" + std::to_string(c.dh)}));
        std::string l = logText();
        // The newline is part of the match on purpose: without it the text for a computed value
        // would also match the same value marked as an override. The blank after "meg" is there in
        // both forms.
        auto line = [](const char* name, int v, bool over) {
            return std::string(name) + ": " + std::to_string(v) + " meg " +
                   (over ? "(override)" : "") + "\n";
        };
        EXPECT_THAT(l, HasSubstr(line("DH", c.dh, c.dhOverride)));
        EXPECT_THAT(l, HasSubstr(line("SH", c.sh, c.shOverride)));
        EXPECT_THAT(l, HasSubstr(line("Eden", c.eden, c.edenOverride)));
        EXPECT_THAT(l, HasSubstr("Implied Xmx: " + x + " meg"));
        // Both the machine's memory and the cgroup's limit are logged.
        EXPECT_THAT(l, HasSubstr("Machine memory is: " + std::to_string(c.machineMB) + " meg"));
        // The limit is logged in megabytes, hence the shift by 20 bits. The machine line above
        // keeps the machine's own figure even where the smaller limit decides the sizes.
        if (c.cgroupBytes)
            EXPECT_THAT(l, HasSubstr("cgroup limit (/fake/memory.max): " +
                                     std::to_string(*c.cgroupBytes >> 20) + " meg"));
        else
            EXPECT_THAT(l, HasSubstr("no cgroup limit"));
        EXPECT_THAT(l, HasSubstr("VQ#6 { \"avail\": "));
    }
}

// Each case loosens the mode of one path and expects what depends on it to vanish from the
// options, with the reason logged. The paths range from the file itself to its folder and to the
// folder above the root.
TEST_F(JvmOptionsTest, FilesOthersCanWriteAreRefused) {
    write("lib/boot/zz.jar", "");
    write("lib/boot/ab.properties", "from.boot=1\n");
    write("java.options", "-Dfrom.options=1\n");
    struct Case {
        const char* what;
        fs::path path;
        mode_t mode;
        const char* goneOption;  // substring of an option that must be missing
    } cases[] = {
        {"group-writable java.options", root_ / "java.options", 0664, "-Dfrom.options=1"},
        {"world-writable lib/boot", root_ / "lib/boot", 0777, "zz.jar"},
        {"group-writable properties", root_ / "lib/boot/ab.properties", 0660, "-Dfrom.boot=1"},
        {"world-writable parent of the root", dir_, 0757, "-Dfrom.options=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat st;
        ASSERT_EQ(stat(c.path.c_str(), &st), 0);
        chmod(c.path.c_str(), c.mode);
        std::ofstream(log_, std::ios::trunc);
        std::vector<std::string> t = build();
        // Puts the permission bits back before any check, so that the next case starts from a tree
        // with a single fault; the mask strips the file type from st_mode.
        chmod(c.path.c_str(), st.st_mode & 07777);
        // Searches inside every option rather than for an equal one, because a jar such as zz.jar
        // would appear only as a part of the class path.
        for (const std::string& o : t) EXPECT_THAT(o, Not(HasSubstr(c.goneOption)));
        EXPECT_THAT(logText(), HasSubstr("writable by group or others"));
    }
    // Owned by another user (not root, not the host's user).
    if (geteuid() == 0) {
        // Changing the owner needs root, so this part runs only then. The host's user is 0 in that
        // case, and 65534 is neither of the accepted owners.
        ASSERT_EQ(chown((root_ / "java.options").c_str(), 65534, 65534), 0);
        std::ofstream(log_, std::ios::trunc);
        std::vector<std::string> t = build();
        for (const std::string& o : t) EXPECT_THAT(o, Not(HasSubstr("-Dfrom.options=1")));
        EXPECT_THAT(logText(), HasSubstr("owned by another user"));
    }
    // And with everything back in order both are read.
    if (geteuid() == 0) chown((root_ / "java.options").c_str(), 0, 0);
    std::vector<std::string> t = build();
    EXPECT_THAT(t, ::testing::Contains("-Dfrom.options=1"));
    EXPECT_THAT(t, ::testing::Contains("-Dfrom.boot=1"));
}

// A link is judged by its target: both links lie in the same well-kept lib/boot, and only the one
// leading into the 0777 folder is refused. An accepted jar stays on the class path under the
// link's name, not the target's.
TEST_F(JvmOptionsTest, LinkedJarsAreCheckedWhereTheyPoint) {
    fs::create_directories(dir_ / "good");
    fs::create_directories(dir_ / "open");
    fs::permissions(dir_ / "open", fs::perms(0777));
    std::ofstream(dir_ / "good/real.jar") << "";
    std::ofstream(dir_ / "open/planted.jar") << "";
    fs::create_symlink(dir_ / "good/real.jar", root_ / "lib/boot/linked.jar");
    fs::create_symlink(dir_ / "open/planted.jar", root_ / "lib/boot/planted.jar");
    // The two jars of bin are checked one by one too.
    std::ofstream(root_ / "bin/velagent.jar") << "";
    // One jar of bin is a plain file and the other a link into the open folder, so the check must
    // drop vantrel.jar and still keep velagent.jar.
    fs::create_symlink(dir_ / "open/planted.jar", root_ / "bin/vantrel.jar");
    std::vector<std::string> t = build();
    EXPECT_THAT(t[0], HasSubstr("lib/boot/linked.jar"));
    EXPECT_THAT(t[0], HasSubstr("bin/velagent.jar"));
    EXPECT_THAT(t[0], Not(HasSubstr("planted.jar")));
    EXPECT_THAT(t[0], Not(HasSubstr("bin/vantrel.jar")));
    EXPECT_THAT(logText(), HasSubstr("open is writable by group or others"));
}

// Exceeds three limits in one build: the number of lines taken from files, the length of a line
// and the length of the class path. What does not fit must be left out as a whole, and the fixed
// options that come later must survive.
TEST_F(JvmOptionsTest, LimitsRefuseWholeOptionsNeverCut) {
    std::string opts;
    for (int i = 0; i < 30; ++i) opts += "-Dn" + std::to_string(i) + "=1\n";
    opts += "-Dlong=" + std::string(5000, 'x') + "\n";
    write("java.options", opts);
    // A jar whose name would take the class path past the option limit.
    write("lib/thirdparty/" + std::string(200, 'j') + ".jar", "");
    std::string longJarDir = "lib/boot";
    // File names are commonly limited to 255 bytes, so the length has to come from the number of
    // jars: each entry takes about 220 characters with the root's path, some 5500 for all 25.
    for (int i = 0; i < 25; ++i)
        write(longJarDir + "/" + std::to_string(i) + std::string(180, 'k') + ".jar", "");
    std::vector<std::string> t = build();
    EXPECT_LE(t.size(), static_cast<size_t>(kMaxOptions));
    int fileLines = 0;
    for (const std::string& o : t) {
        EXPECT_LE(o.size(), kMaxOptionText);
        // rfind with position 0 is a test for a prefix. It counts only the numbered lines of
        // java.options, not the defaults.
        if (o.rfind("-Dn", 0) == 0) ++fileLines;
        EXPECT_THAT(o, Not(HasSubstr("-Dlong=")));
    }
    // Of -Dn0 to -Dn29 the first 24 are taken, so -Dn24 is the first one refused and the one the
    // log names.
    EXPECT_EQ(fileLines, kMaxFileLines);
    // Every jar on the class path is whole: each entry ends in ".jar".
    std::string cpo = t[0].substr(strlen("-Djava.class.path="));
    std::stringstream ss(cpo);
    std::string entry;
    while (std::getline(ss, entry, ':')) EXPECT_THAT(entry, ::testing::EndsWith(".jar"));
    std::string l = logText();
    EXPECT_THAT(l, HasSubstr("the option files add at most 24 options: -Dn24=1"));
    EXPECT_THAT(l, HasSubstr("longer than 4095 characters"));
    EXPECT_THAT(l, HasSubstr("Class path refused"));
    // The later fixed options are all still there.
    EXPECT_EQ(t.back(), "abort");
    EXPECT_THAT(t, ::testing::Contains("-Dvantrel.dh=890"));
}

TEST_F(JvmOptionsTest, UnderAChrootTheFilesOpenedAreTheOnesChecked) {
    // The listings come from the chroot's copy, which is in order; the files
    // the virtual machine and the reader open are the root's own, which
    // others can write.
    fs::path jail = dir_ / "jail";
    // relative_path drops the leading slash. Joining the absolute root_ directly would discard
    // jail and give root_ itself.
    fs::create_directories(jail / root_.relative_path());
    fs::copy(root_, jail / root_.relative_path(), fs::copy_options::recursive);
    // Both trees get the same files, so the listing finds them in the copy, and only the modes set
    // next on the real ones can cause a refusal.
    for (const fs::path& base : {jail / root_.relative_path(), root_}) {
        std::ofstream(base / "java.options") << "-Dfrom.options=1\n";
        std::ofstream(base / "lib/boot/zz.jar") << "";
        std::ofstream(base / "lib/boot/ab.properties") << "from.boot=1\n";
    }
    for (const char* f : {"java.options", "lib/boot/zz.jar", "lib/boot/ab.properties"})
        chmod((root_ / f).c_str(), 0666);
    ASSERT_EQ(s_set_chroot_path(jail.c_str()), 0);
    std::vector<std::string> t = build();
    // The chroot path outlives the call to build, so it is reset before the checks and does not
    // reach later tests.
    s_set_chroot_path(nullptr);
    for (const std::string& o : t) {
        EXPECT_THAT(o, Not(HasSubstr("-Dfrom.options=1")));
        EXPECT_THAT(o, Not(HasSubstr("-Dfrom.boot=1")));
        EXPECT_THAT(o, Not(HasSubstr("zz.jar")));
    }
    EXPECT_THAT(logText(), HasSubstr("writable by group or others"));
}

// Tests each limit at its edge. "p.ok=" is 5 characters, so the line is exactly kMaxPropertiesLine
// long and is added; "p.long=" is 7 with one filler fewer taken off, which makes it one character
// too long. The line ending does not count, nor does the -D put before a property.
TEST_F(JvmOptionsTest, LinesPastTheirLimitAreRefusedWhole) {
    struct Case {
        const char* file;
        std::string line;
        bool added;
    } cases[] = {
        {"lib/boot/ab.properties", "p.ok=" + std::string(kMaxPropertiesLine - 5, 'a'), true},
        {"lib/boot/ab.properties", "p.long=" + std::string(kMaxPropertiesLine - 6, 'b'), false},
        {"java.options", "-Dok=" + std::string(kMaxOptionsLine - 5, 'c'), true},
        {"java.options", "-Dlong=" + std::string(kMaxOptionsLine - 6, 'd'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 8));
        fs::remove(root_ / "lib/boot/ab.properties");
        fs::remove(root_ / "java.options");
        write(c.file, c.line + "\r\n");
        std::ofstream(log_, std::ios::trunc);
        std::vector<std::string> t = build();
        // A line of java.options is an option as it stands, while a property gets -D in front.
        std::string want = c.line[0] == '-' ? c.line : "-D" + c.line;
        EXPECT_EQ(std::count(t.begin(), t.end(), want), c.added ? 1 : 0);
        if (c.added) continue;
        // Not cut either: no option holds any of it.
        for (const std::string& o : t) EXPECT_THAT(o, Not(HasSubstr(c.line.substr(0, 7))));
        EXPECT_THAT(logText(), HasSubstr("line 1 refused"));
    }
}

TEST_F(JvmOptionsTest, SecretPropertyValuesAreMaskedInTheLogOnly) {
    // The sensitive words are matched without regard to case, and the option that starts with a
    // blank must be masked as well although it does not begin with -D.
    write("java.options",
          "-Ddb.Password=hunter2\n-Dapi.token=tok123\n-Dplain=visible\n"
          "-Dapp.Secret=s3cr3t\n -Dspaced.password=blank1\n");
    write("lib/boot/ab.properties", "store.key=k3y\n");
    std::vector<std::string> t = build();
    // The machine itself must still receive the real values; masking applies to the logged text
    // alone.
    EXPECT_THAT(t, ::testing::IsSupersetOf(
                       {"-Ddb.Password=hunter2", "-Dapi.token=tok123", "-Dstore.key=k3y"}));
    std::string l = logText();
    for (const char* secret : {"hunter2", "tok123", "k3y", "s3cr3t", "blank1"})
        EXPECT_THAT(l, Not(HasSubstr(secret)));
    EXPECT_THAT(l, HasSubstr("-Ddb.Password=********"));
    EXPECT_THAT(l, HasSubstr("-Dplain=visible"));
    // The mask has eight stars for a value of one character too, so it does not give away the
    // length.
    EXPECT_EQ(maskedOption("-Dmy.credentials=x"), "-Dmy.credentials=********");
    EXPECT_EQ(maskedOption("-Xmx2g"), "-Xmx2g");
}

TEST_F(JvmOptionsTest, ProfilerAgentOnlyWhenItsLibraryExists) {
    in_.profileJava = true;
    // A missing library only drops the agent option, and the list is still built. An empty file is
    // enough for the second half, as the library is not loaded here.
    in_.profilerLibrary = (dir_ / "missing.so").string();
    std::vector<std::string> t = build();
    for (const std::string& o : t) EXPECT_THAT(o, Not(HasSubstr("-agentpath:")));
    write("agent.so", "");
    in_.profilerLibrary = (root_ / "agent.so").string();
    t = build();
    EXPECT_THAT(t, ::testing::Contains("-agentpath:" + in_.profilerLibrary + "=port=8849"));
    EXPECT_THAT(logText(), HasSubstr("Will enable java profiling via jprofiler"));
}

// readCgroupLimit gets the mount folder and the text of a process's cgroup list, so a small tree
// of files can play both versions. Lines have the form id:controllers:path, and version 2 leaves
// the controllers empty.
TEST_F(JvmOptionsTest, CgroupLimitFromV2AndV1Files) {
    fs::path cg = dir_ / "cg";
    fs::create_directories(cg / "a/b");
    fs::create_directories(cg / "memory/x");
    std::string src;
    std::ofstream(cg / "a/b/memory.max") << "max\n";
    // "max" is how version 2 says there is no limit, so no value comes back rather than a number.
    EXPECT_FALSE(readCgroupLimit(cg.string(), "0::/a/b\n", &src).has_value());
    std::ofstream(cg / "a/b/memory.max") << "1073741824\n";
    EXPECT_EQ(readCgroupLimit(cg.string(), "0::/a/b\n", &src), uint64_t{1} << 30);
    EXPECT_EQ(src, (cg / "a/b/memory.max").string());
    std::ofstream(cg / "memory/x/memory.limit_in_bytes") << "536870912\n";
    // For version 1 the memory controller has to be found within a comma-separated list, and its
    // path is looked up under the "memory" folder; the systemd line is passed over.
    EXPECT_EQ(readCgroupLimit(cg.string(), "5:cpu,memory:/x\n1:name=systemd:/\n", &src),
              uint64_t{1} << 29);
    // v1 reports no limit as a huge number.
    std::ofstream(cg / "memory/x/memory.limit_in_bytes") << "9223372036854771712\n";
    EXPECT_FALSE(readCgroupLimit(cg.string(), "5:memory:/x\n", &src).has_value());
    // Text that is not a number counts as no limit, not as a limit of 0.
    std::ofstream(cg / "memory/x/memory.limit_in_bytes") << "garbage\n";
    EXPECT_FALSE(readCgroupLimit(cg.string(), "5:memory:/x\n", &src).has_value());
}

}  // namespace
