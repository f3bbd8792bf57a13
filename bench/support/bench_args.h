#pragma once
// The positional arguments of a benchmark, read through QCommandLineParser:
// --help lists them, and an option the benchmark does not know is refused
// (exit code 2) instead of being taken for a number.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

class BenchArgs {
public:
    // `positional`: name and description of each argument, in order; all optional.
    BenchArgs(const QCoreApplication& app, const QString& description,
              const std::vector<std::pair<QString, QString>>& positional)
    {
        parser_.setApplicationDescription(description);
        parser_.addHelpOption();
        for (const auto& p : positional) {
            parser_.addPositionalArgument(p.first, p.second, QStringLiteral("[%1]").arg(p.first));
            ++count_;
        }
        const bool parsed = parser_.parse(app.arguments());
        if (parsed && parser_.isSet(QStringLiteral("help"))) {
            std::printf("%s", qPrintable(parser_.helpText()));
            std::exit(0);
        }
        if (!parsed || parser_.positionalArguments().size() > count_) {
            std::fprintf(stderr, "%s\n\n%s",
                         qPrintable(parsed ? QStringLiteral("too many arguments") : parser_.errorText()),
                         qPrintable(parser_.helpText()));
            std::exit(2);
        }
        values_ = parser_.positionalArguments();
    }

    bool has(int i) const { return i < values_.size(); }
    QString text(int i, const QString& fallback) const { return has(i) ? values_[i] : fallback; }
    // The number given at `i` (0 for text that is not one), or `fallback`.
    double number(int i, double fallback) const { return has(i) ? values_[i].toDouble() : fallback; }
    int whole(int i, int fallback) const { return has(i) ? values_[i].toInt() : fallback; }

private:
    QCommandLineParser parser_;
    QStringList values_;
    int count_ = 0;
};
