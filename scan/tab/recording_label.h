#pragma once
// The Data Stream tab's recording figures: hidden until the first "Record…",
// then the file, its size and the packets written and dropped, in red once
// any was dropped or the recording failed.

#include <QLabel>

class RecordingController;

class RecordingLabel : public QLabel {
    Q_OBJECT
public:
    explicit RecordingLabel(QWidget* parent = nullptr);

    // A recording started: shown, the file's path as the tip.
    void show_started(const RecordingController& recording);
    // The figures as they stand; red once a datagram was dropped.
    void show_figures(const RecordingController& recording);
    void show_failed(const QString& text, const QString& tip);
};
