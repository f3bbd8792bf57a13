#pragma once
// An export's output, written unseen beside its final name (an unnamed file where
// the file system has them, else a hidden one) and put in place whole by
// commit(); dropped when it is not committed. Not synced to disk: a sync
// would wait for the disk to take every byte, and an export is made again
// from its recording.

#include <QByteArray>
#include <QString>

class ExportOutputFile {
public:
    explicit ExportOutputFile(const QString& path);
    ~ExportOutputFile() { drop(); }
    ExportOutputFile(const ExportOutputFile&) = delete;
    ExportOutputFile& operator=(const ExportOutputFile&) = delete;

    const QString& path() const { return path_; }
    int fd() const { return fd_; }

    // Creates the file; false with *error set when it cannot be.
    bool open(QString* error);
    // Puts the file in place under its final name; false with *error set
    // (and the file dropped) when it cannot be.
    bool commit(QString* error);

private:
    static bool failed(QString* error);
    bool dropped(QString* error);
    template <typename Make>
    int with_hidden_name(Make&& make);
    void drop();

    QString path_;
    QByteArray final_;
    QByteArray temp_;  // the hidden file's name; empty for an unnamed one
    int fd_ = -1;
};
