// The packaged default avatar: runs varquel-avatar-gen into a temporary folder (both the VRM 0.x
// file and the VRM 1.0 variant) and checks what other code relies on: the humanoid map with every
// finger bone, proportions, skinning, the mouth and blink morph targets, and that the committed
// file is exactly what the generator makes now.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <nlohmann/json.hpp>

#include "platform/core/files.h"
#include "tests/support/server_process.h"

namespace vq {
namespace {

using json = nlohmann::json;
// Names the VRM 0.x file both in the generator's output folder and in the media folder, so the
// stale-file test compares files of the same name.
const char* const VRM_NAME = "Vadaderuvura Vev.vrm";

// The two chunks of one GLB: `doc` is the parsed JSON and `bin` the raw bytes that buffer view
// offsets count into.
struct Glb {
    json doc;
    std::string bin;
};

// Parses a GLB container; records a test failure and returns an empty doc when it is malformed.
Glb parse_glb(const std::string& bytes) {
    // Reads a 32-bit word in host byte order, which matches GLB's on a little-endian machine. Past
    // the end it gives 0, so a short file fails the checks below instead of being read out of
    // bounds.
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    Glb g;
    // GLB starts with a 12-byte header (magic, version, total length). Each chunk then has its
    // length, its type and its data, so the JSON length is at 12, its type at 16 and its text at
    // 20.
    EXPECT_EQ(u32(0), 0x46546C67u) << "glTF magic";
    EXPECT_EQ(u32(4), 2u) << "version";
    EXPECT_EQ(u32(8), bytes.size()) << "declared length";
    uint32_t json_len = u32(12);
    EXPECT_EQ(u32(16), 0x4E4F534Au) << "JSON chunk first";
    EXPECT_EQ(json_len % 4, 0u);
    // Room is needed for the JSON and for the 8-byte header of the chunk after it: with 1000 bytes
    // of JSON that header starts at 1020, and the file must have at least 1028 bytes.
    if (20 + json_len + 8 > bytes.size()) {
        ADD_FAILURE() << "truncated";
        return g;
    }
    // The `false` turns parse exceptions off: bad JSON comes back as a discarded value, which the
    // next check reports.
    g.doc = json::parse(bytes.substr(20, json_len), nullptr, false);
    EXPECT_FALSE(g.doc.is_discarded());
    size_t at = 20 + json_len;
    uint32_t bin_len = u32(at);
    EXPECT_EQ(u32(at + 4), 0x004E4942u) << "BIN chunk second";
    // The BIN chunk must end exactly where the file does, so neither a third chunk nor trailing
    // bytes are accepted.
    EXPECT_EQ(at + 8 + bin_len, bytes.size());
    g.bin = bytes.substr(at + 8, bin_len);
    // Stricter than the format, which lets the chunk carry up to three padding bytes beyond the
    // buffer's byteLength.
    EXPECT_EQ(g.doc["buffers"][0]["byteLength"].get<size_t>(), g.bin.size());
    return g;
}

// Accessor contents as floats, `n` components per element (tightly packed data only).
std::vector<float> read_accessor(const Glb& g, int index) {
    const json& a = g.doc["accessors"][index];
    // Components per element. `at` throws for a type not listed here, such as MAT3, which fails
    // the test rather than giving a wrong count.
    static const std::map<std::string, int> WIDTH = {
        {"SCALAR", 1}, {"VEC2", 2}, {"VEC3", 3}, {"VEC4", 4}, {"MAT4", 16}};
    // Counts components, not elements: 10 VEC3 elements give 30 floats.
    size_t count = a["count"].get<size_t>() * WIDTH.at(a["type"].get<std::string>());
    const json& v = g.doc["bufferViews"][a["bufferView"].get<int>()];
    // The loop below steps by component size alone, so interleaved data would be read wrongly; a
    // stride is therefore a failure.
    EXPECT_FALSE(v.contains("byteStride"));
    // Both offsets are optional in glTF and default to 0; they add up to a position in `bin`.
    size_t off = v.value("byteOffset", 0) + a.value("byteOffset", 0);
    int comp = a["componentType"];
    // Bytes per component: 4 for float and 32-bit unsigned, 2 for 16-bit unsigned. Other types are
    // taken as one unsigned byte, which is how the last branch below reads them.
    size_t size = comp == 5126 || comp == 5125 ? 4 : comp == 5123 ? 2 : 1;
    // The data must end inside its own buffer view as well as inside the chunk; an accessor that
    // ran into the next view would pass the second check alone.
    EXPECT_LE(off + count * size, v.value("byteOffset", 0) + v["byteLength"].get<size_t>());
    EXPECT_LE(off + count * size, g.bin.size());
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i) {
        const char* p = g.bin.data() + off + i * size;
        if (comp == 5126) {
            std::memcpy(&out[i], p, 4);
        } else if (comp == 5125) {
            uint32_t u;
            std::memcpy(&u, p, 4);
            out[i] = static_cast<float>(u);
        } else if (comp == 5123) {
            uint16_t u;
            std::memcpy(&u, p, 2);
            out[i] = u;
        } else {
            out[i] = static_cast<uint8_t>(*p);
        }
    }
    return out;
}

// Rest positions of every node in the model's own frame, below the root's turn (translations only:
// the rig has no rest rotations; a VRM 0.x root carries the half turn of that format, which the
// skin's bind matrices are also below).
std::map<std::string, glm::vec3> node_positions(const Glb& g, std::map<int, glm::vec3>* by_index = nullptr) {
    std::map<std::string, glm::vec3> out;
    // A std::function because the lambda calls itself. It goes depth first, handing each node's
    // summed position to its children: a parent at (0, 1, 0) and a translation of (0, 0.1, 0) give
    // (0, 1.1, 0).
    std::function<void(int, glm::vec3)> walk = [&](int n, glm::vec3 parent) {
        const json& node = g.doc["nodes"][n];
        // Summing translations is right only while no node turns its children, so a rotation
        // anywhere but on Root fails here.
        if (node.value("name", "") != "Root") {
            EXPECT_FALSE(node.contains("rotation")) << node["name"];
        }
        glm::vec3 p = parent;
        if (node.contains("translation"))
            p += glm::vec3(node["translation"][0], node["translation"][1], node["translation"][2]);
        // Nodes that share a name overwrite one another here; `by_index` keeps them apart, which
        // the skin test needs because joints are node indices.
        out[node.value("name", "")] = p;
        if (by_index) (*by_index)[n] = p;
        for (const json& c : node.value("children", json::array())) walk(c.get<int>(), p);
    };
    // Only nodes reachable from the first scene get a position.
    for (const json& n : g.doc["scenes"][0]["nodes"]) walk(n.get<int>(), glm::vec3(0));
    return out;
}

// The 24 humanoid bones outside the fingers, spelled the same in both versions. The map test
// compares totals, so a bone added to the generator must be added here or in `finger_bones`.
const std::vector<std::string> CORE_BONES = {
    "hips",         "spine",         "chest",        "upperChest",    "neck",         "head",
    "leftEye",      "rightEye",      "leftShoulder", "rightShoulder", "leftUpperArm", "rightUpperArm",
    "leftLowerArm", "rightLowerArm", "leftHand",     "rightHand",     "leftUpperLeg", "rightUpperLeg",
    "leftLowerLeg", "rightLowerLeg", "leftFoot",     "rightFoot",     "leftToes",     "rightToes"};

// Every finger bone, in each version's naming (VRM 0.x names the thumb's three bones
// proximal, intermediate, distal; 1.0 names them metacarpal, proximal, distal).
std::vector<std::string> finger_bones(bool vrm1) {
    // Per side three thumb bones and four fingers of three, so 30 names; with the core bones the
    // humanoid map must hold 54.
    std::vector<std::string> out;
    for (std::string side : {"left", "right"}) {
        for (std::string seg : vrm1 ? std::vector<std::string>{"Metacarpal", "Proximal", "Distal"}
                                    : std::vector<std::string>{"Proximal", "Intermediate", "Distal"})
            out.push_back(side + "Thumb" + seg);
        for (std::string f : {"Index", "Middle", "Ring", "Little"})
            for (std::string seg : {"Proximal", "Intermediate", "Distal"}) out.push_back(side + f + seg);
    }
    return out;
}

// Runs the generator once per test suite, not once per test, as the tests only read its output.
// AvatarFileTest inherits the set-up and is a suite of its own, so it gets a fresh run.
class AvatarGenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder() = std::make_unique<vq::testing::TempFolder>("avatar_gen");
        // The single quotes keep paths with spaces whole in the shell. `--vrm1` takes the path of
        // the 1.0 file, and the last argument is the folder that receives the 0.x file. Only
        // standard output is dropped, so messages on standard error still show.
        std::string cmd = "'" + vq::testing::bin_dir() + "/varquel-avatar-gen' --no-thumbnail --vrm1 '" +
                          folder()->path + "/v1.vrm' '" + folder()->path + "' > /dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    static void TearDownTestSuite() { folder().reset(); }
    // Holds the folder in a function-local static, built on first use; it is null before set-up
    // and after tear-down, so `generated` may only be called from within a test.
    static std::unique_ptr<vq::testing::TempFolder>& folder() {
        static std::unique_ptr<vq::testing::TempFolder> f;
        return f;
    }
    // A missing file records a failure and gives an empty string, on which `parse_glb` then
    // reports its own failures and stops at "truncated".
    static std::string generated(bool vrm1) {
        auto bytes = read_file(folder()->path + (vrm1 ? "/v1.vrm" : std::string("/") + VRM_NAME));
        EXPECT_TRUE(bytes);
        return bytes.value_or("");
    }
    // The environment variable names the source root, so "/media" is added; the compiled-in
    // fallback is already the media folder.
    static std::string media(const std::string& name) {
        const char* root = std::getenv("VARQUEL_SOURCE_DIR");
        return (root ? std::string(root) + "/media" : std::string(VQ_TEST_MEDIA_DIR)) + "/" + name;
    }
};

