// Child processes: argument vectors without a shell, explicit environments,
// captured streams, exit codes and time-outs.
#include <gtest/gtest.h>

#include "platform/process.h"

namespace {

// The environment is empty by default, so the child has no PATH and programs are named by full
// path unless a test passes one.
ProcessResult run(std::vector<std::string> argv, std::vector<std::string> env = {}, int timeout_ms = 10000) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  spec.timeout_ms = timeout_ms;
  return process_run(spec);
}

TEST(Process, StreamsAndExitCodeAreSeparate) {
  const ProcessResult r = run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, ArgumentsReachTheProgramUntouched) {
  // printf repeats its format for each remaining argument, so three arguments print three lines; a
  // shell on the way would have acted on $( ), ; and |.
  const ProcessResult r = run({"/usr/bin/printf", "[%s]\n", "a b", "$(echo x);|*", ""});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "[a b]\n[$(echo x);|*]\n[]\n");
}

TEST(Process, EnvironmentIsExactlyTheGivenOne) {
  const ProcessResult r = run({"/usr/bin/env"}, {"ONLY=this"});
  EXPECT_EQ(r.out, "ONLY=this\n");
  // A bare name is searched on the child's PATH.
  const ProcessResult p = run({"env"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(p.out, "PATH=/usr/bin:/bin\n");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotBlock) {
  // 300000 bytes overfill a default 64 KiB Linux pipe, so a parent that drained one stream to its
  // end before the other would wait forever on a blocked child.
  const ProcessResult r = run({"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 300000u);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Process, FailuresAreReported) {
  const ProcessResult missing = run({"/nonexistent/program"});
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.error.find("/nonexistent/program"), std::string::npos);
  EXPECT_FALSE(run({}).started);

  const ProcessResult slow = run({"/bin/sleep", "10"}, {}, 100);
  EXPECT_TRUE(slow.timed_out);
  // Signal 9 is SIGKILL, which a child cannot catch or ignore.
  EXPECT_EQ(slow.term_signal, 9);
}

}  // namespace
