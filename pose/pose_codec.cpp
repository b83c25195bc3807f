#include "pose/pose_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define VQ_POSE_F16C 1
#endif
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace vq {

namespace {

uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float bits_float(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// 1/sqrt(x) for x > 0 to about 23 bits: the hardware estimate refined by one Newton step, far
// finer than the binary16 values it feeds and much cheaper than a square root and a division.
inline float inv_sqrt(float x) {
#if defined(__SSE__)
    float e = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x)));
    return e * (1.5f - 0.5f * x * e * e);
#else
    return 1.0f / std::sqrt(x);
#endif
}

// The rotation of a basis with its scale removed. Normalising the columns is enough for the
// rotation-times-scale bases that nodes carry; unit columns (the usual case) skip the square roots.
Quat rotation_of(const Basis& b) {
    Vec3 c0 = b.m[0], c1 = b.m[1], c2 = b.m[2];
    const float l0 = glm::dot(c0, c0), l1 = glm::dot(c1, c1), l2 = glm::dot(c2, c2);
    const float off = std::max(std::abs(l0 - 1.0f), std::max(std::abs(l1 - 1.0f), std::abs(l2 - 1.0f)));
    if (off > 1e-6f) {
        if (l0 > 0.0f) c0 *= inv_sqrt(l0);
        if (l1 > 0.0f) c1 *= inv_sqrt(l1);
        if (l2 > 0.0f) c2 *= inv_sqrt(l2);
    }
    const glm::mat3 m(c0, c1, c2);
    const float trace = m[0][0] + m[1][1] + m[2][2];
    // Shepperd's method: the largest of w, x, y, z comes from a square root, the others from sums.
    Quat q;
    if (trace > 0.0f) {
        float inv = inv_sqrt(trace + 1.0f);
        float r = (trace + 1.0f) * inv;
        inv *= 0.5f;
        q = Quat(0.5f * r, (m[1][2] - m[2][1]) * inv, (m[2][0] - m[0][2]) * inv, (m[0][1] - m[1][0]) * inv);
    } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
        float t = 1.0f + m[0][0] - m[1][1] - m[2][2];
        float inv = inv_sqrt(t);
        float r = t * inv;
        inv *= 0.5f;
        q = Quat((m[1][2] - m[2][1]) * inv, 0.5f * r, (m[1][0] + m[0][1]) * inv, (m[2][0] + m[0][2]) * inv);
    } else if (m[1][1] > m[2][2]) {
        float t = 1.0f + m[1][1] - m[0][0] - m[2][2];
        float inv = inv_sqrt(t);
        float r = t * inv;
        inv *= 0.5f;
        q = Quat((m[2][0] - m[0][2]) * inv, (m[1][0] + m[0][1]) * inv, 0.5f * r, (m[2][1] + m[1][2]) * inv);
    } else {
        float t = 1.0f + m[2][2] - m[0][0] - m[1][1];
        float inv = inv_sqrt(t);
        float r = t * inv;
        inv *= 0.5f;
        q = Quat((m[0][1] - m[1][0]) * inv, (m[2][0] + m[0][2]) * inv, (m[2][1] + m[1][2]) * inv, 0.5f * r);
    }
    // Already unit for an orthonormal basis; a sheared one needs the division.
    float len2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    if (std::abs(len2 - 1.0f) <= 1e-5f) return q;
    if (!(len2 > 0.0f)) return Quat(1, 0, 0, 0);
    return q * (1.0f / std::sqrt(len2));
}

// q / 255 x 0.5 - 0.25, as one product and a difference (within a rounding step of the quotient
// form); the vector decoder computes exactly the same.
constexpr float FINGER_STEP = 0.5f / 255.0f;

struct FaceTable {
    float v[256];
    FaceTable() {
        for (int q = 0; q < 256; ++q) v[q] = static_cast<float>(q) / 255.0f;
    }
};
const FaceTable FACE_TABLE;

