#pragma once
// Where the tool writes a file the user named (a recording, an export): the
// name itself must be a regular file or not exist yet. A symbolic link is not
// followed, and a device node, a FIFO or a folder is not written to: the
// tools run as root on benches, where a link named like an output file could
// point at a configuration file or a disk.

#include <QString>

// True when `path` may be written; otherwise false and *error says why
// ("it is a symbolic link, and links are not written through").
bool check_write_target(const QString& path, QString* error);

// Opens `path` for writing from its start (created with mode 0666 less the
// umask, or truncated), refusing a symbolic link and anything that is not a
// regular file at the moment of opening; the file descriptor, or -1 with
// *error set.
int open_write_target(const QString& path, QString* error);
