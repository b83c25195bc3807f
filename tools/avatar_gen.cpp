// varquel-avatar-gen: builds the packaged default avatar from code and writes it to a folder (default
// "media"): "Vadaderuvura Vev.vrm" (VRM 0.x GLB: skinned T-pose humanoid, facing -z as 0.x files do (the 1.0
// variant faces +z), finger bones, mouth and blink morph targets, MToon materials with PBR fallbacks) and its
// menu thumbnail "Vadaderuvura Vev.png", rendered headless with our renderer. --vrm1 FILE also writes the
// same avatar as VRM 1.0; --no-thumbnail skips the render (no GL context needed). --variant N (1 to
// VARIANT_COUNT) makes another person instead, "<NN>_<Name>.vrm" and ".png": other height and build,
// skin, hair, clothes and eye colours and hair style; --all-variants writes the default and every variant.
// --texture-px N gives every material an N x N texture (large files, for benchmarks). Deterministic
// output. For tuning: --view FILE EYE AT FOV renders another look, --posed in a bent test pose.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/render/display.h"
#include "platform/render/png.h"
#include "platform/render/render_target.h"
#include "platform/render/renderer.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/material.h"
#include "platform/scene/mesh.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/node_3d.h"
#include "platform/scene/skeleton_3d.h"
#include "platform/scene/skinned_mesh_instance.h"

