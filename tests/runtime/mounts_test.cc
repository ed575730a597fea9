// The mount-table parser on fixtures, the bounded size query, and the list of
// this machine's mounts.

#include "runtime/mounts.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/sysutil.h"

namespace {

// Sizes that tell the mount points apart: 1000 units of 4 KB per character of
// the path, half of them free; "/mnt/fail" cannot be queried.
int fakeStat(const char* path, struct statvfs* st) {
    // The failure path sets errno and leaves st unwritten, so the parser gets no numbers to copy
    // for this mount point and has to list the entry with zeros.
    if (strcmp(path, "/mnt/fail") == 0) {
        errno = EACCES;
        return -1;
    }
    memset(st, 0, sizeof *st);
    // The path length makes the sizes traceable to one mount point: "/mnt/home" has 9 characters,
    // so 9000 fragments of 4 KB give 36000 KB in total, 18000 free and 14400 available.
    unsigned long n = strlen(path);
    st->f_frsize = 4096;
    st->f_bsize = 1 << 20;  // must not be used: sizes count in fragments
    st->f_blocks = 1000 * n;
    st->f_bfree = 500 * n;
    st->f_bavail = 400 * n;
    st->f_files = 100 * n;
    st->f_ffree = 60 * n;
    // Seven fits no multiple of 60, so a parser that copied this field into availFiles would fail
    // the check for 60 per character.
    st->f_favail = 7;
    return 0;
}

int smallUnitStat(const char*, struct statvfs* st) {
    memset(st, 0, sizeof *st);
    st->f_frsize = 512;
    st->f_blocks = 2048;
    st->f_bfree = 3;
    st->f_bavail = 1;
    return 0;
}

struct Listed {
    std::string source, mountPoint, type;
    long long totalKB, freeKB, availKB, files, freeFiles, availFiles;
};

// Turns the linked list into plain values and frees it before any test looks at them, so a failed
// assertion in a test cannot leak it. The stream stays the caller's to close.
std::vector<Listed> parse(FILE* f, VelStatFn stat) {
    VelFsEntry* list = s_parse_mounts(f, stat);
    std::vector<Listed> out;
    for (VelFsEntry* e = list; e != nullptr; e = e->next) {
        EXPECT_EQ(e->reservedText, nullptr);
        EXPECT_EQ(e->reserved, 0);
        // The strings of Listed copy the entry's text, which is why they remain valid after the
        // list is freed below.
        out.push_back({e->source, e->mountPoint, e->type, e->totalKB, e->freeKB, e->availKB,
                       e->files, e->freeFiles, e->availFiles});
    }
    s_free_fsstat(list);
    return out;
}

std::vector<Listed> parseFile(const char* path, VelStatFn stat) {
    FILE* f = fopen(path, "r");
    EXPECT_NE(f, nullptr) << path;
    // An ASSERT macro returns void and cannot be used in a function with a result, so the failure
    // is recorded above and the empty vector keeps parse() from reading a null stream.
    if (f == nullptr) return {};
    auto out = parse(f, stat);
    fclose(f);
    return out;
}

TEST(Mounts, ParserKeepsLocalAndNfsTypesInOrder) {
    auto got = parseFile(VANTREL_TEST_DATA "/mounts/linux.txt", fakeStat);
    struct Expected {
        const char* source;
        const char* mountPoint;
        const char* type;
    } expected[] = {
        {"/dev/sda1", "/", "ext4"},
        {"/dev/sda2", "/home", "xfs"},
        {"/dev/sdb1", "/data", "btrfs"},
        {"fileserver:/export/home", "/mnt/home", "nfs"},
        {"fileserver:/export/projects", "/mnt/my projects", "nfs4"},  // "\040" decoded
        {"/dev/sdc1", "/mnt/fail", "ext3"},
        {"/dev/sdd1", "/media/mac", "hfsplus"},
        {"/dev/sdf1", "/mnt/ext2", "ext2"},
    };
    // This has to stop the test on a mismatch, because the loop indexes expected by positions in
    // got.
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].source, expected[i].source) << i;
        EXPECT_EQ(got[i].mountPoint, expected[i].mountPoint) << i;
        EXPECT_EQ(got[i].type, expected[i].type) << i;
        // The length is that of the decoded name. "/mnt/my projects" has 16 characters and must
        // show 64000 KB; had the query been asked with "\040" still in the path, 19 characters
        // would give 76000.
        long long n = static_cast<long long>(got[i].mountPoint.size());
        if (got[i].mountPoint == "/mnt/fail") {
            // Listed, without sizes.
            EXPECT_EQ(got[i].totalKB, 0);
            EXPECT_EQ(got[i].files, 0);
            continue;
        }
        EXPECT_EQ(got[i].totalKB, 4000 * n) << i;
        EXPECT_EQ(got[i].freeKB, 2000 * n) << i;
        EXPECT_EQ(got[i].availKB, 1600 * n) << i;
        EXPECT_EQ(got[i].files, 100 * n) << i;
        EXPECT_EQ(got[i].freeFiles, 60 * n) << i;
        EXPECT_EQ(got[i].availFiles, 60 * n) << i;  // the free count again
    }
}

