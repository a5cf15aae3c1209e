// The ordered read -> compute -> write helper: chunks come out in reading order whatever the
// threads do, and a fault is raised only after every chunk before it is written, under the
// statement of the step that failed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"

namespace morlan {
namespace {

struct Chunk {
  int id = -1;
  std::vector<int> values;
  int computed_for = -1;  // the id the compute step saw
};

enum class Step { none, read, compute, write };

struct Case {
  const char* what;
  Step fails;
  int at;               // the chunk that fails
  bool held;            // the failing step hands on the chunk's first half, then throws
  unsigned statement;   // expected statement of the report
  int written;          // values written before the fault
};

constexpr unsigned read_stmt = 11, compute_stmt = 22, write_stmt = 33, held_stmt = 44;
constexpr int chunk_size = 10, chunk_count = 12;

// Runs a pipeline of chunk_count chunks of chunk_size values 0, 1, 2, ...; the compute step
// doubles them, the write step appends them to out. Steps of early chunks are slowed down
// so that later chunks catch up with them if the helper let them.
std::vector<int> run_case(const Case& c, std::exception_ptr& fault) {
  std::vector<int> out;
  std::atomic<int> computing{0};
  bool overlapped = true;
  auto compute = [&](Chunk& k) {
    if (++computing > 1) overlapped = false;  // two computes at once: never
    if (k.id < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    k.computed_for = k.id;
    for (int& v : k.values) v *= 2;
    if (c.fails == Step::compute && k.id == c.at) {
      --computing;
      if (c.held) {
        k.values.resize(chunk_size / 2);
        k.id = -k.id - 1;  // the write step raises the held fault
        return;
      }
      throw std::runtime_error("compute");
    }
    --computing;
  };
  auto write = [&](const Chunk& k) {
    if (k.id < 2) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const bool held_here = k.id < 0;
    EXPECT_TRUE(held_here || k.computed_for == k.id);
    if (c.fails == Step::write && k.id == c.at) {
      if (c.held) {
        out.insert(out.end(), k.values.begin(), k.values.begin() + chunk_size / 2);
        throw StepFault{held_stmt, std::make_exception_ptr(std::runtime_error("write"))};
      }
      throw std::runtime_error("write");
    }
    out.insert(out.end(), k.values.begin(), k.values.end());
    if (held_here)
      throw StepFault{held_stmt, std::make_exception_ptr(std::runtime_error("held"))};
  };
  auto pass = ordered_pipeline<Chunk>(compute, write, compute_stmt, write_stmt);
  int next = 0;
  frame::set_statement(0);
  try {
    pass.run([&](Chunk& k) {
      frame::set_statement(read_stmt);
      if (next == chunk_count) return false;
      if (c.fails == Step::read && next == c.at) throw std::runtime_error("read");
      k.id = next;
      k.values.clear();
      for (int i = 0; i < chunk_size; ++i) k.values.push_back(next * chunk_size + i);
      ++next;
      return true;
    });
  } catch (...) {
    fault = std::current_exception();
  }
  EXPECT_TRUE(overlapped) << c.what;
  return out;
}

TEST(OrderedPipeline, WritesInReadingOrderAndRaisesAfterWhatCameBefore) {
  const Case cases[] = {
      {"no fault", Step::none, 0, false, 0, chunk_size * chunk_count},
      {"the first read", Step::read, 0, false, read_stmt, 0},
      {"a later read", Step::read, 5, false, read_stmt, 5 * chunk_size},
      {"the first compute", Step::compute, 0, false, compute_stmt, 0},
      {"a compute", Step::compute, 4, false, compute_stmt, 4 * chunk_size},
      {"the last compute", Step::compute, chunk_count - 1, false, compute_stmt,
       (chunk_count - 1) * chunk_size},
      {"a compute that hands on half its chunk", Step::compute, 6, true, held_stmt,
       6 * chunk_size + chunk_size / 2},
      {"a write", Step::write, 3, false, write_stmt, 3 * chunk_size},
      {"the last write", Step::write, chunk_count - 1, false, write_stmt,
       (chunk_count - 1) * chunk_size},
      {"a write of half a chunk", Step::write, 7, true, held_stmt,
       7 * chunk_size + chunk_size / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::exception_ptr fault;
    const std::vector<int> out = run_case(c, fault);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.written));
    for (int i = 0; i < c.written; ++i) ASSERT_EQ(out[i], 2 * i) << "at " << i;
    if (c.fails == Step::none) {
      EXPECT_FALSE(fault);
      continue;
    }
    ASSERT_TRUE(fault);
    EXPECT_EQ(frame::statement(), c.statement);
    EXPECT_THROW(std::rethrow_exception(fault), std::runtime_error);
  }
}

// A compute fault of one chunk and a write fault of the chunk before it: the earlier chunk's
// fault is the one raised, whichever step noticed first.
TEST(OrderedPipeline, TheEarlierChunksFaultWins) {
  auto compute = [](int& k) {
    if (k == 3) throw std::runtime_error("compute 3");
  };
  auto write = [](const int& k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (k == 2) throw std::runtime_error("write 2");
  };
  auto pass = ordered_pipeline<int>(compute, write, compute_stmt, write_stmt);
  int next = 0;
  try {
    pass.run([&](int& k) {
      k = next++;
      return next <= 8;
    });
    FAIL() << "no fault raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "write 2");
    EXPECT_EQ(frame::statement(), write_stmt);
  }
  // Nothing more is computed or written once a fault is raised.
  EXPECT_NO_THROW(pass.finish());
}

// With one of the steps left out, and fed by hand, with the end called in between.
TEST(OrderedPipeline, PassesOfTwoStepsAndByHand) {
  std::vector<int> seen;
  auto only_compute = ordered_pipeline<int>([&](int& k) { seen.push_back(k); }, nullptr,
                                             compute_stmt, 0);
  for (int i = 0; i < 5; ++i) {
    only_compute.fill() = i;
    only_compute.push();
    if (i == 2) only_compute.finish();
  }
  only_compute.finish();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));

  std::string out;
  auto only_write = ordered_pipeline<std::string>(
      nullptr, [&](const std::string& s) { out += s; }, 0, write_stmt);
  int n = 0;
  only_write.run([&](std::string& s) {
    s = std::to_string(n);
    return ++n <= 20;
  });
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += std::to_string(i);
  EXPECT_EQ(out, expected);
  // The same pipeline runs again after its end.
  n = 0;
  out.clear();
  only_write.run([&](std::string& s) {
    s = "x";
    return ++n <= 3;
  });
  EXPECT_EQ(out, "xxx");
}

}  // namespace
}  // namespace morlan
