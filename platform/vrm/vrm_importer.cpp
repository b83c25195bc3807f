/*
 * Turns the bytes of a VRM avatar, GLB or plain glTF JSON, into a scene with skeleton, skinned
 * meshes, materials, expressions and spring bones. import_vrm checks the container and the cost of
 * its JSON, lets tinygltf parse it and hands the result to Importer, whose steps fill a VrmModel
 * in a fixed order because later ones use the tables of earlier ones. Counts are held against
 * limits before the work they stand for is done. A fault that rules the model out is thrown as a
 * Refusal and becomes an error result; lesser ones are noted in the model's problems.
 */
#include "platform/vrm/vrm_importer.h"

#include <stb_image.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/core/files.h"
#include "platform/scene/mtoon_material.h"
#include "platform/vrm/vrm_spring_reader.h"
#include "platform/scene/skinned_mesh_instance.h"

namespace vq {

namespace {

// glTF samplers name their filters by OpenGL enum value; texture_of compares magFilter with this
// one.
constexpr int GL_NEAREST = 9728;

// A refusal from deep inside the import; caught at the top and turned into an Error.
struct Refusal : std::runtime_error {
    // Travels beside the text so that import_vrm can return it as the result's error code.
    Error error;
    Refusal(Error e, const std::string& what) : std::runtime_error(what), error(e) {}
};

// At most this many threads decode one model's images, together holding at most this much
// decoded at full size.
constexpr size_t IMAGE_DECODE_THREADS = 8;
// 64 MiB is room for four images of 2048 x 2048 at once, each taking 16 MiB as RGBA.
constexpr size_t IMAGE_DECODE_BUDGET_BYTES = 64u << 20;

[[noreturn]] void refuse(const std::string& why) {
    throw Refusal(Error::INVALID_DATA, why);
}

// For counts known in full up front; a count equal to the limit passes. Totals that grow while the
// model is built go through Importer::spend instead.
void refuse_over(size_t count, size_t limit, const char* what) {
    if (count > limit)
        refuse("the model has " + std::to_string(count) + " " + what + ", more than the " +
               std::to_string(limit) + " a model may have");
}

// Gives `def` when j is not an object, the key is absent or the value is no number, so callers can
// read optional settings without checks of their own. A JSON integer counts as a number here.
float num(const Json& j, const char* key, float def) {
    if (!j.is_object()) return def;
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<float>() : def;
}

// Stricter than num: a value written as 3.0 is a float to the JSON library and yields `def`.
// Readers of indices pass -1 as the default, which their range checks then treat as absent.
int integer(const Json& j, const char* key, int def) {
    if (!j.is_object()) return def;
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int>() : def;
}

std::string str(const Json& j, const char* key) {
    if (!j.is_object()) return "";
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool boolean(const Json& j, const char* key, bool def) {
    if (!j.is_object()) return def;
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : def;
}

// Returns a reference into j, or to one shared null value when there is nothing to return. The
// null answers is_object and is_array with false, so calls can be nested without testing each
// level. The reference lasts only as long as j, so j must not be a temporary.
const Json& member(const Json& j, const char* key) {
    static const Json NONE;
    if (!j.is_object()) return NONE;
    auto it = j.find(key);
    return it != j.end() ? *it : NONE;
}

// Text that is empty, malformed or not an object comes back as an empty object, so callers can
// search and iterate the result straight away.
Json parse_or_empty(const std::string& text) {
    if (text.empty()) return Json::object();
    auto j = parse_json(text);
    return j && j->is_object() ? *j : Json::object();
}

// Starts from `def` and overwrites the channels the array gives, so a channel that is missing or
// not a number keeps its default. [1, 0.5, 0] with a default alpha of 1 gives (1, 0.5, 0, 1); an
// array of fewer than three entries is ignored whole.
Color color_of(const Json& a, Color def) {
    if (!a.is_array() || a.size() < 3) return def;
    Color c = def;
    for (size_t i = 0; i < std::min<size_t>(4, a.size()); ++i)
        if (a[i].is_number()) c[int(i)] = a[i].get<float>();
    return c;
}

// Images are decoded by us after loading, from bounds-checked buffer views: tinygltf hands its
// image loader a pointer computed from an unchecked view offset. Only data-URI images, whose bytes
// tinygltf owns at that moment, are kept here, still encoded.
bool keep_encoded_image(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
                        const unsigned char* bytes, int size, void*) {
    if (image->bufferView < 0 && bytes && size > 0) {
        image->image.assign(bytes, bytes + size);
        image->as_is = true;
    }
    // Reporting success lets tinygltf go on with the rest of the file. build_textures later finds
    // the bytes through bufferView or as_is and refuses an image that has neither.
    return true;
}

// An image as its header gives it, before any pixel memory is taken.
struct ImageHeader {
    int width = 0, height = 0;
};

std::optional<ImageHeader> read_image_header(const unsigned char* bytes, size_t size, std::string& why) {
    // The signature decides before stb_image is asked, so whatever other formats the library can
    // read are turned away here.
    bool png = size >= 8 && std::memcmp(bytes, "\x89PNG", 4) == 0;
    bool jpeg = size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
    if (!png && !jpeg) {
        why = "is neither PNG nor JPEG";
        return std::nullopt;
    }
    ImageHeader h;
    int n = 0;
    // stb_image takes the length as an int. decode_image casts the same size without a check of
    // its own and relies on this one having passed.
    if (size > size_t(INT32_MAX) || !stbi_info_from_memory(bytes, int(size), &h.width, &h.height, &n) ||
        h.width <= 0 || h.height <= 0) {
        why = "is unreadable";
        return std::nullopt;
    }
    return h;
}

// Decodes into RGBA8, `shift` halvings smaller on each side (each pixel the mean of its square).
std::optional<Image> decode_image(const unsigned char* bytes, size_t size, int shift, std::string& why) {
    int w = 0, h = 0, n = 0;
    // The last argument asks for four channels whatever the file holds, so n, the file's own
    // channel count, goes unused.
    unsigned char* data = stbi_load_from_memory(bytes, int(size), &w, &h, &n, 4);
    if (!data) {
        why = "does not decode";
        return std::nullopt;
    }
    Image image;
    if (shift == 0) {
        image.width = w;
        image.height = h;
        image.pixels.assign(data, data + size_t(w) * size_t(h) * 4);
    } else {
        // The side of the source square behind one output pixel: shift 2 gives f = 4, and 1024 x
        // 512 becomes 256 x 128.
        int f = 1 << shift;
        // A side never falls below one pixel: 256 x 1 at shift 2 becomes 64 x 1, where the plain
        // shift would give a height of 0.
        image.width = std::max(1, w >> shift);
        image.height = std::max(1, h >> shift);
        image.pixels.resize(size_t(image.width) * size_t(image.height) * 4);
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                // 32 bits hold the sum of a square of 4096 x 4096 pixels at 255 each, with the
                // rounding term included.
                uint32_t sum[4] = {0, 0, 0, 0};
                int count = 0;
                // The bounds stop at the image's edge, which matters when a side was raised to 1:
                // at f = 4 and height 1 only row 0 is summed. count therefore counts the pixels
                // really taken and is the divisor, not f * f.
                for (int sy = y * f; sy < std::min(h, (y + 1) * f); ++sy)
                    for (int sx = x * f; sx < std::min(w, (x + 1) * f); ++sx, ++count) {
                        const unsigned char* p = data + (size_t(sy) * size_t(w) + size_t(sx)) * 4;
                        for (int c = 0; c < 4; ++c) sum[c] += p[c];
                    }
                uint8_t* out = image.pixels.data() + (size_t(y) * size_t(image.width) + size_t(x)) * 4;
                // Half the count is added so that the division rounds to nearest: a sum of 10 over
                // 4 pixels gives (10 + 2) / 4 = 3, not 2.
                for (int c = 0; c < 4; ++c)
                    out[c] = uint8_t((sum[c] + uint32_t(count) / 2) / uint32_t(count));
            }
    }
    stbi_image_free(data);
    return image;
}

// Files never come from disk beside the model: only embedded buffers and data URIs are read.
bool no_file(const std::string&, void*) {
    // Answers tinygltf's question whether a file exists.
    return false;
}
std::string same_path(const std::string& p, void*) {
    return p;
}
bool no_read(std::vector<unsigned char>*, std::string* err, const std::string& path, void*) {
    // Lands in tinygltf's error text, which import_vrm shows behind "malformed glTF: " when the
    // load fails.
    if (err) *err += "external file " + path + " is not read\n";
    return false;
}
bool no_write(std::string*, const std::string&, const std::vector<unsigned char>&, void*) {
    return false;
}

// Big meshes are cut into parts of at most this many vertices, so that the GPU upload of any one
// part fits in a frame's slice (see VrmUploader).
constexpr size_t MAX_PART_VERTICES = 10240;

// Walks the triangles in order and copies each vertex into the current part at its first use
// there. Triangles keep their order and none is spread over two parts; a vertex used in several
// parts is copied into each. A mesh within the limit comes back as the same shared object, so
// callers must not take the parts for fresh copies.
std::vector<std::shared_ptr<Mesh>> split_mesh(const std::shared_ptr<Mesh>& mesh) {
    size_t vc = mesh->vertex_count();
    if (vc <= MAX_PART_VERTICES) return {mesh};
    std::vector<uint32_t> all;
    const std::vector<uint32_t>* idx = &mesh->indices;
    // Without indices each run of three vertices is a triangle. Writing that out as 0, 1, 2, ...
    // lets one loop serve both kinds of mesh.
    if (idx->empty()) {
        all.resize(vc);
        for (size_t i = 0; i < vc; ++i) all[i] = uint32_t(i);
        idx = &all;
    }
    std::vector<std::shared_ptr<Mesh>> parts;
    // Source vertex to its index in the current part, or -1 while it is not there. finish clears
    // only the entries listed in `taken`, so closing a part costs its own vertices and not a pass
    // over the whole mesh.
    std::vector<int32_t> remap(vc, -1);
    std::vector<uint32_t> taken;  // source vertices of the current part
    std::shared_ptr<Mesh> part;
    auto finish = [&] {
        // Nothing is open on the first call, which comes from the loop before any part has been
        // started.
        if (!part) return;
        for (uint32_t v : taken) remap[v] = -1;
        taken.clear();
        parts.push_back(std::move(part));
        part.reset();
    };
    auto start = [&] {
        part = std::make_shared<Mesh>();
        // Each part gets all blend shapes, in the same order and under the same names, even where
        // they move nothing in it. Expression binds and default weights address a shape by index
        // on each part, so the indices must agree.
        for (const auto& bs : mesh->blend_shapes) part->blend_shapes.push_back({bs.name, {}, {}});
    };
    auto add_vertex = [&](uint32_t v) {
        // A vertex the part already holds is reused, so triangles that share corners go on sharing
        // them.
        if (remap[v] >= 0) return uint32_t(remap[v]);
        remap[v] = int32_t(part->positions.size());
        taken.push_back(v);
        part->positions.push_back(mesh->positions[v]);
        // Streams the source lacks stay empty in the part; those it has grow in step with
        // positions.
        if (!mesh->normals.empty()) part->normals.push_back(mesh->normals[v]);
        if (!mesh->uvs.empty()) part->uvs.push_back(mesh->uvs[v]);
        if (!mesh->colors.empty()) part->colors.push_back(mesh->colors[v]);
        if (!mesh->bone_indices.empty()) part->bone_indices.push_back(mesh->bone_indices[v]);
        if (!mesh->bone_weights.empty()) part->bone_weights.push_back(mesh->bone_weights[v]);
        for (size_t b = 0; b < mesh->blend_shapes.size(); ++b) {
            const auto& src = mesh->blend_shapes[b];
            auto& dst = part->blend_shapes[b];
            // Read without a test, unlike the normals: each blend shape must have a position delta
            // for each vertex. build_meshes fills in zeros where the file gives none.
            dst.position_deltas.push_back(src.position_deltas[v]);
            if (!src.normal_deltas.empty()) dst.normal_deltas.push_back(src.normal_deltas[v]);
        }
        return uint32_t(remap[v]);
    };
    for (size_t t = 0; t + 2 < idx->size(); t += 3) {
        // Asks for room for three new vertices even if the triangle's corners are already in the
        // part. A part of 10237 vertices can still take a triangle; one of 10238 is closed.
        if (!part || part->positions.size() + 3 > MAX_PART_VERTICES) {
            finish();
            start();
        }
        for (int k = 0; k < 3; ++k) part->indices.push_back(add_vertex((*idx)[t + size_t(k)]));
    }
    finish();
    return parts;
}

// Holds the state of one import. The texture and material tables are only appended to, and run
// hands the finished model away, so an object serves for a single run.
class Importer {
public:
    Importer(const tinygltf::Model& gltf, const VrmImportOptions& options) : _g(gltf), _options(options) {}

