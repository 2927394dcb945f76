#include "runtime/board_params.h"

#include "params/param_table.h"

#include <climits>

namespace boardparam {

uint32_t features()
{
    Param *p = ptable.find("sw_features");
    auto *word = dynamic_cast<IntParam *>(p);
    return word ? uint32_t(word->get()) : 0;
}

bool isOn(const char *name)
{
    Param *p = ptable.find(name);
    return p && p->isOn();
}

bool readOnOff(const char *name, bool *on)
{
    Param *p = ptable.find(name);
    if (!p)
        return false;
    *on = p->isOn();
    return true;
}

std::string text(const char *name)
{
    Param *p = ptable.find(name);
    if (!p)
        return "";
    if (auto *choice = dynamic_cast<P3List *>(p)) {
        const char *value = choice->currentText();
        return value ? value : "";
    }
    char buf[256];
    int n = p->getText(buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

void setText(const char *name, const std::string &text)
{
    if (Param *p = ptable.find(name))
        p->set(text.c_str());
}

void addToInt(const char *name, int32_t delta)
{
    auto *p = dynamic_cast<IntParam *>(ptable.find(name));
    if (!p)
        return;
    int64_t sum = int64_t(p->get()) + delta;
    sum = sum > INT32_MAX ? INT32_MAX : (sum < INT32_MIN ? INT32_MIN : sum);
    p->setIntChecked(int32_t(sum));
}

bool validAddress()
{
    auto *p = dynamic_cast<Ip4Address *>(ptable.find("ip_addr"));
    return p && p->hasValue() && !p->isLinkLocal();
}

} // namespace boardparam
