// Display colour models: a table from every 15-bit colour to the 24-bit
// colour a kind of television would show it as.
#pragma once

#include <cstdint>

// 0 raw (plain 5-to-8-bit widening), 1 crt, 2 composite, 3 trinitron.
using ScreenKind = int;

struct ColorLutConfig {
  int kind;      // ScreenKind 0..3
  double gamma;  // the model's gamma adjustment; negative for its default
  int target;    // output primaries: 1 Display P3, anything else sRGB
};

// 32,768 RGB triples, then a flag byte (1 for a pass-through table).
struct ColorLut;

inline constexpr int kColorLutBytes = 32768 * 3 + 1;

using Mat3 = double[3][3];

// "raw", "crt", "composite", "trinitron" (exact case); false and `kind`
// untouched for anything else or null.
bool screen_kind_from_name(const char* name, int* kind);
// Null config means raw. Null when the table cannot be allocated.
ColorLut* color_lut_create(const ColorLutConfig* config);
void color_lut_destroy(ColorLut* lut);
// 0 for null.
int color_lut_is_passthrough(const ColorLut* lut);
// Bit 15 of `color` is ignored.
void color_lut_map555(const ColorLut* lut, uint16_t color, uint8_t* r, uint8_t* g, uint8_t* b);
// The linear RGB-to-XYZ matrix of primaries (x, y) and white (x_w, y_w).
void rgb_to_xyz(double x_r, double y_r, double x_g, double y_g, double x_b, double y_b, double x_w, double y_w,
                Mat3 out);
// Inverse by cofactors; a singular matrix is not checked.
void mat_inverse(const Mat3 m, Mat3 out);