    std::unique_ptr<VrmModel> run();

private:
    // Accessor elements as floats (normalised integers scaled to 0..1 or -1..1), `comps` per element;
    // only the first `max_count` elements when the accessor has more.
    std::vector<float> read_floats(int accessor, int comps, size_t max_count = SIZE_MAX);
    std::vector<uint32_t> read_uints(int accessor, int comps);
    const tinygltf::Accessor& accessor(int index, int type);
    const unsigned char* element_data(const tinygltf::Accessor& a, size_t* stride, size_t* elem_size);

    void read_vrm_extension();
    void map_humanoid();
    void build_skeleton();
    void build_textures();
    void build_materials();
    void build_meshes();
    void read_expressions();
    void read_first_person_and_look_at();
    void read_meta();
    std::shared_ptr<Texture> texture_of(int gltf_texture) const;
    std::shared_ptr<Texture> texture_of(const Json& texture_info) const {
        return texture_of(integer(texture_info, "index", -1));
    }
    Transform node_local(const tinygltf::Node& n) const;

    // Counts what a mesh adds against the model's limits, refusing before it is built.
    void spend(size_t& used, size_t more, size_t limit, const char* what);

    // Held by reference: the parsed glTF and the options must outlive the importer. Image and
    // accessor pointers point straight into the buffers in here, so nothing may change them during
    // a run.
    const tinygltf::Model& _g;
    const VrmImportOptions& _options;
    // Running totals for spend, over all nodes of the model. None of them ever exceeds its limit,
    // which spend's subtraction depends on.
    size_t _vertices = 0, _triangles = 0, _blend_shape_vertices = 0, _mesh_parts = 0, _bindings = 0;
    std::unique_ptr<VrmModel> _m;
    Json _vrm;                      // the VRM or VRMC_vrm extension object
    std::vector<int> _human_node;   // per humanoid bone: glTF node or -1
    // Not the same as the node's own index, because bones are added parents first.
    std::vector<int> _node_bone;    // per glTF node: bone index or -1
    std::vector<int> _node_parent;  // per glTF node: parent node or -1
    // One entry per glTF image in the file's order, so an image index can be used here directly.
    std::vector<std::shared_ptr<Texture>> _image_textures;
    std::vector<std::shared_ptr<Material>> _materials;
    // Per glTF mesh: the instance names made from it, by primitive, for expression binds.
    std::map<int, std::vector<std::pair<int, std::string>>> _mesh_instances;  // mesh → (primitive, node)
    // Both tables are needed because 0.x binds expressions and annotations to meshes and 1.0 binds
    // them to nodes.
    std::map<int, std::vector<std::string>> _node_instances;                  // node → instances
};

// Checks that an accessor exists and has the expected type. Callers run it before read_floats or
// read_uints, which test only the width. Sparse accessors are refused because element_data reads
// the plain buffer view and would miss the replaced values.
const tinygltf::Accessor& Importer::accessor(int index, int type) {
    if (index < 0 || size_t(index) >= _g.accessors.size())
        refuse("accessor " + std::to_string(index) + " does not exist");
    const auto& a = _g.accessors[size_t(index)];
    if (a.type != type) refuse("accessor " + std::to_string(index) + " has the wrong type");
    if (a.sparse.isSparse) refuse("sparse accessor " + std::to_string(index) + " is not supported");
    return a;
}

// Proves that all elements of an accessor lie inside its buffer, then returns the address of the
// first, the distance between elements and the size of one. The checks run from the outside in:
// view within buffer, then accessor within view. They subtract from known sizes where adding
// offsets from the file could wrap around.
const unsigned char* Importer::element_data(const tinygltf::Accessor& a, size_t* stride, size_t* elem_size) {
    int comp_size = tinygltf::GetComponentSizeInBytes(uint32_t(a.componentType));
    int comps = tinygltf::GetNumComponentsInType(uint32_t(a.type));
    if (comp_size <= 0 || comps <= 0) refuse("accessor with a bad component type");
    *elem_size = size_t(comp_size) * size_t(comps);
    if (a.bufferView < 0 || size_t(a.bufferView) >= _g.bufferViews.size()) refuse("accessor without data");
    const auto& view = _g.bufferViews[size_t(a.bufferView)];
    if (view.buffer < 0 || size_t(view.buffer) >= _g.buffers.size()) refuse("buffer view without a buffer");
    const auto& buf = _g.buffers[size_t(view.buffer)].data;
    *stride = view.byteStride ? view.byteStride : *elem_size;
    if (*stride < *elem_size) refuse("buffer view stride smaller than its elements");
    // Computed before its two offsets are checked, but used only after both have passed.
    size_t start = view.byteOffset + a.byteOffset;
    if (view.byteOffset > buf.size() || view.byteLength > buf.size() - view.byteOffset)
        refuse("buffer view outside its buffer");
    // No element will be read, so the accessor's offset does not matter; the readers return an
    // empty vector.
    if (a.count == 0) return buf.data();
    // Overflow-safe: count is bounded by the buffer before multiplying.
    if (a.count > view.byteLength || a.byteOffset > view.byteLength)
        refuse("accessor outside its buffer view");
    // The last element takes only its own size, not a whole stride: three elements of 12 bytes at
    // stride 32 need 2 * 32 + 12 = 76 bytes.
    size_t need = (a.count - 1) * *stride + *elem_size;
    if (need > view.byteLength - a.byteOffset) refuse("accessor outside its buffer view");
    return buf.data() + start;
}

// Copies element by element along the stride, so interleaved data comes out tightly packed and
// callers can copy it whole into vector arrays. The range check covers the whole accessor even
// when `max_count` shortens what is read.
std::vector<float> Importer::read_floats(int index, int comps, size_t max_count) {
    const auto& a = _g.accessors.at(size_t(index));
    size_t stride = 0, elem = 0;
    const unsigned char* p = element_data(a, &stride, &elem);
    int have = tinygltf::GetNumComponentsInType(uint32_t(a.type));
    if (have != comps) refuse("accessor " + std::to_string(index) + " has the wrong width");
    size_t count = std::min(a.count, max_count);
    std::vector<float> out(count * size_t(comps));
    for (size_t i = 0; i < count; ++i) {
        const unsigned char* e = p + i * stride;
        for (int c = 0; c < comps; ++c) {
            float v = 0.0f;
            switch (a.componentType) {
                case TINYGLTF_COMPONENT_TYPE_FLOAT:
                    // Copied rather than read through a float pointer, because the address need
                    // not be aligned for a float.
                    std::memcpy(&v, e + c * 4, 4);
                    break;
                case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
                    v = float(e[c]) / (a.normalized ? 255.0f : 1.0f);
                    break;
                case TINYGLTF_COMPONENT_TYPE_BYTE:
                    // Dividing by 127 takes -128 slightly below -1, so it is clamped: -128 and
                    // -127 both give -1, and 127 gives 1.
                    v = a.normalized ? std::max(float(int8_t(e[c])) / 127.0f, -1.0f) : float(int8_t(e[c]));
                    break;
                case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
                    uint16_t u;
                    std::memcpy(&u, e + c * 2, 2);
                    v = float(u) / (a.normalized ? 65535.0f : 1.0f);
                    break;
                }
                case TINYGLTF_COMPONENT_TYPE_SHORT: {
                    int16_t s;
                    std::memcpy(&s, e + c * 2, 2);
                    v = a.normalized ? std::max(float(s) / 32767.0f, -1.0f) : float(s);
                    break;
                }
                default:
                    // Also reached by 32-bit unsigned integers, which only read_uints accepts.
                    refuse("accessor " + std::to_string(index) + " has an unsupported component type");
            }
            // NaN and infinity from the file end here as 0, so code that uses these floats does
            // not have to test for them.
            if (!std::isfinite(v)) v = 0.0f;
            out[i * size_t(comps) + size_t(c)] = v;
        }
    }
    return out;
}

// For vertex indices and joint numbers: values stay whole and are not scaled, and signed or float
// components are refused. The element count is the accessor's own, so callers compare the size
// with the vertex count where the two must match.
std::vector<uint32_t> Importer::read_uints(int index, int comps) {
    const auto& a = _g.accessors.at(size_t(index));
    size_t stride = 0, elem = 0;
    const unsigned char* p = element_data(a, &stride, &elem);
    if (tinygltf::GetNumComponentsInType(uint32_t(a.type)) != comps)
        refuse("index accessor has the wrong width");
    std::vector<uint32_t> out(a.count * size_t(comps));
    for (size_t i = 0; i < a.count; ++i)
        for (int c = 0; c < comps; ++c) {
            const unsigned char* e = p + i * stride;
            uint32_t v = 0;
            switch (a.componentType) {
                case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
                    v = e[c];
                    break;
                case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
                    uint16_t u;
                    std::memcpy(&u, e + c * 2, 2);
                    v = u;
                    break;
                }
                case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
                    std::memcpy(&v, e + c * 4, 4);
                    break;
                default:
                    refuse("integer accessor " + std::to_string(index) + " is not unsigned");
            }
            out[i * size_t(comps) + size_t(c)] = v;
        }
    return out;
}

