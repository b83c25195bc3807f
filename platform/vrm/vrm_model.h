// VrmModel: what the importer makes of one VRM file. `scene` is the prototype: a Node3D tree whose
// Skeleton3D "GeneralSkeleton" holds one bone per glTF node (the humanoid ones under the standard
// names of humanoid_bone.h, the rest under their node names) and whose SkinnedMeshInstances draw
// each mesh primitive; rigs never draw the prototype but instantiate() copies of it. The rest is
// data the avatar code reads: meta, the bone map, expressions, first-person annotations, look-at,
// the MToon parameters of each material, and every VRM extension's JSON kept whole.
// Made on a worker thread by import_vrm; after that owned and read by the main thread (the
// prototype's meshes, materials and textures are shared with every copy).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/json.h"
#include "platform/scene/material.h"
#include "platform/scene/node_3d.h"
#include "platform/scene/skeleton_3d.h"
#include "platform/vrm/humanoid_bone.h"

namespace vq {

struct VrmMeta {
    std::string title;
    std::string version;
    std::vector<std::string> authors;
    std::string contact;
    std::string reference;
    std::string license;      // 0.x licenseName, or 1.0 licenseUrl
    std::string license_url;  // 0.x otherLicenseUrl, or 1.0 licenseUrl
    std::string allowed_user;
    std::shared_ptr<Texture> thumbnail;  // may be null
};

// One face or mouth shape. Presets share one set of names across versions: "aa", "ih", "ou", "ee",
// "oh", "blink", "blinkLeft", "blinkRight", "happy", "angry", "sad", "relaxed", "surprised",
// "neutral", "lookUp", "lookDown", "lookLeft", "lookRight"; custom ones keep their own name.
struct VrmExpression {
    struct Bind {
        std::string node;  // a MeshInstance of the scene
        int blend_shape = 0;
        float weight = 1.0f;  // 0..1
    };
    std::string name;    // the preset's name, or the custom name
    std::string preset;  // "" for custom
    bool is_binary = false;
    std::vector<Bind> binds;
};

struct VrmFirstPerson {
    // "auto", "both", "thirdPersonOnly" or "firstPersonOnly", per mesh node of the scene.
    struct Annotation {
        std::string node;
        std::string type;
    };
    std::vector<Annotation> annotations;
};

struct VrmLookAt {
    std::string type = "bone";    // "bone" or "expression"
    Vec3 offset_from_head{0.0f};  // eye point in the Head bone's frame (also the "LookOffset" node)
    struct Range {
        float input_max = 90.0f;  // degrees
        float output_scale = 10.0f;
    };
    Range horizontal_inner, horizontal_outer, vertical_down, vertical_up;
};

// Spring bones (VRMC_springBone, or the 0.x secondary animation) as skeleton bone indices, checked
// and clamped at import. Offsets and tails are in their bone's rest frame, gravity in world space.
struct VrmSpringCollider {
    int bone = -1;
    Vec3 offset{0.0f};
    float radius = 0.0f;
    bool capsule = false;
    Vec3 tail{0.0f};  // the capsule's other end
};

struct VrmSpringJoint {
    int bone = -1;
    Vec3 tail{0.0f};  // where the segment ends, in the bone's rest frame (its child, or a made-up end)
    float hit_radius = 0.0f;
    float stiffness = 1.0f;
    float gravity_power = 0.0f;
    Vec3 gravity_dir{0.0f, -1.0f, 0.0f};
    float drag = 0.4f;
};

struct VrmSpring {
    std::string name;
    std::vector<VrmSpringJoint> joints;  // parents before children
    std::vector<int> collider_groups;
    int center = -1;  // bone whose space the motion is measured in, -1 for the world
};

struct VrmSpringBones {
    std::vector<VrmSpringCollider> colliders;
    std::vector<std::vector<int>> collider_groups;  // collider indices
    std::vector<VrmSpring> springs;

