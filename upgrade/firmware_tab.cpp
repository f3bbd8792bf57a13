/*
 * Builds the firmware page and joins it to the two upgrade paths, which do the transfer themselves
 * and report back through signals. Both paths share one status label, one progress bar and one log
 * pane. The application path works on an image loaded beforehand into app_, while the bootloader
 * path reads the file again when its button is pressed and hands the bytes to boot_. User actions
 * are checked and confirmed here before an upgrade starts. Changes to the bar pass through a hold
 * that limits how often it is painted.
 */
#include "upgrade/firmware_tab.h"

#include "core/bytes.h"
#include "link/tcp_command.h"
#include "session/communication_log.h"
#include "session/device_session.h"
#include "ui/level_colors.h"
#include "ui/ui_helpers.h"
#include "upgrade/app_upgrade.h"
#include "upgrade/bootloader_upgrade.h"
#include "upgrade/firmware_codec.h"
#include "upgrade/firmware_file.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// One frame of a 60 Hz screen: the bar is never painted more often.
constexpr int BAR_FRAME_MS = 16;

// Pads to eight digits, so 0x1A2B reads "00001A2B". Callers add the "0x" themselves, because
// toUpper() would turn it into "0X".
QString hex8(uint32_t v)
{
    return QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper();
}

// The status label's look in the states that have one of their own.
QString status_style(Level level)
{
    return QStringLiteral("font-weight: bold; color: %1;").arg(level_color_name(level));
}

// The button is made without a parent; the layout it is added to gives it one. An empty name or
// style leaves Qt's default in place.
QPushButton* styled_button(const QString& text, const QString& name, const QString& style)
{
    auto* b = new QPushButton(text);
    if (!name.isEmpty())
        b->setObjectName(name);
    if (!style.isEmpty())
        b->setStyleSheet(style);
    return b;
}
}  // namespace

// Both upgrade objects are children of the tab and are deleted with it. The session is held by
// reference, so it must outlive the tab.
FirmwareTab::FirmwareTab(DeviceSession& session, QWidget* parent)
    : QWidget(parent),
      session_(session),
      app_(new AppUpgrade(session, this)),
      boot_(new BootloaderUpgrade(session, this))
{
    // The widgets must exist before the connections below: ota_status_label is itself a receiver
    // there, and the lambdas use the buttons.
    build();
    bar_release_ = new QTimer(this);
    // Single shot: one start gives one release, and starting it again while it is pending replaces
    // the earlier deadline.
    bar_release_->setSingleShot(true);
    connect(bar_release_, &QTimer::timeout, this, &FirmwareTab::release_bar);

    // ota_log is overloaded (a LogLine, or a text with a level), so the wanted one has to be named
    // for connect().
    connect(app_, &AppUpgrade::log, this, QOverload<const LogLine&>::of(&FirmwareTab::ota_log));
    // The buttons follow is_running() rather than the state passed in, so a new state needs no
    // change here to get them right. The state only picks the label's colour and the closing
    // dialog.
    connect(app_, &AppUpgrade::state_changed, this, [this](AppUpgrade::State state) {
        // "Start App OTA" is disabled and "Cancel" enabled while it runs.
        ota_start_btn->setEnabled(!app_->is_running());
        ota_cancel_btn->setEnabled(app_->is_running());
        ota_status_label->setText(app_->status_text());
        switch (state) {
        case AppUpgrade::State::Starting: ota_status_label->setStyleSheet(status_style(Level::Warning)); break;
        case AppUpgrade::State::Succeeded:
            ota_status_label->setStyleSheet(status_style(Level::Success));
            // The dialog comes last, so the buttons and the label already show the finished
            // upgrade while it is open.
            session_.dialogs().information(nullptr, QStringLiteral("OTA Complete"),
                                           QStringLiteral("Firmware upgrade completed!\nDevice is rebooting."));
            break;
        case AppUpgrade::State::Failed: ota_status_label->setStyleSheet(status_style(Level::Error)); break;
        default: break;
        }
    });
    // A refusal reported by the upgrade itself ends in the same kind of warning as one found by
    // ota_start_upgrade() below.
    connect(app_, &AppUpgrade::refused, this,
            [this](const QString& text) { session_.dialogs().warning(nullptr, QStringLiteral("Error"), text); });
    connect(app_, &AppUpgrade::progress_changed, this, &FirmwareTab::set_progress);
    connect(app_, &AppUpgrade::progress_format_changed, this, &FirmwareTab::set_progress_format);

    connect(boot_, &BootloaderUpgrade::log, this, QOverload<const LogLine&>::of(&FirmwareTab::ota_log));
    // The bootloader path sends its status text straight to the label the application path also
    // writes, so the label shows whichever spoke last.
    connect(boot_, &BootloaderUpgrade::status_changed, ota_status_label, &QLabel::setText);
    // Only the two bootloader buttons are switched here; the application buttons follow app_
    // alone.
    connect(boot_, &BootloaderUpgrade::state_changed, this, [this](BootloaderUpgrade::State state) {
        ota_full_upgrade_btn->setEnabled(!boot_->is_running());
        ota_bootloader_btn->setEnabled(!boot_->is_running());
        if (state == BootloaderUpgrade::State::Succeeded) {
            ota_status_label->setStyleSheet(status_style(Level::Success));
            session_.dialogs().information(
                nullptr, QStringLiteral("OTA Complete"),
                QStringLiteral("Firmware upgrade completed!\nDevice is rebooting with new firmware."));
        } else if (state == BootloaderUpgrade::State::Failed) {
            ota_status_label->setStyleSheet(status_style(Level::Error));
        }
    });
    connect(boot_, &BootloaderUpgrade::progress_changed, this, &FirmwareTab::set_progress);
}

