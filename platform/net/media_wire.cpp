#include "platform/net/media_wire.h"

#include <cstring>

namespace vq::media_wire {

namespace {

struct Reader {
    std::string_view s;
    size_t pos = 0;
    bool ok = true;
    uint8_t u8() {
        if (pos + 1 > s.size()) return ok = false, 0;
        return static_cast<uint8_t>(s[pos++]);
    }
    uint16_t u16() {
        uint16_t hi = u8(), lo = u8();
        return static_cast<uint16_t>(hi << 8 | lo);
    }
    std::string_view bytes(size_t n) {
        if (!ok || pos + n > s.size()) return ok = false, std::string_view();
        std::string_view v = s.substr(pos, n);
        pos += n;
        return v;
    }
    std::string_view name() { return bytes(u8()); }
    std::string_view rest() { return ok ? s.substr(pos) : std::string_view(); }
};

void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

bool put_name(std::string& out, std::string_view name) {
    if (name.size() > MAX_NAME_BYTES) return false;
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
    return true;
}

}  // namespace

std::string encode_data_out(const DataOut& d) {
    if (d.destinations.size() > MAX_DESTINATIONS) return "";
    std::string out;
    out.reserve(4 + d.topic.size() + d.payload.size() + d.destinations.size() * 16);
    out.push_back(static_cast<char>(FRAME_DATA));
    out.push_back(static_cast<char>(d.reliable ? FLAG_RELIABLE : 0));
    if (!put_name(out, d.topic)) return "";
    out.push_back(static_cast<char>(d.destinations.size()));
    for (auto dest : d.destinations)
        if (!put_name(out, dest)) return "";
    out.append(d.payload);
    return out;
}

std::string encode_audio_out(const AudioOut& a) {
    std::string out;
    out.reserve(4 + a.opus.size());
    out.push_back(static_cast<char>(FRAME_AUDIO));
    out.push_back(static_cast<char>(a.track));
    put_u16(out, a.seq);
    out.append(a.opus);
    return out;
}

std::string encode_data_in(bool reliable, std::string_view sender, std::string_view topic,
                           std::string_view payload) {
    std::string out;
    encode_data_in_to(out, reliable, sender, topic, payload);
    return out;
}

std::string encode_audio_in(std::string_view sender, uint8_t track, uint16_t seq, std::string_view opus) {
    std::string out;
    encode_audio_in_to(out, sender, track, seq, opus);
    return out;
}

bool encode_data_in_to(std::string& out, bool reliable, std::string_view sender, std::string_view topic,
                       std::string_view payload) {
    out.clear();
    out.reserve(4 + sender.size() + topic.size() + payload.size());
    out.push_back(static_cast<char>(FRAME_DATA));
    out.push_back(static_cast<char>(reliable ? FLAG_RELIABLE : 0));
    if (!put_name(out, sender) || !put_name(out, topic)) return out.clear(), false;
    out.append(payload);
    return true;
}

bool encode_audio_in_to(std::string& out, std::string_view sender, uint8_t track, uint16_t seq,
                        std::string_view opus) {
    out.clear();
    out.reserve(5 + sender.size() + opus.size());
    out.push_back(static_cast<char>(FRAME_AUDIO));
    if (!put_name(out, sender)) return out.clear(), false;
    out.push_back(static_cast<char>(track));
    put_u16(out, seq);
    out.append(opus);
    return true;
}

void batch_begin(std::string& batch) {
    batch.clear();
    batch.push_back(static_cast<char>(FRAME_BATCH));
}

bool batch_append(std::string& batch, std::string_view frame) {
    if (frame.size() > 0xffff) return false;
    put_u16(batch, static_cast<uint16_t>(frame.size()));
    batch.append(frame);
    return true;
}

bool split_batch(std::string_view batch, std::vector<std::string_view>& frames) {
    frames.clear();
    Reader r{batch};
    if (r.u8() != FRAME_BATCH) return false;
    while (r.ok && r.pos < batch.size()) {
        uint16_t n = r.u16();
        std::string_view f = r.bytes(n);
        if (r.ok) frames.push_back(f);
    }
    return r.ok;
}

bool decode_data_out(std::string_view frame, DataOut& out) {
    Reader r{frame};
    if (r.u8() != FRAME_DATA) return false;
    uint8_t flags = r.u8();
    out.reliable = (flags & FLAG_RELIABLE) != 0;
    out.topic = r.name();
    uint8_t n = r.u8();
    out.destinations.clear();
    for (int i = 0; i < n && r.ok; ++i) out.destinations.push_back(r.name());
    out.payload = r.rest();
    return r.ok && (flags & ~FLAG_RELIABLE) == 0;
}

bool decode_audio_out(std::string_view frame, AudioOut& out) {
    Reader r{frame};
    if (r.u8() != FRAME_AUDIO) return false;
    out.track = r.u8();
    out.seq = r.u16();
    out.opus = r.rest();
    return r.ok;
}

bool decode_data_in(std::string_view frame, DataIn& out) {
    Reader r{frame};
    if (r.u8() != FRAME_DATA) return false;
    out.reliable = (r.u8() & FLAG_RELIABLE) != 0;
    out.sender = r.name();
    out.topic = r.name();
    out.payload = r.rest();
    return r.ok;
}

bool decode_audio_in(std::string_view frame, AudioIn& out) {
    Reader r{frame};
    if (r.u8() != FRAME_AUDIO) return false;
    out.sender = r.name();
    out.track = r.u8();
    out.seq = r.u16();
    out.opus = r.rest();
    return r.ok;
}

}  // namespace vq::media_wire

namespace vq::media_wire {

bool ReplayWindow::accept(uint64_t seq) {
    if (seq == 0) return false;
    auto bit = [&](uint64_t s) -> uint64_t& { return _bits[(s / 64) % (SPAN / 64)]; };
    if (seq > _newest) {
        // Clear the words the window slides past.
        uint64_t from = _newest / 64 + 1, to = seq / 64;
        if (to - from + 1 >= SPAN / 64 || _newest == 0)
            std::memset(_bits, 0, sizeof _bits);
        else
            for (uint64_t w = from; w <= to; ++w) _bits[w % (SPAN / 64)] = 0;
        _newest = seq;
    } else if (_newest - seq >= SPAN - 64) {
        return false;
    }
    uint64_t mask = uint64_t{1} << (seq % 64);
    if (bit(seq) & mask) return false;
    bit(seq) |= mask;
    return true;
}

}  // namespace vq::media_wire
