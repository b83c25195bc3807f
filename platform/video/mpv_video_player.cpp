// VideoPlayer on libmpv: one mpv core per player for the player's whole life, its video drawn
// through the render API into a RenderTarget, its sound written by mpv's PCM output into a pipe
// that a reader thread feeds to the mixer (video_sound.h). On the frame loop only asynchronous
// calls are made (commands, property sets, observed properties, events polled without waiting):
// a synchronous call can wait on the video output, which waits on our render call.
#include <epoxy/gl.h>
#include <fcntl.h>
#include <mpv/client.h>
#include <mpv/render_gl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <SDL.h>

extern "C" {
#include <libavutil/log.h>
}
#include <cstdarg>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_player.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/render/render_target.h"
#include "platform/video/video_player.h"
#include "platform/video/video_sound.h"

namespace vq {

namespace {

constexpr const char* CLS = "VideoPlayer";
constexpr int MAX_SIDE = 4096;
// The sound ring holds the decoder's burst after a start or seek (about 1.4 s) and the lag.
constexpr double SOUND_RING_S = 3.0;
constexpr int64_t NO_PICTURE_NS = 500'000'000;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string seconds_text(double s) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed, 3);
    return std::string(buf, r.ptr);
}

// Joins the threads that take mpv cores down, so that destroying a player never waits for the
// core to finish what it was doing (a network read, a demuxer open).
class Reaper {
public:
    static Reaper& get() {
        static Reaper r;
        return r;
    }
    void run(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(_mutex);
        std::erase_if(_jobs, [](Job& j) {
            if (!j.done->load()) return false;
            j.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        _jobs.push_back(Job{std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                            }),
                            done});
    }
    ~Reaper() {
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto& j : _jobs) j.thread.join();
    }

private:
    struct Job {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex _mutex;
    std::vector<Job> _jobs;
};

// Moves mpv's PCM from the pipe into the sound ring and marks each run of samples with the
// media time of its first one. It watches the core through a client handle of its own, so that a
// seek's boundary is seen in order with the samples (the events come before the new samples).
// It never makes a blocking mpv call: mpv's audio thread may be waiting on this very pipe.
class SoundFeed {
public:
    static std::shared_ptr<SoundFeed> open(std::shared_ptr<VideoSoundPlayback> playback) {
        std::shared_ptr<SoundFeed> f(new SoundFeed());
        f->_playback = std::move(playback);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
        f->_read_fd = fds[0];
        f->_write_fd = fds[1];
        // A small pipe keeps the samples written before a seek, which the seek cannot mark, few.
        fcntl(f->_write_fd, F_SETPIPE_SZ, 4096);
        fcntl(f->_read_fd, F_SETFL, O_NONBLOCK);
        f->_stop_fd = eventfd(0, EFD_CLOEXEC);
        if (f->_stop_fd < 0) return nullptr;
        return f;
    }
    // Once the core runs: watches it and starts reading.
    bool start(mpv_handle* core) {
        _client = mpv_create_client(core, "sound");
        if (!_client) return false;
        _thread = std::thread([this] { _run(); });
        return true;
    }
    ~SoundFeed() {
        uint64_t one = 1;
        if (_stop_fd >= 0 && write(_stop_fd, &one, sizeof one) < 0) {
        }
        if (_thread.joinable()) _thread.join();
        if (_client) mpv_destroy(_client);
        for (int fd : {_read_fd, _write_fd, _stop_fd})
            if (fd >= 0) close(fd);
    }
    std::string pcm_path() const { return strf("/dev/fd/%d", _write_fd); }

private:
    SoundFeed() = default;

