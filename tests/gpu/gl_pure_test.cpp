// The OpenGL renderer's rules that need no display: letterboxing, texel
// bounds, batch admission and the upload queue's merging.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/gpu_gl_internal.h"
#include "gpu/gpu_render.h"

namespace {

// The viewport is the largest rectangle of the wanted aspect that fits, with the spare space
// halved. With `force` set, 4:3 replaces the given aspect: 1080 * 4 / 3 = 1440 wide, and (1920 -
// 1440) / 2 = 240 at the left. In the 1000 x 500 case, 500 * 4 / 3 truncates to 666, which leaves
// (1000 - 666) / 2 = 167.
TEST(GlLetterbox, FitsTheAspectAndCentres) {
  struct Case {
    int dw, dh, num, den, force;
    GlViewport want;
  };
  const Case cases[] = {
      {1920, 1080, 16, 9, 1, {240, 0, 1440, 1080}},  // 4:3 picture in a 16:9 drawable: side bars
      {1920, 1080, 16, 9, 0, {0, 0, 1920, 1080}},    // the display aspect fills it
      {1280, 1024, 4, 3, 0, {0, 32, 1280, 960}},     // taller drawable: bars above and below
      {640, 480, 4, 3, 0, {0, 0, 640, 480}},
      {1000, 500, 4, 3, 1, {167, 0, 666, 500}},  // truncating integer arithmetic
      {800, 600, 0, 9, 0, {0, 0, 800, 600}},     // a bad aspect counts as 4:3
  };
  for (const Case& c : cases) {
    const GlViewport vp = gl_letterbox(c.dw, c.dh, c.num, c.den, c.force);
    EXPECT_EQ(vp.x, c.want.x) << c.dw << "x" << c.dh;
    EXPECT_EQ(vp.y, c.want.y) << c.dw << "x" << c.dh;
    EXPECT_EQ(vp.w, c.want.w) << c.dw << "x" << c.dh;
    EXPECT_EQ(vp.h, c.want.h) << c.dw << "x" << c.dh;
  }
}

// Bounds are inclusive, while `t1` is the coordinate just past the last pixel. Going forward, 250
// to 260 samples up to 259 and so passes 255, which opens the range to 0..255; 256 to 300 samples
// 256..299, all in one page, and wraps to 0..43.
TEST(GlTexBounds, RectanglesStopBeforeTheEndTexelAndOpenAcrossAPage) {
  struct Case {
    int t0, t1;
    int lo, hi;
  };
  const Case cases[] = {
      {0, 16, 0, 15},     // forward: the end texel is never sampled
      {16, 0, 1, 16},     // mirrored: the start texel is never sampled
      {250, 260, 0, 255}, // crosses a 256 boundary: the whole range
      {5, 5, 5, 5},
      {256, 300, 0, 43},  // wholly in the next page: wrapped
  };
  for (const Case& c : cases) {
    const GlTexBounds b = gl_rect_bounds(c.t0, c.t1);
    EXPECT_EQ(b.lo, c.lo) << c.t0 << ".." << c.t1;
    EXPECT_EQ(b.hi, c.hi) << c.t0 << ".." << c.t1;
  }
}

// The corners are (0,0), (16,0) and (0,16), so `grows` is u = x and `shrinks` is u = 16 - x: each
// changes along one axis only, and the bound at the excluded end moves in by one.
TEST(GlTexBounds, TrianglesFollowTheGradientDirection) {
  const int x[3] = {0, 16, 0};
  const int y[3] = {0, 0, 16};
  const int grows[3] = {0, 16, 0};
  GlTexBounds b = gl_tri_bounds(grows, x, y);
  EXPECT_EQ(b.lo, 0);
  EXPECT_EQ(b.hi, 15);
  EXPECT_EQ(b.bump, 0);
  const int shrinks[3] = {16, 0, 16};
  b = gl_tri_bounds(shrinks, x, y);
  EXPECT_EQ(b.lo, 1);
  EXPECT_EQ(b.hi, 16);
  EXPECT_EQ(b.bump, 1);  // every u drawn one higher: 17, 1, 17
  // Both gradients nonzero: nothing adjusted.
  const int diagonal[3] = {0, 16, 16};
  // Here u = x + y, so the full 0..16 stays.
  b = gl_tri_bounds(diagonal, x, y);
  EXPECT_EQ(b.lo, 0);
  EXPECT_EQ(b.hi, 16);
  // A degenerate triangle: nothing adjusted either.
  const int xl[3] = {0, 8, 16}, yl[3] = {0, 0, 0};
  // The three corners lie on one line, so the area is zero and there is no gradient to take a
  // direction from.
  b = gl_tri_bounds(grows, xl, yl);
  EXPECT_EQ(b.hi, 16);
  EXPECT_EQ(b.bump, 0);
}

TEST(GlBatch, ClassesAndAdmissionOrder) {
  EXPECT_EQ(gl_batch_class(-1, 1), -1);
  EXPECT_EQ(gl_batch_class(1, 1), 1);
  EXPECT_EQ(gl_batch_class(-1, 0), 4);
  EXPECT_EQ(gl_batch_class(0, 0), 4);
  EXPECT_EQ(gl_batch_class(3, 0), 4);
  EXPECT_EQ(gl_batch_class(2, 0), 2);  // subtraction is always drawn alone

  // Admission returns -1 when the primitive may join, else the number of the first rule that
  // refuses it.
  const GlBatchKey base{4, 0, 0, 0, {0, 0, 0, 0}};
  EXPECT_EQ(gl_batch_admission(base, 0, GlBatchKey{-1, 1, 1, 1, {1, 0, 0, 0}}), -1) << "an empty batch takes any key";
  EXPECT_EQ(gl_batch_admission(base, 3, base), -1);
  struct Case {
    GlBatchKey prim;
    int reason;
  };
  // Each row matches `base` in one more leading field and still differs in the later ones, so the
  // reason returned proves the order of the tests and not just their presence.
  const Case cases[] = {
      {{-1, 1, 1, 1, {1, 0, 0, 0}}, 1},  // class first, whatever else differs
      {{4, 1, 1, 1, {1, 0, 0, 0}}, 2},
      {{4, 0, 1, 1, {1, 0, 0, 0}}, 3},
      {{4, 0, 0, 1, {1, 0, 0, 0}}, 4},
      {{4, 0, 0, 0, {0, 0, 0, 1}}, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(gl_batch_admission(base, 3, c.prim), c.reason);
  // The count is in vertices: 8187 + 3 = 8190 = 2730 * 3 still fits, while 8188 + 3 = 8191 does
  // not.
  EXPECT_EQ(gl_batch_admission(base, 8187, base), -1);
  EXPECT_EQ(gl_batch_admission(base, 8188, base), 6) << "the batch holds 2730 triangles";
}

// Both corners are inclusive, so a single pixel has x1 == x2 and y1 == y2.
struct Rect {
  int x1, y1, x2, y2;
};

// Only the first `q.n` entries are live. They are copied in queue order, so the comparisons check
// positions as well as contents.
std::vector<Rect> rects(const GlUploadQueue& q) {
  std::vector<Rect> out;
  for (int i = 0; i < q.n; ++i) out.push_back({q.r[i][0], q.r[i][1], q.r[i][2], q.r[i][3]});
  return out;
}

// Comparing vectors of Rect finds this operator through the namespace of Rect, so the two must
// stay in the same one.
bool operator==(const Rect& a, const Rect& b) {
  return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

TEST(GlUploadQueue, MergeRules) {
  GlUploadQueue q{};
  gl_upload_queue_add(q, 0, 0, 15, 15, 1, nullptr);
  gl_upload_queue_add(q, 16, 0, 31, 15, 1, nullptr);  // touching on the same rows: one
  ASSERT_EQ(rects(q), (std::vector<Rect>{{0, 0, 31, 15}}));
  gl_upload_queue_add(q, 4, 4, 8, 8, 1, nullptr);  // inside: nothing
  ASSERT_EQ(q.n, 1);
  gl_upload_queue_add(q, 0, 16, 31, 20, 1, nullptr);  // same columns, touching rows
  ASSERT_EQ(rects(q), (std::vector<Rect>{{0, 0, 31, 20}}));
  gl_upload_queue_add(q, 100, 100, 110, 110, 1, nullptr);
  // The second entry lies inside the new rectangle too, but stays queued: only the first match is
  // replaced.
  gl_upload_queue_add(q, 0, 0, 200, 200, 1, nullptr);  // contains the first: replaces it
  ASSERT_EQ(rects(q), (std::vector<Rect>{{0, 0, 200, 200}, {100, 100, 110, 110}}));
  gl_upload_queue_add(q, 300, 0, 1100, 600, 1, nullptr);  // clamped to VRAM
  EXPECT_EQ(rects(q).back(), (Rect{300, 0, 1023, 511}));
  const int before = q.n;
  gl_upload_queue_add(q, 5, 5, 4, 4, 1, nullptr);  // empty: ignored
  EXPECT_EQ(q.n, before);
}

TEST(GlUploadQueue, AFullQueueUploadsOrCollapses) {
  GlUploadQueue ready{}, early{};
  // The 2 x 2 rectangles step diagonally by 40 and 20, so none touches another and all 16 slots
  // fill. The next addition finds no room.
  for (int i = 0; i < 16; ++i) {
    gl_upload_queue_add(ready, i * 40, i * 20, i * 40 + 1, i * 20 + 1, 1, nullptr);
    gl_upload_queue_add(early, i * 40, i * 20, i * 40 + 1, i * 20 + 1, 0, nullptr);
  }
  int flushed = 0;
  gl_upload_queue_add(ready, 900, 500, 901, 501, 1, &flushed);
  EXPECT_EQ(flushed, 1);
  EXPECT_EQ(rects(ready), (std::vector<Rect>{{900, 500, 901, 501}}));
  // `flushed` still holds 1 from the call before, so the 0 expected next shows that the call
  // writes it even when nothing is uploaded.
  gl_upload_queue_add(early, 900, 500, 901, 501, 0, &flushed);
  EXPECT_EQ(flushed, 0);
  EXPECT_EQ(rects(early), (std::vector<Rect>{{0, 0, 901, 501}})) << "one bounding rectangle before the pipeline";
}

// Segments are x, y, width, height, unlike the queue's corners. From x 1000, 24 of the 48 columns
// fit before 1024; from y 500, 12 of the 20 rows fit before 512 and 8 wrap to the top.
TEST(GlWrap, AFillAcrossTheCornerIsFourSegments) {
  int parts[4][4];
  ASSERT_EQ(gl_wrap_split(1000, 500, 48, 20, parts), 4);
  const int want[4][4] = {{1000, 500, 24, 12}, {0, 500, 24, 12}, {1000, 0, 24, 8}, {0, 0, 24, 8}};
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(parts[i][k], want[i][k]) << i << "," << k;
  }
  // The start wraps to (5, 7). The capped width of 1024 splits into 1019 columns up to the right
  // edge and 5 from column 0; rows 7 to 9 do not wrap, hence two segments.
  ASSERT_EQ(gl_wrap_split(1024 + 5, -512 + 7, 2000, 3, parts), 2) << "wrapped start, width capped at 1024";
  EXPECT_EQ(parts[0][0], 5);
  EXPECT_EQ(parts[0][1], 7);
  EXPECT_EQ(parts[0][2], 1019);
  EXPECT_EQ(parts[1][0], 0);
  EXPECT_EQ(parts[1][2], 5);
}

TEST(GlUploadQueue, ATransferAcrossTheCornerQueuesFourRectanglesAndStaysOnTheCpuUntilAPipelineExists) {
  // `g_gl` is shared by the whole program, and the exact list expected below needs a queue with
  // nothing left in it.
  gl_state_defaults();
  std::vector<uint16_t> vram(1024 * 512, 0);
  const RenderBackend* gl_table = gl_backend_get();
  gl_table->init(vram.data());
  std::vector<uint16_t> block(16 * 16, 0x7FFF);
  // 4 columns and 2 rows fit before the edges; the other 12 columns and 14 rows wrap to 0..11 and
  // 0..13.
  gl_table->vram_transfer_in(1020, 510, 16, 16, block.data());
  EXPECT_EQ(rects(g_gl.up), (std::vector<Rect>{{1020, 510, 1023, 511}, {0, 510, 11, 511}, {1020, 0, 1023, 13},
                                               {0, 0, 11, 13}}));
  // Without a context every slot is the software renderer's.
  EXPECT_EQ(vram[511 * 1024 + 1023], 0x7FFF);
  // The block's last pixel, (15, 15), lands at (11, 13) after both wraps.
  EXPECT_EQ(vram[13 * 1024 + 11], 0x7FFF);
  gl_table->fill_rect(0, 100, 8, 8, 0x001F);
  // (7, 107) is the last pixel of the 8 x 8 fill that starts at (0, 100).
  EXPECT_EQ(gl_table->vram_read(7, 107), 0x001F);
  EXPECT_EQ(gl_table->scale(), 1);
  // The request is limited to 4 and only noted.
  gl_table->set_scale(9);
  EXPECT_EQ(g_gl.req_scale, 4);
  EXPECT_EQ(gl_table->scale(), 1) << "the scale changes only with a new context";
  gl_state_defaults();
}

}  // namespace
