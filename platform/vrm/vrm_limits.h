// The limits an avatar file must keep to: what the importer enforces and what an upload gate checks
// before it takes a file, named once so that the client and a server refuse the same files. They
// bound what one file under the size cap can cost to import: a few hundred MB at the peak, whatever
// its images and meshes claim. Constants only; any thread.
#pragma once

#include <cstddef>

namespace vq {

// The file as stored.
constexpr size_t VRM_MAX_FILE_BYTES = 20 * 1024 * 1024;

// The glTF JSON, read before it is parsed whole: every value costs a few hundred bytes once parsed,
// and every element of a top-level array (a material, an accessor, ...) its full record, so a small
// text can claim gigabytes. Nesting is bounded as the parser recurses.
constexpr size_t VRM_MAX_JSON_VALUES = 1'000'000;
constexpr size_t VRM_MAX_JSON_DEPTH = 64;
constexpr size_t VRM_MAX_GLTF_ARRAY_ELEMENTS = 65536;

// One image: the longest side, and its pixels (decoding holds two to four times its RGBA size at
// once, so an image over this is refused rather than decoded).
constexpr int VRM_MAX_IMAGE_SIDE = 8192;
constexpr size_t VRM_MAX_IMAGE_PIXELS = size_t(4096) * 4096;
// All images together as stored, which bounds the decoding work: eight of the largest.
constexpr size_t VRM_MAX_SOURCE_PIXELS = 8 * VRM_MAX_IMAGE_PIXELS;
// The decoded textures kept (RGBA8, all images): images over it are scaled down by halves, the
// largest first, until they fit.
constexpr size_t VRM_MAX_TEXTURE_BYTES = size_t(256) * 1024 * 1024;

// Counts that each cost memory or time of their own, whatever their data: a file can name the same
// few bytes any number of times. Far above what avatars use (tens of each).
constexpr size_t VRM_MAX_IMAGES = 1024;
constexpr size_t VRM_MAX_MATERIALS = 1024;
constexpr size_t VRM_MAX_EXPRESSIONS = 1024;
// The mesh instances made (one per primitive a node shows, or per part of a big one).
constexpr size_t VRM_MAX_MESH_PARTS = 4096;
// Expression binds and first-person annotations, each counted once per mesh part it reaches.
constexpr size_t VRM_MAX_MESH_BINDINGS = 65536;

// Spring bones: every joint is a bone of its own (so at most one skeleton's worth); colliders,
// collider groups and springs beyond these are skipped at import, since each joint is tested
// against every collider of its spring on every step.
constexpr size_t VRM_MAX_SPRING_COLLIDERS = 256;
constexpr size_t VRM_MAX_SPRING_COLLIDER_GROUPS = 256;
constexpr size_t VRM_MAX_SPRINGS = 256;

// Meshes as built: every vertex and triangle of every mesh made (a mesh a file uses twice without a
// skin is built twice), and every vertex of every blend shape.
constexpr size_t VRM_MAX_VERTICES = 1'000'000;
constexpr size_t VRM_MAX_TRIANGLES = 2'000'000;
constexpr size_t VRM_MAX_BLEND_SHAPE_VERTICES = 4'000'000;

// What an uploaded avatar may cost everyone who sees it in a room, stricter than what the importer
// can survive: the upload vetting refuses files over these rather than scaling them down.
constexpr size_t VRM_UPLOAD_MAX_TEXTURE_BYTES = size_t(128) * 1024 * 1024;  // decoded RGBA8, all images
constexpr size_t VRM_UPLOAD_MAX_TRIANGLES = 200'000;

}  // namespace vq