    void _run() {
        std::vector<float> samples(4096 + 2);
        auto* buf = reinterpret_cast<uint8_t*>(samples.data());
        const size_t buf_bytes = 4096 * sizeof(float);
        size_t carry = 0;  // bytes of a partial frame kept from the last read
        const size_t frame_bytes = 2 * sizeof(float);
        for (;;) {
            pollfd fds[3] = {{_read_fd, POLLIN, 0},
                             {_client ? mpv_get_wakeup_pipe(_client) : -1, POLLIN, 0},
                             {_stop_fd, POLLIN, 0}};
            if (poll(fds, 3, 250) < 0 && errno != EINTR) break;
            if (fds[2].revents) break;
            if (fds[1].revents) {
                char sink[64];
                while (read(fds[1].fd, sink, sizeof sink) > 0) {
                }
                _events();
            }
            if (fds[0].revents & POLLIN) {
                ssize_t n;
                while ((n = read(_read_fd, buf + carry, buf_bytes - carry)) > 0) {
                    size_t have = carry + size_t(n);
                    size_t frames = have / frame_bytes;
                    _playback->push(samples.data(), int(frames));
                    carry = have - frames * frame_bytes;
                    std::memmove(buf, buf + frames * frame_bytes, carry);
                }
            }
        }
    }

    void _events() {
        while (_client) {
            mpv_event* e = mpv_wait_event(_client, 0);
            if (e->event_id == MPV_EVENT_NONE) break;
            if (e->event_id == MPV_EVENT_START_FILE || e->event_id == MPV_EVENT_SEEK) {
                _playback->begin_epoch();
            } else if (e->event_id == MPV_EVENT_PLAYBACK_RESTART) {
                // The position is still the landing point right after the restart.
                mpv_get_property_async(_client, 1, "time-pos", MPV_FORMAT_DOUBLE);
            } else if (e->event_id == MPV_EVENT_GET_PROPERTY_REPLY && e->reply_userdata == 1 &&
                       e->error >= 0) {
                auto* p = static_cast<mpv_event_property*>(e->data);
                if (p->format == MPV_FORMAT_DOUBLE)
                    _playback->set_epoch_base(int64_t(std::llround(*static_cast<double*>(p->data) * 1e6)));
            } else if (e->event_id == MPV_EVENT_SHUTDOWN) {
                mpv_destroy(_client);
                _client = nullptr;
            }
        }
    }

    std::shared_ptr<VideoSoundPlayback> _playback;
    int _read_fd = -1, _write_fd = -1, _stop_fd = -1;
    mpv_handle* _client = nullptr;
    std::thread _thread;
};

// ffmpeg's own error lines (an HTTP status, a broken container) say more than mpv's error codes;
// they reach us through ffmpeg's log callback, which is process-wide, so a failure takes the
// latest line logged since its prepare began.
struct FfmpegErrors {
    std::mutex mutex;
    std::string last;
    uint64_t seq = 0;
};
FfmpegErrors& ffmpeg_errors() {
    static FfmpegErrors e;
    return e;
}
void capture_ffmpeg_errors() {
    av_log_set_callback([](void*, int level, const char* fmt, va_list args) {
        if (level > AV_LOG_WARNING) return;  // an HTTP status is a warning there
        char line[512];
        int print_prefix = 0;
        av_log_format_line2(nullptr, level, fmt, args, line, sizeof line, &print_prefix);
        std::string text = trim(line);
        if (text.empty()) return;
        auto& e = ffmpeg_errors();
        std::lock_guard<std::mutex> lock(e.mutex);
        e.last = text;
        ++e.seq;
    });
}
uint64_t ffmpeg_error_seq() {
    auto& e = ffmpeg_errors();
    std::lock_guard<std::mutex> lock(e.mutex);
    return e.seq;
}
// The latest line, if one came after `since`.
std::string ffmpeg_error_since(uint64_t since) {
    auto& e = ffmpeg_errors();
    std::lock_guard<std::mutex> lock(e.mutex);
    return e.seq > since ? e.last : std::string();
}

void* gl_proc_address(void*, const char* name) {
    return SDL_GL_GetProcAddress(name);
}

// Observed properties, told apart by their reply ids.
enum Prop : uint64_t { P_DURATION = 1, P_DWIDTH, P_DHEIGHT, P_TIME_POS, P_EOF, P_CACHE_WAIT, P_SEEKABLE };

constexpr uint64_t LOAD_REPLY = 100;
constexpr uint64_t LANDING_REPLY = 1ull << 40;

class MpvVideoPlayer final : public VideoPlayer {
public:
    MpvVideoPlayer(const VideoPlayerOptions& options) : _options(options) {}

