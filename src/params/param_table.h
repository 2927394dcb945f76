// The table of every parameter, sorted by strcmp of the names, with the
// parameter file, the commit and the factory reset.
//
// The parameters themselves are generated at build time from params.tsv and
// choices.tsv beside this header: "params/param_block.h" (in the build tree)
// declares `ParamBlock`, one typed member per parameter (params->zep_port,
// params->zep_tag_3, ...). Reach a fixed parameter through `params`, a
// numbered family through ptable.find("zep_tag_", 8, n).
#pragma once

#include "params/param.h"

#include <cstdint>
#include <cstdio>
#include <string>

class ParamTable {
public:
    constexpr ParamTable(int32_t count, Param **items) : count(count), itemArray(items) {}

    // The parameter of that name, or null (unknown, disabled, too long).
    // With an index other than PARAM_NO_INDEX the first `length` characters
    // of name get the index appended in decimal.
    Param *find(const char *name, int length, uint32_t index = PARAM_NO_INDEX) const;
    Param *find(const char *name) const;
    // Highest index of an enabled, not internal family member; 0 when none.
    int32_t maxIndex(const char *prefix, int length) const;
    int32_t countVisible(uint32_t mask) const;
    Param *nthVisible(int32_t n, uint32_t mask) const;
    Param **items(int32_t *countOut) const;
    // Deletes every parameter; the entry calls it at exit.
    void destroyAll();
    void dump(FILE *file) const;

    // The parameter file. write: 0, or -1 when a file could not be written
    // (the old file then stays whole). read: 1 when a line produced a change
    // class. load: read of a path, then the user-name switch; 0 without file.
    // loadUpload takes the descriptor over (sets it to -1).
    int write(const char *path);
    int read(FILE *file, bool fromUpload);
    int load(const char *path);
    int loadUpload(int *fd);

    // Collects and clears every modified mark, applies the immediate board
    // effects, and returns the union of the change classes (0: nothing).
    uint32_t resetModified();
    // resetModified, then the main file written when CHANGE_SAVE.
    uint32_t saveIfModified();

    const int32_t count;

private:
    int writeOne(const char *path);
    Param **itemArray;
};

extern ParamTable ptable;

// Path of the main parameter file ("/etc/params.dat" under the appliance
// root), and of the copy on the memory card.
std::string paramFilePath();
std::string cardParamFilePath();

// Removes the main file and, with `autoSync` on, renames the card copy to
// "params.bup". 1 when the main file was removed.
int factoryReset();

// The commit convention: save when asked, then restart ("ShutDown" after
// 1 s) or broadcast MSG_RECONFIGURE. Returns the change class it acted on.
// Writers that handle restarts themselves (web pages) use the pieces.
uint32_t commitChanges();

#include "params/param_block.h"