static_assert(sizeof(Vec3) == 3 * sizeof(float), "finger lists are read as flat float arrays");

#if defined(VQ_POSE_F16C)
// AVX doubles the lanes of the finger quantiser; chosen at run time with F16C (every processor
// with F16C has AVX, but the operating system must also save its registers).
bool cpu_has_avx() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    if ((ecx & bit_AVX) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6u) == 6u;  // XMM and YMM state
}
const bool HAS_AVX_CPU = cpu_has_avx();
bool HAS_AVX = HAS_AVX_CPU;

// Eight coordinates at a time, in double precision like quantize_finger; returns how many it did.
__attribute__((target("avx"))) int quantize_fingers_avx(const float* in, uint8_t* out, int n) {
    const __m256d offset = _mm256_set1_pd(PoseCodec::FINGER_RANGE_M);
    const __m256d scale = _mm256_set1_pd(255.0 / (2.0 * PoseCodec::FINGER_RANGE_M));
    const __m256d lo = _mm256_setzero_pd();
    const __m256d hi = _mm256_set1_pd(255.0);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(in + i));
        __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(in + i + 4));
        // max returns its second operand for NaN, so NaN lands on 0 like the scalar form.
        a = _mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(_mm256_add_pd(a, offset), scale), lo), hi);
        b = _mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(_mm256_add_pd(b, offset), scale), lo), hi);
        __m128i words = _mm_packs_epi32(_mm256_cvttpd_epi32(a), _mm256_cvttpd_epi32(b));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
    return i;
}
#endif

// The finger block is most of a full packet: quantise several coordinates at a time where the
// processor allows. The lanes compute exactly what quantize_finger does (double precision, NaN
// to 0).
void quantize_fingers(const float* in, uint8_t* out, int n) {
    int i = 0;
#if defined(VQ_POSE_F16C)
    if (HAS_AVX) i = quantize_fingers_avx(in, out, n);
#endif
#if defined(__SSE2__)
    const __m128d offset = _mm_set1_pd(PoseCodec::FINGER_RANGE_M);
    const __m128d scale = _mm_set1_pd(255.0 / (2.0 * PoseCodec::FINGER_RANGE_M));
    const __m128d lo = _mm_setzero_pd();
    const __m128d hi = _mm_set1_pd(255.0);
    for (; i + 4 <= n; i += 4) {
        __m128 f = _mm_loadu_ps(in + i);
        __m128d a = _mm_cvtps_pd(f);
        __m128d b = _mm_cvtps_pd(_mm_movehl_ps(f, f));
        // max returns its second operand for NaN, so NaN lands on 0 like the scalar form.
        a = _mm_min_pd(_mm_max_pd(_mm_mul_pd(_mm_add_pd(a, offset), scale), lo), hi);
        b = _mm_min_pd(_mm_max_pd(_mm_mul_pd(_mm_add_pd(b, offset), scale), lo), hi);
        __m128i ia = _mm_cvttpd_epi32(a);
        __m128i ib = _mm_cvttpd_epi32(b);
        __m128i four = _mm_unpacklo_epi64(ia, ib);
        __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(four, four), _mm_setzero_si128());
        uint32_t word = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
        std::memcpy(out + i, &word, 4);
    }
    if (i < n) {  // the last one to three coordinates, through a zero-padded word
        float tail[4] = {};
        uint8_t bytes[4];
        std::memcpy(tail, in + i, sizeof(float) * static_cast<size_t>(n - i));
        quantize_fingers(tail, bytes, 4);
        std::memcpy(out + i, bytes, static_cast<size_t>(n - i));
        return;
    }
#endif
    for (; i < n; ++i) out[i] = PoseCodec::quantize_finger(in[i]);
}

