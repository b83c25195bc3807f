// Node3D: one node of the scene tree. A node has a name, a local Transform relative to its parent,
// a visibility flag (a hidden node hides its whole subtree) and owns its children. The world
// transform is derived from the parents and cached until a local transform above it changes.
// Nodes that a renderer draws (mesh instances, lights) are kept in the DrawableList of every
// ancestor that has one (see drawables()), so renderers never search the tree per frame. A node's
// lifetime token (Guarded) lets holders of a plain pointer see it gone and binds its coroutines.
// Owned by its parent (or by whoever holds the root). Main thread, or a worker thread while the
// subtree is not yet part of a scene that the main thread renders.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/task.h"
#include "platform/math/transform.h"

namespace vq {

class DrawableList;

// What a renderer does with a node.
enum class DrawableKind : uint8_t { NONE, MESH, SKINNED_MESH, LIGHT };

class Node3D : public Guarded {
public:
    explicit Node3D(std::string name = "");
    virtual ~Node3D();
    Node3D(const Node3D&) = delete;
    Node3D& operator=(const Node3D&) = delete;

    const std::string& name() const { return _name; }
    void set_name(std::string name) { _name = std::move(name); }

    // Local transform, relative to the parent.
    const Transform& transform() const { return _transform; }
    void set_transform(const Transform& t);
    Vec3 position() const { return _transform.origin; }
    void set_position(const Vec3& p);
    const Basis& basis() const { return _transform.basis; }
    void set_basis(const Basis& b);
    // Rotation of the local basis ignoring its scale; set_rotation keeps the current scale.
    Quat rotation() const { return _transform.basis.get_quat(); }
    void set_rotation(const Quat& q);
    Vec3 scale() const { return _transform.basis.get_scale(); }
    void set_scale(const Vec3& s);
    // Turns the node so that its -z points at `target` (world space), keeping its world position.
    void look_at(const Vec3& target, const Vec3& up = Vec3(0, 1, 0));

    // World transform: the parents' transforms applied to the local one.
    const Transform& global_transform() const;
    void set_global_transform(const Transform& t);
    Vec3 global_position() const { return global_transform().origin; }

    bool visible() const { return _visible; }
    void set_visible(bool v) { _visible = v; }
    void show() { _visible = true; }
    void hide() { _visible = false; }
    // Visible itself and every ancestor visible.
    bool is_visible_in_tree() const;

    Node3D* parent() const { return _parent; }
    Node3D* root();

    // Takes ownership and returns the child as its own type. A node that already has a parent is
    // not accepted (nullptr).
    template <typename T>
    T* add_child(std::unique_ptr<T> child) {
        T* raw = child.get();
        return _adopt(std::unique_ptr<Node3D>(std::move(child))) ? raw : nullptr;
    }
    // Builds a child in place: parent.make_child<MeshInstance>("Head").
    template <typename T, typename... Args>
    T* make_child(Args&&... args) {
        return add_child(std::make_unique<T>(std::forward<Args>(args)...));
    }
    // Hands the child back to the caller (nullptr when it is not a child of this node).
    std::unique_ptr<Node3D> remove_child(Node3D* child);
    // Destroys the child and its subtree.
    void delete_child(Node3D* child) { remove_child(child); }
    void clear_children();

    size_t child_count() const { return _children.size(); }
    Node3D* child(size_t i) const { return i < _children.size() ? _children[i].get() : nullptr; }
    const std::vector<std::unique_ptr<Node3D>>& children() const { return _children; }

    // First node with this name: among the direct children, or depth first through the subtree.
    Node3D* find_child(std::string_view name, bool recursive = true) const;
    // First descendant (depth first, this node excluded) of type T, optionally with a name.
    template <typename T>
    T* find_child_of_type(std::string_view name = {}) const {
        T* found = nullptr;
        for (auto& c : _children) {
            c->visit([&](Node3D& n) {
                if (found) return false;
                if (auto* t = dynamic_cast<T*>(&n); t && (name.empty() || n.name() == name)) found = t;
                return !found;
            });
            if (found) break;
        }
        return found;
    }

    // Depth-first walk of this node and its subtree, parents before children. The callback
    // returns false to skip the node's children.
    void visit(const std::function<bool(Node3D&)>& fn);

    virtual DrawableKind drawable_kind() const { return DrawableKind::NONE; }
    // The drawables of this node's subtree (itself included). Made by one walk on the first call,
    // then kept up to date as subtrees enter and leave below this node.
    DrawableList& drawables();

private:
    bool _adopt(std::unique_ptr<Node3D> child);
    // Tells the lists of this node and its ancestors that `subtree` entered or is leaving.
    void _notify_lists(Node3D& subtree, bool entered);
    void _mark_dirty() const;

    std::string _name;
    Transform _transform;
    bool _visible = true;
    Node3D* _parent = nullptr;
    std::vector<std::unique_ptr<Node3D>> _children;
    mutable Transform _global;
    mutable bool _global_dirty = true;
    std::unique_ptr<DrawableList> _drawables;
};

}  // namespace vq
