// The tool starts itself once more with glibc's huge-page tunable set, keeps
// the tunables a user set, and never loops.

#include "app/process_memory.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Checks a restart that must happen at most once. The tunable_text rows test the pure text step,
// from the current variable to the wanted one. The second_start rows run this same executable as a
// child with --print-tunables, so main has two roles: the child calls the real start code and
// prints what it ended up with, while the parent compares that output.
class ProcessMemoryTest : public QObject {
    Q_OBJECT

private slots:
    void tunable_text_data()
    {
        QTest::addColumn<QByteArray>("current");  // "<unset>" for no variable
        QTest::addColumn<QByteArray>("wanted");
        QTest::newRow("unset") << QByteArray("<unset>") << QByteArray("glibc.malloc.hugetlb=1");
        QTest::newRow("empty") << QByteArray("") << QByteArray("glibc.malloc.hugetlb=1");
        QTest::newRow("others kept") << QByteArray("glibc.malloc.check=3")
                                     << QByteArray("glibc.malloc.check=3:glibc.malloc.hugetlb=1");
        // An empty result means there is nothing to change. The next row relies on it too: the
        // text made by the first start maps to empty, which ends the restarts.
        QTest::newRow("the user's own choice stands") << QByteArray("glibc.malloc.hugetlb=0") << QByteArray();
        QTest::newRow("set by the first start")
            << QByteArray("glibc.malloc.check=3:glibc.malloc.hugetlb=1") << QByteArray();
    }
    void tunable_text()
    {
        QFETCH(QByteArray, current);
        QFETCH(QByteArray, wanted);
        // A null pointer is what getenv gives for a missing variable, so the marker keeps that
        // case apart from a variable set to "".
        const char* cur = current == "<unset>" ? nullptr : current.constData();
        QCOMPARE(QByteArray::fromStdString(with_huge_page_tunable(cur)), wanted);
    }

    // This program started as the tool starts: the environment it ends up with.
    void second_start_data()
    {
        QTest::addColumn<QByteArray>("current");
        QTest::addColumn<QByteArray>("seen");
        QTest::addColumn<int>("starts");
        // The first start stores 1 and is started again; the second reads 1 and prints 2.
        QTest::newRow("unset") << QByteArray() << QByteArray("glibc.malloc.hugetlb=1") << 2;
        QTest::newRow("others kept") << QByteArray("glibc.malloc.check=3")
                                     << QByteArray("glibc.malloc.check=3:glibc.malloc.hugetlb=1") << 2;
        QTest::newRow("switched off by the user")
            << QByteArray("glibc.malloc.hugetlb=0") << QByteArray("glibc.malloc.hugetlb=0") << 1;
    }
    void second_start()
    {
        QFETCH(QByteArray, current);
        QFETCH(QByteArray, seen);
        QFETCH(int, starts);
        QFile modes(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled"));
        if (!modes.open(QIODevice::ReadOnly) || modes.readAll().contains("[never]"))
            QSKIP("no transparent huge pages here: the tool does not start again");
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("GLIBC_TUNABLES"));
        // A count inherited from outside would shift the expected number of starts.
        env.remove(QStringLiteral("LIDAR_TEST_STARTS"));
        if (!current.isEmpty())
            env.insert(QStringLiteral("GLIBC_TUNABLES"), QString::fromLatin1(current));
        p.setProcessEnvironment(env);
        p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--print-tunables")});
        // A program that kept restarting itself would fail here by timeout.
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitCode(), 0);
        // The whole output is compared, so a first start that also printed would fail.
        QCOMPARE(p.readAllStandardOutput(), "starts " + QByteArray::number(starts) + "\n" + seen + "\n");
    }
};

int main(int argc, char* argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--print-tunables") == 0) {
        // Starts are counted through the environment, which the second start keeps.
        const char* before = std::getenv("LIDAR_TEST_STARTS");
        const int starts = before ? std::atoi(before) + 1 : 1;
        // Has to come before the call below, or the second start would count itself as the first.
        setenv("LIDAR_TEST_STARTS", std::to_string(starts).c_str(), 1);
        back_large_blocks_with_huge_pages(argv);
        const char* t = std::getenv("GLIBC_TUNABLES");
        std::printf("starts %d\n%s\n", starts, t ? t : "");
        return 0;
    }
    // applicationFilePath() in second_start needs this object.
    QCoreApplication app(argc, argv);
    ProcessMemoryTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "process_memory_test.moc"
