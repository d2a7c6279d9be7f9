// The colour models decode the 5-bit signal into linear light with the tube's
// own exponent and peak, convert from the tube's phosphor primaries to the
// output primaries, lift the black level the tube never reaches, and encode
// with the sRGB curve. Both colour spaces share the D65 white, so no
// chromatic adaptation is needed.
#include "gpu/color_lut.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Builds one flat table with three bytes for each 15-bit colour, so that a later lookup is only a
// mask and three loads. color_lut_create joins the tube's RGB-to-XYZ matrix with the inverse of
// the output's into a single matrix and runs all 32,768 colours through it. A flag byte behind the
// triples tells a caller that the table holds plain widening and can be dropped. Tables share no
// changing state, and the caller hands each one back through color_lut_destroy.
struct ColorLut {
  uint8_t bytes[kColorLutBytes];
};

namespace {

// The flag is the first byte after the last triple, index 98,304, which is kColorLutBytes - 1.
constexpr int kFlagOffset = 32768 * 3;
constexpr double kWhiteX = 0.3127, kWhiteY = 0.329;

struct Primaries {
  double rx, ry, gx, gy, bx, by;
};

struct Model {
  Primaries primaries;
  double peak;
  double lift;
};

constexpr Primaries kNtscPhosphors = {0.63, 0.34, 0.31, 0.595, 0.155, 0.07};
constexpr Primaries kTrinitronPhosphors = {0.625, 0.34, 0.28, 0.595, 0.155, 0.07};
constexpr Primaries kSrgb = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
constexpr Primaries kDisplayP3 = {0.68, 0.32, 0.265, 0.69, 0.15, 0.06};

// Indexed by kind, so the order must match kNames in screen_kind_from_name.
constexpr Model kModels[4] = {
    {},                                 // raw: no model
    {kNtscPhosphors, 0.92, 0.004},      // crt
    {kNtscPhosphors, 0.9, 0.012},       // composite
    {kTrinitronPhosphors, 0.95, 0.002}  // trinitron
};

// A negative gamma selects the model's default: 2.4 + 0.4 * 0.25 = 2.5 for composite and 2.4 for
// crt. Settings above 1 stop at 2.8, and kind 3 ignores the setting.
double exponent_of(int kind, double gamma) {
  if (kind == 3) return 2.35;
  if (gamma < 0) gamma = kind == 2 ? 0.25 : 0.0;
  return 2.4 + 0.4 * std::min(gamma, 1.0);
}

void matrix_of(const Primaries& p, Mat3 out) { rgb_to_xyz(p.rx, p.ry, p.gx, p.gy, p.bx, p.by, kWhiteX, kWhiteY, out); }

// `out` must be a different matrix from `a` and `b`, because it is written while they are still
// being read.
void mat_mul(const Mat3 a, const Mat3 b, Mat3 out) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
}

uint8_t encode_srgb(double v, double lift) {
  // A tube colour outside the output's gamut gives components below 0 or above 1, and these are
  // cut here.
  v = std::clamp(v, 0.0, 1.0);
  // The lift is applied in linear light, before the curve. Black on crt becomes 0.004, which
  // encodes to 13 rather than 0, while full input still reaches 1.
  v = v * (1.0 - lift) + lift;
  v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  if (v < 0) return 0;
  return static_cast<uint8_t>(static_cast<int>(std::min(v, 1.0) * 255.0 + 0.5));
}

}  // namespace

bool screen_kind_from_name(const char* name, int* kind) {
  static constexpr const char* kNames[] = {"raw", "crt", "composite", "trinitron"};
  if (!name || !kind) return false;
  for (int i = 0; i < 4; ++i) {
    if (std::strcmp(name, kNames[i]) == 0) {
      *kind = i;
      return true;
    }
  }
  return false;
}

