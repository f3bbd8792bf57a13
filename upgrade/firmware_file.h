#pragma once
// Reading a firmware image file for an upgrade. Only a regular file is read:
// a pipe, a device or a directory is refused before anything is read from it,
// and opening never waits (a FIFO without a writer would otherwise hold the
// window for ever). A regular file is sized before it is read, so an image
// over the limit is refused without reading it whole.

#include <QByteArray>
#include <QString>
#include <optional>

struct FirmwareFile {
    enum class Status {
        Ok,
        NotFound,
        TooLarge,
        ReadFailed
    };
    Status status = Status::Ok;
    QByteArray data;  // the image (Ok only)
    // Ok: the image's size. TooLarge: the size on disk (or, for a file that
    // grew while it was read, the bytes seen before giving up: max_size + 1).
    qint64 size = 0;
    QString error;  // ReadFailed: why the file could not be opened or read
};

// Reads at most max_size + 1 bytes of the file at `path`.
FirmwareFile read_firmware_file(const QString& path, qint64 max_size);

// The name the file system knows `path` by. A path shown in the window is
// text, and a file name whose bytes are not valid in the locale's encoding
// loses them when it becomes text (each turns into U+FFFD): such a component
// is found again by comparing the directory's entries as the window would show
// them. Nothing when no file, or more than one, answers to the path.
std::optional<QByteArray> local_file_name(const QString& path);