// The bounded query given to the parser: records what it was asked.
std::vector<std::string> g_boundedPaths;
// Never waits: it notes the path and the limit, then answers through the same stat function the
// parser was given, so sizes come out as for a local mount.
int recordingBounded(const char* path, struct statvfs* st, int timeoutMs, VelStatFn stat) {
    g_boundedPaths.push_back(std::string(path) + " " + std::to_string(timeoutMs));
    return stat(path, st);
}

TEST(Mounts, NetworkMountsGoThroughTheGivenBoundedQueryOnly) {
    g_boundedPaths.clear();
    std::string table =
        "/dev/sda1 / ext4 rw 0 0\n"
        "srv:/a /mnt/a nfs rw 0 0\n"
        "srv:/b /mnt/b nfs4 rw 0 0\n";
    // The stream reads straight from the string's buffer, so table has to outlive it. The size
    // leaves out the terminating zero, which is not part of the table.
    FILE* f = fmemopen(table.data(), table.size(), "r");
    ASSERT_NE(f, nullptr);
    VelFsEntry* list = s_parse_mounts(f, fakeStat, recordingBounded);
    fclose(f);
    // The local "/" must be absent here, and each NFS mount is asked once, in table order, with a
    // limit of 2000 ms.
    EXPECT_EQ(g_boundedPaths, (std::vector<std::string>{"/mnt/a 2000", "/mnt/b 2000"}));
    int n = 0;
    // A total above zero on all three entries shows that the direct and the bounded route both
    // fill in sizes; "/" alone gives 4000 KB.
    for (VelFsEntry* e = list; e != nullptr; e = e->next, n++) EXPECT_GT(e->totalKB, 0) << n;
    EXPECT_EQ(n, 3);
    s_free_fsstat(list);
}

