#include "app/lidar_test_tool.h"
#include "app/process_memory.h"
#include "app/qt_dialogs.h"
#include "lidar_version.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QStringList>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>

namespace {

// --help and --version are the tool's only options; everything else on the
// command line (Qt's own -platform, -style, -reverse, ...) goes to Qt untouched.
// They are looked for before the application object exists, so both work
// where no display can be opened.
void handle_own_options(int argc, char* argv[])
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Test and service tool for the network-attached LiDAR board.\n"
                       "Every start shows the factory defaults; the tool keeps no settings.\n"
                       "Qt's own options (-platform, -style, -reverse, ...) are accepted too."));
    // "-stylesheet" or "-reverse" must not read as a run of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.parse(args);  // unknown options are Qt's: not an error here
    const QString help_all = QStringLiteral("help-all");
    if (!parser.isSet(help) && !parser.isSet(version) && !parser.isSet(help_all))
        return;
    // process() prints what was asked for (--help-all with Qt's options) and
    // ends the program; it is given only the option found, as it would take
    // Qt's options for unknown ones.
    QCoreApplication core(argc, argv);  // the help text names the program from it
    const QString asked = parser.isSet(version) ? QStringLiteral("--version")
                          : parser.isSet(help)  ? QStringLiteral("--help")
                                                : QStringLiteral("--help-all");
    parser.process(QStringList{args.value(0), asked});
    std::exit(0);  // not reached
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("lidar-test-tool"));
    QCoreApplication::setApplicationVersion(QStringLiteral(LIDAR_VERSION));
    handle_own_options(argc, argv);
    back_large_blocks_with_huge_pages(argv);
    return_large_blocks_to_the_system();

    // Sizes follow the screen's scale factor (150 %, 200 %); icons and the
    // pixmaps the tool draws stay sharp. Must be set before the application object.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);

    keep_no_settings();

    QApplication app(argc, argv);
    // Lets the desktop match the window to lidar-test-tool.desktop (its icon in the task bar).
    QGuiApplication::setDesktopFileName(QStringLiteral("lidar-test-tool"));
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    auto* window = new LidarTestTool;  // lives until the process ends
    window->show();
    const int code = app.exec();
    // End at once: worker threads are not waited for.
    std::fflush(stdout);
    std::_Exit(code);
}
