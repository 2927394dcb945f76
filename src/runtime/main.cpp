// The process entry: brings the system up in its fixed order, supervises
// it, tears it down and returns the restart mode to the parent.
#include "runtime/file_utils.h"
#include "net/net_interface.h"
#include "net/net_startup.h"
#include "net/tls.h"
#include "net/syslog.h"
#include "params/packet_filter.h"
#include "params/param_table.h"
#include "params/variants.h"
#include "params/vlan_table.h"
#include "runtime/board_tasks.h"
#include "runtime/gpio_device.h"
#include "runtime/identity.h"
#include "runtime/paths.h"
#include "runtime/software_image.h"
#include "runtime/supervisor.h"
#include "runtime/task.h"
#include "runtime/translation.h"
#include "runtime/unwired.h"
#include "snmp/agent_start.h"
#include "usbsrv/zep_server.h"
#include "web/httpd_task.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace {

// Probes the wired link up to four times, 1 s apart.
bool probeWiredLink()
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt)
            sleep(1);
        if (ethInterface.linkUp(nullptr))
            return true;
    }
    return false;
}

void chooseLink()
{
    const bool wlanFamily = isWlanFamily(productParams.compat_id);
    const bool wifi = params->wifi->isOn();
    const uint32_t product = productParams.product_id;
    useEthernet = !wlanFamily || !wifi;
    if (!wlanFamily || !wifi) {
        for (;;) {
            bool up = product == 353 ? ethInterface.isRunning() : ethInterface.linkUp(nullptr);
            if (up)
                break;
            usleep(500 * 1000);
        }
        ethernetProbed = true;
        return;
    }
    if (product == 357)
        ethernetProbed = false;
    else if (product == 330)
        ethernetProbed = ethInterface.phyResponds();
    else
        ethernetProbed = true;
    if (ethernetProbed && probeWiredLink())
        useEthernet = true;
}

} // namespace

int main(int, char **, char **)
{
    // Texts go out in UTF-8; numbers keep the "C" form.
    setlocale(LC_MESSAGES, "C.UTF-8");

    // 1. The start count from the parent.
    const char *kickOff = getenv("KickOff");
    kickOffCount = kickOff ? atoi(kickOff) : -1;
    // 2.
    umask(077);
    // 3.
    installSignalHandlers();
    // 4. Parameters and the hardware variant.
    ptable.load(paramFilePath().c_str());
    setRuntimeEnv(ptable);
    // 5.
    writeProcFile(appPath("/proc/sys/vm/dirty_expire_centisecs").c_str(), "100");
    writeProcFile(appPath("/proc/sys/vm/dirty_writeback_centisecs").c_str(), "100");
    // 6. Memory card.
    unwired::startSndTask();
    // 7. Count the start.
    params->life->setInt(params->life->get() + 1);
    if (ptable.resetModified() & CHANGE_SAVE)
        ptable.write(paramFilePath().c_str());
    // 8. Board device and buttons.
    if (gpioDevice.open())
        startGpioTask();
    // 9. Wired interface up.
    bringUpWiredInterface();
    // 10. Ethernet or WLAN.
    chooseLink();
    // 11. From here SIGFPE and SIGBUS only log (unless raised by a fault).
    routeSignalsToLogger();
    // 12.
    setActiveInterface("eth0");
    // 13-15. Supplicant, "WLan", "WpaCfg"; 802.1X on the wired port.
    const bool wlan = isWlanFamily(productParams.compat_id) && params->wifi->isOn();
    if (wlan)
        unwired::startWlanClient(false);
    if (!useEthernet) {
        setActiveInterface("wlan0");
        unwired::startWpaCfg();
        params->wifi_onair->setInt(1);
    } else {
        setActiveInterface("eth0");
        params->wifi_onair->setInt(0);
    }
    if (!params->auth_typ->isValue("---") && !isWlanFamily(productParams.compat_id))
        unwired::startWlanClient(true);
    // 16. Default ports.
    if (httpServerPort == -1)
        httpServerPort = 80;
    if (httpsServerPort == -1)
        httpsServerPort = 443;
    if (snmpAgentPort == -1)
        snmpAgentPort = 161;
    // 17. Banner.
    fprintf(stderr, "\n#\n##\n#### %s Master running on %s ip:%s/%s HTTP:%d HTTPS:%d KickOff:%d ####\n##\n#\n",
            "tpz", activeInterface->name, ipAddrText(), ipMaskText(), httpServerPort,
            httpsServerPort, kickOffCount);
    // 18. Software image on "/romfs".
    if (!mountSoftwareImage()) {
        unmountSoftwareImage();
        mountSoftwareImage();
    }
    // 19. Certificates and TLS.
    unwired::checkCertificates();
    // The seed word becomes the root certificate's hash result once the
    // certificate store names its root certificate.
    initSsl(0);
    // 20. Message catalogue.
    bindMessageCatalogue();
    // 21. Active interface, resolver file, IPv6 switch.
    activeInterface->bringUp();
    writeResolvConf();
    if (productParams.compat_id & COMPAT_IPV6)
        setIpv6Enabled(*activeInterface, params->ipv6->isOn());
    // 22. Old LED interface.
    oldLedInterfaceStart();
    // 23. IPv4 address (link-local fallback, gateway, IPv6).
    configureIpv4();
    // 24. Packet filter and VLANs.
    if (!params->ip_addr->isLinkLocal())
        applyPacketFilter();
    if (swFeatures() & FEAT_IP4VLAN)
        applyVlanTable(*activeInterface);
    // 25.
    SysLog::start();
    // 26. Service tasks.
    if (prepareSnmpAgent())
        unwired::startSnmpAgentTask();
    unwired::startServiceTasks();
    startHttpd();
    startUsbServer();
    startBlinkerTask();
    auto *watcher = new LazyHubWatcherTask;
    watcher->start(TASK_STACK_DEFAULT);
    // 27. Started: relay event, gratuitous ARP.
    unwired::evalRelayEvents(1);
    announceAddress();
    // 28.
    superviseTasks();
    return tearDown();
}