namespace {

using json = nlohmann::json;
using vq::Vec2;
using vq::Vec3;
// The float value of pi used for the angles of rings, caps and the eyebrow arc, so those steps
// stay in single precision.
constexpr float PI = 3.14159265358979f;
const char* const NAME = "Vadaderuvura Vev";

// The style chooses more than the geometry: HAIR_TAIL and HAIR_LONG also make build_skeleton add
// swinging bones, and build_glb then writes springs for them. HAIR_SHORT and HAIR_BUN get neither.
enum HairStyle { HAIR_TAIL, HAIR_SHORT, HAIR_BUN, HAIR_LONG };

// One person the generator can make. Number 0 is the packaged default, built from the constants below
// as they stand (its file must stay byte for byte what it was); the others scale the figure and
// recolour it after it is built.
struct Variant {
    // Zero is a special value: file_stem, choose_colors and reshape each return early on it, so
    // the figure keeps the built-in name, colours and size.
    int number;
    const char* name;
    // A factor on every coordinate, not a length in metres. The crown of the default head is at
    // 1.56 + 0.112 = 1.672, so 0.93 brings it to about 1.555.
    float height;  // the whole figure, eye height with it
    // Multiplies x and z on top of the height. Variant 1 has 0.93 * 1.08 = 1.0044, so it is
    // shorter than the default but just as wide.
    float build;   // and once more across (x and z)
    HairStyle hair;
    // Entry 0 leaves these as zero vectors, which is harmless because choose_colors returns before
    // it reads them.
    Vec3 skin, hair_color, top, bottom, shoes, iris;  // sRGB
};
// The position in this table must equal the entry's `number`: main picks a person by position,
// while the file name and the default's special treatment go by the number.
const Variant VARIANTS[] = {
    {0, NAME, 1.0f, 1.0f, HAIR_TAIL, {}, {}, {}, {}, {}, {}},
    {1,
     "Amber",
     0.93f,
     1.08f,
     HAIR_SHORT,
     {0.87f, 0.66f, 0.50f},
     {0.30f, 0.17f, 0.09f},
     {0.95f, 0.72f, 0.20f},
     {0.25f, 0.25f, 0.28f},
     {0.35f, 0.22f, 0.14f},
     {0.35f, 0.22f, 0.10f}},
    {2,
     "Birch",
     1.06f,
     0.94f,
     HAIR_LONG,
     {0.98f, 0.88f, 0.82f},
     {0.93f, 0.84f, 0.58f},
     {0.30f, 0.62f, 0.44f},
     {0.40f, 0.33f, 0.26f},
     {0.20f, 0.20f, 0.22f},
     {0.30f, 0.50f, 0.75f}},
    {3,
     "Cobalt",
     0.98f,
     1.14f,
     HAIR_BUN,
     {0.55f, 0.38f, 0.28f},
     {0.08f, 0.07f, 0.09f},
     {0.22f, 0.38f, 0.85f},
     {0.85f, 0.85f, 0.82f},
     {0.80f, 0.25f, 0.22f},
     {0.30f, 0.18f, 0.10f}},
    {4,
     "Dahlia",
     0.88f,
     0.98f,
     HAIR_TAIL,
     {0.72f, 0.52f, 0.40f},
     {0.62f, 0.12f, 0.32f},
     {0.50f, 0.25f, 0.60f},
     {0.15f, 0.15f, 0.18f},
     {0.90f, 0.90f, 0.88f},
     {0.20f, 0.55f, 0.35f}},
    {5,
     "Ember",
     1.02f,
     1.02f,
     HAIR_SHORT,
     {0.40f, 0.27f, 0.20f},
     {0.75f, 0.30f, 0.10f},
     {0.85f, 0.22f, 0.18f},
     {0.30f, 0.28f, 0.22f},
     {0.12f, 0.12f, 0.12f},
     {0.45f, 0.30f, 0.12f}},
    {6,
     "Frost",
     1.09f,
     0.90f,
     HAIR_LONG,
     {0.95f, 0.80f, 0.72f},
     {0.82f, 0.86f, 0.92f},
     {0.70f, 0.85f, 0.95f},
     {0.30f, 0.34f, 0.48f},
     {0.55f, 0.58f, 0.65f},
     {0.45f, 0.65f, 0.85f}},
};
// Leaves out entry 0, so it is both the count of the extra people and the highest number that
// --variant accepts.
constexpr int VARIANT_COUNT = static_cast<int>(std::size(VARIANTS)) - 1;
// The person being built. generate sets it before anything else, because build_skeleton,
// build_head and build_glb read the hair style, height or name from here instead of taking a
// parameter.
const Variant* g_variant = &VARIANTS[0];
// --texture-px N: every material gets a base colour texture of N x N texels of fine grain (which
// does not compress), as the heavy textures of real avatars make their files large.
int g_texture_px = 0;

// The file name without extension: the default keeps its own, variants read as their name in the
// catalogue (whose display name is the part after the last "_").
std::string file_stem(const Variant& v) {
    // Others get a two-digit number in front, so variant 1 becomes "01_Amber".
    if (v.number == 0) return NAME;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d_%s", v.number, v.name);
    return buf;
}

// ---------------------------------------------------------------- skeleton

struct Bone {
    // Also the key for lookups by bone(), and the name under which the test pose finds the bone in
    // the rendered skeleton.
    std::string name;  // node name: the standard humanoid bone name
    // The names in the humanoid maps of the two formats. They differ only for the thumb. Hair
    // bones leave both empty, which keeps them out of the maps and is how hair_bones recognises
    // them.
    std::string vrm0, vrm1;
    // Index into g_bones, or -1 for the hips. A parent is added before its children, and the
    // searches for a first child rely on that order.
    int parent;
    Vec3 head;  // rest position, model space
    Vec3 tail;  // end of the segment that skin weights are measured against
};

// The index of a bone here is used directly as its joint number in the vertex weights, and its
// glTF node is that index plus one. Reordering after weights are made would bind the skin to the
// wrong bones.
std::vector<Bone> g_bones;

// Exact match by linear search. An unknown name ends the program instead of returning an index, so
// callers can use the result unchecked, but the bone must have been added already.
int bone(const std::string& name) {
    for (size_t i = 0; i < g_bones.size(); ++i)
        if (g_bones[i].name == name) return static_cast<int>(i);
    std::fprintf(stderr, "unknown bone %s\n", name.c_str());
    std::abort();
}

// The tail starts equal to the head, which build_skeleton later reads as "not set yet". The
// returned index is what children pass as their parent.
int add_bone(const std::string& name, const std::string& vrm0, const std::string& vrm1, int parent,
             Vec3 head) {
    g_bones.push_back({name, vrm0, vrm1, parent, head, head});
    return static_cast<int>(g_bones.size()) - 1;
}

// Needs a string that is not empty, since it writes to the first character.
std::string lower_first(std::string s) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// Places every joint in model space in metres, with the feet near y = 0, then fills in the tails.
// g_bones must be empty before the call, because the bones are appended and the hips must get
// index 0.
void build_skeleton() {
    // For most bones both formats use the same name with a small first letter, such as
    // "leftUpperArm" for LeftUpperArm. The thumbs do not fit this and call add_bone themselves.
    auto std_bone = [](const std::string& n, int parent, Vec3 p) {
        return add_bone(n, lower_first(n), lower_first(n), parent, p);
    };
    int hips = std_bone("Hips", -1, {0, 0.93f, 0});
    int spine = std_bone("Spine", hips, {0, 1.02f, 0.0f});
    int chest = std_bone("Chest", spine, {0, 1.14f, 0.0f});
    int upper = std_bone("UpperChest", chest, {0, 1.26f, 0.0f});
    int neck = std_bone("Neck", upper, {0, 1.40f, -0.005f});
    int head = std_bone("Head", neck, {0, 1.47f, 0.0f});
    // Set by hand because the head's children are eyes and perhaps hair, neither of which marks
    // the top of the skull that the weights should be measured to.
    g_bones[head].tail = {0, 1.62f, 0};
    for (int s = 0; s < 2; ++s) {
        float x = s == 0 ? 1.0f : -1.0f;  // the avatar faces +z, so its left is +x
        std::string side = s == 0 ? "Left" : "Right";
        std_bone(side + "Eye", head, {x * 0.036f, 1.548f, 0.08f});
    }
    for (int s = 0; s < 2; ++s) {
        float x = s == 0 ? 1.0f : -1.0f;
        std::string side = s == 0 ? "Left" : "Right";
        int sh = std_bone(side + "Shoulder", upper, {x * 0.025f, 1.36f, -0.01f});
        int ua = std_bone(side + "UpperArm", sh, {x * 0.15f, 1.37f, -0.015f});
        int la = std_bone(side + "LowerArm", ua, {x * 0.41f, 1.37f, -0.02f});
        int hand = std_bone(side + "Hand", la, {x * 0.645f, 1.37f, -0.012f});
        (void)hand;
        // The base is given for the left hand; the right one mirrors x. The three lengths run from
        // knuckle to tip.
        struct Finger {
            const char* name;
            Vec3 base;
            float len[3];
        };
        const Finger fingers[] = {
            {"Index", {0.733f, 1.372f, 0.026f}, {0.040f, 0.025f, 0.022f}},
            {"Middle", {0.738f, 1.372f, 0.007f}, {0.045f, 0.028f, 0.024f}},
            {"Ring", {0.733f, 1.371f, -0.012f}, {0.042f, 0.026f, 0.022f}},
            {"Little", {0.723f, 1.369f, -0.029f}, {0.033f, 0.021f, 0.019f}},
        };
        for (const Finger& f : fingers) {
            // Slight spread: the outer fingers fan away from the middle one.
            float spread = f.base.z * 0.6f;
            // The direction is shared by all three segments, so a finger is straight at rest. For
            // the index finger the spread is 0.026 * 0.6 = 0.0156, a lean of under one degree.
            Vec3 dir = glm::normalize(Vec3(x, 0, spread));
            Vec3 p = {x * f.base.x, f.base.y, f.base.z};
            int parent = bone(side + "Hand");
            const char* seg[3] = {"Proximal", "Intermediate", "Distal"};
            // Each step places a joint at p, moves p along by the segment's length and makes that
            // point the tail, so the next joint starts exactly where this one ends. The left index
            // finger runs from x = 0.733 to about 0.820.
            for (int k = 0; k < 3; ++k) {
                std::string n = side + f.name + seg[k];
                parent = std_bone(n, parent, p);
                p += dir * f.len[k];
                g_bones[parent].tail = p;
            }
        }
        // Thumb: metacarpal, proximal, distal (VRM 0.x calls them proximal, intermediate, distal).
        Vec3 t0 = {x * 0.652f, 1.363f, 0.013f}, t1 = {x * 0.685f, 1.360f, 0.038f},
             t2 = {x * 0.708f, 1.358f, 0.050f}, t3 = {x * 0.728f, 1.357f, 0.058f};
        // The node name follows the 1.0 naming, and the 0.x name is one step further out: the same
        // bone is ThumbMetacarpal in 1.0 and ThumbProximal in 0.x. Swapping the two arguments
        // would shift the whole thumb by a joint in one of the formats.
        int m = add_bone(side + "ThumbMetacarpal", lower_first(side) + "ThumbProximal",
                         lower_first(side) + "ThumbMetacarpal", bone(side + "Hand"), t0);
        int p = add_bone(side + "ThumbProximal", lower_first(side) + "ThumbIntermediate",
                         lower_first(side) + "ThumbProximal", m, t1);
        int d = add_bone(side + "ThumbDistal", lower_first(side) + "ThumbDistal",
                         lower_first(side) + "ThumbDistal", p, t2);
        g_bones[d].tail = t3;
    }
    for (int s = 0; s < 2; ++s) {
        float x = s == 0 ? 1.0f : -1.0f;
        std::string side = s == 0 ? "Left" : "Right";
        int ul = std_bone(side + "UpperLeg", hips, {x * 0.085f, 0.89f, 0.0f});
        int ll = std_bone(side + "LowerLeg", ul, {x * 0.09f, 0.49f, 0.005f});
        int ft = std_bone(side + "Foot", ll, {x * 0.095f, 0.085f, -0.01f});
        int toes = std_bone(side + "Toes", ft, {x * 0.095f, 0.02f, 0.11f});
        // The toes have no child to aim at, so their end is given here.
        g_bones[toes].tail = {x * 0.095f, 0.02f, 0.16f};
    }
    // Tails of chain bones: the first child's head (fingers and toes were set above).
    for (size_t i = 0; i < g_bones.size(); ++i) {
        // Tails that were set by hand differ from the head and are left alone. The eyes have no
        // children and stay as single points, which segment_distance can handle.
        if (g_bones[i].tail != g_bones[i].head) continue;
        // Starting at i + 1 is enough because children are stored after their parent.
        for (size_t c = i + 1; c < g_bones.size(); ++c)
            if (g_bones[c].parent == static_cast<int>(i) &&
                g_bones[c].name.find("Eye") == std::string::npos) {
                g_bones[i].tail = g_bones[c].head;
                break;
            }
    }
    g_bones[bone("Hips")].tail = g_bones[bone("Spine")].head;
    g_bones[bone("UpperChest")].tail = g_bones[bone("Neck")].head;
    // The loop above picks the first child, which for a hand is the index finger. Aiming at the
    // middle finger makes the segment run down the centre of the palm, so both edges are weighted
    // evenly.
    for (const char* side : {"Left", "Right"})
        g_bones[bone(std::string(side) + "Hand")].tail =
            g_bones[bone(std::string(side) + "MiddleProximal")].head;
    // A chain down the tail or the long sheet, outside the humanoid map, that the file's springs swing.
    std::vector<Vec3> chain;
    // Read only when the chain below has points, so its value for short hair and buns does not
    // matter.
    const char* chain_name = g_variant->hair == HAIR_TAIL ? "HairTail" : "HairSheet";
    if (g_variant->hair == HAIR_TAIL)
        chain = {{0, 1.625f, -0.125f},
                 {0, 1.54f, -0.152f},
                 {0, 1.45f, -0.148f},
                 {0, 1.37f, -0.132f},
                 {0, 1.32f, -0.118f}};
    else if (g_variant->hair == HAIR_LONG)
        chain = {{0, 1.64f, -0.105f}, {0, 1.50f, -0.122f}, {0, 1.38f, -0.100f}, {0, 1.28f, -0.090f}};
    int parent = head;
    // Each pair of neighbouring points becomes one bone: five points give HairTail1 to HairTail4,
    // four give HairSheet1 to HairSheet3. Writing the test as k + 1 < size keeps an empty chain
    // from underflowing. These come after the tail search above and set their own tails.
    for (size_t k = 0; k + 1 < chain.size(); ++k) {
        parent = add_bone(std::string(chain_name) + std::to_string(k + 1), "", "", parent, chain[k]);
        g_bones[parent].tail = chain[k + 1];
    }
}

// The swinging hair bones, root first; none for short hair and buns.
std::vector<int> hair_bones() {
    // Goes by the empty humanoid name, so a new bone outside the humanoid map would be taken for
    // hair. Parents are stored first, which gives the root-first order that the springs need.
    std::vector<int> out;
    for (size_t i = 0; i < g_bones.size(); ++i)
        if (g_bones[i].vrm0.empty()) out.push_back(static_cast<int>(i));
    return out;
}

// ---------------------------------------------------------------- geometry

enum Mat { SKIN, HAIR, TOP, BOTTOM, SHOES, EYE_WHITE, IRIS, PUPIL, MOUTH, MAT_COUNT };

// `color` is the lit tone and `shade` the toon shadow tone. Both stay in sRGB here and are
// converted only where a format wants linear values.
struct MatInfo {
    const char* name;
    Vec3 color, shade;  // sRGB
};
// The order must follow enum Mat, because a Mat value is used as the index here, in MATS and in
// the file's material list.
const MatInfo DEFAULT_MATS[MAT_COUNT] = {
    {"Skin", {1.00f, 0.86f, 0.77f}, {0.93f, 0.66f, 0.60f}},
    {"Hair", {0.20f, 0.50f, 0.56f}, {0.09f, 0.26f, 0.36f}},
    {"Top", {0.93f, 0.47f, 0.40f}, {0.70f, 0.28f, 0.32f}},
    {"Bottom", {0.22f, 0.27f, 0.42f}, {0.12f, 0.14f, 0.27f}},
    {"Shoes", {0.95f, 0.95f, 0.93f}, {0.68f, 0.70f, 0.78f}},
    {"EyeWhite", {1.00f, 1.00f, 1.00f}, {0.86f, 0.86f, 0.92f}},
    {"Iris", {0.80f, 0.50f, 0.18f}, {0.55f, 0.28f, 0.10f}},
    {"Pupil", {0.10f, 0.07f, 0.12f}, {0.06f, 0.04f, 0.08f}},
    {"Mouth", {0.62f, 0.24f, 0.30f}, {0.45f, 0.14f, 0.20f}},
};

// The colours in force for the current person. Rewritten by choose_colors and read by the glTF
// writer and the renderer.
MatInfo MATS[MAT_COUNT];

void choose_colors(const Variant& v) {
    // Restoring the whole table first keeps colours from one person out of the next when several
    // are made in a run. It also leaves the eye white, pupil and mouth at their defaults, as
    // variants do not set those.
    std::copy(std::begin(DEFAULT_MATS), std::end(DEFAULT_MATS), MATS);
    if (v.number == 0) return;
    // The shadow tone is derived from the lit one with blue kept strongest, which cools it. For
    // variant 1, skin (0.87, 0.66, 0.50) gives a shade of about (0.63, 0.45, 0.39).
    auto set = [](Mat m, Vec3 c) { MATS[m].color = c, MATS[m].shade = c * Vec3(0.72f, 0.68f, 0.78f); };
    set(SKIN, v.skin);
    set(HAIR, v.hair_color);
    set(TOP, v.top);
    set(BOTTOM, v.bottom);
    set(SHOES, v.shoes);
    set(IRIS, v.iris);
}

// The order is a contract: 0 to 4 match the `shapes` table of the mouth, 5 and 6 are the eye
// indices in build_head, and the expression lists in build_glb use the same bare numbers.
const char* const MORPHS[] = {"A", "I", "U", "E", "O", "Blink_L", "Blink_R"};
constexpr int MORPH_COUNT = 7;

// One closed surface with one material. The build functions fill pos, uv and idx, and sometimes
// morph; finish_part adds normals, joints and weights. pos, nrm, uv, joints and weights then have
// equal lengths, which merge depends on.
struct Part {
    Mat mat = SKIN;
    bool face = false;  // goes into the face mesh, which carries the morph targets
    std::vector<Vec3> pos, nrm;
    std::vector<Vec2> uv;
    std::vector<uint32_t> idx;
    // Limits which bones may pull this part, however near another bone lies. It must not be empty,
    // as finish_part divides by the sum of the weights.
    std::vector<int> bones;  // candidate bones for the weights
    // Indices into g_bones; unused slots hold 0 with weight 0.
    std::vector<glm::u16vec4> joints;
    std::vector<glm::vec4> weights;
    // The outer index is the morph and the inner one the vertex. Offsets are relative to pos, so
    // weight 1 gives the full target shape.
    std::vector<std::vector<Vec3>> morph;  // MORPH_COUNT deltas per vertex when face
};

// All parts of the current person in build order. generate clears it for each one.
std::vector<Part> g_parts;

// A closed surface from rings of `nu` points with a pole at each end. Winding is made outward.
void ring_surface(Part& part, const std::vector<std::vector<Vec3>>& rings, Vec3 pole0, Vec3 pole1) {
    // Vertices are appended, so indices start from whatever the part already holds. The layout is
    // the first pole, then the rings, then the second pole: nr * nu + 2 vertices and 2 * nr * nu
    // triangles. The head, with 27 rings of 36, gets 974 vertices and 1944 triangles.
    uint32_t base = static_cast<uint32_t>(part.pos.size());
    size_t nu = rings[0].size(), nr = rings.size();
    part.pos.push_back(pole0);
    part.uv.push_back({0.5f, 0.0f});
    for (size_t r = 0; r < nr; ++r)
        for (size_t u = 0; u < nu; ++u) {
            part.pos.push_back(rings[r][u]);
            part.uv.push_back({static_cast<float>(u) / nu, static_cast<float>(r + 1) / (nr + 1)});
        }
    part.pos.push_back(pole1);
    part.uv.push_back({0.5f, 1.0f});
    uint32_t last = base + 1 + static_cast<uint32_t>(nr * nu);
    // The modulo joins the last point of a ring to the first without a duplicate vertex, so the
    // averaged normals run smoothly across the join.
    auto at = [&](size_t r, size_t u) { return base + 1 + static_cast<uint32_t>(r * nu + u % nu); };
    size_t first_tri = part.idx.size();
    for (size_t u = 0; u < nu; ++u) {
        part.idx.insert(part.idx.end(), {base, at(0, u + 1), at(0, u)});
        part.idx.insert(part.idx.end(), {last, at(nr - 1, u), at(nr - 1, u + 1)});
    }
    for (size_t r = 0; r + 1 < nr; ++r)
        for (size_t u = 0; u < nu; ++u) {
            part.idx.insert(part.idx.end(), {at(r, u), at(r, u + 1), at(r + 1, u + 1)});
            part.idx.insert(part.idx.end(), {at(r, u), at(r + 1, u + 1), at(r + 1, u)});
        }
    // Summing the triple products about the midpoint between the poles gives six times the signed
    // volume, and only its sign is used. Negative means the triangles face inward, as can happen
    // for a mirrored limb, so two corners of each new triangle are swapped. Triangles before
    // first_tri belong to earlier surfaces and are not touched.
    double vol = 0;
    Vec3 c = (pole0 + pole1) * 0.5f;
    for (size_t i = first_tri; i < part.idx.size(); i += 3) {
        Vec3 a = part.pos[part.idx[i]] - c, b = part.pos[part.idx[i + 1]] - c,
             d = part.pos[part.idx[i + 2]] - c;
        vol += glm::dot(a, glm::cross(b, d));
    }
    if (vol < 0)
        for (size_t i = first_tri; i < part.idx.size(); i += 3) std::swap(part.idx[i + 1], part.idx[i + 2]);
}

// One cross-section of a tube: a centre and the half widths of its ellipse.
struct Sample {
    Vec3 c;
    float a, b;  // half widths along the frame's normal and binormal
};

// Gives the curve between p1 and p2: t = 0 returns p1 and t = 1 returns p2, while p0 and p3 only
// shape the slopes.
Sample lerp_sample(const Sample& p0, const Sample& p1, const Sample& p2, const Sample& p3, float t) {
    // One generic lambda serves both the centre vectors and the scalar widths.
    auto cr = [t](auto a, auto b, auto c, auto d) {
        float t2 = t * t, t3 = t2 * t;
        return 0.5f * ((2.0f * b) + (-a + c) * t + (2.0f * a - 5.0f * b + 4.0f * c - d) * t2 +
                       (-a + 3.0f * b - 3.0f * c + d) * t3);
    };
    // The spline can overshoot between controls. The floor of half a millimetre keeps a thin end
    // from getting a zero or negative width, which would collapse the ring or turn it inside out.
    return {cr(p0.c, p1.c, p2.c, p3.c), std::max(0.0005f, cr(p0.a, p1.a, p2.a, p3.a)),
            std::max(0.0005f, cr(p0.b, p1.b, p2.b, p3.b))};
}

// Catmull-Rom resampling of control samples into n samples.
std::vector<Sample> smooth(const std::vector<Sample>& ctrl, int n) {
    // Needs at least two controls and n of at least 2, as it divides by n - 1. The samples are
    // spread evenly over the control segments, not over length, so closely spaced controls get a
    // denser mesh.
    std::vector<Sample> out;
    int segs = static_cast<int>(ctrl.size()) - 1;
    for (int i = 0; i < n; ++i) {
        float t = static_cast<float>(i) / (n - 1) * segs;
        // The last sample lands exactly on t = segs, which would start a segment that does not
        // exist. With 9 controls and 34 samples, i = 33 gives t = 8, s = 7 and f = 1, the final
        // control.
        int s = std::min(static_cast<int>(t), segs - 1);
        float f = t - s;
        // Indices beyond the ends repeat the end control, so the first and last segments need no
        // special formula.
        auto get = [&](int k) { return ctrl[std::clamp(k, 0, segs)]; };
        out.push_back(lerp_sample(get(s - 1), get(s), get(s + 1), get(s + 2), f));
    }
    return out;
}

// A tube through the samples with rounded (half-ellipsoid) ends. `normal0` picks the direction
// of the `a` half width at the start; the frame is carried along without twisting.
void tube(Part& part, const std::vector<Sample>& s, Vec3 normal0, int nu, int cap_rings = 4,
          float cap_scale = 1.0f, const std::function<Vec3(Vec3)>& deform = {}) {
    // Computes the direction at each sample, carries a frame along it, then hands the start cap,
    // the samples and the end cap to ring_surface as one list of rings. It needs two or more
    // samples whose neighbours do not coincide.
    size_t n = s.size();
    std::vector<Vec3> tan(n), nor(n), bin(n);
    // Central difference inside the tube and one-sided at the two ends, through the clamped
    // indices.
    for (size_t i = 0; i < n; ++i) tan[i] = glm::normalize(s[std::min(i + 1, n - 1)].c - s[i ? i - 1 : 0].c);
    Vec3 nv = normal0;
    for (size_t i = 0; i < n; ++i) {
        // Removes the part of the previous normal that lies along the new direction, which turns
        // the frame only as far as the curve does. normal0 must not be parallel to the first
        // direction, or nothing would be left to normalise.
        nv = glm::normalize(nv - tan[i] * glm::dot(nv, tan[i]));
        nor[i] = nv;
        bin[i] = glm::cross(tan[i], nv);
    }
    std::vector<std::vector<Vec3>> rings;
    auto ring = [&](Vec3 c, Vec3 N, Vec3 B, float a, float b) {
        std::vector<Vec3> r;
        for (int u = 0; u < nu; ++u) {
            // Starts along the normal and stops one step short of the full turn, because
            // ring_surface closes the ring itself.
            float phi = 2.0f * PI * u / nu;
            Vec3 p = c + N * (a * std::cos(phi)) + B * (b * std::sin(phi));
            r.push_back(deform ? deform(p) : p);
        }
        rings.push_back(r);
    };
    // The cap sticks out by the mean half width, a rounded end for scale 1 and a flatter one for
    // smaller values.
    auto cap_len = [&](size_t i) { return 0.5f * (s[i].a + s[i].b) * cap_scale; };
    // Counts down so that the rings run from the tip towards the body, in the order ring_surface
    // expects. Dividing by cap_rings + 1 keeps the angle below 90 degrees: four rings sit at 72,
    // 54, 36 and 18 degrees, and the pole stands for 90.
    for (int k = cap_rings; k >= 1; --k) {
        float th = 0.5f * PI * k / (cap_rings + 1);
        ring(s[0].c - tan[0] * (cap_len(0) * std::sin(th)), nor[0], bin[0], s[0].a * std::cos(th),
             s[0].b * std::cos(th));
    }
    for (size_t i = 0; i < n; ++i) ring(s[i].c, nor[i], bin[i], s[i].a, s[i].b);
    for (int k = 1; k <= cap_rings; ++k) {
        float th = 0.5f * PI * k / (cap_rings + 1);
        ring(s[n - 1].c + tan[n - 1] * (cap_len(n - 1) * std::sin(th)), nor[n - 1], bin[n - 1],
             s[n - 1].a * std::cos(th), s[n - 1].b * std::cos(th));
    }
    // The poles go through `deform` like the ring points; otherwise the tips would stay behind
    // when the surface is reshaped.
    Vec3 p0 = s[0].c - tan[0] * cap_len(0), p1 = s[n - 1].c + tan[n - 1] * cap_len(n - 1);
    ring_surface(part, rings, deform ? deform(p0) : p0, deform ? deform(p1) : p1);
}

// An ellipsoid with its axes along x, y, z; `deform` may reshape it.
void ellipsoid(Part& part, Vec3 c, Vec3 r, int nu, int nv, const std::function<Vec3(Vec3)>& deform = {}) {
    // Rings go from the bottom pole up. v skips 0 and nv, where a ring would shrink to a point, so
    // there are nv - 1 rings between the two poles.
    std::vector<std::vector<Vec3>> rings;
    for (int v = 1; v < nv; ++v) {
        float th = PI * v / nv;
        std::vector<Vec3> ring;
        for (int u = 0; u < nu; ++u) {
            float phi = 2.0f * PI * u / nu;
            Vec3 p = c + Vec3(r.x * std::sin(th) * std::cos(phi), -r.y * std::cos(th),
                              r.z * std::sin(th) * std::sin(phi));
            ring.push_back(deform ? deform(p) : p);
        }
        rings.push_back(ring);
    }
    Vec3 p0 = c - Vec3(0, r.y, 0), p1 = c + Vec3(0, r.y, 0);
    ring_surface(part, rings, deform ? deform(p0) : p0, deform ? deform(p1) : p1);
}

// The reference points into g_parts and is invalid after the next call, which may move the vector.
// Finish filling one part before asking for another.
Part& new_part(Mat m, std::vector<int> bones, bool face = false) {
    g_parts.emplace_back();
    g_parts.back().mat = m;
    g_parts.back().bones = std::move(bones);
    g_parts.back().face = face;
    return g_parts.back();
}

std::vector<int> bones_of(std::initializer_list<std::string> names) {
    std::vector<int> out;
    for (const auto& n : names) out.push_back(bone(n));
    return out;
}

// Head shape: an ellipsoid with a narrower jaw and chin.
const Vec3 HEAD_C = {0, 1.56f, 0.002f};
// Half sizes in metres along x, y and z. The face features, hair and head collider are all placed
// from these, so changing them moves everything together.
const Vec3 HEAD_R = {0.086f, 0.112f, 0.098f};

// Width factor at relative height t, from -1 at the chin to 1 at the crown. It is 1 at the middle,
// 0.70 at the chin and 0.94 at the crown, and both halves meet at t = 0 without a step.
float jaw_x(float t) {
    return t < 0 ? 1.0f - 0.30f * t * t : 1.0f - 0.06f * t * t;
}
// The matching depth factor: the chin keeps 0.90 of the depth, and the upper half is unchanged.
float jaw_z(float t) {
    return t < 0 ? 1.0f - 0.10f * t * t : 1.0f;
}

Vec3 head_deform(Vec3 p) {
    // The clamp matters for hair, which reaches outside the head. The top of the hair cap is at
    // about y = 1.688, a t of 1.14, and it gets the crown's factor instead of being narrowed
    // further.
    float t = std::clamp((p.y - HEAD_C.y) / HEAD_R.y, -1.0f, 1.0f);
    Vec3 d = p - HEAD_C;
    return HEAD_C + Vec3(d.x * jaw_x(t), d.y, d.z * jaw_z(t));
}

// The point of the face surface in front of (x, y).
Vec3 face_point(float x, float y, float out = 0.0f) {
    // Solves the same ellipsoid and jaw factors as head_deform for z, so features sit on the skin.
    // Change both together. y must lie strictly between chin and crown, since the width that x is
    // divided by is zero there.
    float t = (y - HEAD_C.y) / HEAD_R.y;
    float s = std::sqrt(std::max(0.0f, 1 - t * t));
    // x as a fraction of the half width at this height. For an eye at (0.036, 1.548) the half
    // width is about 0.085, so cx is 0.42 and z comes out near 0.090. An x beyond the outline is
    // held to the side of the head by the max below.
    float cx = x / (HEAD_R.x * s * jaw_x(t));
    float z = HEAD_R.z * s * jaw_z(t) * std::sqrt(std::max(0.0f, 1 - cx * cx));
    return {x, y, HEAD_C.z + z + out};
}

float smoothstep(float e0, float e1, float x) {
    // Needs e0 < e1. Gives 0 below e0 and 1 above e1, with flat slopes at both ends so that no
    // crease shows.
    float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3 - 2 * t);
}