FirmwareTab::~FirmwareTab() = default;

// Creates the widgets and connects the buttons to their slots. The members set here are used by
// the constructor's connections and by the other methods without a null check, so each must be
// assigned before build() returns.
void FirmwareTab::build()
{
    // The file on top, what it holds and how far an upgrade got on the left,
    // the two ways to upgrade on the right, the upgrade log below: six groups
    // stacked would not fit the window's opened size. Titles sit close to
    // their contents for the same reason.
    auto* layout = new QVBoxLayout(this);
    // Margins are left, top, right, bottom: 9 at the sides, 3 under the title and 6 at the foot.
    auto compact = [](QLayout* group_layout) { group_layout->setContentsMargins(9, 3, 9, 6); };
    auto* columns = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;
    columns->addLayout(left, 1);
    columns->addLayout(right, 1);

    auto* file_group = new QGroupBox(QStringLiteral("Firmware File"));
    auto* file_row = new QHBoxLayout(file_group);
    compact(file_row);
    file_row->addWidget(new QLabel(QStringLiteral("File:")));
    ota_file_path = new QLineEdit;
    ota_file_path->setObjectName(QStringLiteral("ota_file_path"));
    ota_file_path->setPlaceholderText(QStringLiteral("Select firmware .bin file..."));
    file_row->addWidget(ota_file_path);
    auto* browse = new QPushButton(QStringLiteral("Browse..."));
    connect(browse, &QPushButton::clicked, this, &FirmwareTab::ota_browse_file);
    file_row->addWidget(browse);
    layout->addWidget(file_group);

    auto* info_group = new QGroupBox(QStringLiteral("Firmware Information"));
    auto* grid = new QGridLayout(info_group);
    compact(grid);
    // Only the value columns 1 and 3 stretch, so the captions in columns 0 and 2 keep their
    // natural width.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    // Plain text is set on purpose: QLabel otherwise guesses the format, and a value that looks
    // like HTML would be rendered instead of shown.
    auto value_label = [](const QString& name, const QString& text) {
        auto* l = new QLabel(text);
        l->setObjectName(name);
        l->setTextFormat(Qt::PlainText);
        return l;
    };
    ota_file_size_label = value_label(QStringLiteral("ota_file_size_label"), QStringLiteral("-"));
    ota_crc_label = value_label(QStringLiteral("ota_crc_label"), QStringLiteral("-"));
    ota_packets_label = value_label(QStringLiteral("ota_packets_label"), QStringLiteral("-"));
    // This is the bootloader path's limit, 53248 / 1024 = 52. The application path stops at 49152
    // bytes, or 48 KB, and checks that in ota_load_firmware(). The text is fixed, so it has to be
    // changed along with BOOT_FIRMWARE_MAX_SIZE.
    ota_max_size_label = value_label(QStringLiteral("ota_max_size_label"), QStringLiteral("52 KB"));
    grid->addWidget(new QLabel(QStringLiteral("File Size:")), 0, 0);
    grid->addWidget(ota_file_size_label, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("CRC32:")), 0, 2);
    grid->addWidget(ota_crc_label, 0, 3);
    grid->addWidget(new QLabel(QStringLiteral("Packets:")), 1, 0);
    grid->addWidget(ota_packets_label, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Max Size:")), 1, 2);
    grid->addWidget(ota_max_size_label, 1, 3);
    left->addWidget(info_group);

    auto* progress_group = new QGroupBox(QStringLiteral("Upgrade Progress"));
    auto* progress_col = new QVBoxLayout(progress_group);
    compact(progress_col);
    ota_progress_bar = new QProgressBar;
    ota_progress_bar->setObjectName(QStringLiteral("ota_progress_bar"));
    // With a range of 0 to 100 the value is itself the percentage, which is what set_progress()
    // expects from both paths.
    ota_progress_bar->setRange(0, 100);
    ota_progress_bar->setValue(0);
    ota_progress_bar->setTextVisible(true);
    ota_progress_bar->setFormat(QStringLiteral("%v% - %p packets"));
    progress_col->addWidget(ota_progress_bar);
    auto* status_row = new QHBoxLayout;
    status_row->addWidget(new QLabel(QStringLiteral("Status:")));
    ota_status_label = value_label(QStringLiteral("ota_status_label"), QStringLiteral("Idle"));
    ota_status_label->setStyleSheet(QStringLiteral("font-weight: bold;"));
    status_row->addWidget(ota_status_label);
    status_row->addStretch();
    progress_col->addLayout(status_row);
    left->addWidget(progress_group);
    left->addStretch();

    auto* boot_group = new QGroupBox(QStringLiteral("Bootloader OTA Upgrade (Recommended)"));
    auto* boot_col = new QVBoxLayout(boot_group);
    compact(boot_col);
    auto* description = new QLabel(QStringLiteral("One-click firmware upgrade via Bootloader:\n"
                                                  "1. Triggers device to reboot into Bootloader OTA mode\n"
                                                  "2. Automatically uploads firmware to Bootloader\n"
                                                  "3. Device reboots with new firmware"));
    description->setStyleSheet(QStringLiteral("color: #666;"));
    boot_col->addWidget(description);
    auto* boot_row = new QHBoxLayout;
    ota_full_upgrade_btn =
        styled_button(QStringLiteral("Full OTA Upgrade"), QStringLiteral("ota_full_upgrade_btn"),
                      QStringLiteral("background-color: #2196F3; color: white; font-weight: bold; padding: 10px;"));
    connect(ota_full_upgrade_btn, &QPushButton::clicked, this, &FirmwareTab::ota_full_bootloader_upgrade);
    ota_bootloader_btn = styled_button(QStringLiteral("Reboot to Bootloader"), QStringLiteral("ota_bootloader_btn"),
                                       QStringLiteral("background-color: #FF9800; color: white;"));
    connect(ota_bootloader_btn, &QPushButton::clicked, this, &FirmwareTab::ota_reboot_to_bootloader);
    boot_row->addWidget(ota_full_upgrade_btn);
    boot_row->addWidget(ota_bootloader_btn);
    boot_row->addStretch();
    boot_col->addLayout(boot_row);
    right->addWidget(boot_group);

    auto* app_group = new QGroupBox(QStringLiteral("Application OTA (Legacy)"));
    auto* app_row = new QHBoxLayout(app_group);
    compact(app_row);
    ota_start_btn = styled_button(QStringLiteral("Start App OTA"), QStringLiteral("ota_start_btn"),
                                  QStringLiteral("background-color: #4CAF50; color: white;"));
    connect(ota_start_btn, &QPushButton::clicked, this, &FirmwareTab::ota_start_upgrade);
    ota_cancel_btn = styled_button(QStringLiteral("Cancel"), QStringLiteral("ota_cancel_btn"),
                                   QStringLiteral("background-color: #f44336; color: white;"));
    // Nothing runs yet, and no state_changed has come to set the button, so its first state is
    // given here.
    ota_cancel_btn->setEnabled(false);
    connect(ota_cancel_btn, &QPushButton::clicked, this, &FirmwareTab::ota_cancel_upgrade);
    auto* status_btn = new QPushButton(QStringLiteral("Get Status"));
    connect(status_btn, &QPushButton::clicked, this, &FirmwareTab::ota_get_status);
    app_row->addWidget(ota_start_btn);
    app_row->addWidget(ota_cancel_btn);
    app_row->addWidget(status_btn);
    app_row->addStretch();
    right->addWidget(app_group);
    right->addStretch();
    // Until now the groups in the two columns had no parent. Adding the columns to the tab's own
    // layout makes the tab the parent of every widget in them, and so their owner.
    layout->addLayout(columns);

    auto* log_group = new QGroupBox(QStringLiteral("OTA Log"));
    auto* log_col = new QVBoxLayout(log_group);
    compact(log_col);
    ota_log_display = make_log_pane(9);
    bound_pane(ota_log_display);  // a device answering OTA_STATUS in a loop feeds it
    ota_log_display->setObjectName(QStringLiteral("ota_log_display"));
    log_col->addWidget(ota_log_display);
    // The log takes the stretch, so extra window height goes to it and not to the groups above.
    layout->addWidget(log_group, 1);
}

