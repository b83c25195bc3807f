// VideoPlayer: plays one video from a URL into a texture that the renderer draws, with its sound
// as a positional source in our mixer. Nothing here blocks the caller: prepare() returns at once
// and its result comes back through `prepared`; every signal is raised from update(). Owned by
// whoever shows the video (the video screen). Main thread only, with the GL context current for
// create, update and release (the texture and the decoder's GL state live in that context).
//
// Sources: http:// and https:// URLs (files and HLS playlists) and local files the user chose (an
// absolute path or a file:// URL). Anything else is refused with an error text.
//
// Sound: the decoder writes its PCM into a pipe that a reader thread moves into a ring; the mixing
// thread plays from it the samples that belong to the picture's position at that moment (held
// when early, dropped when late), so picture and sound stay in step across pauses, seeks and
// stalls. sound() is the positional player the caller places (at the screen) and may route to a
// bus. The sound follows the picture by AUDIO_LAG_MS, less up to 25 ms of slack (measured: 36 to
// 38 ms at the start of playback); the lag covers the decoder's uneven write chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/signal.h"

namespace vq {

class AudioMixer;
class AudioPlayer;
class Texture;

// What a prepare() ends in. On success the sizes are the video's own (0 for a sound-only stream)
// and duration_ms is 0 for a live stream of unknown length.
struct VideoPrepareResult {
    bool ok = false;
    std::string error;  // why it failed, for a log line or status ("" on success)
    int64_t duration_ms = 0;
    int width = 0, height = 0;
};

struct VideoPlayerOptions {
    // The mixer the sound plays into; null plays the video silent.
    AudioMixer* mixer = nullptr;
    // prepare() fails when the stream has not shown its size and first frame by then.
    double prepare_timeout_s = 20.0;
    // While playing, no progress for this long (the stream buffers and no data arrives) raises
    // `failed` with a text saying so.
    double stall_timeout_s = 10.0;
};

class VideoPlayer {
public:
    enum class State { IDLE, PREPARING, PREPARED, PLAYING, PAUSED, ENDED, FAILED };

    // How far the sound is played behind the picture's position, milliseconds.
    static constexpr int AUDIO_LAG_MS = 60;

    // A player, or null (and the reason in *why) when this build or machine has none: built
    // without the decoder, or no current GL context to draw into. Making one costs the frame loop
    // about a frame (its decoder core starts); keep it and prepare() it again for each URL, which
    // costs nothing.
    static std::unique_ptr<VideoPlayer> create(const VideoPlayerOptions& options = {},
                                               std::string* why = nullptr);
    // Whether this build carries a video player at all.
    static bool available();

    virtual ~VideoPlayer() = default;

    // Sets the data source and starts preparing it off the frame loop; returns at once. The
    // outcome is raised once through `prepared` (a refused URL too, on the next update()). A
    // second prepare() first releases what the player held. The player stays paused when ready.
    virtual void prepare(std::string_view url) = 0;
    Signal<const VideoPrepareResult&> prepared;

    // After a successful prepare: the stream's length (0: unknown or live) and the video's size.
    virtual int64_t duration_ms() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;

    // Play and pause; ignored unless prepared. start() after the end plays nothing (seek first).
    virtual void start() = 0;
    virtual void pause() = 0;
    virtual bool is_playing() const = 0;
    virtual State state() const = 0;

    // Playback position in milliseconds: the decoder's last reported position, advanced by the
    // clock while playing, so it moves smoothly between reports. 0 before prepare.
    virtual int64_t position_ms() const = 0;

    // Seeks to `ms`, limited to 0..duration. precise: to the closest frame; otherwise to a key
    // frame near it (faster on long-GOP streams). Ignored unless prepared. position_ms() reads the
    // target at once and the decoder's position once it has landed.
    virtual void seek(int64_t ms, bool precise) = 0;
    // Whether precise seeking works for the prepared stream.
    virtual bool supports_precise_seek() const = 0;

    // Stops and lets go of the stream, the decoder and the sound; the player can prepare again.
    // Safe at any time, during a prepare too (whose result is then never raised).
    virtual void release() = 0;

    // Raised once when playback reaches the end of the stream (the last frame stays shown).
    Signal<> ended;
    // Raised once when a prepared stream fails: a read error, or a stall longer than
    // stall_timeout_s. The text says which; release() or prepare() again to retry.
    Signal<const std::string&> failed;

    // The picture: a texture at the video's size (a 16 x 9 black one until the first frame).
    // The same object for the player's whole life, so a material can keep it.
    virtual const std::shared_ptr<Texture>& texture() const = 0;
    // Frames drawn into the texture so far (tests, statistics).
    virtual uint64_t frames_drawn() const = 0;

    // Once per frame on the main thread, GL current: takes the decoder's events, raises the
    // signals, and draws a new video frame into the texture when one is due. Restores the
    // framebuffer binding it found.
    virtual void update() = 0;

    // The sound, a positional player in the mixer given at creation (null without one). The
    // caller places it and may set its bus and volume; the player starts and stops it.
    virtual AudioPlayer* sound() const = 0;
};

const char* video_state_name(VideoPlayer::State s);

// Why a data source is refused ("" when it is acceptable): prepare() gives this text for it.
std::string video_source_refusal(std::string_view url);

}  // namespace vq
