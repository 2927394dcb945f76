// Committing changes: collect the modified marks, apply what takes effect on
// the board at once, and tell the caller what else the changes need.
#include "params/param_table.h"

#include "runtime/board_tasks.h"
#include "runtime/gpio_device.h"
#include "runtime/identity.h"
#include "runtime/status_display.h"
#include "runtime/supervisor.h"
#include "runtime/task.h"
#include "net/net_interface.h"
#include "runtime/unwired.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int CARD_NONE = 0;
constexpr int CARD_UNUSABLE = 1;
constexpr int CARD_WRITE_PROTECTED = 2;
constexpr int32_t SHOW_DEFAULT = 0;
constexpr int32_t SHOW_REMOVE = 0x8;
constexpr int32_t SHOW_ADD_BLINKING = 0x24;

bool startsWith(const char *name, const char *prefix) { return strncmp(name, prefix, strlen(prefix)) == 0; }

void applyPortPower(const Param &p)
{
    constexpr const char *prefix = "zep_poff_";
    if (!(p.featureMask() & FEAT_POSWITCH) || !startsWith(p.name, prefix))
        return;
    int port = atoi(p.name + strlen(prefix));
    if (port >= 1 && port <= static_cast<int>(productParams.usb_ports_phy))
        gpioDevice.setOutput(port - 1, p.isOff());  // "power off" on switches the port off
}

void applyRelay(const Param &p)
{
    const P3List *control = params->relay_ctrl;
    if (&p == control) {
        gpioDevice.setRelay(control->isValue("fix") ? params->relay_on->isOn() : false);
        params->relay_eves->setInt(0);
    } else if (control->isValue("fix")) {
        if (&p == params->relay_on)
            gpioDevice.setRelay(p.isOn());
    } else if (control->isValue("stat")) {
        if (startsWith(p.name, "relay_stat_"))
            gpioDevice.setRelay(false);
    } else if (startsWith(p.name, "relay_eve_")) {
        gpioDevice.setRelay(false);
    }
}

void applyDisplay(const Param &p)
{
    if (!(params->sw_features->get() & FEAT_DISPLAY))
        return;
    if (&p == params->disp_def) {
        const char *code = params->disp_def->getString();
        if (code && strlen(code) == 2)
            gpioDevice.statusDisplay->show(code, SHOW_DEFAULT);
    } else if (&p == params->disp_pwr) {
        if (p.isOff()) {
            gpioDevice.statusDisplay->show("E1", SHOW_REMOVE);
        } else if (int32_t inputs = gpioDevice.statusDisplay->inputBits()) {
            gpioDevice.statusDisplay->show("E1", inputs | SHOW_ADD_BLINKING);
        }
    } else if (&p == params->disp_lnk) {
        if (p.isOff()) {
            gpioDevice.statusDisplay->show("E5", SHOW_REMOVE);
        } else {
            uint32_t mask = 0;
            ethInterface.linkUp(&mask);
            if (mask != fullLinkMask())
                gpioDevice.statusDisplay->show("E5", SHOW_ADD_BLINKING);
        }
    } else if (&p == params->disp_sdc) {
        if (p.isOff()) {
            for (const char *code : {"E2", "E3", "E4"})
                gpioDevice.statusDisplay->show(code, SHOW_REMOVE);
        } else {
            switch (unwired::cardSlotState()) {
            case CARD_UNUSABLE: gpioDevice.statusDisplay->show("E2", SHOW_ADD_BLINKING); break;
            case CARD_WRITE_PROTECTED: gpioDevice.statusDisplay->show("E3", SHOW_ADD_BLINKING); break;
            case CARD_NONE: gpioDevice.statusDisplay->show("E4", SHOW_ADD_BLINKING); break;
            default: break;
            }
        }
    }
}

} // namespace

uint32_t ParamTable::resetModified()
{
    uint32_t result = 0;
    for (int32_t i = 0; i < count; ++i) {
        Param *p = itemArray[i];
        // Taking the mark and clearing it is one step: a change made
        // meanwhile by another task stays marked for the next commit.
        if (!p || !p->modified.exchange(0))
            continue;
        result |= CHANGE_ANY;
        const uint32_t f = p->flags.load();
        if (f & (PF_VOLATILE | PF_DISABLED))
            continue;
        if (f & PF_RECONFIGURE)
            result |= CHANGE_ANY | CHANGE_RECONFIGURE | CHANGE_SAVE;
        else if (f & PF_SAVE)
            result |= CHANGE_ANY | CHANGE_SAVE;
        else
            result |= CHANGE_ANY | CHANGE_RESTART | CHANGE_SAVE;
        applyPortPower(*p);
        applyRelay(*p);
        applyDisplay(*p);
    }
    return result;
}

uint32_t ParamTable::saveIfModified()
{
    uint32_t result = resetModified();
    if (result & CHANGE_SAVE)
        write(paramFilePath().c_str());
    return result;
}

uint32_t commitChanges()
{
    uint32_t result = ptable.saveIfModified();
    if (result & CHANGE_RESTART) {
        startShutDown(1);
    } else if (result & CHANGE_RECONFIGURE) {
        TaskMessage msg{0, MSG_RECONFIGURE, 0, 0};
        broadcastMessage(msg);
    }
    return result;
}