// Needs the finished but unscaled skeleton, as hands and fingers are placed from bone positions.
// The parts are separate closed surfaces that overlap where they meet, so no seams have to be
// stitched and a gap stays hidden when a joint bends.
void build_body() {
    // Torso: lofted ellipses from the crotch to the base of the neck.
    {
        // The arm and leg bones are left out on purpose of the weighting: raising an arm moves the
        // shirt only through the shoulder bone, and the sleeve covers the join.
        Part& p = new_part(
            TOP, bones_of({"Hips", "Spine", "Chest", "UpperChest", "Neck", "LeftShoulder", "RightShoulder"}));
        std::vector<Sample> ctrl = {
            {{0, 0.90f, 0.0f}, 0.172f, 0.112f},    {{0, 0.94f, 0.0f}, 0.165f, 0.107f},
            {{0, 1.03f, 0.0f}, 0.138f, 0.091f},    {{0, 1.11f, 0.004f}, 0.128f, 0.086f},
            {{0, 1.20f, 0.01f}, 0.142f, 0.096f},   {{0, 1.28f, 0.008f}, 0.158f, 0.100f},
            {{0, 1.35f, -0.004f}, 0.160f, 0.088f}, {{0, 1.40f, -0.01f}, 0.115f, 0.068f},
            {{0, 1.425f, -0.01f}, 0.055f, 0.045f},
        };
        // The tube runs upward with its normal along x, so `a` is half the width and `b` half the
        // depth. The low cap scale closes the ends almost flat: the bottom one reaches about 4 cm
        // below the lowest sample.
        tube(p, smooth(ctrl, 34), {1, 0, 0}, 32, 3, 0.3f);
    }
    // Pelvis, under the shirt's hem.
    {
        // Here the thigh bones do count, so the sides of the pelvis follow a raised leg instead of
        // the trouser tops coming away from it.
        Part& p = new_part(BOTTOM, bones_of({"Hips", "Spine", "LeftUpperLeg", "RightUpperLeg"}));
        std::vector<Sample> ctrl = {{{0, 0.815f, 0.0f}, 0.085f, 0.07f},
                                    {{0, 0.86f, 0.0f}, 0.145f, 0.092f},
                                    {{0, 0.94f, 0.0f}, 0.150f, 0.097f},
                                    {{0, 1.00f, 0.0f}, 0.138f, 0.09f}};
        tube(p, smooth(ctrl, 12), {1, 0, 0}, 32, 3, 0.5f);
    }
    // Neck.
    {
        // The tube starts inside the torso and ends inside the head, so both ends stay covered
        // when the neck turns.
        Part& p = new_part(SKIN, bones_of({"UpperChest", "Neck", "Head"}));
        tube(p,
             smooth({{{0, 1.36f, -0.008f}, 0.042f, 0.040f},
                     {{0, 1.43f, -0.006f}, 0.036f, 0.036f},
                     {{0, 1.50f, -0.004f}, 0.037f, 0.038f}},
                    10),
             {1, 0, 0}, 20, 2);
    }
    for (int s = 0; s < 2; ++s) {
        // The right side uses the same numbers with x negated. Mirroring would also turn the
        // triangles round, which ring_surface corrects.
        float x = s == 0 ? 1.0f : -1.0f;
        std::string side = s == 0 ? "Left" : "Right";
        auto B = [&](const char* n) { return side + n; };
        Vec3 wrist = g_bones[bone(B("Hand"))].head;
        // Arm: shoulder ball to wrist.
        {
            // UpperChest is a candidate so that the inner end, buried in the torso, stays with the
            // trunk while the rest follows the arm.
            Part& p = new_part(
                SKIN, bones_of({B("Shoulder"), B("UpperArm"), B("LowerArm"), B("Hand"), "UpperChest"}));
            // The arm runs along x with its normal up, so `a` is half the height and `b` half the
            // depth.
            tube(p,
                 smooth({{{x * 0.09f, 1.365f, -0.014f}, 0.048f, 0.050f},
                         {{x * 0.17f, 1.37f, -0.015f}, 0.047f, 0.049f},
                         {{x * 0.29f, 1.37f, -0.017f}, 0.040f, 0.042f},
                         {{x * 0.41f, 1.37f, -0.02f}, 0.034f, 0.036f},
                         {{x * 0.49f, 1.37f, -0.018f}, 0.036f, 0.040f},
                         {{x * 0.60f, 1.37f, -0.014f}, 0.026f, 0.031f},
                         {wrist + Vec3(x * 0.01f, 0, 0), 0.022f, 0.028f}},
                        30),
                 {0, 1, 0}, 20, 3);
        }
        // Short sleeve over the shoulder and upper arm.
        {
            // Its half widths are several millimetres larger than the arm's at the same place,
            // about 0.056 against 0.047 near the shoulder. Keep that margin when changing either,
            // or skin will show through the cloth.
            Part& p = new_part(TOP, bones_of({B("Shoulder"), B("UpperArm"), B("LowerArm"), "UpperChest"}));
            tube(p,
                 smooth({{{x * 0.07f, 1.36f, -0.012f}, 0.058f, 0.062f},
                         {{x * 0.16f, 1.37f, -0.015f}, 0.056f, 0.058f},
                         {{x * 0.26f, 1.37f, -0.016f}, 0.052f, 0.054f},
                         {{x * 0.285f, 1.37f, -0.016f}, 0.054f, 0.056f}},
                        14),
                 {0, 1, 0}, 24, 2, 0.25f);
        }
        // Palm.
        {
            // The first finger bones are included so that the knuckle edge gives a little when the
            // fingers bend, rather than staying rigid with the hand.
            Part& p = new_part(SKIN, bones_of({B("Hand"), B("LowerArm"), B("IndexProximal"),
                                               B("MiddleProximal"), B("RingProximal"), B("LittleProximal")}));
            tube(p,
                 smooth({{wrist + Vec3(x * 0.005f, 0.0f, 0.0f), 0.014f, 0.028f},
                         {wrist + Vec3(x * 0.045f, 0.001f, 0.0f), 0.016f, 0.040f},
                         {wrist + Vec3(x * 0.085f, 0.002f, -0.001f), 0.013f, 0.038f}},
                        10),
                 {0, 1, 0}, 24, 3, 0.6f);
        }
        // Fingers.
        const float radius[] = {0.0082f, 0.0086f, 0.0080f, 0.0070f};
        // Same order as `radius`, and the names must match those used for the finger bones.
        const char* names[] = {"Index", "Middle", "Ring", "Little"};
        for (int f = 0; f < 4; ++f) {
            std::string n = side + names[f];
            int b0 = bone(n + "Proximal"), b1 = bone(n + "Intermediate"), b2 = bone(n + "Distal");
            // The hand is a candidate so that the root of the finger, which sits inside the palm,
            // is not swung out by the first joint.
            Part& p = new_part(SKIN, {b0, b1, b2, bone(B("Hand"))});
            float r = radius[f];
            Vec3 tip = g_bones[b2].tail;
            Vec3 dir = glm::normalize(tip - g_bones[b0].head);
            // The first sample is set 8 mm back into the palm to hide the join. The last stops 0.7
            // radii short of the tip because the rounded cap adds about 0.76 radii: for the index
            // finger, 5.7 mm short plus 6.2 mm of cap ends half a millimetre past the bone's tail.
            tube(p,
                 smooth({{g_bones[b0].head - dir * 0.008f, r * 1.05f, r * 1.15f},
                         {g_bones[b1].head, r * 0.95f, r},
                         {g_bones[b2].head, r * 0.85f, r * 0.9f},
                         {tip - dir * r * 0.7f, r * 0.72f, r * 0.8f}},
                        10),
                 {0, 1, 0}, 10, 3);
        }
        {
            int b0 = bone(B("ThumbMetacarpal")), b1 = bone(B("ThumbProximal")), b2 = bone(B("ThumbDistal"));
            Part& p = new_part(SKIN, {b0, b1, b2, bone(B("Hand"))});
            float r = 0.0088f;
            Vec3 tip = g_bones[b2].tail;
            // Unlike the fingers the thumb is bent at rest, so the direction of the last segment
            // is used for the tip, not the line from root to tip.
            Vec3 dir = glm::normalize(tip - g_bones[b2].head);
            tube(p,
                 smooth({{g_bones[b0].head, r * 1.3f, r * 1.4f},
                         {g_bones[b1].head, r * 1.0f, r * 1.05f},
                         {g_bones[b2].head, r * 0.9f, r * 0.95f},
                         {tip - dir * r * 0.7f, r * 0.75f, r * 0.8f}},
                        10),
                 {0, 1, 0}, 10, 3);
        }
        // Trousers, hip to ankle.
        {
            // The hips hold the top end, which lies inside the pelvis, and the foot bone softens
            // the ankle end.
            Part& p = new_part(BOTTOM, bones_of({"Hips", B("UpperLeg"), B("LowerLeg"), B("Foot")}));
            tube(p,
                 smooth({{{x * 0.080f, 0.93f, 0.0f}, 0.077f, 0.082f},
                         {{x * 0.085f, 0.80f, 0.004f}, 0.078f, 0.078f},
                         {{x * 0.088f, 0.62f, 0.006f}, 0.062f, 0.064f},
                         {{x * 0.09f, 0.49f, 0.006f}, 0.054f, 0.056f},
                         {{x * 0.092f, 0.36f, -0.004f}, 0.056f, 0.060f},
                         {{x * 0.094f, 0.20f, -0.008f}, 0.046f, 0.048f},
                         {{x * 0.095f, 0.11f, -0.01f}, 0.046f, 0.047f}},
                        24),
                 {1, 0, 0}, 24, 2, 0.3f);
        }
        // Shoe: heel to toe, higher at the ankle.
        {
            // The lower leg is a candidate so that the ankle opening leans with the shin.
            Part& p = new_part(SHOES, bones_of({B("LowerLeg"), B("Foot"), B("Toes")}));
            // The tube runs along z, so `a` is half the width and `b` half the height. Centre
            // height minus `b` is close to zero in every sample (0.060 - 0.060, 0.045 - 0.045),
            // which keeps the sole level and on the ground.
            tube(p,
                 smooth({{{x * 0.095f, 0.055f, -0.05f}, 0.042f, 0.052f},
                         {{x * 0.095f, 0.060f, 0.00f}, 0.046f, 0.060f},
                         {{x * 0.096f, 0.045f, 0.06f}, 0.047f, 0.045f},
                         {{x * 0.096f, 0.035f, 0.12f}, 0.043f, 0.034f}},
                        16),
                 {1, 0, 0}, 24, 4, 0.9f);
        }
    }
}