#if defined(__SSE2__)
// Four floats to binary16 at once, with the rounding and special values of float_to_half.
// Returns the halves in the low 16 bits of each 32-bit lane, sign-extended.
__m128i halves4(__m128 f) {
    const __m128i sign_mask = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128 just_sign = _mm_and_ps(_mm_castsi128_ps(sign_mask), f);
    const __m128 absf = _mm_xor_ps(f, just_sign);
    const __m128i absi = _mm_castps_si128(absf);
    const __m128i is_regular = _mm_cmpgt_epi32(_mm_set1_epi32(143 << 23), absi);  // below 65536
    const __m128i nan_bit =
        _mm_and_si128(_mm_castps_si128(_mm_cmpunord_ps(absf, absf)), _mm_set1_epi32(0x200));
    const __m128i special = _mm_or_si128(nan_bit, _mm_set1_epi32(0x7c00));
    const __m128i is_sub = _mm_cmpgt_epi32(_mm_set1_epi32(113 << 23), absi);
    const __m128i magic = _mm_set1_epi32(126 << 23);
    const __m128i sub = _mm_sub_epi32(_mm_castps_si128(_mm_add_ps(absf, _mm_castsi128_ps(magic))), magic);
    const __m128i odd = _mm_srai_epi32(_mm_slli_epi32(absi, 18), 31);  // -1 where the kept mantissa is odd
    const __m128i bias = _mm_set1_epi32(static_cast<int>(0xfffu - (112u << 23)));
    const __m128i normal = _mm_srli_epi32(_mm_sub_epi32(_mm_add_epi32(absi, bias), odd), 13);
    const __m128i regular = _mm_or_si128(_mm_and_si128(is_sub, sub), _mm_andnot_si128(is_sub, normal));
    const __m128i joined =
        _mm_or_si128(_mm_and_si128(is_regular, regular), _mm_andnot_si128(is_regular, special));
    return _mm_or_si128(joined, _mm_srai_epi32(_mm_castps_si128(just_sign), 16));
}
#endif

#if defined(VQ_POSE_F16C)
// Most x86 processors convert halves in hardware (F16C); chosen once at run time, with the
// same round-to-nearest-even results as the portable code.
bool cpu_has_f16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}
const bool HAS_F16C_CPU = cpu_has_f16c();
bool HAS_F16C = HAS_F16C_CPU;

__attribute__((target("f16c"))) void store_halves8_f16c(uint8_t* p, __m128 a, __m128 b) {
    __m128i ha = _mm_cvtps_ph(a, _MM_FROUND_TO_NEAREST_INT);
    __m128i hb = _mm_cvtps_ph(b, _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi64(ha, hb));
}

__attribute__((target("f16c"))) void load_floats8_f16c(const uint8_t* bytes, float* out) {
    __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    _mm_storeu_ps(out, _mm_cvtph_ps(raw));
    _mm_storeu_ps(out + 4, _mm_cvtph_ps(_mm_unpackhi_epi64(raw, raw)));
}
#endif

// Largest version-4 packet: header, head, hands, two 255-joint finger blocks (the decoder's
// limit; the encoder writes 25), 255 face weights, posture, full body.
constexpr size_t MAX_PACKET = 2 + 4 + 14 + 28 + 2 * (1 + 3 * 25) + (1 + 255) + 1 + (1 + 4 * 14 + 4 * 6);

struct Writer {
    uint8_t* p;
    void u8(uint8_t v) { *p++ = v; }
    void u32(uint32_t v) {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
        p[3] = static_cast<uint8_t>(v >> 24);
        p += 4;
    }
    void half(float f) {
        uint16_t h = PoseCodec::float_to_half(f);
        p[0] = static_cast<uint8_t>(h);
        p[1] = static_cast<uint8_t>(h >> 8);
        p += 2;
    }
    void point(const Vec3& v) {
#if defined(__SSE2__)
        const __m128 f = _mm_setr_ps(v.x, v.y, v.z, 0.0f);
#if defined(VQ_POSE_F16C)
        if (HAS_F16C) {
            store_halves8_f16c(p, f, f);
            p += 6;
            return;
        }
#endif
        __m128i h = halves4(f);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(h, h));
        p += 6;
#else
        half(v.x);
        half(v.y);
        half(v.z);
#endif
    }
    void transform(const Transform& t) {
        Quat q = rotation_of(t.basis);
#if defined(__SSE2__)
        const __m128 fa = _mm_setr_ps(t.origin.x, t.origin.y, t.origin.z, q.x);
        const __m128 fb = _mm_setr_ps(q.y, q.z, q.w, 0.0f);
#if defined(VQ_POSE_F16C)
        if (HAS_F16C) {
            store_halves8_f16c(p, fa, fb);
            p += 14;
            return;
        }
#endif
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(halves4(fa), halves4(fb)));
        p += 14;