// Compares byte for byte, so the generator has to be deterministic: a time stamp or an unstable
// order in its output would fail here on every run. Only the 0.x file has a packaged copy to
// compare.
TEST_F(AvatarGenTest, PackagedFilesAreWhatTheGeneratorMakesNow) {
    auto packaged = read_file(media(VRM_NAME));
    ASSERT_TRUE(packaged) << media(VRM_NAME);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files, megabytes of binary,
    // on a mismatch.
    EXPECT_TRUE(*packaged == generated(false))
        << "media/" << VRM_NAME << " is stale: run varquel-avatar-gen media";
    // 5 << 20 is 5,242,880 bytes, a limit of 5 MiB.
    EXPECT_LT(packaged->size(), 5u << 20);

    auto png = read_file(media("Vadaderuvura Vev.png"));
    ASSERT_TRUE(png);
    // The size is in bytes 16 to 23 of a PNG (width, then height), so this check has to stop the
    // test before `be32` reads them.
    ASSERT_GT(png->size(), 24u);
    // Starts at 1 because a PNG's first byte is 0x89, not a letter.
    EXPECT_EQ(png->substr(1, 3), "PNG");
    // PNG stores numbers big-endian, unlike GLB: bytes 00 00 01 00 give 256. The pointer is
    // unsigned so that bytes of 0x80 and more do not turn negative before the shifts.
    auto be32 = [&](size_t at) {
        const auto* p = reinterpret_cast<const unsigned char*>(png->data() + at);
        return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    };
    EXPECT_EQ(be32(16), 256u);
    EXPECT_EQ(be32(20), 256u);
}