// Two ways to end up with nothing: a fixture without entries, and a table whose types are all
// filtered out. Both must give a null list, which callers can walk and free like any other.
TEST(Mounts, EmptyOrUninterestingTableGivesNull) {
    FILE* f = fopen(VANTREL_TEST_DATA "/mounts/empty.txt", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(s_parse_mounts(f, fakeStat), nullptr);
    fclose(f);
    std::string table = "proc /proc proc rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n";
    FILE* m = fmemopen(table.data(), table.size(), "r");
    EXPECT_EQ(s_parse_mounts(m, fakeStat), nullptr);
    fclose(m);
}

TEST(Mounts, EscapesAreDecodedAndOddLinesSkipped) {
    // The kernel writes space, tab, newline and backslash in names as octal
    // escapes; lines short of a type, blank lines and comments list nothing.
    std::string table =
        "/dev/sda1 /mnt/tab\\011x ext4 rw 0 0\n"
        "/dev/sda2 /mnt/line\\012x ext4 rw 0 0\n"
        "/dev/sda3 /mnt/back\\134slash ext4 rw 0 0\n"
        "//server/share\\040name /mnt/s nfs rw 0 0\n"
        "\n"
        "   \t \n"
        "# /dev/sdz1 /commented ext4 rw 0 0\n"
        "/dev/sdb1 /no-type\n"
        "/dev/sdb2\n"
        "/dev/sdb3 /empty-type  \n"
        "  /dev/sdc1 \t /indented   ext4   rw 0 0\n"
        "/dev/sdd1 /no-newline xfs";
    FILE* m = fmemopen(table.data(), table.size(), "r");
    auto got = parse(m, fakeStat);
    fclose(m);
    std::vector<std::pair<std::string, std::string>> names;
    for (const Listed& l : got) names.emplace_back(l.source, l.mountPoint);
    // Six of the twelve lines remain. Leading blanks, runs of blanks between fields and a missing
    // final newline are accepted, while trailing blanks after a mount point do not count as a
    // type.
    EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                         {"/dev/sda1", "/mnt/tab\tx"},
                         {"/dev/sda2", "/mnt/line\nx"},
                         {"/dev/sda3", "/mnt/back\\slash"},
                         {"//server/share name", "/mnt/s"},
                         {"/dev/sdc1", "/indented"},
                         {"/dev/sdd1", "/no-newline"},
                     }));
    // The size query is asked of the decoded mount point.
    ASSERT_EQ(got.size(), 6u);
    // Decoded, the name has 10 characters and gives 40000 KB; with the escape left in it would
    // have 13 and give 52000.
    EXPECT_EQ(got[0].totalKB, 4000 * static_cast<long long>(strlen("/mnt/tab\tx")));
}

TEST(Mounts, SizesInSmallUnitsAreNotLost) {
    std::string table = "/dev/sda1 / ext4 rw 0 0\n";
    FILE* m = fmemopen(table.data(), table.size(), "r");
    auto got = parse(m, smallUnitStat);
    fclose(m);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].totalKB, 1024);  // 2048 blocks of 512 bytes
    // Three fragments make 1536 bytes, rounded down to 1 KB, and the single available one makes
    // 512 bytes, hence 0. Dividing the unit by 1024 before multiplying would turn all three sizes
    // into 0.
    EXPECT_EQ(got[0].freeKB, 1);
    EXPECT_EQ(got[0].availKB, 0);
}

TEST(Mounts, LongLinesDoNotCutTheFieldsOfOthers) {
    // Option lists of overlay mounts run to thousands of characters, and a
    // long source name comes before the mount point.
    std::string longSource = "/dev/" + std::string(5000, 's');
    // The first line is over 20000 characters and of a type that is not listed. A parser reading
    // pieces of fixed size could take its tail for a new line or lose the entry that follows.
    std::string table = "overlay /merged overlay rw,lowerdir=" + std::string(20000, 'l') +
                        " 0 0\n" + longSource + " /after ext4 rw 0 0\n" +
                        "/dev/sda1 /last xfs rw 0 0\n";
    FILE* m = fmemopen(table.data(), table.size(), "r");
    auto got = parse(m, fakeStat);
    fclose(m);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].source, longSource);
    EXPECT_EQ(got[0].mountPoint, "/after");
    EXPECT_EQ(got[1].mountPoint, "/last");
}

// A size query that hangs until released, as a dead NFS server makes it.
std::mutex hangLock;
std::condition_variable hangCv;
// Guarded by hangLock. It is never set back, so calls made after the release return without
// waiting.
bool released = false;
std::atomic<int> hangCalls{0};

int hangingStat(const char*, struct statvfs* st) {
    // Counted before the wait, so a call that is still hanging shows up in hangCalls.
    hangCalls++;
    std::unique_lock<std::mutex> g(hangLock);
    hangCv.wait(g, [] { return released; });
    memset(st, 0, sizeof *st);
    st->f_frsize = 1024;
    st->f_blocks = 77;
    return 0;
}

