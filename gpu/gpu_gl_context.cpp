// The OpenGL renderer's context, programs and GL objects, its lifecycle and
// its table.
//
// Colour model on the card: a 5-bit channel c is stored in the RGBA8 hi-res
// target as c * 8 (not widened to c * 255 / 31). With it the four blend modes
// of the fixed-function blender give exactly the console's 5-bit results, and
// the pack (value + 0.5) >> 3 gives c back; the present programs widen the
// picture to full brightness when it reaches the screen. Alpha carries the
// mask bit.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gpu/gpu_gl_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"

// Builds the renderer's GL side and tears it down again. Initialisation creates the context, loads
// entry points, then builds programs, textures, framebuffers and vertex arrays, and sets raster_ok
// last; that flag lets the coherence code use the card. A failure on the way deletes the context
// and returns 0 so the software renderer can carry on. All state is in g_gl, and GL functions
// beyond the basic ones are called through gl, which must be loaded before anything is built.
// Shutdown saves card-drawn pixels to the CPU copy before the context goes. The table at the end
// hands the slots to the GPU core.
GlApi gl;
GlState g_gl;

namespace {

constexpr int kInfoLogMax = 1024;

// ---- Shaders

constexpr const char* kFullscreenVs = R"(#version 330 core
uniform vec4 u_uv_rect;
out vec2 v_uv;
void main() {
  vec2 p = vec2(float((gl_VertexID & 1) << 2) - 1.0, float((gl_VertexID & 2) << 1) - 1.0);
  gl_Position = vec4(p, 0.0, 1.0);
  vec2 t = (p + 1.0) * 0.5;
  v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, t.x), mix(u_uv_rect.w, u_uv_rect.y, t.y));
}
)";

// A full channel is stored as 248, so it takes a gain of 255 / 248, about 1.028, to reach full
// white; the min stops larger gains from overshooting.
constexpr const char* kPresentFs = R"(#version 330 core
uniform sampler2D u_tex;
uniform float u_gain;
in vec2 v_uv;
layout(location = 0) out vec4 frag;
void main() { frag = vec4(min(texture(u_tex, v_uv).rgb * u_gain, vec3(1.0)), 1.0); }
)";

// u_alpha 0 shows the previous picture and 1 the current one. Mixing comes before the gain and the
// clamp, so clipping does not distort the blend.
constexpr const char* kInterpFs = R"(#version 330 core
uniform sampler2D u_prev;
uniform sampler2D u_curr;
uniform float u_alpha;
uniform float u_gain;
in vec2 v_uv;
layout(location = 0) out vec4 frag;
void main() {
  vec3 c = mix(texture(u_prev, v_uv).rgb, texture(u_curr, v_uv).rgb, u_alpha);
  frag = vec4(min(c * u_gain, vec3(1.0)), 1.0);
}
)";

// Native VRAM position to clip space; see u_shift in the pipeline set-up.
#define VGL_POSITION_RULE                                                     \
  "uniform float u_shift, u_xoff, u_xhalf, u_xscale, u_xcenter;\n"            \
  "vec4 vram_to_clip(vec2 p) {\n"                                             \
  "  float x = (p.x - u_xcenter) * u_xscale + u_xcenter;\n"                   \
  "  return vec4((x + u_shift + u_xoff) / u_xhalf - 1.0, (p.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);\n" \
  "}\n"

// Positions stay in native VRAM units at any scale. The horizontal fields stretch about u_xcenter
// and set the target's half width; with the values from set_position_uniforms they reduce to x +
// u_shift over 512. Colour is interpolated linearly in screen space.
constexpr const char* kGeoVs = "#version 330 core\n" VGL_POSITION_RULE R"(
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec4 a_col;
noperspective out vec4 v_col;
void main() {
  gl_Position = vram_to_clip(a_pos);
  v_col = a_col;
}
)";

// Writes the interpolated colour unchanged, so vertex alpha lands in the target as the mask bit.
constexpr const char* kGeoFs = R"(#version 330 core
noperspective in vec4 v_col;
layout(location = 0) out vec4 frag;
void main() { frag = v_col; }
)";

