// File and descriptor helpers. Paths are file-system paths: callers pass
// appliance paths through appPath() first.
#pragma once

#include <cstddef>
#include <cstdint>

// FAT attribute read of the memory card's file system.
constexpr unsigned long FAT_IOCTL_GET_ATTRIBUTES = 0x80047210;
constexpr uint32_t FAT_ATTR_ARCHIVE = 0x20;

// Writes all of data, through short writes and interruptions.
bool writeAll(int fd, const void *data, size_t length);

// A descriptor of an anonymous file below the appliance's "/tmp", already
// unlinked; -1 on failure.
int openTempFile();

// -1 when path does not exist, 1 for a directory, otherwise the size. With
// date, the modification time "%Y-%m-%d %H:%M" (local time); with archive,
// the FAT archive bit (unchanged when it cannot be read).
int64_t fileInfo(const char *path, char *date, size_t dateSize, int *archive);

// 1 when path is a symbolic link and resolves to the same file as target.
int isSymlinkTo(const char *path, const char *target);

// 1 when the whole source was copied onto destination (truncated first).
// A new destination gets mode 0644, or 0600 when the source is not readable
// by others. With crc, the CRC-32 of the data (crc32Update from 0).
int copyFile(const char *source, const char *destination, uint32_t *crc);

// 1 for a valid descriptor without O_NONBLOCK.
int isBlockingFd(int fd);
// 1 when O_NONBLOCK is now set (on) or clear (off); 0 for a bad descriptor.
int setNonBlocking(int fd, bool on);

// 1 when text was written to the file (a /proc tunable); perror otherwise.
int writeProcFile(const char *path, const char *text);

// 1 with the text of the file's last line in buffer (NUL-terminated,
// without its line break); reads the last size bytes. 0 when the file is
// shorter than size, no line break comes before its last byte, or the line
// fills the buffer.
int readLastLine(int fd, char *buffer, size_t size);