// A full matrix takes precedence over separate translation, rotation and scale; parts that are
// absent stay at identity. The result is relative to the parent node.
Transform Importer::node_local(const tinygltf::Node& n) const {
    if (n.matrix.size() == 16) {
        glm::mat4 m;
        // Both sides are column-major: element 13 goes to m[3][1], the y of the translation.
        for (int i = 0; i < 16; ++i) m[i / 4][i % 4] = float(n.matrix[size_t(i)]);
        return Transform::from_mat4(m);
    }
    Vec3 t(0.0f), s(1.0f);
    Quat r(1, 0, 0, 0);
    if (n.translation.size() == 3) t = Vec3(n.translation[0], n.translation[1], n.translation[2]);
    if (n.scale.size() == 3) s = Vec3(n.scale[0], n.scale[1], n.scale[2]);
    if (n.rotation.size() == 4) {
        // glTF stores a quaternion as x, y, z, w, while Quat takes w first.
        r = Quat(float(n.rotation[3]), float(n.rotation[0]), float(n.rotation[1]), float(n.rotation[2]));
        float len = glm::length(r);
        // A rotation of zero or non-finite length cannot be normalised and becomes no rotation.
        r = len > 1e-6f && std::isfinite(len) ? r / len : Quat(1, 0, 0, 0);
    }
    // Scale acts first, then rotation, then translation, the order glTF prescribes for a node.
    return Transform(Basis(r) * Basis::from_scale(s), t);
}

// Finds out which VRM version the file is and keeps its extension object in _vrm for the later
// steps. It runs first because those steps branch on vrm_major.
void Importer::read_vrm_extension() {
    Json ext = parse_or_empty(_g.extensions_json_string);
    // The raw extension objects stay with the model; run takes VRMC_springBone from here again.
    for (auto it = ext.begin(); it != ext.end(); ++it)
        if (it.key() == "VRM" || it.key().starts_with("VRMC_")) _m->extensions[it.key()] = it.value();
    // Tested first, so a file that carries both extensions is read as 1.0.
    if (ext.contains("VRMC_vrm") && ext["VRMC_vrm"].is_object()) {
        _m->vrm_major = 1;
        _vrm = ext["VRMC_vrm"];
        _m->spec_version = str(_vrm, "specVersion");
        if (_m->spec_version.empty()) _m->spec_version = "1.0";
    } else if (ext.contains("VRM") && ext["VRM"].is_object()) {
        _m->vrm_major = 0;
        _vrm = ext["VRM"];
        _m->spec_version = str(_vrm, "specVersion");
        if (_m->spec_version.empty()) _m->spec_version = "0.0";
    } else {
        refuse("not a VRM file: no VRM or VRMC_vrm extension");
    }
    for (size_t i = 0; i < _g.nodes.size(); ++i) {
        Json e = parse_or_empty(_g.nodes[i].extensions_json_string);
        // Kept under the element's index, for example "nodes/12", and only where there is
        // something to keep.
        if (!e.empty()) _m->extensions["nodes/" + std::to_string(i)] = e;
    }
    for (size_t i = 0; i < _g.materials.size(); ++i) {
        Json e = parse_or_empty(_g.materials[i].extensions_json_string);
        if (!e.empty()) _m->extensions["materials/" + std::to_string(i)] = e;
    }
}

// Fills _human_node with the glTF node of each humanoid bone. A name that is unknown, or a bone
// mapped a second time, is noted as a problem and the first mapping stays. A node that does not
// exist, one used for two bones, or a missing required bone refuses the model.
void Importer::map_humanoid() {
    _human_node.assign(HUMANOID_BONE_COUNT, -1);
    const Json& humanoid = member(_vrm, "humanoid");
    const Json& bones = member(humanoid, "humanBones");
    auto take = [&](const std::string& vrm_name, int node) {
        auto bone = humanoid_bone_from_vrm(vrm_name, _m->vrm_major);
        if (!bone) {
            _m->problems.push_back("unknown humanoid bone \"" + vrm_name + "\"");
            return;
        }
        if (node < 0 || size_t(node) >= _g.nodes.size())
            refuse("humanoid bone " + vrm_name + " names node " + std::to_string(node) +
                   ", which does not exist");
        int& slot = _human_node[size_t(*bone)];
        if (slot >= 0) {
            _m->problems.push_back("humanoid bone \"" + vrm_name + "\" is mapped twice");
            return;
        }
        // A node becomes exactly one bone with one name, so it cannot stand for two humanoid bones
        // that are looked up by name.
        for (int other : _human_node)
            if (other == node) refuse("node " + std::to_string(node) + " is mapped to two humanoid bones");
        slot = node;
    };
    // 0.x lists the bones as an array of objects with "bone" and "node"; 1.0 has an object keyed
    // by bone name. Both end in the same checks.
    if (_m->vrm_major == 0 && bones.is_array()) {
        for (const auto& b : bones) take(str(b, "bone"), integer(b, "node", -1));
    } else if (_m->vrm_major == 1 && bones.is_object()) {
        for (auto it = bones.begin(); it != bones.end(); ++it)
            take(it.key(), integer(it.value(), "node", -1));
    } else {
        refuse("not a humanoid: the VRM extension has no humanoid bones");
    }
    // Collects all the missing bones before refusing, so that one message names them together.
    std::string missing;
    for (int i = 0; i < HUMANOID_BONE_COUNT; ++i)
        if (humanoid_bone_required(static_cast<HumanoidBone>(i)) && _human_node[size_t(i)] < 0)
            missing +=
                (missing.empty() ? "" : ", ") + std::string(humanoid_bone_name(static_cast<HumanoidBone>(i)));
    if (!missing.empty()) refuse("not a humanoid: missing " + missing);
}

// Derives each node's parent from the child lists, puts the nodes in an order with parents first,
// gives each a unique name and adds it as a bone. Humanoid bones take their standard name whatever
// the file calls them, and the file's name for them goes to bone_nodes.
void Importer::build_skeleton() {
    size_t n = _g.nodes.size();
    _node_parent.assign(n, -1);
    for (size_t i = 0; i < n; ++i)
        for (int c : _g.nodes[i].children) {
            if (c < 0 || size_t(c) >= n || size_t(c) == i)
                refuse("node " + std::to_string(i) + " has a bad child");
            // With at most one parent each, a node can enter the walk below only once, so `order`
            // cannot grow past n.
            if (_node_parent[size_t(c)] >= 0) refuse("node " + std::to_string(c) + " has two parents");
            _node_parent[size_t(c)] = int(i);
        }
    // Every node is a bone (spring-bone chains and attachment points are nodes too); parents first.
    std::vector<int> order;
    order.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (_node_parent[i] < 0) order.push_back(int(i));
    // The list grows while it is walked, level by level from the roots: a root 5 with children 2
    // and 0 gives 5, 2, 0.
    for (size_t k = 0; k < order.size(); ++k)
        for (int c : _g.nodes[size_t(order[k])].children) order.push_back(c);
    // In a cycle each node has a parent, so none of them is a root and the walk never reaches
    // them. Nodes 3 and 4 that are each other's child leave `order` two short.
    if (order.size() != n) refuse("the node hierarchy has a cycle");
    if (n > size_t(Skeleton3D::MAX_BONES))
        refuse("too many nodes for one skeleton (" + std::to_string(n) + ", at most " +
               std::to_string(Skeleton3D::MAX_BONES) + ")");

    // Named after the title, so read_meta has to run before this.
    _m->scene = std::make_unique<Node3D>(_m->meta.title.empty() ? "VRM" : _m->meta.title);
    auto* sk = _m->scene->make_child<Skeleton3D>(VrmModel::SKELETON_NAME);
    _m->skeleton = sk;
    std::vector<std::string> names(n);
    std::set<std::string> used;
    // Standard names are handed out before the rest, so they are never the ones to receive a
    // suffix. Another node that the file calls "Hips" becomes "Hips_1".
    for (int i = 0; i < HUMANOID_BONE_COUNT; ++i)
        if (int node = _human_node[size_t(i)]; node >= 0) {
            names[size_t(node)] = std::string(humanoid_bone_name(static_cast<HumanoidBone>(i)));
            used.insert(names[size_t(node)]);
            _m->bone_nodes[size_t(i)] = _g.nodes[size_t(node)].name.empty() ? "node_" + std::to_string(node)
                                                                            : _g.nodes[size_t(node)].name;
        }
    for (size_t i = 0; i < n; ++i) {
        if (!names[i].empty()) continue;
        std::string base = _g.nodes[i].name.empty() ? "node_" + std::to_string(i) : _g.nodes[i].name;
        std::string name = base;
        for (int k = 1; used.count(name); ++k) name = base + "_" + std::to_string(k);
        used.insert(name);
        names[i] = name;
    }
    // VRM 0.x models face -z; the rig expects +z, so their roots turn half a circle.
    Transform turn(Basis::from_axis_angle(Vec3(0, 1, 0), float(M_PI)), Vec3(0));
    _node_bone.assign(n, -1);
    for (int node : order) {
        Transform rest = node_local(_g.nodes[size_t(node)]);
        int parent = _node_parent[size_t(node)];
        // Only the roots are turned; their children inherit it. Turning each bone would add
        // another half circle per level.
        if (parent < 0 && _m->vrm_major == 0) rest = turn * rest;
        // The parent's bone index is already known, because `order` lists parents first.
        _node_bone[size_t(node)] =
            sk->add_bone(names[size_t(node)], parent < 0 ? -1 : _node_bone[size_t(parent)], rest);
    }
}

