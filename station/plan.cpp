/*
 * Reads a station plan from TOML and returns either a complete Plan or a text listing what is
 * wrong, line by line. load_plan() bounds the file size and passes the bytes to parse_plan(),
 * which screens them with too_deep() before the recursive parser sees them. After a clean parse,
 * each table gets a TableReader, and the read_ functions take its keys, note problems in the
 * shared Checker and carry on, so one pass can report many mistakes. A reader's finish() must come
 * after all its reads, as it reports whatever was not asked for. A plan is returned only when the
 * Checker is empty.
 */
#include "station/plan.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

// The names equal the table names that the `kinds` map in parse_plan() accepts; keep the two in
// step. A value outside the enum's cases gives an empty text.
QString step_kind_name(StepKind kind)
{
    switch (kind) {
    case StepKind::Info: return QStringLiteral("info");
    case StepKind::Config: return QStringLiteral("config");
    case StepKind::MotorTest: return QStringLiteral("motor_test");
    case StepKind::Stream: return QStringLiteral("stream");
    case StepKind::Upgrade: return QStringLiteral("upgrade");
    }
    return {};
}

namespace {

// toml++ counts lines from 1 and uses 0 for an unknown position, which is why callers test for 0
// and fall back to another node's line.
int line_of(const toml::source_region& where)
{
    return static_cast<int>(where.begin.line);
}

QString qstr(std::string_view s)
{
    // The size is passed along because a string_view need not end in a null character.
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

// Collects the errors of one plan, each with the line it belongs to.
class Checker {
public:
    explicit Checker(QString source) : _source(std::move(source)) {}

    void add(int line, const QString& key, const QString& message)
    {
        _errors.push_back({line, _source + QLatin1Char(':') + QString::number(line) + QStringLiteral(": ") +
                                     (key.isEmpty() ? QString() : key + QStringLiteral(": ")) + message});
    }
    bool ok() const { return _errors.empty(); }
    QString text() const
    {
        auto sorted = _errors;
        // Errors arrive in the order the checks run, not in file order. The stable sort puts them
        // by line and keeps the order of those on the same line; it works on a copy because the
        // method is const.
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        QStringList lines;
        for (const auto& e : sorted)
            lines << e.second;
        return lines.join(QLatin1Char('\n'));
    }
    const QString& source() const { return _source; }

private:
    QString _source;
    std::vector<std::pair<int, QString>> _errors;
};

// Reads the keys of one table: each known key is taken once, the rest are
// reported as unknown by finish().
class TableReader {
public:
    // The checker and the table are held by reference and must outlive the reader. table_line is
    // the place named for a key that is not there.
    TableReader(Checker& c, const toml::table& t, QString prefix, int table_line)
        : _c(c),
          _t(t),
          _prefix(std::move(prefix)),
          _table_line(table_line)
    {
    }

    QString dotted(const char* key) const
    {
        return _prefix.isEmpty() ? QString::fromLatin1(key) : _prefix + QLatin1Char('.') + QLatin1String(key);
    }

    // The node of key, or null; a missing required key is reported at the table's line.
    const toml::node* get(const char* key, bool required)
    {
        // Noted before the lookup, so a key with a wrong value is reported once, as wrong, and not
        // again as unknown. Only a view is stored: the key's characters must last until finish(),
        // which string literals do.
        _known.push_back(key);
        const toml::node* n = _t.get(key);
        if (!n && required)
            _c.add(_table_line, dotted(key), QStringLiteral("missing (required)"));
        return n;
    }

    // Marks a key as read elsewhere (its view stays valid as long as the table).
    void known(std::string_view key) { _known.push_back(key); }

    int line(const char* key) const
    {
        // The key's own line is preferred, then its value's line. A key that is absent gets the
        // line of the table.
        for (auto&& [k, v] : _t)
            if (k.str() == key)
                return k.source().begin.line ? line_of(k.source()) : line_of(v.source());
        return _table_line;
    }

    void error(const char* key, const QString& message) { _c.add(line(key), dotted(key), message); }

    // The lower bound is excluded unless inclusive_low is set, the upper one is included. With 0
    // and 3600, 0 is refused and 3600 taken. An absent optional key gives nothing without an
    // error; a bad value gives nothing with one.
    std::optional<double> number(const char* key, bool required, double above, double at_most,
                                 bool inclusive_low = false)
    {
        const toml::node* n = get(key, required);
        if (!n)
            return std::nullopt;
        std::optional<double> v;
        // TOML keeps integers and floats apart; both are taken, so 5 and 5.0 mean the same here.
        if (n->is_integer())
            v = static_cast<double>(n->as_integer()->get());
        else if (n->is_floating_point())
            v = n->as_floating_point()->get();
        // TOML can write inf and nan, and neither may pass as a number.
        const bool fits = v && std::isfinite(*v) && (inclusive_low ? *v >= above : *v > above) && *v <= at_most;
        if (!fits) {
            QString msg = QStringLiteral("expected a number ") +
                          (inclusive_low ? QStringLiteral("from ") : QStringLiteral("above ")) + QString::number(above);
            // The largest double stands for no upper limit, so the message then leaves that part
            // out.
            if (at_most < std::numeric_limits<double>::max())
                msg += QStringLiteral(" and at most ") + QString::number(at_most);
            error(key, msg);
            return std::nullopt;
        }
        return v;
    }

    // `high` must fit an int, because the value is cast after the range check; the comparison
    // itself is done in 64 bits, so a huge number is refused and not cut down.
    std::optional<int> whole(const char* key, bool required, qint64 low, qint64 high)
    {
        const toml::node* n = get(key, required);
        if (!n)
            return std::nullopt;
        // The type decides, not the value: 5.0 is refused here.
        if (!n->is_integer() || n->as_integer()->get() < low || n->as_integer()->get() > high) {
            error(key, QStringLiteral("expected a whole number from %1 to %2").arg(low).arg(high));
            return std::nullopt;
        }
        return static_cast<int>(n->as_integer()->get());
    }

    std::optional<QString> text(const char* key, bool required)
    {
        const toml::node* n = get(key, required);
        if (!n)
            return std::nullopt;
        if (!n->is_string()) {
            error(key, QStringLiteral("expected a text in double quotes"));
            return std::nullopt;
        }
        // An empty text is a valid result; callers that need more test for it themselves.
        return qstr(n->as_string()->get());
    }

    // Reports every key that no reader asked for.
    void finish()
    {
        // Call this after the last read: a key asked for later would already have been reported as
        // unknown.
        for (auto&& [k, v] : _t) {
            if (std::find(_known.begin(), _known.end(), k.str()) == _known.end())
                _c.add(k.source().begin.line ? line_of(k.source()) : line_of(v.source()),
                       _prefix.isEmpty() ? qstr(k.str()) : _prefix + QLatin1Char('.') + qstr(k.str()),
                       QStringLiteral("unknown key"));
        }
    }

private:
    Checker& _c;
    const toml::table& _t;
    QString _prefix;
    int _table_line;
    std::vector<std::string_view> _known;
};

std::optional<QString> version_text(TableReader& r, const char* key, bool required)
{
    const auto t = r.text(key, required);
    if (!t)
        return std::nullopt;
    static const QRegularExpression re(QStringLiteral("^v?(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    const auto m = re.match(*t);
    bool in_range = m.hasMatch();
    for (int i = 1; in_range && i <= 4; ++i)
        in_range = m.captured(i).toInt() <= 255;
    if (!in_range) {
        r.error(key, QStringLiteral("expected a version like \"v1.2.0.7\""));
        return std::nullopt;
    }
    return QStringLiteral("v%1.%2.%3.%4")
        .arg(m.captured(1).toInt())
        .arg(m.captured(2).toInt())
        .arg(m.captured(3).toInt())
        .arg(m.captured(4).toInt());
}

// "10.010.10.1" as "10.10.10.1"; nothing for a text that is no dotted IPv4 address.
std::optional<QString> dotted_ipv4(const QString& t)
{
    const QStringList parts = t.split(QLatin1Char('.'));
    bool good = parts.size() == 4;
    QStringList norm;
    for (const QString& p : parts) {
        bool ok = false;
        const int v = p.toInt(&ok);
        // toInt() alone would accept a sign or surrounding spaces, as in "+1"; the length and
        // digit tests refuse those. `good` stays false once a part has failed.
        good =
            good && ok && !p.isEmpty() && p.size() <= 3 && v >= 0 && v <= 255 &&
            std::all_of(p.begin(), p.end(), [](QChar ch) { return ch >= QLatin1Char('0') && ch <= QLatin1Char('9'); });
        norm << QString::number(v);
    }
    if (!good)
        return std::nullopt;
    return norm.join(QLatin1Char('.'));
}

std::optional<QString> ipv4_text(TableReader& r, const char* key)
{
    const auto t = r.text(key, false);
    if (!t)
        return std::nullopt;
    const std::optional<QString> a = dotted_ipv4(*t);
    // Absent and malformed both return nothing; only the malformed one leaves an error, and that
    // is what stops the plan.
    if (!a)
        r.error(key, QStringLiteral("expected an IPv4 address like \"10.10.10.100\""));
    return a;
}

std::optional<QString> mac_text(TableReader& r, const char* key)
{
    const auto t = r.text(key, false);
    if (!t)
        return std::nullopt;
    static const QRegularExpression re(QStringLiteral("^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$"));
    if (!re.match(*t).hasMatch()) {
        r.error(key, QStringLiteral("expected a MAC address like \"00:60:6E:90:51:02\""));
        return std::nullopt;
    }
    // Upper case gives one spelling, so "6e" and "6E" become the same text.
    return t->toUpper();
}

void read_limits(TableReader& r, PlanLimits& limits)
{
    // A day: far beyond any plan, and well inside a timer's range.
    constexpr double day = 24 * 3600;
    // Each value is assigned only when its key is present and valid, so an absent key keeps the
    // default of PlanLimits. The times must be above 0, while the two counts below may be 0, which
    // allows no occurrence at all.
    if (auto v = r.number("reply_timeout_s", false, 0, 3600))
        limits.reply_timeout_s = *v;
    if (auto v = r.number("connect_timeout_s", false, 0, 3600))
        limits.connect_timeout_s = *v;
    if (auto v = r.number("board_time_limit_s", false, 0, day))
        limits.board_time_limit_s = *v;
    if (auto v = r.whole("max_crc_mismatches", false, 0, std::numeric_limits<int>::max()))
        limits.max_crc_mismatches = *v;
    if (auto v = r.whole("max_resyncs", false, 0, std::numeric_limits<int>::max()))
        limits.max_resyncs = *v;
}

// [line]: boards = N and/or slots = ["addr", ...]; both given, they must agree.
void read_line(TableReader& r, PlanLine& line)
{
    // A boards value of 0 means not given in this function; the lower bound of 1 keeps a plan from
    // writing it.
    if (auto n = r.whole("boards", false, 1, 10000))
        line.boards = *n;
    if (const toml::node* n = r.get("slots", false)) {
        const toml::array* a = n->as_array();
        // as_array() gives null for any other type, so a single text and an empty list both end in
        // the message below.
        bool good = a && !a->empty();
        for (size_t i = 0; good && i < a->size(); ++i) {
            const toml::node& e = *a->get(i);
            const std::optional<QString> addr = e.is_string() ? dotted_ipv4(qstr(e.as_string()->get())) : std::nullopt;
            good = addr.has_value();
            if (good &&
                std::find(line.slot_addresses.begin(), line.slot_addresses.end(), *addr) != line.slot_addresses.end()) {
                r.error("slots", QStringLiteral("%1 names two slots").arg(*addr));
                return;
            }
            if (good)
                line.slot_addresses.push_back(*addr);
        }
        if (!good) {
            r.error("slots", QStringLiteral("expected a list of IPv4 addresses like [\"10.10.10.101\"]"));
            line.slot_addresses.clear();
            return;
        }
        // boards = 4 with three slots is an error; without boards the count is taken from the
        // list, so three slots make it 3.
        if (line.boards != 0 && line.boards != int(line.slot_addresses.size())) {
            r.error("slots",
                    QStringLiteral("%1 slots, but boards = %2").arg(line.slot_addresses.size()).arg(line.boards));
            return;
        }
        line.boards = int(line.slot_addresses.size());
    }
    if (line.boards == 0)
        r.error("boards", QStringLiteral("expected boards = N or slots = [...]"));
}

// The keys every check table takes: how often it is tried, and what its
// failure means for the steps after it.
void read_attempts(TableReader& r, PlanStep& step)
{
    if (auto n = r.whole("retries", false, 0, 100))
        step.retries = *n;
    // The last argument lets 0 through here, for a retry without a pause.
    if (auto v = r.number("retry_delay_s", false, 0, 3600, true))
        step.retry_delay_s = *v;
    if (auto t = r.text("on_fail", false)) {
        // The comparison is exact, so "Stop" is refused.
        if (*t == QLatin1String("stop"))
            step.on_fail = OnFail::Stop;
        else if (*t == QLatin1String("continue"))
            step.on_fail = OnFail::Continue;
        else
            r.error("on_fail", QStringLiteral("expected \"stop\" or \"continue\""));
    }
}

void read_step(TableReader& r, StepKind kind, PlanStep& step, const QString& base_dir)
{
    // Every case has to ask for each key it supports, or finish() will call that key unknown.
    // Errors do not end the reading: the step still gets its check, and parse_plan() drops the
    // whole plan later.
    read_attempts(r, step);
    switch (kind) {
    case StepKind::Info: {
        InfoCheck c;
        // An absent key leaves the member empty, which keeps "not given" apart from any real
        // value.
        c.firmware = version_text(r, "firmware", false);
        c.hardware = version_text(r, "hardware", false);
        step.check = c;
        break;
    }
    case StepKind::Config: {
        ConfigCheck c;
        c.ip = ipv4_text(r, "ip");
        c.mask = ipv4_text(r, "mask");
        c.gateway = ipv4_text(r, "gateway");
        c.tcp_port = r.whole("tcp_port", false, 1, 65535);
        c.remote_ip = ipv4_text(r, "remote_ip");
        c.remote_port = r.whole("remote_port", false, 1, 65535);
        c.mac = mac_text(r, "mac");
        step.check = c;
        break;
    }
    case StepKind::MotorTest: {
        MotorCheck c;
        // Required and above 0: both a missing tolerance and a tolerance of 0 are errors.
        if (auto v = r.number("tolerance_hz", true, 0, std::numeric_limits<double>::max()))
            c.tolerance_hz = *v;
        step.check = c;
        break;
    }
    case StepKind::Stream: {
        StreamCheck c;
        if (auto v = r.number("seconds", true, 0, 3600))
            c.seconds = *v;
        // Assigned as optionals, so a limit the plan does not set stays unset, while min_fps = 0
        // is a value of its own.
        c.min_fps = r.number("min_fps", false, 0, std::numeric_limits<double>::max(), true);
        c.max_lost = r.whole("max_lost", false, 0, std::numeric_limits<int>::max());
        c.points_per_rev = r.whole("points_per_rev", false, 1, 1000000);
        step.check = c;
        break;
    }
    case StepKind::Upgrade: {
        UpgradeStep u;
        // `via` is read before `file` because the largest image size depends on it. After a bad
        // `via` the size is checked against the member's default, and the plan is refused anyway.
        if (auto via = r.text("via", true)) {
            if (*via == QLatin1String("app"))
                u.via = UpgradeVia::App;
            else if (*via == QLatin1String("bootloader"))
                u.via = UpgradeVia::Bootloader;
            else
                r.error("via", QStringLiteral("expected \"app\" or \"bootloader\""));
        }
        if (auto file = r.text("file", true)) {
            // A relative name is looked up from the plan's folder, not the working directory; an
            // absolute name is used as it is.
            const QFileInfo fi(QDir(base_dir), *file);
            const qint64 max = u.via == UpgradeVia::App ? PLAN_APP_IMAGE_MAX : PLAN_BOOTLOADER_IMAGE_MAX;
            // The chain reports at most one problem for the file, the first that applies.
            if (file->isEmpty())
                r.error("file", QStringLiteral("expected a file name"));
            else if (!fi.isFile() || !fi.isReadable())
                r.error("file", QStringLiteral("no readable file %1").arg(fi.absoluteFilePath()));
            else if (fi.size() == 0)
                r.error("file", QStringLiteral("%1 is empty").arg(fi.absoluteFilePath()));
            else if (fi.size() > max)
                r.error("file",
                        QStringLiteral("%1 has %2 bytes, more than the %3 an upgrade via %4 takes")
                            .arg(fi.absoluteFilePath())
                            .arg(fi.size())
                            .arg(max)
                            .arg(u.via == UpgradeVia::App ? QStringLiteral("app") : QStringLiteral("bootloader")));
            // Stored as an absolute path, so a later change of the working directory does not
            // matter.
            u.file = fi.absoluteFilePath();
        }
        if (auto v = version_text(r, "expect_version", true))
            u.expect_version = *v;
        step.check = u;
        break;
    }
    }
}

// The TOML parser reads nested keys and values by recursion: a key of tens of
// thousands of dotted parts, or as many nested arrays, would exhaust the
// stack. A plan needs two levels; anything past these is refused unread.
constexpr int PLAN_MAX_KEY_PARTS = 16;
// Counts open brackets of both kinds together: 16 levels pass, the 17th is refused.
constexpr int PLAN_MAX_NESTING = 16;

// The first line whose key has more than PLAN_MAX_KEY_PARTS dotted parts, or
// whose arrays and inline tables nest deeper than PLAN_MAX_NESTING, with the
// error; nothing when the text is within both. Strings and comments are
// skipped; dots are counted between the characters that end a key or a
// value, so a number's decimal point never adds up.
std::optional<std::pair<int, QString>> too_deep(const QByteArray& text)
{
    int line = 1;
    int depth = 0;
    int dots = 0;
    const int n = text.size();
    const char* p = text.constData();
    // The length test comes first, so the comparison never reads past the end of the text.
    auto starts = [&](int i, const char* what) { return i + 3 <= n && std::equal(what, what + 3, p + i); };
    for (int i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '\n') {
            ++line;
            dots = 0;
        } else if (c == '#') {
            // Stops in front of the line break, so that the main loop sees it and counts the line.
            while (i + 1 < n && p[i + 1] != '\n')
                ++i;
        } else if (c == '"' || c == '\'') {
            // Three quotes open a string that may span lines. Two quotes are no triple: the first
            // opens and the second closes an empty string.
            const bool multi = starts(i, c == '"' ? "\"\"\"" : "'''");
            const bool escapes = c == '"';
            i += multi ? 3 : 1;
            for (; i < n; ++i) {
                if (p[i] == '\n') {
                    ++line;
                    if (!multi)
                        break;  // an unclosed string: the parser reports it
                }
                // Only double-quoted strings have escapes. The character after a backslash is
                // skipped, so an escaped quote does not end the string; a line break skipped this
                // way still has to be counted.
                if (escapes && p[i] == '\\') {
                    if (i + 1 < n && p[i + 1] == '\n')
                        ++line;
                    ++i;
                    continue;
                }
                if (p[i] == c && (!multi || starts(i, c == '"' ? "\"\"\"" : "'''"))) {
                    // Two steps here and one from the outer loop pass the three closing quotes.
                    if (multi)
                        i += 2;
                    break;
                }
            }
        } else if (c == '.') {
            // Sixteen dots separate 17 parts, so the 16th dot is one too many and a key of 16
            // parts, with 15 dots, passes.
            if (++dots >= PLAN_MAX_KEY_PARTS)
                return std::make_pair(line,
                                      QStringLiteral("a key of more than %1 dotted parts").arg(PLAN_MAX_KEY_PARTS));
        } else if (c == '[' || c == '{') {
            // A bracket starts a new count, so the name in a table header is counted on its own.
            dots = 0;
            if (++depth > PLAN_MAX_NESTING)
                return std::make_pair(
                    line, QStringLiteral("tables and arrays nested more than %1 deep").arg(PLAN_MAX_NESTING));
        } else if (c == ']' || c == '}') {
            dots = 0;
            // Held at 0, since a stray closing bracket would otherwise go below it and let later
            // nesting exceed the limit.
            depth = std::max(0, depth - 1);
        } else if (c == '=' || c == ',') {
            // A comma resets the count too: in [1.5, 2.5, 3.5] each number adds one dot and the
            // total never passes 1.
            dots = 0;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Plan> parse_plan(const QByteArray& text, const QString& source_name, QString* error)
{
    Checker c(source_name);
    // Only a view of `text`, which therefore has to stay unchanged while it is parsed.
    const std::string_view doc(text.constData(), static_cast<size_t>(text.size()));
    const std::string source = source_name.toStdString();

    // This has to come before toml::parse(), whose recursion is what the screening guards against.
    // `error` may be null in every branch that fails.
    if (const auto deep = too_deep(text)) {
        c.add(deep->first, QString(), deep->second);
        if (error)
            *error = c.text();
        return std::nullopt;
    }
    toml::table root;
#if TOML_EXCEPTIONS
    // toml++ reports a syntax error by exception or by result, depending on how it is built; both
    // branches turn it into the same message.
    try {
        root = toml::parse(doc, source);
    } catch (const toml::parse_error& e) {
        c.add(line_of(e.source()), QString(), QStringLiteral("TOML syntax: ") + qstr(e.description()));
    }
#else
    toml::parse_result parsed = toml::parse(doc, source);
    if (!parsed)
        c.add(line_of(parsed.error().source()), QString(),
              QStringLiteral("TOML syntax: ") + qstr(parsed.error().description()));
    else
        root = std::move(parsed).table();
#endif
    // After a syntax error there is no table to check, so this ends here and does not list every
    // key as missing.
    if (!c.ok()) {
        if (error)
            *error = c.text();
        return std::nullopt;
    }

    Plan plan;
    // Taken over the raw bytes, so a changed comment or space gives a different hash even when the
    // steps stay the same.
    plan.hash = QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex();
    // source_name is used as a path here and not only in messages: image files are looked up from
    // its folder.
    const QString base_dir = QFileInfo(source_name).absolutePath();

    static const std::map<std::string_view, StepKind> kinds = {
        {"info", StepKind::Info},     {"config", StepKind::Config},   {"motor_test", StepKind::MotorTest},
        {"stream", StepKind::Stream}, {"upgrade", StepKind::Upgrade},
    };

    TableReader top(c, root, QString(), 1);
    if (auto name = top.text("name", false)) {
        // A name of blanks alone is an error; only an absent name is replaced by the file's.
        if (name->trimmed().isEmpty())
            top.error("name", QStringLiteral("expected a text that is not empty"));
        plan.name = name->trimmed();
    }
    // completeBaseName() cuts the last suffix only: "line.v2.toml" gives "line.v2".
    if (plan.name.isEmpty())
        plan.name = QFileInfo(source_name).completeBaseName();

    // Steps in file order: by where each table starts.
    std::vector<std::pair<toml::source_position, PlanStep>> steps;
    // toml++ walks a table by sorted key and not by position, so the start of each table is stored
    // with its step for the sort below.
    for (auto&& [key, node] : root) {
        const QString k = qstr(key.str());
        const int line = key.source().begin.line ? line_of(key.source()) : line_of(node.source());
        const bool is_limits = key.str() == "limits";
        const bool is_line = key.str() == "line";
        const auto kind = kinds.find(key.str());
        if (!is_limits && !is_line && kind == kinds.end())
            continue;  // name, or unknown (reported by finish())
        // Marked before the type test, so that `info = 3` is reported once as no table and not
        // also as an unknown key.
        top.known(key.str());
        if (!node.is_table()) {
            c.add(line, k, QStringLiteral("expected a table [%1]").arg(k));
            continue;
        }
        const toml::table& t = *node.as_table();
        const int table_line = t.source().begin.line ? line_of(t.source()) : line;
        TableReader r(c, t, k, table_line);
        if (is_limits) {
            read_limits(r, plan.limits);
        } else if (is_line) {
            // Created only when the table exists, so an empty plan.line means that the plan has no
            // [line].
            plan.line.emplace();
            read_line(r, *plan.line);
        } else {
            PlanStep step;
            step.line = table_line;
            read_step(r, kind->second, step, base_dir);
            steps.emplace_back(t.source().begin, std::move(step));
        }
        // One call per table, after its reader has asked for everything; the top level follows
        // once the loop has marked its tables.
        r.finish();
    }
    top.finish();

    // Added only when nothing else is wrong: `info = 3` leaves no step either, and its own message
    // says more.
    if (c.ok() && steps.empty())
        c.add(1, QString(),
              QStringLiteral("no checks: expected at least one of [info], [config], [motor_test], "
                             "[stream], [upgrade]"));
    if (!c.ok()) {
        if (error)
            *error = c.text();
        return std::nullopt;
    }
    std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) {
        return a.first.line != b.first.line ? a.first.line < b.first.line : a.first.column < b.first.column;
    });
    for (auto& s : steps)
        plan.steps.push_back(std::move(s.second));
    return plan;
}

std::optional<Plan> load_plan(const QString& path, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("%1: cannot read the plan: %2").arg(path, f.errorString());
        return std::nullopt;
    }
    // A plan is a few hundred bytes; anything huge is not one.
    constexpr qint64 max_size = 1024 * 1024;
    // Tested before reading, so an oversized file costs no memory.
    if (f.size() > max_size) {
        if (error)
            *error = QStringLiteral("%1: %2 bytes is too large for a plan").arg(path).arg(f.size());
        return std::nullopt;
    }
    // The read is bounded as well, since a file may grow after the size test or report no true
    // size.
    const QByteArray bytes = f.read(max_size + 1);
    // The path serves three ends in parse_plan(): the prefix of messages, the folder for image
    // files and the default name.
    return parse_plan(bytes, path, error);
}
