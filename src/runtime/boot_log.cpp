#include "runtime/boot_log.h"

#include "params/param_table.h"
#include "runtime/gpio_device.h"
#include "runtime/identity.h"
#include "runtime/supervisor.h"
#include "runtime/text_utils.h"

#include <cstdio>
#include <ctime>
#include <mutex>

uint64_t bootLogStamp = 0;

namespace {

// Callers are the parameter save of any task and the memory-card task.
std::mutex bootLogMutex;
bool bootLogWritten = false; // before the first write the stamp lies far in the past

constexpr uint64_t BOOT_LOG_INTERVAL = 5999; // ticks: one write a minute

const char *const ruler = "###################################################################\r\n";
const char *const blank = "##                                                               ##\r\n";

bool writeLines(FILE *file)
{
    const ProductParams &p = productParams;
    bool ok = fputs(ruler, file) >= 0 && fputs(blank, file) >= 0;
    ok = ok && fprintf(file, "##   Device: %-50s  ##\r\n", p.product_name) >= 0;
    ok = ok && fprintf(file, "##   Name  : %-50s  ##\r\n", p.default_name) >= 0;
    if (params->sys_name->hasValue())
        ok = ok && fprintf(file, "##   Host  : %-50s  ##\r\n", params->sys_name->getString()) >= 0;
    ok = ok && fprintf(file, "##   Serial: %03d%04d%02d%05u                                      ##\r\n",
                       static_cast<int>(p.hw_project), static_cast<int>(p.year), static_cast<int>(p.month),
                       p.serial_no) >= 0;
    char text[64] = "";
    params->ip_addr->getText(text, sizeof(text));
    ok = ok && fprintf(file, "##   IPv4  : %-50s  ##\r\n", text) >= 0;
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", p.ethaddr0[0], p.ethaddr0[1], p.ethaddr0[2],
             p.ethaddr0[3], p.ethaddr0[4], p.ethaddr0[5]);
    ok = ok && fprintf(file, "##   MAC   : %-50s  ##\r\n", text) >= 0;
    formatUptime(getTicks(), text, sizeof(text));
    ok = ok && fprintf(file, "##   Starts: %-3d total:%-3d alive since %-26s##\r\n", kickOffCount,
                       params->life->get(), text) >= 0;
    ok = ok && fprintf(file, "##   Vers. : HW:%2d.%-2d FW:%-3d SW: %2d.%2d.%-4d                      ##\r\n",
                       static_cast<int>(p.hw_major), static_cast<int>(p.hw_minor),
                       static_cast<int>(firmwareParams.firmwareVersion), static_cast<int>(softwareInfoRecord.version),
                       static_cast<int>(softwareInfoRecord.release),
                       static_cast<int>(softwareInfoRecord.subrelease)) >= 0;
    ok = ok && fputs("##   Time  : ", file) >= 0;
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) {
        char offset[64] = "";
        if (params->ntp_tzone->hasValue()) {
            int n = params->ntp_tzone->getTextAt(CHOICE_CURRENT | CHOICE_LABEL2, offset, sizeof(offset) - 1);
            offset[n > 0 ? n : 0] = '\0';
        }
        ok = ok && fprintf(file, "%02d.%02d.%04d %02d:%02d:%02d  %-30s ##\r\n", local.tm_mday, local.tm_mon + 1,
                           local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, offset) >= 0;
    } else {
        ok = ok && fputs(" not available \r\n", file) >= 0;
    }
    return ok && fputs(blank, file) >= 0 && fputs(ruler, file) >= 0;
}

} // namespace

int writeBootLog(const char *directory)
{
    std::lock_guard lock(bootLogMutex);
    const uint64_t now = getTicks();
    if (bootLogWritten && now - bootLogStamp <= BOOT_LOG_INTERVAL)
        return 1;
    bootLogStamp = now;
    bootLogWritten = true;
    char path[512];
    snprintf(path, sizeof(path), "%s/%s.log", directory, productParams.default_name);
    FILE *file = fopen(path, "we");
    if (!file)
        return 0;
    bool ok = writeLines(file);
    return fclose(file) == 0 && ok ? 1 : 0;
}
