#include "platform/audio/audio_server.h"

#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/audio/voice_processor.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq {

namespace {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The ALSA library prints a dozen lines to stderr whenever SDL probes a machine without a sound
// card. It is reached through dlopen (as SDL itself loads it), so there is no link dependency and
// nothing to do where it is absent. The handler only counts: our own warning stands in for the
// lines (the failure to open, or one line when a device opened in spite of them).
std::atomic<int> g_alsa_errors{0};

void count_alsa_error(const char*, int, const char*, int, const char*, ...) {
    g_alsa_errors.fetch_add(1, std::memory_order_relaxed);
}

void quiet_alsa() {
    static const bool done = [] {
        using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
        using SetHandler = int (*)(Handler);
        // Never closed: the library must keep the handler for as long as SDL uses it.
        void* lib = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
        if (!lib) return false;
        auto set = reinterpret_cast<SetHandler>(dlsym(lib, "snd_lib_error_set_handler"));
        if (set) set(&count_alsa_error);
        return set != nullptr;
    }();
    (void)done;
}

// After a device opened: one warning for what ALSA reported on the way since `before`.
void note_alsa_errors(int before) {
    int n = g_alsa_errors.load(std::memory_order_relaxed) - before;
    if (n > 0) log_warning("AudioServer", strf("the ALSA library reported %d errors (not shown)", n));
}

std::string default_device_name(bool capture) {
    char* name = nullptr;
    SDL_AudioSpec spec;
    if (SDL_GetDefaultAudioInfo(&name, &spec, capture ? 1 : 0) == 0 && name) {
        std::string s = name;
        SDL_free(name);
        return s;
    }
    return "Default";
}

}  // namespace

struct AudioServer::Callbacks {
    static void output(void* user, Uint8* stream, int len) {
        auto* self = static_cast<AudioServer*>(user);
        int frames = len / static_cast<int>(2 * sizeof(float));
        auto* out = reinterpret_cast<float*>(stream);
        self->_mixer.mix(out, frames);
        if (self->_processor) self->_processor->feed_render(out, frames);
    }
    static void input(void* user, Uint8* stream, int len) {
        auto* self = static_cast<AudioServer*>(user);
        int frames = len / static_cast<int>(sizeof(float));
        auto* samples = reinterpret_cast<float*>(stream);
        if (self->_processor) self->_processor->process_capture(samples, frames);
        self->_mixer.microphone_input()->push(samples, frames);
    }
};

AudioServer::AudioServer() = default;

AudioServer::~AudioServer() {
    close();
}

Error AudioServer::open(const AudioServerOptions& options) {
    close();
    _options = options;
    _mixer.set_mix_rate(options.mix_rate > 0 ? options.mix_rate : DEFAULT_MIX_RATE);
    std::string failure;
    quiet_alsa();
    const int alsa_before = g_alsa_errors.load(std::memory_order_relaxed);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        failure = strf("no audio driver (%s)", SDL_GetError());
    } else {
        _sdl_audio = true;
        SDL_AudioSpec want{};
        want.freq = _mixer.mix_rate();
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        want.samples = static_cast<Uint16>(std::clamp(options.buffer_frames, 64, 8192));
        want.callback = &Callbacks::output;
        want.userdata = this;
        SDL_AudioSpec have{};
        const char* name = options.output_device.empty() ? nullptr : options.output_device.c_str();
        _output = SDL_OpenAudioDevice(name, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
        if (_output == 0 && name)
            _output = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
        if (_output == 0) {
            failure = strf("cannot open audio output (%s)", SDL_GetError());
        } else {
            _mixer.set_mix_rate(have.freq);
            _output_name =
                name && !options.output_device.empty() ? options.output_device : default_device_name(false);
            SDL_PauseAudioDevice(_output, 0);
            note_alsa_errors(alsa_before);
            return Error::OK;
        }
    }
    log_warning("AudioServer", failure + "; running silent");
    _silent = true;
    _output_name = "none";
    _silent_clock_ns = now_ns();
    _silent_frames_done = 0;
    return Error::UNAVAILABLE;
}

void AudioServer::close() {
    stop_input();
    if (_output) {
        SDL_CloseAudioDevice(_output);
        _output = 0;
    }
    if (_sdl_audio) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        _sdl_audio = false;
    }
    _silent = false;
    _output_name.clear();
}

