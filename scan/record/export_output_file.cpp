#include "scan/record/export_output_file.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

ExportOutputFile::ExportOutputFile(const QString& path) : path_(path), final_(QFile::encodeName(path))
{
}

// make(name) for names "<dir>/.<name>.<random>" beside the final one until
// one is free; its result (-1 with errno set when none was), the name taken
// kept in temp_.
template <typename Make>
int ExportOutputFile::with_hidden_name(Make&& make)
{
    const int slash = final_.lastIndexOf('/');
    std::random_device random;
    for (int tries = 0; tries < 100; ++tries) {
        const QByteArray name = final_.left(slash + 1) + '.' + final_.mid(slash + 1) + '.' +
                                QByteArray::number(quint64(random()) << 32 | random(), 36);
        const int r = make(name);
        if (r >= 0)
            temp_ = name;
        if (r >= 0 || errno != EEXIST)
            return r;
    }
    return -1;
}

bool ExportOutputFile::open(QString* error)
{
    const int slash = final_.lastIndexOf('/');
    const QByteArray dir = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : final_.left(slash);
    // An unnamed file is given its name through /proc (see commit()).
    if (::access("/proc/self/fd", X_OK) == 0) {
        fd_ = ::open(dir.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ >= 0)
            return true;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return failed(error);
    }
    fd_ = with_hidden_name(
        [](const QByteArray& name) { return ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
    return fd_ >= 0 || failed(error);
}

bool ExportOutputFile::commit(QString* error)
{
    if (temp_.isEmpty()) {
        // The unnamed file gets a hidden name first: rename() then puts it
        // in place whether or not the final name is taken.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd_);
        const int linked = with_hidden_name([&](const QByteArray& name) {
            return ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW);
        });
        if (linked != 0)
            return dropped(error);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 || ::rename(temp_.constData(), final_.constData()) != 0)
        return dropped(error);
    temp_.clear();
    return true;
}

bool ExportOutputFile::failed(QString* error)
{
    *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

bool ExportOutputFile::dropped(QString* error)
{
    const int err = errno;
    drop();
    errno = err;
    return failed(error);
}

void ExportOutputFile::drop()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!temp_.isEmpty())
        ::unlink(temp_.constData());
    temp_.clear();
}
