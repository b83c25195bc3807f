// Small VRM files built from code for the importer's tests, the benchmark and the fuzz seed: a
// humanoid of 18 bones (optionally fewer), one skinned quad with a morph target, a PNG texture
// and the VRM 0.x or 1.0 extension around them. VrmParts keeps the JSON and the binary chunk
// apart so that a test can break either before packing.
#pragma once

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/core/json.h"
#include "platform/render/png.h"

namespace vq::test {

// Choices for one fixture file. Leaving them all at their defaults gives a complete 1.0 model with
// one quad and a 2 x 2 texture.
struct VrmSpec {
    // 1 selects the 1.0 layout; another value takes the 0.x branch in make_vrm_parts.
    int major = 1;
    // Matched against the 1.0 names in both versions. An omitted bone keeps its node, its skin
    // joint and its children, so the mesh stays valid.
    std::set<std::string> omit_bones;  // VRM bone names left out of the humanoid map
    // Added to the quad's four vertices. A multiple of 4 makes whole quads; vertices left over are
    // written but no triangle uses them.
    int extra_vertices = 0;            // grows the mesh (benchmark)
    // Side of the square texture in pixels. It must be at least 1, because pixel (0, 0) is written
    // unconditionally.
    int texture_size = 2;
};

// The two halves refer to each other: byteOffset and byteLength in gltf describe bin. A test that
// appends to bin has to add a view and update the buffer's byteLength itself.
struct VrmParts {
    Json gltf;
    std::string bin;
};

// Appends fill until the size is a multiple of 4: 5 bytes become 8, while 8 or 0 stay as they are.
inline void pad4(std::string& s, char fill = '\0') {
    while (s.size() % 4) s.push_back(fill);
}

// The humanoid: (VRM 1.0 name, parent index, offset). 0.x calls the first thumb joint Proximal.
struct FixtureBone {
    // The 1.0 spelling. It is also the lookup key for omit_bones and, behind "J_", the node's
    // name.
    const char* name;
    // Index into the same table, -1 for the root. A parent has to stand before its children, since
    // make_vrm_parts adds up global positions in one forward pass.
    int parent;
    float x, y, z;
};
// A position in this table is at once the node index, the joint index and the inverse bind index.
// Inserting a bone in the middle shifts them all, including the 0 and 4 that the quad's weights
// use for hips and head.
inline const std::vector<FixtureBone>& fixture_bones() {
    static const std::vector<FixtureBone> B = {
        {"hips", -1, 0, 1.0f, 0},
        {"spine", 0, 0, 0.1f, 0},
        {"chest", 1, 0, 0.15f, 0},
        {"neck", 2, 0, 0.2f, 0},
        {"head", 3, 0, 0.1f, 0.05f},
        {"leftUpperArm", 2, 0.2f, 0.15f, 0},
        {"leftLowerArm", 5, 0.25f, 0, 0},
        {"leftHand", 6, 0.25f, 0, 0},
        {"rightUpperArm", 2, -0.2f, 0.15f, 0},
        {"rightLowerArm", 8, -0.25f, 0, 0},
        {"rightHand", 9, -0.25f, 0, 0},
        {"leftUpperLeg", 0, 0.1f, -0.05f, 0},
        {"leftLowerLeg", 11, 0, -0.45f, 0},
        {"leftFoot", 12, 0, -0.45f, 0},
        {"rightUpperLeg", 0, -0.1f, -0.05f, 0},
        {"rightLowerLeg", 14, 0, -0.45f, 0},
        {"rightFoot", 15, 0, -0.45f, 0},
        {"leftThumbMetacarpal", 7, 0.03f, 0, 0.02f},
    };
    return B;
}
// The mesh node is pushed right after the bones, so this equals the number of entries in
// fixture_bones and has to change with it.
inline const int FIXTURE_MESH_NODE = 18;

// Fills bin first, collecting views and accessors on the way, and builds the JSON afterwards from
// the indices gathered. The order of the add_accessor calls is fixed by the tests, which edit
// accessors by number: positions 0, normals 1, UVs 2, joints 3, weights 4, indices 5, morph 6,
// inverse binds 7.
inline VrmParts make_vrm_parts(const VrmSpec& spec = {}) {
    const auto& bones = fixture_bones();
    VrmParts p;
    std::string& bin = p.bin;
    Json accessors = Json::array(), views = Json::array();
    // Pads before it records the offset, so each view begins on a multiple of 4, as float and
    // 32-bit data need. Returns the index of the new view.
    auto add_view = [&](const void* data, size_t bytes) {
        pad4(bin);
        views.push_back({{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", bytes}});
        bin.append(static_cast<const char*>(data), bytes);
        return int(views.size() - 1);
    };
    // Gives each array a view of its own. The count is in elements, not numbers: four VEC3
    // positions are 12 floats and 48 bytes, but count 4. The component code has to agree with the
    // vector's element type: 5126 goes with float, 5123 with uint16_t and 5125 with uint32_t.
    auto add_accessor = [&](const void* data, size_t bytes, int comp, size_t count, const char* type) {
        int v = add_view(data, bytes);
        accessors.push_back({{"bufferView", v}, {"componentType", comp}, {"count", count}, {"type", type}});
        return int(accessors.size() - 1);
    };

    // A quad in front of the hips whose bottom follows the hips and top follows the head.
    int n = 4 + spec.extra_vertices;
    std::vector<float> pos, nor, uv, wgt, morph;
    std::vector<uint16_t> jnt;
    for (int i = 0; i < n; ++i) {
        // Vertices 0 to 3 are bottom left, bottom right, top left and top right: (-0.2, 0.9),
        // (0.2, 0.9), (-0.2, 1.5), (0.2, 1.5).
        float x = (i % 2) ? 0.2f : -0.2f, y = (i % 4) < 2 ? 0.9f : 1.5f;
        // Shifts the later quads a little, so that added vertices are not exact copies of the
        // first four.
        if (i >= 4) x += 0.0001f * float(i), y += 0.00001f * float(i % 1000);
        pos.insert(pos.end(), {x, y, 0.1f});
        nor.insert(nor.end(), {0, 0, 1});
        uv.insert(uv.end(), {(i % 2) ? 1.0f : 0.0f, (i % 4) < 2 ? 1.0f : 0.0f});
        bool top = (i % 4) >= 2;
        // One joint with full weight per vertex: 4 is the head and 0 the hips in fixture_bones.
        // The same top flag decides the morph offset, so a test can check that skin and morph data
        // stay together.
        jnt.insert(jnt.end(), {uint16_t(top ? 4 : 0), 0, 0, 0});
        wgt.insert(wgt.end(), {1, 0, 0, 0});
        morph.insert(morph.end(), {0, top ? 0.1f : 0.0f, 0});
    }
    std::vector<uint32_t> idx;
    // Two triangles per quad, 0-1-2 and 1-3-2, both counterclockwise seen from +z to agree with
    // the normals. They share vertices 1 and 2.
    for (int q = 0; q + 3 < n; q += 4)
        idx.insert(idx.end(), {uint32_t(q), uint32_t(q + 1), uint32_t(q + 2), uint32_t(q + 1),
                               uint32_t(q + 3), uint32_t(q + 2)});
    int a_pos = add_accessor(pos.data(), pos.size() * 4, 5126, size_t(n), "VEC3");
    // glTF wants bounds on position accessors. These are round numbers that enclose the basic
    // quad, not values measured from the vertices.
    accessors[size_t(a_pos)]["min"] = {-1, 0, 0};
    accessors[size_t(a_pos)]["max"] = {1, 2, 1};
    int a_nor = add_accessor(nor.data(), nor.size() * 4, 5126, size_t(n), "VEC3");
    int a_uv = add_accessor(uv.data(), uv.size() * 4, 5126, size_t(n), "VEC2");
    int a_jnt = add_accessor(jnt.data(), jnt.size() * 2, 5123, size_t(n), "VEC4");
    int a_wgt = add_accessor(wgt.data(), wgt.size() * 4, 5126, size_t(n), "VEC4");
    int a_idx = add_accessor(idx.data(), idx.size() * 4, 5125, idx.size(), "SCALAR");
    int a_morph = add_accessor(morph.data(), morph.size() * 4, 5126, size_t(n), "VEC3");

    // Inverse binds: the inverse of each joint's global rest (pure translations here).
    Json nodes = Json::array();
    std::vector<float> ibm;
    std::vector<std::array<float, 3>> global(bones.size());
    for (size_t i = 0; i < bones.size(); ++i) {
        const auto& b = bones[i];
        std::array<float, 3> g = {b.x, b.y, b.z};
        // The parent's global position is already there because parents come first. For the head
        // the heights add up to 1.0 + 0.1 + 0.15 + 0.2 + 0.1 = 1.55.
        if (b.parent >= 0)
            for (int k = 0; k < 3; ++k) g[size_t(k)] += global[size_t(b.parent)][size_t(k)];
        global[i] = g;
        // Column by column, so the translation fills the last four numbers. With no rotation or
        // scale the inverse is the negated position: (0, -1.55, -0.05) for the head.
        float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -g[0], -g[1], -g[2], 1};
        ibm.insert(ibm.end(), m, m + 16);
        Json node = {{"name", std::string("J_") + b.name}, {"translation", {b.x, b.y, b.z}}};
        nodes.push_back(node);
    }
    // Links are stored on the parent in glTF. Leaf bones get no children key at all, because the
    // entry is created by the first push.
    for (size_t i = 0; i < bones.size(); ++i)
        if (bones[i].parent >= 0) nodes[size_t(bones[i].parent)]["children"].push_back(i);
    int a_ibm = add_accessor(ibm.data(), ibm.size() * 4, 5126, bones.size(), "MAT4");
    nodes.push_back({{"name", "Body"}, {"mesh", 0}, {"skin", 0}});
    Json joints = Json::array();
    for (size_t i = 0; i < bones.size(); ++i) joints.push_back(i);

    Image img(spec.texture_size, spec.texture_size, Color(1, 0, 0, 1));
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            img.set_pixel(
                x, y, glm::u8vec4(uint8_t(x * 37 + y), uint8_t(y * 91 + x * 3), uint8_t((x ^ y) * 13), 255));
    // A fixed colour that the tests look for after decoding; the formula above would give black
    // here.
    img.set_pixel(0, 0, glm::u8vec4(255, 0, 0, 255));
    std::string png = encode_png(img);
    int v_img = add_view(png.data(), png.size());
    // Ends the binary on a multiple of 4, so the byteLength written below is also the chunk length
    // that pack_glb produces.
    pad4(bin);

    Json& g = p.gltf;
    g["asset"] = {{"version", "2.0"}, {"generator", "varquel tests"}};
    g["scene"] = 0;
    // Two roots: the hips, which bring the other bones along, and the mesh node beside them. The
    // extra pair of braces makes an array holding one object.
    g["scenes"] = {{{"nodes", {0, FIXTURE_MESH_NODE}}}};
    g["nodes"] = nodes;
    g["skins"] = {{{"joints", joints}, {"inverseBindMatrices", a_ibm}}};
    g["meshes"] = {{{"name", "Body"},
                    {"primitives",
                     {{{"attributes",
                        {{"POSITION", a_pos},
                         {"NORMAL", a_nor},
                         {"TEXCOORD_0", a_uv},
                         {"JOINTS_0", a_jnt},
                         {"WEIGHTS_0", a_wgt}}},
                       {"indices", a_idx},
                       {"material", 0},
                       {"targets", {{{"POSITION", a_morph}}}}}}},
                    {"extras", {{"targetNames", {"Fcl_MTH_A"}}}}}};
    g["images"] = {{{"name", "tex"}, {"bufferView", v_img}, {"mimeType", "image/png"}}};
    g["textures"] = {{{"source", 0}}};
    g["materials"] = {{{"name", "Skin"}, {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}};
    g["accessors"] = accessors;
    g["bufferViews"] = views;
    g["buffers"] = {{{"byteLength", bin.size()}}};

    // Applied when writing the 0.x map, after omit_bones has been checked, so a spec names the
    // thumb leftThumbMetacarpal for either version.
    auto vrm_name = [&](const std::string& name) {
        if (spec.major == 0 && name == "leftThumbMetacarpal") return std::string("leftThumbProximal");
        return name;
    };
    // Both branches describe the same model in their version's own form, so one set of
    // expectations can cover them. For example, 1.0 keys the bones by name and binds expressions
    // to nodes with weights up to 1, while 0.x lists the bones in an array and binds to meshes
    // with weights up to 100.
    if (spec.major == 1) {
        Json human = Json::object();
        for (size_t i = 0; i < bones.size(); ++i)
            if (!spec.omit_bones.count(bones[i].name)) human[bones[i].name] = {{"node", i}};
        g["extensionsUsed"] = {"VRMC_vrm", "VRMC_springBone", "VRMC_materials_mtoon"};
        g["materials"][0]["extensions"]["VRMC_materials_mtoon"] = {{"specVersion", "1.0"},
                                                                   {"shadeColorFactor", {0.5, 0.25, 0.125}},
                                                                   {"shadingToonyFactor", 0.7},
                                                                   {"outlineWidthMode", "worldCoordinates"},
                                                                   {"outlineWidthFactor", 0.01}};
        g["extensions"]["VRMC_vrm"] = {
            {"specVersion", "1.0"},
            {"meta",
             {{"name", "Fixture One"},
              {"version", "3"},
              {"authors", {"Ada", "Bo"}},
              {"licenseUrl", "https://example.org/license"},
              {"thumbnailImage", 0},
              {"avatarPermission", "everyone"}}},
            {"humanoid", {{"humanBones", human}}},
            {"expressions",
             {{"preset",
               {{"aa",
                 {{"morphTargetBinds", {{{"node", FIXTURE_MESH_NODE}, {"index", 0}, {"weight", 1.0}}}}}},
                {"blink", {{"isBinary", true}}}}},
              {"custom",
               {{"Smirk",
                 {{"morphTargetBinds", {{{"node", FIXTURE_MESH_NODE}, {"index", 0}, {"weight", 0.5}}}}}}}}}},
            {"firstPerson",
             {{"meshAnnotations", {{{"node", FIXTURE_MESH_NODE}, {"type", "thirdPersonOnly"}}}}}},
            {"lookAt",
             {{"type", "bone"},
              {"offsetFromHeadBone", {0, 0.06, 0.02}},
              {"rangeMapHorizontalInner", {{"inputMaxValue", 60}, {"outputScale", 8}}}}}};
        g["extensions"]["VRMC_springBone"] = {
            {"specVersion", "1.0"}, {"springs", Json::array()}, {"colliders", Json::array()}};
    } else {
        Json human = Json::array();
        for (size_t i = 0; i < bones.size(); ++i)
            if (!spec.omit_bones.count(bones[i].name))
                human.push_back({{"bone", vrm_name(bones[i].name)}, {"node", i}});
        g["extensionsUsed"] = {"VRM"};
        g["extensions"]["VRM"] = {
            {"specVersion", "0.0"},
            {"meta",
             {{"title", "Fixture Zero"},
              {"version", "1"},
              {"author", "Ada"},
              {"licenseName", "CC_BY"},
              {"texture", 0}}},
            {"humanoid", {{"humanBones", human}}},
            {"blendShapeMaster",
             {{"blendShapeGroups",
               {{{"name", "A"},
                 {"presetName", "a"},
                 {"binds", {{{"mesh", 0}, {"index", 0}, {"weight", 100}}}}},
                {{"name", "Blink"}, {"presetName", "blink"}, {"binds", Json::array()}},
                {{"name", "Smirk"},
                 {"presetName", "unknown"},
                 {"binds", {{{"mesh", 0}, {"index", 0}, {"weight", 50}}}}}}}}},
            {"firstPerson",
             {{"firstPersonBone", 4},
              {"firstPersonBoneOffset", {{"x", 0}, {"y", 0.06}, {"z", 0.02}}},
              {"meshAnnotations", {{{"mesh", 0}, {"firstPersonFlag", "ThirdPersonOnly"}}}},
              {"lookAtTypeName", "Bone"}}},
            {"materialProperties",
             {{{"name", "Skin"},
               {"shader", "VRM/MToon"},
               {"floatProperties", {{"_ShadeToony", 0.7}, {"_OutlineWidthMode", 1}, {"_OutlineWidth", 1.0}}},
               {"vectorProperties", {{"_ShadeColor", {0.5, 0.25, 0.125, 1}}}},
               {"textureProperties", {{"_MainTex", 0}}}}}}};
    }
    return p;
}

// Writes a 12-byte header, then each chunk as length, type and data. Lengths count the padding:
// 1001 bytes of JSON and 10 of binary become 1004 and 12, for a total of 12 + 8 + 1004 + 8 + 12 =
// 1044. Nothing is checked against the JSON, so deliberately inconsistent parts pack as well.
inline std::string pack_glb(const Json& gltf, const std::string& bin) {
    std::string json = gltf.dump();
    // Spaces, because a JSON parser skips them after the closing brace and would stumble over zero
    // bytes.
    pad4(json, ' ');
    std::string b = bin;
    pad4(b);
    std::string out;
    // Copies the number in the machine's byte order, which is the order GLB asks for on
    // little-endian hosts.
    auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    out.append("glTF");
    u32(2);
    u32(uint32_t(12 + 8 + json.size() + (b.empty() ? 0 : 8 + b.size())));
    u32(uint32_t(json.size()));
    u32(0x4E4F534A);
    out += json;
    // An empty binary leaves out the whole chunk, header included, and the total above counts it
    // the same way.
    if (!b.empty()) {
        u32(uint32_t(b.size()));
        u32(0x004E4942);
        out += b;
    }
    return out;
}

inline std::string make_vrm(const VrmSpec& spec = {}) {
    auto p = make_vrm_parts(spec);
    return pack_glb(p.gltf, p.bin);
}

}  // namespace vq::test
