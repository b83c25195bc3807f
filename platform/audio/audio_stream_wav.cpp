/*
 * Converts WAV bytes to float samples in memory and back. Parsing walks the chunks, checks the
 * format, scales the samples and builds the stream through from_samples, then applies a loop if
 * the file holds a usable one. Playbacks share the stream's constant sample vector but copy its
 * loop settings when made, so later loop changes reach only new playbacks. The encoder writes
 * 16-bit PCM, with an optional loop chunk laid out as the parser expects it.
 */
#include "platform/audio/audio_stream_wav.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/core/files.h"

namespace vq {

namespace {

// WAV numbers are little-endian. The top byte is widened to unsigned before its shift, because a
// value of 128 or more would not fit a signed int.
uint32_t rd_u32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
uint16_t rd_u16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}

constexpr uint16_t FORMAT_PCM = 1;
constexpr uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

class WavPlayback : public AudioStreamPlayback {
public:
    // An empty loop region turns looping off: read would otherwise jump back to the start of the
    // region again and again without writing a frame. _samples must stay declared before _frames,
    // whose value is computed from it.
    WavPlayback(std::shared_ptr<const std::vector<float>> samples, int channels, int rate, bool loop,
                int loop_begin, int loop_end)
        : _samples(std::move(samples)),
          _channels(channels),
          _rate(rate),
          _frames(static_cast<int>(_samples->size()) / channels),
          _loop(loop && loop_end > loop_begin),
          _loop_begin(loop_begin),
          _loop_end(loop_end) {}

    int sample_rate() const override { return _rate; }
    // Positions outside the sound are clamped. Seeking to or past the end makes a non-looping read
    // return 0, while a looping one continues from the loop start.
    void seek(double from_s) override { _pos = std::clamp(static_cast<int>(from_s * _rate), 0, _frames); }

    int read(float* stereo, int frames) override {
        const float* src = _samples->data();
        int written = 0;
        while (written < frames) {
            // A looping playback stops short of anything after the loop end, yet plays what lies
            // before the loop start once. With a loop of 100 to 300 it plays frames 0 to 299, then
            // 100 to 299 repeatedly.
            int end = _loop ? _loop_end : _frames;
            if (_pos >= end) {
                if (!_loop) break;
                _pos = _loop_begin;
            }
            // Copies one unbroken run, cut off by the request or by the end. A short loop may need
            // several runs to fill one block.
            int n = std::min(frames - written, end - _pos);
            if (_channels == 2) {
                std::memcpy(stereo + 2 * written, src + 2 * _pos, sizeof(float) * 2 * n);
            } else {
                for (int i = 0; i < n; ++i) {
                    float v = src[_pos + i];
                    stereo[2 * (written + i)] = v;
                    stereo[2 * (written + i) + 1] = v;
                }
            }
            written += n;
            _pos += n;
        }
        // Less than asked for only when a non-looping sound ran out; the rest of the buffer is
        // left untouched.
        return written;
    }

private:
    std::shared_ptr<const std::vector<float>> _samples;
    int _channels;
    int _rate;
    int _frames;
    bool _loop;
    int _loop_begin;
    int _loop_end;
    int _pos = 0;
};

}  // namespace