void FirmwareTab::ota_log(const LogLine& line)
{
    // The text is escaped so that "<b>" from a file error or a device reply appears as typed. The
    // three strings go into one arg() call, which replaces in a single pass: a "%1" inside the
    // text stays as it is, where chained calls could fill it in.
    append_html_line(ota_log_display,
                     QStringLiteral("<span style=\"color: %1;\">[%2] %3</span>")
                         .arg(level_color_name(line.level), log_timestamp(), line.text.toHtmlEscaped()));
}

uint32_t FirmwareTab::ota_calc_crc32(const QByteArray& data)
{
    // The leading :: picks the free function from firmware_codec.h; without it the method would
    // call itself without end.
    return ::ota_calc_crc32(data);
}

// The bar takes every value and text at once, but is painted at most once a
// frame, and then right after the reply that moved it: an application upgrade
// moves it every 10 ms, and QProgressBar paints each new value on the spot
// (and once more for a new text), which would cost the window more than the
// upgrade's own work between two packets. Painted just after a reply, the bar
// takes its turn while the upgrade pauses anyway; painted on a clock of its
// own, it would now and then hold up the next packet's send. A change within
// a frame of the last painting waits for the next one after it (the next
// reply), or for the frame's end when none comes.
void FirmwareTab::bar_changing()
{
    if (!ota_progress_bar->isVisible())
        return;  // a hidden bar paints nothing
    // Updates are switched off once for each hold; further changes before the release only move
    // the timer. The bar still stores each new value and text meanwhile.
    if (!bar_held_) {
        bar_held_ = true;
        ota_progress_bar->setUpdatesEnabled(false);
    }
    // Say the bar was painted at 0 ms and changes every 10 ms. At 10 ms it is not due, so the
    // timer is set for 26 ms; at 20 ms it is due, and the timer restarts with 0. The bar is
    // painted at about 20 ms.
    const bool due = !bar_painted_.isValid() || bar_painted_.elapsed() >= BAR_FRAME_MS;
    // A timeout of 0 fires when control is back in the event loop, so a value and a format changed
    // by the same reply share one painting.
    bar_release_->start(due ? 0 : BAR_FRAME_MS);
}

