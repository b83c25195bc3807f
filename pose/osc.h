// OSC 1.0 packets as SlimeVR speaks them: messages (an address, a type-tag string and arguments)
// and bundles of them, nested. Parsing works in place on the datagram and never allocates; bytes
// missing at the end of a packet read as zero, the way a lenient receiver must treat UDP input.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vq {

struct OscArg {
    char tag = 0;             // 'f', 'i', 'd', 's', 'b', 'T', 'F', 'N' or 'I'
    double number = 0.0;      // f, i and d; 1 for T, 0 for F
    std::string_view text{};  // s (without its terminator)
    bool floating() const { return tag == 'f' || tag == 'd'; }
};

struct OscMessage {
    // Arguments past this many are checked but not kept.
    static constexpr int MAX_ARGS = 16;
    std::string_view address;  // begins with "/"
    std::string_view tags;     // the type tags, without the leading ","
    int arg_count = 0;         // kept arguments: min(tags.size(), MAX_ARGS)
    std::array<OscArg, MAX_ARGS> args;
};

// What a packet held besides its messages, for the receiver's diagnostics.
struct OscParseStats {
    int messages = 0;  // valid messages delivered
    int invalid = 0;   // messages without "/" or ",", or with an unknown tag; non-OSC packets
    int cut = 0;       // bundles ended early by an element of size 0 or one that runs past the end
    int too_deep = 0;  // bundles nested more than MAX_BUNDLE_DEPTH deep (skipped)
};

class OscSink {
public:
    template <class F>
    OscSink(F& f) : _ctx(&f), _call([](void* c, const OscMessage& m) { (*static_cast<F*>(c))(m); }) {}
    void operator()(const OscMessage& m) const { _call(_ctx, m); }

private:
    void* _ctx;
    void (*_call)(void*, const OscMessage&);
};

constexpr int OSC_MAX_BUNDLE_DEPTH = 8;

// Hands every valid message of `packet` (a message, or a bundle whose time tag is ignored) to
// `sink` in packet order.
OscParseStats osc_parse(std::string_view packet, OscSink sink);
// One message alone; false when it is not a valid message.
bool osc_parse_message(std::string_view data, OscMessage& out);

// Writes a message of 32-bit float arguments into `out`; returns its size (a multiple of 4), or 0
// when `out` is too small.
size_t osc_encode_floats(std::span<char> out, std::string_view address, std::span<const float> values);

}  // namespace vq