// Whole numbers travel as floats and are recovered by adding 0.5 and truncating, so 319.9999 still
// becomes 320. The flat outputs come from one vertex of the triangle, so its vertices must agree
// on them. Locations 0 to 8 must match the table in make_vertex_arrays.
constexpr const char* kTexVs = "#version 330 core\n" VGL_POSITION_RULE R"(
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_col;
layout(location = 3) in vec2 a_tpage;
layout(location = 4) in vec2 a_clut;
layout(location = 5) in float a_depth;
layout(location = 6) in float a_raw;
layout(location = 7) in vec4 a_limits;
layout(location = 8) in float a_semi;
noperspective out vec2 v_uv;
noperspective out vec4 v_col;
flat out ivec2 v_tpage;
flat out ivec2 v_clut;
flat out int v_depth;
flat out int v_raw;
flat out ivec4 v_limits;
flat out int v_semi;
void main() {
  gl_Position = vram_to_clip(a_pos);
  v_uv = a_uv;
  v_col = a_col;
  v_tpage = ivec2(a_tpage + 0.5);
  v_clut = ivec2(a_clut + 0.5);
  v_depth = int(a_depth + 0.5);
  v_raw = int(a_raw + 0.5);
  v_limits = ivec4(a_limits + 0.5);
  v_semi = int(a_semi + 0.5);
}
)";

// Samples raw 16-bit words, so texels and palettes come from the native copy. At depth 0, u = 6
// reads the word at page column 1 and its nibble 2 as a palette index; depth 1 holds two indices
// per word, and other depths read the colour directly. A texture window swaps u bits: mask 1 with
// offset 1 turns u = 5 into 13. A zero word is transparent. In u_semimode 4 the second output
// carries the destination's share, zero for opaque texels, so opaque and blended texels can share
// a draw.
constexpr const char* kTexFs = R"(#version 330 core
uniform usampler2D u_vram;
uniform int u_semipass;
uniform int u_semimode;
uniform ivec4 u_twin;
uniform int u_maskset;
uniform int u_filter;
noperspective in vec2 v_uv;
noperspective in vec4 v_col;
flat in ivec2 v_tpage;
flat in ivec2 v_clut;
flat in int v_depth;
flat in int v_raw;
flat in ivec4 v_limits;
flat in int v_semi;
out vec4 frag;
out vec4 blend_factor;

uint vram_at(int x, int y) { return texelFetch(u_vram, ivec2(x & 1023, y & 511), 0).r; }

uint texel(int u, int v) {
  u &= 255;
  v &= 255;
  if (u_twin.x != 0 || u_twin.y != 0) {
    u = (u & ~(u_twin.x * 8)) | ((u_twin.z & u_twin.x) * 8);
    v = (v & ~(u_twin.y * 8)) | ((u_twin.w & u_twin.y) * 8);
  } else {
    u = clamp(u, v_limits.x, v_limits.z);
    v = clamp(v, v_limits.y, v_limits.w);
  }
  if (v_depth == 0) {
    uint w = vram_at(v_tpage.x + (u >> 2), v_tpage.y + v);
    return vram_at(v_clut.x + int((w >> uint((u & 3) * 4)) & 15u), v_clut.y);
  }
  if (v_depth == 1) {
    uint w = vram_at(v_tpage.x + (u >> 1), v_tpage.y + v);
    return vram_at(v_clut.x + int((w >> uint((u & 1) * 8)) & 255u), v_clut.y);
  }
  return vram_at(v_tpage.x + u, v_tpage.y + v);
}

vec3 channels(uint t) { return vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u)); }