// Runs each test once per file format; the parameter is true for VRM 1.0 and false for 0.x.
class AvatarFileTest : public AvatarGenTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AvatarFileTest, HumanoidMapNamesEveryBoneOnceWithTheStandardNodeNames) {
    bool vrm1 = GetParam();
    Glb g = parse_glb(generated(vrm1));
    std::map<std::string, int> map;
    if (vrm1) {
        ASSERT_TRUE(g.doc["extensions"].contains("VRMC_vrm"));
        // VRM 1.0 keys an object by bone name, while 0.x below lists bone and node pairs in an
        // array; both end up as name to node index.
        for (auto& [name, b] : g.doc["extensions"]["VRMC_vrm"]["humanoid"]["humanBones"].items())
            map[name] = b["node"];
    } else {
        ASSERT_TRUE(g.doc["extensions"].contains("VRM"));
        for (const json& b : g.doc["extensions"]["VRM"]["humanoid"]["humanBones"]) map[b["bone"]] = b["node"];
    }
    std::vector<std::string> want = CORE_BONES;
    for (auto& f : finger_bones(vrm1)) want.push_back(f);
    std::set<int> nodes;
    for (const std::string& b : want) {
        // Has to come before `map[b]`, which would add a missing bone with node 0 and so spoil the
        // size check below.
        ASSERT_TRUE(map.count(b)) << b;
        nodes.insert(map[b]);
    }
    // Every wanted bone is known to be present by now, so equal sizes mean that there are no
    // others.
    EXPECT_EQ(map.size(), want.size());
    EXPECT_EQ(nodes.size(), want.size()) << "two bones share a node";
    // Node names are the platform's humanoid names (the thumb's first bone is the metacarpal).
    EXPECT_EQ(g.doc["nodes"][map["hips"]]["name"], "Hips");
    // The same node is reached through a different key in each version, so this also catches thumb
    // names shifted by one segment.
    EXPECT_EQ(g.doc["nodes"][map[vrm1 ? "leftThumbMetacarpal" : "leftThumbProximal"]]["name"],
              "LeftThumbMetacarpal");
    EXPECT_EQ(g.doc["nodes"][map["rightLittleDistal"]]["name"], "RightLittleDistal");
}

