/*
 * Turns the Opus packets of one remote track into stereo frames for a push target. The track's
 * feed fills a queue shared with the stream; poll() decodes that queue in sequence order into a
 * mono buffer and pushes what the target has room for. Sequence numbers decide whether a packet is
 * next, follows a gap to be concealed, or comes too late. conceal_next() uses the same decoder,
 * buffer and sequence counter, so both paths keep one continuous voice.
 */
#include "platform/livekit/livekit_audio_stream.h"

#include <algorithm>
#include <vector>

#include "platform/audio/opus_codec.h"
#include "platform/livekit/livekit_internal.h"

namespace vq {

namespace {
constexpr size_t MAX_PENDING_SAMPLES = OPUS_RATE;  // one second decoded and not yet pushed
constexpr int MAX_CONCEALED_FRAMES = LiveKitAudioStream::MAX_CONCEALED_PACKETS;
}  // namespace

struct LiveKitAudioStream::Impl {
    // Shared because the track's feed keeps only a weak reference: when the stream goes, the feed
    // drops the entry at its next delivery.
    std::shared_ptr<livekit_detail::StreamQueue> queue = std::make_shared<livekit_detail::StreamQueue>();
    OpusVoiceDecoder decoder;
    bool decoder_ready = false;
    int last_seq = -1;
    std::vector<float> pending;  // mono samples, oldest first
    // Samples before this index are already pushed or skipped; decode_waiting erases them later in
    // bulk.
    size_t pending_pos = 0;
    std::vector<float> stereo;
    bool closed = false;
    int64_t concealed = 0;
    int concealed_run = 0;  // packets made up by conceal_next since the last one that came
    int late_behind = 0;    // the latest packet of this poll that came too late, in packets back

    // Appends one decoded packet to `pending` and returns its sample count, 0 on failure. An empty
    // packet asks the decoder to make up a lost one.
    int decode_one(const std::string& packet) {
        float out[OPUS_FRAME_SAMPLES];
        int n = decoder.decode(packet, out);
        if (n > 0) pending.insert(pending.end(), out, out + n);
        return std::max(n, 0);
    }

    void decode_waiting() {
        if (!decoder_ready) decoder_ready = decoder.init() == Error::OK;
        // Without a decoder the packets are dropped; the next poll tries to start it again.
        if (!decoder_ready) {
            queue->packets.clear();
            return;
        }
        while (!queue->packets.empty()) {
            auto [seq, packet] = std::move(queue->packets.front());
            queue->packets.pop_front();
            // After a run of made-up packets as long as allowed the voice had stopped (muted, or the
            // link was down): what comes now starts afresh rather than being taken for late.
            if (concealed_run >= MAX_CONCEALED_FRAMES) last_seq = -1;
            if (last_seq >= 0) {
                // Sequence numbers are 16 bits and wrap. After 10, packet 13 gives a gap of 2;
                // after 65535, packet 0 gives 0. Packet 9 after 10 gives 65534, and the upper half
                // of the range means late. A repeated number also lands there.
                int gap = (seq - last_seq - 1) & 0xffff;
                if (gap >= 0x8000) {
                    // Late: its place was made up already. How late it came still counts.
                    int behind = ((last_seq - seq) & 0xffff) + 1;
                    // With last_seq 10, packet 9 is 2 packets back. Packets further back than
                    // concealment reaches do not count.
                    if (behind <= MAX_CONCEALED_FRAMES) late_behind = std::max(late_behind, behind);
                    continue;
                }
                // A few lost frames are concealed; after a longer silence the voice simply resumes.
                for (int i = 0; i < std::min(gap, MAX_CONCEALED_FRAMES); ++i) concealed += decode_one("");
            }
            last_seq = seq;
            concealed_run = 0;
            decode_one(packet);
        }
        size_t waiting = pending.size() - pending_pos;
        // Skips the oldest samples: 50000 waiting against a limit of 48000 moves the position on
        // by 2000.
        if (waiting > MAX_PENDING_SAMPLES) pending_pos += waiting - MAX_PENDING_SAMPLES;
        // Erasing only once more than half is used up avoids shifting the buffer on every poll.
        if (pending_pos > 0 && pending_pos * 2 > pending.size()) {
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(pending_pos));
            pending_pos = 0;
        }
    }
};

