// Linked into every test executable: the session log files of the windows and
// sessions a test makes go to the build tree, never to the home directory,
// however the test is started. A test that reads them points XDG_STATE_HOME
// at a directory of its own before it makes a session.

#include <QByteArray>
#include <QtGlobal>

namespace {
const bool state_home_set = [] {
    qputenv("XDG_STATE_HOME", QByteArray(LIDAR_TEST_STATE_HOME));
    return true;
}();
}  // namespace