TEST_P(AvatarFileTest, ProportionsTrianglesAndFacing) {
    const bool vrm1 = GetParam();
    Glb g = parse_glb(generated(vrm1));
    auto pos = node_positions(g);
    // In the file a VRM 0.x model faces -z, as that format's files do (a half turn about y at the
    // root), and a VRM 1.0 model +z; below the root both face +z.
    const json& root = g.doc["nodes"][0];
    EXPECT_EQ(root["name"], "Root");
    if (vrm1) {
        EXPECT_FALSE(root.contains("rotation"));
    } else {
        // A quaternion in x, y, z, w order: a turn by 180 degrees about y has sin 90° = 1 in y and
        // cos 90° = 0 in w.
        EXPECT_EQ(root.value("rotation", json::array()), json::parse("[0.0, 1.0, 0.0, 0.0]"));
    }
    size_t triangles = 0;
    // Starting values that any real extent replaces: the feet should be near 0 and the head above
    // 1.6.
    float top = -1, bottom = 1;
    for (const json& m : g.doc["meshes"])
        for (const json& p : m["primitives"]) {
            // An absent mode means 4, triangles, in glTF; the division by three below depends on
            // it.
            EXPECT_EQ(p.value("mode", 4), 4);
            triangles += g.doc["accessors"][p["indices"].get<int>()]["count"].get<size_t>() / 3;
            // Heights come from the accessor's declared min and max, so no vertex data is read
            // here.
            const json& a = g.doc["accessors"][p["attributes"]["POSITION"].get<int>()];
            top = std::max(top, a["max"][1].get<float>());
            bottom = std::min(bottom, a["min"][1].get<float>());
        }
    EXPECT_GE(triangles, 10000u);
    EXPECT_LE(triangles, 30000u);
    EXPECT_NEAR(bottom, 0.0f, 0.01f);
    EXPECT_GE(top, 1.6f);
    EXPECT_LE(top, 1.7f);
    for (const char* eye : {"LeftEye", "RightEye"}) {
        // A missing node would read as (0, 0, 0) through `operator[]` and fail this range.
        EXPECT_GE(pos[eye].y, 1.5f);
        EXPECT_LE(pos[eye].y, 1.6f);
        EXPECT_GT(pos[eye].z, pos["Head"].z) << "eyes in front: below the root the model faces +z";
    }
    // The avatar's left is +x when it faces +z; T-pose arms reach out level.
    EXPECT_GT(pos["LeftHand"].x, 0.5f);
    EXPECT_LT(pos["RightHand"].x, -0.5f);
    EXPECT_NEAR(pos["LeftHand"].y, pos["LeftUpperArm"].y, 0.02f);
    EXPECT_GT(pos["LeftToes"].z, pos["LeftFoot"].z);
    EXPECT_LT(pos["Hips"].y, pos["Head"].y);
}