// Every part here is a face part, hair and ties included, so it all lands in the mesh that
// build_glb marks as third person only. A part added without that flag would stay in the wearer's
// own view. All are fixed to the head bone except the hanging hair.
void build_head() {
    std::vector<int> head = {bone("Head")};
    ellipsoid(new_part(SKIN, head, true), HEAD_C, HEAD_R, 36, 28, head_deform);
    // Ears and nose.
    for (float x : {1.0f, -1.0f})
        ellipsoid(new_part(SKIN, head, true), {x * (HEAD_R.x - 0.004f), 1.548f, -0.008f},
                  {0.012f, 0.026f, 0.018f}, 12, 8);
    // The centre is sunk 6 mm into the skin and the depth radius is 9 mm, so only about 3 mm
    // stands out.
    ellipsoid(new_part(SKIN, head, true), face_point(0, 1.515f, -0.006f), {0.0065f, 0.010f, 0.009f}, 12, 8);

    // Eyes: white, iris, pupil and a highlight, layered forward; blink squashes them to a line.
    for (int s = 0; s < 2; ++s) {
        float x = s == 0 ? 1.0f : -1.0f;
        // The layers are positioned relative to this point, and only its x and y are used.
        Vec3 c = face_point(x * 0.036f, 1.548f);
        // Index into MORPHS: 5 for the left eye and 6 for the right.
        int blink = s == 0 ? 5 : 6;
        // Each layer sits `lift` in front of the skin; blinking squashes it to a line below its middle.
        auto layer = [&](Mat m, Vec2 off, float lift, Vec3 r) {
            Part& p = new_part(m, head, true);
            // Flat-fronted with steep sides, so that the outline stays crisp where it meets the skin.
            auto flat = [&](float z) { return std::copysign(r.z * std::pow(std::fabs(z) / r.z, 0.3f), z); };
            auto open = [&](Vec3 q) {
                return face_point(c.x + off.x + q.x, c.y + off.y + q.y, lift + flat(q.z));
            };
            auto shut = [&](Vec3 q) {
                return face_point(c.x + off.x + q.x, c.y - 0.004f + (off.y + q.y) * 0.08f,
                                  lift * 0.5f + flat(q.z));
            };
            // Built round the origin, so pos first holds plain offsets that `open` and `shut` both
            // take as input. The winding is settled at this stage, which means the later mapping
            // must not mirror the shape.
            ellipsoid(p, Vec3(0), r, 18, 9);
            p.morph.assign(MORPH_COUNT, std::vector<Vec3>(p.pos.size(), Vec3(0)));
            for (size_t i = 0; i < p.pos.size(); ++i) {
                // The offset must be copied before pos is overwritten, as both shapes need it.
                Vec3 q = p.pos[i];
                p.pos[i] = open(q);
                // Measured from the open position just stored, so full weight lands exactly on the
                // shut shape. The other morphs keep their zeros, which makes each eye blink by
                // itself.
                p.morph[blink][i] = shut(q) - p.pos[i];
            }
        };
        // Each further layer is lifted 0.7 mm more than the one below. With a depth radius of 4.5
        // mm the fronts stand 1.5, 2.2, 2.9 and 3.6 mm before the skin, enough to cover each other
        // in order without fighting for depth.
        layer(EYE_WHITE, {0, 0}, -0.003f, {0.020f, 0.024f, 0.0045f});
        layer(IRIS, {x * -0.001f, -0.001f}, -0.0023f, {0.0145f, 0.0185f, 0.0045f});
        layer(PUPIL, {x * -0.001f, -0.002f}, -0.0016f, {0.0085f, 0.0110f, 0.0045f});
        // The highlight reuses the eye white material and sits up and to the outer side, in front
        // of the pupil.
        layer(EYE_WHITE, {x * 0.004f, 0.008f}, -0.0009f, {0.0042f, 0.0046f, 0.0045f});
        // Eyebrow: a thin arc of hair above the eye.
        Part& brow = new_part(HAIR, head, true);
        std::vector<Sample> ctrl;
        // Four controls from x = 0.018 to 0.057. The sine raises the middle two, about 1.5905
        // against 1.5873 at the ends, and the half height tapers from 2.2 to 1.3 mm outwards.
        for (int k = 0; k < 4; ++k) {
            float bx = x * (0.018f + 0.013f * k);
            float by = 1.585f + 0.006f * std::sin(PI * (k + 0.5f) / 4.0f);
            ctrl.push_back({face_point(bx, by, -0.0005f), 0.0022f - 0.0003f * k, 0.0012f});
        }
        tube(brow, smooth(ctrl, 8), {0, 1, 0}, 8, 2);
    }
    // Mouth: a small ellipse on the face whose shape the visemes change.
    {
        Part& p = new_part(MOUTH, head, true);
        // The mouth is a thin shell lying on the face, so that open shapes follow the chin.
        const float MOUTH_Y = 1.487f;
        // Works like the eye layers: an ellipsoid at the origin is projected onto the face. The
        // fixed 20 by 10 grid gives every mouth shape the same number and order of vertices, which
        // the morphs below depend on.
        auto mouth = [&](Part& into, Vec3 r, float drop) {
            ellipsoid(into, Vec3(0), r, 20, 10);
            for (Vec3& q : into.pos)
                q = face_point(q.x, MOUTH_Y - drop + q.y,
                               -0.0028f + std::copysign(r.z * std::pow(std::fabs(q.z) / r.z, 0.3f), q.z));
        };
        mouth(p, {0.016f, 0.0028f, 0.0035f}, 0.0f);
        // One entry for each of the first five names in MORPHS, in the same order.
        const Vec3 shapes[5] = {
            {0.017f, 0.011f, 0.0035f},    // A
            {0.021f, 0.0050f, 0.0035f},   // I
            {0.0085f, 0.0080f, 0.0035f},  // U
            {0.019f, 0.008f, 0.0035f},    // E
            {0.011f, 0.010f, 0.0035f},    // O
        };
        p.morph.assign(MORPH_COUNT, std::vector<Vec3>(p.pos.size(), Vec3(0)));
        for (int m = 0; m < 5; ++m) {
            Part tmp;
            // Open mouths hang from the upper lip: the centre drops with the height.
            mouth(tmp, shapes[m], shapes[m].y * 0.4f);
            // Vertex i means the same spot in both meshes, so a plain difference is the delta.
            for (size_t i = 0; i < p.pos.size(); ++i) p.morph[m][i] = tmp.pos[i] - p.pos[i];
        }
    }
    // Hair: a cap over the skull that tucks under the skin along the hairline, a fringe and a tail.
    {
        // The cap is one ellipsoid larger than the skull. Below the hairline it is shrunk until it
        // lies under the skin, so the visible edge is where the two surfaces cross and the cap
        // needs no open border.
        Part& p = new_part(HAIR, head, true);
        Vec3 hc = HEAD_C + Vec3(0, 0.006f, -0.004f);
        auto deform = [&](Vec3 q) {
            Vec3 d = q - hc;
            // Taking the absolute x treats both sides alike, so the sine of the angle runs from 1
            // at the front through 0 at the side to -1 at the back.
            float ang = std::atan2(d.z, std::fabs(d.x));  // pi/2 front, 0 side, -pi/2 back
            float front = std::max(0.0f, std::sin(ang));
            // Height of the hairline by direction: 1.600 at the forehead, 1.525 at the sides and
            // 1.435 at the nape.
            float line = 1.600f - 0.075f * (1 - front) - 0.09f * std::max(0.0f, -std::sin(ang));
            // Is 1 from 2 cm below the line and fades to 0 just above it, which rounds the edge of
            // the hair instead of cutting it.
            float inside = 1.0f - smoothstep(line - 0.02f, line + 0.006f, q.y);
            // Fully tucked, the factor is 0.86. The cap's 1.13 in width and 1.11 in depth become
            // about 0.97 and 0.95 of the head, just inside the skin.
            float scale = 1.0f - 0.14f * inside;
            Vec3 r = hc + d * scale;
            // The jaw factors come last, so the tucked part narrows with the face and does not
            // stick out at the chin.
            return head_deform(r);
        };
        ellipsoid(p, hc, HEAD_R * Vec3(1.13f, 1.09f, 1.11f), 40, 28, deform);
        for (int k = 0; k < 7; ++k) {
            // Seven strands from x = -0.066 to 0.066. Their tips lean by turns to either side
            // through `curl`, so the fringe does not look like a comb.
            float bx = -0.066f + 0.022f * k;
            float curl = (k % 2 ? 0.006f : -0.004f);
            Part& strand = new_part(HAIR, head, true);
            std::vector<Sample> ctrl = {
                {face_point(bx * 0.7f, 1.655f, 0.004f), 0.020f, 0.008f},
                {face_point(bx * 0.9f + curl * 0.5f, 1.625f, 0.007f), 0.016f, 0.006f},
                {face_point(bx + curl, 1.595f, 0.006f), 0.009f, 0.004f},
                {face_point(bx + curl * 1.5f, 1.578f, 0.004f), 0.002f, 0.0015f},
            };
            tube(strand, smooth(ctrl, 10), {1, 0, 0}, 10, 2);
        }
        // The cap and fringe are common to every style. Each style below adds its own parts and
        // returns, and the tail is what remains at the end.
        if (g_variant->hair == HAIR_SHORT) return;
        if (g_variant->hair == HAIR_BUN) {
            // The bun has no bones of its own and turns rigidly with the head.
            ellipsoid(new_part(HAIR, head, true), {0, 1.655f, -0.125f}, {0.050f, 0.046f, 0.046f}, 20, 12);
            ellipsoid(new_part(TOP, head, true), {0, 1.64f, -0.092f}, {0.034f, 0.014f, 0.020f}, 16, 8);
            return;
        }
        std::vector<int> swinging = head;
        // The candidates are the head and the whole chain, so vertices near the scalp stay fixed
        // while the lower ones follow the nearest hair bone.
        for (int b : hair_bones()) swinging.push_back(b);
        if (g_variant->hair == HAIR_LONG) {
            // A flat sheet down the back to the shoulder blades.
            tube(new_part(HAIR, swinging, true),
                 smooth({{{0, 1.66f, -0.085f}, 0.070f, 0.030f},
                         {{0, 1.60f, -0.120f}, 0.088f, 0.034f},
                         {{0, 1.50f, -0.122f}, 0.084f, 0.026f},
                         {{0, 1.38f, -0.100f}, 0.080f, 0.020f},
                         {{0, 1.28f, -0.090f}, 0.060f, 0.012f}},
                        24),
                 {1, 0, 0}, 24, 3, 0.4f);
            return;
        }
        // The controls from y = 1.54 down are the same points as the chain in build_skeleton, as
        // they are for the long sheet from 1.50 down. Move both together, or the hair will no
        // longer bend at its bones.
        Part& tail = new_part(HAIR, swinging, true);
        tube(tail,
             smooth({{{0, 1.645f, -0.095f}, 0.032f, 0.030f},
                     {{0, 1.615f, -0.135f}, 0.038f, 0.034f},
                     {{0, 1.54f, -0.152f}, 0.036f, 0.030f},
                     {{0, 1.45f, -0.148f}, 0.028f, 0.022f},
                     {{0, 1.37f, -0.132f}, 0.016f, 0.013f},
                     {{0, 1.32f, -0.118f}, 0.003f, 0.003f}},
                    24),
             {1, 0, 0}, 20, 3);
        // Fixed to the head alone, so the band stays where the tail begins while the tail swings.
        Part& tie = new_part(TOP, head, true);
        ellipsoid(tie, {0, 1.625f, -0.118f}, {0.026f, 0.018f, 0.026f}, 16, 8);
    }
}