TEST(Mounts, HungSizeQueryIsGivenUpAndNotRepeated) {
    struct statvfs st;
    errno = 0;
    // The caller gets its answer after 50 ms although hangingStat has not returned, so the query
    // itself must be running on another thread.
    EXPECT_EQ(s_statvfs_bounded("/mnt/hung", &st, 50, hangingStat), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // While the first query hangs no second one is started for the same path.
    errno = 0;
    EXPECT_EQ(s_statvfs_bounded("/mnt/hung", &st, 50, hangingStat), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(hangCalls.load(), 1);
    {
        std::lock_guard<std::mutex> g(hangLock);
        // Changed under the lock so that a waiter cannot test the flag, miss the change and then
        // sleep through the notification.
        released = true;
    }
    hangCv.notify_all();
    // Once the hung query has returned, the path can be asked again.
    int rc = -1;
    // The hung call needs a moment to finish after the release, and until then the path is still
    // refused with EBUSY. Up to 500 tries with 10 ms pauses allow about five seconds; success or
    // any other error ends the loop at once.
    for (int i = 0; i < 500; i++) {
        errno = 0;
        rc = s_statvfs_bounded("/mnt/hung", &st, 5000, hangingStat);
        if (rc == 0 || errno != EBUSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(st.f_blocks, 77u);
    // The refused tries never reached hangingStat: one call hung and one answered.
    EXPECT_EQ(hangCalls.load(), 2);
}

TEST(Mounts, BoundedQueryReportsTheCallsError) {
    struct statvfs st;
    errno = 0;
    EXPECT_EQ(s_statvfs_bounded("/mnt/fail", &st, 5000, fakeStat), -1);
    // errno is kept per thread, so the value set by the query has to be carried back to the
    // caller's thread for this to hold.
    EXPECT_EQ(errno, EACCES);
}

TEST(Mounts, BoundedQueriesFromManyThreadsStress) {
    // Threads racing on a few mount points: each query either answers or is
    // turned away because the same point is being asked already.
    std::atomic<int> answered{0}, busy{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) {
                // With three paths for eight threads, several threads keep asking for the same
                // mount point at the same time.
                std::string path = "/mnt/p" + std::to_string((t + i) % 3);
                struct statvfs st;
                errno = 0;
                int rc = s_statvfs_bounded(path.c_str(), &st, 5000, fakeStat);
                // Each path has 7 characters, so a correct answer holds 7000 blocks. Checking the
                // content as well as the result catches an answer that was reported but not
                // copied.
                if (rc == 0 && st.f_blocks == 1000 * path.size()) {
                    answered++;
                } else if (rc == -1 && errno == EBUSY) {
                    busy++;
                } else {
                    wrong++;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(answered.load(), 0);
    // Eight threads with 50 queries each make 400, and each must end in exactly one of the two
    // accepted outcomes.
    EXPECT_EQ(answered.load() + busy.load(), 400);
}

TEST(Mounts, ThisMachinesListMatchesItsMountTable) {
    // Count the kernel's entries of interest independently of getmntent.
    std::ifstream mounts("/proc/self/mounts");
    ASSERT_TRUE(mounts.good());
    size_t interesting = 0;
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream in(line);
        std::string source, dir, type;
        in >> source >> dir >> type;
        // Splitting at blanks is enough here because the kernel escapes blanks inside names. The
        // type filter is the parser's own, so the counts differ only if lines are lost or added.
        if (!source.empty() && !dir.empty() && s_fsOk(type.c_str())) interesting++;
    }
    VelFsEntry* list = s_getfsstat();
    size_t listed = 0;
    for (VelFsEntry* e = list; e != nullptr; e = e->next) {
        listed++;
        EXPECT_TRUE(s_fsOk(e->type)) << e->type;
        EXPECT_NE(e->source[0], '\0');
        EXPECT_EQ(e->mountPoint[0], '/');
        // Only the root's size is required, since an entry whose query fails is still listed, with
        // zeros.
        if (strcmp(e->mountPoint, "/") == 0) {
            EXPECT_GT(e->totalKB, 0);
        }
    }
    EXPECT_EQ(listed, interesting);
    s_free_fsstat(list);
    // Freeing a null list must be harmless, as that is what a table without matching entries
    // gives.
    s_free_fsstat(nullptr);
}

}  // namespace