// Works in passes: find each image's bytes and read its header, choose how far to shrink it,
// decode on several threads, then make the textures in the file's order. An image that fails
// refuses the model, so _image_textures has an entry for each glTF image and the indices stay
// aligned.
void Importer::build_textures() {
    struct Source {
        const unsigned char* bytes = nullptr;
        size_t size = 0;
        ImageHeader header;
        int shift = 0;  // halvings to fit the texture budget
        // The size after shrinking, with the same lower bound of one pixel a side that
        // decode_image applies. The two must agree, or the budget would be reckoned for other
        // sizes than those made.
        size_t pixels() const {
            return size_t(std::max(1, header.width >> shift)) * size_t(std::max(1, header.height >> shift));
        }
    };
    auto label = [&](size_t i) {
        const auto& name = _g.images[i].name;
        return "image " + std::to_string(i) + (name.empty() ? "" : " (" + name + ")");
    };
    refuse_over(_g.images.size(), VRM_MAX_IMAGES, "images");
    // Every header first: what the images would cost is known before any of them is decoded.
    std::vector<Source> sources(_g.images.size());
    size_t source_pixels = 0;
    for (size_t i = 0; i < _g.images.size(); ++i) {
        const auto& img = _g.images[i];
        Source& src = sources[i];
        // tinygltf was told to pass over images that sit in buffer views, so their range is
        // checked here before a pointer is formed.
        if (img.bufferView >= 0) {
            if (size_t(img.bufferView) >= _g.bufferViews.size())
                refuse(label(i) + " names a missing buffer view");
            const auto& view = _g.bufferViews[size_t(img.bufferView)];
            if (view.buffer < 0 || size_t(view.buffer) >= _g.buffers.size())
                refuse(label(i) + " has no buffer");
            const auto& buf = _g.buffers[size_t(view.buffer)].data;
            if (view.byteOffset > buf.size() || view.byteLength > buf.size() - view.byteOffset)
                refuse(label(i) + " lies outside its buffer");
            src.bytes = buf.data() + view.byteOffset;
            src.size = view.byteLength;
        } else if (img.as_is) {
            // Still the encoded file, put here by keep_encoded_image, not pixels.
            src.bytes = img.image.data();
            src.size = img.image.size();
        }
        if (!src.bytes) refuse(label(i) + " has no data");
        std::string why;
        auto header = read_image_header(src.bytes, src.size, why);
        if (!header) refuse(label(i) + " " + why);
        src.header = *header;
        // Widened before multiplying: 50000 x 50000 is 2.5 billion, more than a 32-bit int holds.
        size_t pixels = size_t(header->width) * size_t(header->height);
        std::string dims = std::to_string(header->width) + " x " + std::to_string(header->height);
        if (header->width > _options.max_texture_size || header->height > _options.max_texture_size)
            refuse(label(i) + " is " + dims + " pixels, over the " +
                   std::to_string(_options.max_texture_size) + " a side may have");
        if (pixels > VRM_MAX_IMAGE_PIXELS)
            refuse(label(i) + " is " + dims + " pixels, over the " + std::to_string(VRM_MAX_IMAGE_PIXELS) +
                   " pixels one image may have");
        // Counts full sizes, whatever shrinking follows, because each image is decoded at full
        // size first.
        source_pixels += pixels;
        if (source_pixels > VRM_MAX_SOURCE_PIXELS)
            refuse("the images hold over " + std::to_string(VRM_MAX_SOURCE_PIXELS) +
                   " pixels in all, more than a file may have");
    }
    // Over the budget, the largest images are halved (all of one size alike) until the rest fits.
    auto total_bytes = [&] {
        // Four bytes per RGBA pixel at the size each image is currently to be shrunk to, so the
        // sum falls as shifts grow.
        size_t sum = 0;
        for (const auto& src : sources) sum += src.pixels() * 4;
        return sum;
    };
    // With this option a model over the budget is refused instead of being scaled down, and that
    // before an image is decoded.
    if (_options.refuse_over_texture_bytes && total_bytes() > _options.max_texture_bytes)
        refuse("the textures need " + std::to_string(total_bytes() >> 20) + " MB decoded, over the " +
               std::to_string(_options.max_texture_bytes >> 20) + " MB an avatar may use");
    // With a budget of 32 MiB, two images of 2048 x 2048 and one of 1024 x 1024 need 16 + 16 + 4 =
    // 36 MiB. One pass halves both large ones to 4 MiB each, and the 12 MiB that remain fit.
    while (total_bytes() > _options.max_texture_bytes) {
        size_t largest = 0;
        // Images already down to one pixel cannot shrink further and are left out. Those picked
        // still have a side of at least two pixels, so each pass lowers the total and the loop
        // ends.
        for (const auto& src : sources)
            if (src.pixels() > 1) largest = std::max(largest, src.pixels());
        if (largest == 0)
            refuse("the images do not fit in " + std::to_string(_options.max_texture_bytes) +
                   " bytes of textures even at one pixel each");
        for (auto& src : sources)
            if (src.pixels() == largest) ++src.shift;
    }
    // Decoding is most of a large file's import: the images decode side by side on a few threads
    // and are taken in order afterwards. Each decodes at full size before any scaling down, so no
    // more run at once than IMAGE_DECODE_BUDGET_BYTES of the largest hold (large ones go one by one).
    std::vector<std::optional<Image>> images(sources.size());
    // One slot per image, sized before the threads start. A worker writes only the slots whose
    // index it drew, so neither vector needs a lock.
    std::vector<std::string> whys(sources.size());
    {
        std::atomic<size_t> next{0};
        auto decode_next = [&] {
            // fetch_add gives each index to one worker only. A worker stuck on a large image does
            // not hold up the others, which go on drawing.
            for (size_t i; (i = next.fetch_add(1)) < sources.size();) {
                // An exception that leaves a std::thread's function ends the process. Running out
                // of memory therefore becomes the image's reason, and the calling thread refuses
                // the model with it later.
                try {
                    images[i] = decode_image(sources[i].bytes, sources[i].size, sources[i].shift, whys[i]);
                } catch (const std::bad_alloc&) {
                    whys[i] = "does not fit in memory";
                }
            }
        };
        // Starts at 1 so that the division below is defined for a model without images.
        size_t largest_bytes = 1;
        for (const Source& src : sources)
            largest_bytes = std::max(largest_bytes, size_t(src.header.width) * size_t(src.header.height) * 4);
        // The largest image sets the count: at 2048 x 2048 it takes 16 MiB and allows 64 / 16 = 4
        // threads, at 8192 x 8192 the quotient is 0 and the outer max makes it 1.
        // hardware_concurrency may return 0 when it cannot tell, hence the inner max.
        const size_t threads_wanted = std::max<size_t>(
            1, std::min<size_t>({sources.size(), size_t(std::max(1u, std::thread::hardware_concurrency())),
                                 IMAGE_DECODE_THREADS, IMAGE_DECODE_BUDGET_BYTES / largest_bytes}));
        std::vector<std::thread> threads;
#ifndef __EMSCRIPTEN__  // the page has no threads: it decodes them one after the other
        // Counts from 1 because the calling thread takes a share of the work itself.
        for (size_t t = 1; t < threads_wanted; ++t) threads.emplace_back(decode_next);  // and this one
#else
        (void)threads_wanted;
#endif
        decode_next();
        // The workers use variables of this scope by reference, so all must have ended before it
        // closes and before the results are read.
        for (auto& t : threads) t.join();
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        const Source& src = sources[i];
        std::optional<Image>& decoded = images[i];
        // Checked in the file's order, so when several images fail the first one is named,
        // whichever thread finished first.
        if (!decoded) refuse(label(i) + " " + whys[i]);
        if (src.shift > 0)
            _m->problems.push_back(label(i) + " was scaled down from " + std::to_string(src.header.width) +
                                   " x " + std::to_string(src.header.height) + " to " +
                                   std::to_string(decoded->width) + " x " + std::to_string(decoded->height) +
                                   " to fit the " + std::to_string(_options.max_texture_bytes) +
                                   " bytes of textures");
        auto tex = Texture::from_image(std::move(*decoded));
        _image_textures.push_back(tex);
        _m->textures.push_back(tex);
    }
}

// Goes from a glTF texture, which pairs an image with a sampler, to the texture made from that
// image. An index that is absent (-1) or out of range gives null, which the material code takes as
// no texture. Textures that use the same image share one object.
std::shared_ptr<Texture> Importer::texture_of(int t) const {
    if (t < 0 || size_t(t) >= _g.textures.size()) return nullptr;
    int src = _g.textures[size_t(t)].source;
    if (src < 0 || size_t(src) >= _image_textures.size()) return nullptr;
    const auto& tex = _image_textures[size_t(src)];
    int sampler = _g.textures[size_t(t)].sampler;
    if (sampler >= 0 && size_t(sampler) < _g.samplers.size() &&
        _g.samplers[size_t(sampler)].magFilter == GL_NEAREST)
        tex->filter = Texture::Filter::NEAREST;
    return tex;
}

// The file's MToon settings as our MToon material draws them.
static MToonParams scene_mtoon(const VrmMToon& v) {
    // Settings not copied here, such as gi_equalization, the uv animation speeds and the outline
    // width texture, remain readable in the VrmMToon kept with the model.
    MToonParams p;
    p.color = v.base_color;
    p.shade_color = Vec3(v.shade_color);
    p.shading_shift = v.shading_shift;
    p.shading_toony = v.shading_toony;
    p.rim_color = Vec3(v.parametric_rim_color);
    p.rim_power = v.parametric_rim_fresnel_power;
    p.rim_lift = v.parametric_rim_lift;
    p.rim_lighting_mix = v.rim_lighting_mix;
    p.matcap_factor = Vec3(v.matcap_factor);
    // The multiplier may lift the colour above 1: (1, 0.5, 0) times 2 gives (2, 1, 0).
    p.emission = v.emissive * v.emissive_multiplier;
    // Text other than the two known modes, "none" included, means no outline. The alpha mode below
    // works alike and falls back to opaque.
    p.outline_mode = v.outline_width_mode == "worldCoordinates"    ? MToonParams::OutlineMode::WORLD
                     : v.outline_width_mode == "screenCoordinates" ? MToonParams::OutlineMode::SCREEN
                                                                   : MToonParams::OutlineMode::NONE;
    p.outline_width = v.outline_width;
    p.outline_color = Vec3(v.outline_color);
    p.outline_lighting_mix = v.outline_lighting_mix;
    p.alpha_mode = v.alpha_mode == "MASK"    ? MToonParams::AlphaMode::MASK
                   : v.alpha_mode == "BLEND" ? MToonParams::AlphaMode::BLEND
                                             : MToonParams::AlphaMode::OPAQUE;
    p.alpha_cutoff = v.alpha_cutoff;
    p.double_sided = v.double_sided;
    p.render_queue_offset = v.render_queue_offset;
    p.main_texture = v.base_texture;
    p.shade_texture = v.shade_texture;
    p.normal_texture = v.normal_texture;
    p.emission_texture = v.emissive_texture;
    p.rim_texture = v.rim_texture;
    p.matcap_texture = v.matcap_texture;
    return p;
}