// The variant's height and build over the finished figure: bones, surfaces and morph deltas alike.
void reshape(const Variant& v) {
    if (v.number == 0) return;
    // Scales about the origin, which lies on the ground between the feet, so the soles stay at
    // ground level. There is no offset, so the same function is correct for positions and for
    // morph deltas.
    auto scale = [&](Vec3 p) {
        return Vec3(p.x * v.height * v.build, p.y * v.height, p.z * v.height * v.build);
    };
    // Must run before finish_part: normals do not survive uneven scaling, and the weights have to
    // be measured between bones and vertices at the same scale.
    for (Bone& b : g_bones) b.head = scale(b.head), b.tail = scale(b.tail);
    for (Part& p : g_parts) {
        for (Vec3& q : p.pos) q = scale(q);
        for (auto& deltas : p.morph)
            for (Vec3& d : deltas) d = scale(d);
    }
}

// ---------------------------------------------------------------- normals and weights

float segment_distance(Vec3 p, Vec3 a, Vec3 b) {
    Vec3 ab = b - a;
    // A segment of zero length, such as a bone whose tail was never set, counts as a point instead
    // of dividing by zero. The clamp makes positions beyond an end measure to that end.
    float t = glm::dot(ab, ab) > 0 ? std::clamp(glm::dot(p - a, ab) / glm::dot(ab, ab), 0.0f, 1.0f) : 0.0f;
    return glm::length(p - (a + ab * t));
}

void finish_part(Part& p) {
    // Needs final positions and final bones. Call it once for each part: joints and weights are
    // appended, so a second call would leave more of them than vertices.
    p.nrm.assign(p.pos.size(), Vec3(0));
    for (size_t i = 0; i < p.idx.size(); i += 3) {
        Vec3 a = p.pos[p.idx[i]], b = p.pos[p.idx[i + 1]], c = p.pos[p.idx[i + 2]];
        // Left at its full length, which is twice the triangle's area, so large triangles count
        // for more in the average and slivers hardly at all.
        Vec3 n = glm::cross(b - a, c - a);
        for (int k = 0; k < 3; ++k) p.nrm[p.idx[i + k]] += n;
    }
    // A vertex touched only by triangles of zero area gets an upward normal, because normalising a
    // zero vector would give NaN.
    for (Vec3& n : p.nrm) n = glm::length(n) > 0 ? glm::normalize(n) : Vec3(0, 1, 0);
    // Ears, hair and other parts that do not move still need zero deltas, because merge copies the
    // morphs of every face part and their count must match the vertices.
    if (p.face && p.morph.empty()) p.morph.assign(MORPH_COUNT, std::vector<Vec3>(p.pos.size(), Vec3(0)));
    // Inverse-distance weights to the candidate bones' segments, four strongest kept.
    for (Vec3 q : p.pos) {
        std::vector<std::pair<float, int>> w;
        for (int b : p.bones) {
            // The extra 4 mm keeps the division below finite for a vertex lying on a bone, and
            // softens the change between bones close to it.
            float d = segment_distance(q, g_bones[b].head, g_bones[b].tail) + 0.004f;
            // The fourth power makes the nearest bone dominate. For segments 10 and 30 mm away, d
            // is 0.014 and 0.034, a ratio of about 35 to 1, so the nearer one gets some 97
            // percent.
            w.push_back({1.0f / (d * d * d * d), b});
        }
        // Strongest first, with ties going to the lower bone index, so the result does not depend
        // on how the sort treats equal elements.
        std::sort(w.begin(), w.end(), [](auto& l, auto& r) {
            return l.first > r.first || (l.first == r.first && l.second < r.second);
        });
        w.resize(std::min<size_t>(w.size(), 4));
        float sum = 0;
        for (auto& e : w) sum += e.first;
        glm::u16vec4 j(0);
        glm::vec4 wt(0);
        for (size_t k = 0; k < w.size(); ++k) {
            float v = w[k].first / sum;
            // Influences under one percent are dropped and their slots stay zero. The strongest of
            // at most four shares is at least a quarter, so something is always left to divide by.
            if (v < 0.01f) continue;
            j[k] = static_cast<uint16_t>(w[k].second);
            wt[k] = v;
        }
        float total = wt.x + wt.y + wt.z + wt.w;
        wt /= total;
        // The largest weight absorbs the rounding error, so that the four add up to one as glTF
        // asks.
        wt.x = 1.0f - (wt.y + wt.z + wt.w);
        p.joints.push_back(j);
        p.weights.push_back(wt);
    }
}

// ---------------------------------------------------------------- glTF / VRM writing

Vec3 to_linear(Vec3 c) {
    // The standard sRGB curve, with its straight piece near black. A channel of 0.86 becomes about
    // 0.71. glTF base colours are linear, so writing MATS unconverted would make the avatar too
    // pale.
    auto f = [](float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); };
    return {f(c.x), f(c.y), f(c.z)};
}

