#pragma once
// Every wait and time limit of the tool, with its default. Tests may shorten
// them through timings(); the defaults never change for a test's convenience.

struct Timings {
    // Command link
    double link_connect_timeout_s = 10.0;
    double link_io_timeout_s = 0.5;
    // A started frame that makes no progress for this long is given up
    double link_frame_stall_s = 2.0;
    // Received items waiting for the UI thread: the receive loop stops reading
    // above this many bytes, so TCP flow control slows the device
    int link_backlog_bytes = 4 * 1024 * 1024;
    // Longest stretch the UI thread spends on received frames before it lets
    // its timers and painting run
    int link_ui_slice_ms = 8;
    // While the log pane is behind, received frames wait (the device is slowed
    // down); after waiting this long one frame goes through anyway, so that
    // replies keep coming when something else keeps the log busy
    int link_ui_hold_max_ms = 100;
    // Scan data receiver
    double udp_recv_timeout_s = 1.0;
    // Decoded records handed to the UI thread and not yet handled, in bytes
    // (about the heap they hold): beyond it the receiver drops new records
    // and counts them, so a flood cannot pile up memory behind a busy UI.
    // About 0.3 s of 200 000 scans/s (≈ 500 bytes a scan): the UI thread
    // can be away that long now and then (a log slice that compacts the
    // pane's text, painting the whole window, the system giving its core to
    // another thread) without a scan being lost.
    int scan_ui_backlog_bytes = 32 * 1024 * 1024;
    // Longest stretch the UI thread spends on received scan batches before it
    // lets its timers and painting run
    int scan_ui_slice_ms = 8;
    // A receiver report that repeats: its first few lines of an interval are
    // logged, the rest summed up in one line per interval
    int udp_error_summary_ms = 1000;
    // Data Stream tab: shortest time between two rewrites of the counters and
    // the details pane (a fast stream shows its newest scan at this rate; 0:
    // every scan at once)
    int scan_display_refresh_ms = 50;
    // Scan view: shortest time between two paints (about one display frame)
    int scan_view_min_repaint_ms = 16;
    // Communication log: lines beyond a quiet spell's first few are added to
    // the pane together, at most this often (0: every line at once)
    int log_refresh_ms = 50;
    // Discovery
    double discovery_timeout_s = 3.0;
    int discovery_send_pause_ms = 50;
    // Bootloader upgrade
    double bootloader_connect_timeout_s = 10.0;
    double bootloader_reply_timeout_s = 5.0;
    double bootloader_verify_timeout_s = 10.0;
    int bootloader_reboot_pause_steps = 5;  // x step_ms after the reboot command
    int bootloader_start_wait_steps = 30;   // x step_ms waiting for the bootloader
    int bootloader_step_ms = 100;
    // Motor auto test
    double motor_test_settle_s = 3.0;       // before the speed check
    double motor_test_stop_settle_s = 0.5;  // before the stop check
    double motor_test_reply_timeout_s = 2.0;
    // Application upgrade
    int app_ota_after_start_ms = 50;
    int app_ota_after_data_ms = 10;
    // Station results database: one open (with its write check) or one run's
    // write; a database that takes longer is taken for one that stopped
    // answering (SQLite's own busy wait, 10 s, fits inside)
    double results_db_timeout_s = 30.0;
};

// The one set of timings the process uses.
Timings& timings();