// Ends the hold begun by bar_changing(). The timer that calls it keeps running if the bar is
// hidden meanwhile, so updates are not left switched off.
void FirmwareTab::release_bar()
{
    if (!bar_held_)
        return;
    bar_held_ = false;
    // The frame is measured from here, the moment painting is allowed again, not from the change
    // that asked for it.
    bar_painted_.start();
    ota_progress_bar->setUpdatesEnabled(true);  // paints the bar as it is now, once
}

void FirmwareTab::set_progress(int value)
{
    // The hold must come before setValue(), which would otherwise repaint a visible bar at once.
    // An unchanged value starts no hold, as nothing needs painting.
    if (value != ota_progress_bar->value())
        bar_changing();
    ota_progress_bar->setValue(value);
}

void FirmwareTab::set_progress_format(const QString& format)
{
    // Same order as in set_progress(): hold first, then change.
    if (format != ota_progress_bar->format())
        bar_changing();
    ota_progress_bar->setFormat(format);
}

void FirmwareTab::ota_browse_file()
{
    const QString path = session_.dialogs().open_file(nullptr, QStringLiteral("Select Firmware File"),
                                                      QStringLiteral("Binary Files (*.bin);;All Files (*)"));
    // An empty path means no file was chosen; the path field and the loaded image stay as they
    // were.
    if (path.isEmpty())
        return;
    // The path is kept even if the load below fails. A file of 50000 bytes is over the application
    // limit of 49152, yet the full bootloader upgrade can still take it, as it reads this field
    // and applies its own limit of 53248.
    ota_file_path->setText(path);
    ota_load_firmware(path);
}