// Gathers the JSON and the binary data side by side. Each call appends to both and returns the
// index by which later JSON refers to the new entry.
struct Writer {
    json doc;
    std::string bin;

    int view(const void* data, size_t bytes, int target) {
        while (bin.size() % 4) bin.push_back('\0');
        // The offset is taken after padding and before appending. After 6 bytes of indices, two
        // zero bytes are added and the next view starts at 8, so floats are aligned as glTF
        // requires.
        json v = {{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", bytes}};
        // Zero means no target. It is used for the matrices and PNG data, which are neither vertex
        // attributes nor indices.
        if (target) v["target"] = target;
        bin.append(static_cast<const char*>(data), bytes);
        doc["bufferViews"].push_back(v);
        return static_cast<int>(doc["bufferViews"].size()) - 1;
    }
    // `extra` is merged into the entry and carries the bounds when there are any.
    int accessor(int view, int component, size_t count, const char* type, json extra = json::object()) {
        json a = {{"bufferView", view}, {"componentType", component}, {"count", count}, {"type", type}};
        a.update(extra);
        doc["accessors"].push_back(a);
        return static_cast<int>(doc["accessors"].size()) - 1;
    }
    int vec3s(const std::vector<Vec3>& v, bool bounds) {
        json extra = json::object();
        // glTF requires min and max on positions, while normals may go without. An empty list
        // would leave the bounds at their inverted start values, so vectors with no elements
        // should not get here.
        if (bounds) {
            Vec3 lo(1e9f), hi(-1e9f);
            for (Vec3 p : v) lo = glm::min(lo, p), hi = glm::max(hi, p);
            extra = {{"min", {lo.x, lo.y, lo.z}}, {"max", {hi.x, hi.y, hi.z}}};
        }
        return accessor(view(v.data(), v.size() * sizeof(Vec3), 34962), 5126, v.size(), "VEC3", extra);
    }
};

struct Primitive {
    Mat mat;
    Part merged;
};

// Joins all parts of one mesh that share a material into a single primitive, which saves draw
// calls. Parts must have been through finish_part. They are only read, so the same figure can be
// written in both formats.
std::vector<Primitive> merge(bool face) {
    std::vector<Primitive> out;
    for (int m = 0; m < MAT_COUNT; ++m) {
        Primitive pr{static_cast<Mat>(m), {}};
        Part& d = pr.merged;
        // Gives every morph its empty list before the parts are appended one after another.
        if (face) d.morph.assign(MORPH_COUNT, {});
        for (const Part& p : g_parts) {
            if (p.mat != m || p.face != face) continue;
            uint32_t base = static_cast<uint32_t>(d.pos.size());
            d.pos.insert(d.pos.end(), p.pos.begin(), p.pos.end());
            d.nrm.insert(d.nrm.end(), p.nrm.begin(), p.nrm.end());
            d.uv.insert(d.uv.end(), p.uv.begin(), p.uv.end());
            d.joints.insert(d.joints.end(), p.joints.begin(), p.joints.end());
            d.weights.insert(d.weights.end(), p.weights.begin(), p.weights.end());
            // Each part counts its vertices from 0, so its indices are shifted by what has been
            // gathered before it.
            for (uint32_t i : p.idx) d.idx.push_back(base + i);
            if (face)
                for (int k = 0; k < MORPH_COUNT; ++k)
                    d.morph[k].insert(d.morph[k].end(), p.morph[k].begin(), p.morph[k].end());
        }
        // Materials without geometry in this mesh, such as the iris in the body, are left out,
        // because glTF does not allow an empty primitive.
        if (!d.pos.empty()) out.push_back(std::move(pr));
    }
    return out;
}

// The material block of the 0.x format, stored beside the glTF materials. Its colours are written
// in sRGB as they are, unlike the linear glTF factors. The shade shift of -0.1 and toony value of
// 0.9 are repeated in the 1.0 branch of build_glb; change both together.
json mtoon0(const MatInfo& m) {
    return {{"name", m.name},
            {"shader", "VRM/MToon"},
            {"renderQueue", 2000},
            {"floatProperties",
             {{"_Cutoff", 0.5},
              {"_BumpScale", 1.0},
              {"_ReceiveShadowRate", 1.0},
              {"_ShadingGradeRate", 1.0},
              {"_ShadeShift", -0.1},
              {"_ShadeToony", 0.9},
              {"_LightColorAttenuation", 0.0},
              {"_IndirectLightIntensity", 0.1},
              {"_RimLightingMix", 0.0},
              {"_RimFresnelPower", 1.0},
              {"_RimLift", 0.0},
              {"_OutlineWidth", 0.0},
              {"_OutlineScaledMaxDistance", 1.0},
              {"_OutlineLightingMix", 1.0},
              {"_UvAnimScrollX", 0.0},
              {"_UvAnimScrollY", 0.0},
              {"_UvAnimRotation", 0.0},
              {"_MToonVersion", 38.0},
              {"_DebugMode", 0.0},
              {"_BlendMode", 0.0},
              {"_OutlineWidthMode", 0.0},
              {"_OutlineColorMode", 0.0},
              {"_CullMode", 2.0},
              {"_OutlineCullMode", 1.0},
              {"_SrcBlend", 1.0},
              {"_DstBlend", 0.0},
              {"_ZWrite", 1.0}}},
            {"vectorProperties",
             {{"_Color", {m.color.x, m.color.y, m.color.z, 1.0}},
              {"_ShadeColor", {m.shade.x, m.shade.y, m.shade.z, 1.0}},
              {"_MainTex", {0.0, 0.0, 1.0, 1.0}},
              {"_ShadeTexture", {0.0, 0.0, 1.0, 1.0}},
              {"_EmissionColor", {0.0, 0.0, 0.0, 1.0}},
              {"_OutlineColor", {0.0, 0.0, 0.0, 1.0}},
              {"_RimColor", {0.0, 0.0, 0.0, 1.0}}}},
            {"textureProperties", json::object()},
            {"keywordMap", json::object()},
            {"tagMap", {{"RenderType", "Opaque"}}}};
}

// Serialises the current globals and leaves them unchanged, so it can run once for each format.
// Indices are fixed by order throughout: nodes, materials, textures and meshes are referred to by
// number before or after they are written, so a new entry must not be slipped in between.
std::string build_glb(bool vrm1) {
    Writer w;
    json& d = w.doc;
    d["asset"] = {{"version", "2.0"}, {"generator", "varquel-avatar-gen"}};
    d["scene"] = 0;
    // Nodes: 0 root, bones from 1, then the two meshes.
    const int B0 = 1;
    json nodes = json::array();
    json root = {{"name", "Root"}, {"children", {B0 + bone("Hips")}}};
    // VRM 0.x files face -z by that format's convention (importers turn them round); 1.0 files face +z.
    if (!vrm1) root["rotation"] = {0.0, 1.0, 0.0, 0.0};
    // The half turn (0, 1, 0, 0) is a quaternion about y on the root only. Bones and vertices keep
    // facing +z underneath it.
    nodes.push_back(root);
    for (size_t i = 0; i < g_bones.size(); ++i) {
        // Bones carry no rest rotation, so the local offset is simply the difference of two model
        // space positions.
        Vec3 local = g_bones[i].head - (g_bones[i].parent >= 0 ? g_bones[g_bones[i].parent].head : Vec3(0));
        json n = {{"name", g_bones[i].name}, {"translation", {local.x, local.y, local.z}}};
        json kids = json::array();
        for (size_t c = 0; c < g_bones.size(); ++c)
            if (g_bones[c].parent == static_cast<int>(i)) kids.push_back(B0 + static_cast<int>(c));
        // The key is left out when there are no children, since glTF forbids an empty list.
        if (!kids.empty()) n["children"] = kids;
        nodes.push_back(n);
    }
    // With the default's 58 bones (54 humanoid and 4 of hair) the body is node 59 and the face
    // node 60.
    const int BODY_NODE = B0 + static_cast<int>(g_bones.size()), FACE_NODE = BODY_NODE + 1;
    nodes.push_back({{"name", "Body"}, {"mesh", 0}, {"skin", 0}});
    nodes.push_back({{"name", "Face"}, {"mesh", 1}, {"skin", 0}});
    d["nodes"] = nodes;
    // The skinned meshes stand beside the root, not below it: glTF ignores the transform of a
    // skinned mesh's node, and the root's half turn reaches the vertices through the joints. The
    // outer braces make a list holding one scene.
    d["scenes"] = {{{"name", "Scene"}, {"nodes", {0, BODY_NODE, FACE_NODE}}}};

    std::vector<float> ibm;
    json joints = json::array();
    for (size_t i = 0; i < g_bones.size(); ++i) {
        Vec3 h = g_bones[i].head;
        // Stored by columns, so the translation fills the last row of this listing. Undoing a pure
        // translation is just its negative, which holds only while bones have no rest rotation.
        float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -h.x, -h.y, -h.z, 1};
        ibm.insert(ibm.end(), m, m + 16);
        // Same order as g_bones, which is why the weights can store bone indices as joint numbers.
        joints.push_back(B0 + static_cast<int>(i));
    }
    int ibm_acc = w.accessor(w.view(ibm.data(), ibm.size() * 4, 0), 5126, g_bones.size(), "MAT4");
    d["skins"] = {{{"name", "Skin"}, {"inverseBindMatrices", ibm_acc}, {"joints", joints}, {"skeleton", B0}}};

    // Materials.
    json materials = json::array(), mtoon = json::array();
    // Every material is written, used or not, so that a Mat value is also the index in the file.
    for (const MatInfo& m : MATS) {
        Vec3 lin = to_linear(m.color);
        json mat = {{"name", m.name},
                    {"pbrMetallicRoughness",
                     {{"baseColorFactor", {lin.x, lin.y, lin.z, 1.0}},
                      {"metallicFactor", 0.0},
                      {"roughnessFactor", 0.9}}}};
        if (vrm1) {
            Vec3 sh = to_linear(m.shade);
            mat["extensions"]["VRMC_materials_mtoon"] = {
                {"specVersion", "1.0"},        {"shadeColorFactor", {sh.x, sh.y, sh.z}},
                {"shadingShiftFactor", -0.1},  {"shadingToonyFactor", 0.9},
                {"giEqualizationFactor", 0.9}, {"outlineWidthMode", "none"}};
        }
        // Made for both formats, as the texture step below fills it in too, but written only to
        // the 0.x file.
        json mt = mtoon0(m);
        if (g_texture_px > 0) {
            // One image and one texture are added for each material in this loop, so the
            // material's own index serves for all three.
            const int index = static_cast<int>(materials.size());
            vq::Image img(g_texture_px, g_texture_px);
            // The start value depends only on the material, so each texture differs from the
            // others and is the same in every run.
            uint32_t seed = 0x9e3779b9u * static_cast<uint32_t>(index + 1);
            for (size_t k = 0; k < img.pixels.size(); k += 4) {
                for (int c = 0; c < 3; ++c) {
                    // A linear congruential step that relies on unsigned overflow wrapping round.
                    // The next line takes the top byte, as the low bits of such a sequence repeat
                    // quickly.
                    seed = seed * 1664525u + 1013904223u;
                    // Gives values from 200 to 255. The texture multiplies the base colour, so
                    // staying near white adds grain without darkening it much.
                    img.pixels[k + c] = static_cast<uint8_t>(200 + (seed >> 24) % 56);
                }
                img.pixels[k + 3] = 255;
            }
            std::string png = vq::encode_png(img);
            d["images"].push_back({{"name", std::string(m.name) + "Tex"},
                                   {"mimeType", "image/png"},
                                   {"bufferView", w.view(png.data(), png.size(), 0)}});
            d["textures"].push_back({{"source", index}, {"sampler", 0}});
            mat["pbrMetallicRoughness"]["baseColorTexture"] = {{"index", index}};
            mt["textureProperties"]["_MainTex"] = index;
        }
        materials.push_back(mat);
        mtoon.push_back(mt);
    }
    // The one sampler that every texture above refers to as number 0.
    if (g_texture_px > 0) d["samplers"] = {{{"magFilter", 9729}, {"minFilter", 9987}}};
    d["materials"] = materials;

    json meshes = json::array();
    // The body must come first: the nodes and the 0.x expressions refer to the body as mesh 0 and
    // the face as mesh 1.
    for (int face = 0; face < 2; ++face) {
        json prims = json::array();
        // The returned vector lives until the loop ends, so references into it are good for the
        // whole body.
        for (Primitive& pr : merge(face != 0)) {
            Part& p = pr.merged;
            json attr = {{"POSITION", w.vec3s(p.pos, true)}, {"NORMAL", w.vec3s(p.nrm, false)}};
            attr["TEXCOORD_0"] =
                w.accessor(w.view(p.uv.data(), p.uv.size() * sizeof(Vec2), 34962), 5126, p.uv.size(), "VEC2");
            attr["JOINTS_0"] = w.accessor(w.view(p.joints.data(), p.joints.size() * 8, 34962), 5123,
                                          p.joints.size(), "VEC4");
            attr["WEIGHTS_0"] = w.accessor(w.view(p.weights.data(), p.weights.size() * 16, 34962), 5126,
                                           p.weights.size(), "VEC4");
            // Index 65535 is reserved in glTF, so 65535 vertices, numbered up to 65534, are the
            // most that fit. The limit applies to each material of a mesh, and exceeding it ends
            // the whole run.
            if (p.pos.size() > 65535) {
                std::fprintf(stderr, "%s: too many vertices for 16-bit indices\n", MATS[pr.mat].name);
                std::exit(1);
            }
            std::vector<uint16_t> idx(p.idx.begin(), p.idx.end());
            int ia = w.accessor(w.view(idx.data(), idx.size() * 2, 34963), 5123, idx.size(), "SCALAR");
            json prim = {
                {"attributes", attr}, {"indices", ia}, {"material", static_cast<int>(pr.mat)}, {"mode", 4}};
            if (face) {
                json targets = json::array();
                // Every primitive of a mesh must have the same number of targets, so still parts
                // such as the hair write theirs as zeros.
                for (int k = 0; k < MORPH_COUNT; ++k)
                    targets.push_back({{"POSITION", w.vec3s(p.morph[k], true)}});
                prim["targets"] = targets;
                prim["extras"]["targetNames"] = json(std::vector<std::string>(MORPHS, MORPHS + MORPH_COUNT));
            }
            prims.push_back(prim);
        }
        json mesh = {{"name", face ? "Face" : "Body"}, {"primitives", prims}};
        if (face) {
            mesh["weights"] = std::vector<float>(MORPH_COUNT, 0.0f);
            // glTF has no field of its own for target names, so they go in extras, here on the
            // mesh as well as on each primitive, since importers differ in where they look.
            mesh["extras"]["targetNames"] = json(std::vector<std::string>(MORPHS, MORPHS + MORPH_COUNT));
        }
        meshes.push_back(mesh);
    }
    d["meshes"] = meshes;

    const int HEAD_NODE = B0 + bone("Head");
    // Taken from the bones after scaling, so it fits every variant. For the default the offset
    // from the head bone is (0, 0.078, 0.08).
    const Vec3 eye = (g_bones[bone("LeftEye")].head + g_bones[bone("RightEye")].head) * 0.5f;
    const Vec3 eye_off = eye - g_bones[bone("Head")].head;
    const char* author = "The Varquel developers";
    // The hair springs: stiff enough to hold its shape, loose enough to swing when the head turns,
    // kept off the face by a ball round the skull.
    const std::vector<int> hair = hair_bones();
    // Shared by both formats, so that the hair behaves alike in either file.
    const float HAIR_STIFFNESS = 0.8f, HAIR_GRAVITY = 0.1f, HAIR_DRAG = 0.35f, HAIR_HIT_RADIUS = 0.02f;
    const float hy = g_variant->height;
    // The bones are already scaled but HEAD_C is not, hence the height factor. The default's ball
    // has its centre 9 cm above the head bone and a radius of about 10.6 cm, slightly inside the
    // skull's height.
    const Vec3 head_ball = HEAD_C * hy - g_bones[bone("Head")].head;
    const float head_radius = HEAD_R.y * 0.95f * hy;
    if (!vrm1) {
        json bones = json::array();
        // Hair bones have no humanoid name and are skipped.
        for (size_t i = 0; i < g_bones.size(); ++i)
            if (!g_bones[i].vrm0.empty())
                bones.push_back({{"bone", g_bones[i].vrm0},
                                 {"node", B0 + static_cast<int>(i)},
                                 {"useDefaultValues", true}});
        auto curve = [](double range, double y) {
            return json{{"curve", {0, 0, 0, 1, 1, 1, 1, 0}}, {"xRange", range}, {"yRange", y}};
        };
        // Binds go to the mesh index, with weights from 0 to 100. The 1.0 counterpart below uses
        // the node and weights from 0 to 1, so the two cannot share a helper.
        auto group = [&](const char* name, const char* preset, std::vector<int> morphs) {
            json binds = json::array();
            for (int m : morphs) binds.push_back({{"mesh", 1}, {"index", m}, {"weight", 100}});
            return json{{"name", name},
                        {"presetName", preset},
                        {"binds", binds},
                        {"materialValues", json::array()},
                        {"isBinary", false}};
        };
        // 0.x offsets are in the format's left-handed space: z turned round.
        json secondary = {{"boneGroups", json::array()}, {"colliderGroups", json::array()}};
        if (!hair.empty()) {
            secondary["colliderGroups"].push_back(
                {{"node", HEAD_NODE},
                 {"colliders",
                  {{{"offset", {{"x", head_ball.x}, {"y", head_ball.y}, {"z", -head_ball.z}}},
                    {"radius", head_radius}}}}});
            // Only the first hair bone is listed, because a 0.x spring takes in all its
            // descendants. The key "stiffiness" is the format's own spelling; correcting it would
            // make readers miss the value.
            secondary["boneGroups"].push_back({{"comment", "Hair"},
                                               {"stiffiness", HAIR_STIFFNESS},
                                               {"gravityPower", HAIR_GRAVITY},
                                               {"gravityDir", {{"x", 0.0}, {"y", -1.0}, {"z", 0.0}}},
                                               {"dragForce", HAIR_DRAG},
                                               {"center", -1},
                                               {"hitRadius", HAIR_HIT_RADIUS},
                                               {"bones", {B0 + hair.front()}},
                                               {"colliderGroups", {0}}});
        }
        d["extensionsUsed"] = {"VRM"};
        // The "Ussage" keys are likewise spelled as the 0.x format has them. The bare numbers in
        // the expression groups are indices into MORPHS, and `mtoon` must hold one entry for each
        // glTF material in the same order.
        d["extensions"]["VRM"] = {
            {"exporterVersion", "varquel-avatar-gen-1.0"},
            {"specVersion", "0.0"},
            {"meta",
             {{"title", g_variant->name},
              {"version", "1.0"},
              {"author", author},
              {"contactInformation", ""},
              {"reference", ""},
              {"allowedUserName", "Everyone"},
              {"violentUssageName", "Allow"},
              {"sexualUssageName", "Disallow"},
              {"commercialUssageName", "Allow"},
              {"otherPermissionUrl", ""},
              {"licenseName", "CC0"},
              {"otherLicenseUrl", "https://creativecommons.org/publicdomain/zero/1.0/"}}},
            {"humanoid",
             {{"humanBones", bones},
              {"armStretch", 0.05},
              {"legStretch", 0.05},
              {"upperArmTwist", 0.5},
              {"lowerArmTwist", 0.5},
              {"upperLegTwist", 0.5},
              {"lowerLegTwist", 0.5},
              {"feetSpacing", 0.0},
              {"hasTranslationDoF", false}}},
            {"firstPerson",
             {{"firstPersonBone", HEAD_NODE},
              {"firstPersonBoneOffset", {{"x", eye_off.x}, {"y", eye_off.y}, {"z", eye_off.z}}},
              {"meshAnnotations",
               {{{"mesh", 0}, {"firstPersonFlag", "Auto"}},
                {{"mesh", 1}, {"firstPersonFlag", "ThirdPersonOnly"}}}},
              {"lookAtTypeName", "Bone"},
              {"lookAtHorizontalInner", curve(90, 10)},
              {"lookAtHorizontalOuter", curve(90, 10)},
              {"lookAtVerticalDown", curve(90, 10)},
              {"lookAtVerticalUp", curve(90, 10)}}},
            {"blendShapeMaster",
             {{"blendShapeGroups",
               {group("Neutral", "neutral", {}), group("A", "a", {0}), group("I", "i", {1}),
                group("U", "u", {2}), group("E", "e", {3}), group("O", "o", {4}),
                group("Blink", "blink", {5, 6}), group("Blink_L", "blink_l", {5}),
                group("Blink_R", "blink_r", {6})}}}},
            {"secondaryAnimation", secondary},
            {"materialProperties", mtoon}};
    } else {
        // Here the map is an object keyed by bone name, where 0.x has a list of entries.
        json bones = json::object();
        for (size_t i = 0; i < g_bones.size(); ++i)
            if (!g_bones[i].vrm1.empty()) bones[g_bones[i].vrm1] = {{"node", B0 + static_cast<int>(i)}};
        auto expr = [&](std::vector<int> morphs) {
            json binds = json::array();
            for (int m : morphs) binds.push_back({{"node", FACE_NODE}, {"index", m}, {"weight", 1.0}});
            return json{{"morphTargetBinds", binds}, {"isBinary", false}};
        };
        // The same range as the 0.x look-at curves: 90 degrees of gaze give 10 of eye rotation.
        json range = {{"inputMaxValue", 90.0}, {"outputScale", 10.0}};
        d["extensionsUsed"] = {"VRMC_vrm", "VRMC_materials_mtoon"};
        // The preset names differ from 0.x but bind the same morphs: "aa" is A, "ih" is I, "ou" is
        // U, "ee" is E and "oh" is O.
        d["extensions"]["VRMC_vrm"] = {
            {"specVersion", "1.0"},
            {"meta",
             {{"name", g_variant->name},
              {"version", "1.0"},
              {"authors", {author}},
              {"licenseUrl", "https://vrm.dev/licenses/1.0/"},
              {"avatarPermission", "everyone"},
              {"allowExcessivelyViolentUsage", false},
              {"allowExcessivelySexualUsage", false},
              {"commercialUsage", "corporation"},
              {"allowPoliticalOrReligiousUsage", true},
              {"allowAntisocialOrHateUsage", false},
              {"creditNotation", "unnecessary"},
              {"allowRedistribution", true},
              {"modification", "allowModificationRedistribution"},
              {"otherLicenseUrl", "https://creativecommons.org/publicdomain/zero/1.0/"}}},
            {"humanoid", {{"humanBones", bones}}},
            {"firstPerson",
             {{"meshAnnotations",
               {{{"node", BODY_NODE}, {"type", "auto"}},
                {{"node", FACE_NODE}, {"type", "thirdPersonOnly"}}}}}},
            {"lookAt",
             {{"type", "bone"},
              {"offsetFromHeadBone", {eye_off.x, eye_off.y, eye_off.z}},
              {"rangeMapHorizontalInner", range},
              {"rangeMapHorizontalOuter", range},
              {"rangeMapVerticalDown", range},
              {"rangeMapVerticalUp", range}}},
            {"expressions",
             {{"preset",
               {{"aa", expr({0})},
                {"ih", expr({1})},
                {"ou", expr({2})},
                {"ee", expr({3})},
                {"oh", expr({4})},
                {"blink", expr({5, 6})},
                {"blinkLeft", expr({5})},
                {"blinkRight", expr({6})},
                {"neutral", expr({})}}}}}};
        if (!hair.empty()) {
            json joints = json::array();
            // A 1.0 spring names each joint with its own settings, root first, in contrast to the
            // single root bone in 0.x.
            for (int b : hair)
                joints.push_back({{"node", B0 + b},
                                  {"hitRadius", HAIR_HIT_RADIUS},
                                  {"stiffness", HAIR_STIFFNESS},
                                  {"gravityPower", HAIR_GRAVITY},
                                  {"gravityDir", {0.0, -1.0, 0.0}},
                                  {"dragForce", HAIR_DRAG}});
            // The extension is declared only when there are springs, so short hair and buns
            // produce no empty block.
            d["extensionsUsed"].push_back("VRMC_springBone");
            d["extensions"]["VRMC_springBone"] = {
                {"specVersion", "1.0"},
                {"colliders",
                 {{{"node", HEAD_NODE},
                   {"shape",
                    {{"sphere",
                      {{"offset", {head_ball.x, head_ball.y, head_ball.z}}, {"radius", head_radius}}}}}}}},
                {"colliderGroups", {{{"name", "Head"}, {"colliders", {0}}}}},
                {"springs", {{{"name", "Hair"}, {"joints", joints}, {"colliderGroups", {0}}}}}};
        }
    }
    while (w.bin.size() % 4) w.bin.push_back('\0');
    // Written last because the length is known only once every view is in, and before the JSON is
    // turned into text.
    d["buffers"] = {{{"byteLength", w.bin.size()}}};

    // The library keeps object keys sorted, so equal input gives equal bytes. The text is padded
    // with spaces, which a JSON parser skips, while the binary part is padded with zeros.
    std::string js = d.dump();
    while (js.size() % 4) js.push_back(' ');
    std::string out;
    // Copies the bytes in the machine's own order, which is what GLB expects on a little-endian
    // host.
    auto u32 = [&out](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    u32(0x46546C67);
    u32(2);
    // The total counts the 12-byte file header and an 8-byte header for each chunk. With 1000
    // bytes of JSON and 5000 of data it is 6028. Both lengths must include the padding.
    u32(static_cast<uint32_t>(12 + 8 + js.size() + 8 + w.bin.size()));
    u32(static_cast<uint32_t>(js.size()));
    u32(0x4E4F534A);
    out += js;
    u32(static_cast<uint32_t>(w.bin.size()));
    u32(0x004E4942);
    out += w.bin;
    return out;
}

// ---------------------------------------------------------------- thumbnail

// The avatar at rest seen from `eye`, 512 x 512 drawn and scaled to `size`.
// A pose that bends every joint the skin has to follow (for looking at the weights).
void apply_test_pose(vq::Skeleton3D& sk, std::vector<vq::MeshInstance*>& faces) {
    // Bones are found by the names given in build_skeleton, so renaming one there means changing
    // it here as well. The rotation is relative to the rest pose.
    auto rot = [&](const std::string& n, Vec3 axis, float deg) {
        int b = sk.find_bone(n);
        sk.set_bone_pose_rotation(b, glm::angleAxis(glm::radians(deg), glm::normalize(axis)));
    };
    for (int s = 0; s < 2; ++s) {
        float x = s == 0 ? 1.0f : -1.0f;
        std::string side = s == 0 ? "Left" : "Right";
        // The sign follows the side, so both arms swing down: the left points along +x and needs a
        // negative turn about z, the right a positive one.
        rot(side + "UpperArm", {0, 0, 1}, -x * 55);
        rot(side + "LowerArm", {0, 1, 0}, -x * 70);
        rot(side + "Hand", {0, 0, 1}, -x * 20);
        for (const char* f : {"Index", "Middle", "Ring", "Little"})
            for (const char* seg : {"Proximal", "Intermediate", "Distal"})
                rot(side + f + seg, {0, 0, 1}, -x * (s == 0 ? 50.0f : 15.0f));
        rot(side + "ThumbProximal", {0, 1, 0}, -x * 30);
        // The legs differ, 50 degrees on one side and 10 on the other, as do the fingers, so a
        // single picture shows a strong and a slight bend.
        rot(side + "UpperLeg", {1, 0, 0}, s == 0 ? -50.0f : -10.0f);
        rot(side + "LowerLeg", {1, 0, 0}, s == 0 ? 70.0f : 20.0f);
        rot(side + "Foot", {1, 0, 0}, -15);
    }
    rot("Spine", {1, 0, 0}, 10);
    rot("Chest", {0, 1, 0}, 15);
    rot("Neck", {1, 0, 0}, -5);
    rot("Head", {0, 1, 0}, -20);
    // Only one eye is shut, which puts both states of the eye in the same view. The names must
    // match MORPHS.
    for (vq::MeshInstance* m : faces) {
        m->set_blend_shape_weight("A", 1.0f);
        m->set_blend_shape_weight("Blink_L", 1.0f);
    }
}

int render_view(const std::string& path, Vec3 eye, Vec3 at, float fov, int size, bool posed = false) {
    // Opened at the first call and kept for the rest of the run, so a batch does not create a
    // context for each picture. A failed attempt is kept too, and later calls then return 1
    // without trying again.
    static std::unique_ptr<vq::Display> display = vq::Display::open_offscreen();
    if (!display) {
        std::fprintf(stderr, "no GL context for the thumbnail\n");
        return 1;
    }
    // The drawing size is fixed. The 256-pixel thumbnail is scaled down from it, which smooths its
    // edges further.
    const int SIZE = 512;
    auto target = vq::RenderTarget::create(SIZE, SIZE, 4);
    target->clear_color = vq::Color(0.80f, 0.86f, 0.93f, 1.0f);
    vq::Node3D root("Root");
    auto* sk = root.make_child<vq::Skeleton3D>("GeneralSkeleton");
    for (const Bone& b : g_bones) {
        // The same local offsets as in build_glb but without the half turn, so the figure faces +z
        // here and a camera in front needs a positive z.
        Vec3 local = b.head - (b.parent >= 0 ? g_bones[b.parent].head : Vec3(0));
        sk->add_bone(b.name, b.parent, vq::Transform::from_translation(local));
    }
    std::vector<vq::MeshInstance*> faces;
    // Draws the parts straight from g_parts, unmerged, so finish_part must have run. Face parts
    // bring their blend shapes and are remembered for the test pose.
    for (const Part& p : g_parts) {
        auto mesh = std::make_shared<vq::Mesh>();
        mesh->positions = p.pos;
        mesh->normals = p.nrm;
        mesh->indices = p.idx;
        mesh->bone_indices = p.joints;
        mesh->bone_weights = p.weights;
        if (p.face)
            for (int k = 0; k < MORPH_COUNT; ++k) mesh->blend_shapes.push_back({MORPHS[k], p.morph[k], {}});
        // The renderer shades in display space, so the sRGB colours are used as they are.
        Vec3 c = MATS[p.mat].color;
        auto* mi =
            sk->make_child<vq::SkinnedMeshInstance>("Part", mesh, vq::Material::lit(vq::Color(c, 1.0f)));
        if (p.face) faces.push_back(mi);
    }
    // Comes after the meshes are made, because the pose also sets weights on the face parts.
    if (posed) apply_test_pose(*sk, faces);
    auto* cam = root.make_child<vq::Camera3D>("Camera");
    cam->fov_deg = fov;
    cam->set_transform(vq::Transform::looking_at(eye, at));
    vq::RenderEnvironment env;
    env.ambient_energy = 0.55f;
    env.default_light_direction = Vec3(-0.45f, -0.55f, -0.7f);
    env.default_light_energy = 0.6f;
    display->renderer().render(root, cam, *target, env);
    vq::Image img = vq::resize_image(target->read_pixels(), size, size);
    if (vq::save_png(path, img) != vq::Error::OK) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

// One --view request: the output file, the camera position, the point it looks at and the field of
// view in degrees.
struct View {
    std::string path;
    Vec3 eye, at;
    float fov;
};

// Builds one variant from scratch and writes its VRM (and the extras asked for); 0 when all went well.
int generate(const Variant& v, const std::string& dir, const std::string& vrm1_path, bool thumbnail,
             const std::vector<View>& views, bool posed) {
    // The order of the steps below is fixed: the bodies read the bones, reshape needs all
    // geometry, and finish_part needs the final shape. Clearing the globals first keeps one
    // person's bones and parts out of the next.
    g_variant = &v;
    g_bones.clear();
    g_parts.clear();
    choose_colors(v);
    build_skeleton();
    build_body();
    build_head();
    reshape(v);
    size_t tris = 0;
    for (Part& p : g_parts) {
        finish_part(p);
        tris += p.idx.size() / 3;
    }
    auto write = [](const std::string& path, const std::string& bytes) {
        // Replaces an existing file but does not create folders, so `dir` must exist; otherwise
        // the stream fails and false is returned.
        std::ofstream f(path, std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(f);
    };
    std::string stem = dir + "/" + file_stem(v);
    std::string vrm_path = stem + ".vrm";
    // The 0.x file is written in every run and comes first, so it remains on disk if a later step
    // fails.
    if (!write(vrm_path, build_glb(false))) {
        std::fprintf(stderr, "cannot write %s\n", vrm_path.c_str());
        return 1;
    }
    if (!vrm1_path.empty() && !write(vrm1_path, build_glb(true))) {
        std::fprintf(stderr, "cannot write %s\n", vrm1_path.c_str());
        return 1;
    }
    std::printf("%s: %zu bones, %zu triangles\n", vrm_path.c_str(), g_bones.size(), tris);
    // Views are drawn at the full 512 pixels, and the first one that fails ends this person with
    // code 1. Only views use the test pose; the thumbnail below stays at rest.
    for (const View& view : views)
        if (render_view(view.path, view.eye, view.at, view.fov, 512, posed)) return 1;
    // Camera and target scale with the height, so every variant's face fills the same part of the
    // picture.
    if (thumbnail)
        return render_view(stem + ".png", Vec3(0.30f, 1.54f, 0.92f) * v.height,
                           Vec3(0.0f, 1.50f, 0.0f) * v.height, 25, 256);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "media", vrm1_path;
    bool thumbnail = true, posed = false, all = false;
    int variant = 0;
    std::vector<View> views;
    // An option that lacks its value or has one out of range matches no branch. As it starts with
    // a dash it then falls through to the usage text: "--variant 9" ends with code 2 instead of
    // making some other person.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-thumbnail") {
            thumbnail = false;
        } else if (a == "--vrm1" && i + 1 < argc) {
            vrm1_path = argv[++i];
        } else if (a == "--posed") {
            posed = true;
        } else if (a == "--variant" && i + 1 < argc && std::atoi(argv[i + 1]) >= 1 &&
                   std::atoi(argv[i + 1]) <= VARIANT_COUNT) {
            // The range was checked on the same text before it is consumed here, so `variant`
            // always lies between 0 and VARIANT_COUNT.
            variant = std::atoi(argv[++i]);
        } else if (a == "--texture-px" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            g_texture_px = std::atoi(argv[++i]);
        } else if (a == "--all-variants") {
            all = true;
        } else if (a == "--view" && i + 8 < argc) {  // FILE EYE(x y z) AT(x y z) FOV: a look for tuning
            // k counts from the option itself: 1 is the file, 2 to 4 the eye, 5 to 7 the target
            // and 8 the field of view. The condition above made sure that all eight are there.
            auto f = [&](int k) { return static_cast<float>(std::atof(argv[i + k])); };
            views.push_back({argv[i + 1], Vec3(f(2), f(3), f(4)), Vec3(f(5), f(6), f(7)), f(8)});
            i += 8;
        } else if (!a.empty() && a[0] != '-') {
            // The last plain word wins if several are given.
            dir = a;
        } else {
            std::fprintf(stderr,
                         "usage: varquel-avatar-gen [--no-thumbnail] [--vrm1 FILE] [--texture-px N] "
                         "[--variant 1-%d | --all-variants] [FOLDER]\n",
                         VARIANT_COUNT);
            return 2;
        }
    }
    // --vrm1 and --view describe the first person made: the one --variant names, or the default.
    int first = all ? 0 : variant, last = all ? VARIANT_COUNT : variant;
    for (int n = first; n <= last; ++n) {
        // The extra files have fixed names, so writing them for each person would only overwrite
        // the one before.
        bool extras = n == first;
        // Stops at the first person that fails and passes on the code; files already written stay.
        if (int rc = generate(VARIANTS[n], dir, extras ? vrm1_path : "", thumbnail,
                              extras ? views : std::vector<View>{}, posed))
            return rc;
    }
    return 0;
}
