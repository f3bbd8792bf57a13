#pragma once
// Gathers command frames from a TCP byte stream that arrives in pieces of any
// size: a header and a payload may be split over many reads, and several
// frames may come in one read. Bytes before a sync word are skipped.

#include "link/command_frame.h"

#include <QByteArray>
#include <cstddef>

class CommandFrameAssembler {
public:
    // Appends received bytes.
    void feed(const char* data, size_t size);
    void feed(const QByteArray& data) { feed(data.constData(), size_t(data.size())); }

    // Takes the next complete frame out of the buffer. The payload holds exactly
    // `info.length` bytes; the CRC is carried in `info.checksum`, and
    // `info.crc_ok` says whether it matches (the frame is delivered either
    // way); `info.skipped_bytes` counts the bytes skipped before its sync word.
    bool next(QByteArray* payload, PacketInfo* info);

    // A whole header has been read but its payload and CRC have not all come.
    bool frame_started() const;
    // A sync word is held, with or without the rest of its header.
    bool sync_held() const;
    // For a started frame: payload + CRC bytes obtained, and the number expected.
    int frame_received() const;
    int frame_expected() const;

    // Bytes held: a partial sync word, a partial header or a started frame.
    int buffered() const { return buf_.size() - start_; }

    // Forgets everything held.
    void reset();
    // Gives up the frame that begins at the held sync word: the bytes after
    // that word are searched again for the next frame.
    void give_up_frame();

private:
    void compact();

    QByteArray buf_;
    int start_ = 0;         // first byte not yet consumed
    uint32_t skipped_ = 0;  // bytes skipped since the last frame taken
};
