/*
 * Reads and writes OSC packets in place. A packet goes through parse_element, which either hands
 * one message to the sink or walks a bundle's elements and calls itself on each. All reads go
 * through a cursor that may run past the end, so damaged input ends in a counter or in zeros.
 * Parsed strings are views into the packet and live only as long as its bytes.
 */
#include "pose/osc.h"

#include <cstring>

namespace vq {

namespace {

// The explicit length keeps the terminating zero in the tag, which a plain literal conversion
// would drop.
constexpr std::string_view BUNDLE_TAG("#bundle\0", 8);

// A cursor over the packet that reads zeros past its end.
struct Reader {
    const char* p;
    size_t n, at = 0;

    uint8_t byte(size_t i) const { return i < n ? static_cast<uint8_t>(p[i]) : 0; }
    uint32_t u32() {
        uint32_t v = uint32_t(byte(at)) << 24 | uint32_t(byte(at + 1)) << 16 | uint32_t(byte(at + 2)) << 8 |
                     uint32_t(byte(at + 3));
        at += 4;
        return v;
    }
    uint64_t u64() {
        uint64_t hi = u32();
        return hi << 32 | u32();
    }
    // A string up to its terminator (or the end), then the padding to a multiple of 4 counted from
    // the string's start.
    std::string_view str() {
        // An earlier read may have left the cursor past the end; clamping keeps n - start from
        // wrapping.
        size_t start = std::min(at, n);
        const void* z = std::memchr(p + start, 0, n - start);
        size_t len = z ? static_cast<const char*>(z) - (p + start) : n - start;
        // Adding 4 leaves room for the terminator: a length of 3 advances 4 bytes, a length of 4
        // advances 8.
        at = start + ((len + 4) & ~size_t(3));
        return std::string_view(p + start, len);
    }
};

float float_from_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

double double_from_bits(uint64_t b) {
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}

bool is_bundle(std::string_view data) {
    return data.size() >= 16 && data.substr(0, BUNDLE_TAG.size()) == BUNDLE_TAG;
}

void parse_element(std::string_view data, const OscSink& sink, int depth, OscParseStats& stats) {
    if (!is_bundle(data)) {
        OscMessage m;
        if (osc_parse_message(data, m)) {
            ++stats.messages;
            sink(m);
        } else {
            ++stats.invalid;
        }
        return;
    }
    // Bounds the recursion. The outermost bundle has depth 0, so eight levels are opened and a
    // ninth is only counted.
    if (depth >= OSC_MAX_BUNDLE_DEPTH) {
        ++stats.too_deep;
        return;
    }
    Reader r{data.data(), data.size(), 16};
    while (r.at < r.n) {
        if (r.n - r.at < 4) {
            ++stats.cut;
            return;
        }
        uint32_t size = r.u32();
        // The check above guarantees that the size field was whole, so this subtraction can't
        // wrap.
        if (size == 0 || size > r.n - r.at) {
            ++stats.cut;
            return;
        }
        parse_element(data.substr(r.at, size), sink, depth + 1, stats);
        r.at += size;
    }
}

}  // namespace

bool osc_parse_message(std::string_view data, OscMessage& out) {
    Reader r{data.data(), data.size()};
    out.address = r.str();
    if (out.address.empty() || out.address[0] != '/') return false;
    std::string_view tags = r.str();
    if (tags.empty() || tags[0] != ',') return false;
    out.tags = tags.substr(1);
    out.arg_count = 0;
    for (char tag : out.tags) {
        OscArg a;
        a.tag = tag;
        switch (tag) {
            case 'f':
                a.number = float_from_bits(r.u32());
                break;
            case 'i':
                // The signed cast comes before widening, so 0xFFFFFFFF becomes -1.
                a.number = static_cast<int32_t>(r.u32());
                break;
            case 'd':
                a.number = double_from_bits(r.u64());
                break;
            case 's':
                a.text = r.str();
                break;
            case 'b': {
                uint64_t len = r.u32();
                // Skips the blob with its padding (5 bytes take 8), stopping at the packet's end.
                // Its contents are not kept.
                r.at = len >= r.n ? r.n : std::min<uint64_t>(r.n, r.at + ((len + 3) & ~uint64_t(3)));
                break;
            }
            case 'T':
                a.number = 1.0;
                break;
            case 'F':
            case 'N':
            case 'I':
                break;
            default:
                return false;
        }
        // Surplus arguments are still read above, so an unknown tag among them rejects the
        // message.
        if (out.arg_count < OscMessage::MAX_ARGS) out.args[out.arg_count++] = a;
    }
    return true;
}

OscParseStats osc_parse(std::string_view packet, OscSink sink) {
    OscParseStats stats;
    parse_element(packet, sink, 0, stats);
    return stats;
}

size_t osc_encode_floats(std::span<char> out, std::string_view address, std::span<const float> values) {
    // Both sizes include at least one zero terminator: a 4-character address with three values
    // takes 8 + 8 + 12 = 28 bytes.
    const size_t addr = (address.size() + 4) & ~size_t(3);
    const size_t tags = (values.size() + 1 + 4) & ~size_t(3);
    const size_t total = addr + tags + 4 * values.size();
    if (out.size() < total) return 0;
    // Zeroing first supplies the terminators and padding that the copies below leave untouched.
    std::memset(out.data(), 0, addr + tags);
    std::memcpy(out.data(), address.data(), address.size());
    char* t = out.data() + addr;
    t[0] = ',';
    std::memset(t + 1, 'f', values.size());
    char* v = t + tags;
    for (float f : values) {
        uint32_t b;
        std::memcpy(&b, &f, 4);
        v[0] = char(b >> 24);
        v[1] = char(b >> 16);
        v[2] = char(b >> 8);
        v[3] = char(b);
        v += 4;
    }
    return total;
}

}  // namespace vq