Error AudioServer::start_input() {
    if (_input) return Error::OK;
    if (!_sdl_audio) return Error::UNAVAILABLE;
    SDL_AudioSpec want{};
    want.freq = _mixer.mix_rate();
    want.format = AUDIO_F32SYS;
    want.channels = 1;
    want.samples = static_cast<Uint16>(std::clamp(_options.buffer_frames, 64, 8192));
    want.callback = &Callbacks::input;
    want.userdata = this;
    SDL_AudioSpec have{};
    const int alsa_before = g_alsa_errors.load(std::memory_order_relaxed);
    const char* name = _options.input_device.empty() ? nullptr : _options.input_device.c_str();
    // No allowed changes: SDL converts whatever the device delivers to mono floats at the mix rate.
    _input = SDL_OpenAudioDevice(name, 1, &want, &have, 0);
    if (_input == 0 && name) _input = SDL_OpenAudioDevice(nullptr, 1, &want, &have, 0);
    if (_input == 0) {
        // Running silent, the output's warning has already said that the sound system is unusable.
        if (!_silent) log_warning("AudioServer", strf("cannot open audio input (%s)", SDL_GetError()));
        return Error::UNAVAILABLE;
    }
    _input_name = name && !_options.input_device.empty() ? _options.input_device : default_device_name(true);
    SDL_PauseAudioDevice(_input, 0);
    note_alsa_errors(alsa_before);
    return Error::OK;
}

void AudioServer::stop_input() {
    if (_input) {
        SDL_CloseAudioDevice(_input);
        _input = 0;
    }
    _input_name.clear();
}

Error AudioServer::set_voice_processing(bool enabled) {
    if (enabled == _processing_on) return Error::OK;
    // The device callbacks read _processor, so they are held while it changes.
    if (_output) SDL_LockAudioDevice(_output);
    if (_input) SDL_LockAudioDevice(_input);
    Error result = Error::OK;
    if (enabled) {
        auto p = std::make_unique<VoiceProcessor>();
        int delay_ms =
            2 * std::clamp(_options.buffer_frames, 64, 8192) * 1000 / std::max(1, _mixer.mix_rate());
        result = p->init(_mixer.mix_rate(), delay_ms);
        if (result == Error::OK) {
            p->set_echo_cancellation(true);
            p->set_noise_suppression(true);
            _processor = std::move(p);
            _processing_on = true;
        }
    } else {
        _processor.reset();
        _processing_on = false;
    }
    if (_input) SDL_UnlockAudioDevice(_input);
    if (_output) SDL_UnlockAudioDevice(_output);
    if (result != Error::OK)
        log_warning("AudioServer", strf("voice processing unavailable at %d Hz", _mixer.mix_rate()));
    return result;
}

std::string AudioServer::driver_name() const {
    const char* d = _sdl_audio ? SDL_GetCurrentAudioDriver() : nullptr;
    return d ? d : "none";
}

std::string AudioServer::input_device_name() const {
    if (!_input_name.empty()) return _input_name;
    if (!_sdl_audio) return "none";
    return _options.input_device.empty() ? default_device_name(true) : _options.input_device;
}

std::vector<std::string> AudioServer::output_device_names() const {
    std::vector<std::string> names;
    if (!_sdl_audio) return names;
    int n = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < n; ++i)
        if (const char* s = SDL_GetAudioDeviceName(i, 0)) names.emplace_back(s);
    return names;
}

std::vector<std::string> AudioServer::input_device_names() const {
    std::vector<std::string> names;
    if (!_sdl_audio) return names;
    int n = SDL_GetNumAudioDevices(1);
    for (int i = 0; i < n; ++i)
        if (const char* s = SDL_GetAudioDeviceName(i, 1)) names.emplace_back(s);
    return names;
}

void AudioServer::poll() {
    if (_silent) {
        // No device pulls the mixer, so the clock does: mix what real time has asked for.
        int64_t elapsed = now_ns() - _silent_clock_ns;
        int64_t due = elapsed * _mixer.mix_rate() / 1000000000;
        int64_t frames = due - _silent_frames_done;
        // After a long stall, skip ahead rather than mixing seconds at once.
        int64_t max_frames = _mixer.mix_rate() / 4;
        if (frames > max_frames) {
            _silent_frames_done += frames - max_frames;
            frames = max_frames;
        }
        if (frames > 0) {
            _silent_buf.resize(static_cast<size_t>(frames) * 2);
            _mixer.mix(_silent_buf.data(), static_cast<int>(frames));
            _silent_frames_done += frames;
        }
    }
    _mixer.poll();
}

}  // namespace vq