    size_t joint_count() const;
    bool empty() const { return springs.empty(); }
};

// A material's MToon settings as the file gives them, named as the 1.0 extension names them (0.x
// files carry the original shader's properties, mapped onto these fields). The importer turns them
// into the scene's MToon material (platform/scene/mtoon_material.h).
struct VrmMToon {
    Color base_color{1.0f};
    Color shade_color{0.0f, 0.0f, 0.0f, 1.0f};
    Vec3 emissive{0.0f};
    float emissive_multiplier = 1.0f;
    float shading_shift = 0.0f;
    float shading_toony = 0.9f;
    float gi_equalization = 0.9f;
    Color matcap_factor{1.0f};
    Color parametric_rim_color{0.0f, 0.0f, 0.0f, 1.0f};
    float parametric_rim_fresnel_power = 5.0f;
    float parametric_rim_lift = 0.0f;
    float rim_lighting_mix = 1.0f;
    std::string outline_width_mode = "none";  // "none", "worldCoordinates", "screenCoordinates"
    float outline_width = 0.0f;               // metres, or a screen fraction
    Color outline_color{0.0f, 0.0f, 0.0f, 1.0f};
    float outline_lighting_mix = 1.0f;
    float uv_animation_scroll_x = 0.0f, uv_animation_scroll_y = 0.0f, uv_animation_rotation = 0.0f;
    std::string alpha_mode = "OPAQUE";  // "OPAQUE", "MASK", "BLEND"
    float alpha_cutoff = 0.5f;
    bool double_sided = false;
    bool transparent_with_z_write = false;
    int render_queue_offset = 0;
    std::shared_ptr<Texture> base_texture, shade_texture, normal_texture, emissive_texture, matcap_texture,
        rim_texture, outline_width_texture, shading_shift_texture, uv_animation_mask_texture;
};

struct VrmMaterial {
    std::shared_ptr<Material> material;  // what the scene draws with: MToon's shader material for
                                         // "mtoon", else a standard one
    std::string name;
    std::string shader = "standard";  // "mtoon", "unlit" or "standard"
    VrmMToon mtoon;                   // filled for every material; MToon's own values where "mtoon"
};

class VrmModel {
public:
    static constexpr const char* SKELETON_NAME = "GeneralSkeleton";
    static constexpr const char* LOOK_OFFSET_NAME = "LookOffset";

    int vrm_major = 0;         // 0 for VRM 0.x, 1 for VRM 1.0
    std::string spec_version;  // the file's own version text, e.g. "0.0" or "1.0"
    VrmMeta meta;
    // Our bone → glTF node name ("" when the model lacks the bone); the skeleton's bone of that
    // node carries our name.
    std::array<std::string, HUMANOID_BONE_COUNT> bone_nodes;
    std::vector<VrmExpression> expressions;
    VrmFirstPerson first_person;
    VrmLookAt look_at;
    VrmSpringBones springs;
    std::vector<VrmMaterial> materials;
    std::vector<std::shared_ptr<Texture>> textures;
    std::vector<std::shared_ptr<Mesh>> meshes;  // one per glTF primitive
    // Each VRM extension's JSON as the file has it ("VRM", "VRMC_vrm", "VRMC_springBone",
    // "VRMC_node_constraint", ...), plus node and material extensions under "nodes/<i>" and
    // "materials/<i>".
    Json extensions = Json::object();
    // What was odd but not fatal, in words.
    std::vector<std::string> problems;

    std::unique_ptr<Node3D> scene;
    Skeleton3D* skeleton = nullptr;  // inside `scene`

    bool has_bone(HumanoidBone b) const { return !bone_nodes[size_t(b)].empty(); }
    const VrmExpression* find_expression(std::string_view name) const;
    const VrmMaterial* material_info(const Material* material) const;
    size_t triangle_count() const;

    // A copy of the prototype scene for one rig: its own nodes, skeleton and blend-shape weights;
    // meshes, materials and textures shared.
    std::unique_ptr<Node3D> instantiate() const;

    // A summary for tools and logs: version, meta, bone map, expressions, counts and problems.
    Json describe() const;
};

// Deep copy of a node tree (Node3D, Skeleton3D, MeshInstance, SkinnedMeshInstance; other node
// types are copied as plain Node3D). Skinned meshes are pointed at the copied skeleton.
std::unique_ptr<Node3D> clone_scene(const Node3D& root);

}  // namespace vq