void main() {
  vec3 c5;  // 5-bit channels, possibly fractional after filtering
  float stp;
  int iu = int(floor(v_uv.x));
  int iv = int(floor(v_uv.y));
  if (u_filter == 0) {
    uint t = texel(iu, iv);
    if (t == 0u) discard;
    c5 = channels(t);
    stp = float((t >> 15) & 1u);
  } else {
    float fx = v_uv.x - float(iu) - 0.5;
    float fy = v_uv.y - float(iv) - 0.5;
    int sx = fx < 0.0 ? -1 : 1;
    int sy = fy < 0.0 ? -1 : 1;
    fx = abs(fx);
    fy = abs(fy);
    uint t00 = texel(iu, iv), t10 = texel(iu + sx, iv), t01 = texel(iu, iv + sy), t11 = texel(iu + sx, iv + sy);
    float w00 = (1.0 - fx) * (1.0 - fy) * float(t00 != 0u);
    float w10 = fx * (1.0 - fy) * float(t10 != 0u);
    float w01 = (1.0 - fx) * fy * float(t01 != 0u);
    float w11 = fx * fy * float(t11 != 0u);
    float opacity = w00 + w10 + w01 + w11;
    if (opacity < 0.5) discard;
    c5 = (channels(t00) * w00 + channels(t10) * w10 + channels(t01) * w01 + channels(t11) * w11) / opacity;
    float s = (float(t00 >> 15) * w00 + float(t10 >> 15) * w10 + float(t01 >> 15) * w01 + float(t11 >> 15) * w11);
    stp = s / opacity >= 0.5 ? 1.0 : 0.0;
  }
  if (u_semipass == 1 && stp > 0.5) discard;
  if (u_semipass == 2 && stp < 0.5) discard;
  if (v_raw == 0) {
    // The console's modulation: 5-bit texel times 5-bit colour over 16.
    vec3 m5 = floor(floor(v_col.rgb * 255.0 + 0.5) / 8.0);
    c5 = min(floor(floor(c5) * m5 / 16.0), vec3(31.0));
  } else {
    c5 = floor(c5);
  }
  vec3 colour = c5 * 8.0 / 255.0;
  float target = 0.0;
  if (u_semimode == 4 && v_semi != 0 && stp > 0.5) {
    if (v_semi == 1) {
      target = 0.5;
      colour *= 0.5;
    } else {
      target = 1.0;
      if (v_semi == 4) colour *= 0.25;
    }
  }
  frag = vec4(colour, (stp > 0.5 || u_maskset != 0) ? 1.0 : 0.0);
  blend_factor = vec4(0.0, 0.0, 0.0, target);
}
)";

// Has u_shift but none of the horizontal fields, so blits map the plain 1024-wide VRAM.
constexpr const char* kBlitVs = R"(#version 330 core
uniform float u_shift;
layout(location = 0) in vec2 a_pos;
void main() { gl_Position = vec4((a_pos.x + u_shift) / 512.0 - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0); }
)";

// The divisor is applied before the offset, so u_src_off counts source texels. The two passes
// split pixels by their own mask bit, while u_maskset can force the bit in what is written.
constexpr const char* kBlitFs = R"(#version 330 core
uniform sampler2D u_src;
uniform int u_stp_pass;
uniform int u_maskset;
uniform int u_src_div;
uniform ivec2 u_src_off;
layout(location = 0) out vec4 frag;
void main() {
  vec4 c = texelFetch(u_src, ivec2(gl_FragCoord.xy) / u_src_div + u_src_off, 0);
  bool bit = c.a >= 0.5;
  if (u_stp_pass == 1 && bit) discard;
  if (u_stp_pass == 2 && !bit) discard;
  frag = vec4(c.rgb, (bit || u_maskset != 0) ? 1.0 : 0.0);
}
)";

// Takes one hi-res pixel per block, the one at the block's origin. Adding 0.5 absorbs float error:
// 248 arrives as 248.5, truncates to 248, and shifts down to 31.
constexpr const char* kPackFs = R"(#version 330 core
uniform sampler2D u_hr;
uniform int u_scale;
layout(location = 0) out uint frag;
void main() {
  vec4 c = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_scale, 0);
  uvec3 v = uvec3(c.rgb * 255.0 + 0.5) >> 3u;
  frag = v.r | (v.g << 5u) | (v.b << 10u) | (c.a >= 0.5 ? 0x8000u : 0u);
}
)";

// Pixels without the mask bit are discarded, so a stencil operation reaches just those that have
// it. The output is zero, so colour writes must be off wherever the target's colour has to
// survive.
constexpr const char* kStencilFs = R"(#version 330 core
uniform sampler2D u_src;
layout(location = 0) out vec4 frag;
void main() {
  if (texelFetch(u_src, ivec2(gl_FragCoord.xy), 0).a < 0.5) discard;
  frag = vec4(0.0);
}
)";

// Returns 0 after printing the driver's log; 0 is not a valid shader name, so callers can test for
// it.
GLuint compile_shader(GLenum type, const char* source) {
  const GLuint sh = gl.CreateShader(type);
  gl.ShaderSource(sh, 1, &source, nullptr);
  gl.CompileShader(sh);
  GLint ok = 0;
  gl.GetShaderiv(sh, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[kInfoLogMax] = {};
    gl.GetShaderInfoLog(sh, kInfoLogMax, nullptr, log);
    std::printf("vantrel: GL shader compile failed: %s\n", log);
    gl.DeleteShader(sh);
    return 0;
  }
  return sh;
}