TEST_P(AvatarFileTest, SkinWeightsAreNormalisedAndBlendAcrossJoints) {
    Glb g = parse_glb(generated(GetParam()));
    std::map<int, glm::vec3> by_index;
    node_positions(g, &by_index);
    const json& skin = g.doc["skins"][0];
    std::vector<int> joints = skin["joints"].get<std::vector<int>>();
    // Inverse bind matrices undo each joint's rest position.
    std::vector<float> ibm = read_accessor(g, skin["inverseBindMatrices"]);
    // Sixteen floats per joint; the loop below indexes on the strength of this.
    ASSERT_EQ(ibm.size(), joints.size() * 16);
    for (size_t j = 0; j < joints.size(); ++j) {
        glm::vec3 p = by_index[joints[j]];
        // Matrices are column-major, so elements 12 to 14 are the translation. Without rest
        // rotations the inverse is simply the negated position: a joint at y = 1.5 has -1.5 in
        // element 13.
        EXPECT_NEAR(ibm[j * 16 + 12], -p.x, 1e-5f) << j;
        EXPECT_NEAR(ibm[j * 16 + 13], -p.y, 1e-5f) << j;
        EXPECT_NEAR(ibm[j * 16 + 14], -p.z, 1e-5f) << j;
        EXPECT_EQ(ibm[j * 16 + 0], 1.0f);
        EXPECT_EQ(ibm[j * 16 + 15], 1.0f);
    }
    // Gives the place in the skin's joint list, not the node index, because that is what JOINTS_0
    // refers to. A name not found gives -1, which no vertex carries, so its pair stays at 0 and
    // fails at the end.
    auto joint_of = [&](const std::string& name) {
        for (size_t j = 0; j < joints.size(); ++j)
            if (g.doc["nodes"][joints[j]]["name"] == name) return static_cast<int>(j);
        return -1;
    };
    // Pairs of bones across a joint; a smooth skin has vertices shared between them.
    const std::pair<const char*, const char*> JOINTS[] = {{"LeftUpperArm", "LeftLowerArm"},
                                                          {"RightLowerArm", "RightHand"},
                                                          {"LeftUpperLeg", "LeftLowerLeg"},
                                                          {"Spine", "Chest"},
                                                          {"LeftIndexProximal", "LeftIndexIntermediate"}};
    std::map<int, int> shared;
    size_t vertices = 0;
    for (const json& m : g.doc["meshes"])
        for (const json& p : m["primitives"]) {
            std::vector<float> ji = read_accessor(g, p["attributes"]["JOINTS_0"]);
            std::vector<float> w = read_accessor(g, p["attributes"]["WEIGHTS_0"]);
            ASSERT_EQ(ji.size(), w.size());
            EXPECT_FALSE(p["attributes"].contains("JOINTS_1")) << "at most four influences";
            for (size_t v = 0; v < w.size(); v += 4) {
                float sum = 0;
                std::map<int, float> by_joint;
                for (int k = 0; k < 4; ++k) {
                    EXPECT_GE(w[v + k], 0.0f);
                    ASSERT_LT(ji[v + k], joints.size());
                    sum += w[v + k];
                    // Slots of weight 0 are skipped: they have no influence, so they may repeat a
                    // joint.
                    if (w[v + k] > 0) {
                        EXPECT_FALSE(by_joint.count(static_cast<int>(ji[v + k]))) << "joint listed twice";
                        by_joint[static_cast<int>(ji[v + k])] = w[v + k];
                    }
                }
                // An ASSERT, so that a bad skin stops at its first vertex instead of printing
                // thousands of failures.
                ASSERT_NEAR(sum, 1.0f, 2e-6f) << "vertex " << v / 4;
                for (size_t k = 0; k < std::size(JOINTS); ++k) {
                    int a = joint_of(JOINTS[k].first), b = joint_of(JOINTS[k].second);
                    // Both bones need a real share: weights of 0.7 and 0.3 count as blended, 0.9
                    // and 0.1 do not. A joint absent from this vertex reads as 0.
                    if (by_joint[a] >= 0.25f && by_joint[b] >= 0.25f) ++shared[static_cast<int>(k)];
                }
            }
            vertices += w.size() / 4;
        }
    EXPECT_GT(vertices, 5000u);
    for (size_t k = 0; k < std::size(JOINTS); ++k)
        EXPECT_GE(shared[static_cast<int>(k)], 8) << JOINTS[k].first << " / " << JOINTS[k].second;
}

