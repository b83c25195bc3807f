// DrawableList: what a renderer draws in one scene, the subtree of the node that holds the list:
// its mesh instances (skinned ones included) and its directional lights, in the order they
// entered. Node3D::drawables() makes the list with one walk of the subtree; from then on Node3D
// updates it as subtrees are added below that node and removed from it, so drawing a scene never
// searches the tree. Visibility is not the list's business: the renderer checks it per draw, as
// it is inherited and changes often. Owned by its node. Main thread.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace vq {

class Node3D;
class MeshInstance;
class DirectionalLight3D;

class DrawableList {
public:
    const std::vector<MeshInstance*>& meshes() { return _meshes.compacted(); }
    const std::vector<DirectionalLight3D*>& lights() { return _lights.compacted(); }
    bool contains(const Node3D* node) const { return _meshes.pos.count(node) || _lights.pos.count(node); }

    // Node3D only. Nodes that are not drawables are ignored.
    void add(Node3D& node);
    void remove(Node3D& node);

private:
    // Removal leaves a hole that the next read closes, so that a subtree leaving costs no more
    // than its own size and the order of the others stays as it was.
    template <typename T>
    struct Bucket {
        std::vector<T*> items;
        std::unordered_map<const Node3D*, size_t> pos;
        size_t holes = 0;

        void add(T* item, const Node3D* key) {
            if (pos.emplace(key, items.size()).second) items.push_back(item);
        }
        void remove(const Node3D* key) {
            auto it = pos.find(key);
            if (it == pos.end()) return;
            items[it->second] = nullptr;
            pos.erase(it);
            ++holes;
        }
        const std::vector<T*>& compacted();
    };

    Bucket<MeshInstance> _meshes;
    Bucket<DirectionalLight3D> _lights;
};

}  // namespace vq