GLuint build_program_ex(const char* vs, const char* fs, bool dual) {
  const GLuint v = compile_shader(GL_VERTEX_SHADER, vs);
  const GLuint f = compile_shader(GL_FRAGMENT_SHADER, fs);
  // Both stages are compiled before the test, so one run reports errors in both.
  if (v == 0 || f == 0) {
    if (v != 0) gl.DeleteShader(v);
    if (f != 0) gl.DeleteShader(f);
    return 0;
  }
  const GLuint p = gl.CreateProgram();
  gl.AttachShader(p, v);
  gl.AttachShader(p, f);
  // The two outputs share location 0 with indices 0 and 1, as dual-source blending needs. The
  // binding takes effect at link time, so it must precede LinkProgram.
  if (dual) {
    gl.BindFragDataLocationIndexed(p, 0, 0, "frag");
    gl.BindFragDataLocationIndexed(p, 0, 1, "blend_factor");
  }
  gl.LinkProgram(p);
  // The program keeps attached shaders alive, so deleting them here just drops these references.
  gl.DeleteShader(v);
  gl.DeleteShader(f);
  GLint ok = 0;
  gl.GetProgramiv(p, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[kInfoLogMax] = {};
    gl.GetProgramInfoLog(p, kInfoLogMax, nullptr, log);
    std::printf("vantrel: GL program link failed: %s\n", log);
    return 0;
  }
  return p;
}

// rb of 0 means no stencil, as for the native and scratch targets. The default framebuffer is
// bound again on success and on failure.
bool make_fbo(GLuint* fbo, GLuint tex, GLuint rb) {
  gl.GenFramebuffers(1, fbo);
  gl.BindFramebuffer(GL_FRAMEBUFFER, *fbo);
  gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  if (rb != 0) gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb);
  const GLenum status = gl.CheckFramebufferStatus(GL_FRAMEBUFFER);
  gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    std::printf("vantrel: GL FBO incomplete (0x%X)\n", status);
    return false;
  }
  return true;
}

GLuint make_texture(GLint internal, int w, int h, GLenum format, GLenum type) {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Nearest filtering is required: the default minifying filter expects mipmaps, and an integer
  // texture such as raw_tex cannot be filtered linearly.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // A width of 0 leaves the texture without storage, to be sized later by whoever fills it.
  if (w > 0) glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  return t;
}

// Runs through the whole list even after a failure, so all missing names are printed at once.
bool load_entry_points() {
  bool ok = true;
#define VGL_LOAD(type, name)                                                      \
  gl.name = reinterpret_cast<type>(SDL_GL_GetProcAddress("gl" #name));            \
  if (gl.name == nullptr) {                                                       \
    std::printf("vantrel: GL entry point gl%s missing\n", #name);                 \
    ok = false;                                                                   \
  }
  VGL_REQUIRED(VGL_LOAD)
#undef VGL_LOAD
  return ok;
}

void set_position_uniforms(GLuint prog, bool wide_fields) {
  gl.UseProgram(prog);
  // Needs the final scale. At scale 1 the shift is 0.484375: edges at 10 and 20 land at 10.484 and
  // 20.484, so pixel 10, centred at 10.5, is covered and pixel 20 is not.
  const float shift = 0.5f / static_cast<float>(g_gl.scale) - 0.015625f;
  gl.Uniform1f(gl.GetUniformLocation(prog, "u_shift"), shift);
  // These values leave x unchanged and span 1024 columns, the half width being 512.
  if (wide_fields) {
    gl.Uniform1f(gl.GetUniformLocation(prog, "u_xoff"), 0.0f);
    gl.Uniform1f(gl.GetUniformLocation(prog, "u_xhalf"), 512.0f);
    gl.Uniform1f(gl.GetUniformLocation(prog, "u_xscale"), 1.0f);
    gl.Uniform1f(gl.GetUniformLocation(prog, "u_xcenter"), 0.0f);
  }
  gl.UseProgram(0);
}

void make_vertex_arrays() {
  gl.GenVertexArrays(1, &g_gl.geo_vao);
  gl.GenBuffers(1, &g_gl.geo_vbo);
  gl.BindVertexArray(g_gl.geo_vao);
  gl.BindBuffer(GL_ARRAY_BUFFER, g_gl.geo_vbo);
  // Two position floats fill bytes 0 to 7 and four colour floats follow at 8; GeoVertex must keep
  // this layout.
  gl.VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(GeoVertex), reinterpret_cast<void*>(0));
  gl.VertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, sizeof(GeoVertex), reinterpret_cast<void*>(8));
  gl.EnableVertexAttribArray(0);
  gl.EnableVertexAttribArray(1);

  gl.GenVertexArrays(1, &g_gl.tex_vao);
  gl.GenBuffers(1, &g_gl.tex_vbo);
  gl.BindVertexArray(g_gl.tex_vao);
  gl.BindBuffer(GL_ARRAY_BUFFER, g_gl.tex_vbo);
  struct Attr {
    int size, offset;
  };
  // Size and byte offset for kTexVs locations 0 to 8, in order. An offset is the previous one plus
  // four bytes per float: the limits start at 56 and take 16, so a_semi is at 72. A change to
  // TexVertex, this table or the shader has to be made in all three.
  constexpr Attr kTexAttrs[] = {{2, 0}, {2, 8}, {4, 16}, {2, 32}, {2, 40}, {1, 48}, {1, 52}, {4, 56}, {1, 72}};
  for (GLuint i = 0; i < 9; ++i) {
    gl.VertexAttribPointer(i, kTexAttrs[i].size, GL_FLOAT, GL_FALSE, sizeof(TexVertex),
                           reinterpret_cast<void*>(static_cast<uintptr_t>(kTexAttrs[i].offset)));
    gl.EnableVertexAttribArray(i);
  }

  gl.GenVertexArrays(1, &g_gl.blit_vao);
  gl.GenBuffers(1, &g_gl.blit_vbo);
  gl.BindVertexArray(g_gl.blit_vao);
  gl.BindBuffer(GL_ARRAY_BUFFER, g_gl.blit_vbo);
  // Two tightly packed floats per corner, the form of the quad in gl_flush_cpu_upload.
  gl.VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, reinterpret_cast<void*>(0));
  gl.EnableVertexAttribArray(0);

  // Core GL refuses to draw without a bound vertex array, even when the shader reads no
  // attributes.
  gl.GenVertexArrays(1, &g_gl.empty_vao);
  gl.GenVertexArrays(1, &g_gl.present_vao);
  gl.BindVertexArray(0);
  gl.BindBuffer(GL_ARRAY_BUFFER, 0);
}

