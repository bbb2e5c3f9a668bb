// The root copy of site.clone beside `cp -r` of the same trees, in the same
// run: 10,000 small files in 100 directories, and three files of 100 MiB.
// Each iteration copies into a fresh target inside a scratch state
// directory; removing the target is not timed.
#include "site/clone.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"

namespace {

namespace fs = std::filesystem;

// Times two ways of copying the same source trees, each as a pair of benchmarks that share one
// loop, copyTree. The Trees constructor writes the sources once, and trees() hands that single
// instance to every benchmark. Sources and target lie under one scratch directory, which the
// destructor removes at exit. The target must be gone before each copy starts, so the loop deletes
// it while the clock is paused.
struct Trees {
  std::string state;
  std::string small;
  std::string large;

  Trees() {
    std::string tmpl = (fs::temp_directory_path() / "tarv-bench-clone-XXXXXX").string();
    // mkdtemp replaces the X characters in tmpl's own buffer, so state can only be assigned
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    state = tmpl;
    small = state + "/small";
    large = state + "/large";
    std::string body(512, 'x');
    for (int d = 0; d < 100; ++d) {
      const std::string dir = small + "/d" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) write(dir + "/f" + std::to_string(f) + ".html", body);
    }
    fs::create_directories(large);
    std::string chunk(1 << 20, '\0');
    // Fills the chunk with varied bytes instead of zeros. The product is shifted first and the
    // cast keeps its low byte: i = 1 gives 158, i = 2 gives 60.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761U >> 24);
    for (int f = 0; f < 3; ++f) {
      const int fd = ::open((large + "/big" + std::to_string(f) + ".bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      for (int m = 0; m < 100; ++m)
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
      ::close(fd);
    }
  }
  ~Trees() {
    std::error_code ec;
    fs::remove_all(state, ec);
  }
  // Inside the struct this name hides the system call, hence ::write in the body. A short write
  // aborts as well, so no benchmark runs on a truncated tree.
  static void write(const std::string& path, const std::string& body) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) std::abort();
    ::close(fd);
  }
};

Trees& trees() {
  // Built on the first call. The benchmarks call it for their source argument before copyTree
  // enters its loop, so building is not timed.
  static Trees t;
  return t;
}

void copyTree(benchmark::State& state, const std::string& source, bool withCp) {
  const std::string target = trees().state + "/target";
  for (auto _ : state) {
    if (withCp) {
      // If target already existed, cp -r would copy into it as a subdirectory instead of creating
      // it, so the removal below is needed for correct rounds too.
      auto r = tarv::base::runProcess({"cp", "-r", source, target}, {std::chrono::milliseconds(600000)});
      if (r.exitCode != 0) state.SkipWithError("cp -r failed");
    } else {
      auto r = tarv::site::copySiteTree(trees().state, source, target);
      if (!r) state.SkipWithError(r.error().message.c_str());
    }
    // The sync also runs off the clock, so that writeback left over from this round does not slow
    // the next one.
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(target, ec);
    ::sync();
    state.ResumeTiming();
  }
}

void BM_SmallFiles_CopySiteTree(benchmark::State& s) { copyTree(s, trees().small, false); }
void BM_SmallFiles_CpR(benchmark::State& s) { copyTree(s, trees().small, true); }
void BM_LargeFiles_CopySiteTree(benchmark::State& s) { copyTree(s, trees().large, false); }
void BM_LargeFiles_CpR(benchmark::State& s) { copyTree(s, trees().large, true); }

// Real time is used because cp works in a child process, whose CPU time would not show up in this
// process's own.
BENCHMARK(BM_SmallFiles_CopySiteTree)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SmallFiles_CpR)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LargeFiles_CopySiteTree)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LargeFiles_CpR)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