TEST_P(AvatarFileTest, MouthAndBlinkExpressionsBindMorphTargets) {
    bool vrm1 = GetParam();
    Glb g = parse_glb(generated(vrm1));
    // Find the mesh with the morph targets and the index of "A".
    int mesh = -1, a_index = -1;
    std::vector<std::string> names;
    for (size_t m = 0; m < g.doc["meshes"].size(); ++m) {
        const json& me = g.doc["meshes"][m];
        // Extras mark the mesh that has morph targets; if several had them, the last would be
        // used.
        if (!me.contains("extras")) continue;
        names = me["extras"]["targetNames"].get<std::vector<std::string>>();
        mesh = static_cast<int>(m);
        for (const json& p : me["primitives"]) {
            // Targets are addressed by index alone, so each primitive needs the full list even
            // where a target moves nothing in it.
            ASSERT_EQ(p["targets"].size(), names.size()) << "every primitive carries every target";
            EXPECT_EQ(p["extras"]["targetNames"], me["extras"]["targetNames"]);
        }
    }
    ASSERT_GE(mesh, 0);
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == "A") a_index = static_cast<int>(i);
    ASSERT_GE(a_index, 0) << "morph target A";
    // "A" opens the mouth: some vertex moves down by several millimetres.
    float drop = 0;
    for (const json& p : g.doc["meshes"][mesh]["primitives"]) {
        // Target positions are offsets from the base mesh. The loop visits the y values at 1, 4, 7
        // and so on, negated so that a downward move of 0.02 counts as 0.02.
        std::vector<float> d = read_accessor(g, p["targets"][a_index]["POSITION"]);
        for (size_t i = 1; i < d.size(); i += 3) drop = std::max(drop, -d[i]);
    }
    EXPECT_GT(drop, 0.005f);

    // The expression presets each name existing morph targets of that mesh.
    std::map<std::string, std::vector<int>> binds;
    // VRM 1.0 binds a morph target through the node that carries the mesh, 0.x through the mesh
    // index itself, so both are needed.
    int mesh_node = -1;
    for (size_t n = 0; n < g.doc["nodes"].size(); ++n)
        if (g.doc["nodes"][n].value("mesh", -1) == mesh) mesh_node = static_cast<int>(n);
    if (vrm1) {
        for (auto& [name, e] : g.doc["extensions"]["VRMC_vrm"]["expressions"]["preset"].items())
            for (const json& b : e["morphTargetBinds"]) {
                EXPECT_EQ(b["node"], mesh_node);
                binds[name].push_back(b["index"]);
            }
    } else {
        for (const json& grp : g.doc["extensions"]["VRM"]["blendShapeMaster"]["blendShapeGroups"])
            for (const json& b : grp["binds"]) {
                EXPECT_EQ(b["mesh"], mesh);
                binds[grp["presetName"]].push_back(b["index"]);
            }
    }
    // The order matters: the first entry is the open vowel in both versions, and it is checked
    // against target "A" below.
    const std::vector<std::string> presets =
        vrm1 ? std::vector<std::string>{"aa", "ih", "ou", "ee", "oh", "blink"}
             : std::vector<std::string>{"a", "i", "u", "e", "o", "blink"};
    for (const std::string& p : presets) {
        // A preset missing from the file reads as an empty list here, so absent and unbound
        // presets fail alike.
        ASSERT_FALSE(binds[p].empty()) << p;
        for (int i : binds[p]) EXPECT_LT(i, static_cast<int>(names.size())) << p;
    }
    // Exactly one bind: "A" mixed with another target would fail too.
    EXPECT_EQ(binds[presets[0]], std::vector<int>{a_index});
    EXPECT_EQ(binds["blink"].size(), 2u) << "both eyes";
}

