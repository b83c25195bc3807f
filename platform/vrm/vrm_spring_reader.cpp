/*
 * Turns the spring-bone JSON of a VRM model into colliders, collider groups and chains of joints
 * that refer to skeleton bones. The major version picks one of two reading paths, and both read
 * colliders and groups before springs, because a spring's group indices are checked against the
 * groups already stored. One reader object serves the whole call: its set of claimed bones keeps a
 * bone from swinging in two springs, and its set of messages reaches the caller's list only when
 * the reader is destroyed.
 */
#include "platform/vrm/vrm_spring_reader.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/scene/skeleton_3d.h"
#include "platform/vrm/vrm_limits.h"

namespace vq {

namespace {

// Offsets are limited per axis, not by length: (10, 10, 10), about 17.3 m long, still passes
// unchanged.
constexpr float MAX_OFFSET_M = 10.0f;
constexpr float MAX_RADIUS_M = 2.0f;
constexpr float MAX_HIT_RADIUS_M = 1.0f;
constexpr float MAX_STIFFNESS = 4.0f;
constexpr float MAX_GRAVITY_POWER = 10.0f;
// A leaf joint of a 0.x chain swings a made-up end this far beyond it, along its parent's direction.
constexpr float LEAF_TAIL_M = 0.07f;

// Holds references to the skeleton and the problem list and a view of the node map, so all three
// must outlive it.
class SpringReader {
public:
    SpringReader(std::span<const int> node_bone, const Skeleton3D& sk, std::vector<std::string>& problems)
        : _node_bone(node_bone), _sk(sk), _problems(problems) {
        // Children are added in rising bone index, so the front of each list is the child with the
        // lowest index. The 0.x path takes a joint's tail from that child.
        _children.resize(size_t(sk.bone_count()));
        for (int b = 0; b < sk.bone_count(); ++b)
            if (int p = sk.bone_parent(b); p >= 0) _children[size_t(p)].push_back(b);
    }
    // A set drops repeated messages, so a model with a hundred bad references yields one line. The
    // order is alphabetical, not the order in which the faults were met.
    ~SpringReader() {
        for (const auto& p : _told) _problems.push_back("spring bones: " + p);
    }

    void read_v1(const Json& ext, VrmSpringBones& out);
    void read_v0(const Json& vrm, VrmSpringBones& out);

private:
    void tell(const std::string& what) { _told.insert(what); }
    // -1 (told) when `j` is not a node index with a bone.
    int bone_of(const Json& j) {
        // Callers pass a null Json for an absent key; that and other non-integers give -1 without
        // a message, so optional references stay quiet.
        if (!j.is_number_integer()) return -1;
        long long n = j.get<long long>();
        // The sign is tested before the cast, since -1 as size_t would be a huge index. A node
        // that exists but has no bone holds a negative entry and is treated like a missing one.
        if (n < 0 || size_t(n) >= _node_bone.size() || _node_bone[size_t(n)] < 0) {
            tell("references to missing nodes were skipped");
            return -1;
        }
        return _node_bone[size_t(n)];
    }
    // An absent or null key gives the default silently, a wrong type gives it with a message, and
    // a number is clamped into lo..hi. With limits 0 and 1, a dragForce of 1.7 becomes 1.0 and is
    // told.
    float value(const Json& j, const char* key, float def, float lo, float hi) {
        auto it = j.is_object() ? j.find(key) : j.end();
        if (it == j.end() || it->is_null()) return def;
        if (!it->is_number()) {
            tell("values that are not numbers were replaced by defaults");
            return def;
        }
        // Checked and clamped as a double, before narrowing, so 1e300 becomes the upper limit
        // instead of overflowing the float. The finite test has to come first because a NaN fails
        // both comparisons and would pass through the clamp.
        double v = it->get<double>();
        if (!std::isfinite(v)) {
            tell("values that are not numbers were replaced by defaults");
            return def;
        }
        if (v < lo || v > hi) tell("values out of range were clamped");
        return float(std::clamp(v, double(lo), double(hi)));
    }
    // Accepts [x, y, z] or {x, y, z}; an array of another length, or another type, gives the whole
    // default. Otherwise each component falls back alone: [1, "a", 2] with a zero default becomes
    // (1, 0, 2).
    Vec3 vec(const Json& j, Vec3 def, float limit) {
        Vec3 v = def;
        if (j.is_array()) {
            if (j.size() != 3) return def;
            for (int k = 0; k < 3; ++k) {
                // Wrapped in a one-key object so that array elements pass through the same checks
                // and messages as named values.
                Json wrap = {{"v", j[size_t(k)]}};
                v[k] = value(wrap, "v", def[k], -limit, limit);
            }
        } else if (j.is_object()) {
            v = Vec3(value(j, "x", def.x, -limit, limit), value(j, "y", def.y, -limit, limit),
                     value(j, "z", def.z, -limit, limit));
        }
        return v;
    }
    // Normalises, with straight down as the answer for a vector too short to have a direction,
    // which would otherwise divide by zero.
    Vec3 direction(Vec3 v) {
        float len = glm::length(v);
        return len > 1e-6f ? v / len : Vec3(0, -1, 0);
    }
    // Takes `bone` as a joint once; later claims on it are skipped.
    bool claim(int bone) {
        if (bone < 0) return false;
        if (!_joint_bones.insert(bone).second) {
            tell("joints named twice were used once");
            return false;
        }
        // The new bone is already in the set here, so the MAX_BONES-th distinct bone still passes
        // and the next one is refused.
        if (_joint_bones.size() > size_t(Skeleton3D::MAX_BONES)) return false;
        return true;
    }
    // Needs the groups to be read beforehand, as group_count is the bound. Duplicates go and the
    // first order stays: [2, 0, 2] with three groups gives [2, 0].
    void read_groups(const Json& refs, size_t group_count, VrmSpring& spring) {
        if (!refs.is_array()) return;
        std::set<int> seen;
        for (const auto& g : refs) {
            if (!g.is_number_integer() || g.get<long long>() < 0 ||
                size_t(g.get<long long>()) >= group_count) {
                tell("references to missing collider groups were skipped");
                continue;
            }
            if (seen.insert(g.get<int>()).second) spring.collider_groups.push_back(g.get<int>());
        }
    }
    // Asked before each append, so a list stops at exactly `limit` entries. Callers leave their
    // loop on false.
    template <typename T>
    bool room(const std::vector<T>& v, size_t limit, const char* what) {
        if (v.size() < limit) return true;
        tell(std::string("more than ") + std::to_string(limit) + " " + what + " were skipped");
        return false;
    }