    bool init(std::string* why) {
        std::setlocale(LC_NUMERIC, "C");  // mpv parses numbers with the C locale only
        _mpv = mpv_create();
        if (!_mpv) return fail(why, "mpv_create failed");
        auto opt = [&](const char* k, const std::string& v) {
            if (mpv_set_option_string(_mpv, k, v.c_str()) < 0)
                log_warning(CLS, strf("mpv refused the option %s", k));
        };
        opt("config", "no");
        opt("terminal", "no");
        opt("load-scripts", "no");
        opt("osc", "no");
        opt("input-default-bindings", "no");
        opt("input-vo-keyboard", "no");
        opt("vo", "libmpv");
        opt("hwdec", "no");
        // The picture is drawn at its own size: nothing to scale, and 8-bit steps are enough.
        opt("fbo-format", "rgba8");
        opt("ytdl", "no");
        opt("keep-open", "yes");
        opt("idle", "yes");
        opt("pause", "yes");
        opt("sub-auto", "no");
        opt("audio-file-auto", "no");
        // What a stream may open besides itself: no playlists of other files, and no protocols but
        // the web's and files, whatever a remote playlist says.
        opt("load-unsafe-playlists", "no");
        opt("demuxer-lavf-o", "protocol_whitelist=[file,http,https,tcp,tls,crypto]");
        opt("network-timeout",
            seconds_text(std::max({1.0, _options.stall_timeout_s, _options.prepare_timeout_s})));
        if (_options.mixer) {
            _sound_playback =
                std::make_shared<VideoSoundPlayback>(_options.mixer->mix_rate(), SOUND_RING_S, AUDIO_LAG_MS);
            _feed = SoundFeed::open(_sound_playback);
            if (!_feed) return fail(why, "the sound pipe could not be made");
            opt("ao", "pcm");
            opt("ao-pcm-file", _feed->pcm_path());
            opt("ao-pcm-waveheader", "no");
            opt("audio-format", "float");
            opt("audio-samplerate", std::to_string(_options.mixer->mix_rate()));
            opt("audio-channels", "stereo");
            // A new audio output for every file: a kept one would first play out what it held of
            // the previous file, which the sound feed would take for the new one.
            opt("gapless-audio", "no");
        } else {
            opt("aid", "no");
            opt("ao", "null");
        }
        if (mpv_initialize(_mpv) < 0) return fail(why, "mpv_initialize failed");
        if (_feed) {
            if (!_feed->start(_mpv)) return fail(why, "the sound feed could not watch the player");
            _sound = _options.mixer->create_positional_player();
            _sound->set_stream(std::make_shared<VideoSoundStream>(_sound_playback));
        }
        mpv_request_log_messages(_mpv, "error");
        capture_ffmpeg_errors();
        mpv_observe_property(_mpv, P_DURATION, "duration", MPV_FORMAT_DOUBLE);
        mpv_observe_property(_mpv, P_DWIDTH, "dwidth", MPV_FORMAT_INT64);
        mpv_observe_property(_mpv, P_DHEIGHT, "dheight", MPV_FORMAT_INT64);
        mpv_observe_property(_mpv, P_TIME_POS, "time-pos", MPV_FORMAT_DOUBLE);
        mpv_observe_property(_mpv, P_EOF, "eof-reached", MPV_FORMAT_FLAG);
        mpv_observe_property(_mpv, P_CACHE_WAIT, "paused-for-cache", MPV_FORMAT_FLAG);
        mpv_observe_property(_mpv, P_SEEKABLE, "seekable", MPV_FORMAT_FLAG);

        _target = RenderTarget::create(16, 9, 1);
        if (!_target) return fail(why, "no render target for the video");
        _target->clear_color = Color(0, 0, 0, 1);
        _clear_target();
        mpv_opengl_init_params gl_init{gl_proc_address, nullptr};
        int advanced = 0;
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
            {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl_init},
            {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
            {MPV_RENDER_PARAM_INVALID, nullptr}};
        GLint prev_fbo = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &prev_fbo);
        int r = mpv_render_context_create(&_render, _mpv, params);
        glBindFramebuffer(GL_FRAMEBUFFER, GLuint(prev_fbo));
        if (r < 0) return fail(why, strf("mpv render context: %s", mpv_error_string(r)));
        mpv_render_context_set_update_callback(
            _render, [](void* self) { static_cast<MpvVideoPlayer*>(self)->_frame_due.store(true); }, this);
        return true;
    }

    ~MpvVideoPlayer() override {
        _sound.reset();
        if (_render) mpv_render_context_free(_render);  // GL current, before the core goes
        _render = nullptr;
        _target.reset();
        if (_mpv) {
            // Taking the core down waits for its threads; the feed drains the pipe until then.
            Reaper::get().run([mpv = _mpv, feed = std::move(_feed)]() mutable {
                mpv_terminate_destroy(mpv);
                feed.reset();
            });
        }
    }

    void prepare(std::string_view url) override {
        release();
        _state = State::PREPARING;
        _prepare_started_ns = now_ns();
        std::string refusal = video_source_refusal(url);
        if (!refusal.empty()) {
            _finish_prepare(false, refusal);
            return;
        }
        _url = std::string(url);
        capture_ffmpeg_errors();
        _ffmpeg_seq = ffmpeg_error_seq();
        _load_tag = LOAD_REPLY + (++_loads);
        const char* cmd[] = {"loadfile", _url.c_str(), "replace", nullptr};
        int r = mpv_command_async(_mpv, _load_tag, cmd);
        if (r < 0) _finish_prepare(false, strf("the player refused the URL: %s", mpv_error_string(r)));
        if (_sound) _sound->play();
    }

    int64_t duration_ms() const override { return _duration_ms; }
    int width() const override { return _width; }
    int height() const override { return _height; }

    void start() override {
        if (_state != State::PREPARED && _state != State::PAUSED) return;
        _set_pause(false);
        _state = State::PLAYING;
        _last_progress_ns = now_ns();
        _anchor_position();
    }
    void pause() override {
        if (_state != State::PLAYING) return;
        _pos_ms = position_ms();
        _pos_at_ns = now_ns();
        _set_pause(true);
        _state = State::PAUSED;
    }
    bool is_playing() const override { return _state == State::PLAYING; }
    State state() const override { return _state; }

    int64_t position_ms() const override {
        if (!_clock_running()) return _pos_ms;
        int64_t ahead = std::min<int64_t>((now_ns() - _pos_at_ns) / 1000000, 1000);
        int64_t p = _pos_ms + std::max<int64_t>(0, ahead);
        return _duration_ms > 0 ? std::min(p, _duration_ms) : p;
    }

    void seek(int64_t ms, bool precise) override {
        if (_state != State::PREPARED && _state != State::PLAYING && _state != State::PAUSED &&
            _state != State::ENDED)
            return;
        ms = std::max<int64_t>(0, ms);
        if (_duration_ms > 0) ms = std::min(ms, _duration_ms);
        _send_seek(ms, precise);
        _pos_ms = ms;
        _pos_at_ns = now_ns();
        _eof = false;
        _ended_raised = false;
        if (_state == State::ENDED) {
            _state = State::PAUSED;
            _set_pause(true);
        }
        _last_progress_ns = now_ns();
    }
    bool supports_precise_seek() const override { return _seekable; }

    void release() override {
        if (_state != State::IDLE && _loads > 0) {
            const char* cmd[] = {"stop", nullptr};
            mpv_command_async(_mpv, 0, cmd);
            _set_pause(true);
        }
        if (_sound) _sound->stop();
        _state = State::IDLE;
        _active = false;
        _entry_id = -1;
        _started_entry = -1;
        _load_tag = 0;
        _loaded = false;
        _restart_ns = 0;
        _duration_ms = 0;
        _width = _height = 0;
        _pos_ms = 0;
        _pos_at_ns = now_ns();
        _seeking = false;
        _eof = false;
        _cache_wait = false;
        _seekable = false;
        _ended_raised = false;
        _last_error.clear();
        _pending_result.reset();
        _publish_clock();
    }

    const std::shared_ptr<Texture>& texture() const override { return _target->texture(); }
    uint64_t frames_drawn() const override { return _frames; }
    AudioPlayer* sound() const override { return _sound.get(); }

    void update() override {
        for (;;) {
            mpv_event* e = mpv_wait_event(_mpv, 0);
            if (e->event_id == MPV_EVENT_NONE) break;
            _on_event(*e);
        }
        int64_t now = now_ns();
        // mpv puts ffmpeg's log back to its default whenever one of its cores shuts down.
        if (_state == State::PREPARING) capture_ffmpeg_errors();
        if (_pending_result) {
            auto result = std::move(*_pending_result);
            _pending_result.reset();
            _state = result.ok ? State::PREPARED : State::FAILED;
            prepared.emit(result);
        }
        // The size comes in just after the decoder is ready; a stream without a picture has none.
        if (_state == State::PREPARING && _restart_ns &&
            ((_width > 0 && _height > 0) || now - _restart_ns > NO_PICTURE_NS)) {
            _resize_target();
            _raise_prepared(true, "");
        }
        if (_state == State::PREPARING && _loads > 0 &&
            now - _prepare_started_ns > int64_t(_options.prepare_timeout_s * 1e9)) {
            const char* cmd[] = {"stop", nullptr};
            mpv_command_async(_mpv, 0, cmd);
            _active = false;
            _raise_prepared(false, strf("the stream did not open within %.0f s", _options.prepare_timeout_s));
        }
        if (_state == State::PLAYING) {
            if (_eof) {
                _state = State::ENDED;
                _pos_at_ns = now;
                _raise_ended();
            } else if (now - _last_progress_ns > int64_t(_options.stall_timeout_s * 1e9)) {
                _set_pause(true);
                _state = State::FAILED;
                std::string text =
                    strf("the stream stalled: no new data for %.0f s", _options.stall_timeout_s);
                log_info(strf("[video] %s\n  url=%s", text.c_str(), mask_url(_url).c_str()));
                failed.emit(text);
            }
        } else if (_state == State::PAUSED || _state == State::PREPARED) {
            _last_progress_ns = now;
            if (_eof && !_seeking) {
                _state = State::ENDED;
                _raise_ended();
            }
        }
        _publish_clock();
        if (_frame_due.exchange(false) && _render) {
            uint64_t flags = mpv_render_context_update(_render);
            if (flags & MPV_RENDER_UPDATE_FRAME) _draw();
        }
    }

