#include "usbsrv/usb_port.h"

#include "params/param_table.h"
#include "runtime/gpio_device.h"
#include "runtime/identity.h"
#include "runtime/unwired.h"
#include "usbsrv/usb_device.h"
#include "usbsrv/zep_session.h"
#include "usbsrv/zep_wire.h"

#include <cstdio>
#include <cstring>

uint64_t portPowerTimers[20];
int portUseCounters[20];
int portUseCount;

namespace {

constexpr uint32_t EVENT_PORT_OCCUPIED = 256;
constexpr uint32_t EVENT_PORT_RELEASED = 512;
constexpr uint32_t EVENT_DEVICE_PLUGGED = 1024;
constexpr uint32_t EVENT_DEVICE_REMOVED = 2048;

constexpr int kPortLedProducts[] = {332, 337, 339, 345, 347, 353, 356, 365, 366, 367};

// The row's port when it is one of the product's ports, else 0.
int sharedPort(int row)
{
    if (row < 0 || row >= USB_TABLE_ROWS)
        return 0;
    const int port = usbDeviceTable[row].port;
    const int count = int(productParams.usb_ports_phy);
    return port >= 1 && port <= count && port <= USB_MAX_PORTS ? port : 0;
}

void setRowParam(const char *family, int row, const char *text)
{
    if (Param *p = ptable.find(family, int(strlen(family)), uint32_t(row + 1)))
        p->set(text);
}

int portInt(const char *family, int port)
{
    auto *p = dynamic_cast<IntParam *>(ptable.find(family, int(strlen(family)), uint32_t(port)));
    return p ? p->get() : 0;
}

void ownerText(int row, char *out, size_t size)
{
    Param *p = ptable.find("usb_owner_", 10, uint32_t(row + 1));
    if (!p || p->getText(out, size) <= 0)
        snprintf(out, size, "- ? -");
}

uint32_t relayCode(int port, uint32_t firstPort)
{
    return port == 1 ? firstPort : firstPort << 4;
}

bool port1ReportedByBoard()
{
    uint32_t value = 0;
    return gpioDevice.isOpen() && gpioDevice.ioctlLocked(0x80040aaf, &value) >= 0;
}

bool addressIsUsable()
{
    Param *p = ptable.find("ip_addr");
    char text[64] = {};
    if (!p || p->getText(text, sizeof text) <= 0)
        return false;
    return strcmp(text, "0.0.0.0") != 0 && strncmp(text, "169.254.", 8) != 0;
}

} // namespace

bool hasPortLeds(int productId)
{
    for (int id : kPortLedProducts)
        if (id == productId)
            return true;
    return false;
}

bool productHasFeature(uint32_t feature)
{
    auto *p = dynamic_cast<IntParam *>(ptable.find("sw_features"));
    return p && (uint32_t(p->get()) & feature);
}

void portPowerOff(int portIndex, int64_t ticks)
{
    if (portIndex < 0 || portIndex > 19)
        return;
    portPowerTimers[portIndex] = getTicks() + uint64_t(ticks);
    gpioDevice.setOutput(portIndex, false);
}

void portPowerTick()
{
    const uint64_t now = getTicks();
    for (int i = 0; i < 20; ++i)
        if (portPowerTimers[i] && portPowerTimers[i] < now) {
            portPowerTimers[i] = 0;
            gpioDevice.setOutput(i, true);
        }
}

void clearPortUseCounters()
{
    memset(portUseCounters, 0, sizeof portUseCounters);
    portUseCount = 0;
}

void devicePluggedStatus(int row)
{
    const int port = sharedPort(row);
    if (!port)
        return;
    UsbDevice &d = usbDeviceTable[row];
    unwired::notifyEvent(EVENT_DEVICE_PLUGGED, uint32_t(port));
    if (!(port == 1 && port1ReportedByBoard()) && hasPortLeds(int(productParams.product_id))) {
        int &counter = portUseCounters[port - 1];
        if (counter == 0)
            gpioDevice.setPortLed(port - 1, 1, 0);
        counter += 100;
        if (productHasFeature(FEAT_BEEPER))
            gpioDevice.beep(0);
    }
    char number[16];
    setRowParam("usb_manu_", row, d.manufacturer);
    setRowParam("usb_prod_", row, d.product);
    setRowParam("usb_sern_", row, d.serial);
    snprintf(number, sizeof number, "%d", port);
    setRowParam("usb_slot_", row, number);
    snprintf(number, sizeof number, "%04x", d.vendorId & 0xffff);
    setRowParam("usb_vendid_", row, number);
    snprintf(number, sizeof number, "%04x", d.productId & 0xffff);
    setRowParam("usb_prodid_", row, number);
    setRowParam("usb_owner_", row, "Available");
    unwired::evalRelayEvents(relayCode(port, 0x1000));
}