// Stops at the first failure and leaves what it has made to the caller, which deletes the context.
// The order matters: the scale is fixed first because target sizes and the position shift depend
// on it, and programs must exist before their uniforms are looked up.
bool build_pipeline() {
  GlState& s = g_gl;
  // 1. Presentation.
  s.present_tex = make_texture(GL_RGBA8, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE);
  s.present_prog = build_program_ex(kFullscreenVs, kPresentFs, false);
  s.interp_prog = build_program_ex(kFullscreenVs, kInterpFs, false);
  if (s.present_prog == 0 || s.interp_prog == 0) return false;
  s.present_u_tex = gl.GetUniformLocation(s.present_prog, "u_tex");
  s.present_u_uv_rect = gl.GetUniformLocation(s.present_prog, "u_uv_rect");
  s.present_u_gain = gl.GetUniformLocation(s.present_prog, "u_gain");
  s.interp_u_prev = gl.GetUniformLocation(s.interp_prog, "u_prev");
  s.interp_u_curr = gl.GetUniformLocation(s.interp_prog, "u_curr");
  s.interp_u_alpha = gl.GetUniformLocation(s.interp_prog, "u_alpha");
  s.interp_u_uv_rect = gl.GetUniformLocation(s.interp_prog, "u_uv_rect");
  s.interp_u_gain = gl.GetUniformLocation(s.interp_prog, "u_gain");
  for (GLuint& t : s.interp_tex) t = make_texture(GL_RGBA8, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE);

  // 2.-3. Scale and the drawing programs.
  s.scale = s.req_scale;
  s.geo_prog = build_program_ex(kGeoVs, kGeoFs, false);
  // The textured program is the one linked with two blend outputs, since kTexFs alone declares
  // blend_factor.
  s.tex_prog = build_program_ex(kTexVs, kTexFs, true);
  s.blit_prog = build_program_ex(kBlitVs, kBlitFs, false);
  s.pack_prog = build_program_ex(kFullscreenVs, kPackFs, false);
  s.stencil_prog = build_program_ex(kFullscreenVs, kStencilFs, false);
  if (s.geo_prog == 0 || s.tex_prog == 0 || s.blit_prog == 0 || s.pack_prog == 0 || s.stencil_prog == 0) return false;

  // 4. Targets.
  s.conv = new (std::nothrow) uint32_t[static_cast<size_t>(kGlVramW) * kGlVramH];
  // One 32-bit pixel per native word, 2 MiB, is enough for a full-VRAM upload.
  if (s.conv == nullptr) return false;
  // At the largest scale of 4 the targets are 4096 x 2048, and the read-back staging takes 32 MiB.
  const int hw = kGlVramW * s.scale;
  const int hh = kGlVramH * s.scale;
  // Without it the hi-res CPU readout reports nothing, as when the picture
  // cannot be read.
  if (s.scale > 1) s.hires_rgba = new (std::nothrow) uint8_t[static_cast<size_t>(hw) * hh * 4];
  s.hr_tex = make_texture(GL_RGBA8, hw, hh, GL_RGBA, GL_UNSIGNED_BYTE);
  s.scratch_tex = make_texture(GL_RGBA8, hw, hh, GL_RGBA, GL_UNSIGNED_BYTE);
  s.up_tex = make_texture(GL_RGBA8, kGlVramW, kGlVramH, GL_RGBA, GL_UNSIGNED_BYTE);
  s.raw_tex = make_texture(GL_R16UI, kGlVramW, kGlVramH, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
  const uint32_t zero = 0;
  glBindTexture(GL_TEXTURE_2D, s.up_tex);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &zero);
  glBindTexture(GL_TEXTURE_2D, s.raw_tex);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &zero);
  glBindTexture(GL_TEXTURE_2D, 0);
  glFinish();
  gl.GenRenderbuffers(1, &s.hr_rb);
  gl.BindRenderbuffer(GL_RENDERBUFFER, s.hr_rb);
  // Must match the hi-res colour texture in size. The stencil part mirrors the mask bit; depth is
  // not tested.
  gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, hw, hh);
  gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
  if (!make_fbo(&s.hr_fbo, s.hr_tex, s.hr_rb) || !make_fbo(&s.raw_fbo, s.raw_tex, 0) ||
      !make_fbo(&s.scratch_fbo, s.scratch_tex, 0)) {
    return false;
  }

  // 5.-6. Uniforms and their canonical values.
  s.tex_u_vram = gl.GetUniformLocation(s.tex_prog, "u_vram");
  s.tex_u_semipass = gl.GetUniformLocation(s.tex_prog, "u_semipass");
  s.tex_u_semimode = gl.GetUniformLocation(s.tex_prog, "u_semimode");
  s.tex_u_twin = gl.GetUniformLocation(s.tex_prog, "u_twin");
  s.tex_u_maskset = gl.GetUniformLocation(s.tex_prog, "u_maskset");
  s.tex_u_filter = gl.GetUniformLocation(s.tex_prog, "u_filter");
  s.blit_u_src = gl.GetUniformLocation(s.blit_prog, "u_src");
  s.blit_u_stp_pass = gl.GetUniformLocation(s.blit_prog, "u_stp_pass");
  s.blit_u_maskset = gl.GetUniformLocation(s.blit_prog, "u_maskset");
  s.blit_u_src_div = gl.GetUniformLocation(s.blit_prog, "u_src_div");
  s.blit_u_src_off = gl.GetUniformLocation(s.blit_prog, "u_src_off");
  s.pack_u_hr = gl.GetUniformLocation(s.pack_prog, "u_hr");
  s.pack_u_scale = gl.GetUniformLocation(s.pack_prog, "u_scale");
  s.stencil_u_src = gl.GetUniformLocation(s.stencil_prog, "u_src");
  // With the shift, the centre of hi-res pixel (i, j) lies at VRAM
  // (i / S + 1/64, j / S + 1/64): just inside the console's integer grid, so
  // OpenGL's centre-sampling covers the pixels the console would.
  set_position_uniforms(s.geo_prog, true);
  set_position_uniforms(s.tex_prog, true);
  set_position_uniforms(s.blit_prog, false);

  // 7. Vertex arrays.
  make_vertex_arrays();

  // 8. A clear target: colour, mask and stencil zero.
  gl.BindFramebuffer(GL_FRAMEBUFFER, s.hr_fbo);
  // A clear obeys both the scissor and the stencil write mask, so both are opened first or parts
  // of the target would keep undefined contents.
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, hw, hh);
  glStencilMask(0xFF);
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClearStencil(0);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  gl.BindFramebuffer(GL_FRAMEBUFFER, 0);

  // 9. Coherence: the card starts as a copy of the CPU side.
  s.pack = GlPackDirty{};
  s.up = GlUploadQueue{};
  // One rectangle over the whole VRAM makes the first flush load everything the CPU side already
  // holds. Until then, further writes fall inside it and are absorbed.
  s.up.n = 1;
  s.up.r[0][0] = 0;
  s.up.r[0][1] = 0;
  s.up.r[0][2] = kGlVramW - 1;
  s.up.r[0][3] = kGlVramH - 1;
  // All 64 tile columns of each row are marked, so the first present treats the whole picture as
  // changed.
  for (uint64_t& w : s.present_dirty) w = ~0ull;
  // Nothing has been drawn on the card yet, so CPU reads need no read-back.
  s.gpu_dirty = 0;
  // The cleared stencil agrees with the cleared alpha: both say that no mask bit is set.
  s.stencil_valid = 1;
  s.last_present_path = -1;
  return true;
}

