/*
 * Gives a model's materials a dither that dissolves them near the camera, then moves the distance
 * at which it acts. Building walks the model, wraps each mesh's material with its next passes and
 * swaps the copy in; later distance changes go straight to the recorded copies. Shader materials
 * are patched as text and the result is kept in a static map. The mutex covers that map but not an
 * instance's own list, so building and setting on one instance must not overlap.
 */
#include "avatar/near_fade.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/core/files.h"
#include "platform/core/text.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/node_3d.h"

namespace vq {

std::mutex NearFade::_fade_cache_mutex;
std::map<std::string, std::shared_ptr<const Material>> NearFade::_fade_shader_cache;

namespace {

constexpr std::string_view RESOURCE_PREFIX = "res://";

// With from 0.5 and gone 0.4, a pixel at 0.45 gets _vq_f = 0.5 and is dropped where its noise
// exceeds that, about half of them. With both uniforms 0, anything beyond a millimetre gets 1,
// which the noise stays below, so nothing is discarded. The outer braces keep these locals apart
// from the shader's own.
const char* FADE_SNIPPET = R"GLSL(
    {
        float _vq_d = length(vq_view_position());
        float _vq_f = clamp((_vq_d - _vq_fade_gone) / max(_vq_fade_from - _vq_fade_gone, 0.001), 0.0, 1.0);
        float _vq_n = fract(52.9829189 * fract(0.06711056 * gl_FragCoord.x + 0.00583715 * gl_FragCoord.y));
        if (_vq_f < _vq_n) discard;
    }
)GLSL";

bool is_resource_path(std::string_view p) {
    return p.substr(0, RESOURCE_PREFIX.size()) == RESOURCE_PREFIX;
}

std::string simplify(const std::string& p) {
    if (is_resource_path(p)) {
        std::string rest =
            std::filesystem::path(p.substr(RESOURCE_PREFIX.size())).lexically_normal().string();
        return std::string(RESOURCE_PREFIX) + rest;
    }
    return std::filesystem::path(p).lexically_normal().string();
}

// The file system path of a resource path or plain path.
std::string file_path(const std::string& p) {
    return is_resource_path(p) ? path_join(resource_dir(), p.substr(RESOURCE_PREFIX.size())) : p;
}

std::string directory_of(const std::string& p) {
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return "";
    if (is_resource_path(p) && slash < RESOURCE_PREFIX.size()) return std::string(RESOURCE_PREFIX);
    return p.substr(0, slash);
}

}  // namespace

std::string NearFade::flatten_includes(std::string_view code, const std::string& base_dir, int depth) {
    // Starting from 0, text at depths 0 to 8 is expanded and depth 9 comes back unchanged, which
    // also ends a file that includes itself.
    if (depth > MAX_INCLUDE_DEPTH) return std::string(code);
    std::vector<std::string> lines = split(code, '\n');
    for (std::string& line : lines) {
        std::string t = trim(line);
        if (t.rfind("#include", 0) != 0) continue;
        size_t first = t.find('"'), last = t.rfind('"');
        if (first == std::string::npos || first == last) continue;
        std::string path = t.substr(first + 1, last - first - 1);
        if (!is_resource_path(path) && !(path.size() > 0 && path[0] == '/'))
            path = base_dir.empty() ? path : base_dir + "/" + path;
        path = simplify(path);
        auto text = read_file(file_path(path));
        if (!text || text->empty()) continue;
        // The included text resolves its own includes against its own directory, not the
        // includer's.
        line = flatten_includes(*text, directory_of(path), depth + 1);
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::shared_ptr<const Material> NearFade::patch_fade_shader(const Material& src) {
    // Flattened before the search, because fragment() may itself sit in an included file and the
    // patch works on plain text.
    std::string code = flatten_includes(src.fragment_source(), directory_of(src.resource_path), 0);
    size_t head = code.find("void fragment()");
    if (head == std::string::npos) return nullptr;
    size_t brace = code.find('{', head);
    if (brace == std::string::npos) return nullptr;
    // The uniforms go just ahead of fragment(): GLSL needs them declared before use, and whatever
    // must open the source stays first.
    std::string patched = code.substr(0, head);
    patched += "uniform float _vq_fade_from = 0.0;\nuniform float _vq_fade_gone = 0.0;\n\n";
    patched += code.substr(head, brace + 1 - head);
    patched += "\n    ";
    patched += PATCH_MARKER;
    patched += FADE_SNIPPET;
    patched += code.substr(brace + 1);
    auto shader = Material::shader(src.vertex_source(), std::move(patched));
    shader->resource_path = src.resource_path;
    return shader;
}

std::string NearFade::shader_key(const Material& m) {
    // The zero character marks where the vertex source ends, so moving text from one stage to the
    // other changes the hashed string.
    size_t h = std::hash<std::string>{}(m.vertex_source() + '\0' + m.fragment_source());
    return m.resource_path + "|" + std::to_string(h);
}

size_t NearFade::cached_shader_count() {
    std::lock_guard<std::mutex> lock(_fade_cache_mutex);
    return _fade_shader_cache.size();
}

std::shared_ptr<Material> NearFade::fade_wrap_material(const std::shared_ptr<Material>& m) {
    if (!m) return nullptr;
    std::shared_ptr<Material> copy;
    if (m->kind() == Material::Kind::STANDARD) {
        copy = m->duplicate();
        copy->set_distance_fade(0.0f, 0.001f);
    } else if (!m->fragment_source().empty()) {
        std::shared_ptr<const Material> patched;
        {
            // Held through the patching as well as the lookup, so two rigs building at once cannot
            // both patch the same shader.
            std::lock_guard<std::mutex> lock(_fade_cache_mutex);
            std::string key = shader_key(*m);
            auto it = _fade_shader_cache.find(key);
            if (it != _fade_shader_cache.end()) {
                patched = it->second;
            } else {
                patched = patch_fade_shader(*m);
                // A failed patch is not stored, so such a source is tried again at the next
                // request.
                if (patched) _fade_shader_cache.emplace(std::move(key), patched);
            }
        }
        if (!patched) return nullptr;
        copy = m->duplicate();
        copy->use_shader_of(*patched);
    } else {
        return nullptr;
    }
    _fade_mats.push_back(copy);
    // A next pass that cannot fade is dropped rather than left drawing whole inside the fade.
    copy->next_pass = m->next_pass ? fade_wrap_material(m->next_pass) : nullptr;
    return copy;
}

void NearFade::build_fade_overrides(Node3D& model) {
    _model = &model;
    model.visit([this](Node3D& n) {
        if (n.drawable_kind() == DrawableKind::MESH || n.drawable_kind() == DrawableKind::SKINNED_MESH) {
            auto& mi = static_cast<MeshInstance&>(n);
            if (mi.mesh())
                if (auto wrapped = fade_wrap_material(mi.material())) mi.set_material(std::move(wrapped));
        }
        return true;
    });
}

void NearFade::set_near_fade(float visible_from) {
    if (_fade_mats.empty() && _model) build_fade_overrides(*_model);
    // For 0.5 the surface is gone at 0.4; for 0.05 the result would be negative and is held at 0.
    float gone = std::max(visible_from - FADE_BAND_M, 0.0f);
    for (const auto& m : _fade_mats) {
        if (m->kind() == Material::Kind::SHADER) {
            m->set_param("_vq_fade_from", visible_from);
            m->set_param("_vq_fade_gone", gone);
        } else {
            m->set_distance_fade(gone, visible_from);
        }
    }
}

}  // namespace vq