#else
        point(t.origin);
        half(q.x);
        half(q.y);
        half(q.z);
        half(q.w);
#endif
    }
    // Weights clamped to 0..1 (NaN to 0) and scaled to a byte, truncating.
    void weights(const float* v, size_t n) {
        size_t i = 0;
#if defined(__SSE2__)
        const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), full = _mm_set1_ps(255.0f);
        for (; i + 4 <= n; i += 4) {
            // max returns its second operand for NaN (and for -0), as the scalar form gives 0.
            __m128 x = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(v + i), zero), one);
            __m128i q = _mm_cvttps_epi32(_mm_mul_ps(x, full));
            q = _mm_packs_epi32(q, q);
            uint32_t word = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(q, q)));
            std::memcpy(p + i, &word, 4);
        }
#endif
        for (; i < n; ++i) {
            float x = v[i] > 0.0f ? std::min(v[i], 1.0f) : 0.0f;
            p[i] = static_cast<uint8_t>(x * 255.0f);
        }
        p += n;
    }
    void fingers(const std::vector<Vec3>& joints) {
        if (joints.size() != static_cast<size_t>(PoseCodec::FINGER_JOINT_COUNT)) {
            u8(0);
            return;
        }
        u8(PoseCodec::FINGER_JOINT_COUNT);
        quantize_fingers(&joints[0].x, p, 3 * PoseCodec::FINGER_JOINT_COUNT);
        p += 3 * PoseCodec::FINGER_JOINT_COUNT;
    }
};

#if defined(__SSE2__)
// Eight binary16 values (16 bytes) to floats, exactly as half_to_float does.
void floats8(const uint8_t* bytes, float* out) {
#if defined(VQ_POSE_F16C)
    if (HAS_F16C) {
        load_floats8_f16c(bytes, out);
        return;
    }
#endif
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i zero = _mm_setzero_si128();
    const __m128i halves[2] = {_mm_unpacklo_epi16(raw, zero), _mm_unpackhi_epi16(raw, zero)};
    const __m128 scale = _mm_castsi128_ps(_mm_set1_epi32(239 << 23));  // 2^112 re-biases the exponent
    for (int k = 0; k < 2; ++k) {
        const __m128i h = halves[k];
        const __m128i sign = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16);
        const __m128i em = _mm_and_si128(h, _mm_set1_epi32(0x7fff));
        __m128 f = _mm_mul_ps(_mm_castsi128_ps(_mm_slli_epi32(em, 13)), scale);
        const __m128i inf_nan = _mm_cmpgt_epi32(em, _mm_set1_epi32(0x7bff));
        f = _mm_or_ps(f, _mm_castsi128_ps(_mm_and_si128(inf_nan, _mm_set1_epi32(0x7f800000))));
        _mm_storeu_ps(out + 4 * k, _mm_or_ps(f, _mm_castsi128_ps(sign)));
    }
}
#endif

