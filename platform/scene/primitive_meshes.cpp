/*
 * Builds triangle meshes by pushing vertices and indices into a Mesh. Flat-sided shapes go through
 * add_quad and add_triangle, which give every face its own vertices so that edges stay sharp.
 * Round shapes describe half an outline from top to bottom and let lathe sweep it about y.
 * append_mesh merges one mesh into another under a transform, which is how the arrow is put
 * together from a box and a cone. Triangles wind counter-clockwise seen from outside, so the order
 * of corners and profile rows matters.
 */
#include "platform/scene/primitive_meshes.h"

#include <algorithm>
#include <cmath>

namespace vq {

namespace {

// The normal is stored as passed, not derived from the corners, so the caller must keep `n` and
// the corner order in agreement.
void add_quad(Mesh& m, Vec3 a, Vec3 b, Vec3 c, Vec3 d, Vec3 n) {
    // a b c d counter-clockwise seen from the side `n` points to; uv a=(0,1) b=(1,1) c=(1,0) d=(0,0)
    uint32_t base = static_cast<uint32_t>(m.positions.size());
    m.positions.insert(m.positions.end(), {a, b, c, d});
    m.normals.insert(m.normals.end(), {n, n, n, n});
    m.uvs.insert(m.uvs.end(), {Vec2(0, 1), Vec2(1, 1), Vec2(1, 0), Vec2(0, 0)});
    // The two triangles share the diagonal a-c: with 8 vertices already in the mesh they are 8 9
    // 10 and 8 10 11.
    m.indices.insert(m.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
}

void add_triangle(Mesh& m, Vec3 a, Vec3 b, Vec3 c) {
    // The corner order decides which way the normal points. The corners must not lie on one line,
    // since a zero cross product cannot be normalised.
    Vec3 n = glm::normalize(glm::cross(b - a, c - a));
    uint32_t base = static_cast<uint32_t>(m.positions.size());
    m.positions.insert(m.positions.end(), {a, b, c});
    m.normals.insert(m.normals.end(), {n, n, n});
    m.uvs.insert(m.uvs.end(), {Vec2(0, 1), Vec2(1, 1), Vec2(0.5f, 0)});
    m.indices.insert(m.indices.end(), {base, base + 1, base + 2});
}

// A surface of revolution about y from a profile of (radius, y, normal radial part, normal y).
std::shared_ptr<Mesh> lathe(const std::vector<glm::vec4>& profile, int segments) {
    auto m = std::make_shared<Mesh>();
    segments = std::max(segments, 3);
    int rows = static_cast<int>(profile.size());
    for (int r = 0; r < rows; ++r) {
        // One vertex more than there are segments: the last column repeats the place of the first
        // but carries u = 1, so the texture does not run backwards across the seam.
        for (int s = 0; s <= segments; ++s) {
            float a = 2.0f * PI * s / segments;
            float cx = std::sin(a), cz = std::cos(a);
            const glm::vec4& p = profile[r];
            m->positions.push_back(Vec3(p.x * cx, p.y, p.x * cz));
            Vec3 n(p.z * cx, p.w, p.z * cz);
            // A profile point with a zero normal gets straight up, as normalising it would divide
            // by zero.
            m->normals.push_back(glm::dot(n, n) > 0 ? glm::normalize(n) : Vec3(0, 1, 0));
            m->uvs.push_back(Vec2(float(s) / segments, rows > 1 ? float(r) / (rows - 1) : 0.0f));
        }
    }
    uint32_t w = segments + 1;
    for (int r = 0; r + 1 < rows; ++r)
        for (int s = 0; s < segments; ++s) {
            // i0 and i1 are neighbours in the upper row, i2 and i3 lie below them. With 24
            // segments a row holds 25 vertices, so r = 1, s = 2 gives 27, 28, 52 and 53.
            uint32_t i0 = r * w + s, i1 = i0 + 1, i2 = i0 + w, i3 = i2 + 1;
            // Rows run from top to bottom; the winding faces outwards.
            m->indices.insert(m->indices.end(), {i0, i2, i1, i1, i2, i3});
        }
    return m;
}

}  // namespace

// Six separate quads make 24 vertices: each corner is stored three times, once for each face
// normal that meets there.
std::shared_ptr<Mesh> make_box_mesh(const Vec3& size) {
    auto m = std::make_shared<Mesh>();
    Vec3 h = size * 0.5f;
    add_quad(*m, {-h.x, -h.y, h.z}, {h.x, -h.y, h.z}, {h.x, h.y, h.z}, {-h.x, h.y, h.z}, {0, 0, 1});
    add_quad(*m, {h.x, -h.y, -h.z}, {-h.x, -h.y, -h.z}, {-h.x, h.y, -h.z}, {h.x, h.y, -h.z}, {0, 0, -1});
    add_quad(*m, {h.x, -h.y, h.z}, {h.x, -h.y, -h.z}, {h.x, h.y, -h.z}, {h.x, h.y, h.z}, {1, 0, 0});
    add_quad(*m, {-h.x, -h.y, -h.z}, {-h.x, -h.y, h.z}, {-h.x, h.y, h.z}, {-h.x, h.y, -h.z}, {-1, 0, 0});
    add_quad(*m, {-h.x, h.y, h.z}, {h.x, h.y, h.z}, {h.x, h.y, -h.z}, {-h.x, h.y, -h.z}, {0, 1, 0});
    add_quad(*m, {-h.x, -h.y, -h.z}, {h.x, -h.y, -h.z}, {h.x, -h.y, h.z}, {-h.x, -h.y, h.z}, {0, -1, 0});
    return m;
}

// The profile runs from pole to pole, with at least one row between them, as two pole rows alone
// would enclose nothing. On a sphere the normal is the direction from the centre, so sine and
// cosine serve for both position and normal.
std::shared_ptr<Mesh> make_sphere_mesh(float radius, int segments, int rings) {
    rings = std::max(rings, 2);
    std::vector<glm::vec4> profile;
    for (int r = 0; r <= rings; ++r) {
        float t = PI * r / rings;  // 0 at the top
        float s = std::sin(t), c = std::cos(t);
        profile.push_back(glm::vec4(radius * s, radius * c, s, c));
    }
    return lathe(profile, segments);
}

std::shared_ptr<Mesh> make_capsule_mesh(float radius, float height, int segments, int rings) {
    rings = std::max(rings, 1);
    height = std::max(height, 2.0f * radius);
    // Half the length of the straight part: radius 0.5 and height 2 give 0.5, and the top cap then
    // ends at y = 0.5 + 0.5 = 1. Raising the height first keeps this from going negative.
    float half_cyl = height * 0.5f - radius;
    std::vector<glm::vec4> profile;
    for (int r = 0; r <= rings; ++r) {  // top cap
        float t = 0.5f * PI * r / rings;
        profile.push_back(
            glm::vec4(radius * std::sin(t), half_cyl + radius * std::cos(t), std::sin(t), std::cos(t)));
    }
    // The first row here has the same angle as the last row of the top cap but sits at -half_cyl,
    // so the strip lathe makes between the two is the cylinder wall.
    for (int r = 0; r <= rings; ++r) {  // bottom cap
        float t = 0.5f * PI + 0.5f * PI * r / rings;
        profile.push_back(
            glm::vec4(radius * std::sin(t), -half_cyl + radius * std::cos(t), std::sin(t), std::cos(t)));
    }
    return lathe(profile, segments);
}

std::shared_ptr<Mesh> make_plane_mesh(const Vec2& size) {
    auto m = std::make_shared<Mesh>();
    Vec2 h = size * 0.5f;
    // The uv origin falls on the -x, -z corner, the last one of the far edge.
    add_quad(*m, {-h.x, 0, h.y}, {h.x, 0, h.y}, {h.x, 0, -h.y}, {-h.x, 0, -h.y}, {0, 1, 0});
    return m;
}

std::shared_ptr<Mesh> make_quad_mesh(const Vec2& size) {
    auto m = std::make_shared<Mesh>();
    Vec2 h = size * 0.5f;
    add_quad(*m, {-h.x, -h.y, 0}, {h.x, -h.y, 0}, {h.x, h.y, 0}, {-h.x, h.y, 0}, {0, 0, 1});
    return m;
}

std::shared_ptr<Mesh> make_cylinder_mesh(float top_radius, float bottom_radius, float height, int segments) {
    float h = height * 0.5f;
    // Side normal: perpendicular to the slanted side.
    float nr = height, ny = bottom_radius - top_radius;
    // Radii 0 and 1 with height 2 give the normal (2, 1), at right angles to the side's direction
    // (1, -2); lathe scales it to unit length.
    auto m = lathe({glm::vec4(top_radius, h, nr, ny), glm::vec4(bottom_radius, -h, nr, ny)}, segments);
    // Caps get their own rim vertices instead of sharing the side's, because their normals point
    // along y. A radius of 0 needs no cap.
    auto cap = [&](float r, float y, float ny_sign) {
        if (r <= 0) return;
        uint32_t centre = static_cast<uint32_t>(m->positions.size());
        m->positions.push_back(Vec3(0, y, 0));
        m->normals.push_back(Vec3(0, ny_sign, 0));
        m->uvs.push_back(Vec2(0.5f));
        for (int s = 0; s <= segments; ++s) {
            float a = 2.0f * PI * s / segments;
            m->positions.push_back(Vec3(r * std::sin(a), y, r * std::cos(a)));
            m->normals.push_back(Vec3(0, ny_sign, 0));
            m->uvs.push_back(Vec2(0.5f + 0.5f * std::sin(a), 0.5f + 0.5f * std::cos(a)));
        }
        for (int s = 0; s < segments; ++s) {
            uint32_t a = centre + 1 + s, b = a + 1;
            // Growing angles turn from +z to +x, which is counter-clockwise seen from above; the
            // bottom cap swaps two corners to face down.
            if (ny_sign > 0)
                m->indices.insert(m->indices.end(), {centre, a, b});
            else
                m->indices.insert(m->indices.end(), {centre, b, a});
        }
    };
    cap(top_radius, h, 1.0f);
    cap(bottom_radius, -h, -1.0f);
    return m;
}

std::shared_ptr<Mesh> make_prism_mesh(const Vec3& size) {
    auto m = std::make_shared<Mesh>();
    Vec3 h = size * 0.5f;
    Vec3 fl(-h.x, -h.y, h.z), fr(h.x, -h.y, h.z), ft(0, h.y, h.z);
    Vec3 bl(-h.x, -h.y, -h.z), br(h.x, -h.y, -h.z), bt(0, h.y, -h.z);
    add_triangle(*m, fl, fr, ft);  // front
    add_triangle(*m, br, bl, bt);  // back
    // This cross product points to +x and upwards, out of the right slope; the left one below is
    // ordered to point to -x and upwards.
    Vec3 nr = glm::normalize(glm::cross(br - fr, ft - fr));
    add_quad(*m, fr, br, bt, ft, nr);
    Vec3 nl = glm::normalize(glm::cross(ft - fl, bl - fl));
    add_quad(*m, bl, fl, ft, bt, nl);
    add_quad(*m, bl, br, fr, fl, {0, -1, 0});
    return m;
}

void append_mesh(Mesh& mesh, const Mesh& part, const Transform& t) {
    uint32_t base = static_cast<uint32_t>(mesh.positions.size());
    // The inverse transpose keeps normals perpendicular to their surface under uneven scaling,
    // where the plain basis would tilt them. The basis therefore has to be invertible.
    Basis nb = t.basis.inverse().transposed();
    for (size_t i = 0; i < part.positions.size(); ++i) {
        mesh.positions.push_back(t.xform(part.positions[i]));
        mesh.normals.push_back(i < part.normals.size() ? glm::normalize(nb.xform(part.normals[i]))
                                                       : Vec3(0, 1, 0));
        mesh.uvs.push_back(i < part.uvs.size() ? part.uvs[i] : Vec2(0));
        if (!mesh.colors.empty() || !part.colors.empty()) {
            // Colours start only when either mesh has them, and the vertices before are then
            // filled with white. Adding a coloured part to 4 uncoloured vertices first makes 4
            // white entries, so colours and positions stay in step.
            mesh.colors.resize(base + i, Color(1));
            mesh.colors.push_back(i < part.colors.size() ? part.colors[i] : Color(1));
        }
    }
    // A part without indices is taken as a plain list of triangles, so its vertices are numbered
    // in order.
    if (part.indices.empty())
        for (uint32_t i = 0; i < part.positions.size(); ++i) mesh.indices.push_back(base + i);
    else
        for (uint32_t i : part.indices) mesh.indices.push_back(base + i);
    mesh.mark_changed();
}

std::shared_ptr<Mesh> make_arrow_mesh(float length, float shaft_width, float head_radius, float head_length) {
    auto m = std::make_shared<Mesh>();
    // An arrow shorter than its head becomes all cone, and the total length still holds.
    head_length = std::min(head_length, length);
    float shaft = std::max(length - head_length, 0.0f);
    if (shaft > 0) {
        auto box = make_box_mesh(Vec3(shaft_width, shaft_width, shaft));
        append_mesh(*m, *box, Transform::from_translation(Vec3(0, 0, -shaft * 0.5f)));
    }
    // The cone is built along +y; turn it so that its tip points along -z.
    auto cone = make_cylinder_mesh(0.0f, head_radius, head_length);
    // For length 1 and head 0.18 the shaft is 0.82 and the cone's centre lies at z = -0.91, so it
    // spans -0.82 to -1.
    Transform t(Basis::from_axis_angle(Vec3(1, 0, 0), -PI * 0.5f), Vec3(0, 0, -(shaft + head_length * 0.5f)));
    append_mesh(*m, *cone, t);
    return m;
}

}  // namespace vq
