// Encode and decode of a full pose packet: both hands with fingers, body, face.
#include <benchmark/benchmark.h>

#include "pose/pose_codec.h"

namespace {

// All values are fixed, so each benchmark here works on the same record and the byte counts can be
// compared between runs.
vq::PoseRecord full_pose() {
    using vq::Basis;
    using vq::Transform;
    using vq::Vec3;
    vq::PoseRecord p;
    p.timestamp_ms = 987654;
    p.head = Transform(Basis::from_euler(Vec3(0.1f, 0.7f, -0.05f)), Vec3(0.3f, 1.65f, -0.4f));
    p.hand_l = Transform(Basis::from_euler(Vec3(0.4f, -0.3f, 1.2f)), Vec3(-0.3f, 1.2f, -0.5f));
    p.hand_r = Transform(Basis::from_euler(Vec3(-0.4f, 0.3f, -1.2f)), Vec3(0.35f, 1.1f, -0.45f));
    // t runs from 0 to 1 over the 25 points of a hand. At i = 12 it is 0.5, which puts the left
    // point at (0, 0.05, 0.05). The right hand mirrors the left in x.
    for (int i = 0; i < 25; ++i) {
        float t = static_cast<float>(i) / 24.0f;
        p.fingers_l.emplace_back(-0.2f + 0.4f * t, 0.1f * t, 0.2f - 0.3f * t);
        p.fingers_r.emplace_back(0.2f - 0.4f * t, 0.1f * t, 0.2f - 0.3f * t);
    }
    p.face.assign(16, 0.3f);
    p.crouch = 0.35f;
    // Setting each listed transform key, and each hint key below, makes the body section as large
    // as these lists allow.
    for (const char* k : vq::PoseBody::XFORM_KEYS)
        p.body.set_xform(k, Transform(Basis::from_euler(Vec3(0.1f, 0.2f, 0.3f)), Vec3(0.1f, 0.9f, -0.2f)));
    for (const char* k : vq::PoseBody::HINT_KEYS) p.body.set_hint(k, Vec3(0.3f, 1.0f, 0.1f));
    return p;
}

void BM_PoseEncode(benchmark::State& state) {
    vq::PoseRecord p = full_pose();
    // The string lives outside the loop so that its capacity can be reused from one packet to the
    // next.
    std::string out;
    for (auto _ : state) {
        vq::PoseCodec::encode_into(p, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_PoseEncode);

void BM_PoseDecode(benchmark::State& state) {
    std::string packet = vq::PoseCodec::encode(full_pose());
    // One record takes every packet, so the vectors inside it can keep their storage between
    // passes.
    vq::PoseRecord rec;
    for (auto _ : state) {
        bool ok = vq::PoseCodec::decode_into(packet, rec);
        // Both the result and the decoded data are marked as used, or the compiler could drop work
        // whose outcome nobody reads.
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(rec.fingers_l.data());
    }
}
BENCHMARK(BM_PoseDecode);

// The convenience forms that allocate a fresh string / record per packet.
void BM_PoseEncodeAlloc(benchmark::State& state) {
    vq::PoseRecord p = full_pose();
    for (auto _ : state) benchmark::DoNotOptimize(vq::PoseCodec::encode(p));
}
BENCHMARK(BM_PoseEncodeAlloc);

// The packet is encoded once before the timing. The gap to BM_PoseDecode shows what a new record
// per packet costs.
void BM_PoseDecodeAlloc(benchmark::State& state) {
    std::string packet = vq::PoseCodec::encode(full_pose());
    for (auto _ : state) benchmark::DoNotOptimize(vq::PoseCodec::decode(packet));
}
BENCHMARK(BM_PoseDecodeAlloc);

}  // namespace

BENCHMARK_MAIN();
