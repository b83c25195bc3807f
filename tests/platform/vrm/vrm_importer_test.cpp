/*
 * Builds VRM files in memory, imports them and compares the result with what the fixture is known
 * to contain. Accepted files are checked field by field; refused ones must give an error, no model
 * and a message naming the cause. Further tests start the varquel-vrm program as a child process
 * and judge its exit status, its output and its peak memory. Those tests and the one for the
 * packaged avatar need VARQUEL_BIN_DIR in the environment. Tests that write files use a temporary
 * directory with the process id in its name, so that parallel runs keep apart, and delete it at
 * the end.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/scene/mtoon_material.h"
#include "platform/scene/skinned_mesh_instance.h"
#include "platform/vrm/vrm_importer.h"
#include "tests/platform/vrm/vrm_fixture.h"

namespace vq {
namespace {

using test::make_vrm;
using test::VrmSpec;

// Compares the distance between the points, not each axis. A NaN makes the comparison false, so it
// counts as not near.
bool near(const Vec3& a, const Vec3& b, float eps = 1e-4f) {
    return glm::length(a - b) < eps;
}

// The parameter is the VRM major version handed to the fixture.
class BothVersions : public ::testing::TestWithParam<int> {};

// Runs the same expectations on both versions. Where major is consulted the results really differ:
// the version strings, the title, the facing direction and the name of the extension.
TEST_P(BothVersions, ImportsTheWholeModelUnderOneVocabulary) {
    int major = GetParam();
    auto r = import_vrm(make_vrm({.major = major}));
    // Has to be an ASSERT, which leaves the test: the next line dereferences the model, and a
    // refused import has none.
    ASSERT_TRUE(r.ok()) << r.message;
    const VrmModel& m = *r.model;
    EXPECT_EQ(m.vrm_major, major);
    EXPECT_EQ(m.spec_version, major == 1 ? "1.0" : "0.0");
    EXPECT_EQ(m.meta.title, major == 1 ? "Fixture One" : "Fixture Zero");
    ASSERT_FALSE(m.meta.authors.empty());
    // 1.0 stores a list of authors and 0.x a single string; both arrive as a list with the same
    // first entry.
    EXPECT_EQ(m.meta.authors[0], "Ada");
    ASSERT_TRUE(m.meta.thumbnail);
    EXPECT_EQ(m.meta.thumbnail->width(), 2);

    // Bones: standard names on the skeleton, the node names in the map; the thumb's first joint
    // is Metacarpal whichever version's name the file used.
    ASSERT_TRUE(m.skeleton);
    EXPECT_EQ(m.skeleton->name(), "GeneralSkeleton");
    EXPECT_EQ(m.bone_nodes[size_t(HumanoidBone::HIPS)], "J_hips");
    EXPECT_EQ(m.bone_nodes[size_t(HumanoidBone::LEFT_THUMB_METACARPAL)], "J_leftThumbMetacarpal");
    for (const char* name :
         {"Hips", "Spine", "Chest", "Neck", "Head", "LeftHand", "RightFoot", "LeftThumbMetacarpal"})
        EXPECT_GE(m.skeleton->find_bone(name), 0) << name;
    // The 0.x file does use leftThumbProximal for the first thumb joint, so finding no bone of
    // that name shows that it was renamed and not just copied.
    EXPECT_EQ(m.skeleton->find_bone("LeftThumbProximal"), -1);
    EXPECT_GE(m.skeleton->find_bone("Body"), 0);  // non-humanoid nodes keep their own names
    EXPECT_EQ(m.skeleton->bone_parent(m.skeleton->find_bone("Head")), m.skeleton->find_bone("Neck"));

    // The model faces +z whichever way the file faced: 0.x files are turned half a circle.
    Vec3 head = m.skeleton->bone_global_rest(m.skeleton->find_bone("Head")).origin;
    // The bone offsets add up to (0, 1.55, 0.05). Half a turn about the y axis negates x and z and
    // leaves the height, hence -0.05 for 0.x.
    EXPECT_TRUE(near(head, Vec3(0, 1.55f, major == 1 ? 0.05f : -0.05f)))
        << head.x << " " << head.y << " " << head.z;

    // Mesh: skinned quad with its morph target; at rest the joint matrices undo the bind exactly.
    auto* body = m.scene->find_child_of_type<SkinnedMeshInstance>("Body");
    ASSERT_TRUE(body);
    ASSERT_TRUE(body->mesh());
    EXPECT_TRUE(body->mesh()->has_skin());
    EXPECT_EQ(body->mesh()->triangle_count(), 2u);
    ASSERT_EQ(body->mesh()->blend_shape_count(), 1);
    EXPECT_EQ(body->mesh()->blend_shapes[0].name, "Fcl_MTH_A");
    EXPECT_EQ(body->skeleton(), m.skeleton);
    std::vector<glm::mat4> joints;
    body->compute_joint_matrices(joints);
    ASSERT_EQ(joints.size(), test::fixture_bones().size());
    // In 1.0 each joint's rest times its inverse bind is the identity. In 0.x the half turn
    // remains, and it has to be the same for all joints or the mesh would tear at rest.
    glm::mat4 expected =
        major == 1 ? glm::mat4(1)
                   : Transform(Basis::from_axis_angle(Vec3(0, 1, 0), float(M_PI)), Vec3(0)).to_mat4();
    for (size_t j = 0; j < joints.size(); ++j)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(glm::length(joints[j][c] - expected[c]), 0.0f, 1e-4f) << "joint " << j;

    // Expressions: presets share one name set; 0.x weights (0..100) arrive as 0..1.
    const VrmExpression* aa = m.find_expression("aa");
    ASSERT_TRUE(aa);
    EXPECT_EQ(aa->preset, "aa");
    ASSERT_EQ(aa->binds.size(), 1u);
    EXPECT_EQ(aa->binds[0].node, "Body");
    // An index into the mesh's blend shapes, where 0 is Fcl_MTH_A, the one target the fixture has.
    EXPECT_EQ(aa->binds[0].blend_shape, 0);
    EXPECT_FLOAT_EQ(aa->binds[0].weight, 1.0f);
    EXPECT_TRUE(m.find_expression("blink"));
    const VrmExpression* smirk = m.find_expression("Smirk");
    ASSERT_TRUE(smirk);
    EXPECT_EQ(smirk->preset, "");
    ASSERT_EQ(smirk->binds.size(), 1u);
    EXPECT_FLOAT_EQ(smirk->binds[0].weight, 0.5f);

    // Materials carry MToon as data, and draw with our MToon shader (its outline as the next pass).
    ASSERT_EQ(m.materials.size(), 1u);
    EXPECT_EQ(m.materials[0].shader, "mtoon");
    EXPECT_EQ(m.materials[0].material->kind(), Material::Kind::SHADER);
    EXPECT_EQ(m.materials[0].material->fragment_source(), mtoon_fragment_source());
    ASSERT_TRUE(m.materials[0].material->next_pass);
    EXPECT_FLOAT_EQ(m.materials[0].mtoon.shading_toony, 0.7f);
    EXPECT_NEAR(m.materials[0].mtoon.shade_color.g, 0.25f, 1e-6f);
    EXPECT_EQ(m.materials[0].mtoon.outline_width_mode, "worldCoordinates");
    // The 0.x file says 1.0 and the 1.0 file says 0.01 for the same outline, so the older value
    // has to be divided by 100 on import.
    EXPECT_NEAR(m.materials[0].mtoon.outline_width, 0.01f, 1e-6f);
    EXPECT_EQ(body->material(), m.materials[0].material);
    // Compares addresses: the lookup has to return the model's own entry, not a copy of it.
    EXPECT_EQ(m.material_info(body->material().get()), &m.materials[0]);
    ASSERT_TRUE(m.materials[0].mtoon.base_texture);
    // The fixture paints this corner red and its neighbours otherwise, so the check covers the
    // decoding and the origin of the rows together.
    EXPECT_EQ(m.materials[0].mtoon.base_texture->image().pixel(0, 0), glm::u8vec4(255, 0, 0, 255));

    // First person and look-at; the eye offset is also a node beside the bones for the rig.
    ASSERT_EQ(m.first_person.annotations.size(), 1u);
    EXPECT_EQ(m.first_person.annotations[0].node, "Body");
    EXPECT_EQ(m.first_person.annotations[0].type, "thirdPersonOnly");
    EXPECT_TRUE(near(m.look_at.offset_from_head, Vec3(0, 0.06f, 0.02f)));
    Node3D* look = m.scene->find_child("LookOffset");
    ASSERT_TRUE(look);
    EXPECT_TRUE(near(look->position(), Vec3(0, 0.06f, 0.02f)));

    // The extension's raw JSON is kept next to the converted fields, under the name the file used.
    EXPECT_TRUE(m.extensions.contains(major == 1 ? "VRMC_vrm" : "VRM"));
    // The streamed message is evaluated after a failure alone, and then problems has a first entry
    // to show.
    EXPECT_TRUE(m.problems.empty()) << m.problems[0];
}

// Runs the suite once for 0.x and once for 1.0.
INSTANTIATE_TEST_SUITE_P(Vrm, BothVersions, ::testing::Values(0, 1));

TEST(VrmImporter, KeepsExtensionJsonWhole) {
    auto r = import_vrm(make_vrm({.major = 1}));
    ASSERT_TRUE(r.ok()) << r.message;
    // Empty arrays are what a lossy extension reader drops.
    const Json& spring = r.model->extensions["VRMC_springBone"];
    ASSERT_TRUE(spring.contains("springs"));
    EXPECT_TRUE(spring["springs"].is_array());
    // A material's own extensions are kept too, under a key made from the material's index.
    EXPECT_TRUE(r.model->extensions.contains("materials/0"));
}

// Takes the names out of the humanoid map while the nodes stay. The head still hangs below the
// unnamed chest and neck nodes, so the chain of bones has no gap.
TEST(VrmImporter, OptionalBonesMayBeMissing) {
    auto r = import_vrm(make_vrm({.major = 1, .omit_bones = {"chest", "neck", "leftThumbMetacarpal"}}));
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_FALSE(r.model->has_bone(HumanoidBone::CHEST));
    EXPECT_FALSE(r.model->has_bone(HumanoidBone::NECK));
    EXPECT_TRUE(r.model->has_bone(HumanoidBone::HEAD));
    EXPECT_EQ(r.model->skeleton->find_bone("Chest"), -1);
    EXPECT_GE(r.model->skeleton->find_bone("J_chest"), 0);  // still a bone, under its node name
}

TEST(VrmImporter, SplitsBigMeshesIntoPartsThatExpressionsFollow) {
    // 4 + 40000 vertices make 10001 quads, or 20002 triangles. At 10240 vertices a part at most,
    // that takes at least four parts.
    auto r = import_vrm(make_vrm({.major = 0, .extra_vertices = 40000}));
    ASSERT_TRUE(r.ok()) << r.message;
    const VrmModel& m = *r.model;
    ASSERT_GE(m.meshes.size(), 4u);
    size_t triangles = 0, vertices = 0;
    for (const auto& mesh : m.meshes) {
        EXPECT_LE(mesh->vertex_count(), 10240u);
        EXPECT_TRUE(mesh->has_skin());
        ASSERT_EQ(mesh->blend_shape_count(), 1);
        // The deltas must be split along with the vertices; one for each vertex of the part, not
        // of the whole mesh.
        EXPECT_EQ(mesh->blend_shapes[0].position_deltas.size(), mesh->vertex_count());
        triangles += mesh->triangle_count();
        vertices += mesh->vertex_count();
    }
    EXPECT_EQ(triangles, 40004u / 2);
    // Only the vertices of quads cut at a part boundary are repeated.
    EXPECT_GE(vertices, 40004u);
    // The two triangles of a quad share two vertices. If a boundary falls between them, those two
    // are needed in both parts, so each part adds two at most.
    EXPECT_LE(vertices, 40004u + 2 * m.meshes.size());
    // The quad's top vertices follow the head and carry the morph: kept together per vertex.
    const auto& last = *m.meshes.back();
    // Top vertices have joint 4 and a morph offset of 0.1, bottom ones joint 0 and no offset. If
    // splitting reordered one array without the other, the two sides would disagree. The last part
    // is used because its vertices have been renumbered the most.
    for (size_t v = 0; v < last.vertex_count(); ++v)
        EXPECT_EQ(last.bone_indices[v].x == 4, last.blend_shapes[0].position_deltas[v].y > 0.0f) << v;
    const VrmExpression* aa = m.find_expression("aa");
    ASSERT_TRUE(aa);
    // The file has one bind for the whole mesh. It must become one per part, or the expression
    // would move just a piece of the body.
    EXPECT_EQ(aa->binds.size(), m.meshes.size());
    EXPECT_TRUE(m.scene->find_child("Body_part1"));
}

// Changes one instance and looks at the other. Poses and blend shape weights must be separate,
// while the meshes are shared.
TEST(VrmImporter, InstancesAreIndependentCopies) {
    auto r = import_vrm(make_vrm());
    ASSERT_TRUE(r.ok()) << r.message;
    auto a = r.model->instantiate();
    auto b = r.model->instantiate();
    auto* sa = a->find_child_of_type<Skeleton3D>();
    auto* sb = b->find_child_of_type<Skeleton3D>();
    ASSERT_TRUE(sa && sb);
    // An instance that returned the model's own skeleton would let one avatar's pose leak into the
    // model and into later copies.
    EXPECT_NE(sa, r.model->skeleton);
    EXPECT_EQ(sa->bone_count(), r.model->skeleton->bone_count());
    int head = sa->find_bone("Head");
    sa->set_bone_pose_position(head, Vec3(0, 5, 0));
    EXPECT_FALSE(near(sb->bone_pose(head).origin, Vec3(0, 5, 0)));
    auto* ma = a->find_child_of_type<SkinnedMeshInstance>("Body");
    auto* mb = b->find_child_of_type<SkinnedMeshInstance>("Body");
    ASSERT_TRUE(ma && mb);
    // The copied mesh must point to the skeleton in its own tree. A pointer left over from the
    // source would follow the wrong pose.
    EXPECT_EQ(ma->skeleton(), sa);
    EXPECT_EQ(ma->mesh(), mb->mesh());  // geometry is shared
    EXPECT_EQ(ma->skin().size(), test::fixture_bones().size());
    ma->set_blend_shape_weight(0, 1.0f);
    EXPECT_FLOAT_EQ(mb->blend_shape_weight(0), 0.0f);
    EXPECT_TRUE(a->find_child("LookOffset"));
}

TEST(VrmImporter, ImportsOnSeveralThreadsAtOnce) {
    std::string bytes = make_vrm({.major = 0});
    std::vector<std::thread> threads;
    // Integers and not bool: vector<bool> packs its elements into shared words, so threads writing
    // neighbouring slots would race. Here each thread writes an element of its own.
    std::vector<int> ok(4, 0);
    // The input bytes are shared by reference and just read. The index is captured by value,
    // because the loop goes on changing i while the threads run.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { ok[size_t(i)] = import_vrm(bytes).ok() ? 1 : 0; });
    // Joining first makes the results visible here and keeps bytes alive for as long as a thread
    // may read it.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, std::vector<int>(4, 1));
}

// Passes plain JSON text without a GLB header. The binary travels inside it as a base64 data URI
// on the buffer.
TEST(VrmImporter, ReadsGltfJsonWithEmbeddedBuffer) {
    auto p = test::make_vrm_parts({.major = 1});
    std::string b64;
    {
        static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const std::string& s = p.bin;
        // Three bytes give four characters of 6 bits each: 4D 61 6E becomes TWFu. A last group of
        // two bytes ends in one = and a single byte in two.
        for (size_t i = 0; i < s.size(); i += 3) {
            // Through uint8_t first: where char is signed, a byte such as 0xFF would otherwise
            // widen to a negative number and set the bits above its place.
            uint32_t v = uint32_t(uint8_t(s[i])) << 16;
            if (i + 1 < s.size()) v |= uint32_t(uint8_t(s[i + 1])) << 8;
            if (i + 2 < s.size()) v |= uint8_t(s[i + 2]);
            b64 += A[(v >> 18) & 63];
            b64 += A[(v >> 12) & 63];
            b64 += i + 1 < s.size() ? A[(v >> 6) & 63] : '=';
            b64 += i + 2 < s.size() ? A[v & 63] : '=';
        }
    }
    p.gltf["buffers"][0]["uri"] = "data:application/octet-stream;base64," + b64;
    auto r = import_vrm(p.gltf.dump());
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.model->meshes.size(), 1u);
}

// One refused input. make is a function so that each file is built when its turn comes; the large
// ones then do not all sit in memory together.
struct Broken {
    const char* what;
    std::function<std::string()> make;
    const char* message;  // part of the refusal's message
};

// Edits the JSON before packing, so the GLB lengths stay right and the importer gets as far as the
// edited part.
std::string broken_json(const std::function<void(Json&)>& edit, int major = 1) {
    auto p = test::make_vrm_parts({.major = major});
    edit(p.gltf);
    return test::pack_glb(p.gltf, p.bin);
}

// Each case starts from a fixture that imports and changes one thing, so the refusal can be put
// down to that change. The size cases go just past a limit by repeating references, which keeps
// most of the files small.
TEST(VrmImporter, RefusesBrokenFilesWithAReason) {
    const std::vector<Broken> cases = {
        {"empty", [] { return std::string(); }, "empty"},
        {"oversized", [] { return make_vrm() + std::string(20 * 1024 * 1024, '\0'); }, "too large"},
        {"not glTF", [] { return std::string("PK\3\4 this is a zip"); }, "not a glTF"},
        {"truncated",
         [] {
             std::string s = make_vrm();
             // The header still states the full length, and half of the bytes are there.
             return s.substr(0, s.size() / 2);
         },
         "truncated"},
        {"bad JSON chunk",
         [] {
             std::string s = make_vrm();
             // The JSON text starts at byte 20, after 12 header bytes and 8 for the chunk header,
             // so this overwrites its fifth byte.
             s[24] = '#';
             return s;
         },
         "malformed glTF"},
        {"plain glTF", [] { return broken_json([](Json& g) { g.erase("extensions"); }); }, "not a VRM"},
        {"no humanoid",
         [] { return broken_json([](Json& g) { g["extensions"]["VRMC_vrm"].erase("humanoid"); }); },
         "not a humanoid"},
        {"no head (1.0)", [] { return make_vrm({.major = 1, .omit_bones = {"head"}}); }, "missing Head"},
        {"no hips (0.x)",
         [] {
             // Two bones at once, to check that the message lists them both and does not stop at
             // the first.
             return make_vrm({.major = 0, .omit_bones = {"hips", "leftFoot"}});
         },
         "missing Hips, LeftFoot"},
        {"bone node out of range",
         [] {
             // The fixture has 19 nodes, so 999 is far outside.
             return broken_json([](Json& g) {
                 g["extensions"]["VRMC_vrm"]["humanoid"]["humanBones"]["head"]["node"] = 999;
             });
         },
         "does not exist"},
        {"accessor past its buffer",
         [] { return broken_json([](Json& g) { g["accessors"][0]["count"] = 100000; }); }, ""},
        {"index past the vertices",
         [] {
             // Lowers the count of all vertex data together, morph included, so that the accessors
             // agree with each other. Accessor 5, the indices, keeps its values 0 to 3 and now
             // points past the two vertices left.
             return broken_json([](Json& g) {
                 g["accessors"][0]["count"] = 2;
                 g["accessors"][1]["count"] = 2;
                 g["accessors"][2]["count"] = 2;
                 g["accessors"][3]["count"] = 2;
                 g["accessors"][4]["count"] = 2;
                 g["accessors"][6]["count"] = 2;
             });
         },
         "index past"},
        {"primitive without vertices",
         [] { return broken_json([](Json& g) { g["accessors"][0]["count"] = 0; }); }, "without positions"},
        {"node cycle", [] { return broken_json([](Json& g) { g["nodes"][4]["children"] = {0}; }); }, ""},
        {"image not PNG or JPEG",
         [] {
             auto p = test::make_vrm_parts();
             // The image's place is looked up through its view, since it depends on the size of
             // the geometry before it. Its first byte belongs to the PNG signature.
             size_t off = p.gltf["bufferViews"][p.gltf["images"][0]["bufferView"].get<int>()]["byteOffset"];
             p.bin[off] = 'X';
             return test::pack_glb(p.gltf, p.bin);
         },
         "PNG"},
        {"skin joint out of range",
         [] { return broken_json([](Json& g) { g["skins"][0]["joints"][3] = 500; }); }, ""},
        {"wrong accessor type",
         [] { return broken_json([](Json& g) { g["accessors"][0]["type"] = "VEC2"; }); }, ""},
        {"GLB version 1",
         [] {
             std::string s = make_vrm();
             // Bytes 4 to 7 hold the version after the four-byte magic; changing the lowest turns
             // 2 into 1.
             s[4] = 1;
             return s;
         },
         "glTF binary version 1 is not supported"},
        {"BIN chunk past the end",
         [] {
             std::string s = make_vrm();
             // The JSON length is at byte 12 and the JSON at byte 20, so the BIN length is at 20
             // plus the JSON length: with 1004 bytes of JSON, at 1024.
             uint32_t json = 0, bin = 0;
             std::memcpy(&json, s.data() + 12, 4);
             std::memcpy(&bin, s.data() + 20 + json, 4);
             bin += 8;  // what is left after the chunk header, as a reader that forgets it would allow
             std::memcpy(s.data() + 20 + json, &bin, 4);
             return s;
         },
         "the BIN chunk claims"},
        {"unknown required extension",
         [] {
             return broken_json([](Json& g) {
                 g["extensionsUsed"].push_back("KHR_draco_mesh_compression");
                 // VRMC_vrm is listed as required as well, so the refusal has to pick out the one
                 // extension that is not supported.
                 g["extensionsRequired"] = {"VRMC_vrm", "KHR_draco_mesh_compression"};
             });
         },
         "requires the glTF extension KHR_draco_mesh_compression"},
        // The same data named many times over: small files, huge models.
        {"too many vertices",
         [] {
             // 251 primitives of 4004 vertices are 1,005,004, just over the limit, although the
             // vertex data is stored once.
             auto p = test::make_vrm_parts({.extra_vertices = 4000});
             Json prim = p.gltf["meshes"][0]["primitives"][0];
             for (int i = 0; i < 250; ++i) p.gltf["meshes"][0]["primitives"].push_back(prim);
             return test::pack_glb(p.gltf, p.bin);
         },
         "more than 1000000 vertices"},
        {"too many blend shape vertices",
         [] {
             // 1001 targets of 4004 vertices are 4,008,004 deltas, just over the limit.
             auto p = test::make_vrm_parts({.extra_vertices = 4000});
             Json& targets = p.gltf["meshes"][0]["primitives"][0]["targets"];
             for (int i = 0; i < 1000; ++i) targets.push_back(targets[0]);
             return test::pack_glb(p.gltf, p.bin);
         },
         "more than 4000000 blend shape vertices"},
        {"too many triangles",
         [] {
             // The whole buffer read as byte indices, by a few dozen primitives.
             auto p = test::make_vrm_parts({.extra_vertices = 4000});
             // Rounded down to whole triangles.
             size_t count = p.bin.size() / 3 * 3;
             p.gltf["bufferViews"].push_back(
                 {{"buffer", 0}, {"byteOffset", 0}, {"byteLength", p.bin.size()}});
             p.gltf["accessors"].push_back({{"bufferView", p.gltf["bufferViews"].size() - 1},
                                            {"componentType", 5121},
                                            {"count", count},
                                            {"type", "SCALAR"}});
             Json& prims = p.gltf["meshes"][0]["primitives"];
             prims[0]["indices"] = p.gltf["accessors"].size() - 1;
             // The division gives how many copies fit within the limit. With the original
             // primitive there is one more than that, so the total goes over whatever the buffer's
             // size.
             for (size_t i = 0; i < 2000000 / (count / 3); ++i) prims.push_back(prims[0]);
             return test::pack_glb(p.gltf, p.bin);
         },
         "more than 2000000 triangles"},
        {"too many mesh parts",
         [] {
             return broken_json([](Json& g) {
                 Json prim = g["meshes"][0]["primitives"][0];
                 // With the original that makes 4097 primitives, one more than allowed.
                 for (int i = 0; i < 4096; ++i) g["meshes"][0]["primitives"].push_back(prim);
             });
         },
         "more than 4096 mesh parts"},
        {"too many expression binds",
         [] {
             return broken_json([](Json& g) {
                 Json& binds = g["extensions"]["VRMC_vrm"]["expressions"]["preset"]["aa"]["morphTargetBinds"];
                 // With the original bind, 65537 under this one expression.
                 for (int i = 0; i < 65536; ++i) binds.push_back(binds[0]);
             });
         },
         "more than 65536 expression binds and first-person annotations"},
        {"too many expressions (0.x)",
         [] {
             return broken_json(
                 [](Json& g) {
                     Json& groups = g["extensions"]["VRM"]["blendShapeMaster"]["blendShapeGroups"];
                     // The fixture's three groups plus 1024 give the 1027 in the message. The
                     // names differ, so entries cannot be merged as duplicates.
                     for (int i = 0; i < 1024; ++i) groups.push_back({{"name", "e" + std::to_string(i)}});
                 },
                 0);
         },
         "1027 expressions, more than the 1024"},
        // What the JSON alone would cost once parsed, refused before it is.
        {"too many materials",
         [] {
             return broken_json([](Json& g) { g["materials"] = std::vector<Json>(1025, Json::object()); });
         },
         "over 1024 materials"},
        {"too many accessors",
         [] {
             return broken_json([](Json& g) {
                 for (int i = 0; i < 65536; ++i) g["accessors"].push_back(Json::object());
             });
         },
         "over 65536 accessors"},
        {"too many JSON values",
         [] { return broken_json([](Json& g) { g["extras"]["junk"] = std::vector<int>(1000000, 0); }); },
         "over 1000000 values"},
        {"JSON nested too deep",
         [] {
             return broken_json([](Json& g) {
                 Json deep = 0;
                 // Each turn wraps the previous value in a one-element array, giving 100 levels.
                 for (int i = 0; i < 100; ++i) deep = Json::array({deep});
                 g["extras"]["deep"] = deep;
             });
         },
         "nests deeper than 64 levels"},
    };
    // Uses EXPECT throughout, so one failing case does not hide those after it; the trace adds the
    // case's name to the output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VrmImportResult r = import_vrm(c.make());
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.error, Error::OK);
        EXPECT_FALSE(r.model);
        EXPECT_FALSE(r.message.empty());
        EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    }
}

// Imports the same file twice, with the default options and with a limit of 100 bytes, so the
// second result can come from the limit alone.
TEST(VrmImporter, FileImportRefusesMissingAndOversizedFiles) {
    EXPECT_EQ(import_vrm_file("/nonexistent/x.vrm").error, Error::FILE_NOT_FOUND);
    auto dir = std::filesystem::temp_directory_path() / ("vq_vrm_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string good = (dir / "good.vrm").string();
    { std::ofstream(good, std::ios::binary) << make_vrm(); }
    // The stream above was a temporary, closed at the end of its statement, so the whole file is
    // on disk by now.
    EXPECT_TRUE(import_vrm_file(good).ok());
    VrmImportOptions small;
    small.max_bytes = 100;
    auto r = import_vrm_file(good, small);
    EXPECT_EQ(r.error, Error::INVALID_DATA);
    EXPECT_NE(r.message.find("too large"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// The thumb is the hard part: 0.x Proximal, Intermediate and Distal become Metacarpal, Proximal
// and Distal. The same spelling can thus mean different bones, and the version has to be passed
// along.
TEST(HumanoidBone, MapsBothVersionsNames) {
    struct Case {
        const char* vrm;
        int major;
        const char* ours;  // "" when not a bone of that version
    };
    const Case cases[] = {
        {"hips", 0, "Hips"},
        {"upperChest", 1, "UpperChest"},
        {"leftThumbProximal", 0, "LeftThumbMetacarpal"},
        {"leftThumbIntermediate", 0, "LeftThumbProximal"},
        {"leftThumbDistal", 0, "LeftThumbDistal"},
        {"leftThumbMetacarpal", 1, "LeftThumbMetacarpal"},
        {"leftThumbProximal", 1, "LeftThumbProximal"},
        {"leftThumbIntermediate", 1, ""},
        {"leftThumbMetacarpal", 0, ""},
        {"rightLittleIntermediate", 0, "RightLittleIntermediate"},
        {"Hips", 1, ""},
        {"tail", 1, ""},
    };
    for (const auto& c : cases) {
        auto b = humanoid_bone_from_vrm(c.vrm, c.major);
        EXPECT_EQ(b ? humanoid_bone_name(*b) : std::string_view(), c.ours) << c.vrm << " v" << c.major;
    }
    // There and back for each value from 0 up to the count. Two bones with the same name would
    // fail here, since the name can lead back to one of them at most.
    for (int i = 0; i < HUMANOID_BONE_COUNT; ++i)
        EXPECT_EQ(humanoid_bone_from_name(humanoid_bone_name(HumanoidBone(i))), HumanoidBone(i));
}

// Runs a program and returns its exit status with what it wrote to standard output and error.
int run(const std::string& cmd, std::string& out) {
    out.clear();
    // The command goes through a shell as it stands, so arguments must not hold spaces or
    // characters special to the shell. The redirection joins both streams in one pipe.
    FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return -1;
    char buf[4096];
    // Reads to the end before pclose, so a child with much output is not left waiting on a full
    // pipe.
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    int st = ::pclose(f);
    // A child ended by a signal has no exit status; -1 keeps it apart from the codes 0 to 255.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Pins the program's exit codes: 0 for a printed model, 1 for a file it refuses and 2 when called
// without arguments.
TEST(VarquelVrmTool, InfoPrintsOneJsonObjectOrRefusesClearly) {
    const char* bin_dir = std::getenv("VARQUEL_BIN_DIR");
    ASSERT_TRUE(bin_dir) << "VARQUEL_BIN_DIR is not set";
    std::string tool = std::string(bin_dir) + "/varquel-vrm";
    auto dir = std::filesystem::temp_directory_path() / ("vq_vrm_tool_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string good = (dir / "good.vrm").string(), bad = (dir / "bad.vrm").string();
    std::ofstream(good, std::ios::binary) << make_vrm({.major = 0});
    std::ofstream(bad, std::ios::binary) << "not a model";

    std::string out;
    ASSERT_EQ(run(tool + " info " + good, out), 0) << out;
    auto j = parse_json(out);
    ASSERT_TRUE(j && j->is_object()) << out;
    EXPECT_EQ((*j)["vrm_version"], "0.0");
    EXPECT_EQ((*j)["meta"]["title"], "Fixture Zero");
    EXPECT_EQ((*j)["humanoid"]["Hips"], "J_hips");
    EXPECT_EQ((*j)["humanoid"]["LeftThumbMetacarpal"], "J_leftThumbMetacarpal");
    EXPECT_EQ((*j)["meshes"], 1);
    EXPECT_EQ((*j)["triangles"], 2);
    // The 18 humanoid nodes and the mesh node Body, which becomes a bone as well.
    EXPECT_EQ((*j)["bones"], 19);
    EXPECT_EQ((*j)["textures"], 1);
    EXPECT_EQ((*j)["expressions"].size(), 3u);
    EXPECT_TRUE((*j)["problems"].empty());

    EXPECT_EQ(run(tool + " info " + bad, out), 1);
    EXPECT_NE(out.find("cannot import"), std::string::npos) << out;
    EXPECT_NE(out.find("not a glTF"), std::string::npos) << out;
    // Just not 0: the exact code for an absent file is left open.
    EXPECT_NE(run(tool + " info " + (dir / "missing.vrm").string(), out), 0);
    EXPECT_EQ(run(tool, out), 2);
    std::filesystem::remove_all(dir);
}

// A transparent PNG of any size in a few hundred kilobytes: its rows are zeros, deflated a row at a
// time so that the pixels never sit in memory here.
std::string blank_png(uint32_t width, uint32_t height) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    // The length counts the data alone, while the CRC covers type and data. Both are stored
    // big-endian, hence htonl.
    auto chunk = [&](const char* type, const std::string& data) {
        std::string body = std::string(type, 4) + data;
        uint32_t len = htonl(uint32_t(data.size())),
                 crc = htonl(uint32_t(crc32(0, (const Bytef*)body.data(), uInt(body.size()))));
        out.append(reinterpret_cast<const char*>(&len), 4);
        out += body;
        out.append(reinterpret_cast<const char*>(&crc), 4);
    };
    // 13 bytes; the three after the colour type stay zero and select the standard compression and
    // filtering without interlacing.
    std::string ihdr(13, '\0');
    uint32_t w = htonl(width), h = htonl(height);
    std::memcpy(ihdr.data(), &w, 4);
    std::memcpy(ihdr.data() + 4, &h, 4);
    ihdr[8] = 8;  // bits per channel
    ihdr[9] = 6;  // RGBA
    chunk("IHDR", ihdr);
    z_stream z{};
    deflateInit(&z, 9);
    // A row is one filter byte and four bytes per pixel, 32769 for a width of 8192. All zeros mean
    // no filter and transparent black. The same buffer serves for each row, since deflate just
    // reads it.
    std::vector<unsigned char> row(1 + size_t(width) * 4, 0), buf(1 << 16);
    std::string idat;
    // One pass more than there are rows: the last has no input and tells deflate to finish the
    // stream.
    for (uint32_t y = 0; y <= height; ++y) {
        z.next_in = row.data();
        z.avail_in = y < height ? uInt(row.size()) : 0;
        int flush = y < height ? Z_NO_FLUSH : Z_FINISH;
        // A full output buffer means deflate may hold more, so it is called again until it leaves
        // room.
        do {
            z.next_out = buf.data();
            z.avail_out = uInt(buf.size());
            deflate(&z, flush);
            idat.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    chunk("IDAT", idat);
    chunk("IEND", "");
    return out;
}

// The fixture with `count` images that all share one blank PNG of side x side pixels.
std::string image_bomb(uint32_t side, int count) {
    auto p = test::make_vrm_parts();
    std::string png = blank_png(side, side);
    // Before the offset is taken, so the new view starts on a multiple of 4.
    test::pad4(p.bin);
    p.gltf["bufferViews"].push_back(
        {{"buffer", 0}, {"byteOffset", p.bin.size()}, {"byteLength", png.size()}});
    p.bin += png;
    // The view reaches past the length the fixture recorded, so the buffer's size has to follow.
    p.gltf["buffers"][0]["byteLength"] = p.bin.size();
    for (int i = 0; i < count; ++i)
        p.gltf["images"].push_back(
            {{"name", "bomb" + std::to_string(i)}, {"bufferView", p.gltf["bufferViews"].size() - 1}});
    return test::pack_glb(p.gltf, p.bin);
}

// Images decode side by side; each texture is still its own image, in the file's order.
TEST(VrmImporter, ManyImagesKeepTheirOrder) {
    auto p = test::make_vrm_parts();
    const size_t before = p.gltf["images"].size();
    for (uint32_t i = 0; i < 12; ++i) {
        // Sizes run from 8 x 4 to 19 x 15, each different and none square, so swapped images or
        // swapped sides would show.
        std::string png = blank_png(8 + i, 4 + i);
        test::pad4(p.bin);
        p.gltf["bufferViews"].push_back(
            {{"buffer", 0}, {"byteOffset", p.bin.size()}, {"byteLength", png.size()}});
        p.bin += png;
        p.gltf["images"].push_back({{"bufferView", p.gltf["bufferViews"].size() - 1}});
    }
    p.gltf["buffers"][0]["byteLength"] = p.bin.size();
    auto r = import_vrm(test::pack_glb(p.gltf, p.bin));
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_EQ(r.model->textures.size(), before + 12);
    for (int i = 0; i < 12; ++i) {
        const Image& image = r.model->textures[before + size_t(i)]->image();
        EXPECT_EQ(image.width, 8 + i);
        EXPECT_EQ(image.height, 4 + i);
    }
}

TEST(VrmImporter, TexturesOverTheBudgetAreScaledDownByHalves) {
    auto p = test::make_vrm_parts({.texture_size = 64});
    VrmImportOptions options;
    // The texture takes 64 x 64 x 4 = 16384 bytes and the budget is one byte less. One halving to
    // 32 x 32 needs 4096 and is enough.
    options.max_texture_bytes = 64 * 64 * 4 - 1;
    auto r = import_vrm(test::pack_glb(p.gltf, p.bin), options);
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_EQ(r.model->textures.size(), 1u);
    const Image& image = r.model->textures[0]->image();
    EXPECT_EQ(image.width, 32);
    EXPECT_EQ(image.height, 32);
    // Each pixel is the mean of its square: the fixture's pattern at (0..1, 0..1) as stored.
    glm::u8vec4 want((255 + 3 + 37 + 40) / 4, (0 + 91 + 3 + 94) / 4, (0 + 13 + 13 + 0) / 4, 255);
    glm::u8vec4 got = image.pixel(0, 0);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[c], want[c], 1) << c;
    ASSERT_EQ(r.model->problems.size(), 1u);
    EXPECT_NE(r.model->problems[0].find("image 0 (tex) was scaled down from 64 x 64 to 32 x 32"),
              std::string::npos)
        << r.model->problems[0];
}

// Runs `varquel-vrm info FILE` under an address-space limit and returns its exit status, what it
// wrote, and its peak resident memory.
int run_measured(const std::string& tool, const std::string& file, std::string& out, long& max_rss_kib) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    pid_t pid = ::fork();
    // The child sends both output streams into the pipe, sets its limit and becomes the tool. If
    // that fails it leaves with 127 through _exit, so it does not carry on as a second copy of the
    // test program.
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        ::close(pipe_fds[0]);
        // 1.5 GiB as both soft and hard limit; it stays in force across exec.
        rlimit limit{size_t(1536) << 20, size_t(1536) << 20};  // a regression fails here, not the machine
        ::setrlimit(RLIMIT_AS, &limit);
        ::execl(tool.c_str(), tool.c_str(), "info", file.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    out.clear();
    char buf[4096];
    // Ends when the child's copies of the write end are closed, which is why the parent closes its
    // own first. Reading before waiting keeps the child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child. The total over all children would carry the peak
    // of an earlier run into this one.
    if (::wait4(pid, &status, 0, &usage) != pid) return -1;
    // In KiB on Linux, as the limits in the test below expect.
    max_rss_kib = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Eight images of the largest side, in a file of a few hundred kilobytes, once took seconds and
// gigabytes. Each of these costs at most a few hundred megabytes: one of the largest is refused
// from its header; seven at the largest size that decodes (eight with the fixture's own image would
// pass the pixels a file may hold) are scaled down to fit the budget.
TEST(VarquelVrmTool, ImageBombsStayWithinTheMemoryBudget) {
    const char* bin_dir = std::getenv("VARQUEL_BIN_DIR");
    ASSERT_TRUE(bin_dir) << "VARQUEL_BIN_DIR is not set";
    std::string tool = std::string(bin_dir) + "/varquel-vrm";
    auto dir = std::filesystem::temp_directory_path() / ("vq_vrm_bomb_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string refused = (dir / "8192.vrm").string(), scaled = (dir / "4096.vrm").string();
    std::ofstream(refused, std::ios::binary) << image_bomb(8192, 8);
    std::ofstream(scaled, std::ios::binary) << image_bomb(4096, 7);
    // Shows that the eight images share their data; the cost being tested lies in decoding.
    EXPECT_LT(std::filesystem::file_size(refused), size_t(1) << 20);

    std::string out;
    long rss_kib = 0;
    EXPECT_EQ(run_measured(tool, refused, out, rss_kib), 1) << out;
    EXPECT_NE(out.find("image 1 (bomb0) is 8192 x 8192 pixels, over the 16777216 pixels one image may have"),
              std::string::npos)
        << out;
    // A single 8192 x 8192 image decoded to RGBA takes 256 MiB, so staying below 100 MiB shows
    // that none was decoded.
    EXPECT_LT(rss_kib, 100 * 1024);

    ASSERT_EQ(run_measured(tool, scaled, out, rss_kib), 0) << out;
    auto j = parse_json(out);
    ASSERT_TRUE(j && j->is_object()) << out;
    EXPECT_EQ((*j)["textures"], 8);
    // One entry for each of the seven large images; the fixture's 2 x 2 texture is the eighth and
    // keeps its size. 4096 x 4096 is exactly 16777216 pixels, so these pass the limit for one
    // image. Unscaled, the seven would take 448 MiB, more than the bound below.
    ASSERT_EQ((*j)["problems"].size(), 7u) << out;
    EXPECT_NE((*j)["problems"][0].get<std::string>().find("scaled down from 4096 x 4096 to 2048 x 2048"),
              std::string::npos)
        << out;
    // The textures kept (seven of 16 MiB) and one image's decoding at a time.
    EXPECT_LT(rss_kib, 400 * 1024);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vq

// The packaged default avatar, as the rigs will get it: a humanoid facing +z (its left at +x, its
// eyes in front of its head), with every finger bone.
TEST(VrmImporter, ThePackagedDefaultAvatarImportsFacingForward) {
    const char* bin = std::getenv("VARQUEL_BIN_DIR");  // the packaged media sit beside the programs
    ASSERT_TRUE(bin);
    vq::VrmImportResult r = vq::import_vrm_file(std::string(bin) + "/resources/media/Vadaderuvura Vev.vrm");
    ASSERT_EQ(r.error, vq::Error::OK) << r.message;
    const vq::Skeleton3D& sk = *r.model->skeleton;
    // An unknown bone fails the test under its name and yields the origin, so the index -1 does
    // not reach the skeleton and the other checks still run.
    auto at = [&](const char* bone) -> vq::Vec3 {
        int i = sk.find_bone(bone);
        EXPECT_GE(i, 0) << bone;
        return i < 0 ? vq::Vec3(0) : sk.bone_global_rest(i).origin;
    };
    // Left at +x and, below, eyes and toes further along +z than head and foot: together they rule
    // out a model that is mirrored or turned round.
    EXPECT_GT(at("LeftHand").x, 0.5f);
    EXPECT_LT(at("RightHand").x, -0.5f);
    EXPECT_GT(at("LeftEye").z, at("Head").z);
    EXPECT_GT(at("LeftToes").z, at("LeftFoot").z);
    EXPECT_NEAR(at("LeftEye").y, 1.55f, 0.05f);
    // Called for the check inside at; the positions are not used. One bone each from a thumb, an
    // index and a little finger stands for the hands.
    for (const char* finger : {"LeftThumbMetacarpal", "LeftIndexDistal", "RightLittleDistal"}) at(finger);
}