// Layers the sources of a material: the glTF values first, then the 1.0 MToon extension, then the
// 0.x material properties. Each layer passes the value so far as its default, so a setting it
// leaves out survives from the layer before. The drawable material is made last. build_textures
// must have run, as texture_of reads its table.
void Importer::build_materials() {
    refuse_over(_g.materials.size(), VRM_MAX_MATERIALS, "materials");
    const Json& props = member(_vrm, "materialProperties");  // 0.x
    for (size_t i = 0; i < _g.materials.size(); ++i) {
        const auto& gm = _g.materials[i];
        VrmMaterial info;
        info.name = gm.name;
        VrmMToon& p = info.mtoon;
        const auto& pbr = gm.pbrMetallicRoughness;
        // A factor of another length is ignored and the default colour stays.
        if (pbr.baseColorFactor.size() == 4)
            p.base_color = Color(pbr.baseColorFactor[0], pbr.baseColorFactor[1], pbr.baseColorFactor[2],
                                 pbr.baseColorFactor[3]);
        p.base_texture = texture_of(pbr.baseColorTexture.index);
        p.normal_texture = texture_of(gm.normalTexture.index);
        p.emissive_texture = texture_of(gm.emissiveTexture.index);
        if (gm.emissiveFactor.size() == 3)
            p.emissive = Vec3(gm.emissiveFactor[0], gm.emissiveFactor[1], gm.emissiveFactor[2]);
        p.alpha_mode = gm.alphaMode.empty() ? "OPAQUE" : gm.alphaMode;
        p.alpha_cutoff = float(gm.alphaCutoff);
        p.double_sided = gm.doubleSided;

        Json ext = parse_or_empty(gm.extensions_json_string);
        // A file can carry this next to MToon; the branch below then replaces "unlit" with
        // "mtoon".
        if (ext.contains("KHR_materials_unlit")) info.shader = "unlit";
        if (const Json& hdr = member(ext, "VRMC_materials_hdr_emissiveMultiplier"); hdr.is_object())
            p.emissive_multiplier = num(hdr, "emissiveMultiplier", 1.0f);
        // A missing extension comes back from member as null, so this one test covers both absent
        // and malformed.
        if (const Json& mt = member(ext, "VRMC_materials_mtoon"); mt.is_object()) {
            info.shader = "mtoon";
            p.shade_color = color_of(member(mt, "shadeColorFactor"), p.shade_color);
            p.shade_texture = texture_of(member(mt, "shadeMultiplyTexture"));
            p.shading_shift = num(mt, "shadingShiftFactor", p.shading_shift);
            p.shading_shift_texture = texture_of(member(mt, "shadingShiftTexture"));
            p.shading_toony = num(mt, "shadingToonyFactor", p.shading_toony);
            p.gi_equalization = num(mt, "giEqualizationFactor", p.gi_equalization);
            p.matcap_factor = color_of(member(mt, "matcapFactor"), p.matcap_factor);
            p.matcap_texture = texture_of(member(mt, "matcapTexture"));
            p.parametric_rim_color = color_of(member(mt, "parametricRimColorFactor"), p.parametric_rim_color);
            p.rim_texture = texture_of(member(mt, "rimMultiplyTexture"));
            p.rim_lighting_mix = num(mt, "rimLightingMixFactor", p.rim_lighting_mix);
            p.parametric_rim_fresnel_power =
                num(mt, "parametricRimFresnelPowerFactor", p.parametric_rim_fresnel_power);
            p.parametric_rim_lift = num(mt, "parametricRimLiftFactor", p.parametric_rim_lift);
            p.outline_width_mode = str(mt, "outlineWidthMode").empty() ? "none" : str(mt, "outlineWidthMode");
            p.outline_width = num(mt, "outlineWidthFactor", p.outline_width);
            p.outline_width_texture = texture_of(member(mt, "outlineWidthMultiplyTexture"));
            p.outline_color = color_of(member(mt, "outlineColorFactor"), p.outline_color);
            p.outline_lighting_mix = num(mt, "outlineLightingMixFactor", p.outline_lighting_mix);
            p.uv_animation_mask_texture = texture_of(member(mt, "uvAnimationMaskTexture"));
            p.uv_animation_scroll_x = num(mt, "uvAnimationScrollXSpeedFactor", 0.0f);
            p.uv_animation_scroll_y = num(mt, "uvAnimationScrollYSpeedFactor", 0.0f);
            p.uv_animation_rotation = num(mt, "uvAnimationRotationSpeedFactor", 0.0f);
            p.transparent_with_z_write = boolean(mt, "transparentWithZWrite", false);
            p.render_queue_offset = integer(mt, "renderQueueOffsetNumber", 0);
        }
        // 0.x keeps MToon as the original shader's properties, by material index.
        if (props.is_array() && i < props.size() && str(props[i], "shader") == "VRM/MToon") {
            const Json& pr = props[i];
            const Json& f = member(pr, "floatProperty");
            const Json& v = member(pr, "vectorProperties");
            const Json& t = member(pr, "textureProperties");
            info.shader = "mtoon";
            p.base_color = color_of(member(v, "_Color"), p.base_color);
            p.shade_color = color_of(member(v, "_ShadeColor"), p.shade_color);
            p.parametric_rim_color = color_of(member(v, "_RimColor"), p.parametric_rim_color);
            p.outline_color = color_of(member(v, "_OutlineColor"), p.outline_color);
            // The floats are taken from "floatProperty" if that is an object, and from
            // "floatProperties" otherwise.
            const Json& fl = f.is_object() ? f : member(pr, "floatProperties");
            p.shading_shift = num(fl, "_ShadeShift", p.shading_shift);
            p.shading_toony = num(fl, "_ShadeToony", p.shading_toony);
            p.rim_lighting_mix = num(fl, "_RimLightingMix", p.rim_lighting_mix);
            p.parametric_rim_fresnel_power = num(fl, "_RimFresnelPower", p.parametric_rim_fresnel_power);
            p.parametric_rim_lift = num(fl, "_RimLift", p.parametric_rim_lift);
            // The mode is stored among the floats, so it is read as one and cut to an integer: 1
            // is world, 2 is screen, and other values mean no outline.
            int mode = int(num(fl, "_OutlineWidthMode", 0));
            p.outline_width_mode = mode == 1 ? "worldCoordinates" : mode == 2 ? "screenCoordinates" : "none";
            p.outline_width = num(fl, "_OutlineWidth", 0.0f) * 0.01f;  // centimetres in 0.x
            p.outline_lighting_mix = num(fl, "_OutlineLightingMix", p.outline_lighting_mix);
            // The entries are glTF texture indices. Only one that is present replaces the texture
            // set from the glTF material, so a missing entry does not clear it.
            if (int tex = integer(t, "_MainTex", -1); tex >= 0) p.base_texture = texture_of(tex);
            if (int tex = integer(t, "_ShadeTexture", -1); tex >= 0) p.shade_texture = texture_of(tex);
            if (int tex = integer(t, "_SphereAdd", -1); tex >= 0) p.matcap_texture = texture_of(tex);
        }

        // A plain material first; it is the final one unless the shader is MToon, which replaces
        // it further down.
        std::shared_ptr<Material> mat =
            p.base_texture
                ? Material::textured(p.base_texture, info.shader != "unlit", p.base_color)
                : (info.shader == "unlit" ? Material::unshaded(p.base_color) : Material::lit(p.base_color));
        mat->double_sided = p.double_sided;
        if (p.alpha_mode == "BLEND") {
            mat->set_transparent(true);
            if (p.transparent_with_z_write) mat->depth_write = true;
            // Set only for blended materials, so an offset on an opaque or masked one has no
            // effect on this material.
            mat->render_priority = p.render_queue_offset;
        }
        // The new object drops what was set on the plain material. Double-sidedness, alpha mode
        // and queue offset reach it through scene_mtoon, but depth writing is not among those
        // parameters and has to be set again.
        if (info.shader == "mtoon") {
            mat = make_mtoon_material(scene_mtoon(p));
            if (p.alpha_mode == "BLEND" && p.transparent_with_z_write) mat->depth_write = true;
        }
        // Comes after the MToon replacement so that it reaches whichever material was kept.
        if (p.alpha_mode == "MASK") mat->set_param("alpha_cutoff", p.alpha_cutoff);
        info.material = mat;
        _materials.push_back(mat);
        _m->materials.push_back(std::move(info));
    }
}

// Raises a running total, or refuses when it would pass the limit. Comparing with `limit - used`
// keeps a huge `more` from wrapping the sum, and it holds because `used` never exceeds the limit:
// with 90 of 100 used, 10 passes and 11 is refused.
void Importer::spend(size_t& used, size_t more, size_t limit, const char* what) {
    if (more > limit - used)
        refuse("the model has more than " + std::to_string(limit) + " " + what +
               " (the most a model may have)");
    used += more;
}

