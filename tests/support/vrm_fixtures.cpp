/*
 * Builds avatar files for tests by taking the default avatar apart, changing it and packing it
 * again. read_glb() splits a file into its JSON and its binary data, a fixture edits either one,
 * and write_glb() recomputes the lengths and padding. The image fixtures also use png_image(),
 * which encodes a PNG from scratch with zlib. No randomness is involved, so the same arguments and
 * source file give the same bytes.
 */
#include "tests/support/vrm_fixtures.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/core/files.h"
#include "platform/core/json.h"

namespace vq::testing {

namespace {

struct Glb {
    Json json;
    std::string bin;
};

// The offset need not be aligned, hence memcpy(). The bytes are taken in the machine's own order,
// which matches the format on little-endian machines; the caller must make sure that four bytes
// are there.
uint32_t u32_at(const std::string& s, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// A 12-byte file header and an 8-byte chunk header put the JSON at offset 20. With 100 bytes of
// JSON the next chunk header is at 120 and its data at 128. A file without a second chunk leaves
// `bin` empty. The input is expected to be well formed, as the signature is not checked.
Glb read_glb(const std::string& bytes) {
    uint32_t json_len = u32_at(bytes, 12);
    Glb g;
    g.json = Json::parse(bytes.substr(20, json_len));
    size_t bin_at = 20 + json_len;
    if (bin_at + 8 <= bytes.size()) g.bin = bytes.substr(bin_at + 8, u32_at(bytes, bin_at));
    return g;
}

std::string write_glb(Glb g) {
    while (g.bin.size() % 4) g.bin.push_back('\0');
    // Set after the padding so that it matches the stored data. The whole buffer list is replaced,
    // so changes a fixture makes to it are lost.
    g.json["buffers"] = Json::array({Json{{"byteLength", g.bin.size()}}});
    std::string js = g.json.dump();
    while (js.size() % 4) js.push_back(' ');
    std::string out;
    auto u32 = [&out](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    u32(0x46546C67);
    u32(2);
    // The total counts the file header, both chunk headers and the padded contents: 100 bytes of
    // JSON and 40 of binary data give 168.
    u32(static_cast<uint32_t>(12 + 8 + js.size() + 8 + g.bin.size()));
    u32(static_cast<uint32_t>(js.size()));
    u32(0x4E4F534A);
    out += js;
    u32(static_cast<uint32_t>(g.bin.size()));
    u32(0x004E4942);
    out += g.bin;
    return out;
}

// Appends the image to the binary data at a multiple of four and describes it with a new buffer
// view. No texture or material is pointed at it, so the avatar looks the same and only carries
// more image data.
void add_image(Glb& g, const std::string& png) {
    while (g.bin.size() % 4) g.bin.push_back('\0');
    Json view = {{"buffer", 0}, {"byteOffset", g.bin.size()}, {"byteLength", png.size()}};
    g.bin += png;
    if (!g.json.contains("bufferViews")) g.json["bufferViews"] = Json::array();
    g.json["bufferViews"].push_back(view);
    if (!g.json.contains("images")) g.json["images"] = Json::array();
    g.json["images"].push_back(
        Json{{"bufferView", g.json["bufferViews"].size() - 1}, {"mimeType", "image/png"}});
}

void chunk(std::string& out, const char* type, const std::string& data) {
    auto be32 = [&out](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
    };
    be32(static_cast<uint32_t>(data.size()));
    // The checksum covers the type and the data, while the length before it counts the data alone.
    // PNG stores both with the highest byte first.
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

// Seed 0 gives flat grey, which compresses to very little; another seed gives noise that hardly
// compresses, so the file is about as large as its pixels. Callers pick the seed for that effect.
std::string png_image(int width, int height, unsigned seed) {
    std::string raw;
    raw.reserve(size_t(height) * (size_t(width) * 4 + 1));
    uint32_t x = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        // Each row starts with a filter byte, where 0 means that the pixels are stored as they
        // are. It is the extra 1 per row in the reserve() above.
        raw.push_back('\0');
        for (int i = 0; i < width * 4; ++i) {
            if (seed == 0) {
                raw.push_back(static_cast<char>(i % 4 == 3 ? 255 : 128));
            } else {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                raw.push_back(static_cast<char>(x & 0xff));
            }
        }
    }
    // `n` goes in as the room available and comes back as the size used, so the string is cut to
    // it afterwards. Noise gets the fastest level because more effort would gain almost nothing.
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    std::string z(n, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), seed == 0 ? 9 : 1);
    z.resize(n);
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    for (uint32_t v : {uint32_t(width), uint32_t(height)})
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>((v >> s) & 0xff));
    // The explicit length is needed because the literal contains zero bytes, which would otherwise
    // end it early. It declares 8 bits per channel with red, green, blue and alpha.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", "");
    return out;
}

std::string default_avatar_bytes() {
    const char* src = std::getenv("VARQUEL_SOURCE_DIR");
    // An empty variable counts as unset, and then the folder fixed at build time is used.
    std::string dir = src && *src ? src : VQ_SOURCE_DIR;
    auto bytes = read_file(dir + "/media/Vadaderuvura Vev.vrm");
    if (!bytes) throw std::runtime_error("the default avatar is missing under " + dir + "/media");
    return *bytes;
}

std::string avatar_variant(int n) {
    Glb g = read_glb(default_avatar_bytes());
    // Only the title differs, so each number gives a file with different bytes but the same looks.
    g.json["extensions"]["VRM"]["meta"]["title"] = "Variant " + std::to_string(n);
    return write_glb(g);
}

std::string default_avatar_with(const std::function<void(Json&)>& edit) {
    Glb g = read_glb(default_avatar_bytes());
    edit(g.json);
    return write_glb(std::move(g));
}

std::string spring_hair_avatar(const std::string& secondary) {
    Glb g = read_glb(default_avatar_bytes());
    Json& nodes = g.json["nodes"];
    // The avatar must have a node named "Head", as the hair is attached to it and the collider
    // placed on it. If several have that name, the last one is used.
    int head = -1;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].value("name", "") == "Head") head = int(i);
    // The file faces -z, so the back of the head is +z.
    int first = int(nodes.size());
    // Children are node indices, so each link names the one about to be added: with 100 nodes
    // before, Hair1 is 100 and points to 101, and Hair2 points to 102.
    nodes.push_back({{"name", "Hair1"}, {"translation", {0.0, 0.06, 0.11}}, {"children", {first + 1}}});
    nodes.push_back({{"name", "Hair2"}, {"translation", {0.0, -0.08, 0.0}}, {"children", {first + 2}}});
    nodes.push_back({{"name", "Hair3"}, {"translation", {0.0, -0.08, 0.0}}});
    nodes[size_t(head)]["children"].push_back(first);
    Json& sa = g.json["extensions"]["VRM"]["secondaryAnimation"];
    // A given text replaces the whole section, so it must name its bones and colliders by index
    // itself. Otherwise one spring starts at Hair1, with one collider sphere around the head.
    if (!secondary.empty()) {
        sa = Json::parse(secondary);
    } else {
        sa["colliderGroups"] = {
            {{"node", head},
             {"colliders", {{{"offset", {{"x", 0}, {"y", 0.06}, {"z", 0}}}, {"radius", 0.1}}}}}};
        sa["boneGroups"] = {{{"comment", "hair"},
                             {"stiffiness", 1.0},
                             {"gravityPower", 0.2},
                             {"gravityDir", {{"x", 0}, {"y", -1}, {"z", 0}}},
                             {"dragForce", 0.4},
                             {"center", -1},
                             {"hitRadius", 0.02},
                             {"bones", {first}},
                             {"colliderGroups", {0}}}};
    }
    return write_glb(std::move(g));
}

