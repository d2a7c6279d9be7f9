// Stack walks of another thread: the thread is sent a signal whose handler
// only stores backtrace() into a buffer set up beforehand; names are looked
// up afterwards, on the walking thread, where allocation and dynamic lookup
// are safe.
#include "debug/freeze_stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kMaxFrames = 128;
// The handler's own frame and the kernel's signal return trampoline lead a
// walk; the interrupted instruction, where the handler can read it, marks
// the first frame of the thread's own.
constexpr int kSignalFrames = 2;
constexpr int kAnswerWaitUs = 200000;
constexpr size_t kSymbolMax = 510;

enum SampleState : int { kIdle, kRequested, kWalking, kDone };

struct StackSampleState {
  std::atomic<int> state{kIdle};
  void* frames[kMaxFrames + kSignalFrames];
  int depth;
  uintptr_t interrupted_pc;  // 0: unknown
  std::atomic<bool> has_target{false};
  pthread_t target;
  std::once_flag installed;
  std::mutex walking;  // one walk at a time owns the buffer
};
StackSampleState s_stack;

int sample_signal() { return SIGRTMIN + 3; }

void sample_handler(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  int expected = kRequested;
  // A signal that arrives after its requester gave up finds the state idle
  // and leaves the buffer alone.
  if (s_stack.state.compare_exchange_strong(expected, kWalking, std::memory_order_acquire)) {
#if defined(__x86_64__)
    s_stack.interrupted_pc = static_cast<uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
    (void)context;
    s_stack.interrupted_pc = 0;
#endif
    s_stack.depth = backtrace(s_stack.frames, kMaxFrames + kSignalFrames);
    s_stack.state.store(kDone, std::memory_order_release);
  }
  errno = saved_errno;
}

void install_handler() {
  // The first backtrace() loads the unwinder, which a signal handler must
  // not do.
  void* warm[4];
  backtrace(warm, 4);
  struct sigaction action {};
  action.sa_sigaction = sample_handler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(sample_signal(), &action, nullptr);
}

// Asks the target for its stack; the number of frames stored, 0 when it did
// not answer in time.
int sample_target(pthread_t target) {
  s_stack.depth = 0;
  s_stack.state.store(kRequested, std::memory_order_release);
  if (pthread_kill(target, sample_signal()) != 0) {
    s_stack.state.store(kIdle);
    return 0;
  }
  for (int waited = 0; waited < kAnswerWaitUs; waited += 100) {
    if (s_stack.state.load(std::memory_order_acquire) == kDone) break;
    usleep(100);
  }
  int expected = kRequested;
  if (s_stack.state.compare_exchange_strong(expected, kIdle)) return 0;  // no answer
  while (s_stack.state.load(std::memory_order_acquire) != kDone) usleep(10);  // a walk under way ends soon
  s_stack.state.store(kIdle);
  return s_stack.depth;
}

// The walk's first frame of the sampled thread's own: the interrupted
// instruction when the walk holds it, else the one after the handler and
// the trampoline.
int first_own_frame(int depth) {
  for (int i = 1; i < depth && s_stack.interrupted_pc != 0; ++i) {
    if (reinterpret_cast<uintptr_t>(s_stack.frames[i]) == s_stack.interrupted_pc) return i;
  }
  return depth > kSignalFrames ? kSignalFrames : depth;
}

// Double quotes, backslashes and control characters become underscores.
void write_symbol(FILE* f, const char* mangled) {
  int status = -1;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  const char* name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::fputs(",\"symbol\":\"", f);
  for (size_t i = 0; name[i] != '\0' && i < kSymbolMax; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    std::fputc(c == '"' || c == '\\' || c < 0x20 ? '_' : c, f);
  }
  std::fputc('"', f);
  std::free(demangled);
}

void write_frame(FILE* f, int depth, void* address) {
  const auto addr = reinterpret_cast<uintptr_t>(address);
  std::fprintf(f, "%s{\"depth\":%d,\"addr\":\"0x%016llX\"", depth == 0 ? "" : ",", depth,
               static_cast<unsigned long long>(addr));
  Dl_info info{};
  if (dladdr(address, &info) != 0) {
    if (info.dli_sname != nullptr && info.dli_sname[0] != '\0') {
      write_symbol(f, info.dli_sname);
      std::fprintf(f, ",\"displacement\":%llu",
                   static_cast<unsigned long long>(addr - reinterpret_cast<uintptr_t>(info.dli_saddr)));
    }
    if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
      const char* slash = std::strrchr(info.dli_fname, '/');
      std::fputs(",\"module\":\"", f);
      for (const char* c = slash != nullptr ? slash + 1 : info.dli_fname; *c != '\0'; ++c) {
        const auto ch = static_cast<unsigned char>(*c);
        std::fputc(ch == '"' || ch == '\\' || ch < 0x20 ? '_' : ch, f);
      }
      std::fprintf(f, "\",\"rva\":\"0x%llX\"",
                   static_cast<unsigned long long>(addr - reinterpret_cast<uintptr_t>(info.dli_fbase)));
    }
  }
  std::fputc('}', f);
}

}  // namespace

void freeze_stack_set_target(pthread_t thread) {
  std::call_once(s_stack.installed, install_handler);
  const std::lock_guard<std::mutex> lock(s_stack.walking);
  s_stack.target = thread;
  s_stack.has_target = true;
}

void freeze_stack_clear_target() {
  const std::lock_guard<std::mutex> lock(s_stack.walking);
  s_stack.has_target = false;
}

bool freeze_stack_walkable() {
  const std::lock_guard<std::mutex> lock(s_stack.walking);
  return s_stack.has_target && !pthread_equal(s_stack.target, pthread_self());
}

void freeze_dump_main_stack_json(FILE* f) {
  std::fputc('[', f);
  {
    const std::lock_guard<std::mutex> lock(s_stack.walking);
    if (s_stack.has_target && !pthread_equal(s_stack.target, pthread_self())) {
      const int depth = sample_target(s_stack.target);
      const int first = first_own_frame(depth);
      for (int i = first; i < depth; ++i) write_frame(f, i - first, s_stack.frames[i]);
    }
  }
  std::fputc(']', f);
}