// Bytes past the end read as zero: a short packet still decodes.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint8_t u8() { return pos < size ? data[pos++] : (pos++, 0); }
    uint32_t u32() {
        uint32_t v = u8();
        v |= static_cast<uint32_t>(u8()) << 8;
        v |= static_cast<uint32_t>(u8()) << 16;
        v |= static_cast<uint32_t>(u8()) << 24;
        return v;
    }
    // n halves (at most 8) into out; reads whole 16-byte words when the packet holds them.
    void halves(float* out, int n) {
#if defined(__SSE2__)
        if (pos + 16 <= size) {
            floats8(data + pos, out);
        } else {
            uint8_t tmp[16] = {};
            for (int i = 0; i < 2 * n; ++i)
                tmp[i] = pos + static_cast<size_t>(i) < size ? data[pos + static_cast<size_t>(i)] : 0;
            floats8(tmp, out);
        }
        pos += 2 * static_cast<size_t>(n);
#else
        for (int i = 0; i < n; ++i) {
            uint16_t h = u8();
            h |= static_cast<uint16_t>(u8() << 8);
            out[i] = PoseCodec::half_to_float(h);
        }
#endif
    }
    Vec3 point() {
        float v[8];
        halves(v, 3);
        return Vec3(v[0], v[1], v[2]);
    }
    Transform transform() {
        float v[8];
        halves(v, 7);
        const float x = v[3], y = v[4], z = v[5], w = v[6];
        float len2 = x * x + y * y + z * z + w * w;
        Quat q(1, 0, 0, 0);
        // A zero quaternion (a truncated packet) carries no rotation at all: keep the identity.
        if (len2 > 1e-12f && std::isfinite(len2)) {
            float inv = inv_sqrt(len2);
            q = Quat(w * inv, x * inv, y * inv, z * inv);
        }
        return Transform(Basis(q), Vec3(v[0], v[1], v[2]));
    }
    void fingers(std::vector<Vec3>& out) {
        const size_t n = u8();
        out.resize(n);
        if (n == 0) return;
        float* f = &out[0].x;
        if (pos + 3 * n <= size) {
            const uint8_t* src = data + pos;
            size_t i = 0;
#if defined(__SSE2__)
            // Sixteen coordinates at a time, with the same float operations as dequantize_finger.
            const __m128 step = _mm_set1_ps(FINGER_STEP), half_range = _mm_set1_ps(PoseCodec::FINGER_RANGE_M);
            const __m128i zero = _mm_setzero_si128();
            for (; i + 16 <= 3 * n; i += 16) {
                __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
                __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
                const __m128i words[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                                          _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
                for (int k = 0; k < 4; ++k) {
                    __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(words[k]), step);
                    _mm_storeu_ps(f + i + 4 * static_cast<size_t>(k), _mm_sub_ps(v, half_range));
                }
            }
#endif
            for (; i < 3 * n; ++i) f[i] = PoseCodec::dequantize_finger(src[i]);
            pos += 3 * n;
        } else {
            for (size_t i = 0; i < 3 * n; ++i) f[i] = PoseCodec::dequantize_finger(u8());
        }
    }
};
int key_index(const std::array<const char*, 4>& keys, std::string_view key) {
    for (int i = 0; i < 4; ++i)
        if (key == keys[static_cast<size_t>(i)]) return i;
    return -1;
}

}  // namespace

bool PoseBody::empty() const {
    for (const auto& x : xforms)
        if (x) return false;
    for (const auto& h : hints)
        if (h) return false;
    return true;
}

void PoseBody::clear() {
    for (auto& x : xforms) x.reset();
    for (auto& h : hints) h.reset();
}

const Transform* PoseBody::xform(std::string_view key) const {
    int i = key_index(XFORM_KEYS, key);
    return i >= 0 && xforms[static_cast<size_t>(i)] ? &*xforms[static_cast<size_t>(i)] : nullptr;
}

const Vec3* PoseBody::hint(std::string_view key) const {
    int i = key_index(HINT_KEYS, key);
    return i >= 0 && hints[static_cast<size_t>(i)] ? &*hints[static_cast<size_t>(i)] : nullptr;
}

bool PoseBody::set_xform(std::string_view key, const Transform& t) {
    int i = key_index(XFORM_KEYS, key);
    if (i < 0) return false;
    xforms[static_cast<size_t>(i)] = t;
    return true;
}

