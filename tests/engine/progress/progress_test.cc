/*
 * Checks the plain text a Writer puts on a file descriptor, and how FormatBytes rounds. The writer
 * tests start vertices, send them text in whole or broken lines, end them, and then read the
 * result back from memory. Reading waits until the writer has been destroyed or flushed, because
 * queued text may not have reached the descriptor earlier. The output object is declared before
 * its writer so that the descriptor is still open when the writer's destructor flushes.
 */
#include "engine/progress/progress.h"

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::progress {
namespace {

// An in-memory file the writer writes to and the test reads back.
class Output {
 public:
  Output() : fd_(memfd_create("progress", MFD_CLOEXEC)) {}
  ~Output() { close(fd_); }
  int fd() const { return fd_; }
  std::string Text() const {
    std::string text;
    char buf[65536];
    ssize_t n;
    off_t offset = 0;
    // Reading at an explicit offset leaves the file position alone. The writer uses the same
    // descriptor, so a plain read would move the place where its next write lands.
    while ((n = pread(fd_, buf, sizeof(buf), offset)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      offset += n;
    }
    return text;
  }

 private:
  int fd_;
};

// Replaces the timings, which must have exactly the digits the format gives them, by "T".
std::string MaskTimes(const std::string& text) {
  // Multiline lets ^ match at every line start, so "#1 0.042 resolve" becomes "#1 T resolve". A
  // time with two decimals stays unmasked and fails the comparison.
  std::string masked = std::regex_replace(text, std::regex(R"(^(#\d+) \d+\.\d{3} )", std::regex::multiline), "$1 T ");
  return std::regex_replace(masked, std::regex(R"(^(#\d+) DONE \d+\.\ds$)", std::regex::multiline), "$1 DONE Ts");
}

TEST(Progress, ScriptedVerticesInPlainFormat) {
  Output out;
  {
    Writer writer(out.fd());
    Vertex pull = writer.Start("pull docker-proxy/library/golang:latest");
    // The newline in the name must come out as a space, since a title takes exactly one line.
    Vertex host = writer.Start("host workdir\nwith a newline");
    EXPECT_EQ(pull.number(), 1);
    EXPECT_EQ(host.number(), 2);
    host.Cached();
    // "fetch " has no newline yet, so it is held back until the next two calls complete it as
    // "fetch layer 1/3", under a single time.
    pull.Log("resolve\nfetch ");
    pull.Log("layer 1");
    pull.Log("/3\r\n\nunpack");  // a CR before the newline goes, an empty line stays
    pull.Done();                // the partial line is written before DONE
    pull.Log("after the end");  // dropped
    pull.Fail("too late");      // a vertex ends once

    Vertex exec = writer.Start("exec go build");
    exec.Log("main.go:3: undefined: x\n");
    // Each line of a failure message gets its own ERROR prefix, so this one gives two.
    exec.Fail("process \"go build\" exited with code 1\nsee the output above");
    Vertex{}.Log("a default vertex discards everything");
  }  // the destructor flushes
  EXPECT_EQ(MaskTimes(out.Text()),
            "#1 pull docker-proxy/library/golang:latest\n"
            "#2 host workdir with a newline\n"
            "#2 CACHED\n"
            "\n"
            "#1 T resolve\n"
            "#1 T fetch layer 1/3\n"
            "#1 T \n"
            "#1 T unpack\n"
            "#1 DONE Ts\n"
            "\n"
            "#3 exec go build\n"
            "#3 T main.go:3: undefined: x\n"
            "#3 ERROR: process \"go build\" exited with code 1\n"
            "#3 ERROR: see the output above\n"
            "\n");
}

TEST(Progress, FlushWaitsForEverythingQueuedAndNegativeFdDiscards) {
  Output out;
  Writer writer(out.fd());
  Vertex vertex = writer.Start("step");
  for (int i = 0; i < 1000; ++i) vertex.Log("line " + std::to_string(i) + "\n");
  writer.Flush();
  std::string text = out.Text();
  EXPECT_NE(text.find("#1 step\n"), std::string::npos);
  EXPECT_NE(text.find(" line 999\n"), std::string::npos);

  // Without a descriptor nothing is written, yet vertices are still numbered and Flush must still
  // return.
  Writer discard(-1);
  Vertex a = discard.Start("a");
  Vertex b = discard.Start("b");
  a.Log("x\n");
  b.Done();
  discard.Flush();
  EXPECT_EQ(b.number(), 2);
}

// Many threads log at once, to their own vertices and to a shared one, in pieces that split lines
// across calls: every line must come out whole, once, and in its vertex's order.
TEST(Progress, ConcurrentVerticesNeverTearLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  Output out;
  {
    Writer writer(out.fd());
    Vertex shared = writer.Start("shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, &shared, t] {
        Vertex own = writer.Start("worker " + std::to_string(t));
        for (int i = 0; i < kLines; ++i) {
          std::string line = "t" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::string(i % 37, 'x');
          // The cut moves with i: for t = 0 and i = 5, "t0-5-xxxxx" splits into "t0-5-" and
          // "xxxxx". At i = 0 the first piece is empty.
          size_t cut = static_cast<size_t>(i) % (line.size() + 1);
          own.Log(line.substr(0, cut));
          own.Log(line.substr(cut) + "\n");
          // Sent in one call, because pieces from different threads could join into one line on
          // the shared vertex.
          shared.Log("s" + line + "\n");
        }
        own.Done();
      });
    }
    // All workers must finish before the shared vertex ends, since text logged after the end is
    // dropped.
    for (auto& thread : threads) thread.join();
    shared.Done();
  }

  std::map<std::string, int> number_of;  // vertex name → number
  std::map<int, int> next_line;          // own vertex number → next expected line index
  std::map<int, int> shared_next;        // thread → next expected line index on the shared vertex
  int shared_number = 0;
  const std::regex title(R"(#(\d+) (shared|worker \d+))");
  const std::regex own_line(R"(#(\d+) \d+\.\d{3} t(\d+)-(\d+)-(x*))");
  const std::regex shared_line(R"(#(\d+) \d+\.\d{3} st(\d+)-(\d+)-(x*))");
  const std::regex done(R"(#(\d+) DONE \d+\.\ds)");
  std::istringstream lines(out.Text());
  std::string line;
  int done_count = 0;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (std::regex_match(line, m, title)) {
      number_of[m[2]] = std::stoi(m[1]);
      if (m[2] == "shared") shared_number = std::stoi(m[1]);
    } else if (std::regex_match(line, m, own_line)) {
      int number = std::stoi(m[1]);
      int t = std::stoi(m[2]), i = std::stoi(m[3]);
      // A title must come before its vertex's lines. If it has not, the lookup yields 0, which is
      // no vertex's number.
      ASSERT_EQ(number, number_of["worker " + std::to_string(t)]) << line;
      // The counter starts at 0 and grows by one per line, so a lost, repeated or reordered line
      // fails here.
      ASSERT_EQ(i, next_line[number]++) << line;
      ASSERT_EQ(m[4].length(), static_cast<size_t>(i % 37)) << line;
    } else if (std::regex_match(line, m, shared_line)) {
      int t = std::stoi(m[2]), i = std::stoi(m[3]);
      ASSERT_EQ(std::stoi(m[1]), shared_number) << line;
      // Order is checked per thread only; lines of different threads may interleave freely on the
      // shared vertex.
      ASSERT_EQ(i, shared_next[t]++) << line;
      ASSERT_EQ(m[4].length(), static_cast<size_t>(i % 37)) << line;
    } else if (std::regex_match(line, m, done)) {
      ++done_count;
    } else {
      FAIL() << "torn or unexpected line: " << line;
    }
  }
  EXPECT_EQ(number_of.size(), static_cast<size_t>(kThreads + 1));
  EXPECT_EQ(done_count, kThreads + 1);
  for (auto& [number, count] : next_line) EXPECT_EQ(count, kLines) << "vertex " << number;
  for (auto& [t, count] : shared_next) EXPECT_EQ(count, kLines) << "thread " << t;
  // The loop above visits only threads that had a line, so this catches one whose shared lines are
  // all missing.
  EXPECT_EQ(shared_next.size(), static_cast<size_t>(kThreads));
}

TEST(Progress, BytesInPowersOfAThousand) {
  // The unit is chosen after rounding: 999'949 gives 999.9kB, but 999'960 would round to 1000.0kB
  // and so becomes 1.0MB.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0B"},           {999, "999B"},           {1000, "1.0kB"},         {12'345, "12.3kB"},
      {999'949, "999.9kB"}, {999'960, "1.0MB"},      {12'600'000, "12.6MB"},  {102'300'000, "102.3MB"},
      {1'000'000'000, "1.0GB"}, {5'500'000'000'000, "5.5TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatBytes(bytes), text) << bytes;
}

}  // namespace
}  // namespace korvane::progress
