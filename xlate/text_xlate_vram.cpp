// Video-memory patches (translated pictures written over matching Japanese
// ones after each CPU upload) and the translation status for the debug
// server.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "gpu/gpu_render.h"
#include "xlate/text_xlate.h"
#include "xlate/text_xlate_internal.h"

namespace {

// Replaces pictures in video memory where the present pixels equal a patch's source, and answers
// debug requests as JSON. An upload first tests two atomics without the lock, then takes the
// state's mutex and tries the patches lying wholly inside the uploaded rectangle. Debug requests
// take the same mutex, and "vpatch" also runs the patches itself, without the rectangle test. A
// patch is compared in full before its first pixel is written, so a partial match changes nothing.
// List answers grow item by item within the caller's buffer size, and the text is copied out whole
// or not at all.
bool patch_matches(const VramPatch& p) {
  for (int32_t i = 0; i < p.h; ++i) {
    for (int32_t j = 0; j < p.w; ++j) {
      if (gr_vram_read(p.x + j, p.y + i) != p.source[static_cast<size_t>(i) * p.w + j]) return false;
    }
  }
  return true;
}

// Appends printf output to a string.
void appendf(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& s, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the full length without the NUL, so up to 255 characters fit in buf. A
  // longer result is formatted again into a string of the exact size.
  if (static_cast<size_t>(n) < sizeof buf) {
    s.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it must be started afresh for the second
  // pass.
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  s.append(big.data(), static_cast<size_t>(n));
}

// The text as the inside of a JSON string.
std::string json_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      appendf(out, "\\u%04x", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// A JSON list built into a bounded buffer: an item goes in only when it
// still leaves room for the list's closing text, so a small buffer gives a
// shorter list, never a cut one.
class BoundedList {
 public:
  // The cap covers head and tail too, but they are not checked against it, so finish() can exceed
  // the cap when they alone are too long. text_xlate_debug_json tests the final length for that
  // case.
  BoundedList(size_t cap, std::string head, std::string tail)
      : cap_(cap), text_(std::move(head)), tail_(std::move(tail)) {}
  // False once an item did not fit; the list takes nothing more after that.
  bool add(const std::string& item) {
    // Staying full after one refusal keeps the list a plain prefix: a shorter item further on
    // cannot slip in past a gap.
    if (full_) return false;
    const size_t sep = items_ == 0 ? 0 : 1;
    // With cap 10, "[" and "]", a first item of 4 characters needs 1+0+4+1 = 6 and goes in; a
    // second needs 5+1+4+1 = 11 and is refused.
    if (text_.size() + sep + item.size() + tail_.size() > cap_) {
      full_ = true;
      return false;
    }
    if (sep != 0) text_.push_back(',');
    text_ += item;
    ++items_;
    return true;
  }
  std::string finish() const { return text_ + tail_; }

 private:
  size_t cap_;
  std::string text_;
  std::string tail_;
  size_t items_ = 0;
  bool full_ = false;
};

// The glyph and in-place figures count items whose flag is set, while vram_applied sums
// applications, so one patch written three times adds 3.
std::string stats_json(const XlateState& s) {
  size_t glyph_patched = 0;
  for (const GlyphLabel& g : s.glyph_labels) glyph_patched += g.applied ? 1 : 0;
  size_t inplace_patched = 0;
  for (const MsgInplace& m : s.msg_inplace) inplace_patched += m.applied ? 1 : 0;
  unsigned long long vram_applied = 0;
  for (const VramPatch& p : s.vram_patches) vram_applied += p.applied;
  std::string out;
  appendf(out,
          "{\"lang\":\"%s\",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,"
          "\"calls\":%llu,\"hits\":%llu,\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d,"
          "\"vram_patches\":%zu,\"vram_applied\":%llu,\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,"
          "\"msg_inplace_pending\":%d}",
          json_escaped(s.lang).c_str(), s.apply_armed.load() != 0 ? "true" : "false",
          s.capture_on.load() != 0 ? "true" : "false", s.table.size(), s.captures.size(),
          static_cast<unsigned long long>(s.calls.load()), static_cast<unsigned long long>(s.hits.load()),
          s.glyph_labels.size(), glyph_patched, s.glyph_pending, s.vram_patches.size(), vram_applied,
          s.msg_inplace.size(), inplace_patched, s.msg_inplace_pending);
  return out;
}

std::string vpatch_json(XlateState& s, size_t cap) {
  // Runs before the list is built, so the counts printed below include this pass. The zero
  // rectangle is ignored because force is true.
  const int applied_now = s.apply_armed.load() != 0 ? vram_patches_apply_locked(0, 0, 0, 0, true) : 0;
  std::string head;
  appendf(head, "{\"applied_now\":%d,\"patches\":[", applied_now);
  BoundedList list(cap, head, "]}");
  for (const VramPatch& p : s.vram_patches) {
    std::string item;
    appendf(item, "{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%llu}", p.x, p.y, p.w, p.h,
            static_cast<unsigned long long>(p.applied));
    if (!list.add(item)) break;
  }
  return list.finish();
}

std::string glyph_json(const XlateState& s, size_t cap) {
  BoundedList list(cap, "[", "]");
  for (const GlyphLabel& g : s.glyph_labels) {
    std::string item;
    appendf(item, "{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":\"%s\"}", g.addr, g.width,
            g.applied ? "true" : "false", json_escaped(g.text).c_str());
    if (!list.add(item)) break;
  }
  return list.finish();
}

std::string captures_json(const XlateState& s, bool todo_only, size_t cap) {
  BoundedList list(cap, "[", "]");
  for (const auto& [hash, r] : s.captures) {
    if (todo_only && r.known) continue;
    std::string item;
    appendf(item,
            "{\"hash\":\"%016llx\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,\"count\":%llu,"
            "\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
            static_cast<unsigned long long>(hash), r.addr, r.pc, r.ra, static_cast<unsigned>(r.len),
            static_cast<unsigned long long>(r.count), r.term == static_cast<uint32_t>(Term::ffff) ? "ffff" : "nul",
            r.known ? "true" : "false");
    // Prints the stored_len bytes held in the record; the len field is reported separately and
    // need not be the number of bytes shown.
    for (uint32_t k = 0; k < r.stored_len; ++k) appendf(item, "%02x", r.bytes[k]);
    item += "\"}";
    if (!list.add(item)) break;
  }
  return list.finish();
}

}  // namespace

// Returns how many patches were written. Patches run in table order on live video memory, so a
// later one sees what an earlier one wrote. Where the replacement differs from the source, a
// written patch no longer matches and is left alone until the source picture is uploaded again.
int vram_patches_apply_locked(int x, int y, int w, int h, bool force) {
  int written = 0;
  // 64-bit sums: a rectangle near the end of the int range cannot wrap.
  const int64_t right = static_cast<int64_t>(x) + w;
  const int64_t bottom = static_cast<int64_t>(y) + h;
  for (VramPatch& p : g_xlate.vram_patches) {
    // A patch only partly covered is skipped: an upload at x 640 of width 64 ends at 704, so a
    // patch at x 690 of width 16, ending at 706, is not tried.
    if (!force && (p.x < x || p.y < y || static_cast<int64_t>(p.x) + p.w > right ||
                   static_cast<int64_t>(p.y) + p.h > bottom)) {
      continue;
    }
    if (!patch_matches(p)) continue;
    for (int32_t i = 0; i < p.h; ++i) {
      for (int32_t j = 0; j < p.w; ++j) gr_vram_write(p.x + j, p.y + i, p.replacement[static_cast<size_t>(i) * p.w + j]);
    }
    ++p.applied;
    ++written;
  }
  return written;
}

void text_xlate_vram_upload(int x, int y, int w, int h) {
  XlateState& s = g_xlate;
  // Lets uploads go by without locking when there is nothing to apply. The patch list itself is
  // read after the mutex is taken.
  if (s.vram_patch_n.load(std::memory_order_relaxed) == 0 || s.apply_armed.load(std::memory_order_relaxed) == 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(s.mtx);
  vram_patches_apply_locked(x, y, w, h, false);
}

// Returns the length of the answer without the NUL. A result of size or more means nothing was
// copied and a buffer of at least that length plus one is needed. A null request means "stats".
int text_xlate_debug_json(const char* request, char* out, int size) {
  if (out == nullptr || size <= 0) return 0;
  const std::string req = request == nullptr ? "stats" : request;
  // Room for the text; one byte stays for the closing NUL.
  const auto cap = static_cast<size_t>(size) - 1;
  XlateState& s = g_xlate;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(s.mtx);
    if (req == "stats") {
      text = stats_json(s);
    } else if (req == "reload") {
      load_tables_locked();
      // Reports distinct table entries, which can be fewer than the rows counted in the load
      // message.
      appendf(text, "{\"reloaded\":true,\"entries\":%zu}", s.table.size());
    } else if (req == "vpatch") {
      text = vpatch_json(s, cap);
    } else if (req == "glyph") {
      text = glyph_json(s, cap);
    } else {
      text = captures_json(s, req == "todo", cap);
    }
  }
  // An answer too long even without list items is not cut into broken
  // JSON: the buffer stays empty and the length tells what it needed.
  if (text.size() > cap) {
    out[0] = '\0';
    return static_cast<int>(text.size());
  }
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return static_cast<int>(text.size());
}