private:
    static bool fail(std::string* why, const std::string& text) {
        if (why) *why = text;
        return false;
    }

    bool _clock_running() const { return _state == State::PLAYING && !_seeking && !_cache_wait && !_eof; }

    void _publish_clock() {
        if (_sound_playback) _sound_playback->set_clock(_pos_ms * 1000, _pos_at_ns, _clock_running());
    }

    void _anchor_position() {
        _pos_at_ns = now_ns();
        _publish_clock();
    }

    void _send_seek(int64_t ms, bool exact) {
        std::string target = seconds_text(double(ms) / 1000.0);
        const char* cmd[] = {"seek", target.c_str(), exact ? "absolute+exact" : "absolute+keyframes",
                             nullptr};
        mpv_command_async(_mpv, 0, cmd);
        _seeking = true;
        ++_seeks;
    }

    void _set_pause(bool paused) {
        int flag = paused ? 1 : 0;
        mpv_set_property_async(_mpv, 0, "pause", MPV_FORMAT_FLAG, &flag);
    }

    void _raise_ended() {
        if (_ended_raised) return;
        _ended_raised = true;
        ended.emit();
    }

    void _finish_prepare(bool ok, const std::string& error) {
        // A refusal made inside prepare() is raised from the next update(), as every result is.
        VideoPrepareResult r;
        r.ok = ok;
        r.error = error;
        _pending_result = r;
    }

    void _raise_prepared(bool ok, const std::string& error) {
        VideoPrepareResult r;
        r.ok = ok;
        r.error = error;
        r.duration_ms = _duration_ms;
        r.width = _width;
        r.height = _height;
        _state = ok ? State::PREPARED : State::FAILED;
        if (!ok)
            log_info(strf("[video] prepare failed: %s\n  url=%s", error.c_str(), mask_url(_url).c_str()));
        prepared.emit(r);
    }

    std::string _error_text(int error) const {
        std::string text = mpv_error_string(error);
        std::string detail = ffmpeg_error_since(_ffmpeg_seq);
        if (detail.empty()) detail = _last_error;
        if (!detail.empty()) text += ": " + detail;
        return text;
    }

    void _on_event(const mpv_event& e) {
        if (e.event_id == MPV_EVENT_LOG_MESSAGE) {
            auto* m = static_cast<mpv_event_log_message*>(e.data);
            if (m->log_level <= MPV_LOG_LEVEL_ERROR && _state == State::PREPARING)
                _last_error = trim(m->text);
            return;
        }
        if (e.event_id == MPV_EVENT_COMMAND_REPLY && e.reply_userdata == _load_tag && _load_tag) {
            if (e.error < 0) {
                _raise_prepared(false, _error_text(e.error));
                return;
            }
            auto* node = static_cast<mpv_node*>(e.data);
            if (node && node->format == MPV_FORMAT_NODE_MAP)
                for (int i = 0; i < node->u.list->num; ++i)
                    if (std::strcmp(node->u.list->keys[i], "playlist_entry_id") == 0 &&
                        node->u.list->values[i].format == MPV_FORMAT_INT64)
                        _entry_id = node->u.list->values[i].u.int64;
            if (_entry_id >= 0 && _entry_id == _started_entry) _active = true;
            return;
        }
        if (e.event_id == MPV_EVENT_START_FILE) {
            _started_entry = static_cast<mpv_event_start_file*>(e.data)->playlist_entry_id;
            _active = _state == State::PREPARING && _started_entry == _entry_id;
            return;
        }
        if (e.event_id == MPV_EVENT_END_FILE) {
            auto* end = static_cast<mpv_event_end_file*>(e.data);
            if (end->playlist_entry_id != _entry_id || _state == State::IDLE) return;
            _active = false;
            if (end->reason == MPV_END_FILE_REASON_ERROR) {
                std::string text = _error_text(end->error);
                if (_state == State::PREPARING) {
                    _raise_prepared(false, text);
                } else if (_state != State::FAILED) {
                    _state = State::FAILED;
                    log_info(
                        strf("[video] playback failed: %s\n  url=%s", text.c_str(), mask_url(_url).c_str()));
                    failed.emit(text);
                }
            } else if (end->reason == MPV_END_FILE_REASON_EOF && _state != State::PREPARING) {
                _eof = true;
            } else if (_state == State::PREPARING) {
                _raise_prepared(false, "the stream ended before it could play");
            }
            return;
        }
        if (!_active) return;
        if (e.event_id == MPV_EVENT_GET_PROPERTY_REPLY) {
            auto* p = static_cast<mpv_event_property*>(e.data);
            if (_seeking && e.reply_userdata == LANDING_REPLY + _seeks) {
                if (e.error >= 0 && p->format == MPV_FORMAT_DOUBLE)
                    _pos_ms = int64_t(std::llround(*static_cast<double*>(p->data) * 1000.0));
                _pos_at_ns = now_ns();
                _seeking = false;
            }
        } else if (e.event_id == MPV_EVENT_FILE_LOADED) {
            _loaded = true;
        } else if (e.event_id == MPV_EVENT_PLAYBACK_RESTART) {
            if (_state == State::PREPARING && _loaded && !_restart_ns) _restart_ns = now_ns();
            if (_seeking) {
                // A key-frame seek lands away from its target, and a paused player may never report
                // the landing: ask for it, and keep the clock still until it comes.
                mpv_get_property_async(_mpv, LANDING_REPLY + _seeks, "time-pos", MPV_FORMAT_DOUBLE);
            }
            _last_progress_ns = now_ns();
        } else if (e.event_id == MPV_EVENT_PROPERTY_CHANGE) {
            _on_property(e.reply_userdata, *static_cast<mpv_event_property*>(e.data));
        }
    }

    void _on_property(uint64_t id, const mpv_event_property& p) {
        bool has = p.format != MPV_FORMAT_NONE && p.data;
        if (id == P_DURATION) {
            _duration_ms = has ? int64_t(std::llround(*static_cast<double*>(p.data) * 1000.0)) : 0;
        } else if (id == P_DWIDTH || id == P_DHEIGHT) {
            int v = has ? int(std::clamp<int64_t>(*static_cast<int64_t*>(p.data), 0, MAX_SIDE)) : 0;
            (id == P_DWIDTH ? _width : _height) = v;
            if (_state != State::PREPARING) _resize_target();
        } else if (id == P_TIME_POS) {
            if (!has || _seeking) return;
            int64_t ms = int64_t(std::llround(*static_cast<double*>(p.data) * 1000.0));
            if (ms != _pos_ms) _last_progress_ns = now_ns();
            _pos_ms = ms;
            _pos_at_ns = now_ns();
        } else if (id == P_EOF) {
            _eof = has && *static_cast<int*>(p.data) != 0;
        } else if (id == P_CACHE_WAIT) {
            _cache_wait = has && *static_cast<int*>(p.data) != 0;
            _pos_at_ns = now_ns();
        } else if (id == P_SEEKABLE) {
            _seekable = has && *static_cast<int*>(p.data) != 0;
        }
    }

    void _resize_target() {
        if (_width > 0 && _height > 0 && (_target->width() != _width || _target->height() != _height)) {
            _target->resize(_width, _height);
            _clear_target();
        }
    }

    void _clear_target() {
        GLint prev = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &prev);
        glBindFramebuffer(GL_FRAMEBUFFER, _target->resolved_framebuffer());
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_FRAMEBUFFER, GLuint(prev));
    }

    void _draw() {
        GLint prev_fbo = 0, viewport[4];
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &prev_fbo);
        glGetIntegerv(GL_VIEWPORT, viewport);
        mpv_opengl_fbo fbo{int(_target->resolved_framebuffer()), _target->width(), _target->height(), 0};
        // Rows as an uploaded image's (top row first), so materials sample it as any texture.
        int flip = 0;
        int block = 0;  // never wait for the frame's display time on the frame loop
        mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
                                     {MPV_RENDER_PARAM_FLIP_Y, &flip},
                                     {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        mpv_render_context_render(_render, params);
        // mpv leaves its own framebuffer, program and buffers bound: give the renderer back a
        // clean state.
        glBindFramebuffer(GL_FRAMEBUFFER, GLuint(prev_fbo));
        glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
        glUseProgram(0);
        glBindVertexArray(0);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, 0);
        glDisable(GL_BLEND);
        glDisable(GL_SCISSOR_TEST);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        ++_frames;
    }

    VideoPlayerOptions _options;
    mpv_handle* _mpv = nullptr;
    mpv_render_context* _render = nullptr;
    std::unique_ptr<RenderTarget> _target;
    std::atomic<bool> _frame_due{false};
    uint64_t _frames = 0;

    std::shared_ptr<VideoSoundPlayback> _sound_playback;
    std::shared_ptr<SoundFeed> _feed;
    std::unique_ptr<AudioPlayer> _sound;

    State _state = State::IDLE;
    std::string _url;
    uint64_t _loads = 0, _load_tag = 0;
    int64_t _entry_id = -1, _started_entry = -1;
    bool _active = false;  // events belong to our current load
    bool _loaded = false;
    int64_t _restart_ns = 0;  // when the decoder first said it was ready
    int64_t _prepare_started_ns = 0;
    std::optional<VideoPrepareResult> _pending_result;
    std::string _last_error;
    uint64_t _ffmpeg_seq = 0;

    int64_t _duration_ms = 0;
    int _width = 0, _height = 0;
    int64_t _pos_ms = 0, _pos_at_ns = 0;
    bool _seeking = false;
    uint64_t _seeks = 0;
    bool _eof = false, _cache_wait = false, _seekable = false, _ended_raised = false;
    int64_t _last_progress_ns = 0;
};

}  // namespace

std::unique_ptr<VideoPlayer> VideoPlayer::create(const VideoPlayerOptions& options, std::string* why) {
    if (!SDL_GL_GetCurrentContext()) {
        if (why) *why = "no current GL context to draw the video into";
        return nullptr;
    }
    auto p = std::make_unique<MpvVideoPlayer>(options);
    std::string reason;
    if (!p->init(&reason)) {
        log_warning(CLS, reason);
        if (why) *why = reason;
        return nullptr;
    }
    return p;
}

bool VideoPlayer::available() {
    return true;
}

}  // namespace vq