// Loads an image for the application path and returns true only when app_ has been given it. Each
// failure is written to the log rather than shown in a dialog.
bool FirmwareTab::ota_load_firmware(const QString& file_path)
{
    const FirmwareFile file = read_firmware_file(file_path, APP_FIRMWARE_MAX_SIZE);
    switch (file.status) {
    // A path that is not found leaves app_ untouched, unlike the failures below, which clear its
    // image.
    case FirmwareFile::Status::NotFound: ota_log(QStringLiteral("File not found"), Level::Error); return false;
    case FirmwareFile::Status::ReadFailed:
        ota_log(QStringLiteral("Failed to load firmware: %1").arg(file.error), Level::Error);
        app_->clear_firmware();
        return false;
    // The limit itself is allowed: 49152 bytes load, while 49153 are logged as "49153 > 49152
    // bytes".
    case FirmwareFile::Status::TooLarge:
        ota_log(QStringLiteral("Firmware too large: %1 > %2 bytes").arg(file.size).arg(APP_FIRMWARE_MAX_SIZE),
                Level::Error);
        app_->clear_firmware();
        return false;
    case FirmwareFile::Status::Ok: break;
    }
    // An empty file reads without error, so it arrives as Ok and has to be turned away separately.
    if (file.data.isEmpty()) {
        ota_log(QStringLiteral("Firmware file is empty"), Level::Error);
        app_->clear_firmware();
        return false;
    }
    // The image must be set before the labels are filled, because the CRC and the packet count are
    // read back from app_.
    app_->set_firmware(file.data);
    // A 2048-byte image reads "2048 bytes (2.00 KB)".
    ota_file_size_label->setText(firmware_size_text(file.data.size()));
    ota_crc_label->setText(QStringLiteral("0x") + hex8(app_->ota_firmware_crc()));
    ota_packets_label->setText(QString::number(app_->ota_total_packets()));
    ota_log(
        QStringLiteral("Firmware loaded: %1 bytes, CRC=0x%2").arg(file.data.size()).arg(hex8(app_->ota_firmware_crc())),
        Level::Success);
    return true;
}

// Only sends the reboot command; no image is read or uploaded. The connection is checked first, so
// the user is not asked to confirm something that cannot be sent.
void FirmwareTab::ota_reboot_to_bootloader()
{
    if (!session_.is_connected()) {
        session_.dialogs().warning(nullptr, QStringLiteral("Error"), QStringLiteral("Not connected to device"));
        return;
    }
    if (!session_.dialogs().question(nullptr, QStringLiteral("Confirm Reboot"),
                                     QStringLiteral("This will reboot the device to bootloader OTA mode.\n\nContinue?"),
                                     true))
        return;
    ota_log(QStringLiteral("Sending reboot to bootloader command..."));
    // Success here rests on the result of send() alone. The tab does not wait to see the device
    // restart, so the second line tells what is expected, not what was observed.
    if (session_.send(TcpCommand::OTA_REBOOT_TO_BOOTLOADER)) {
        ota_log(QStringLiteral("Reboot command sent!"), Level::Success);
        ota_log(QStringLiteral("Device will reboot to bootloader OTA mode"));
    } else {
        ota_log(QStringLiteral("Failed to send reboot command"), Level::Error);
    }
}