TEST_P(AvatarFileTest, MetaMaterialsAndFirstPerson) {
    bool vrm1 = GetParam();
    Glb g = parse_glb(generated(vrm1));
    auto pos = node_positions(g);
    int head = -1;
    for (size_t n = 0; n < g.doc["nodes"].size(); ++n)
        if (g.doc["nodes"][n]["name"] == "Head") head = static_cast<int>(n);
    size_t materials = g.doc["materials"].size();
    EXPECT_GE(materials, 4u);
    if (vrm1) {
        const json& v = g.doc["extensions"]["VRMC_vrm"];
        EXPECT_EQ(v["meta"]["name"], "Vadaderuvura Vev");
        EXPECT_FALSE(v["meta"]["authors"].empty());
        EXPECT_EQ(v["humanoid"]["humanBones"]["head"]["node"], head);
        // One annotation per mesh, so a mesh added to the generator needs its own entry.
        EXPECT_EQ(v["firstPerson"]["meshAnnotations"].size(), g.doc["meshes"].size());
        for (const json& m : g.doc["materials"])
            EXPECT_TRUE(m["extensions"].contains("VRMC_materials_mtoon")) << m["name"];
    } else {
        const json& v = g.doc["extensions"]["VRM"];
        EXPECT_EQ(v["meta"]["title"], "Vadaderuvura Vev");
        EXPECT_FALSE(v["meta"]["author"].get<std::string>().empty());
        EXPECT_FALSE(v["meta"]["licenseName"].get<std::string>().empty());
        EXPECT_EQ(v["firstPerson"]["firstPersonBone"], head);
        EXPECT_EQ(v["firstPerson"]["meshAnnotations"].size(), g.doc["meshes"].size());
        // The eye offset from the head bone lands between the eyes.
        glm::vec3 off(v["firstPerson"]["firstPersonBoneOffset"]["x"],
                      v["firstPerson"]["firstPersonBoneOffset"]["y"],
                      v["firstPerson"]["firstPersonBoneOffset"]["z"]);
        glm::vec3 eye = (pos["LeftEye"] + pos["RightEye"]) * 0.5f;
        // The offset can be added as it stands because the head has no rest rotation; the
        // tolerance is a tenth of a millimetre.
        EXPECT_LT(glm::length(pos["Head"] + off - eye), 1e-4f);
        // The two lists are matched by index, so equal length is required before the loop, and the
        // names inside it show that the order agrees.
        ASSERT_EQ(v["materialProperties"].size(), materials);
        for (size_t i = 0; i < materials; ++i) {
            const json& mp = v["materialProperties"][i];
            EXPECT_EQ(mp["name"], g.doc["materials"][i]["name"]);
            EXPECT_EQ(mp["shader"], "VRM/MToon");
            EXPECT_EQ(mp["vectorProperties"]["_Color"].size(), 4u);
            EXPECT_EQ(mp["vectorProperties"]["_ShadeColor"].size(), 4u);
        }
    }
    for (const json& m : g.doc["materials"])
        EXPECT_EQ(m["pbrMetallicRoughness"]["baseColorFactor"].size(), 4u);
}

