// Facts about the machine: uname, memory, uptime, model and processors.

#include <ctype.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "runtime/sysutil.h"

namespace {

constexpr size_t kTextBuf = 256;
constexpr size_t kModelBuf = 128;

// Reads the first line of a small text file into `buf`; false when the file
// is missing or empty.
bool readFirstLine(const char* path, char* buf, size_t len) {
    FILE* f = fopen(path, "re");
    if (f == nullptr) return false;
    size_t n = fread(buf, 1, len - 1, f);
    fclose(f);
    buf[n] = '\0';
    // Device-tree texts end in NUL, sysfs texts in a newline.
    size_t l = strcspn(buf, "\n");
    while (l > 0 && isspace(static_cast<unsigned char>(buf[l - 1]))) l--;
    buf[l] = '\0';
    return l > 0;
}

}  // namespace

void s_get_os_info(char* sysname, char* release, char* version, char* machine, char* flag,
                   long long* memsize, long long* uptime, char* model, int* ncpu) {
    struct utsname u;
    if (uname(&u) != 0) memset(&u, 0, sizeof u);
    snprintf(sysname, kTextBuf, "%s", u.sysname);
    snprintf(release, kTextBuf, "%s", u.release);
    snprintf(version, kTextBuf, "%s", u.version);
    snprintf(machine, kTextBuf, "%s", u.machine);
    *flag = 0;

    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGE_SIZE);
    *memsize = pages > 0 && pageSize > 0 ? static_cast<long long>(pages) * pageSize : 0;

    // Seconds since boot, suspended time included, as the boot time gives it.
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) == 0) {
        *uptime = static_cast<long long>(ts.tv_sec);
    } else {
        struct sysinfo si;
        *uptime = sysinfo(&si) == 0 ? static_cast<long long>(si.uptime) : 0;
    }

    // The hardware model: the firmware's product name where the machine has
    // one (DMI on PCs, the device tree on boards); containers often hide both,
    // and then the machine name of uname stands in.
    if (!readFirstLine("/sys/devices/virtual/dmi/id/product_name", model, kModelBuf) &&
        !readFirstLine("/sys/firmware/devicetree/base/model", model, kModelBuf)) {
        snprintf(model, kModelBuf, "%s", u.machine);
    }

    long n = sysconf(_SC_NPROCESSORS_ONLN);
    *ncpu = n > 0 ? static_cast<int>(n) : 1;
}