std::shared_ptr<AudioStreamWav> AudioStreamWav::parse(std::string_view bytes, Error* err) {
    auto fail = [err](Error e) -> std::shared_ptr<AudioStreamWav> {
        if (err) *err = e;
        return nullptr;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t size = bytes.size();
    // The 12-byte header is checked for its two tags only; the size stored between them is not
    // consulted.
    if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return fail(Error::INVALID_DATA);

    bool have_fmt = false;
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    const unsigned char* data = nullptr;
    size_t data_size = 0;
    bool have_loop = false;
    uint32_t loop_start = 0, loop_last = 0;

    size_t off = 12;
    // Fewer than 8 bytes left cannot hold a chunk's tag and size, so the walk ends there.
    while (off + 8 <= size) {
        const unsigned char* ck = p + off;
        uint32_t ck_size = rd_u32(ck + 4);
        size_t body = off + 8;
        // A truncated last chunk (common for "data") is read as far as it goes.
        size_t avail = std::min<size_t>(ck_size, size - body);
        if (std::memcmp(ck, "fmt ", 4) == 0) {
            if (avail < 16) return fail(Error::INVALID_DATA);
            format = rd_u16(p + body);
            channels = rd_u16(p + body + 2);
            rate = rd_u32(p + body + 4);
            bits = rd_u16(p + body + 14);
            // The extensible form keeps the real format code in the first two bytes of its
            // sub-format field, 24 bytes into the chunk.
            if (format == FORMAT_EXTENSIBLE && avail >= 26) format = rd_u16(p + body + 24);
            have_fmt = true;
        } else if (std::memcmp(ck, "data", 4) == 0) {
            data = p + body;
            data_size = avail;
        } else if (std::memcmp(ck, "smpl", 4) == 0) {
            // 36 bytes of header, then 24-byte loop records; the first loop is the one we play.
            if (avail >= 36 + 24 && rd_u32(p + body + 28) > 0) {
                // The record's start and end sit 8 and 12 bytes in, counted in frames; the end
                // names the last frame played, not the one after it.
                loop_start = rd_u32(p + body + 36 + 8);
                loop_last = rd_u32(p + body + 36 + 12);
                have_loop = true;
            }
        }
        // Chunks are padded to an even length, so a size of 5 advances by 6. The declared size is
        // used rather than the available one, which takes a truncated chunk past the end and stops
        // the walk.
        off = body + ck_size + (ck_size & 1);
    }
    if (!have_fmt || !data) return fail(Error::INVALID_DATA);
    if (format != FORMAT_PCM || (bits != 8 && bits != 16) || (channels != 1 && channels != 2) ||
        rate < 1000 || rate > 384000)
        return fail(Error::INVALID_DATA);

    size_t bytes_per_frame = static_cast<size_t>(bits / 8) * channels;
    // A trailing partial frame is dropped: 1003 bytes of 16-bit stereo, at 4 bytes a frame, give
    // 250 frames.
    size_t frames = data_size / bytes_per_frame;
    std::vector<float> samples(frames * channels);
    if (bits == 8) {
        // 8-bit WAV samples are unsigned with silence at 128, so 0 becomes -1.0 and 255 about
        // 0.992.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = (static_cast<int>(data[i]) - 128) / 128.0f;
    } else {
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(rd_u16(data + 2 * i)) / 32768.0f;
    }
    auto wav = from_samples(std::move(samples), channels, static_cast<int>(rate));
    // A loop reaching beyond the decoded frames, or running backwards, is ignored and the sound
    // still loads. The inclusive last frame becomes an exclusive end: 299 turns into 300.
    if (have_loop && loop_last < frames && loop_start <= loop_last) {
        wav->set_loop_region(static_cast<int>(loop_start), static_cast<int>(loop_last) + 1);
        wav->set_loop(true);
    }
    if (err) *err = Error::OK;
    return wav;
}

std::shared_ptr<AudioStreamWav> AudioStreamWav::load(const std::string& path, Error* err) {
    auto bytes = read_file(path);
    if (!bytes) {
        if (err) *err = Error::FILE_NOT_FOUND;
        return nullptr;
    }
    return parse(*bytes, err);
}

std::shared_ptr<AudioStreamWav> AudioStreamWav::from_samples(std::vector<float> samples, int channels,
                                                             int rate) {
    auto wav = std::make_shared<AudioStreamWav>();
    // Any channel count but 2 is taken as mono, which keeps the divisor in frame_count nonzero.
    wav->_channels = channels == 2 ? 2 : 1;
    wav->_rate = std::max(1, rate);
    // Trims a leftover half frame, so 7 stereo samples become 6.
    size_t whole = samples.size() - samples.size() % static_cast<size_t>(wav->_channels);
    samples.resize(whole);
    wav->_samples = std::make_shared<const std::vector<float>>(std::move(samples));
    wav->_loop_begin = 0;
    wav->_loop_end = wav->frame_count();
    return wav;
}

int AudioStreamWav::frame_count() const {
    return static_cast<int>(_samples->size()) / _channels;
}

// The end is clamped first because the beginning is limited by it. On 1000 frames, (500, 2000)
// becomes 500 to 1000, and (900, 100) becomes the empty region at 100.
void AudioStreamWav::set_loop_region(int begin, int end) {
    _loop_end = std::clamp(end, 0, frame_count());
    _loop_begin = std::clamp(begin, 0, _loop_end);
}

std::shared_ptr<AudioStreamPlayback> AudioStreamWav::instantiate_playback(int) const {
    return std::make_shared<WavPlayback>(_samples, _channels, _rate, _loop, _loop_begin, _loop_end);
}

std::string encode_wav_pcm16(const std::vector<float>& samples, int channels, int rate, const WavLoop* loop) {
    channels = channels == 2 ? 2 : 1;
    uint32_t frames = static_cast<uint32_t>(samples.size() / channels);
    uint32_t data_bytes = frames * channels * 2;
    std::string out;
    // 44 bytes of headers, the samples, and room for the loop chunk: 8 bytes of tag and size plus
    // 60 of body.
    out.reserve(44 + data_bytes + 68);
    out += "RIFF";
    put_u32(out, 0);  // patched below
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, FORMAT_PCM);
    put_u16(out, static_cast<uint16_t>(channels));
    put_u32(out, static_cast<uint32_t>(rate));
    put_u32(out, static_cast<uint32_t>(rate * channels * 2));
    put_u16(out, static_cast<uint16_t>(channels * 2));
    put_u16(out, 16);
    out += "data";
    put_u32(out, data_bytes);
    for (size_t i = 0; i < static_cast<size_t>(frames) * channels; ++i) {
        // Clamping first makes loud samples saturate instead of wrapping. The scale is 32767 but
        // parse divides by 32768, so 1.0 comes back as about 0.99997.
        long v = std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f);
        put_u16(out, static_cast<uint16_t>(static_cast<int16_t>(v)));
    }
    if (loop && frames > 0) {
        // Turns the exclusive end into the inclusive one the chunk stores: 300 becomes 299, and a
        // negative end means the last frame.
        uint32_t last = loop->end < 0 ? frames - 1 : static_cast<uint32_t>(std::max(1, loop->end) - 1);
        out += "smpl";
        put_u32(out, 36 + 24);
        put_u32(out, 0);                                           // manufacturer
        put_u32(out, 0);                                           // product
        put_u32(out, static_cast<uint32_t>(1000000000.0 / rate));  // sample period, ns
        put_u32(out, 60);                                          // MIDI unity note
        put_u32(out, 0);                                           // pitch fraction
        put_u32(out, 0);                                           // SMPTE format
        put_u32(out, 0);                                           // SMPTE offset
        put_u32(out, 1);                                           // loop count
        put_u32(out, 0);                                           // sampler data
        put_u32(out, 0);                                           // cue point id
        put_u32(out, 0);                                           // forward loop
        put_u32(out, static_cast<uint32_t>(std::max(0, loop->begin)));
        put_u32(out, last);
        put_u32(out, 0);  // fraction
        put_u32(out, 0);  // play count: forever
    }
    // The stored size leaves out the tag and the size field itself. 100 mono frames without a loop
    // make 244 bytes, so 236 is written.
    uint32_t riff = static_cast<uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xff);
    return out;
}

}  // namespace vq