LiveKitAudioStream::LiveKitAudioStream(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

LiveKitAudioStream::~LiveKitAudioStream() {
    close();
}

std::shared_ptr<LiveKitAudioStream> LiveKitAudioStream::from_track(
    const std::shared_ptr<LiveKitTrack>& track) {
    if (!track || track->is_local() || track->get_kind() != LiveKitTrack::KIND_AUDIO || !track->_feed())
        return nullptr;
    auto impl = std::make_unique<Impl>();
    track->_feed()->sinks.push_back(impl->queue);
    return std::shared_ptr<LiveKitAudioStream>(new LiveKitAudioStream(std::move(impl)));
}

std::shared_ptr<LiveKitAudioStream> LiveKitAudioStream::from_participant(
    const std::shared_ptr<LiveKitParticipant>& participant, int source) {
    if (!participant) return nullptr;
    auto pub = participant->find_publication(source);
    return pub ? from_track(pub->get_track()) : nullptr;
}

int LiveKitAudioStream::get_sample_rate() const {
    return OPUS_RATE;
}

int LiveKitAudioStream::get_num_channels() const {
    return 1;
}

int LiveKitAudioStream::poll(AudioPushTarget& target) {
    Impl& m = *_impl;
    if (m.closed) return 0;
    m.late_behind = 0;
    m.decode_waiting();
    return push_pending(target);
}

int LiveKitAudioStream::conceal_next(AudioPushTarget& target) {
    Impl& m = *_impl;
    // last_seq is negative until a packet has been decoded, so there is a voice to continue from.
    if (m.closed || !m.decoder_ready || m.last_seq < 0 || m.concealed_run >= MAX_CONCEALED_PACKETS) return 0;
    if (m.pending.size() > m.pending_pos || !m.queue->packets.empty()) return 0;
    if (target.frames_available() < OPUS_FRAME_SAMPLES) return 0;
    const int n = m.decode_one("");
    if (n <= 0) return 0;
    // The made-up packet takes the next sequence number, so the real one is recognised as late by
    // decode_waiting.
    m.last_seq = (m.last_seq + 1) & 0xffff;
    ++m.concealed_run;
    m.concealed += n;
    return push_pending(target);
}

int LiveKitAudioStream::push_pending(AudioPushTarget& target) {
    Impl& m = *_impl;
    size_t waiting = m.pending.size() - m.pending_pos;
    int n = static_cast<int>(
        std::min<size_t>(waiting, static_cast<size_t>(std::max(0, target.frames_available()))));
    if (n <= 0) return 0;
    m.stereo.resize(static_cast<size_t>(n) * 2);
    const float* src = m.pending.data() + m.pending_pos;
    for (int i = 0; i < n; ++i) m.stereo[2 * i] = m.stereo[2 * i + 1] = src[i];
    target.push_frames(m.stereo.data(), n);
    m.pending_pos += static_cast<size_t>(n);
    return n;
}

void LiveKitAudioStream::close() {
    if (_impl->closed) return;
    _impl->closed = true;
    // The feed sees this flag at its next delivery and removes the queue from its sinks.
    _impl->queue->closed = true;
    _impl->queue->packets.clear();
    _impl->pending.clear();
    _impl->pending_pos = 0;
}

bool LiveKitAudioStream::is_closed() const {
    return _impl->closed;
}

int LiveKitAudioStream::late_frames_behind() const {
    if (_impl->late_behind == 0) return 0;
    const int waiting = static_cast<int>(_impl->pending.size() - _impl->pending_pos);
    // Samples still waiting were not pushed, so they are taken off: 2 packets back with 480
    // waiting gives 2 * 960 - 480 = 1440 frames.
    return std::max(0, _impl->late_behind * OPUS_FRAME_SAMPLES - waiting);
}

int64_t LiveKitAudioStream::concealed_frames() const {
    return _impl->concealed;
}

int LiveKitAudioStream::queued_frames() const {
    return static_cast<int>(_impl->pending.size() - _impl->pending_pos +
                            _impl->queue->packets.size() * OPUS_FRAME_SAMPLES);
}

}  // namespace vq