bool PoseBody::set_hint(std::string_view key, const Vec3& p) {
    int i = key_index(HINT_KEYS, key);
    if (i < 0) return false;
    hints[static_cast<size_t>(i)] = p;
    return true;
}

bool PoseCodec::use_hardware_halves(bool enabled) {
#if defined(VQ_POSE_F16C)
    HAS_F16C = enabled && HAS_F16C_CPU;
    HAS_AVX = enabled && HAS_AVX_CPU;
    return HAS_F16C;
#else
    (void)enabled;
    return false;
#endif
}

// Round to nearest even, overflow to infinity, NaN kept as a quiet NaN.
uint16_t PoseCodec::float_to_half(float value) {
    uint32_t f = float_bits(value);
    const uint32_t sign = f & 0x80000000u;
    f ^= sign;
    uint16_t o;
    if (f >= (143u << 23)) {  // 65536 and above, infinities and NaN
        o = f > (255u << 23) ? 0x7e00 : 0x7c00;
    } else if (f < (113u << 23)) {  // half subnormals and zero: let the FPU round
        const uint32_t magic = 126u << 23;
        o = static_cast<uint16_t>(float_bits(bits_float(f) + bits_float(magic)) - magic);
    } else {
        const uint32_t mant_odd = (f >> 13) & 1u;
        f -= 112u << 23;
        f += 0xfffu + mant_odd;
        o = static_cast<uint16_t>(f >> 13);
    }
    return static_cast<uint16_t>(o | (sign >> 16));
}

float PoseCodec::half_to_float(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1fu;
    const uint32_t mant = h & 0x3ffu;
    if (exp == 0) {
        float v = static_cast<float>(mant) * (1.0f / 16777216.0f);
        return bits_float(float_bits(v) | sign);
    }
    if (exp == 31) return bits_float(sign | 0x7f800000u | (mant << 13));
    return bits_float(sign | ((exp + 112u) << 23) | (mant << 13));
}

uint8_t PoseCodec::quantize_finger(float v) {
    // (v + 0.25) / 0.5 * 255, written as a product: dividing by 0.5 is exact, so this is the same value.
    double x = (static_cast<double>(v) + FINGER_RANGE_M) * (255.0 / (2.0 * FINGER_RANGE_M));
    x = x > 0.0 ? x : 0.0;  // NaN too
    x = x < 255.0 ? x : 255.0;
    return static_cast<uint8_t>(static_cast<int>(x));
}

float PoseCodec::dequantize_finger(uint8_t q) {
    return static_cast<float>(q) * FINGER_STEP - FINGER_RANGE_M;
}

uint8_t PoseCodec::crouch_code(float crouch) {
    if (!(crouch > 0.0f)) return 0;
    double t = (static_cast<double>(crouch) - CROUCH_MIN) / (static_cast<double>(CROUCH_MAX) - CROUCH_MIN);
    t = std::clamp(t, 0.0, 1.0);
    return static_cast<uint8_t>(1 + std::lround(t * 126.0));
}

float PoseCodec::crouch_from_code(uint8_t code) {
    code &= 0x7f;
    if (code == 0) return 0.0f;
    return CROUCH_MIN + static_cast<float>(code - 1) / 126.0f * (CROUCH_MAX - CROUCH_MIN);
}

std::string PoseCodec::encode(const PoseRecord& pose) {
    std::string out;
    encode_into(pose, out);
    return out;
}

