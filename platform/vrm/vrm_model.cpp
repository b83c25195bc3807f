/*
 * Copies a model's node tree and answers lookups and summaries over the data the model holds.
 * Copying takes two passes: copy_node rebuilds the tree recursively and records which new skeleton
 * stands for which old one, then clone_scene walks both trees in step and uses that record to
 * repoint the skinned meshes. VrmModel::instantiate runs this on the prototype scene, while the
 * other methods read the model's lists without changing them.
 */
#include "platform/vrm/vrm_model.h"

#include <unordered_map>

#include "platform/scene/skinned_mesh_instance.h"

namespace vq {

namespace {

std::unique_ptr<Node3D> copy_node(const Node3D& n,
                                  std::unordered_map<const Skeleton3D*, Skeleton3D*>& skeletons) {
    std::unique_ptr<Node3D> out;
    // The concrete type decides what is copied beyond the name, transform and visibility. A type
    // without a branch here ends up as a plain Node3D and loses its own data.
    if (auto* sk = dynamic_cast<const Skeleton3D*>(&n)) {
        auto copy = std::make_unique<Skeleton3D>(sk->name());
        // Bones go in by ascending index so that bone i of the copy is bone i of the source.
        // Parent indices, and the bone indices kept in VrmSpringBones, rely on that match.
        for (int i = 0; i < sk->bone_count(); ++i) {
            copy->add_bone(sk->bone_name(i), sk->bone_parent(i), sk->bone_rest(i));
            copy->set_bone_pose(i, sk->bone_pose(i));
        }
        skeletons[sk] = copy.get();
        out = std::move(copy);
    } else if (auto* mi = dynamic_cast<const MeshInstance*>(&n)) {
        std::unique_ptr<MeshInstance> copy;
        // Tested inside the MeshInstance branch because a skinned instance is a MeshInstance too;
        // built as the base type, it would lose its skin.
        if (auto* smi = dynamic_cast<const SkinnedMeshInstance*>(mi)) {
            auto s = std::make_unique<SkinnedMeshInstance>(mi->name(), mi->mesh(), mi->material());
            s->set_skin(smi->skin());
            copy = std::move(s);
        } else {
            copy = std::make_unique<MeshInstance>(mi->name(), mi->mesh(), mi->material());
        }
        const auto& w = mi->blend_shape_weights();
        for (size_t i = 0; i < w.size(); ++i) copy->set_blend_shape_weight(int(i), w[i]);
        out = std::move(copy);
    } else {
        out = std::make_unique<Node3D>(n.name());
    }
    out->set_transform(n.transform());
    out->set_visible(n.visible());
    for (const auto& c : n.children()) out->add_child(copy_node(*c, skeletons));
    return out;
}

}  // namespace

std::unique_ptr<Node3D> clone_scene(const Node3D& root) {
    // Filled during the copy and read after it, since a skinned mesh may come earlier in the tree
    // than its skeleton.
    std::unordered_map<const Skeleton3D*, Skeleton3D*> skeletons;
    auto out = copy_node(root, skeletons);
    // Second pass: skins whose skeleton was set explicitly follow it into the copy.
    std::vector<const SkinnedMeshInstance*> from;
    const_cast<Node3D&>(root).visit([&](Node3D& n) {
        if (auto* s = dynamic_cast<SkinnedMeshInstance*>(&n)) from.push_back(s);
        return true;
    });
    size_t k = 0;
    out->visit([&](Node3D& n) {
        if (auto* s = dynamic_cast<SkinnedMeshInstance*>(&n); s && k < from.size()) {
            // Both walks visit same-shaped trees, so the k-th skinned mesh here is the copy of
            // from[k]. k advances even when the lookup fails, which keeps later pairs aligned; a
            // skeleton outside the copied tree is left unset.
            auto it = skeletons.find(from[k++]->skeleton());
            if (it != skeletons.end()) s->set_skeleton(it->second);
        }
        return true;
    });
    return out;
}

const VrmExpression* VrmModel::find_expression(std::string_view name) const {
    for (const auto& e : expressions)
        if (e.name == name) return &e;
    return nullptr;
}

const VrmMaterial* VrmModel::material_info(const Material* material) const {
    // Compares addresses, which works for instantiated copies because they share the prototype's
    // materials.
    for (const auto& m : materials)
        if (m.material.get() == material) return &m;
    return nullptr;
}

size_t VrmModel::triangle_count() const {
    size_t n = 0;
    for (const auto& m : meshes) n += m->triangle_count();
    return n;
}

std::unique_ptr<Node3D> VrmModel::instantiate() const {
    return scene ? clone_scene(*scene) : nullptr;
}

Json VrmModel::describe() const {
    Json j;
    j["vrm_version"] = spec_version;
    j["vrm_major"] = vrm_major;
    Json meta_json;
    meta_json["title"] = meta.title;
    meta_json["version"] = meta.version;
    meta_json["authors"] = meta.authors;
    meta_json["contact"] = meta.contact;
    meta_json["reference"] = meta.reference;
    meta_json["license"] = meta.license;
    meta_json["license_url"] = meta.license_url;
    meta_json["allowed_user"] = meta.allowed_user;
    meta_json["thumbnail"] =
        meta.thumbnail ? Json{{"width", meta.thumbnail->width()}, {"height", meta.thumbnail->height()}}
                       : Json(nullptr);
    j["meta"] = meta_json;
    Json bones = Json::object();
    // Bones the model lacks are left out rather than listed with an empty name.
    for (int i = 0; i < HUMANOID_BONE_COUNT; ++i)
        if (!bone_nodes[size_t(i)].empty())
            bones[std::string(humanoid_bone_name(static_cast<HumanoidBone>(i)))] = bone_nodes[size_t(i)];
    j["humanoid"] = bones;
    Json exprs = Json::array();
    for (const auto& e : expressions)
        exprs.push_back({{"name", e.name}, {"preset", e.preset}, {"binds", e.binds.size()}});
    j["expressions"] = exprs;
    // Summed per mesh, so two primitives with 5 shapes each count as 10.
    size_t shapes = 0;
    for (const auto& m : meshes) shapes += m->blend_shapes.size();
    j["meshes"] = meshes.size();
    j["triangles"] = triangle_count();
    j["blend_shapes"] = shapes;
    j["bones"] = skeleton ? skeleton->bone_count() : 0;
    j["textures"] = textures.size();
    j["materials"] = materials.size();
    j["look_at"] = look_at.type;
    j["springs"] = {{"springs", springs.springs.size()},
                    {"joints", springs.joint_count()},
                    {"colliders", springs.colliders.size()},
                    {"collider_groups", springs.collider_groups.size()}};
    j["problems"] = problems;
    return j;
}

}  // namespace vq
