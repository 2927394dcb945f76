// A client's byte stream into a whole session: every request the server
// parses, against one simulated device, until the stream ends.
#include "runtime/identity.h"
#include "runtime/paths.h"
#include "usbsrv/usb_device.h"
#include "usbsrv/usb_sim.h"
#include "usbsrv/zep_requests.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Never the machine's own USB: a simulated host under a scratch root.
    static char root[] = "/tmp/zep-session-fuzz-XXXXXX";
    if (!mkdtemp(root))
        abort();
    setenv("ZEPD_ROOT", root, 1);
    setenv("ZEPD_USB", "sim", 1);
    reloadAppRoot();
    productParams.product_id = 353;
    productParams.usb_ports_phy = 4;
    setDeviceTableForProduct(353);
    prepareUsbFs();
    SimDeviceModel model;
    if (!simUsbHost() || !simDeviceModel("vendor", model) || simUsbHost()->plug(model, "1-1.1") < 0)
        abort();
    rescanDevices();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (size && write(pair[0], data, size) != ssize_t(size)) {
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    shutdown(pair[0], SHUT_WR);
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    ZepSession session;
    session.fd = pair[1];
    char sink[8192];
    for (int i = 0; i < 300; ++i) {
        const int r = dispatchRequest(&session);
        // Reaps what the device completed, as the node watch would.
        for (int row = 0; row < deviceTableSize; ++row) {
            UsbDevice &d = usbDeviceTable[row];
            if (d.owner != &session || d.node < 0)
                continue;
            ZepSession watch;
            watch.fd = d.node;
            watch.userValue = row;
            for (int k = 0; k < 8 && d.node >= 0 && usb_srv_poll(&watch) == 0;)
                ++k;
        }
        while (read(pair[0], sink, sizeof sink) > 0) {
        }
        if (r < 0)
            break;
    }
    releaseSessionDevices(&session);
    close(pair[0]);
    close(pair[1]);
    return 0;
}