void PoseCodec::encode_into(const PoseRecord& pose, std::string& out) {
    const bool hands = pose.hand_l.has_value() && pose.hand_r.has_value();
    const bool fingers = hands && (!pose.fingers_l.empty() || !pose.fingers_r.empty());
    const bool face = !pose.face.empty();
    const bool posture = pose.seated || pose.crouch > 0.0f;
    const bool body = !pose.body.empty();

    uint8_t flags = 0;
    if (hands) flags |= FLAG_HANDS;
    if (face) flags |= FLAG_FACE;
    if (fingers) flags |= FLAG_FINGERS;
    if (posture) flags |= FLAG_POSTURE;

    uint8_t buf[MAX_PACKET + 16];  // slack: the vector stores write whole 16-byte words
    Writer w{buf};
    w.u8(static_cast<uint8_t>(VERSION * 16 + flags));
    w.u8(body ? FLAG2_BODY : 0);
    w.u32(static_cast<uint32_t>(static_cast<uint64_t>(pose.timestamp_ms)));
    w.transform(pose.head);
    if (hands) {
        w.transform(*pose.hand_l);
        w.transform(*pose.hand_r);
    }
    if (fingers) {
        w.fingers(pose.fingers_l);
        w.fingers(pose.fingers_r);
    }
    if (face) {
        // The count is one byte: weights beyond 255 are left out so count and bytes agree.
        const size_t n = std::min(pose.face.size(), MAX_FACE_WEIGHTS);
        w.u8(static_cast<uint8_t>(n));
        w.weights(pose.face.data(), n);
    }
    if (posture) {
        uint8_t c = crouch_code(pose.crouch);
        w.u8(static_cast<uint8_t>(pose.seated ? 128 + c : c));
    }
    if (body) {
        uint8_t mask = 0;
        for (size_t i = 0; i < 4; ++i) {
            if (pose.body.xforms[i]) mask |= static_cast<uint8_t>(1u << i);
            if (pose.body.hints[i]) mask |= static_cast<uint8_t>(1u << (4 + i));
        }
        w.u8(mask);
        for (const auto& x : pose.body.xforms)
            if (x) w.transform(*x);
        for (const auto& h : pose.body.hints)
            if (h) w.point(*h);
    }
    out.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(w.p - buf));
}

std::optional<PoseRecord> PoseCodec::decode(std::string_view data) {
    PoseRecord rec;
    if (!decode_into(data, rec)) return std::nullopt;
    return rec;
}

bool PoseCodec::decode_into(std::string_view data, PoseRecord& out) {
    Reader r{reinterpret_cast<const uint8_t*>(data.data()), data.size()};
    if (data.empty()) return false;
    const uint8_t head_byte = r.u8();
    const int version = head_byte >> 4;
    if (version < 1 || version > VERSION) return false;
    const uint8_t flags = head_byte & 15;
    const uint8_t flags2 = version >= 4 ? r.u8() : 0;

    out.timestamp_ms = r.u32();
    out.head = r.transform();
    out.hand_l.reset();
    out.hand_r.reset();
    out.face.clear();
    out.seated = false;
    out.crouch = 0.0f;
    out.body.clear();

    if (flags & FLAG_HANDS) {
        out.hand_l = r.transform();
        out.hand_r = r.transform();
    }
    if (version >= 2 && (flags & FLAG_FINGERS)) {
        r.fingers(out.fingers_l);  // resized in place: a reused record keeps its storage
        r.fingers(out.fingers_r);
    } else {
        out.fingers_l.clear();
        out.fingers_r.clear();
    }
    if (flags & FLAG_FACE) {
        int n = r.u8();
        out.face.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) out.face[static_cast<size_t>(i)] = FACE_TABLE.v[r.u8()];
    }
    if (version >= 3 && (flags & FLAG_POSTURE)) {
        uint8_t b = r.u8();
        out.seated = (b & 0x80) != 0;
        out.crouch = crouch_from_code(b & 0x7f);
    }
    if (flags2 & FLAG2_BODY) {
        uint8_t mask = r.u8();
        for (size_t i = 0; i < 4; ++i)
            if (mask & (1u << i)) out.body.xforms[i] = r.transform();
        for (size_t i = 0; i < 4; ++i)
            if (mask & (1u << (4 + i))) out.body.hints[i] = r.point();
    }
    return true;
}

}  // namespace vq
