// The fixed reply buffer of the trace dumps: formatted appends that stop at
// its end instead of overrunning it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <algorithm>
#include <new>

inline constexpr size_t kTraceTextSize = 12u * 1024u * 1024u;
// Dumps stop adding elements once this much of the buffer is used, which
// leaves room for the element and the reply's closing members.
inline constexpr size_t kParityTextLimit = 12580864;
inline constexpr size_t kDeviceTextLimit = 12582656;

class TraceText {
 public:
  explicit TraceText(size_t size) : data_(new (std::nothrow) char[size]), size_(size) {
    if (data_) data_[0] = '\0';
  }
  bool ok() const { return data_ != nullptr; }
  size_t used() const { return pos_; }
  const char* data() const { return data_.get(); }
  void put(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (pos_ + 1 >= size_) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(data_.get() + pos_, size_ - pos_, format, args);
    va_end(args);
    if (n > 0) pos_ = std::min(pos_ + static_cast<size_t>(n), size_ - 1);
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_;
  size_t pos_ = 0;
};
