#include "upgrade/firmware_image.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>

FirmwareFile read_firmware_file(const QString& path, qint64 max_size)
{
    FirmwareFile out;
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        out.status = FirmwareFile::Status::NotFound;
        return out;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        out.status = FirmwareFile::Status::ReadFailed;
        out.error = file.errorString();
        return out;
    }
    // A regular file is sized without reading it.
    if (!file.isSequential() && file.size() > max_size) {
        out.status = FirmwareFile::Status::TooLarge;
        out.size = file.size();
        return out;
    }
    // One byte more than allowed tells a file that grew, or one without a
    // size, from one that fits.
    QByteArray data = file.read(max_size + 1);
    if (file.error() != QFileDevice::NoError) {
        out.status = FirmwareFile::Status::ReadFailed;
        out.error = file.errorString();
        return out;
    }
    if (data.size() > max_size) {
        out.status = FirmwareFile::Status::TooLarge;
        out.size = file.isSequential() ? qint64(data.size()) : std::max(file.size(), qint64(data.size()));
        return out;
    }
    out.size = data.size();
    out.data = std::move(data);
    return out;
}