void deviceRemovedStatus(int row)
{
    const int port = sharedPort(row);
    if (!port)
        return;
    unwired::notifyEvent(EVENT_DEVICE_REMOVED, uint32_t(port));
    if (hasPortLeds(int(productParams.product_id))) {
        int &counter = portUseCounters[port - 1];
        counter -= 100;
        if ((counter > 0 && counter < 100) || (counter < 0 && counter % 100 == 0))
            counter = 0;
        if (counter == 0)
            gpioDevice.setPortLed(port - 1, 0, 0);
    }
    for (const char *family : {"usb_manu_", "usb_prod_", "usb_sern_", "usb_owner_"})
        setRowParam(family, row, "-");
    setRowParam("usb_vendid_", row, "");
    setRowParam("usb_prodid_", row, "");
    setRowParam("usb_slot_", row, "0");
    unwired::evalRelayEvents(relayCode(port, 0x2000));
}

void portOccupied(int row, const char *clientName)
{
    const int port = sharedPort(row);
    if (!port)
        return;
    if (hasPortLeds(int(productParams.product_id))) {
        int &counter = portUseCounters[port - 1];
        if (counter % 100 == 0)
            gpioDevice.setPortLed(port - 1, 2, 0);
        ++counter;
    } else {
        if (portUseCount == 0)
            gpioDevice.setPortLed(0, 1, 0);
        ++portUseCount;
    }
    char open[4], address[32];
    if (getUsbDeviceInfo(row, 5, open, sizeof open) > 0 && getUsbDeviceInfo(row, 4, address, sizeof address) > 0) {
        char name[ZEP_CLIENT_NAME_SIZE] = {};
        sanitizeClientName(clientName, name, sizeof name);
        char text[96];
        if (name[0])
            snprintf(text, sizeof text, "%s (%s)", name, address);
        else
            snprintf(text, sizeof text, "%s", address);
        setRowParam("usb_owner_", row, text);
    }
    unwired::notifyEvent(EVENT_PORT_OCCUPIED, uint32_t(port));
    unwired::evalRelayEvents(relayCode(port, 0x4000));
}

void portReleased(int row)
{
    const int port = sharedPort(row);
    if (!port)
        return;
    if (hasPortLeds(int(productParams.product_id))) {
        int &counter = portUseCounters[port - 1];
        if (counter % 100 != 0)
            --counter;
        if (counter % 100 == 0) {
            gpioDevice.setPortLed(port - 1, counter ? 1 : 0, 0);
            const int duration = portInt("zep_poffdura_", port);
            if (duration > 0)
                portPowerOff(port - 1, int64_t(duration) * 10);
        }
    } else if (portUseCount > 0 && --portUseCount == 0) {
        if (addressIsUsable())
            gpioDevice.showAddressLed();
        else
            gpioDevice.showNoAddressLed();
    }
    char owner[96];
    ownerText(row, owner, sizeof owner);
    unwired::notifyEvent(EVENT_PORT_RELEASED, uint32_t(port));
    setRowParam("usb_owner_", row, "Available");
    unwired::evalRelayEvents(relayCode(port, 0x8000));
}

int disconnectPort(int port)
{
    for (int row = 0; row < deviceTableSize; ++row) {
        UsbDevice &d = usbDeviceTable[row];
        if ((d.state != DEV_PRESENT && d.state != DEV_OPEN) || d.port != port)
            continue;
        portReleased(row);
        d.resetPending = 1;
        if (d.owner)
            sendSessionNotice(d.owner, ZEP_PORT_DISCONNECTED, row, port);
    }
    return 1;
}

void sanitizeClientName(const char *in, char *out, size_t size)
{
    size_t n = 0;
    for (size_t i = 0; in && in[i] && i < ZEP_CLIENT_NAME_SIZE && n + 1 < size; ++i)
        if (in[i] >= 0x20 && in[i] < 0x7f)
            out[n++] = in[i];
    if (size)
        out[n] = 0;
}