// The ponytail: a chain of bones from the head, outside the humanoid map, swung by one spring
// that the head's sphere collider keeps off the face.
TEST_P(AvatarFileTest, PonytailBonesHangFromTheHeadOnASpring) {
    bool vrm1 = GetParam();
    Glb g = parse_glb(generated(vrm1));
    const json& nodes = g.doc["nodes"];
    int head = -1;
    std::vector<int> chain;
    for (size_t n = 0; n < nodes.size(); ++n) {
        if (nodes[n]["name"] == "Head") head = static_cast<int>(n);
        // Collected in node order, which the walk below takes as the order from the head outwards;
        // the generator must number the chain that way.
        if (nodes[n]["name"].get<std::string>().starts_with("HairTail")) chain.push_back(static_cast<int>(n));
    }
    ASSERT_GE(head, 0);
    ASSERT_EQ(chain.size(), 4u);
    int parent = head;
    for (int b : chain) {
        const json& kids = nodes[parent]["children"];
        EXPECT_NE(std::find(kids.begin(), kids.end(), json(b)), kids.end()) << nodes[b]["name"];
        // The first bone may sit up to 0.2 above the head bone, where the tail is tied; each later
        // one has to lie below its parent.
        EXPECT_LT(nodes[b]["translation"][1].get<double>(), parent == head ? 0.2 : 0.0) << "hangs down";
        parent = b;
    }
    const json& joints = g.doc["skins"][0]["joints"];
    // A bone outside the skin's joint list could swing without moving any vertices.
    for (int b : chain) EXPECT_NE(std::find(joints.begin(), joints.end(), json(b)), joints.end());
    if (vrm1) {
        EXPECT_NE(
            std::find(g.doc["extensionsUsed"].begin(), g.doc["extensionsUsed"].end(), "VRMC_springBone"),
            g.doc["extensionsUsed"].end());
        const json& sb = g.doc["extensions"]["VRMC_springBone"];
        EXPECT_EQ(sb["colliders"][0]["node"], head);
        EXPECT_GT(sb["colliders"][0]["shape"]["sphere"]["radius"].get<double>(), 0.05);
        const json& spring = sb["springs"][0];
        // A 1.0 spring lists each joint of the chain with its own settings; the 0.x group below
        // names just the first bone, and its descendants follow.
        ASSERT_EQ(spring["joints"].size(), chain.size());
        for (size_t k = 0; k < chain.size(); ++k) {
            EXPECT_EQ(spring["joints"][k]["node"], chain[k]);
            EXPECT_GT(spring["joints"][k]["stiffness"].get<double>(), 0.0);
        }
        // `json({0})` is the array [0], the index of the first collider group, not the number 0.
        EXPECT_EQ(spring["colliderGroups"], json({0}));
    } else {
        const json& sa = g.doc["extensions"]["VRM"]["secondaryAnimation"];
        EXPECT_EQ(sa["colliderGroups"][0]["node"], head);
        EXPECT_GT(sa["colliderGroups"][0]["colliders"][0]["radius"].get<double>(), 0.05);
        ASSERT_EQ(sa["boneGroups"].size(), 1u);
        EXPECT_EQ(sa["boneGroups"][0]["bones"], json({chain.front()}));
        // "stiffiness" is the VRM 0.x format's own spelling; a corrected key would not be found.
        EXPECT_GT(sa["boneGroups"][0]["stiffiness"].get<double>(), 0.0);
        EXPECT_EQ(sa["boneGroups"][0]["colliderGroups"], json({0}));
    }
}

// Names the runs Vrm0 and Vrm1 in place of the default parameter names, so a failure shows its
// format.
INSTANTIATE_TEST_SUITE_P(Versions, AvatarFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Vrm1" : "Vrm0"; });

}  // namespace
}  // namespace vq