    std::span<const int> _node_bone;
    const Skeleton3D& _sk;
    std::vector<std::string>& _problems;
    std::vector<std::vector<int>> _children;
    std::set<int> _joint_bones;
    std::set<std::string> _told;
};

void SpringReader::read_v1(const Json& ext, VrmSpringBones& out) {
    // The conditional yields a temporary, a copy of the array or a null, and the const reference
    // keeps it alive through the loop. The same pattern is used for the other lists below.
    if (const Json& cs = ext.is_object() && ext.contains("colliders") ? ext["colliders"] : Json();
        cs.is_array())
        for (const auto& c : cs) {
            if (!room(out.colliders, VRM_MAX_SPRING_COLLIDERS, "colliders")) break;
            VrmSpringCollider col;
            col.bone = bone_of(c.is_object() && c.contains("node") ? c["node"] : Json());
            const Json shape = c.is_object() && c.contains("shape") ? c["shape"] : Json();
            // Points into the local `shape`, which therefore has to live until the fields are
            // read. A sphere wins when both kinds are present.
            const Json* s = nullptr;
            if (shape.is_object() && shape.contains("sphere"))
                s = &shape["sphere"];
            else if (shape.is_object() && shape.contains("capsule"))
                s = &shape["capsule"], col.capsule = true;
            // Skipped colliders keep their place so that group indices stay right; a bone of -1
            // leaves them out of the simulation.
            if (!s || !s->is_object()) {
                if (col.bone >= 0) tell("colliders without a shape were skipped");
                col.bone = -1;
            } else {
                col.offset = vec(s->contains("offset") ? (*s)["offset"] : Json(), Vec3(0), MAX_OFFSET_M);
                col.radius = value(*s, "radius", 0.0f, 0.0f, MAX_RADIUS_M);
                if (col.capsule)
                    col.tail = vec(s->contains("tail") ? (*s)["tail"] : Json(), Vec3(0), MAX_OFFSET_M);
            }
            out.colliders.push_back(col);
        }
    if (const Json& gs = ext.is_object() && ext.contains("colliderGroups") ? ext["colliderGroups"] : Json();
        gs.is_array())
        for (const auto& g : gs) {
            if (!room(out.collider_groups, VRM_MAX_SPRING_COLLIDER_GROUPS, "collider groups")) break;
            std::vector<int> group;
            if (g.is_object() && g.contains("colliders") && g["colliders"].is_array())
                for (const auto& i : g["colliders"]) {
                    // The bound is the number of colliders stored, so an index past the collider
                    // limit counts as missing too. With three colliders, [0, 0, 5] gives [0] and
                    // one message.
                    if (!i.is_number_integer() || i.get<long long>() < 0 ||
                        size_t(i.get<long long>()) >= out.colliders.size()) {
                        tell("references to missing colliders were skipped");
                        continue;
                    }
                    if (std::find(group.begin(), group.end(), i.get<int>()) == group.end())
                        group.push_back(i.get<int>());
                }
            // Stored even when empty, because springs name groups by their position in this list.
            out.collider_groups.push_back(std::move(group));
        }
    const Json& ss = ext.is_object() && ext.contains("springs") ? ext["springs"] : Json();
    if (!ss.is_array()) return;
    size_t seen = 0;
    for (const auto& s : ss) {
        // Counts array entries rather than stored springs, so entries that yield no joints use up
        // the limit as well. The post-increment lets exactly VRM_MAX_SPRINGS entries through.
        if (seen++ == VRM_MAX_SPRINGS) {
            tell("more than " + std::to_string(VRM_MAX_SPRINGS) + " springs were skipped");
            break;
        }
        VrmSpring spring;
        if (s.is_object() && s.contains("name") && s["name"].is_string())
            spring.name = s["name"].get<std::string>();
        spring.center = s.is_object() && s.contains("center") ? bone_of(s["center"]) : -1;
        read_groups(s.is_object() && s.contains("colliderGroups") ? s["colliderGroups"] : Json(),
                    out.collider_groups.size(), spring);
        const Json& js = s.is_object() && s.contains("joints") ? s["joints"] : Json();
        if (!js.is_array()) continue;
        // Each joint swings the segment to the next one, which must be its child; the last joint
        // is only that segment's end.
        std::vector<int> bones;
        for (const auto& j : js) {
            int b = bone_of(j.is_object() && j.contains("node") ? j["node"] : Json());
            // Ending the chain here, rather than skipping the joint, keeps bones[k] and js[k] the
            // same joint; the loop below relies on that to read its values.
            if (b < 0) break;
            if (!bones.empty() && _sk.bone_parent(b) != bones.back()) {
                tell("chains whose joints are not parent and child were cut short");
                break;
            }
            bones.push_back(b);
        }
        // Three bones give two joints. Writing k + 1 < size also avoids the unsigned wrap that
        // size - 1 would have on an empty chain. The end bone is not claimed, so another spring
        // may still swing it.
        for (size_t k = 0; k + 1 < bones.size(); ++k) {
            // A bone already taken cuts the chain at that point; the joints added before it stay.
            if (!claim(bones[k])) break;
            const Json& j = js[k];
            VrmSpringJoint joint;
            joint.bone = bones[k];
            // The child's rest origin is an offset from this joint, as the two were checked to be
            // child and parent.
            joint.tail = _sk.bone_rest(bones[k + 1]).origin;
            joint.hit_radius = value(j, "hitRadius", 0.0f, 0.0f, MAX_HIT_RADIUS_M);
            joint.stiffness = value(j, "stiffness", 1.0f, 0.0f, MAX_STIFFNESS);
            joint.gravity_power = value(j, "gravityPower", 0.0f, 0.0f, MAX_GRAVITY_POWER);
            joint.gravity_dir =
                direction(vec(j.contains("gravityDir") ? j["gravityDir"] : Json(), Vec3(0, -1, 0), 1e6f));
            joint.drag = value(j, "dragForce", 0.5f, 0.0f, 1.0f);
            spring.joints.push_back(joint);
        }
        if (!spring.joints.empty()) out.springs.push_back(std::move(spring));
    }
}

void SpringReader::read_v0(const Json& vrm, VrmSpringBones& out) {
    const Json& sa =
        vrm.is_object() && vrm.contains("secondaryAnimation") ? vrm["secondaryAnimation"] : Json();
    if (!sa.is_object()) return;
    // 0.x values are in the left-handed space the format came from: z turns around.
    auto flip = [](Vec3 v) { return Vec3(v.x, v.y, -v.z); };
    if (const Json& gs = sa.contains("colliderGroups") ? sa["colliderGroups"] : Json(); gs.is_array())
        for (const auto& g : gs) {
            if (!room(out.collider_groups, VRM_MAX_SPRING_COLLIDER_GROUPS, "collider groups")) break;
            std::vector<int> group;
            // One node serves the whole group. When it has no bone, its colliders are still stored
            // with a bone of -1, so their indices and the group's place hold.
            int bone = bone_of(g.is_object() && g.contains("node") ? g["node"] : Json());
            if (g.is_object() && g.contains("colliders") && g["colliders"].is_array())
                for (const auto& c : g["colliders"]) {
                    // Leaves only the inner loop: later groups are still appended, possibly empty,
                    // so the group indices used by the springs stay right.
                    if (!room(out.colliders, VRM_MAX_SPRING_COLLIDERS, "colliders")) break;
                    VrmSpringCollider col;
                    col.bone = bone;
                    col.offset = flip(vec(c.is_object() && c.contains("offset") ? c["offset"] : Json(),
                                          Vec3(0), MAX_OFFSET_M));
                    col.radius = value(c, "radius", 0.0f, 0.0f, MAX_RADIUS_M);
                    // Taken before the append, so it is the index the collider is about to get.
                    group.push_back(int(out.colliders.size()));
                    out.colliders.push_back(col);
                }
            out.collider_groups.push_back(std::move(group));
        }
    const Json& bgs = sa.contains("boneGroups") ? sa["boneGroups"] : Json();
    if (!bgs.is_array()) return;
    size_t seen = 0;
    for (const auto& g : bgs) {
        if (seen++ == VRM_MAX_SPRINGS) {
            tell("more than " + std::to_string(VRM_MAX_SPRINGS) + " springs were skipped");
            break;
        }
        if (!g.is_object()) continue;
        VrmSpring spring;
        if (g.contains("comment") && g["comment"].is_string()) spring.name = g["comment"].get<std::string>();
        // A negative centre means none in 0.x. Testing it here keeps bone_of from reporting it as
        // a missing node.
        spring.center =
            g.contains("center") && g["center"].is_number_integer() && g["center"].get<long long>() >= 0
                ? bone_of(g["center"])
                : -1;
        read_groups(g.contains("colliderGroups") ? g["colliderGroups"] : Json(), out.collider_groups.size(),
                    spring);
        // A template for the whole group: each joint below starts as a copy and then gets its own
        // bone and tail.
        VrmSpringJoint params;
        // The 0.x format spells the key this way; the usual spelling would miss the value and
        // leave the default of 1.0.
        params.stiffness = value(g, "stiffiness", 1.0f, 0.0f, MAX_STIFFNESS);
        params.gravity_power = value(g, "gravityPower", 0.0f, 0.0f, MAX_GRAVITY_POWER);
        params.gravity_dir =
            direction(flip(vec(g.contains("gravityDir") ? g["gravityDir"] : Json(), Vec3(0, -1, 0), 1e6f)));
        params.drag = value(g, "dragForce", 0.4f, 0.0f, 1.0f);
        params.hit_radius = value(g, "hitRadius", 0.02f, 0.0f, MAX_HIT_RADIUS_M);
        // Every bone below each root swings, toward its first child or past its end.
        std::vector<int> roots;
        if (g.contains("bones") && g["bones"].is_array())
            for (const auto& r : g["bones"])
                if (int b = bone_of(r); b >= 0) roots.push_back(b);
        for (int root : roots) {
            std::vector<int> stack = {root};
            while (!stack.empty()) {
                int b = stack.back();
                stack.pop_back();
                // A refused bone also ends the walk down that branch. With roots A and its child
                // B, the walk from A takes B, and the later root B is skipped with a message
                // instead of adding its subtree twice.
                if (!claim(b)) continue;
                VrmSpringJoint joint = params;
                joint.bone = b;
                const auto& kids = _children[size_t(b)];
                if (!kids.empty()) {
                    joint.tail = _sk.bone_rest(kids.front()).origin;
                } else {
                    int p = _sk.bone_parent(b);
                    // A leaf has no child to aim at, so the line from its parent is extended in
                    // skeleton space and turned back into the bone's own axes. With the parent at
                    // (0, 1, 0), the bone at (0, 0.8, 0) and no rotation, the tail is (0, -0.07,
                    // 0).
                    const Transform& gb = _sk.bone_global_rest(b);
                    Vec3 along = p >= 0 ? gb.origin - _sk.bone_global_rest(p).origin : Vec3(0, -1, 0);
                    float len = glm::length(along);
                    along = len > 1e-6f ? along / len : Vec3(0, -1, 0);
                    joint.tail = gb.basis.inverse().xform(along * LEAF_TAIL_M);
                }
                spring.joints.push_back(joint);
                // Pushed in reverse so that the first child is popped next and its branch claims
                // bones before its siblings do.
                for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
            }
        }
        // Parents first, so the simulation can walk the list in order.
        std::sort(spring.joints.begin(), spring.joints.end(),
                  [](const VrmSpringJoint& a, const VrmSpringJoint& b) { return a.bone < b.bone; });
        if (!spring.joints.empty()) out.springs.push_back(std::move(spring));
    }
}

}  // namespace

size_t VrmSpringBones::joint_count() const {
    size_t n = 0;
    for (const auto& s : springs) n += s.joints.size();
    return n;
}

VrmSpringBones read_spring_bones(const Json& spring_ext, int vrm_major, std::span<const int> node_bone,
                                 const Skeleton3D& skeleton, std::vector<std::string>& problems) {
    VrmSpringBones out;
    {
        // The reader appends its messages to `problems` as this block closes, before the result is
        // returned.
        SpringReader reader(node_bone, skeleton, problems);
        // Only 0 selects the old layout; other version numbers are read as 1.0.
        if (vrm_major == 0)
            reader.read_v0(spring_ext, out);
        else
            reader.read_v1(spring_ext, out);
    }
    return out;
}

}  // namespace vq
