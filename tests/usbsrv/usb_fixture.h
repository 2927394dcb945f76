// A device table over the simulated USB host, rooted in a temporary
// directory, for product 353 with four ports.
#pragma once

#include "usbsrv/usb_device.h"
#include "usbsrv/usb_port.h"
#include "usbsrv/usb_sim.h"

#include "params/param_table.h"
#include "runtime/identity.h"
#include "runtime/paths.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include "net/connection.h"
#include "usbsrv/zep_server.h"
#include "zep_client.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char *kUsbIds = "# test list\n"
                                "\t0001  product line before any vendor\n"
                                "0424  Microchip Technology, Inc. (formerly SMSC)\n"
                                "\ta4a0  another vendor's product\n"
                                "0525  Netchip Technology, Inc.\n"
                                "\ta4a0  Linux-USB \"Gadget Zero\"\n"
                                "\ta4a1  Linux-USB Ethernet Gadget\n"
                                "0526  Next vendor\n"
                                "\t1234  belongs to 0526\n";

SimUsbHost &sim()
{
    SimUsbHost *host = simUsbHost();
    if (!host)
        abort(); // the environment below chooses the simulated host
    return *host;
}

class SimTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("ZEPD_USB", "sim", 1); }

    void SetUp() override
    {
        setenv("ZEPD_ROOT", root.path().c_str(), 1);
        reloadAppRoot();
        mkdir(root.file("dev").c_str(), 0755);
        mkdir(root.file("romfs").c_str(), 0755);
        root.write("romfs/usb.ids", kUsbIds);
        productParams.product_id = 353;
        productParams.usb_ports_phy = 4;
        setDeviceTableForProduct(353);
        ASSERT_EQ(prepareUsbFs(), 1);
        clearPortUseCounters();
        for (auto &row : usbDeviceTable)
            row.clear();
    }
    void TearDown() override
    {
        for (auto &row : usbDeviceTable)
            row.clear();
        sim().unplugAll();
        setParam("zep_hid", "on");
        unsetenv("ZEPD_ROOT");
        reloadAppRoot();
    }

    void plug(const char *kind, const char *name)
    {
        SimDeviceModel model;
        ASSERT_TRUE(simDeviceModel(kind, model));
        ASSERT_GT(sim().plug(model, name), 0);
    }
    static void setParam(const char *name, const char *value)
    {
        Param *p = ptable.find(name);
        ASSERT_NE(p, nullptr) << name;
        p->set(value);
    }
    static std::string rowParam(const char *family, int row)
    {
        Param *p = ptable.find(family, int(strlen(family)), uint32_t(row + 1));
        char text[128] = {};
        if (p)
            p->getText(text, sizeof text);
        return text;
    }
    // The row holding the device with these ids, or -1.
    static int rowOf(int vendor, int product)
    {
        for (int row = 0; row < deviceTableSize; ++row) {
            const UsbDevice &d = usbDeviceTable[row];
            if ((d.state == DEV_PRESENT || d.state == DEV_OPEN) && d.vendorId == vendor && d.productId == product)
                return row;
        }
        return -1;
    }

    TempDir root;
};

// The table with a loopback listener whose accepted connections become
// session tasks, as the listener task makes them.
class SessionTable : public SimTable {
protected:
    void SetUp() override
    {
        SimTable::SetUp();
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length);
        port = ntohs(a.sin_port);
    }
    void TearDown() override
    {
        waitForSessions(0);
        close(listener);
        SimTable::TearDown();
    }
    // Connects a client and gives the server's end to a new session task.
    void connectClient(ZepClient &client)
    {
        ASSERT_TRUE(client.connect("127.0.0.1", port, false)) << client.error();
        startSession(false);
    }
    void startSession(bool tls)
    {
        auto *connection = new TcpConnection(nullptr, nullptr, -1);
        connection->fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        connection->state = CONN_CONNECTED;
        connection->tlsPending = tls;
        auto *task = new UsbSrvdPrcsTask(usb_srv_thread, connection);
        connection->owner = task;
        ASSERT_GT(task->start(TASK_STACK_DEFAULT), 0);
    }
    static void waitForSessions(int count)
    {
        for (int i = 0; i < 500 && sessionTaskCount.load() != count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(sessionTaskCount.load(), count);
    }

    int listener = -1;
    int port = 0;
};

} // namespace