// For each node with a mesh: works out the joints, turns each triangle primitive into a Mesh or
// reuses one made earlier, cuts it into parts and hangs one instance per part under the skeleton.
// The instance names are recorded by mesh and by node, which the expression and first-person steps
// rely on. Bones and materials must exist by now.
void Importer::build_meshes() {
    // Parts already built, by mesh and primitive index, so that skinned nodes naming the same mesh
    // share its vertex data. Primitives built without a skin are not stored: they are tied rigidly
    // to joint 0 and would be wrong for a skinned node.
    std::map<std::pair<int, int>, std::vector<std::shared_ptr<Mesh>>> made;
    std::set<std::string> used;
    for (size_t ni = 0; ni < _g.nodes.size(); ++ni) {
        const auto& node = _g.nodes[ni];
        if (node.mesh < 0) continue;
        if (size_t(node.mesh) >= _g.meshes.size())
            refuse("node " + std::to_string(ni) + " names a mesh that does not exist");
        const auto& gmesh = _g.meshes[size_t(node.mesh)];
        // The numbers in JOINTS_0 are positions in this list, not bone indices, so its order must
        // stay that of the skin.
        std::vector<SkinnedMeshInstance::Joint> joints;
        if (node.skin >= 0) {
            if (size_t(node.skin) >= _g.skins.size())
                refuse("node " + std::to_string(ni) + " names a skin that does not exist");
            const auto& skin = _g.skins[size_t(node.skin)];
            if (skin.joints.size() > size_t(Skeleton3D::MAX_BONES)) refuse("a skin has more than 256 joints");
            std::vector<float> ibm;
            if (skin.inverseBindMatrices >= 0) {
                // Called only for its checks; read_floats would otherwise accept another type of
                // the same width or a sparse accessor.
                accessor(skin.inverseBindMatrices, TINYGLTF_TYPE_MAT4);
                // Every node of the skin reads them again: only what its joints use.
                ibm = read_floats(skin.inverseBindMatrices, 16, skin.joints.size());
                if (ibm.size() < skin.joints.size() * 16) refuse("a skin has too few inverse bind matrices");
            }
            for (size_t j = 0; j < skin.joints.size(); ++j) {
                int jn = skin.joints[j];
                if (jn < 0 || size_t(jn) >= _g.nodes.size())
                    refuse("a skin joint names a node that does not exist");
                SkinnedMeshInstance::Joint joint;
                joint.bone = _node_bone[size_t(jn)];
                // A skin without matrices leaves each joint's inverse bind at its default.
                if (!ibm.empty()) {
                    glm::mat4 m;
                    for (int k = 0; k < 16; ++k) m[k / 4][k % 4] = ibm[j * 16 + size_t(k)];
                    joint.inverse_bind = Transform::from_mat4(m);
                }
                joints.push_back(joint);
            }
        } else {
            // A mesh without a skin rides rigidly on its own node's bone.
            joints.push_back({_node_bone[ni], Transform()});
        }
        Json extras = parse_or_empty(gmesh.extras_json_string);
        // Blend shape names are not part of core glTF; exporters put them in the mesh's extras
        // under this key.
        const Json& target_names = member(extras, "targetNames");
        for (size_t pi = 0; pi < gmesh.primitives.size(); ++pi) {
            const auto& prim = gmesh.primitives[pi];
            // tinygltf leaves -1 where the file gives no mode, and glTF's default is triangles.
            if (prim.mode != TINYGLTF_MODE_TRIANGLES && prim.mode != -1) {
                _m->problems.push_back("mesh \"" + gmesh.name +
                                       "\": a primitive that is not triangles was skipped");
                continue;
            }
            auto key = std::make_pair(node.mesh, int(pi));
            std::vector<std::shared_ptr<Mesh>> parts;
            if (auto it = made.find(key); it != made.end() && node.skin >= 0) {
                parts = it->second;
            } else {
                auto mesh = std::make_shared<Mesh>();
                auto attr = [&](const char* name) {
                    auto it2 = prim.attributes.find(name);
                    return it2 == prim.attributes.end() ? -1 : it2->second;
                };
                int pos = attr("POSITION");
                if (pos < 0) refuse("mesh \"" + gmesh.name + "\" has a primitive without positions");
                // Counted before anything is read: a file can name the same data many times over.
                size_t count = accessor(pos, TINYGLTF_TYPE_VEC3).count;
                // Spent only when a primitive is built, not when it is reused, so these totals
                // follow the data held in memory.
                spend(_vertices, count, VRM_MAX_VERTICES, "vertices");
                if (prim.indices >= 0)
                    spend(_triangles, accessor(prim.indices, TINYGLTF_TYPE_SCALAR).count / 3,
                          VRM_MAX_TRIANGLES, "triangles");
                else
                    spend(_triangles, count / 3, VRM_MAX_TRIANGLES, "triangles");
                size_t shapes = prim.targets.size();
                // The product could overflow, so a quotient is tested first and anything too large
                // is replaced by limit + 1, which spend always refuses. With a limit of 1000 and
                // 300 vertices, 3 shapes count as 900, while 4 exceed 1000 / 300 = 3 and count as
                // 1001.
                spend(_blend_shape_vertices,
                      count > 0 && shapes > VRM_MAX_BLEND_SHAPE_VERTICES / count
                          ? VRM_MAX_BLEND_SHAPE_VERTICES + 1
                          : count * shapes,
                      VRM_MAX_BLEND_SHAPE_VERTICES, "blend shape vertices");
                std::vector<float> f = read_floats(pos, 3);
                size_t vc = f.size() / 3;
                // An accessor with a count of zero passes the range checks, so the empty primitive
                // is caught here.
                if (vc == 0) refuse("mesh \"" + gmesh.name + "\" has a primitive without positions");
                mesh->positions.resize(vc);
                // Relies on Vec3 being three packed floats. The normals, uvs and deltas below are
                // copied on the same footing.
                std::memcpy(mesh->positions.data(), f.data(), f.size() * sizeof(float));
                // Reads a stream that must have one element per vertex. The code from here on,
                // split_mesh included, indexes each stream by the same vertex number, so a shorter
                // one would be read past its end.
                auto per_vertex = [&](int acc, int type, int comps, const char* what) {
                    accessor(acc, type);
                    auto v = read_floats(acc, comps);
                    if (v.size() != vc * size_t(comps))
                        refuse(std::string(what) + " count differs from the vertex count");
                    return v;
                };
                if (int a = attr("NORMAL"); a >= 0) {
                    auto v = per_vertex(a, TINYGLTF_TYPE_VEC3, 3, "normal");
                    mesh->normals.resize(vc);
                    std::memcpy(mesh->normals.data(), v.data(), v.size() * sizeof(float));
                }
                if (int a = attr("TEXCOORD_0"); a >= 0) {
                    auto v = per_vertex(a, TINYGLTF_TYPE_VEC2, 2, "uv");
                    mesh->uvs.resize(vc);
                    std::memcpy(mesh->uvs.data(), v.data(), v.size() * sizeof(float));
                }
                if (int a = attr("COLOR_0"); a >= 0) {
                    // The index is still unchecked here; at() throws for a bad one, and import_vrm
                    // reports that as a malformed VRM. A type other than VEC3 is treated as VEC4,
                    // so per_vertex refuses the remaining ones.
                    int type = _g.accessors.at(size_t(a)).type;
                    int comps = type == TINYGLTF_TYPE_VEC3 ? 3 : 4;
                    auto v =
                        per_vertex(a, comps == 3 ? TINYGLTF_TYPE_VEC3 : TINYGLTF_TYPE_VEC4, comps, "colour");
                    mesh->colors.resize(vc);
                    // Three-component colours get an alpha of 1.
                    for (size_t k = 0; k < vc; ++k)
                        mesh->colors[k] = Color(v[k * comps], v[k * comps + 1], v[k * comps + 2],
                                                comps == 4 ? v[k * comps + 3] : 1.0f);
                }
                if (prim.indices >= 0) {
                    accessor(prim.indices, TINYGLTF_TYPE_SCALAR);
                    mesh->indices = read_uints(prim.indices, 1);
                    if (mesh->indices.size() % 3)
                        refuse("mesh \"" + gmesh.name + "\" has a partial triangle");
                    // split_mesh and the drawing code use these as array positions without another
                    // check.
                    for (uint32_t ix : mesh->indices)
                        if (ix >= vc) refuse("mesh \"" + gmesh.name + "\" has an index past its vertices");
                } else if (vc % 3) {
                    refuse("mesh \"" + gmesh.name + "\" has a partial triangle");
                }
                int ja = attr("JOINTS_0"), wa = attr("WEIGHTS_0");
                // Skinning needs all three: a skin, joints and weights. If one is missing, the
                // primitive follows a single joint.
                if (node.skin >= 0 && ja >= 0 && wa >= 0) {
                    accessor(ja, TINYGLTF_TYPE_VEC4);
                    auto j = read_uints(ja, 4);
                    auto w = per_vertex(wa, TINYGLTF_TYPE_VEC4, 4, "weight");
                    // read_uints returns as many elements as the accessor has, so the match with
                    // the vertices is checked here.
                    if (j.size() != vc * 4) refuse("joint count differs from the vertex count");
                    mesh->bone_indices.resize(vc);
                    mesh->bone_weights.resize(vc);
                    for (size_t k = 0; k < vc; ++k) {
                        glm::vec4 wk(w[k * 4], w[k * 4 + 1], w[k * 4 + 2], w[k * 4 + 3]);
                        for (int c = 0; c < 4; ++c) {
                            // A joint number past the skin's list does harm only where it has
                            // weight, and then the model is refused. With zero weight it is set to
                            // 0, so that the stored indices stay within the list.
                            if (j[k * 4 + size_t(c)] >= joints.size()) {
                                if (wk[c] > 0.0f)
                                    refuse("mesh \"" + gmesh.name + "\" uses a joint its skin lacks");
                                j[k * 4 + size_t(c)] = 0;
                            }
                            // Negative weights count as 0 before the sum is taken.
                            wk[c] = std::max(wk[c], 0.0f);
                        }
                        float sum = wk.x + wk.y + wk.z + wk.w;
                        // Weights are scaled to add up to 1: (0.5, 0.25, 0, 0) has the sum 0.75
                        // and becomes about (0.667, 0.333, 0, 0). A vertex whose weights are all
                        // zero follows its first joint fully, where dividing would give NaN.
                        mesh->bone_weights[k] = sum > 1e-6f ? wk / sum : glm::vec4(1, 0, 0, 0);
                        // Narrowing to 16 bits loses nothing, since each number is below the joint
                        // count, which was held to MAX_BONES above.
                        mesh->bone_indices[k] =
                            glm::u16vec4(j[k * 4], j[k * 4 + 1], j[k * 4 + 2], j[k * 4 + 3]);
                    }
                } else {
                    if (node.skin >= 0)
                        _m->problems.push_back("mesh \"" + gmesh.name + "\" is skinned without weights");
                    // Each vertex follows joint 0 with full weight. For a mesh without a skin that
                    // is the node's own bone, the only entry in the joint list.
                    mesh->bone_indices.assign(vc, glm::u16vec4(0));
                    mesh->bone_weights.assign(vc, glm::vec4(1, 0, 0, 0));
                }
                // Shapes are appended in the file's order and none is left out, because expression
                // binds and default weights refer to them by index.
                for (size_t ti = 0; ti < prim.targets.size(); ++ti) {
                    BlendShape shape;
                    shape.name =
                        target_names.is_array() && ti < target_names.size() && target_names[ti].is_string()
                            ? target_names[ti].get<std::string>()
                            : "morph_" + std::to_string(ti);
                    const auto& target = prim.targets[ti];
                    if (auto it2 = target.find("POSITION"); it2 != target.end()) {
                        auto v = per_vertex(it2->second, TINYGLTF_TYPE_VEC3, 3, "morph position");
                        shape.position_deltas.resize(vc);
                        std::memcpy(shape.position_deltas.data(), v.data(), v.size() * sizeof(float));
                    } else {
                        // A target that moves no positions still gets a full set of zeros, since
                        // split_mesh reads a delta for each vertex.
                        shape.position_deltas.assign(vc, Vec3(0));
                    }
                    // Normal deltas are kept only if the file gives base normals for them to
                    // change; normals generated below do not come from the file.
                    if (auto it2 = target.find("NORMAL"); it2 != target.end() && !mesh->normals.empty()) {
                        auto v = per_vertex(it2->second, TINYGLTF_TYPE_VEC3, 3, "morph normal");
                        shape.normal_deltas.resize(vc);
                        std::memcpy(shape.normal_deltas.data(), v.data(), v.size() * sizeof(float));
                    }
                    mesh->blend_shapes.push_back(std::move(shape));
                }
                // Done before the cut, while triangles still share their vertices across what will
                // be the border of two parts.
                if (mesh->normals.empty()) mesh->generate_normals();
                parts = split_mesh(mesh);
                if (node.skin >= 0) made[key] = parts;
                // Reached only for newly built parts, so a mesh shared by several skinned nodes is
                // listed once.
                _m->meshes.insert(_m->meshes.end(), parts.begin(), parts.end());
            }
            // Stays null when the primitive names no material or one that does not exist.
            std::shared_ptr<Material> mat;
            if (prim.material >= 0 && size_t(prim.material) < _materials.size())
                mat = _materials[size_t(prim.material)];
            // The node's name comes first, then the mesh's, then a number. With several primitives
            // the index is added, so a node "Body" gives "Body_0" and "Body_1".
            std::string base = node.name.empty()
                                   ? (gmesh.name.empty() ? "mesh_" + std::to_string(ni) : gmesh.name)
                                   : node.name;
            if (gmesh.primitives.size() > 1) base += "_" + std::to_string(pi);
            // Charged for each use, reused parts included, because each use adds instances to the
            // scene even when the vertex data is shared.
            spend(_mesh_parts, parts.size(), VRM_MAX_MESH_PARTS, "mesh parts");
            for (size_t part = 0; part < parts.size(); ++part) {
                const auto& mesh = parts[part];
                // The first part keeps the plain name: "Body", then "Body_part1", "Body_part2".
                std::string stem = part == 0 ? base : base + "_part" + std::to_string(part);
                std::string name = stem;
                // Names must be unique in the whole model, as expression binds and first-person
                // annotations refer to an instance by name alone.
                for (int k = 1; used.count(name); ++k) name = stem + "_" + std::to_string(k);
                used.insert(name);
                auto* inst = _m->skeleton->make_child<SkinnedMeshInstance>(name, mesh, mat);
                inst->set_skin(joints);
                // The mesh's default weights go to each part. The list may be longer or shorter
                // than the shapes, so the loop stops at the shorter of the two.
                for (size_t w = 0; w < gmesh.weights.size() && w < mesh->blend_shapes.size(); ++w)
                    inst->set_blend_shape_weight(int(w), float(gmesh.weights[w]));
                _mesh_instances[node.mesh].push_back({int(pi), name});
                _node_instances[int(ni)].push_back(name);
            }
        }
    }
}

