#pragma once
// Reading a firmware image file for an upgrade: the file is sized before it is
// read, so an image over the limit, or a device file that never ends
// (/dev/zero), is refused without reading it whole.

#include <QByteArray>
#include <QString>

struct FirmwareFile {
    enum class Status { Ok, NotFound, TooLarge, ReadFailed };
    Status status = Status::Ok;
    QByteArray data;  // the image (Ok only)
    // Ok: the image's size. TooLarge: the size on disk, or for a file that has
    // no size of its own (a device or a pipe) the bytes seen before giving up,
    // which is max_size + 1.
    qint64 size = 0;
    QString error;  // ReadFailed: why the file could not be opened or read
};

// Reads at most max_size + 1 bytes of the file at `path`.
FirmwareFile read_firmware_file(const QString& path, qint64 max_size);
