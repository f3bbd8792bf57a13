#pragma once
// Where the tool finds the files it ships with. In the build tree they sit
// beside the program (assets/logo.png); installed, the program is in
// <prefix>/bin and its data in <prefix>/share/lidar-test-tool.

#include <QString>

// The window icon for a program in `program_dir`: the first of
// `program_dir`/assets/logo.png and
// `program_dir`/../share/lidar-test-tool/assets/logo.png that exists, or an
// empty text when neither does.
QString logo_path_for(const QString& program_dir);

// The same for the running program.
QString logo_path();