// One preset vocabulary for both versions: 1.0's names, with 0.x's presets translated.
std::string preset_from_v0(std::string p) {
    // Lower case first, so that "Blink_L" and "blink_l" both give "blinkLeft". A preset that is
    // not in the table gives an empty string, and the expression then goes by its own name.
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    static const std::map<std::string, std::string> MAP = {{"a", "aa"},
                                                           {"i", "ih"},
                                                           {"u", "ou"},
                                                           {"e", "ee"},
                                                           {"o", "oh"},
                                                           {"blink", "blink"},
                                                           {"blink_l", "blinkLeft"},
                                                           {"blink_r", "blinkRight"},
                                                           {"joy", "happy"},
                                                           {"angry", "angry"},
                                                           {"sorrow", "sad"},
                                                           {"fun", "relaxed"},
                                                           {"neutral", "neutral"},
                                                           {"lookup", "lookUp"},
                                                           {"lookdown", "lookDown"},
                                                           {"lookleft", "lookLeft"},
                                                           {"lookright", "lookRight"},
                                                           {"surprised", "surprised"}};
    auto it = MAP.find(p);
    return it == MAP.end() ? "" : it->second;
}

// Turns each expression into binds of instance name, blend shape index and weight. 0.x names a
// mesh and 1.0 a node, and either is looked up in the tables build_meshes filled. One bind in the
// file fans out to all instances found, across primitives and parts, because the shape's index is
// the same in each part.
void Importer::read_expressions() {
    if (_m->vrm_major == 0) {
        const Json& groups = member(member(_vrm, "blendShapeMaster"), "blendShapeGroups");
        if (!groups.is_array()) return;
        refuse_over(groups.size(), VRM_MAX_EXPRESSIONS, "expressions");
        for (const auto& g : groups) {
            VrmExpression e;
            e.preset = preset_from_v0(str(g, "presetName"));
            // A recognised preset also becomes the name, so that both file versions yield the same
            // names for the same presets.
            e.name = e.preset.empty() ? str(g, "name") : e.preset;
            e.is_binary = boolean(g, "isBinary", false);
            const Json& binds = member(g, "binds");
            if (binds.is_array())
                for (const auto& b : binds) {
                    int mesh = integer(b, "mesh", -1), index = integer(b, "index", -1);
                    auto it = _mesh_instances.find(mesh);
                    if (it == _mesh_instances.end() || index < 0) {
                        _m->problems.push_back("expression \"" + e.name + "\" binds a missing mesh");
                        continue;
                    }
                    // Charged by instances rather than by binds in the file: one bind on a mesh
                    // with many parts or nodes adds that many entries.
                    spend(_bindings, it->second.size(), VRM_MAX_MESH_BINDINGS,
                          "expression binds and first-person annotations");
                    // 0.x weights run from 0 to 100: 50 becomes 0.5, 150 is clamped to 1, and a
                    // missing weight counts as full.
                    for (const auto& [prim, inst] : it->second)
                        e.binds.push_back(
                            {inst, index, std::clamp(num(b, "weight", 100.0f) / 100.0f, 0.0f, 1.0f)});
                }
            // The first expression of a name wins, and one without a name is dropped since nothing
            // could ask for it.
            if (!e.name.empty() && !_m->find_expression(e.name)) _m->expressions.push_back(std::move(e));
        }
        return;
    }
    const Json& exprs = member(_vrm, "expressions");
    auto read = [&](const Json& set, bool preset) {
        if (!set.is_object()) return;
        for (auto it = set.begin(); it != set.end(); ++it) {
            VrmExpression e;
            e.name = it.key();
            e.preset = preset ? it.key() : "";
            e.is_binary = boolean(it.value(), "isBinary", false);
            const Json& binds = member(it.value(), "morphTargetBinds");
            if (binds.is_array())
                for (const auto& b : binds) {
                    int node = integer(b, "node", -1), index = integer(b, "index", -1);
                    if (node < 0 || index < 0 || size_t(node) >= _g.nodes.size() ||
                        _g.nodes[size_t(node)].mesh < 0) {
                        _m->problems.push_back("expression \"" + e.name + "\" binds a missing mesh");
                        continue;
                    }
                    float w = std::clamp(num(b, "weight", 1.0f), 0.0f, 1.0f);
                    // The lookup adds an empty list for a node whose primitives were all skipped,
                    // so its binds then add nothing.
                    const auto& instances = _node_instances[node];
                    spend(_bindings, instances.size(), VRM_MAX_MESH_BINDINGS,
                          "expression binds and first-person annotations");
                    for (const auto& inst : instances) e.binds.push_back({inst, index, w});
                }
            // A name already taken is skipped, whichever set it came from.
            if (!_m->find_expression(e.name)) _m->expressions.push_back(std::move(e));
        }
    };
    // Both sets are counted together before either is read; a missing set counts as 0.
    refuse_over(member(exprs, "preset").size() + member(exprs, "custom").size(), VRM_MAX_EXPRESSIONS,
                "expressions");
    // Presets are read first, so a custom expression under a preset's name is ignored and cannot
    // take its place.
    read(member(exprs, "preset"), true);
    read(member(exprs, "custom"), false);
}

// Reads which meshes show in first person and how the gaze moves eyes or expressions. Annotations
// fan out over instances as expression binds do and draw on the same budget, so build_meshes has
// to come first.
void Importer::read_first_person_and_look_at() {
    VrmLookAt& la = _m->look_at;
    // The same two numbers under the key names of either version. A missing range or number leaves
    // the model's default.
    auto range = [](const Json& r, VrmLookAt::Range& out, bool v0) {
        if (!r.is_object()) return;
        out.input_max = num(r, v0 ? "xRange" : "inputMaxValue", out.input_max);
        out.output_scale = num(r, v0 ? "yRange" : "outputScale", out.output_scale);
    };
    const Json& fp = member(_vrm, "firstPerson");
    if (_m->vrm_major == 0) {
        const Json& anns = member(fp, "meshAnnotations");
        if (anns.is_array())
            for (const auto& a : anns) {
                std::string flag = str(a, "firstPersonFlag");
                // 0.x writes "FirstPersonOnly" where 1.0 has "firstPersonOnly"; lowering the first
                // letter gives both one spelling.
                if (!flag.empty()) flag[0] = char(std::tolower(static_cast<unsigned char>(flag[0])));
                auto it = _mesh_instances.find(integer(a, "mesh", -1));
                // An annotation for a mesh without instances is passed over without a note.
                if (it == _mesh_instances.end()) continue;
                spend(_bindings, it->second.size(), VRM_MAX_MESH_BINDINGS,
                      "expression binds and first-person annotations");
                for (const auto& [prim, inst] : it->second)
                    _m->first_person.annotations.push_back({inst, flag});
            }
        const Json& off = member(fp, "firstPersonBoneOffset");
        la.offset_from_head = Vec3(num(off, "x", 0), num(off, "y", 0), num(off, "z", 0));
        std::string type = str(fp, "lookAtTypeName");
        // Anything other than "BlendShape", a missing entry included, means that the eye bones are
        // turned.
        la.type = type == "BlendShape" ? "expression" : "bone";
        range(member(fp, "lookAtHorizontalInner"), la.horizontal_inner, true);
        range(member(fp, "lookAtHorizontalOuter"), la.horizontal_outer, true);
        range(member(fp, "lookAtVerticalDown"), la.vertical_down, true);
        range(member(fp, "lookAtVerticalUp"), la.vertical_up, true);
    } else {
        const Json& anns = member(fp, "meshAnnotations");
        if (anns.is_array())
            for (const auto& a : anns) {
                int node = integer(a, "node", -1);
                if (node < 0 || size_t(node) >= _g.nodes.size() || _g.nodes[size_t(node)].mesh < 0) continue;
                spend(_bindings, _node_instances[node].size(), VRM_MAX_MESH_BINDINGS,
                      "expression binds and first-person annotations");
                for (const auto& inst : _node_instances[node])
                    _m->first_person.annotations.push_back({inst, str(a, "type")});
            }
        const Json& lj = member(_vrm, "lookAt");
        const Json& off = member(lj, "offsetFromHeadBone");
        // All three entries must be numbers; otherwise the default offset stays as a whole.
        if (off.is_array() && off.size() == 3 && off[0].is_number() && off[1].is_number() &&
            off[2].is_number())
            la.offset_from_head = Vec3(off[0].get<float>(), off[1].get<float>(), off[2].get<float>());
        if (!str(lj, "type").empty()) la.type = str(lj, "type");
        range(member(lj, "rangeMapHorizontalInner"), la.horizontal_inner, false);
        range(member(lj, "rangeMapHorizontalOuter"), la.horizontal_outer, false);
        range(member(lj, "rangeMapVerticalDown"), la.vertical_down, false);
        range(member(lj, "rangeMapVerticalUp"), la.vertical_up, false);
    }
    // One test covers three values: a NaN or an infinity in any of them makes the sum non-finite,
    // since even opposite infinities add up to NaN.
    if (!std::isfinite(la.offset_from_head.x + la.offset_from_head.y + la.offset_from_head.z))
        la.offset_from_head = Vec3(0);
    // The rig finds the eye point as a node beside the skeleton's bones.
    auto* look = _m->skeleton->make_child<Node3D>(VrmModel::LOOK_OFFSET_NAME);
    look->set_position(la.offset_from_head);
}

// Brings the title, authors and licence terms of both versions into one structure. It runs after
// build_textures, for the thumbnail, and before build_skeleton, which names the scene after the
// title.
void Importer::read_meta() {
    const Json& meta = member(_vrm, "meta");
    VrmMeta& m = _m->meta;
    m.version = str(meta, "version");
    m.contact = str(meta, "contactInformation");
    if (_m->vrm_major == 0) {
        m.title = str(meta, "title");
        if (!str(meta, "author").empty()) m.authors.push_back(str(meta, "author"));
        m.reference = str(meta, "reference");
        m.license = str(meta, "licenseName");
        m.license_url = str(meta, "otherLicenseUrl");
        m.allowed_user = str(meta, "allowedUserName");
        // In 0.x this is a glTF texture index and goes through texture_of; 1.0 names an image
        // directly, so there _image_textures is indexed without that step.
        m.thumbnail = texture_of(integer(meta, "texture", -1));
    } else {
        m.title = str(meta, "name");
        if (const Json& a = member(meta, "authors"); a.is_array())
            for (const auto& s : a)
                if (s.is_string()) m.authors.push_back(s.get<std::string>());
        // Only the first reference is kept, as the field holds a single text.
        if (const Json& r = member(meta, "references"); r.is_array() && !r.empty() && r[0].is_string())
            m.reference = r[0].get<std::string>();
        m.license_url = str(meta, "licenseUrl");
        // 1.0 identifies the licence by its address, which therefore serves as its name as well.
        m.license = m.license_url;
        m.allowed_user = str(meta, "avatarPermission");
        int img = integer(meta, "thumbnailImage", -1);
        if (img >= 0 && size_t(img) < _image_textures.size()) m.thumbnail = _image_textures[size_t(img)];
    }
}

