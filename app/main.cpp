#include "app/lidar_test_tool.h"

#include <QApplication>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    auto* window = new LidarTestTool;  // lives until the process ends
    window->show();
    const int code = app.exec();
    // End at once: worker threads are not waited for.
    std::fflush(stdout);
    std::_Exit(code);
}
