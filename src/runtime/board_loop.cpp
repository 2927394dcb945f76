// Board work of the supervision loop.
#include "runtime/board_params.h"
#include "runtime/board_tasks.h"
#include "runtime/gpio_device.h"
#include "runtime/translation.h"

uint32_t fullLinkMask()
{
    // From the identity: the loop needs it on boards whose device never opened.
    const BoardProfile profile = productBoardProfile();
    uint32_t mask = profile.phyAddr >= 0 && profile.phyAddr < 32 ? 1u << profile.phyAddr : 0;
    // This product has a second PHY at address 0.
    if (profile.productId == 353)
        mask |= 1;
    return mask;
}

void CardReaderWatch::poll()
{
    uint32_t word = 0;
    if (!gpioDevice.readCardState(&word))
        return;
    const uint32_t present = word ? 1 : 0;
    if (present != cardState) {
        if (present) {
            boardparam::setText("usb_manu_1", "CardReader");
            boardparam::setText("usb_prod_1", "MemoryCard");
            boardparam::setText("usb_sern_1", "?");
            boardparam::setText("usb_owner_1", getmuText("Available"));
        } else {
            for (const char *name : {"usb_manu_1", "usb_prod_1", "usb_sern_1", "usb_owner_1"})
                boardparam::setText(name, "-");
        }
        cardState = present;
    }
    if (int state = gpioDevice.portLedState(0))
        lastPortLed = state;
    gpioDevice.setPortLed(0, present ? (lastPortLed ? lastPortLed : 1) : 0, 0);
}