// The order matters: the extension sets the version, and the bone map must be known before nodes
// are named. Textures come before the thumbnail and materials, the title before the skeleton,
// bones and materials before meshes, and mesh instances before expressions and first-person data.
std::unique_ptr<VrmModel> Importer::run() {
    _m = std::make_unique<VrmModel>();
    read_vrm_extension();
    map_humanoid();
    build_textures();
    read_meta();
    build_skeleton();
    build_materials();
    build_meshes();
    read_expressions();
    read_first_person_and_look_at();
    {
        auto it = _m->extensions.find("VRMC_springBone");
        // 0.x keeps its spring bones inside the VRM object, 1.0 in an extension of their own. A
        // 1.0 file without that extension passes an empty object.
        const Json& src = _m->vrm_major == 0 ? _vrm : it != _m->extensions.end() ? *it : Json::object();
        _m->springs = read_spring_bones(src, _m->vrm_major, _node_bone, *_m->skeleton, _m->problems);
    }
    // Not a refusal: a skeleton without meshes is still returned.
    if (_m->meshes.empty()) _m->problems.push_back("the model has no meshes");
    // The model is a member, so it has to be moved out explicitly; the importer is left without
    // one.
    return std::move(_m);
}

// Counts the glTF JSON's values, depth and top-level array elements as it streams past, so that a
// text whose parse would cost too much is refused before tinygltf builds it. Malformed JSON is left
// to tinygltf, which names the fault.
class JsonCostScan : public nlohmann::json_sax<Json> {
public:
    // Stays empty unless a limit was passed. That is how import_vrm tells a stop over cost from
    // one over bad syntax.
    std::string refusal;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    // A container counts as one value in its parent before it opens, so an object inside an array
    // is one element there.
    bool start_object(std::size_t) override { return value() && open(false); }
    bool key(string_t& name) override {
        // Only keys of the root object matter, and one open container means the root is being
        // read. Keys are not counted as values.
        if (_stack.size() == 1) _top_key = name;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return value() && open(true); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Ends the scan with `refusal` still empty, so the file goes on to tinygltf.
        return false;
    }

private:
    bool value() {
        // Counts as the text streams by, so the scan stops at the first value past the limit.
        // {"images":[{},{}]} has four values: the root, the array and two objects.
        if (++_values > VRM_MAX_JSON_VALUES)
            return stop("the glTF JSON has over " + std::to_string(VRM_MAX_JSON_VALUES) +
                        " values, more than a file may have");
        // An element of a top-level array such as "materials".
        if (_stack.size() == 2 && _stack[1]) {
            // Two open containers, the inner one an array, mean that this value is a direct
            // element of a root member. In {"images":[{},{}]} both objects count; what they
            // contain lies deeper and does not.
            size_t limit = _top_key == "images"      ? VRM_MAX_IMAGES
                           : _top_key == "materials" ? VRM_MAX_MATERIALS
                                                     : VRM_MAX_GLTF_ARRAY_ELEMENTS;
            if (++_elements > limit)
                return stop("the model has over " + std::to_string(limit) + " " + _top_key +
                            ", more than a model may have");
        }
        return true;
    }
    bool open(bool array) {
        // A container opening directly under the root starts a new count.
        if (_stack.size() == 1) _elements = 0;
        _stack.push_back(array);
        if (_stack.size() > VRM_MAX_JSON_DEPTH)
            return stop("the glTF JSON nests deeper than " + std::to_string(VRM_MAX_JSON_DEPTH) + " levels");
        return true;
    }
    bool close() {
        _stack.pop_back();
        return true;
    }
    bool stop(std::string why) {
        refusal = std::move(why);
        // Returning false makes the parser stop at once, and the callers pass the result straight
        // on.
        return false;
    }

    std::vector<bool> _stack;  // per open container: is it an array
    std::string _top_key;      // the root object's member being read
    size_t _values = 0;
    size_t _elements = 0;  // of the top-level array being read
};

// The GLB container as the glTF binary layout has it, checked before tinygltf reads it: tinygltf
// trusts the declared length and lets a BIN chunk run eight bytes past the data it has.
std::string glb_layout_fault(std::string_view bytes) {
    // Copies four bytes, as the offset need not be aligned. Callers must know that `at + 4` is
    // within the data.
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    // 12 bytes of file header and 8 of the first chunk's header: the version is at 4, the total
    // length at 8, the JSON length at 12, and the JSON itself starts at 20.
    if (bytes.size() < 20) return "truncated glTF binary";
    if (u32(4) != 2) return "glTF binary version " + std::to_string(u32(4)) + " is not supported (only 2 is)";
    uint64_t length = u32(8);
    // Data after the declared length is tolerated; only a length beyond the data is a fault.
    if (length > bytes.size()) return "truncated glTF binary";
    // Summed in 64 bits, because a chunk length near 4 GiB would wrap a 32-bit sum and look small.
    uint64_t json_end = 20 + uint64_t(u32(12));
    if (json_end > length) return "truncated glTF binary: the JSON chunk runs past the end of the file";
    // The BIN chunk is optional, and fewer than 8 bytes after the JSON leave no room for its
    // header. With a length of 1000 and 500 bytes of JSON, json_end is 520 and the BIN data may
    // take up to 1000 - 520 - 8 = 472 bytes.
    if (json_end + 8 <= length) {
        uint64_t bin_end = json_end + 8 + uint64_t(u32(size_t(json_end)));
        if (bin_end > length)
            return "truncated glTF binary: the BIN chunk claims " + std::to_string(u32(size_t(json_end))) +
                   " bytes, " + std::to_string(length - json_end - 8) + " are left in the file";
    }
    return "";
}

// Extensions a file may require: those whose content the importer reads or keeps for the avatar.
bool extension_known(const std::string& name) {
    // Held only against what a file lists as required. Other extensions that it merely uses do not
    // stop the import.
    static const std::set<std::string> KNOWN = {"VRM",
                                                "VRMC_vrm",
                                                "VRMC_springBone",
                                                "VRMC_springBone_extended_collider",
                                                "VRMC_node_constraint",
                                                "VRMC_materials_mtoon",
                                                "VRMC_materials_hdr_emissiveMultiplier",
                                                "KHR_materials_unlit"};
    return KNOWN.count(name) > 0;
}

}  // namespace

// Runs the cheap checks first: size, signature, container layout and JSON cost, then the full
// parse and the import itself. On failure the result holds an error code and a message and no
// model; on success the model's problems list what was skipped or altered.
VrmImportResult import_vrm(std::string_view bytes, const VrmImportOptions& options) {
    VrmImportResult r;
    auto fail = [&](Error e, std::string msg) {
        r.error = e;
        r.message = std::move(msg);
        r.model.reset();
        // `r` belongs to the enclosing function, so returning it from the lambda needs an explicit
        // move.
        return std::move(r);
    };
    if (bytes.empty()) return fail(Error::INVALID_DATA, "empty file");
    if (bytes.size() > options.max_bytes)
        return fail(Error::INVALID_DATA, "file too large (" + std::to_string(bytes.size()) +
                                             " bytes, at most " + std::to_string(options.max_bytes) + ")");
    bool binary = bytes.size() >= 4 && bytes.substr(0, 4) == "glTF";
    // Plain glTF may start with white space, but its first other character must open an object.
    size_t first = bytes.find_first_not_of(" \t\r\n");
    if (!binary && (first == std::string_view::npos || bytes[first] != '{'))
        return fail(Error::INVALID_DATA, "not a glTF file");
    if (binary) {
        std::string why = glb_layout_fault(bytes);
        if (!why.empty()) return fail(Error::INVALID_DATA, why);
    }
    {
        uint32_t json_length = 0;
        // Offset 12 and the length found there were verified by glb_layout_fault, so the slice
        // from 20 below stays within the data.
        if (binary) std::memcpy(&json_length, bytes.data() + 12, 4);
        JsonCostScan scan;
        // The return value is ignored on purpose: false can also mean bad syntax, which tinygltf
        // reports with a better message. Only `refusal` decides here.
        Json::sax_parse(binary ? bytes.substr(20, json_length) : bytes, &scan);
        if (!scan.refusal.empty()) return fail(Error::INVALID_DATA, scan.refusal);
    }
    try {
        tinygltf::TinyGLTF loader;
        // Makes tinygltf keep the extensions and extras as JSON text. The importer reads all VRM
        // data from those strings, so without this each file would be refused as not being VRM.
        loader.SetStoreOriginalJSONForExtrasAndExtensions(true);
        loader.SetImageLoader(keep_encoded_image, nullptr);
        // Set before loading, as tinygltf calls these while it parses.
        loader.SetFsCallbacks({no_file, same_path, no_read, no_write, nullptr});
        tinygltf::Model gltf;
        std::string err, warn;
        bool ok =
            binary ? loader.LoadBinaryFromMemory(&gltf, &err, &warn,
                                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                                 unsigned(bytes.size()), "")
                   : loader.LoadASCIIFromString(&gltf, &err, &warn, bytes.data(), unsigned(bytes.size()), "");
        if (!ok) {
            while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
            return fail(Error::INVALID_DATA,
                        "malformed glTF: " + (err.empty() ? std::string("unreadable") : err));
        }
        // glTF lists here what a file cannot be shown properly without, so a name unknown to this
        // importer ends the import.
        for (const auto& name : gltf.extensionsRequired)
            if (!extension_known(name))
                return fail(Error::INVALID_DATA, "the file requires the glTF extension " + name +
                                                     ", which this importer does not support");
        Importer importer(gltf, options);
        r.model = importer.run();
        // Warnings from the parser do not fail the import; they join the model's problems.
        if (!warn.empty()) r.model->problems.push_back(warn);
        return r;
    } catch (const Refusal& e) {
        // Must come before the handler for std::exception, from which Refusal also derives, or its
        // own error code would be lost.
        return fail(e.error, e.what());
    } catch (const std::bad_alloc&) {
        return fail(Error::OUT_OF_MEMORY, "out of memory");
    } catch (const std::exception& e) {
        // Catches what the import did not foresee, such as an index that vector::at rejects or an
        // exception of the JSON library.
        return fail(Error::INVALID_DATA, std::string("malformed VRM: ") + e.what());
    }
}

// Reads a file and passes it to import_vrm. The size is checked before reading, so an oversized
// file is never loaded, and import_vrm checks the bytes really read again.
VrmImportResult import_vrm_file(const std::string& path, const VrmImportOptions& options) {
    VrmImportResult r;
    std::error_code ec;
    // The form with an error code does not throw; a path whose size cannot be read is reported as
    // FILE_NOT_FOUND.
    auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        r.error = Error::FILE_NOT_FOUND;
        r.message = "cannot read " + path;
        return r;
    }
    if (size > options.max_bytes) {
        r.error = Error::INVALID_DATA;
        r.message = "file too large (" + std::to_string(size) + " bytes, at most " +
                    std::to_string(options.max_bytes) + ")";
        return r;
    }
    auto bytes = read_file(path);
    if (!bytes) {
        // The size could be read but the content could not, for instance for lack of permission,
        // so the code differs from that of a missing file.
        r.error = Error::CANT_OPEN;
        r.message = "cannot read " + path;
        return r;
    }
    return import_vrm(*bytes, options);
}

}  // namespace vq
