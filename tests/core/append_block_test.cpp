// Append-only storage: it holds what fits, refuses the rest whole, and never
// moves what it holds.

#include "core/append_block.h"

#include <QtTest>

// Checks an AppendBlock from two sides. The table-driven test appends runs of bytes and keeps a
// QByteArray beside the block as the model of what it should hold. The other test fills a large
// block item by item and compares the address of its storage before, after and across a move.
class AppendBlockTest : public QObject {
    Q_OBJECT
private slots:
    void fills_to_capacity_data();
    void fills_to_capacity();
    void never_moves();
};

// Runs of `runs` appended in turn to a block of `capacity` bytes; `kept` is
// how many bytes it then holds.
void AppendBlockTest::fills_to_capacity_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QList<int>>("runs");
    QTest::addColumn<QList<bool>>("taken");
    QTest::addColumn<int>("kept");
    QTest::newRow("exactly full") << 10 << QList<int>{4, 6} << QList<bool>{true, true} << 10;
    // After 4 bytes 6 are free: the run of 7 is refused, and the run of 6 fills the block to 10.
    // Had any part of the 7 been kept, the 6 would no longer fit.
    QTest::newRow("a run that does not fit is refused whole, a smaller one still fits")
        << 10 << QList<int>{4, 7, 6} << QList<bool>{true, false, true} << 10;
    QTest::newRow("empty runs always fit") << 2 << QList<int>{2, 0} << QList<bool>{true, true} << 2;
    QTest::newRow("no capacity holds nothing") << 0 << QList<int>{1, 0} << QList<bool>{false, true} << 0;
}

void AppendBlockTest::fills_to_capacity()
{
    QFETCH(int, capacity);
    QFETCH(QList<int>, runs);
    QFETCH(QList<bool>, taken);
    QFETCH(int, kept);
    AppendBlock<char> block{size_t(capacity)};
    QByteArray expected;
    char next = 'a';
    for (int i = 0; i < runs.size(); ++i) {
        // The letter advances for refused runs too, so the row with 4, 7 and 6 must end as
        // "aaaacccccc"; any 'b' would be a trace of the refused run.
        const QByteArray run(runs[i], next++);
        QCOMPARE(block.append(run.constData(), size_t(run.size())), taken[i]);
        if (taken[i])
            expected += run;
    }
    QCOMPARE(int(block.size()), kept);
    QCOMPARE(QByteArray(block.data(), int(block.size())), expected);
}

void AppendBlockTest::never_moves()
{
    struct Item {
        int64_t a;
        int b;
    };
    const size_t n = 300000;  // several huge pages' worth
    AppendBlock<Item> block(n);
    QVERIFY(block.push({0, 0}));
    // Taken while the block holds a single item, so growth by reallocation would show as a changed
    // address later.
    const Item* first = block.data();
    for (size_t i = 1; i < n; ++i)
        QVERIFY(block.push({int64_t(i) * 3, int(i)}));
    // The block is full at n items: one more must be refused and leave both address and size
    // alone.
    QVERIFY(!block.push({-1, -1}));
    QCOMPARE(block.data(), first);
    QCOMPARE(block.size(), n);
    // Moving hands over the storage itself, so pointers into it stay valid. The last item then
    // holds 299999 * 3 = 899997.
    AppendBlock<Item> moved = std::move(block);
    QCOMPARE(moved.data(), first);
    QCOMPARE(moved.back().a, int64_t(n - 1) * 3);
    QCOMPARE(moved[12345].b, 12345);
}

QTEST_APPLESS_MAIN(AppendBlockTest)
#include "append_block_test.moc"
