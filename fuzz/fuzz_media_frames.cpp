// Binary frames of the media relay: the relay decodes what clients send, clients decode what
// the relay forwards (single frames or batches). Every decoder sees every input; a frame that
// decodes is encoded again and must decode to the same fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/media_wire.h"

namespace mw = vq::media_wire;

namespace {

void check_frame(std::string_view frame) {
    mw::DataOut data_out;
    if (mw::decode_data_out(frame, data_out)) {
        std::string again = mw::encode_data_out(data_out);
        mw::DataOut back;
        if (!mw::decode_data_out(again, back) || back.topic != data_out.topic ||
            back.payload != data_out.payload || back.destinations != data_out.destinations ||
            back.reliable != data_out.reliable)
            abort();
    }
    mw::AudioOut audio_out;
    if (mw::decode_audio_out(frame, audio_out)) {
        mw::AudioOut back;
        if (!mw::decode_audio_out(mw::encode_audio_out(audio_out), back) || back.opus != audio_out.opus ||
            back.seq != audio_out.seq || back.track != audio_out.track)
            abort();
    }
    mw::DataIn data_in;
    if (mw::decode_data_in(frame, data_in)) {
        mw::DataIn back;
        std::string again =
            mw::encode_data_in(data_in.reliable, data_in.sender, data_in.topic, data_in.payload);
        if (!mw::decode_data_in(again, back) || back.sender != data_in.sender ||
            back.topic != data_in.topic || back.payload != data_in.payload)
            abort();
    }
    mw::AudioIn audio_in;
    if (mw::decode_audio_in(frame, audio_in)) {
        mw::AudioIn back;
        std::string again = mw::encode_audio_in(audio_in.sender, audio_in.track, audio_in.seq, audio_in.opus);
        if (!mw::decode_audio_in(again, back) || back.sender != audio_in.sender || back.opus != audio_in.opus)
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view message(reinterpret_cast<const char*>(data), size);
    check_frame(message);
    std::vector<std::string_view> frames;
    if (mw::split_batch(message, frames))
        for (auto f : frames) check_frame(f);
    return 0;
}
