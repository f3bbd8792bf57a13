/*
 * Turns a path shown as text into the bytes the file system knows, then reads that regular file
 * under a size limit. The reader first asks local_file_name() for the name, which tries the path
 * as it stands and walks it component by component only when text was lost. Where a component does
 * not exist as written, find_entry() searches the directory reached so far. The checks and the
 * read then use the resolved bytes, and the outcome goes back as a status in FirmwareFile.
 */
#include "upgrade/firmware_file.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// stat() follows links, so a dangling link counts as missing, while a directory counts as
// existing.
bool exists(const QByteArray& name)
{
    struct stat st {};
    return ::stat(name.constData(), &st) == 0;
}

QString errno_string(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// The one entry of `dir` whose name reads as `component`.
std::optional<QByteArray> find_entry(const QByteArray& dir, const QString& component)
{
    DIR* d = ::opendir(dir.isEmpty() ? "." : dir.constData());
    if (!d)
        return std::nullopt;
    std::optional<QByteArray> found;
    // Matches are counted rather than stopping at the first: in a UTF-8 locale the single bytes FE
    // and FF both read as U+FFFD, and picking either could load the wrong image.
    int matches = 0;
    while (const dirent* e = ::readdir(d)) {
        const QByteArray name(e->d_name);
        if (QFile::decodeName(name) == component) {
            found = name;
            ++matches;
        }
    }
    ::closedir(d);
    if (matches != 1)
        return std::nullopt;
    return found;
}

// Owns one descriptor and closes it on each way out of the reader. A copy would close it twice, so
// copying is disabled.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

FirmwareFile failed(const QString& error)
{
    FirmwareFile out;
    out.status = FirmwareFile::Status::ReadFailed;
    out.error = error;
    return out;
}
}  // namespace

std::optional<QByteArray> local_file_name(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    const QByteArray direct = QFile::encodeName(path);
    if (exists(direct))
        return direct;
    // Only a name that lost bytes on its way to text needs the search.
    if (!path.contains(QChar(QChar::ReplacementCharacter)))
        return std::nullopt;
    const QStringList parts = path.split(QLatin1Char('/'));
    // Empty parts are skipped below, so the leading slash must be recorded here: "/a//b" gives "",
    // "a", "", "b" and is rebuilt as "/a/b".
    QByteArray resolved = path.startsWith(QLatin1Char('/')) ? QByteArray("/") : QByteArray();
    for (int i = 0; i < parts.size(); ++i) {
        const QString& part = parts[i];
        if (part.isEmpty())
            continue;
        // "/" stays as it is and "/fw" becomes "/fw/". A relative path starts with an empty
        // prefix, and find_entry() then lists ".".
        const QByteArray prefix = resolved.isEmpty() || resolved.endsWith('/') ? resolved : resolved + '/';
        QByteArray next = prefix + QFile::encodeName(part);
        if (!exists(next)) {
            const std::optional<QByteArray> entry = find_entry(resolved, part);
            if (!entry)
                return std::nullopt;
            next = prefix + *entry;
        }
        resolved = next;
    }
    // An entry found by listing can still fail stat(), as a dangling link does, so the result is
    // checked once more.
    return exists(resolved) ? std::optional<QByteArray>(resolved) : std::nullopt;
}

FirmwareFile read_firmware_file(const QString& path, qint64 max_size)
{
    FirmwareFile out;
    const std::optional<QByteArray> name = local_file_name(path);
    if (!name) {
        out.status = FirmwareFile::Status::NotFound;
        return out;
    }
    // Refused before it is opened for reading, and opened without waiting in
    // case it was replaced meanwhile; the open file is checked again.
    struct stat st {};
    if (::stat(name->constData(), &st) != 0)
        return failed(errno_string(errno));
    if (!S_ISREG(st.st_mode))
        return failed(QStringLiteral("Not a regular file"));
    const Fd fd(::open(name->constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return failed(errno_string(errno));
    if (::fstat(fd.get(), &st) != 0)
        return failed(errno_string(errno));
    if (!S_ISREG(st.st_mode))
        return failed(QStringLiteral("Not a regular file"));
    if (st.st_size > max_size) {
        out.status = FirmwareFile::Status::TooLarge;
        out.size = st.st_size;
        return out;
    }
    // One byte more than allowed tells a file that grew since it was sized
    // from one that fits.
    QByteArray data(int(max_size + 1), '\0');
    qint64 have = 0;
    // read() may return less than was asked, so the loop runs until the end of the file or a full
    // buffer. With a limit of 49152 the buffer holds 49153 bytes, and filling it means too large.
    while (have < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + have, size_t(data.size() - have));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failed(errno_string(errno));
        }
        if (n == 0)
            break;
        have += n;
    }
    if (have > max_size) {
        out.status = FirmwareFile::Status::TooLarge;
        out.size = have;
        return out;
    }
    data.truncate(int(have));
    out.size = have;
    out.data = std::move(data);
    return out;
}
