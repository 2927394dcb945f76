// Keeps the process-wide parameter table as a test found it: values, flags
// and modified marks are put back when the snapshot goes out of scope.
#pragma once

#include "params/param_table.h"

#include <cstdio>
#include <string>
#include <vector>

class TableSnapshot {
public:
    TableSnapshot()
    {
        int32_t n;
        Param **items = ptable.items(&n);
        for (int32_t i = 0; i < n; ++i)
            saved.push_back({printed(items[i]), items[i]->flags.load(), items[i]->modified.load()});
    }
    ~TableSnapshot()
    {
        int32_t n;
        Param **items = ptable.items(&n);
        for (int32_t i = 0; i < n && i < static_cast<int32_t>(saved.size()); ++i) {
            Param *p = items[i];
            p->flags = saved[i].flags;
            if (printed(p) != saved[i].value)
                p->setText(saved[i].value.c_str(), -1);
            p->modified = saved[i].modified;
        }
    }
    TableSnapshot(const TableSnapshot &) = delete;
    TableSnapshot &operator=(const TableSnapshot &) = delete;

    static std::string printed(Param *p)
    {
        char *buffer = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buffer, &size);
        p->print(f);
        fclose(f);
        std::string text(buffer, size);
        free(buffer);
        return text;
    }

private:
    struct Entry {
        std::string value;
        uint32_t flags;
        uint8_t modified;
    };
    std::vector<Entry> saved;
};
