#include "params/param_table.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr int FIND_NAME_MAX = 60;

int compareParamName(const void *key, const void *item)
{
    return strcmp(static_cast<const char *>(key), (*static_cast<Param *const *>(item))->name);
}

} // namespace

Param *ParamTable::find(const char *name, int length, uint32_t index) const
{
    if (!name || length < 0 || length > FIND_NAME_MAX || index == 0)
        return nullptr;
    char key[64];
    if (index == PARAM_NO_INDEX) {
        size_t n = strnlen(name, static_cast<size_t>(length));
        memcpy(key, name, n);
        key[n] = '\0';
    } else {
        int n = snprintf(key, sizeof key, "%.*s%d", length, name, static_cast<int>(index & 0xffff));
        if (n < 0 || static_cast<size_t>(n) >= sizeof key)
            return nullptr;  // a cut name would find the wrong parameter
    }
    auto *hit = static_cast<Param *const *>(bsearch(key, itemArray, count, sizeof(Param *), compareParamName));
    if (!hit || !*hit || (*hit)->isDisabled())
        return nullptr;
    return *hit;
}

Param *ParamTable::find(const char *name) const
{
    if (!name)
        return nullptr;
    size_t n = strnlen(name, FIND_NAME_MAX + 1);
    return find(name, static_cast<int>(n));
}

int32_t ParamTable::maxIndex(const char *prefix, int length) const
{
    int32_t highest = 0;
    for (int32_t i = 0; i < count; ++i) {
        const Param *p = itemArray[i];
        if (!p || p->has(PF_INTERNAL | PF_DISABLED) || strncasecmp(p->name, prefix, length) != 0)
            continue;
        if (strlen(p->name) < static_cast<size_t>(length))
            continue;
        int32_t n = atoi(p->name + length);
        if (n > highest)
            highest = n;
    }
    return highest;
}

int32_t ParamTable::countVisible(uint32_t mask) const
{
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i)
        if (itemArray[i] && !itemArray[i]->has(mask | PF_DISABLED))
            ++n;
    return n;
}

Param *ParamTable::nthVisible(int32_t n, uint32_t mask) const
{
    if (n < 0)
        return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        if (!itemArray[i] || itemArray[i]->has(mask | PF_DISABLED))
            continue;
        if (n-- == 0)
            return itemArray[i];
    }
    return nullptr;
}

Param **ParamTable::items(int32_t *countOut) const
{
    if (countOut)
        *countOut = count;
    return itemArray;
}

void ParamTable::destroyAll()
{
    for (int32_t i = 0; i < count; ++i) {
        delete itemArray[i];
        itemArray[i] = nullptr;
    }
    *params = ParamBlock{};
}

void ParamTable::dump(FILE *file) const
{
    fprintf(file, "-------------- begin ptable size:%2d -------\n", count);
    for (int32_t i = 0; i < count; ++i) {
        Param *p = itemArray[i];
        if (!p)
            continue;
        fprintf(file, "%s = ", p->name);
        p->print(file);
        fprintf(file, " %c\n", p->modified.load() ? '*' : ' ');
    }
    fprintf(file, "--------------  end ptable ------------------\n");
}