std::string texture_bomb_avatar() {
    Glb g = read_glb(default_avatar_bytes());
    std::string flat = png_image(2048, 2048, 0);  // 16 MB decoded, a few kB stored
    // Nine images of 2048 x 2048 x 4 bytes come to about 151 MB once decoded, while the file grows
    // only slightly.
    for (int i = 0; i < 9; ++i) add_image(g, flat);
    return write_glb(g);
}

std::string non_humanoid_avatar() {
    Glb g = read_glb(default_avatar_bytes());
    // The rest of the VRM data stays, so a loader still sees a VRM file, but one without a single
    // humanoid bone.
    g.json["extensions"]["VRM"]["humanoid"]["humanBones"] = Json::array();
    return write_glb(g);
}

std::string external_uri_avatar() {
    Glb g = read_glb(default_avatar_bytes());
    if (!g.json.contains("images")) g.json["images"] = Json::array();
    // The image names a web address instead of a buffer view. The address is from a range reserved
    // for documentation, so no real host is meant.
    g.json["images"].push_back(Json{{"uri", "http://192.0.2.1/skin.png"}});
    return write_glb(g);
}

// Fills the avatar with noise up to roughly the given size. If the default avatar is already
// larger, nothing is added and it comes back at its own size.
std::string avatar_of_size(size_t bytes) {
    Glb g = read_glb(default_avatar_bytes());
    unsigned seed = 1;
    // The largest noise texture that still fits, again and again: 1024 x 1024 ones, then smaller.
    for (int side = 1024; side >= 64; side /= 2) {
        for (;;) {
            std::string texture = png_image(side, side, seed);
            // When a texture no longer fits, the side is halved. The last size, 64 x 64, takes
            // about 16 kB, so the result ends within roughly that distance of the target.
            if (write_glb(g).size() + texture.size() + 64 > bytes) break;
            add_image(g, texture);
            ++seed;
        }
    }
    return write_glb(g);
}

}  // namespace vq::testing
