#include "core/write_target.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString kind_refused(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("it is a symbolic link, and links are not written through");
    if (S_ISDIR(mode))
        return QStringLiteral("it is a folder");
    return QStringLiteral("it is not a regular file");
}

}  // namespace

bool check_write_target(const QString& path, QString* error)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return true;  // not there yet (or unreachable: opening it says why)
    if (S_ISREG(st.st_mode))
        return true;
    *error = kind_refused(st.st_mode);
    return false;
}

int open_write_target(const QString& path, QString* error)
{
    if (!check_write_target(path, error))
        return -1;
    // O_NONBLOCK: a FIFO put in place after the check must not hold the
    // opening thread until a reader comes; it is refused just below.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        const int err = errno;
        *error = err == ELOOP ? kind_refused(S_IFLNK) : QString::fromLocal8Bit(std::strerror(err));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = kind_refused(st.st_mode);
        return -1;
    }
    // Truncated only once it is known to be a regular file of its own.
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}