void rgb_to_xyz(double x_r, double y_r, double x_g, double y_g, double x_b, double y_b, double x_w, double y_w,
                Mat3 out) {
  const double xs[3] = {x_r, x_g, x_b}, ys[3] = {y_r, y_g, y_b};
  Mat3 p;
  for (int i = 0; i < 3; ++i) {
    p[0][i] = xs[i] / ys[i];
    p[1][i] = 1.0;
    p[2][i] = (1.0 - xs[i] - ys[i]) / ys[i];
  }
  const double w[3] = {x_w / y_w, 1.0, (1.0 - x_w - y_w) / y_w};
  Mat3 inv;
  mat_inverse(p, inv);
  for (int i = 0; i < 3; ++i) {
    // Each column of p is a primary at luminance 1. Solving for the scales s makes equal full red,
    // green and blue add up to the white point with Y = 1. No y coordinate may be 0.
    const double s = inv[i][0] * w[0] + inv[i][1] * w[1] + inv[i][2] * w[2];
    for (int row = 0; row < 3; ++row) out[row][i] = p[row][i] * s;
  }
}

// The cofactors are stored transposed, so c01 goes to out[1][0]. `out` must not be `m`, whose
// elements are still read after the first results are written.
void mat_inverse(const Mat3 m, Mat3 out) {
  const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  out[0][0] = c00 / det;
  out[1][0] = c01 / det;
  out[2][0] = c02 / det;
  out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
}

ColorLut* color_lut_create(const ColorLutConfig* config) {
  auto* lut = static_cast<ColorLut*>(std::calloc(1, sizeof(ColorLut)));
  if (!lut) return nullptr;
  uint8_t* bytes = lut->bytes;
  // Kinds outside the models are treated as raw.
  const int kind = config && config->kind >= 1 && config->kind <= 3 ? config->kind : 0;
  if (kind == 0) {
    for (int p = 0; p < 32768; ++p) {
      const int ch[3] = {p & 31, (p >> 5) & 31, (p >> 10) & 31};
      // Copying the top three bits into the low ones spreads the levels over the full range: 16
      // becomes 132 and 31 becomes 255.
      for (int i = 0; i < 3; ++i) bytes[p * 3 + i] = static_cast<uint8_t>(ch[i] << 3 | ch[i] >> 2);
    }
    bytes[kFlagOffset] = 1;
    return lut;
  }
  const Model& model = kModels[kind];
  // `config` cannot be null from here on, since a null one gave kind 0 and returned above.
  const double exponent = exponent_of(kind, config->gamma);
  Mat3 src, dst, dst_inv, k;
  matrix_of(model.primaries, src);
  matrix_of(config->target == 1 ? kDisplayP3 : kSrgb, dst);
  mat_inverse(dst, dst_inv);
  mat_mul(dst_inv, src, k);
  double linear[32];
  // Only 32 signal levels exist, so the power is taken once for each. Level 31 on crt gives 0.92,
  // and a full white ends as 246 after lift and encoding.
  for (int c = 0; c < 32; ++c) linear[c] = std::min(1.0, std::pow(c / 31.0, exponent) * model.peak);
  for (int p = 0; p < 32768; ++p) {
    const double e[3] = {linear[p & 31], linear[(p >> 5) & 31], linear[(p >> 10) & 31]};
    for (int i = 0; i < 3; ++i)
      bytes[p * 3 + i] = encode_srgb(k[i][0] * e[0] + k[i][1] * e[1] + k[i][2] * e[2], model.lift);
  }
  bytes[kFlagOffset] = 0;
  return lut;
}

void color_lut_destroy(ColorLut* lut) { std::free(lut); }

int color_lut_is_passthrough(const ColorLut* lut) { return lut ? lut->bytes[kFlagOffset] : 0; }

void color_lut_map555(const ColorLut* lut, uint16_t color, uint8_t* r, uint8_t* g, uint8_t* b) {
  // Unlike color_lut_is_passthrough, this needs a table that is not null.
  const uint8_t* e = lut->bytes + (color & 0x7FFF) * 3;
  *r = e[0];
  *g = e[1];
  *b = e[2];
}
