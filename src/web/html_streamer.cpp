#include "web/html_streamer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

constexpr int WRITE_WAIT_MS = 60000;

} // namespace

HtmlStreamer::HtmlStreamer(const char *taskName, int32_t streamMode) : Task(taskName), mode(streamMode)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "%s:%d pipe failed: %s\n", "htmlstrm", 24, strerror(errno));
        return;
    }
    readFd = fds[0];
    writeFd = fds[1];
}

HtmlStreamer::~HtmlStreamer()
{
    if (writeFd >= 0)
        close(writeFd);
}

void HtmlStreamer::run()
{
    if (generator)
        generator(this);
    if (writeFd >= 0) {
        while (close(writeFd) != 0 && errno == EINTR) {
        }
        writeFd = -1;
    }
    exit();
}

int32_t HtmlStreamer::write(const void *data, size_t length)
{
    if (writeFd < 0)
        return -1;
    const auto *next = static_cast<const char *>(data);
    while (length > 0) {
        pollfd fds{writeFd, POLLOUT, 0};
        const int ready = poll(&fds, 1, WRITE_WAIT_MS);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (fds.revents & (POLLERR | POLLHUP)))
            return -1;
        const ssize_t written = ::write(writeFd, next, length);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        bytesWritten += int32_t(written);
        next += written;
        length -= size_t(written);
    }
    return 0;
}

int32_t HtmlStreamer::printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(formatBuffer, sizeof(formatBuffer), format, args);
    va_end(args);
    if (length < 0)
        return -1;
    if (size_t(length) < sizeof(formatBuffer))
        return write(formatBuffer, size_t(length));
    // Longer than the buffer: format again into a text of its own.
    std::string text(size_t(length) + 1, '\0');
    va_start(args, format);
    vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    return write(text.data(), size_t(length));
}

PathStreamer::PathStreamer(const char *taskName, const char *text) : HtmlStreamer(taskName, 1)
{
    if (text)
        path = strdup(text);
}

PathStreamer::~PathStreamer()
{
    free(path);
}
