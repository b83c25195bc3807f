/*
 * Keeps the scene tree: local transforms, cached world transforms, ownership of children and the
 * lists of drawables. A change to a local transform marks the node and its subtree dirty, and
 * global_transform() recomputes on the next read, parents first, so a clean node implies clean
 * ancestors. Adding or removing a subtree goes through _notify_lists(), which updates each list
 * held at or above the point of change.
 */
#include "platform/scene/node_3d.h"

#include <algorithm>

#include "platform/scene/drawable_list.h"

namespace vq {

Node3D::Node3D(std::string name) : _name(std::move(name)) {}

Node3D::~Node3D() {
    // Children first, so that a child never sees a half-destroyed parent.
    while (!_children.empty()) _children.pop_back();
}

void Node3D::set_transform(const Transform& t) {
    _transform = t;
    _mark_dirty();
}

void Node3D::set_position(const Vec3& p) {
    _transform.origin = p;
    _mark_dirty();
}

void Node3D::set_basis(const Basis& b) {
    _transform.basis = b;
    _mark_dirty();
}

void Node3D::set_rotation(const Quat& q) {
    // scale() is read from the old basis before the assignment replaces it.
    _transform.basis = Basis(q) * Basis::from_scale(scale());
    _mark_dirty();
}

void Node3D::set_scale(const Vec3& s) {
    // Orthonormalized first so that scales replace each other: 2 then 3 gives 3, not 6.
    _transform.basis = _transform.basis.orthonormalized() * Basis::from_scale(s);
    _mark_dirty();
}

void Node3D::look_at(const Vec3& target, const Vec3& up) {
    Vec3 eye = global_position();
    // Closer than 1e-6 there is no usable direction, so the node stays as it is.
    if (glm::dot(target - eye, target - eye) < 1e-12f) return;
    Transform g = Transform::looking_at(eye, target, up);
    g.basis = g.basis * Basis::from_scale(global_transform().basis.get_scale());
    set_global_transform(g);
}

const Transform& Node3D::global_transform() const {
    if (_global_dirty) {
        _global = _parent ? _parent->global_transform() * _transform : _transform;
        _global_dirty = false;
    }
    return _global;
}

void Node3D::set_global_transform(const Transform& t) {
    // Solves parent * local = t for the local transform, which needs an invertible parent
    // transform.
    set_transform(_parent ? _parent->global_transform().affine_inverse() * t : t);
}

bool Node3D::is_visible_in_tree() const {
    for (const Node3D* n = this; n; n = n->_parent)
        if (!n->_visible) return false;
    return true;
}

Node3D* Node3D::root() {
    Node3D* n = this;
    while (n->_parent) n = n->_parent;
    return n;
}

bool Node3D::_adopt(std::unique_ptr<Node3D> child) {
    if (!child || child->_parent || child.get() == this) return false;
    child->_parent = this;
    child->_global_dirty = false;  // force the walk: the subtree's caches belong to its old place
    child->_mark_dirty();
    // Taken before the move below, which leaves `child` null.
    Node3D& entered = *child;
    _children.push_back(std::move(child));
    _notify_lists(entered, true);
    return true;
}

std::unique_ptr<Node3D> Node3D::remove_child(Node3D* child) {
    auto it = std::find_if(_children.begin(), _children.end(), [&](auto& c) { return c.get() == child; });
    if (it == _children.end()) return nullptr;
    _notify_lists(*child, false);
    std::unique_ptr<Node3D> out = std::move(*it);
    _children.erase(it);
    out->_parent = nullptr;
    out->_global_dirty = false;
    out->_mark_dirty();
    return out;
}

void Node3D::clear_children() {
    while (!_children.empty()) {
        // Comes before the pop because the list update walks the subtree, which pop_back()
        // destroys.
        _notify_lists(*_children.back(), false);
        _children.pop_back();
    }
}

DrawableList& Node3D::drawables() {
    if (!_drawables) {
        _drawables = std::make_unique<DrawableList>();
        visit([&](Node3D& n) {
            _drawables->add(n);
            return true;
        });
    }
    return *_drawables;
}

void Node3D::_notify_lists(Node3D& subtree, bool entered) {
    Node3D* first = this;
    while (first && !first->_drawables) first = first->_parent;
    if (!first) return;  // most changes: nobody renders this tree yet
    // Gathered once, since several ancestors may each hold a list.
    std::vector<Node3D*> nodes;
    subtree.visit([&](Node3D& n) {
        if (n.drawable_kind() != DrawableKind::NONE) nodes.push_back(&n);
        return true;
    });
    for (Node3D* a = first; a; a = a->_parent) {
        if (!a->_drawables) continue;
        for (Node3D* n : nodes) entered ? a->_drawables->add(*n) : a->_drawables->remove(*n);
    }
}

Node3D* Node3D::find_child(std::string_view name, bool recursive) const {
    // All direct children are checked before going deeper, so a child named "Head" wins over a
    // "Head" inside an earlier sibling.
    for (auto& c : _children)
        if (c->name() == name) return c.get();
    if (!recursive) return nullptr;
    for (auto& c : _children)
        if (Node3D* n = c->find_child(name, true)) return n;
    return nullptr;
}

void Node3D::visit(const std::function<bool(Node3D&)>& fn) {
    // False skips only what lies below this node; its siblings are still visited.
    if (!fn(*this)) return;
    // Index loop: the callback may add children to nodes below.
    for (size_t i = 0; i < _children.size(); ++i) _children[i]->visit(fn);
}

void Node3D::_mark_dirty() const {
    // A clean node always has clean ancestors, so a dirty node's subtree is dirty already.
    if (_global_dirty) return;
    _global_dirty = true;
    for (auto& c : _children) c->_mark_dirty();
}

}  // namespace vq