// GL objects are not deleted one by one; they go with their context. The CPU arrays do not, so
// they are freed here and nulled, which makes a later delete[] in shutdown or gl_state_defaults
// harmless.
void delete_context() {
  gl_wide_forget(0);
  SDL_GL_MakeCurrent(g_gl.win, nullptr);
  SDL_GL_DeleteContext(g_gl.ctx);
  g_gl.ctx = nullptr;
  delete[] g_gl.conv;
  g_gl.conv = nullptr;
  delete[] g_gl.hires_rgba;
  g_gl.hires_rgba = nullptr;
}

}  // namespace

// The arrays are freed before the state is overwritten, or their pointers would be lost. The
// context is merely forgotten, not deleted, so shut the renderer down before calling this.
void gl_state_defaults() {
  delete[] g_gl.conv;
  delete[] g_gl.hires_rgba;
  g_gl = GlState{};
  gl_wide_forget(1);
}

// Records the interval even if SDL refuses it; the result is SDL's, 0 for success.
int gl_main_swap_interval(int interval) {
  g_gl.main_interval = interval;
  return SDL_GL_SetSwapInterval(interval);
}

// The vertices come from gl_VertexID: (-1,-1), (3,-1) and (-1,3), one triangle that covers the
// screen without a diagonal seam. Program, target and textures must be bound by the caller.
void gl_draw_fullscreen_triangle(GLuint vao) {
  gl.BindVertexArray(vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  gl.BindVertexArray(0);
}

int gl_renderer_init_context(SDL_Window* window) {
  GlState& s = g_gl;
  s.win = window;
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  s.ctx = SDL_GL_CreateContext(window);
  if (s.ctx == nullptr) {
    std::printf("vantrel: GL context creation failed (%s)\n", SDL_GetError());
    return 0;
  }
  if (SDL_GL_MakeCurrent(window, s.ctx) != 0) {
    std::printf("vantrel: MakeCurrent failed (%s)\n", SDL_GetError());
    SDL_GL_DeleteContext(s.ctx);
    // A null ctx is the sign for shutdown and the swap setter that there is no context to touch.
    s.ctx = nullptr;
    return 0;
  }
  // A negative interval asks for adaptive sync, which drivers may refuse; ordinary sync is used
  // then. Refusal of other values is ignored.
  if (gl_main_swap_interval(s.swap_interval) != 0 && s.swap_interval < 0) {
    s.swap_interval = 1;
    gl_main_swap_interval(1);
  }
  glDisable(GL_DEPTH_TEST);
  // Culling has to be off: the two triangles of an upload quad wind in opposite directions, so one
  // half would vanish.
  glDisable(GL_CULL_FACE);
  const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  std::printf("vantrel: OpenGL context created (%s)\n", version != nullptr ? version : "?");
  // The order is required, since build_pipeline calls through the pointers just loaded.
  if (!load_entry_points() || !build_pipeline()) {
    std::printf("vantrel: GL pipeline init failed — falling back to software renderer\n");
    delete_context();
    s.raster_ok = 0;
    return 0;
  }
  s.raster_ok = 1;
  std::printf(
      "vantrel: GL GPU pipeline ready (internal scale %dx, mask-bit stencil, texture window, GPU copy/upload)\n",
      s.scale);
  return 1;
}

// Before a context exists the value is just stored, and gl_renderer_init_context applies it later.
void gl_renderer_set_swap_interval(int interval) {
  g_gl.swap_interval = interval;
  if (g_gl.ctx == nullptr) return;
  if (gl_main_swap_interval(interval) != 0 && interval < 0) {
    gl_main_swap_interval(1);
    g_gl.swap_interval = 1;
  }
}

void gl_renderer_set_display_aspect(int num, int den) {
  // An invalid half replaces the pair: 16 with 0 becomes 4:3, not 16:3.
  if (num <= 0 || den <= 0) {
    num = 4;
    den = 3;
  }
  g_gl.aspect_num = num;
  g_gl.aspect_den = den;
}

void gl_renderer_shutdown() {
  gl_interp_stop();
  if (g_gl.ctx != nullptr) {
    // The read-back and the teardown are GL work, so the context must be current on the calling
    // thread.
    SDL_GL_MakeCurrent(g_gl.win, g_gl.ctx);
    // The last chance to keep what the card drew: afterwards the CPU copy is the sole one left.
    if (g_gl.raster_ok && g_gl.gpu_dirty) gl_ensure_cpu();
    delete_context();
  }
  delete[] g_gl.conv;
  g_gl.conv = nullptr;
  g_gl.raster_ok = 0;
}

// The drawing state returns to the software renderer's defaults with it (a
// GP1 reset comes through here): both must agree, or the card would go on
// checking or setting mask bits that the GPU core no longer asks for.
void glb_init(uint16_t* vram) {
  // Batched primitives were issued under the old state, so they are drawn before it is reset.
  if (g_gl.raster_ok) gl_flush_tex_batch();
  g_gl.vram = vram;
  sw_renderer_init(vram);
  GlState& s = g_gl;
  s.tex_filter = 0;
  // 128 is neutral: the shader reduces it to 16, and c * 16 / 16 leaves a texel unchanged.
  s.mod_r = s.mod_g = s.mod_b = 128;
  s.mod_raw = 0;
  s.tw_mask_x = s.tw_mask_y = s.tw_off_x = s.tw_off_y = 0;
  s.semi_en = s.semi_mode = 0;
  s.mask_set = s.mask_check = 0;
  s.area_x1 = s.area_y1 = 0;
  // The draw area's corners are inclusive.
  s.area_x2 = kGlVramW - 1;
  s.area_y2 = kGlVramH - 1;
}

void glb_set_scale(int scale) {
  // Held between 1 and 4, so 0 becomes 1 and 7 becomes 4. It is a request: the live scale changes
  // when build_pipeline next runs, because textures and uniforms are sized for it.
  g_gl.req_scale = scale < 1 ? 1 : (scale > 4 ? 4 : scale);
  sw_renderer_set_scale(1);
}

// The scale in use, which can differ from the one last requested.
int glb_scale() { return g_gl.scale; }

namespace {

// Filled by position, so the order must follow RenderBackend. Swapping slots of the same
// signature, such as glb_render_display and glb_render_display_hires, would still compile.
const RenderBackend GL_BACKEND = {
    "opengl",
    glb_init,
    glb_set_scale,
    glb_scale,
    glb_set_texture_filter,
    glb_texture_filter,
    glb_set_semi_transparency,
    glb_set_mask_bits,
    glb_set_texture_window,
    glb_set_color_modulation,
    glb_fill_rect,
    glb_copy_rect,
    glb_draw_flat_triangle,
    glb_draw_gouraud_triangle,
    glb_draw_textured_triangle,
    glb_draw_shaded_textured_triangle,
    glb_draw_flat_rect,
    glb_draw_textured_rect,
    glb_draw_textured_rect_scaled,
    glb_draw_line,
    glb_draw_shaded_line,
    glb_render_display,
    glb_render_display_hires,
    glb_vram_write,
    glb_vram_read,
    glb_vram_transfer_in,
    glb_vram_transfer_out,
    glb_set_draw_area,
    glb_get_draw_area,
    glb_set_draw_offset,
    glb_wide_configure,
    glb_wide_set_target,
    glb_wide_disable_target,
    glb_wide_clear,
    glb_wide_clear_margins,
    glb_render_wide_display,
    glb_wide_dump_full,
    glb_wide_emit_tile,
};

}  // namespace

// Points to a static table, so the caller must not free it.
const RenderBackend* gl_backend_get() { return &GL_BACKEND; }

// Returns the primitive count and, if asked, the textured share: 300 of 400 gives 0.75. With no
// primitives the share is 0, which avoids a division by zero.
uint64_t gl_renderer_perf_prim_split(double* textured_fraction) {
  if (textured_fraction != nullptr) {
    *textured_fraction = g_gl.scene_prims == 0 ? 0.0
                                               : static_cast<double>(g_gl.scene_prims_tex) /
                                                     static_cast<double>(g_gl.scene_prims);
  }
  return g_gl.scene_prims;
}