// Collects and checks all that the bootloader upgrade needs, then leaves the rest to boot_. Each
// early return comes before start(), so a missing, unreadable, oversized or empty file, or a
// declined question, leaves boot_ untouched. It uses the path in the field, not the image held by
// app_.
void FirmwareTab::ota_full_bootloader_upgrade()
{
    Dialogs& dialogs = session_.dialogs();
    QWidget* parent = nullptr;
    const QString firmware_path = ota_file_path->text();
    if (firmware_path.isEmpty()) {
        dialogs.warning(parent, QStringLiteral("Error"), QStringLiteral("Please select a firmware file first"));
        return;
    }
    // The file is read anew: it may have changed since "Browse...", or the
    // path may have been typed.
    const FirmwareFile file = read_firmware_file(firmware_path, BOOT_FIRMWARE_MAX_SIZE);
    switch (file.status) {
    case FirmwareFile::Status::NotFound:
        dialogs.warning(parent, QStringLiteral("Error"),
                        QStringLiteral("Firmware file not found: %1").arg(firmware_path));
        return;
    // The system's reason goes to the log, while a wrong path or size, which the user can correct
    // by choosing another file, gets a dialog.
    case FirmwareFile::Status::ReadFailed:
        ota_log(QStringLiteral("Failed to load firmware: %1").arg(file.error), Level::Error);
        return;
    case FirmwareFile::Status::TooLarge:
        dialogs.warning(parent, QStringLiteral("Error"),
                        QStringLiteral("Firmware too large: %1 bytes (max 52KB)").arg(file.size));
        return;
    case FirmwareFile::Status::Ok: break;
    }
    // An empty image would take the board into its bootloader only to leave
    // it there: refused before anything is sent, as the application path does.
    if (file.data.isEmpty()) {
        ota_log(QStringLiteral("Firmware file is empty"), Level::Error);
        return;
    }
    // Computed once, so the CRC the user confirms is the one passed to start().
    const uint32_t firmware_crc = ::ota_calc_crc32(file.data);
    // All three values go into one arg() call, so a file name that contains "%2" is shown
    // unchanged and does not take the size's place.
    const QString question =
        QStringLiteral("Firmware: %1\nSize: %2 bytes\nCRC32: 0x%3\n\n"
                       "This will:\n"
                       "1. Reboot device to Bootloader OTA mode\n"
                       "2. Upload firmware to Bootloader\n"
                       "3. Device will reboot with new firmware\n\n"
                       "Continue?")
            .arg(QFileInfo(firmware_path).fileName(), QString::number(file.data.size()), hex8(firmware_crc));
    if (!dialogs.question(parent, QStringLiteral("Confirm Full OTA Upgrade"), question, true))
        return;
    // Passes on the same bytes that were sized, checksummed and confirmed above; a change to the
    // file while the question was open does not alter them.
    boot_->start(firmware_path, file.data, firmware_crc);
}

// Works on the image already loaded into app_, so editing the path field alone does not change
// what is sent.
void FirmwareTab::ota_start_upgrade()
{
    // An empty text means there is no objection. Asking before the question spares the user from
    // confirming an upgrade that would be refused.
    const QString refusal = app_->start_refusal();
    if (!refusal.isEmpty()) {
        session_.dialogs().warning(nullptr, QStringLiteral("Error"), refusal);
        return;
    }
    if (!session_.dialogs().question(nullptr, QStringLiteral("Confirm OTA Upgrade"), app_->confirm_text(), false))
        return;
    app_->ota_start_upgrade();
}

// Only passes the request on. The buttons and the label change when app_ emits state_changed, not
// here.
void FirmwareTab::ota_cancel_upgrade()
{
    app_->ota_cancel_upgrade();
}

// Also a plain request: what app_ has to say about it arrives through the signals connected in the
// constructor.
void FirmwareTab::ota_get_status()
{
    app_->ota_get_status();
}
