#include "runtime/status_display.h"

#include "runtime/board_params.h"
#include "runtime/gpio_device.h"
#include "runtime/unwired.h"

namespace {

constexpr int32_t LIST_FLAGS = DISPLAY_ADD | DISPLAY_REMOVE;
constexpr uint32_t POWER_INPUTS_EVENT = 0x200000;
constexpr int CARD_READY = 3;

DisplayRequest displayRequest(char first, char second, int32_t dots, int32_t showFlags)
{
    DisplayRequest req{};
    req.text = uint32_t(uint8_t(first)) << 24 | (dots & DISPLAY_DOT1 ? uint32_t('.') << 16 : 0) |
               uint32_t(uint8_t(second)) << 8 | (dots & DISPLAY_DOT2 ? uint32_t('.') : 0);
    if (showFlags & DISPLAY_BLINK_FAST) {
        req.blink[0] = 28, req.blink[1] = 31, req.blink[2] = 1, req.blink[3] = 50;
    } else if (showFlags & DISPLAY_BLINK_SLOW) {
        req.blink[0] = 11, req.blink[1] = 15, req.blink[2] = 1, req.blink[3] = 200;
    }
    return req;
}

} // namespace

StatusDisplay::StatusDisplay(GpioDevice *owner) : device(owner) {}

int StatusDisplay::show(char first, char second, int32_t showFlags)
{
    std::lock_guard guard(lock);
    return showLocked(first, second, showFlags);
}

int StatusDisplay::showLocked(char first, char second, int32_t showFlags)
{
    DisplayRequest req = displayRequest(first, second, flags | showFlags, showFlags);
    if (device->profile().project != PANEL_PROJECT)
        return 1;
    if ((flags & DISPLAY_HOLD) && !(showFlags & DISPLAY_HOLD))
        return 1;

    int result = 1;
    if (!(showFlags & DISPLAY_REMOVE))
        result = device->ioctlLocked(GPIO_DISPLAY, &req) >= 0 ? 1 : 0;

    if (showFlags & DISPLAY_HOLD) {
        count = 0;
        index = -1;
        flags |= DISPLAY_HOLD;
    }

    if (showFlags & LIST_FLAGS) {
        int free = -1;
        for (int i = 0; i < DISPLAY_ENTRIES; ++i) {
            Entry &e = entries[i];
            if (!e.first) {
                if (free < 0)
                    free = i;
                continue;
            }
            if (e.first == first && e.second == second) {
                if (showFlags & DISPLAY_REMOVE)
                    e = Entry{};
                else
                    e.flags = showFlags & ~LIST_FLAGS;
                return 1;
            }
        }
        if ((showFlags & DISPLAY_REMOVE) || free < 0 || !first)
            return 0;
        entries[free] = {first, second, showFlags & ~LIST_FLAGS};
        ++count;
    }

    boardparam::setText("disp_erVals", listedCodesLocked());
    return result;
}

std::string StatusDisplay::listedCodesLocked() const
{
    std::string codes;
    for (const Entry &e : entries) {
        if (!e.first)
            continue;
        if (!codes.empty())
            codes += ", ";
        codes += e.first;
        codes += e.second;
    }
    return codes;
}

std::string StatusDisplay::listedCodes()
{
    std::lock_guard guard(lock);
    return listedCodesLocked();
}

int32_t StatusDisplay::inputBits()
{
    std::lock_guard guard(lock);
    return flags & (DISPLAY_DOT1 | DISPLAY_DOT2);
}

void StatusDisplay::refresh()
{
    std::lock_guard guard(lock);
    if (flags & DISPLAY_HOLD)
        return;

    uint32_t inputs = 0;
    device->readPowerInputs(&inputs);
    const int32_t missing = int32_t(inputs & 3);
    if (missing != (flags & 3)) {
        flags = (flags & ~3) | missing;
        if (boardparam::isOn("disp_pwr")) {
            if (missing)
                showLocked('E', '1', missing | DISPLAY_ADD | DISPLAY_BLINK_SLOW);
            else
                showLocked('E', '1', DISPLAY_REMOVE);
        }
        unwired::notifyEvent(POWER_INPUTS_EVENT, inputs);
    }

    if (boardparam::features() & FEAT_BEEPER_BIT) {
        if (missing && boardparam::isOn("beepPwr"))
            device->beep(0);
        else if (unwired::cardSlotState() != CARD_READY && boardparam::isOn("beepSDc"))
            device->beep(0);
    }

    if (count != 0) {
        for (int i = index + 1; i < DISPLAY_ENTRIES; ++i) {
            if (!entries[i].first)
                continue;
            showLocked(entries[i].first, entries[i].second, entries[i].flags);
            index = i;
            return;
        }
    }
    std::string def = boardparam::text("disp_def");
    showLocked(def.size() > 0 ? def[0] : ' ', def.size() > 1 ? def[1] : ' ', 0);
    index = -1;
}

void StatusDisplay::showSpinner(int step)
{
    if (device->profile().project != PANEL_PROJECT)
        return;
    static const uint32_t segmentsOf[4] = {0x1200, 0xc00, 0xc0, 0x2100};
    PanelRequest req{};
    req.segmentMask = 0x7fff7fff;
    if (step < 0) {
        req.segmentValues = req.segmentMask;
    } else {
        uint32_t t = segmentsOf[step % 4];
        req.segmentValues = ~(t | t << 16);
    }
    device->ioctlLocked(GPIO_SET_PANEL, &req);
}
