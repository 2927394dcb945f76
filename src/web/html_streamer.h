// Page generators that run in a task of their own and write the page into a
// pipe; the request task sends whatever arrives.
#pragma once

#include "runtime/task.h"

#include <cstddef>
#include <cstdint>

class HtmlStreamer;
using PageGenerator = void (*)(HtmlStreamer *streamer);

class HtmlStreamer : public Task {
public:
    HtmlStreamer(const char *taskName, int32_t mode);
    ~HtmlStreamer() override;
    void run() override;

    int32_t write(const void *data, size_t length);
    int32_t printf(const char *format, ...) __attribute__((format(printf, 2, 3)));

    int32_t bytesWritten = 0;
    int32_t readFd = -1;
    int32_t writeFd = -1;
    int32_t mode = 0;
    PageGenerator generator = nullptr;
    char formatBuffer[4096];
};

class PathStreamer : public HtmlStreamer {
public:
    PathStreamer(const char *taskName, const char *text);
    ~PathStreamer() override;

    char *path = nullptr;
};
